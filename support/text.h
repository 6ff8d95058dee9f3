// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::support {

// The text in double quotes, with Go-style escapes: \" \\ \n \t \r and friends, \xNN for bytes
// that are not valid UTF-8, \uNNNN for characters that do not print. Used for every %q.
std::string quote(std::string_view text);

// The text as one line for a terminal: as it is, but with the characters that `quote` escapes
// (controls, line breaks, invisible characters, bytes that are not UTF-8) escaped the same way,
// so that a name cannot move the cursor, colour or rewrite the lines around it.
std::string printableLine(std::string_view text);

// Lower-case hexadecimal, two digits a byte.
std::string hexLower(std::span<const std::uint8_t> bytes);

// Decodes hexadecimal of either case; false for an odd length or another character.
bool decodeHex(std::string_view text, std::string& out);

// Removes ASCII and Unicode white space from both ends, as the Go standard library does.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalFoldAscii(std::string_view a, std::string_view b);

#ifdef _WIN32
// UTF-8 to UTF-16 and back, only at calls into Windows.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

}  // namespace kelvane::support
