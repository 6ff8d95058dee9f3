/*
 * Feeds bytes into running SHA-256 and SHA-512 states and returns each digest appended to a prefix
 * that the caller passes in.
 */
#include "image/hash.h"

namespace kelvane::image {
namespace {

Bytes append(Bytes prefix, std::span<const std::uint8_t> digest) {
  prefix.insert(prefix.end(), digest.begin(), digest.end());
  return prefix;
}

}  // namespace

std::size_t Sha256::Write(std::span<const std::uint8_t> data) {
  sha_.update(data);
  return data.size();
}

Bytes Sha256::Sum(Bytes prefix) const {
  return append(std::move(prefix), sha_.digest());
}

void Sha512::Reset() {
  crypto_hash_sha512_init(&state_);
}

std::size_t Sha512::Write(std::span<const std::uint8_t> data) {
  crypto_hash_sha512_update(&state_, data.data(), data.size());
  return data.size();
}

Bytes Sha512::Sum(Bytes prefix) const {
  // Finalising changes the state, so it works on a copy: later writes and further sums continue
  // from the same point.
  crypto_hash_sha512_state last = state_;
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&last, digest);
  return append(std::move(prefix), digest);
}

}  // namespace kelvane::image
