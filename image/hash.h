// The streaming hashes of image verification, behind one interface so that a single read loop
// can feed any of them: BLAKE2b-512 (our own), SHA-256 (libgcrypt) and SHA-512 (libsodium).
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/sha256.h"

namespace kelvane::image {

using Bytes = std::vector<std::uint8_t>;

class Hash {
 public:
  virtual ~Hash() = default;
  // Starts a new message.
  virtual void Reset() = 0;
  // Digest length in bytes.
  virtual std::size_t Size() const = 0;
  virtual std::size_t BlockSize() const = 0;
  // Absorbs `data`; returns its length and never fails.
  virtual std::size_t Write(std::span<const std::uint8_t> data) = 0;
  // `prefix` followed by the digest of everything written so far. The state is unchanged, so
  // writing may continue.
  virtual Bytes Sum(Bytes prefix = {}) const = 0;
};

// Plain, unkeyed, sequential BLAKE2b with a 64-byte digest. A plain value with no heap parts:
// a copy carries the whole state.
class blake2b512 final : public Hash {
 public:
  blake2b512() { Reset(); }
  void Reset() override;
  std::size_t Size() const override { return 64; }
  std::size_t BlockSize() const override { return blockSize; }
  std::size_t Write(std::span<const std::uint8_t> data) override;
  Bytes Sum(Bytes prefix = {}) const override;

  static constexpr std::size_t blockSize = 128;

 private:
  void incr(std::uint64_t k);
  void compress(const std::uint8_t* block, bool last);

  std::uint64_t h[8];
  std::uint64_t t0;  // count of bytes compressed, low word
  std::uint64_t t1;  // high word
  std::uint8_t buf[blockSize];
  // Bytes held in buf. A full buf is compressed only when more input arrives, so the last block
  // of the message is always still here when the digest is taken.
  std::size_t n;
};

// SHA-256 from libgcrypt, which uses the CPU's SHA instructions where there are any.
class Sha256 final : public Hash {
 public:
  void Reset() override { sha_.reset(); }
  std::size_t Size() const override { return 32; }
  std::size_t BlockSize() const override { return 64; }
  std::size_t Write(std::span<const std::uint8_t> data) override;
  Bytes Sum(Bytes prefix = {}) const override;

 private:
  support::Sha256 sha_;
};

// SHA-512 from libsodium; the state is what Ed25519ph verification continues from.
class Sha512 final : public Hash {
 public:
  Sha512() { Reset(); }
  void Reset() override;
  std::size_t Size() const override { return 64; }
  std::size_t BlockSize() const override { return 128; }
  std::size_t Write(std::span<const std::uint8_t> data) override;
  Bytes Sum(Bytes prefix = {}) const override;
  const crypto_hash_sha512_state& state() const { return state_; }

 private:
  crypto_hash_sha512_state state_;
};

}  // namespace kelvane::image
