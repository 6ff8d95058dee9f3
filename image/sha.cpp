#include <stdexcept>

#include "image/hash.h"

namespace kelvane::image {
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

void check(gcry_error_t err) {
  if (err)
    throw std::runtime_error(gcry_strerror(err));
}

Bytes append(Bytes prefix, const unsigned char* digest, std::size_t size) {
  prefix.insert(prefix.end(), digest, digest + size);
  return prefix;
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

void Sha256::Reset() {
  gcry_md_reset(handle_);
}

std::size_t Sha256::Write(std::span<const std::uint8_t> data) {
  gcry_md_write(handle_, data.data(), data.size());
  return data.size();
}

Bytes Sha256::Sum(Bytes prefix) const {
  Sha256 last = *this;
  return append(std::move(prefix), gcry_md_read(last.handle_, GCRY_MD_SHA256), Size());
}

void Sha512::Reset() {
  crypto_hash_sha512_init(&state_);
}

std::size_t Sha512::Write(std::span<const std::uint8_t> data) {
  crypto_hash_sha512_update(&state_, data.data(), data.size());
  return data.size();
}

Bytes Sha512::Sum(Bytes prefix) const {
  crypto_hash_sha512_state last = state_;
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&last, digest);
  return append(std::move(prefix), digest, sizeof digest);
}

}  // namespace kelvane::image
