// Streaming SHA-256 from libgcrypt, which uses the processor's SHA instructions where there are
// any: image verification and the writer's two passes over the card both run at its speed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct gcry_md_handle;

namespace kelvane::support {

class Sha256 {
 public:
  Sha256();
  // A copy carries the state, so two messages may go on from a common start.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Starts a new message.
  void reset();
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything added so far; adding may go on.
  std::array<std::uint8_t, 32> digest() const;
  // The digest as 64 lower-case hexadecimal digits.
  std::string hexDigest() const;

 private:
  gcry_md_handle* handle_ = nullptr;
};

}  // namespace kelvane::support
