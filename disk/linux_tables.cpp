// The kernel's text tables of mounts and swap areas.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "disk/linux.h"
#include "support/text.h"

namespace kelvane::disk {
namespace {

using support::errorf;
using support::fail;
using support::Result;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
  return lines;
}

// Fields separated by runs of spaces or tabs.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != line.npos) {
    auto end = line.find_first_of(" \t", at);
    fields.push_back(line.substr(at, end == line.npos ? line.npos : end - at));
    at = end;
  }
  return fields;
}

bool isOctal(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits (\040 for a space).
Result<std::string> unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      text += field[i];
      continue;
    }
    std::string_view code = field.substr(i + 1, 3);
    if (code.size() != 3 || !std::ranges::all_of(code, isOctal) || code[0] > '3') {
      return fail(errorf(
          fmt::format("{} holds a backslash that is not an octal escape", support::quote(field))));
    }
    text += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
    i += 3;
  }
  return text;
}

bool isDevNumber(std::string_view text) {
  auto colon = text.find(':');
  auto digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  return colon != text.npos && digits(text.substr(0, colon)) && digits(text.substr(colon + 1));
}

// ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
Result<linuxMount> mountOf(std::string_view line) {
  auto fields = fieldsOf(line);
  auto separator = std::ranges::find(fields, "-");
  if (fields.size() < 6 || separator < fields.begin() + 6 || fields.end() - separator < 3) {
    return fail(errorf("not a mount: too few fields, or no \" - \" before the file system"));
  }
  int id = 0;
  if (auto [end, code] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
      code != std::errc() || end != fields[0].data() + fields[0].size()) {
    return fail(errorf(fmt::format("{} is not a mount id", support::quote(fields[0]))));
  }
  if (!isDevNumber(fields[2]))
    return fail(errorf(fmt::format("{} is not a device number", support::quote(fields[2]))));
  auto point = unescape(fields[4]);
  auto source = unescape(separator[2]);
  if (!point)
    return fail(point.error());
  if (!source)
    return fail(source.error());
  return linuxMount{.id = id,
                    .devNumber = std::string(fields[2]),
                    .point = std::move(*point),
                    .fsType = std::string(separator[1]),
                    .source = std::move(*source)};
}

// NAME TYPE SIZE USED PRIORITY
Result<linuxSwap> swapOf(std::string_view line) {
  auto fields = fieldsOf(line);
  if (fields.size() < 2 || (fields[1] != "partition" && fields[1] != "file")) {
    return fail(errorf("not a swap area: no type \"partition\" or \"file\" after the name"));
  }
  auto name = unescape(fields[0]);
  if (!name)
    return fail(name.error());
  return linuxSwap{.name = std::move(*name), .file = fields[1] == "file"};
}

template <typename T>
Result<std::vector<T>> parseLines(std::string_view text, Result<T> (*parse)(std::string_view),
                                  std::string_view header) {
  std::vector<T> rows;
  auto lines = splitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 && !header.empty() && lines[0].starts_with(header))
      continue;
    auto row = parse(lines[i]);
    if (!row)
      return fail(support::wrap(row.error(), fmt::format("line {}", i + 1)));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

Result<std::vector<linuxMount>> parseMountinfo(std::string_view text) {
  return parseLines(text, mountOf, "");
}

Result<std::vector<linuxSwap>> parseSwaps(std::string_view text) {
  return parseLines(text, swapOf, "Filename");
}

}  // namespace kelvane::disk
