/*
 * Exercises image verification from argument checks to the finished report, with keys, signatures
 * and images made in temporary directories. The helpers at the top build image bytes, edit
 * signature files and narrow an error to SignatureError. The minisign and raw Ed25519ph tests hand
 * their key to VerifyWith, while the Pinned tests set a process-wide key first and then go through
 * PinnedKey and Verify. Refusals are compared by message text as well as by type, so a changed
 * wording in the verifier fails here too.
 */
#include "image/verify.h"

#include <sodium.h>

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "image/key/test_key.h"
#include "image/signing_test.h"
#include "support/files.h"
#include "support/text.h"

namespace kelvane::image {
namespace {

using fixture::base64;
using fixture::MinisignKey;
using fixture::readFile;
using fixture::sha256Hex;
using fixture::TempDir;

// The multiplication alone would repeat every 256 bytes; adding i / 1000 shifts the pattern as it
// goes. Byte 0 is 0 and byte 1024 is 1, because 7168 is a multiple of 256 and 1024 / 1000 adds
// one.
std::string imageContent() {
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 1000);
  return data;
}

// Copies the text line by line and puts the given line in place of the one at `index`, which
// counts from 0: index 2 replaces the third line.
std::string replaceLine(const std::string& text, std::size_t index, const std::string& line) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    std::size_t end = text.find('\n', at);
    out += i == index ? line : text.substr(at, end - at);
    out += '\n';
    at = end + 1;
  }
  return out;
}

// Gives null both for an accepted image and for an error of another type, so ASSERT_TRUE on the
// result fails in either case.
std::shared_ptr<const SignatureError> signatureError(const support::Result<VerifiedPtr>& result) {
  return result ? nullptr : support::as<SignatureError>(result.error());
}

TEST(ParseSHA256, NormalisesOrRefuses) {
  const std::string digest = sha256Hex("x");
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Outer spaces, tabs and line breaks are dropped and capitals lowered, so the parsed value
  // equals the plain digest.
  EXPECT_EQ(ParseSHA256(" \t" + upper + "\n ").value(), digest);
  // In turn: 63 digits, 65 digits, the right length with a letter outside hex, no text at all, and
  // a short text with a quote mark in it.
  for (const std::string& bad : {digest.substr(1), digest + "0", digest.substr(1) + "g",
                                 std::string(""), std::string("  AB\"C ")}) {
    auto parsed = ParseSHA256(bad);
    ASSERT_FALSE(parsed) << bad;
    // The message quotes the text after trimming and lowering, not as it was typed, so the
    // expected value goes through the same two steps.
    std::string normal = support::toLowerAscii(support::trimSpace(bad));
    EXPECT_EQ(support::messageOf(parsed.error()),
              support::quote(normal) + " is not a SHA-256 (64 hex characters)");
  }
}

TEST(Manifest, SixLinesWithLineBreaksOfTheCommentFlattened) {
  // Path and SignatureFile are set to show that they stay out of the manifest: the same image
  // gives the same text wherever it lies. In the comment each \r and each \n turns into one space,
  // so "a\r\nb" becomes "a", two spaces, "b". A comment therefore cannot add lines of its own.
  Verified verified{.Path = "/not/in/the/manifest.img",
                    .Size = 1234,
                    .SHA256 = sha256Hex("x"),
                    .SignatureFile = "/not/in/the/manifest.img.minisig",
                    .SignatureFormat = "minisign",
                    .KeyID = "0807060504030201",
                    .TrustedComment = "a\r\nb\nc"};
  EXPECT_EQ(verified.Manifest(),
            "tarrowind-kelvane-manifest v1\n"
            "image-size: 1234\n"
            "image-sha256: " +
                sha256Hex("x") +
                "\n"
                "signature-format: minisign\n"
                "key-id: 0807060504030201\n"
                "trusted-comment: a  b c\n");
  // The hash covers the exact manifest text, final line break included.
  EXPECT_EQ(verified.ManifestHash(), sha256Hex(verified.Manifest()));

  // The first four copies each change one field that is printed, and must change the hash. The
  // fifth has a comment that is already flat, which prints the same text as the original.
  Verified changed[] = {verified, verified, verified, verified, verified};
  changed[0].Size = 1235;
  changed[1].SHA256 = sha256Hex("y");
  changed[2].SignatureFormat = "ed25519ph";
  changed[3].KeyID = "0807060504030202";
  changed[4].TrustedComment = "a  b c";  // the same manifest: only its text counts
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(changed[i].ManifestHash(), verified.ManifestHash()) << i;
  EXPECT_EQ(changed[4].ManifestHash(), verified.ManifestHash());
}

// A release key, an image signed by it (as IMAGE.minisig) and a second key.
class MinisignVerify : public ::testing::Test {
 protected:
  // Members are built in this order and need it: the keys are written into `dir`, `key` comes from
  // `release`, and `signature` is derived from `image`. As the first member, `dir` is also
  // destroyed last.
  TempDir dir;
  MinisignKey release{dir, "release"};
  MinisignKey other{dir, "other"};
  PublicKey key = release.publicKey();
  std::string data = imageContent();
  std::string image = dir.write("image.img", data);
  std::string signature = image + ".minisig";
  // The tab and the trailing spaces are there so that a verifier that trimmed or rewrote the
  // comment would fail the comparison in AcceptsTheSignedImage.
  std::string trusted = "timestamp:1700000000\tfile:image.img  ";

  void SetUp() override { release.sign(image, signature, trusted); }

  // With `sig` left empty the verifier has to find the signature beside the image; a path given
  // here is used instead of that search.
  support::Result<VerifiedPtr> verify(const std::string& path, const std::string& sha256,
                                      const std::string& sig = "") {
    return VerifyWith(path, sha256, sig, key.keyID, key.key);
  }
};

TEST_F(MinisignVerify, AcceptsTheSignedImage) {
  // The spaces around the checksum show that it is normalised on this path as well, not just in
  // ParseSHA256.
  auto verified = verify(image, " " + sha256Hex(data) + " ");
  ASSERT_TRUE(verified) << support::messageOf(verified.error());
  const Verified& v = **verified;
  EXPECT_EQ(v.Path, image);
  EXPECT_EQ(v.Size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(v.SHA256, sha256Hex(data));
  EXPECT_EQ(v.SignatureFile, signature);
  EXPECT_EQ(v.SignatureFormat, "minisign");
  EXPECT_EQ(v.KeyID, keyIDText(key.keyID));
  EXPECT_EQ(v.TrustedComment, trusted);
}

TEST_F(MinisignVerify, RefusesBadSignatures) {
  std::string realSignature = readFile(signature);
  // Line index 2 of a minisign file is the trusted comment, which the last line signs together
  // with the image signature. Editing it leaves the image signature good, so the refusal can come
  // only from the comment check.
  std::string edited = dir.write(
      "edited.minisig", replaceLine(realSignature, 2, "trusted comment: timestamp:1 file:other"));
  std::string legacy = dir.path("legacy.minisig");
  // The last argument asks for the older form that signs the image itself and not its hash.
  release.sign(image, legacy, trusted, true);
  std::string garbage = dir.write("garbage.minisig", "not a signature\n");
  std::string missing = dir.path("missing.minisig");
  struct Case {
    std::string name;
    std::string signature;
    std::string reason;
    SignatureProblem problem;
    // Stays false in every case here: none of these refusals means that the image differs from
    // what was signed.
    bool mismatch = false;
  };
  const Case cases[] = {
      {"edited trusted comment", edited, "trusted comment signature is invalid",
       SignatureProblem::comment},
      {"legacy signature", legacy,
       "legacy (non-prehashed) minisign signatures are not accepted; sign with a current "
       "minisign",
       SignatureProblem::malformed},
      {"not a signature", garbage,
       "signature file is neither a minisign signature nor a 64-byte ed25519 signature",
       SignatureProblem::malformed},
  };
  for (const auto& c : cases) {
    auto result = verify(image, sha256Hex(data), c.signature);
    auto err = signatureError(result);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Reason, c.reason) << c.name;
    EXPECT_EQ(err->Mismatch, c.mismatch) << c.name;
    EXPECT_EQ(err->Problem, c.problem) << c.name;
    EXPECT_EQ(err->message(), "signature check failed: " + c.reason) << c.name;
  }

  // A signature path that is named but absent counts as unreadable. The system's own error text
  // follows the path, so only the start of the reason is compared.
  auto err = signatureError(verify(image, sha256Hex(data), missing));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Reason.starts_with("cannot read signature: open " + missing)) << err->Reason;
  EXPECT_EQ(err->Problem, SignatureProblem::unreadable);

  // Here no path is given and neither candidate exists beside the image, which is reported as
  // missing and not as unreadable.
  std::string bare = dir.write("bare.img", "x");
  err = signatureError(verify(bare, sha256Hex("x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Reason,
            "no signature found (looked for " + bare + ".minisig and " + bare + ".sig)");
  EXPECT_EQ(err->Problem, SignatureProblem::missing);
}

TEST_F(MinisignVerify, RefusesAnotherKeyBeforeOpeningTheImage) {
  std::string foreign = dir.path("foreign.minisig");
  other.sign(image, foreign, trusted);
  // The image path does not exist, so a verifier that opened the image before comparing key IDs
  // would report a file error and `err` would be null.
  auto err = signatureError(verify(dir.path("no-such.img"), sha256Hex(data), foreign));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Reason, "signed by key " + keyIDText(other.publicKey().keyID) +
                             ", not by the pinned release key " + keyIDText(key.keyID));
  EXPECT_FALSE(err->Mismatch);
  EXPECT_EQ(err->Problem, SignatureProblem::otherKey);
}

TEST_F(MinisignVerify, AChangedImageFailsItsChecksumOrItsSignature) {
  std::string changed = data;
  // Flips one bit in the middle, at byte 150000, so the length stays the same and only the content
  // can give the change away.
  changed[changed.size() / 2] ^= 1;
  std::ofstream(support::toPath(image), std::ios::binary | std::ios::trunc) << changed;

  // With the checksum of the genuine image, the changed file must be reported as a checksum error,
  // carrying both the wanted and the found digest.
  auto genuine = verify(image, sha256Hex(data));
  ASSERT_FALSE(genuine);
  auto checksum = support::as<ChecksumError>(genuine.error());
  ASSERT_TRUE(checksum) << support::messageOf(genuine.error());
  EXPECT_EQ(checksum->Want, sha256Hex(data));
  EXPECT_EQ(checksum->Got, sha256Hex(changed));

  // Now the checksum fits the changed file, so that check passes and the signature alone has to
  // refuse it. This is the case that sets Mismatch.
  auto err = signatureError(verify(image, sha256Hex(changed)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Reason, "signature does not match the image");
  EXPECT_TRUE(err->Mismatch);
  EXPECT_EQ(err->Problem, SignatureProblem::mismatch);
}

TEST_F(MinisignVerify, RefusesBadArgumentsFirst) {
  // Neither the image nor the signature exists, yet the error is about the checksum text:
  // arguments are judged before files.
  auto badChecksum = verify(dir.path("no-such.img"), "abc", dir.path("no-such.minisig"));
  ASSERT_FALSE(badChecksum);
  EXPECT_EQ(support::messageOf(badChecksum.error()),
            "\"abc\" is not a SHA-256 (64 hex characters)");

  // An Ed25519 public key has 32 bytes. The image, checksum and signature are all good here, so
  // the 31-byte key is the one reason to refuse.
  auto shortKey = VerifyWith(image, sha256Hex(data), "", key.keyID, std::span(key.key).first(31));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(support::messageOf(shortKey.error()), "no valid verification key");
}

// RFC 8032, Ed25519ph, message "abc".
constexpr std::string_view rfcPublicKey =
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";
constexpr std::string_view rfcSignature =
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406";

// Uses EXPECT because ASSERT needs a function that returns nothing; bad hex still marks the
// calling test as failed.
std::string decoded(std::string_view hex) {
  std::string bytes;
  EXPECT_TRUE(support::decodeHex(hex, bytes));
  return bytes;
}

// The result points into `text` and owns nothing, so the string has to outlive it. Callers pass a
// named variable.
std::span<const std::uint8_t> asBytes(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(Ed25519phVerify, AcceptsTheStandardVectorInEachEncoding) {
  TempDir dir;
  std::string image = dir.write("abc.img", "abc");
  std::string key = decoded(rfcPublicKey);
  std::string sig = decoded(rfcSignature);
  // A raw signature names no key, so the reported ID must come from this argument. It is printed
  // from the last byte to the first: 1, 2 ... 8 becomes 0807060504030201.
  const KeyID pinned = {1, 2, 3, 4, 5, 6, 7, 8};
  // The same 64 bytes as they are, as hex with a line break, and as base64. Each round writes the
  // same .sig path, which the empty signature argument makes the verifier look up.
  for (const std::string& file : {sig, std::string(rfcSignature) + "\n", base64(sig)}) {
    std::string sigPath = dir.write("abc.img.sig", file);
    auto verified = VerifyWith(image, sha256Hex("abc"), "", pinned, asBytes(key));
    ASSERT_TRUE(verified) << support::messageOf(verified.error());
    EXPECT_EQ((*verified)->SignatureFile, sigPath);
    EXPECT_EQ((*verified)->SignatureFormat, "ed25519ph");
    EXPECT_EQ((*verified)->KeyID, "0807060504030201");
    EXPECT_EQ((*verified)->TrustedComment, "");
  }
}

TEST(Ed25519phVerify, OnlyThePrehashedSignatureOfTheImageVerifies) {
  TempDir dir;
  fixture::Ed25519Key key;
  std::string data = imageContent() + imageContent() + imageContent() + imageContent();
  std::string image = dir.write("image.img", data);
  // Sized before the call because crypto_hash_sha512 writes its 64 bytes straight into the buffer.
  std::string sha512(64, '\0');
  crypto_hash_sha512(reinterpret_cast<unsigned char*>(sha512.data()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
  struct Case {
    std::string name;
    Bytes signature;
    bool verifies;
  };
  // The third case matters most: Ed25519ph also signs the SHA-512 of the data, but puts a fixed
  // prefix before it, so a plain signature of that hash must not pass for one.
  const Case cases[] = {
      {"Ed25519ph of the image", fixture::signEd25519ph(key, data), true},
      {"Ed25519 of the image", fixture::signEd25519(key, data), false},
      {"Ed25519 of its SHA-512", fixture::signEd25519(key, sha512), false},
      {"Ed25519ph of other bytes", fixture::signEd25519ph(key, data + "x"), false},
  };
  for (const auto& c : cases) {
    std::string sigPath =
        dir.write("image.img.sig", std::string(c.signature.begin(), c.signature.end()));
    auto verified = VerifyWith(image, sha256Hex(data), "", KeyID{}, key.key());
    if (c.verifies) {
      EXPECT_TRUE(verified) << c.name << ": " << support::messageOf(verified.error());
      continue;
    }
    auto err = signatureError(verified);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Reason, "signature does not match the image") << c.name;
    EXPECT_TRUE(err->Mismatch) << c.name;
  }
}

// The key set by setTestReleaseKey outlives a single test, so it is reset after each one to keep
// tests independent of their order.
class Pinned : public ::testing::Test {
 protected:
  void TearDown() override { setTestReleaseKey(""); }
};

TEST_F(Pinned, NoKeyOrAMalformedOneRefusesEveryImage) {
  const std::string noKey =
      "this build has no release signing key pinned (placeholder); it refuses every image";
  struct Case {
    std::string text;
    std::string error;
  };
  // The placeholder text, an empty text and a blank one all count as no key; any other text that
  // does not parse is reported as malformed, with the parser's reason.
  const Case cases[] = {
      {"PLACEHOLDER-NO-RELEASE-KEY-PINNED", noKey},
      {"", noKey},
      {"  \n\t ", noKey},
      {"RWQ-not-a-key",
       "the pinned release key is malformed (public key: not a minisign ed25519 "
       "public key); this build refuses every image"},
  };
  TempDir dir;
  std::string image = dir.write("image.img", "x");
  // Has the length of a raw signature, so the refusal cannot be put down to a missing or misshapen
  // signature file.
  dir.write("image.img.sig", std::string(64, 's'));
  for (const auto& c : cases) {
    setTestReleaseKey(c.text);
    auto key = PinnedKey();
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(support::messageOf(key.error()), c.error);
    auto verified = Verify(image, sha256Hex("x"), "");
    ASSERT_FALSE(verified);
    EXPECT_EQ(support::messageOf(verified.error()), c.error);
    // A key problem belongs to the build, not to the image's signature, and its error type has to
    // keep the two apart.
    EXPECT_FALSE(support::as<SignatureError>(verified.error()));
  }
}

TEST_F(Pinned, VerifiesWithThePinnedKey) {
  TempDir dir;
  MinisignKey release(dir, "release");
  std::string image = dir.write("image.img", "release image");
  release.sign(image, image + ".minisig", "release 1");
  // Has to come before PinnedKey and Verify, which both work from the text set here.
  setTestReleaseKey(release.publicKeyText());

  auto key = PinnedKey();
  ASSERT_TRUE(key) << support::messageOf(key.error());
  EXPECT_EQ(key->keyID, release.publicKey().keyID);
  auto verified = Verify(image, sha256Hex("release image"), "");
  ASSERT_TRUE(verified) << support::messageOf(verified.error());
  EXPECT_EQ((*verified)->KeyID, keyIDText(key->keyID));
  EXPECT_EQ((*verified)->TrustedComment, "release 1");
}

}  // namespace
}  // namespace kelvane::image
