/*
 * Checks the key and signature parsers against texts built from known bytes. Small builders
 * assemble a valid key line or minisign file, and the table-driven tests damage one part at a time
 * and compare the exact error message, or the decoded fields where parsing succeeds. In the tables
 * of the key and minisign tests an empty `error` marks a case that must parse.
 */
#include "image/formats.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "image/signing_test.h"
#include "support/text.h"

namespace kelvane::image {
namespace {

using fixture::base64;

// Consecutive values make every position distinct, so a field copied from the wrong offset fails
// the comparison. With 0x40 and 64 the bytes run from 0x40 to 0x7f.
std::string repeated(char first, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(first + i);
  return bytes;
}

const std::string keyID = "\x01\x02\x03\x04\x05\x06\x07\x08";
const std::string edKey = repeated(0x20, 32);
const std::string sigBytes = repeated(0x40, 64);
const std::string globalBytes = repeated(0x60, 64);

// The default gives 2 + 8 + 32 = 42 bytes, a multiple of three, so the 56 characters carry no
// padding.
std::string publicKeyLine(std::string_view algorithm = "Ed") {
  return base64(std::string(algorithm) + keyID + edKey);
}

// The defaults give the 74 bytes that the parser demands; a case passes another algorithm or a
// shorter `sig` to break just that part.
std::string signatureLine(std::string_view algorithm = "ED", const std::string& sig = sigBytes) {
  return base64(std::string(algorithm) + keyID + sig);
}

std::string minisig(std::string_view sigLine, std::string_view trustedLine,
                    std::string_view globalLine) {
  return "untrusted comment: signature from minisign secret key\n" + std::string(sigLine) + "\n" +
         std::string(trustedLine) + "\n" + std::string(globalLine) + "\n";
}

std::string validMinisig() {
  return minisig(signatureLine(), "trusted comment: timestamp:1 file:a.img", base64(globalBytes));
}

// The search resumes behind the inserted text. Turning "\n" into "\r\n" would otherwise find the
// same line feed again without end. `from` must not be empty, as an empty string matches
// everywhere.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The second value shows that leading zeros are kept and that the digits are upper case.
TEST(KeyIDText, LittleEndianSixteenUpperCaseDigits) {
  EXPECT_EQ(keyIDText({1, 2, 3, 4, 5, 6, 7, 8}), "0807060504030201");
  EXPECT_EQ(keyIDText({0xab, 0, 0, 0, 0, 0, 0, 0}), "00000000000000AB");
}

TEST(ParsePublicKey, Texts) {
  const std::string notKey = "public key: not a minisign ed25519 public key";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
  };
  // The comment prefix is case-sensitive, so "Untrusted comment: x" counts as a key line and the
  // real key becomes a second one; that error arises before anything is decoded. "One byte short"
  // is sound base64 of 41 bytes and fails on length alone. In "not base64" the third and fourth
  // characters are replaced, leaving the length at 56.
  const Case cases[] = {
      {"comment, blank line, CRLF, spaces",
       "untrusted comment: minisign public key 0807060504030201\r\n\r\n  " + publicKeyLine() +
           "  \r\n",
       ""},
      {"key line alone", publicKeyLine(), ""},
      {"two key lines", publicKeyLine() + "\n" + publicKeyLine(),
       "public key: more than one key line"},
      {"comment in another case is a key line", "Untrusted comment: x\n" + publicKeyLine(),
       "public key: more than one key line"},
      {"empty", "", notKey},
      {"comment only", "untrusted comment: minisign public key", notKey},
      {"ED instead of Ed", publicKeyLine("ED"), notKey},
      {"one byte short", base64("Ed" + keyID + edKey.substr(1)), notKey},
      {"not base64", "RW!!" + publicKeyLine().substr(4), notKey},
      {"padding missing", base64("Ed" + keyID + edKey.substr(1)).substr(0, 55), notKey},
  };
  for (const auto& c : cases) {
    auto key = ParsePublicKey(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test at the first bad case, which keeps the lines below from reading a
      // key that is not there. The streamed message is evaluated only on failure, when there is an
      // error to read.
      ASSERT_TRUE(key) << c.name << ": " << support::messageOf(key.error());
      EXPECT_EQ(std::string(key->keyID.begin(), key->keyID.end()), keyID) << c.name;
      EXPECT_EQ(std::string(key->key.begin(), key->key.end()), edKey) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(support::messageOf(key.error()), c.error) << c.name;
    }
  }
}

TEST(ParseSignature, MinisignFiles) {
  const std::string neither =
      "signature file is neither a minisign signature nor a 64-byte ed25519 signature";
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: parses
    // Cases that leave this out expect the comment written by `validMinisig`; failing cases never
    // look at it.
    std::string trusted = "timestamp:1 file:a.img";
  };
  const std::string valid = validMinisig();
  // For "three lines" the search starts before the final line feed, so the cut removes the whole
  // global signature line. A line feed or byte-order mark in front hides the untrusted comment,
  // the file is taken for a bare signature, and the `neither` message follows. The short legacy
  // line holds 73 bytes and must fail on length before its algorithm is read. The unknown
  // algorithm needs an explicit length of 2, because a string built from the literal alone would
  // stop at the zero byte.
  const Case cases[] = {
      {"as minisign writes it", valid, ""},
      {"CRLF line ends", replaceAll(valid, "\n", "\r\n"), ""},
      {"extra line feeds at the end", valid + "\n\n\n", ""},
      {"empty line inside", replaceAll(valid, "\ntrusted", "\n\ntrusted"),
       "minisign signature must have 4 lines, has 5"},
      {"three lines", valid.substr(0, valid.rfind('\n', valid.size() - 2)),
       "minisign signature must have 4 lines, has 3"},
      {"blank line first", "\n" + valid, neither},
      {"byte-order mark first", "\xEF\xBB\xBF" + valid, neither},
      {"empty trusted comment", minisig(signatureLine(), "trusted comment: ", base64(globalBytes)),
       "", ""},
      {"trusted comment kept byte for byte",
       minisig(signatureLine(), "trusted comment:  spaced \t ", base64(globalBytes)), "",
       " spaced \t "},
      {"no space after the colon",
       minisig(signatureLine(), "trusted comment:x", base64(globalBytes)),
       "minisign trusted comment is missing"},
      {"legacy algorithm", minisig(signatureLine("Ed"), "trusted comment: x", base64(globalBytes)),
       "legacy (non-prehashed) minisign signatures are not accepted; sign with a current "
       "minisign"},
      {"legacy algorithm, short line",
       minisig(signatureLine("Ed", sigBytes.substr(1)), "trusted comment: x", base64(globalBytes)),
       "minisign signature line is malformed"},
      {"unknown algorithm",
       minisig(signatureLine(std::string("\x00\xff", 2)), "trusted comment: x",
               base64(globalBytes)),
       "unknown minisign algorithm \"\\x00\\xff\""},
      {"signature line not base64", minisig("%%%%", "trusted comment: x", base64(globalBytes)),
       "minisign signature line is malformed"},
      {"global signature short",
       minisig(signatureLine(), "trusted comment: x", base64(globalBytes.substr(1))),
       "minisign global signature is malformed"},
  };
  for (const auto& c : cases) {
    auto sig = parseSignature(c.file);
    if (!c.error.empty()) {
      ASSERT_FALSE(sig) << c.name;
      EXPECT_EQ(support::messageOf(sig.error()), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(sig) << c.name << ": " << support::messageOf(sig.error());
    EXPECT_EQ(sig->format, formatMinisign) << c.name;
    EXPECT_EQ(std::string(sig->keyID.begin(), sig->keyID.end()), keyID) << c.name;
    EXPECT_EQ(std::string(sig->sig.begin(), sig->sig.end()), sigBytes) << c.name;
    EXPECT_EQ(sig->trusted, c.trusted) << c.name;
    EXPECT_EQ(std::string(sig->global.begin(), sig->global.end()), globalBytes) << c.name;
  }
}

TEST(ParseSignature, BareSignatures) {
  // Raw bytes that hold a CR LF pair: the length is taken before line ends are touched.
  std::string raw = sigBytes;
  // Two bytes replace two, so `raw` keeps its 64; dropping the CR first would leave 63 and the
  // file would be refused.
  raw.replace(10, 2, "\r\n");
  std::string hex =
      support::hexLower(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  std::string upper = hex;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string b64 = base64(raw);
  // As the base64 tool writes it: 76 columns, then the rest, each line ended.
  auto wrapped = [&](std::string_view lineEnd) {
    // 64 bytes make 88 characters, so the second line holds the last 12, padding included.
    return b64.substr(0, 76) + std::string(lineEnd) + b64.substr(76) + std::string(lineEnd);
  };
  struct Case {
    std::string name;
    std::string file;
    bool parses;
  };
  // Line feeds may fall anywhere in base64, even after 10 characters, in the middle of a group.
  // Spaces and tabs pass only at the ends, where they are trimmed, and a CR passes only before a
  // line feed. Hex split over lines is no longer read as hex; as base64 its 128 digits decode to
  // 96 bytes and fail on length. Dropping the first raw byte gives 63 bytes, or 126 hex digits, or
  // 84 base64 characters, each well formed but too short.
  const Case cases[] = {
      {"64 raw bytes", raw, true},
      {"128 hex digits and a newline", hex + "\n", true},
      {"upper-case hex with CRLF", upper + "\r\n", true},
      {"88 base64 characters", base64(raw), true},
      {"base64 with spaces round it", "  " + base64(raw) + " \n", true},
      {"base64 wrapped at 76 columns", wrapped("\n"), true},
      {"wrapped base64 with CRLF", wrapped("\r\n"), true},
      {"wrapped base64 with spaces round it", " \t" + wrapped("\n") + "  ", true},
      {"base64 broken inside a group of four", b64.substr(0, 10) + "\n" + b64.substr(10), true},
      {"wrapped base64 with a space before the break", b64.substr(0, 76) + " \n" + b64.substr(76),
       false},
      {"wrapped base64 with an indented line", b64.substr(0, 76) + "\n " + b64.substr(76), false},
      {"base64 broken by a lone CR", b64.substr(0, 76) + "\r" + b64.substr(76), false},
      {"base64 broken by a tab", b64.substr(0, 76) + "\t" + b64.substr(76), false},
      {"wrapped base64 of 63 bytes",
       base64(raw.substr(1)).substr(0, 76) + "\n" + base64(raw.substr(1)).substr(76), false},
      {"128 hex digits wrapped at 60 columns", hex.substr(0, 60) + "\n" + hex.substr(60), false},
      {"63 raw bytes", raw.substr(1), false},
      {"65 raw bytes", raw + "x", false},
      {"126 hex digits", hex.substr(2) + "\n", false},
      {"base64 of 63 bytes", base64(raw.substr(1)), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto sig = parseSignature(c.file);
    if (!c.parses) {
      ASSERT_FALSE(sig) << c.name;
      // All refusals share one message, so a case shows that the file was refused but not at which
      // step.
      EXPECT_EQ(support::messageOf(sig.error()),
                "signature file is neither a minisign signature nor a 64-byte ed25519 signature")
          << c.name;
      continue;
    }
    ASSERT_TRUE(sig) << c.name << ": " << support::messageOf(sig.error());
    EXPECT_EQ(sig->format, formatEd25519ph) << c.name;
    EXPECT_EQ(std::string(sig->sig.begin(), sig->sig.end()), raw) << c.name;
    // A bare signature names no key and carries no comment, so both fields must keep their
    // defaults.
    EXPECT_EQ(sig->keyID, KeyID{}) << c.name;
    EXPECT_EQ(sig->trusted, "") << c.name;
  }
}

}  // namespace
}  // namespace kelvane::image
