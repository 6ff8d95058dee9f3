/*
 * Decides whether an image matches both a typed checksum and a signature by a given key, and
 * describes it in a Verified value if so. VerifyWith and VerifyFilesWith differ in who opens the
 * image; both lead into verifyWith, which checks the arguments, loads the signature, hashes the
 * image in one pass and checks the signature against the result. The first failure ends the run,
 * and signature faults carry a SignatureProblem for the caller. A Verified can then be turned into
 * a fixed manifest text and its hash.
 */
#include "image/verify.h"

#include <sodium.h>

#include <optional>

#include <fmt/format.h>

#include "image/formats.h"
#include "image/hash.h"
#include "image/reading.h"
#include "support/files.h"
#include "support/text.h"

namespace kelvane::image {
namespace {

using support::Error;
using support::fail;

// Signature files are a few hundred bytes; this only stops a wrong file from being read whole.
constexpr std::size_t signatureLimit = 1 << 20;

Error signatureError(std::string reason, SignatureProblem problem) {
  return std::make_shared<SignatureError>(std::move(reason), problem);
}

Error doesNotMatch() {
  return signatureError("signature does not match the image", SignatureProblem::mismatch);
}

support::Result<std::string> readSignatureFile(const std::string& path,
                                               const support::FileOpener& open) {
  auto content = support::readSmallFile(path, open, signatureLimit);
  if (!content)
    return fail(content.error());
  // The limit is inclusive: 1048576 bytes pass, one more is refused.
  if (content->size() > signatureLimit) {
    return fail(support::errorf(fmt::format("{} is larger than {} bytes, too large for a signature",
                                            path, signatureLimit)));
  }
  return content;
}

// Two signatures must hold: the first over the image's digest, the second over the first
// signature's bytes followed by the trusted comment. The image is checked first, so when both fail
// the caller hears of a mismatch, not of a bad comment. Null means that both verified.
Error checkMinisign(const signature& sig, const Bytes& digest, std::span<const std::uint8_t> key) {
  if (crypto_sign_verify_detached(sig.sig.data(), digest.data(), digest.size(), key.data()) != 0) {
    return doesNotMatch();
  }
  Bytes comment(sig.sig.begin(), sig.sig.end());
  comment.insert(comment.end(), sig.trusted.begin(), sig.trusted.end());
  if (crypto_sign_verify_detached(sig.global.data(), comment.data(), comment.size(), key.data()) !=
      0) {
    return signatureError("trusted comment signature is invalid", SignatureProblem::comment);
  }
  return nullptr;
}

// Ed25519ph (SHA-512 prehash, empty context) continues from the SHA-512 state that the image
// was read into, so the image is not read a second time.
Error checkEd25519ph(const signature& sig, const Sha512& digest,
                     std::span<const std::uint8_t> key) {
  // The hash state is copied in, so finalising here leaves the caller's digest as it was.
  crypto_sign_ed25519ph_state state{.hs = digest.state()};
  if (crypto_sign_ed25519ph_final_verify(&state, sig.sig.data(), key.data()) != 0) {
    return doesNotMatch();
  }
  return nullptr;
}

}  // namespace

std::string ChecksumError::message() const {
  return fmt::format("checksum mismatch: expected sha256 {}, image has {}", Want, Got);
}

std::string SignatureError::message() const {
  return "signature check failed: " + Reason;
}

support::Result<std::string> ParseSHA256(std::string_view text) {
  std::string normal = support::toLowerAscii(support::trimSpace(text));
  std::string bytes;
  // The decoded bytes are dropped; decoding only proves that the characters are hex. The text is
  // returned in lower case, so a checksum typed in capitals takes the same form as one typed in
  // small letters.
  if (normal.size() != 64 || !support::decodeHex(normal, bytes)) {
    return fail(support::errorf(
        fmt::format("{} is not a SHA-256 (64 hex characters)", support::quote(normal))));
  }
  return normal;
}

support::Result<VerifiedPtr> VerifyPath(const Verifier& verify, const std::string& image,
                                        const std::string& sha256, const std::string& signature,
                                        const ReadWatch& watch, const ContentCheck& content) {
  auto file = support::SourceFile::open(image);
  if (!file)
    return fail(support::wrap(file.error(), "cannot open image"));
  // The file closes when this function returns, so a verifier must not keep the reference to it.
  return verify({.image = *file, .signature = signature, .content = content}, sha256, watch);
}

namespace {

// The image to read, once the arguments and the signature passed their checks.
using imageSource = std::function<support::Result<const support::SourceFile*>()>;

// Verification: the arguments, then the signature, matched to the key, and only then the image.
support::Result<VerifiedPtr> verifyWith(const std::string& image, const imageSource& openImage,
                                        const std::string& signature,
                                        const support::FileOpener& open, const std::string& sha256,
                                        const KeyID& keyID, std::span<const std::uint8_t> key,
                                        const ReadWatch& watch, const ContentCheck& content) {
  auto expected = ParseSHA256(sha256);
  if (!expected)
    return fail(expected.error());
  // libsodium takes the key as a bare pointer and reads 32 bytes from it, so a shorter span has to
  // be refused before any signature check.
  if (key.size() != crypto_sign_PUBLICKEYBYTES) {
    return fail(support::errorf("no valid verification key"));
  }
  if (sodium_init() < 0)
    return fail(support::errorf("libsodium cannot be initialised"));

  // An empty result means that no signature was found, which is reported apart from one that
  // exists but cannot be read.
  std::string sigFile = findSignature(image, signature);
  if (sigFile.empty()) {
    return fail(signatureError(
        fmt::format("no signature found (looked for {}.minisig and {}.sig)", image, image),
        SignatureProblem::missing));
  }
  auto sigText = readSignatureFile(sigFile, open);
  if (!sigText) {
    return fail(signatureError("cannot read signature: " + support::messageOf(sigText.error()),
                               SignatureProblem::unreadable));
  }
  auto sig = parseSignature(*sigText);
  if (!sig)
    return fail(signatureError(support::messageOf(sig.error()), SignatureProblem::malformed));
  // The key id is compared only for minisign signatures. An ed25519ph signature by another key
  // gets past this point and fails after the read as a mismatch, not as otherKey.
  bool minisign = sig->format == formatMinisign;
  if (minisign && sig->keyID != keyID) {
    return fail(signatureError(fmt::format("signed by key {}, not by the pinned release key {}",
                                           keyIDText(sig->keyID), keyIDText(keyID)),
                               SignatureProblem::otherKey));
  }

  blake2b512 blake;
  Sha512 sha512;
  // Only the digest chosen here is fed by the read; the other stays empty. The choice must match
  // the one made for the check below, or a signature would be tested against the hash of no data.
  Hash& digest = minisign ? static_cast<Hash&>(blake) : sha512;
  // Opening waits until here so that a bad checksum text or signature is reported without touching
  // the image, even when the image could not be opened either.
  auto file = openImage();
  if (!file)
    return fail(file.error());
  auto read = readImage(**file, *expected, &digest, watch, content);
  if (!read)
    return fail(read.error());
  // minisign signs the finished BLAKE2b hash, so its sum is passed; Ed25519ph needs the running
  // SHA-512 state itself.
  Error mismatch =
      minisign ? checkMinisign(*sig, blake.Sum(), key) : checkEd25519ph(*sig, sha512, key);
  // This goes before the archive result, so damage that breaks both the signature and the archive
  // is reported as a mismatch and not blamed on the publisher.
  if (mismatch)
    return fail(mismatch);
  // A genuine file whose archive is unsound: the publisher's fault, reported as such.
  if (read->archive)
    return fail(read->archive);

  // KeyID is that of the key passed in, so it is filled in for ed25519ph too, where no id was
  // compared.
  return std::make_shared<const Verified>(Verified{
      .Path = image,
      .Size = read->size,
      .SHA256 = read->sha256,
      .SignatureFile = sigFile,
      .SignatureFormat = std::string(sig->format),
      .KeyID = keyIDText(keyID),
      .TrustedComment = sig->trusted,
      .Format = std::string(formatName(read->format)),
      .WrittenSize = read->writtenSize,
      .WrittenSHA256 = read->writtenSHA256,
      .Proof = read->proof,
  });
}

}  // namespace

support::Result<VerifiedPtr> VerifyWith(const std::string& image, const std::string& sha256,
                                        const std::string& signature, const KeyID& keyID,
                                        std::span<const std::uint8_t> key, const ReadWatch& watch) {
  // Declared outside the lambda because the pointer it returns refers to this object, which must
  // stay open until verifyWith has finished reading.
  std::optional<support::SourceFile> opened;
  auto openImage = [&]() -> support::Result<const support::SourceFile*> {
    auto file = support::SourceFile::open(image);
    if (!file)
      return fail(support::wrap(file.error(), "cannot open image"));
    return &opened.emplace(std::move(*file));
  };
  // The empty arguments select the defaults: signatures are opened in the ordinary way, the name's
  // ending is not checked, and a compressed image is decompressed up to maxWrittenSize.
  return verifyWith(image, openImage, signature, {}, sha256, keyID, key, watch, {});
}

support::Result<VerifiedPtr> VerifyFilesWith(const ImageFiles& files, const std::string& sha256,
                                             const KeyID& keyID, std::span<const std::uint8_t> key,
                                             const ReadWatch& watch) {
  // The caller keeps ownership of the open file, which has to outlive this call; its path serves
  // to find the signature and to fill in Verified.
  auto given = [&]() -> support::Result<const support::SourceFile*> { return &files.image; };
  return verifyWith(files.image.path(), given, files.signature, files.open, sha256, keyID, key,
                    watch, files.content);
}

std::string Verified::Manifest() const {
  std::string comment = TrustedComment;
  // Line breaks become spaces so that a comment cannot add lines of its own: "a\nkey-id: b" stays
  // on one line as "a key-id: b".
  for (char& c : comment) {
    if (c == '\r' || c == '\n')
      c = ' ';
  }
  // ManifestHash covers these exact bytes, so a change in wording, order or line ends changes the
  // hash of every image.
  std::string text = fmt::format(
      "tarrowind-kelvane-manifest v1\n"
      "image-size: {}\n"
      "image-sha256: {}\n"
      "signature-format: {}\n"
      "key-id: {}\n"
      "trusted-comment: {}\n",
      Size, SHA256, SignatureFormat, KeyID, comment);
  // When the check did not decompress the image, the size here is 0 and the hash empty, so the
  // manifest differs from one made after decompressing the same file.
  if (compressed()) {
    text += fmt::format(
        "image-format: {}\n"
        "written-size: {}\n"
        "written-sha256: {}\n",
        Format, WrittenSize, WrittenSHA256);
  }
  return text;
}

std::string Verified::ManifestHash() const {
  Sha256 hash;
  std::string manifest = Manifest();
  hash.Write(std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
  return support::hexLower(hash.Sum());
}

}  // namespace kelvane::image
