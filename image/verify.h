// Verification of an image against the typed checksum and the pinned release key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/error.h"

namespace kelvane::image {

// A verified image. Made only by verification and never changed; holders share it by pointer.
struct Verified {
  std::string Path;  // the image path exactly as passed to Verify
  std::int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
  std::string SignatureFile;
  std::string SignatureFormat;  // "minisign" or "ed25519ph"
  std::string KeyID;  // pinned key id, 16 upper-case hex digits
  std::string TrustedComment;

  std::string Manifest() const;
  std::string ManifestHash() const;
};

using VerifiedPtr = std::shared_ptr<const Verified>;

// Image path, expected SHA-256 text, signature path or empty.
using Verifier = std::function<support::Result<VerifiedPtr>(
    const std::string& image, const std::string& sha256, const std::string& signature)>;

support::Result<VerifiedPtr> Verify(const std::string& image, const std::string& sha256,
                                    const std::string& signature);

}  // namespace kelvane::image
