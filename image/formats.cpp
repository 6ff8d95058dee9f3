/*
 * Decodes minisign public keys and signature files into fixed-size fields, without checking any
 * signature against a key. `parseSignature` drops the CR of each CR LF pair, then sends text that
 * opens with the untrusted comment to `parseMinisign` and the rest to `parseBare`, which also gets
 * the untouched bytes. Malformed input comes back as an error in the Result.
 */
#include "image/formats.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/text.h"

namespace kelvane::image {
namespace {

using support::errorf;
using support::fail;
using support::trimSpace;

constexpr std::string_view untrustedPrefix = "untrusted comment:";
// The closing space is part of the match, so it never ends up in the stored comment.
constexpr std::string_view trustedPrefix = "trusted comment: ";

// The views point into `text`, which must outlive them. A final line feed yields an empty last
// line: "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos)
      return lines;
    text.remove_prefix(end + 1);
  }
}

// Standard base64 with padding (RFC 4648); nothing for any other text. The characters of
// `ignore` may stand anywhere in the text and are skipped.
std::optional<std::string> decodeBase64(std::string_view text, const char* ignore = nullptr) {
  // Three bytes for each four characters, plus one so that the buffer is never empty: 88
  // characters give 67, of which a signature fills 64. Skipped characters only make it roomier.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), ignore, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Reads N bytes unchecked, so callers must test the length of `from` first.
template <std::size_t N>
void copyBytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

support::Result<signature> parseMinisign(std::string_view text) {
  // Otherwise the final line feed would count as an empty fifth line. Empty lines elsewhere still
  // count.
  while (text.ends_with('\n'))
    text.remove_suffix(1);
  auto lines = splitLines(text);
  if (lines.size() != 4) {
    return fail(errorf(fmt::format("minisign signature must have 4 lines, has {}", lines.size())));
  }
  auto sigLine = decodeBase64(trimSpace(lines[1]));
  // 2 bytes of algorithm, 8 of key ID and 64 of signature make 74. This test comes first, so a
  // short "Ed" line is reported as malformed, not as legacy.
  if (!sigLine || sigLine->size() != 74)
    return fail(errorf("minisign signature line is malformed"));
  std::string_view algorithm = std::string_view(*sigLine).substr(0, 2);
  if (algorithm == "Ed") {
    return fail(
        errorf("legacy (non-prehashed) minisign signatures are not accepted; sign with a current "
               "minisign"));
  }
  if (algorithm != "ED") {
    return fail(errorf(fmt::format("unknown minisign algorithm {}", support::quote(algorithm))));
  }
  if (!lines[2].starts_with(trustedPrefix)) {
    return fail(errorf("minisign trusted comment is missing"));
  }
  auto global = decodeBase64(trimSpace(lines[3]));
  if (!global || global->size() != 64) {
    return fail(errorf("minisign global signature is malformed"));
  }
  signature result;
  result.format = formatMinisign;
  copyBytes(std::string_view(*sigLine).substr(2, 8), result.keyID);
  copyBytes(std::string_view(*sigLine).substr(10), result.sig);
  // Not trimmed, unlike the two base64 lines: the global signature covers this text, so a lost
  // space would make it fail. The copy is needed because `text` dies with `parseSignature`.
  result.trusted = lines[2].substr(trustedPrefix.size());
  copyBytes(*global, result.global);
  return result;
}

// A bare signature as 64 raw bytes, 128 hex digits or 88 base64 characters. The base64 form may
// be wrapped over lines, as the base64 tool writes it at 76 columns.
support::Result<signature> parseBare(std::string_view file, std::string_view text) {
  std::optional<std::string> bytes;
  // Measured on the file as read, since a raw signature may hold CR LF by chance and would come
  // out shorter in `text`.
  if (file.size() == 64) {
    bytes = std::string(file);
  } else {
    std::string_view trimmed = trimSpace(text);
    std::string hex;
    // Hex goes first because its digits are base64 characters too: 128 of them would decode as
    // base64 to 96 bytes and be refused.
    if (support::decodeHex(trimmed, hex) && hex.size() == 64) {
      bytes = std::move(hex);
    } else {
      bytes = decodeBase64(trimmed, "\n");
    }
  }
  if (!bytes || bytes->size() != 64) {
    return fail(
        errorf("signature file is neither a minisign signature nor a 64-byte ed25519 signature"));
  }
  signature result;
  result.format = formatEd25519ph;
  copyBytes(*bytes, result.sig);
  return result;
}

// Only a CR right before a line feed goes; a lone CR stays, and "\r\r\n" becomes "\r\n".
std::string withoutCarriageReturns(std::string_view file) {
  std::string text;
  text.reserve(file.size());
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n')
      continue;
    text += file[i];
  }
  return text;
}

}  // namespace

std::string keyIDText(const KeyID& id) {
  std::uint64_t value = 0;
  // Walks from the last byte to the first, so the last becomes the most significant: 1, 2, ... 8
  // prints as 0807060504030201.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte)
    value = value << 8 | *byte;
  return fmt::format("{:016X}", value);
}

support::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::optional<std::string_view> keyLine;
  for (std::string_view line : splitLines(trimSpace(text))) {
    line = trimSpace(line);
    if (line.empty() || line.starts_with(untrustedPrefix))
      continue;
    if (keyLine)
      return fail(errorf("public key: more than one key line"));
    keyLine = line;
  }
  std::optional<std::string> bytes;
  if (keyLine)
    bytes = decodeBase64(*keyLine);
  // 2 + 8 + 32 bytes make 42. The key says "Ed" even though accepted signatures say "ED". Text
  // without a key line ends here as well.
  if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) {
    return fail(errorf("public key: not a minisign ed25519 public key"));
  }
  PublicKey key;
  copyBytes(std::string_view(*bytes).substr(2, 8), key.keyID);
  copyBytes(std::string_view(*bytes).substr(10), key.key);
  return key;
}

support::Result<signature> parseSignature(std::string_view file) {
  std::string text = withoutCarriageReturns(file);
  if (text.starts_with(untrustedPrefix))
    return parseMinisign(text);
  return parseBare(file, text);
}

}  // namespace kelvane::image
