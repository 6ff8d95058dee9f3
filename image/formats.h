// The signature file that accompanies an image: a minisign signature of the prehashed kind, or
// a bare 64-byte Ed25519ph signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/verify.h"
#include "support/error.h"

namespace kelvane::image {

inline constexpr std::string_view formatMinisign = "minisign";
inline constexpr std::string_view formatEd25519ph = "ed25519ph";

struct signature {
  std::string_view format;                // formatMinisign or formatEd25519ph
  KeyID keyID{};                          // named by a minisign signature; all zero for ed25519ph
  std::array<std::uint8_t, 64> sig{};     // Ed25519 over the image's digest
  std::string trusted;                    // minisign trusted comment, byte for byte
  std::array<std::uint8_t, 64> global{};  // minisign only: Ed25519 over sig, then trusted
};

// The bytes of a signature file.
support::Result<signature> parseSignature(std::string_view file);

}  // namespace kelvane::image
