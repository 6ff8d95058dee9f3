// Verification of an image against the typed checksum and the pinned release key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "image/proof.h"
#include "support/context.h"
#include "support/error.h"
#include "support/source_file.h"

namespace kelvane::image {

// Follows the one pass over an image: `report` (which may be empty) is told after each buffer
// how many of how many bytes were read; reading stops once `ctx` is cancelled, and the
// verification then fails with the context's error.
struct ReadWatch {
  support::Context ctx{};
  std::function<void(std::int64_t done, std::int64_t total)> report{};
};

// A verified image. Made only by verification and never changed; holders share it by pointer.
struct Verified {
  std::string Path;  // the path the image was opened by
  std::int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
  std::string SignatureFile;
  std::string SignatureFormat;  // "minisign" or "ed25519ph"
  std::string KeyID;            // pinned key id, 16 upper-case hex digits
  std::string TrustedComment;
  // The image as the card receives it. "raw": the file itself. "xz", "zstd", "gzip": the file as
  // shipped (Size, SHA256: what the checksum and the signature are of) decompresses to
  // WrittenSize bytes with WrittenSHA256; both are 0 and empty when the check did not
  // decompress it.
  std::string Format = "raw";
  std::int64_t WrittenSize = 0;
  std::string WrittenSHA256{};
  // Of the file as shipped: whoever reads it again proves each chunk with it before using it.
  ChunkProofPtr Proof{};

  // Whether the file is an archive that is decompressed onto the card.
  bool compressed() const { return Format != "raw"; }

  // A fixed text naming what was verified (not where it was found): six lines, and three more
  // for a compressed image.
  std::string Manifest() const;
  // SHA-256 of the manifest, 64 lower-case hex digits.
  std::string ManifestHash() const;
};

using VerifiedPtr = std::shared_ptr<const Verified>;

// The most an image may hold as written when no card limits it: 2 TiB, the largest SDXC card.
inline constexpr std::int64_t maxWrittenSize = std::int64_t{2} << 40;

// What the check does with the image's content besides hashing it.
struct ContentCheck {
  // The name the user knows the image by, whose ending must agree with its format; empty
  // checks the content alone.
  std::string name{};
  // Whether a compressed image is decompressed whole in the same read, for its size and
  // SHA-256 as written, and refused once it grows past `writtenLimit` bytes. The elevated writer
  // does not: it decompresses while it writes.
  bool decompress = true;
  std::int64_t writtenLimit = maxWrittenSize;
};

// What one verification reads: the image, opened by the caller (whoever writes it afterwards
// reads the same open file), and its signature, opened by path with `open`.
struct ImageFiles {
  const support::SourceFile& image;
  std::string signature{};     // the signature's path, or empty to look beside the image
  support::FileOpener open{};  // empty: support::SourceFile::open
  ContentCheck content{};
};

// The files, the expected SHA-256 text, and who follows the reading.
using Verifier = std::function<support::Result<VerifiedPtr>(
    const ImageFiles& files, const std::string& sha256, const ReadWatch& watch)>;

// Verifies against the release key pinned into the build; a missing or malformed pinned key
// refuses every image with the error of PinnedKey.
support::Result<VerifiedPtr> VerifyFiles(const ImageFiles& files, const std::string& sha256,
                                         const ReadWatch& watch = {});

// Opens the image at `image` and verifies it with `verify`; an image that cannot be opened fails
// with "cannot open image: open PATH: cause".
support::Result<VerifiedPtr> VerifyPath(const Verifier& verify, const std::string& image,
                                        const std::string& sha256, const std::string& signature,
                                        const ReadWatch& watch = {},
                                        const ContentCheck& content = {});

// VerifyPath with VerifyFiles.
support::Result<VerifiedPtr> Verify(const std::string& image, const std::string& sha256,
                                    const std::string& signature, const ReadWatch& watch = {});

// A minisign key id. Shown as the 8 bytes read as a little-endian number, "%016X".
using KeyID = std::array<std::uint8_t, 8>;
std::string keyIDText(const KeyID& id);

struct PublicKey {
  KeyID keyID{};
  std::array<std::uint8_t, 32> key{};  // Ed25519
};

// A minisign public key text: comment lines, blank lines and one base64 key line.
support::Result<PublicKey> ParsePublicKey(std::string_view text);

// The release key pinned into this build, or why there is none.
support::Result<PublicKey> PinnedKey();

// A typed checksum, trimmed and in lower case; an error unless it is 64 hex digits.
support::Result<std::string> ParseSHA256(std::string_view text);

// VerifyFiles with an explicit key. The signature is read, parsed and matched to the key before
// the image is read; the image is then read once, feeding its SHA-256 and the signature's
// digest.
support::Result<VerifiedPtr> VerifyFilesWith(const ImageFiles& files, const std::string& sha256,
                                             const KeyID& keyID, std::span<const std::uint8_t> key,
                                             const ReadWatch& watch = {});

// VerifyFilesWith on the image at `image`, opened here.
support::Result<VerifiedPtr> VerifyWith(const std::string& image, const std::string& sha256,
                                        const std::string& signature, const KeyID& keyID,
                                        std::span<const std::uint8_t> key,
                                        const ReadWatch& watch = {});

// The image's SHA-256 is not the expected one.
class ChecksumError : public support::ErrorValue {
 public:
  ChecksumError(std::string want, std::string got) : Want(std::move(want)), Got(std::move(got)) {}
  std::string message() const override;

  std::string Want;  // the expected checksum
  std::string Got;   // the image's checksum
};

// What is wrong with a signature, for callers that tell people what to do about it.
enum class SignatureProblem { missing, unreadable, malformed, otherKey, mismatch, comment };

// The signature is missing, unreadable, malformed, by another key, or does not verify.
class SignatureError : public support::ErrorValue {
 public:
  SignatureError(std::string reason, SignatureProblem problem)
      : Reason(std::move(reason)),
        Mismatch(problem == SignatureProblem::mismatch),
        Problem(problem) {}
  std::string message() const override;

  std::string Reason;
  // True only when a well-formed signature by the right key does not verify over the image.
  bool Mismatch = false;
  SignatureProblem Problem;
};

}  // namespace kelvane::image
