/*
 * Answers HTTP requests for assets held in memory. serveContent settles the If-Match and
 * If-None-Match conditions first, then has parseRanges turn the Range header into start and length
 * pairs, and last chooses between the whole content, one slice and a multipart body. The pairs
 * that parseRanges accepts lie within the content, so the slicing does no bounds checks of its
 * own. The path helpers are separate and work on text alone: one normalises a path, the other only
 * accepts or refuses it.
 */
#include "app/front/static_files.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/front/server.h"
#include "support/secure.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

struct byteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class rangeProblem { none, invalid, noOverlap };

// Yields at least one part: empty text gives one empty part, and "a//b" gives "a", "" and "b". The
// parts are views into `text`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

// A non-negative decimal number and nothing else.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so only the comparison of `end`
  // refuses "12x". A number too large for 64 bits sets `error`.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The ranges of a "bytes=..." header for content of `size` bytes. Ranges that start past the
// end are dropped; when that leaves none, nothing overlaps.
rangeProblem parseRanges(std::string_view header, std::int64_t size,
                         std::vector<byteRange>& ranges) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit))
    return rangeProblem::invalid;
  // Tells two empty results apart: "bytes=10-" on 10 bytes drops a range and overlaps nothing,
  // while "bytes=" asks for none and leads to the whole content.
  bool droppedAny = false;
  for (auto asked : split(header.substr(unit.size()), ',')) {
    asked = support::trimSpace(asked);
    if (asked.empty())
      continue;
    auto dash = asked.find('-');
    if (dash == std::string_view::npos)
      return rangeProblem::invalid;
    auto first = support::trimSpace(asked.substr(0, dash));
    auto last = support::trimSpace(asked.substr(dash + 1));
    byteRange range;
    if (first.empty()) {
      // "-N": the last N bytes
      auto count = decimal(last);
      if (!count)
        return rangeProblem::invalid;
      // The cap at `size` keeps the start from going negative: "-20" on 10 bytes gives start 0 and
      // length 10.
      range.start = size - std::min(*count, size);
      range.length = size - range.start;
    } else {
      auto start = decimal(first);
      if (!start)
        return rangeProblem::invalid;
      if (*start >= size) {
        droppedAny = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - range.start;
      } else {
        auto end = decimal(last);
        if (!end || *end < range.start)
          return rangeProblem::invalid;
        // The last position is inclusive, hence the + 1: "8-100" on 10 bytes gives min(100, 9) - 8
        // + 1 = 2. Capping first also keeps the + 1 from overflowing for a huge end.
        range.length = std::min(*end, size - 1) - range.start + 1;
      }
    }
    ranges.push_back(range);
  }
  return droppedAny && ranges.empty() ? rangeProblem::noOverlap : rangeProblem::none;
}

std::string contentRange(const byteRange& range, std::int64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

// An entity tag list that holds "*": without tags of their own the assets match nothing else.
bool matchesAny(const std::string& tags) {
  for (auto tag : split(tags, ',')) {
    if (support::trimSpace(tag) == "*")
      return true;
  }
  return false;
}

// Judges by the first 512 bytes only. Bytes from 0x80 up pass, so UTF-8 counts as text, and so
// does empty content. The loop variable is unsigned because a signed char would make those bytes
// negative and thus below 0x20.
bool looksLikeText(std::string_view content) {
  for (unsigned char c : content.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')
      return false;
  }
  return true;
}

}  // namespace

std::string cleanSlashPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (auto element : split(path, '/')) {
    if (element.empty() || element == ".")
      continue;
    if (element == "..") {
      // A kept ".." cannot be resolved further, so another one is added after it: "a/../../x"
      // drops "a", keeps the second ".." and ends as "../x". In a rooted path there is nothing
      // above the root, and the ".." vanishes.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string clean = fmt::format("{}{}", rooted ? "/" : "", fmt::join(kept, "/"));
  return clean.empty() ? "." : clean;
}

bool validAssetPath(std::string_view name) {
  if (name == ".")
    return true;
  // Empty parts from split are what refuse "", "/x", "x/" and "a//b".
  for (auto element : split(name, '/')) {
    if (element.empty() || element == "." || element == "..")
      return false;
  }
  return true;
}

std::string contentType(std::string_view name, std::string_view content) {
  static const std::map<std::string, std::string, std::less<>> byExtension = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  auto dot = name.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory, as in "a.dir/NOTICE",
  // and the name has no extension.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    auto known = byExtension.find(support::toLowerAscii(name.substr(dot)));
    if (known != byExtension.end())
      return known->second;
  }
  return looksLikeText(content) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

void serveContent(httplib::Response& w, const httplib::Request& r, std::string_view name,
                  std::string_view content) {
  if (r.has_header("If-Match") && !matchesAny(r.get_header_value("If-Match"))) {
    w.status = 412;
    return;
  }
  if (r.has_header("If-None-Match") && matchesAny(r.get_header_value("If-None-Match"))) {
    w.status = 304;
    return;
  }

  const auto size = static_cast<std::int64_t>(content.size());
  const std::string type = contentType(name, content);
  std::vector<byteRange> ranges;
  // An If-Range condition can only name a tag or a time the assets do not have: it fails, and
  // the whole content is sent.
  if (r.has_header("Range") && !r.has_header("If-Range")) {
    switch (parseRanges(r.get_header_value("Range"), size, ranges)) {
      case rangeProblem::invalid:
        return plainError(w, 416, "invalid range");
      case rangeProblem::noOverlap:
        w.set_header("Content-Range", fmt::format("bytes */{}", size));
        return plainError(w, 416, "invalid range: failed to overlap");
      case rangeProblem::none:
        break;
    }
  }
  std::int64_t requested = 0;
  for (const auto& range : ranges)
    requested += range.length;
  // Overlapping ranges could otherwise make the body many times larger than the content. A sum
  // equal to the size still goes out as parts: "0-4,5-9" on 10 bytes.
  if (requested > size)
    ranges.clear();  // cheaper to send it all

  w.set_header("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    w.status = 200;
    w.set_content(std::string(content), type);
  } else if (ranges.size() == 1) {
    w.status = 206;
    w.set_header("Content-Range", contentRange(ranges[0], size));
    w.set_content(std::string(content.substr(ranges[0].start, ranges[0].length)), type);
  } else {
    std::string boundary = support::randomName(30);
    std::string body;
    for (const auto& range : ranges) {
      // The line break before a boundary belongs to the boundary, not to the data ahead of it, so
      // the first part goes without one. Each part carries the asset's own type, since the
      // response's type is the multipart one.
      body += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                          body.empty() ? "" : "\r\n", boundary, contentRange(range, size), type);
      body += content.substr(range.start, range.length);
    }
    body += fmt::format("\r\n--{}--\r\n", boundary);
    w.status = 206;
    w.set_content(std::move(body), "multipart/byteranges; boundary=" + boundary);
  }
}

}  // namespace kelvane::app
