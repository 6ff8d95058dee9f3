#include "support/sha256.h"

#include <gcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "support/text.h"

namespace kelvane::support {
namespace {

// libgcrypt must be told once, before any use, that the process has finished setting it up.
void ensureGcrypt() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION))
      return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ready)
    throw std::runtime_error("libgcrypt is older than the version built against");
}

// Opening or copying a digest of a built-in algorithm fails only when memory is exhausted.
void check(gcry_error_t err) {
  if (err)
    throw std::runtime_error(gcry_strerror(err));
}

}  // namespace

Sha256::Sha256() {
  ensureGcrypt();
  check(gcry_md_open(&handle_, GCRY_MD_SHA256, 0));
}

Sha256::Sha256(const Sha256& other) {
  check(gcry_md_copy(&handle_, other.handle_));
}

Sha256::~Sha256() {
  gcry_md_close(handle_);
}

void Sha256::reset() {
  gcry_md_reset(handle_);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  gcry_md_write(handle_, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::digest() const {
  // Reading finishes a libgcrypt digest, so read a copy and keep this one open.
  Sha256 last = *this;
  std::array<std::uint8_t, 32> out;
  std::copy_n(gcry_md_read(last.handle_, GCRY_MD_SHA256), out.size(), out.begin());
  return out;
}

std::string Sha256::hexDigest() const {
  auto bytes = digest();
  return hexLower(bytes);
}

}  // namespace kelvane::support
