/*
 * Escapes, trims, folds and hex-codes text that may hold arbitrary bytes. Escaping and trimming
 * both step through the text with `decodeRune`, whose result 0 marks bytes that are not UTF-8:
 * escaping then writes the byte in hexadecimal, and trimming stops there. `quote` and
 * `printableLine` share one loop and differ only in the surrounding quotes and in how they treat
 * quotes and backslashes. The functions keep no state between calls.
 */
#include "support/text.h"

#include <array>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvane::support {
namespace {

// Decodes one UTF-8 character at `text[at]`; returns its length, or 0 when the bytes there are
// not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view text, size_t at, char32_t& rune) {
  // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass for ASCII
  // below.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    rune = lead;
    return 1;
  }
  size_t length = 0;
  // The smallest value that needs this length. The bytes C0 80 decode to 0, which is below 0x80,
  // so the final check refuses them as overlong.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is invalid; this also keeps the loop below inside
  // the view.
  if (at + length > text.size())
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: E2 80 9C goes from 0x2 to 0x80 to 0x201C.
    rune = (rune << 6) | (byte(at + i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))
    return 0;
  return length;
}

// Characters that Go's %q escapes although they are valid: controls, and the few
// invisible or line-breaking ones that would make a quoted text misleading.
bool printable(char32_t rune) {
  if (rune < 0x20 || rune == 0x7F)
    return false;
  if (rune >= 0x80 && rune <= 0x9F)
    return false;
  switch (rune) {
    case 0xAD:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF:
      return false;
    default:
      return !(rune >= 0x200B && rune <= 0x200F) && !(rune >= 0x202A && rune <= 0x202E) &&
             !(rune >= 0x2060 && rune <= 0x206F);
  }
}

constexpr std::string_view hexDigits = "0123456789abcdef";

// Expects a character that `printable` refused; the caller deals with quotes and backslashes
// itself.
void appendEscaped(std::string& out, char32_t rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0x80) {
    out += "\\x";
    out += hexDigits[rune >> 4];
    out += hexDigits[rune & 0xF];
    return;
  }
  int digits = rune > 0xFFFF ? 8 : 4;
  out += rune > 0xFFFF ? "\\U" : "\\u";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += hexDigits[(rune >> shift) & 0xF];
}

bool isSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Appends `text`, its unprintable characters and invalid bytes escaped; with `quoted`, its
// double quotes and backslashes too.
void appendPrintable(std::string& out, std::string_view text, bool quoted) {
  for (size_t at = 0; at < text.size();) {
    char32_t rune = 0;
    size_t length = decodeRune(text, at, rune);
    if (length == 0) {
      auto byte = static_cast<unsigned char>(text[at]);
      out += "\\x";
      out += hexDigits[byte >> 4];
      out += hexDigits[byte & 0xF];
      // Skips just the one byte, so that a valid character right after it is still recognised. An
      // encoded surrogate, ED A0 80, therefore comes out as three \x escapes.
      ++at;
      continue;
    }
    if (quoted && (rune == '"' || rune == '\\')) {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (printable(rune)) {
      out.append(text.substr(at, length));
    } else {
      appendEscaped(out, rune);
    }
    at += length;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  appendPrintable(out, text, true);
  out += '"';
  return out;
}

std::string printableLine(std::string_view text) {
  std::string out;
  appendPrintable(out, text, false);
  return out;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xF];
  }
  return out;
}

bool decodeHex(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  // Ensures that `text[i + 1]` exists in the loop. Empty text passes and decodes to an empty
  // string.
  if (text.size() % 2 != 0)
    return false;
  // Collected apart from `out`, which keeps its old content when a bad digit turns up halfway.
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = value(text[i]);
    int low = value(text[i + 1]);
    if (high < 0 || low < 0)
      return false;
    decoded += static_cast<char>(high << 4 | low);
  }
  out = std::move(decoded);
  return true;
}

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    char32_t rune = 0;
    size_t length = decodeRune(text, 0, rune);
    if (length == 0 || !isSpace(rune))
      break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Walk back to the start of the last character.
    size_t start = text.size() - 1;
    // Goes back over continuation bytes, at most three, since a UTF-8 character has no more than
    // four bytes. For a text ending in E3 80 80 it stops at E3.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t rune = 0;
    size_t length = decodeRune(text, start, rune);
    // The character must reach exactly to the end of the text. With a space followed by a stray
    // 0x80, the walk lands on the space, whose length 1 is not the 2 bytes left, so nothing is
    // removed.
    if (length != text.size() - start || !isSpace(rune))
      break;
    text.remove_suffix(length);
  }
  return text;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The bytes of multi-byte UTF-8 characters lie outside this range, so they pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so texts of different sizes are told apart without making the
  // copies.
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

#ifdef _WIN32
std::wstring widen(std::string_view text) {
  if (text.empty())
    return {};
  // The first call only measures. Because the length is passed explicitly, the size counts no
  // terminating NUL and the string needs no trimming afterwards.
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty())
    return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}
#endif

}  // namespace kelvane::support
