// Streaming SHA-256 from libgcrypt, which uses the processor's SHA instructions where there are
// any: the writer hashes every byte of the image twice, so this sets its speed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct gcry_md_handle;

namespace kelvane::writer {

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything added so far, as 64 lower-case hexadecimal digits.
  std::string hexDigest();

 private:
  gcry_md_handle* handle_ = nullptr;
};

}  // namespace kelvane::writer
