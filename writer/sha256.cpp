/*
 * Feeds bytes to one libgcrypt handle, which the constructor opens and the destructor closes,
 * after a set-up that runs once per process.
 */
#include "writer/sha256.h"

#include <gcrypt.h>

#include <cstdlib>
#include <mutex>

#include "support/text.h"

namespace kelvane::writer {
namespace {

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The version check also initialises libgcrypt, so it has to come before the other calls.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace

sha256::sha256() {
  initialiseOnce();
  // Opening a digest of a built-in algorithm fails only when memory is exhausted.
  if (gcry_md_open(&handle_, GCRY_MD_SHA256, 0) != 0)
    std::abort();
}

sha256::~sha256() {
  gcry_md_close(handle_);
}

void sha256::update(std::span<const std::uint8_t> bytes) {
  gcry_md_write(handle_, bytes.data(), bytes.size());
}

std::string sha256::hexDigest() {
  // Reading finalises the digest, so every update has to come before it.
  const auto* digest = gcry_md_read(handle_, GCRY_MD_SHA256);
  return support::hexLower(std::span<const std::uint8_t>(digest, 32));
}

}  // namespace kelvane::writer
