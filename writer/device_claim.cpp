#include "writer/device_claim.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "support/sha256.h"
#include "writer/held_target.h"

namespace kelvane::writer {

deviceClaim::deviceClaim(deviceClaim&& other) noexcept
    : handle_(std::exchange(other.handle_, none)) {}

deviceClaim& deviceClaim::operator=(deviceClaim&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, none);
  }
  return *this;
}

deviceClaim::~deviceClaim() {
  release();
}

std::string windowsClaimName(const std::string& fullPath) {
  auto number = diskNumberOf(fullPath);
  const std::string canonical = number ? fmt::format("\\\\.\\PHYSICALDRIVE{}", *number) : fullPath;
  support::Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  return "Global\\tarrowind-kelvane-card-" + hash.hexDigest();
}

}  // namespace kelvane::writer
