#include "writer/device_claim.h"

#include <fmt/format.h>

#include <span>
#include <thread>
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

std::string ClaimedError::message() const {
  if (ByThisProgram)
    return "another write to " + Path + " is running";
  return Path + " is busy: another program is using it";
}

support::Result<deviceClaim> claimDevice(const std::string& path,
                                         std::chrono::milliseconds patience) {
  constexpr auto pause = std::chrono::milliseconds(100);
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto claim = claimOnce(path);
    if (claim)
      return claim;
    // Only a stranger's hold (udev's, for a moment) is waited out: a write of this program runs
    // for minutes, and one queued behind it would overwrite a card whose page says verified.
    auto held = support::as<ClaimedError>(claim.error());
    if (!held || held->ByThisProgram || std::chrono::steady_clock::now() >= giveUp)
      return claim;
    std::this_thread::sleep_for(pause);
  }
}

std::string windowsClaimName(const std::string& fullPath) {
  auto number = diskNumberOf(fullPath);
  const std::string canonical = number ? fmt::format("\\\\.\\PHYSICALDRIVE{}", *number) : fullPath;
  support::Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  return "Global\\tarrowind-kelvane-card-" + hash.hexDigest();
}

}  // namespace kelvane::writer
