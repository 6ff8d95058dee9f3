/*
 * Splits a multipart form body into parts while it arrives, and parses the header values this
 * needs. feed() appends each piece to pending_ and runs one step after another until a step needs
 * more bytes: seekDelimiter() leads from the preamble or a part's content to headers or the
 * epilogue, and readHeaders() leads from headers to content. Both work from at_, the offset up to
 * which pending_ is dealt with, and feed() erases that much only after its loop. The header
 * helpers take text off the front of a string_view and leave it at the first character they did
 * not use.
 */
#include "app/front/multipart.h"

#include <algorithm>
#include <optional>

#include "support/text.h"

namespace kelvane::app {
namespace {

using support::errorf;
using support::fail;
using paramMap = std::map<std::string, std::string, std::less<>>;

constexpr auto npos = std::string_view::npos;
// What a part's headers may take, and the blanks that may follow a boundary on its line.
constexpr std::size_t partHeaderLimit = 8192;
constexpr std::size_t paddingLimit = 1024;

// Compares ranges because std::isalnum depends on the locale and is undefined for negative char
// values.
bool isDigitOrLetter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isTokenChar(char c) {
  return isDigitOrLetter(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != npos;
}

std::string_view trimBlanks(std::string_view text) {
  auto start = text.find_first_not_of(" \t");
  // Text of blanks alone ends here, so the find_last_not_of below is sure to find a character.
  if (start == npos)
    return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

void skipBlanks(std::string_view& text) {
  // On empty or all-blank text the search returns npos, and the minimum turns that into the whole
  // length, so the text ends up empty.
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t")));
}

std::string_view takeToken(std::string_view& text) {
  // Returns an empty token and leaves `text` as it was when the first character is no token
  // character. Callers have to treat that as an error, since nothing was consumed.
  auto end = std::find_if_not(text.begin(), text.end(), isTokenChar) - text.begin();
  auto token = text.substr(0, static_cast<std::size_t>(end));
  text.remove_prefix(token.size());
  return token;
}

// A quoted string at the front of `text`. A backslash escapes only a quote or a backslash:
// browsers put Windows paths into file names without escaping their backslashes.
std::optional<std::string> takeQuoted(std::string_view& text) {
  std::string value;
  // Starts at 1 because the caller has seen the opening quote at 0. `text` moves on only when the
  // closing quote is found, past that quote.
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // In C:\fake\a\"b the backslashes before f and a stay, while the one before the quote is
    // dropped. Stepping i onto the escaped character keeps that quote from ending the string.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      c = text[++i];
    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return std::nullopt;
    }
    value += c;
  }
  return std::nullopt;
}

// The parameters that follow a header value: *( OWS ";" OWS [ name OWS "=" OWS value ] ), names
// in lower case, each value a token or a quoted string.
support::Result<paramMap> parseParameters(std::string_view text) {
  paramMap params;
  for (skipBlanks(text); !text.empty(); skipBlanks(text)) {
    // Each round has to start at a ";". In "filename=a b.img" the value ends at the blank, and the
    // "b" left over fails here.
    if (text.front() != ';')
      return fail(errorf("a parameter is malformed"));
    text.remove_prefix(1);
    skipBlanks(text);
    // Lets empty parameters through, as in "a=1;;b=2" or after a trailing ";". The second ";" is
    // left for the next round.
    if (text.empty() || text.front() == ';')
      continue;
    std::string name = support::toLowerAscii(takeToken(text));
    skipBlanks(text);
    if (name.empty() || !text.starts_with('='))
      return fail(errorf("a parameter is malformed"));
    text.remove_prefix(1);
    skipBlanks(text);
    // The optional tells a valid empty value, written "", from one that is missing or malformed.
    std::optional<std::string> value;
    if (text.starts_with('"')) {
      value = takeQuoted(text);
    } else if (auto token = takeToken(text); !token.empty()) {
      value = std::string(token);
    }
    if (!value)
      return fail(errorf("the parameter " + support::quote(name) + " is malformed"));
    // The names are in lower case by now, so "boundary" and "BOUNDARY" count as the same parameter
    // given twice.
    if (!params.emplace(name, std::move(*value)).second)
      return fail(errorf("the parameter " + support::quote(name) + " is given twice"));
  }
  return params;
}

// A header value and its parameters: the value up to the first ";", in lower case.
struct headerValue {
  std::string value;
  paramMap params;
};

support::Result<headerValue> parseHeaderValue(std::string_view text) {
  auto semicolon = text.find(';');
  auto params = parseParameters(semicolon == npos ? "" : text.substr(semicolon));
  if (!params)
    return fail(params.error());
  return headerValue{support::toLowerAscii(trimBlanks(text.substr(0, semicolon))),
                     std::move(*params)};
}

// The token characters without "%", "'" and "*": here a percent sign has to start an escape, and
// the quotes separate the fields.
bool isAttrChar(char c) {
  return isDigitOrLetter(c) || std::string_view("!#$&+-.^_`|~").find(c) != npos;
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Code points 0x80 to 0xff take two bytes in UTF-8. For 0xe9, the shift gives 3 and so 0xc3,
      // and the low six bits 0x29 give 0xa9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// An extended parameter value (RFC 8187): charset'language'percent-encoded, in UTF-8 or
// ISO-8859-1.
support::Result<std::string> decodeExtValue(std::string_view text) {
  auto malformed = [&] {
    return fail(errorf("the file name " + support::quote(text) + " is malformed"));
  };
  auto charsetEnd = text.find('\'');
  auto languageEnd = charsetEnd == npos ? npos : text.find('\'', charsetEnd + 1);
  // Both quotes must be there, though the language between them may be empty and is ignored.
  if (languageEnd == npos)
    return malformed();
  std::string bytes;
  for (std::size_t i = languageEnd + 1; i < text.size(); ++i) {
    if (text[i] == '%') {
      std::string byte;
      // The start i + 1 is at most text.size(), so substr cannot throw. Near the end it returns
      // fewer than two digits, and the size check accepts exactly one decoded byte.
      if (!support::decodeHex(text.substr(i + 1, 2), byte) || byte.size() != 1)
        return malformed();
      bytes += byte;
      i += 2;
    } else if (isAttrChar(text[i])) {
      bytes += text[i];
    } else {
      return malformed();
    }
  }
  std::string charset = support::toLowerAscii(text.substr(0, charsetEnd));
  if (charset == "utf-8")
    return bytes;
  if (charset == "iso-8859-1")
    return latin1ToUtf8(bytes);
  return fail(
      errorf("the file name's character set " + support::quote(charset) + " is not supported"));
}

// A part as its Content-Disposition names it: "form-data", a name, and a file name from
// "filename*" before "filename".
support::Error nameThePart(std::string_view disposition, httplib::MultipartFormData& part) {
  auto value = parseHeaderValue(disposition);
  if (!value)
    return support::wrap(value.error(),
                         "invalid Content-Disposition " + support::quote(disposition));
  if (value->value != "form-data")
    return errorf("a part is not form data: " + support::quote(disposition));
  auto& params = value->params;
  if (auto name = params.find("name"); name != params.end())
    part.name = name->second;
  // One check covers a missing name and an empty one, as part.name is still empty on entry.
  // "name*" is a different key and does not count as a name.
  if (part.name.empty())
    return errorf("a part has no name: " + support::quote(disposition));
  // A "filename*" that cannot be decoded fails the part, even when a plain "filename" stands
  // beside it.
  if (auto extended = params.find("filename*"); extended != params.end()) {
    auto decoded = decodeExtValue(extended->second);
    if (!decoded)
      return decoded.error();
    part.filename = std::move(*decoded);
  } else if (auto plain = params.find("filename"); plain != params.end()) {
    part.filename = plain->second;
  }
  return nullptr;
}

// The header block of a part, without its final blank line.
support::Result<httplib::MultipartFormData> parsePart(std::string_view block) {
  std::optional<std::string_view> disposition, contentType;
  while (!block.empty()) {
    auto end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    // The last line has no line end, so it takes all that is left and empties the block, which
    // ends the loop.
    block = end == npos ? "" : block.substr(end + 2);
    auto colon = line.find(':');
    // The token check also refuses folded headers, whose second line starts with a blank, and
    // blanks before the colon.
    if (colon == npos || !isToken(line.substr(0, colon)) || line.find_first_of("\r\n") != npos) {
      return fail(errorf("a part header is malformed: " + support::quote(line)));
    }
    std::string_view name = line.substr(0, colon);
    // Other headers get no slot: their form is checked, then they are ignored.
    auto* slot = support::equalFoldAscii(name, "Content-Disposition") ? &disposition
                 : support::equalFoldAscii(name, "Content-Type")      ? &contentType
                                                                      : nullptr;
    if (slot && *slot)
      return fail(errorf("a part has two " + std::string(name) + " headers"));
    if (slot)
      *slot = trimBlanks(line.substr(colon + 1));
  }
  if (!disposition)
    return fail(errorf("a part has no Content-Disposition"));
  httplib::MultipartFormData part;
  if (auto err = nameThePart(*disposition, part))
    return fail(err);
  part.content_type = contentType.value_or("");
  return part;
}

bool isBoundaryChar(char c) {
  return isDigitOrLetter(c) || std::string_view("'()+_,-./:=? ").find(c) != npos;
}

support::Error stopped() {
  return errorf("the reader of the parts stopped");
}

}  // namespace

bool isToken(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

support::Result<mediaType> parseMediaType(std::string_view text) {
  auto invalid = [&] { return "invalid media type " + support::quote(text); };
  auto value = parseHeaderValue(text);
  if (!value)
    return fail(support::wrap(value.error(), invalid()));
  auto slash = value->value.find('/');
  // A second slash, as in "a/b/c", fails too, since "/" is no token character.
  if (slash == npos || !isToken(value->value.substr(0, slash)) ||
      !isToken(value->value.substr(slash + 1))) {
    return fail(errorf(invalid()));
  }
  return mediaType{std::move(value->value), std::move(value->params)};
}

support::Result<std::string> multipartBoundary(std::string_view contentType) {
  auto type = parseMediaType(contentType);
  if (!type)
    return fail(type.error());
  if (type->type != "multipart/form-data")
    return fail(errorf("the content type is not multipart/form-data"));
  auto found = type->params.find("boundary");
  if (found == type->params.end())
    return fail(errorf("the content type has no boundary"));
  const std::string& boundary = found->second;
  // The empty check has to precede back(). A blank may stand inside a boundary but not at its end,
  // where it would look like the padding that seekDelimiter() skips.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), isBoundaryChar)) {
    return fail(errorf("invalid multipart boundary " + support::quote(boundary)));
  }
  return boundary;
}

// The body is read as if it began with a line end, so that a boundary on its first line is a
// delimiter like any other.
multipartReader::multipartReader(std::string_view boundary, httplib::MultipartContentHeader start,
                                 httplib::ContentReceiver content)
    : delimiter_("\r\n--" + std::string(boundary)),
      pending_("\r\n"),
      start_(std::move(start)),
      content_(std::move(content)) {}

support::Error multipartReader::feed(std::string_view data) {
  pending_.append(data);
  for (auto next = step::next; next == step::next;) {
    support::Result<step> done = step::needMore;
    if (stage_ == stage::headers) {
      done = readHeaders();
    } else if (stage_ == stage::epilogue) {
      // Drops what follows the closing boundary. `done` stays needMore, so the loop ends.
      at_ = pending_.size();
    } else {
      done = seekDelimiter();
    }
    if (!done)
      return done.error();
    next = *done;
  }
  // Erasing waits until the loop is over, because the steps hold views into pending_.
  pending_.erase(0, at_);
  at_ = 0;
  return nullptr;
}

support::Error multipartReader::finish() const {
  // The closing "--" is enough to get to the epilogue, so a body may end without a line end after
  // it.
  if (stage_ != stage::epilogue)
    return errorf("the multipart body ends before its closing boundary");
  return nullptr;
}

// Passes on (in the preamble: drops) what precedes the next delimiter and steps past the
// delimiter's line. A boundary followed by anything but "--" or blanks and a line end is content.
support::Result<multipartReader::step> multipartReader::seekDelimiter() {
  std::string_view text = pending_;
  auto found = text.find(delimiter_, at_);
  if (found == npos) {
    // The tail may be the start of a delimiter.
    auto kept = std::min(text.size() - at_, delimiter_.size() - 1);
    // For the boundary B0 the delimiter has 6 bytes, so up to 5 are held back: of "xyz123" and a
    // line end, "xyz" goes out and the other 5 bytes wait.
    if (auto err = pass(text.size() - kept))
      return fail(err);
    return step::needMore;
  }
  // at_ now stands on the delimiter itself, so if the bytes after it are still to come, the next
  // call finds it again at once.
  if (auto err = pass(found))
    return fail(err);
  std::string_view rest = text.substr(found + delimiter_.size());
  if (rest.size() < 2)
    return step::needMore;
  if (rest.starts_with("--")) {
    stage_ = stage::epilogue;
    return step::next;
  }
  auto lineEnd = rest.find_first_not_of(" \t");
  // Blanks alone, or blanks and a final CR, do not settle yet whether this is a boundary line. The
  // limit keeps endless blanks from piling up in pending_.
  if (lineEnd == npos || (rest[lineEnd] == '\r' && lineEnd + 1 == rest.size())) {
    if (rest.size() > paddingLimit)
      return fail(errorf("a multipart boundary line is malformed"));
    return step::needMore;
  }
  // If no line end follows, as after "--B0x", only the CR is passed on as content and the search
  // resumes one byte later. The remaining bytes follow with later content.
  if (rest.substr(lineEnd).starts_with("\r\n")) {
    at_ = found + delimiter_.size() + lineEnd + 2;
    stage_ = stage::headers;
  } else if (auto err = pass(found + 1)) {
    return fail(err);
  }
  return step::next;
}

support::Result<multipartReader::step> multipartReader::readHeaders() {
  std::string_view text = std::string_view(pending_).substr(at_);
  // A part without headers has just its blank line, so there is no double line end to find.
  // parsePart() then reports the missing Content-Disposition.
  auto end = text.starts_with("\r\n") ? 0 : text.find("\r\n\r\n");
  // Until the blank line arrives, everything pending counts as headers, so headers that never end
  // are refused instead of collected.
  if ((end == npos ? text.size() : end) > partHeaderLimit)
    return fail(errorf("the headers of a part are too long"));
  if (end == npos)
    return step::needMore;
  auto part = parsePart(text.substr(0, end));
  if (!part)
    return fail(part.error());
  at_ += end == 0 ? 2 : end + 4;
  stage_ = stage::content;
  if (!start_(*part))
    return fail(stopped());
  return step::next;
}

// Hands pending_ up to `end` to the content receiver while a part is open.
support::Error multipartReader::pass(std::size_t end) {
  // The receiver is never called with an empty piece, so an empty part gets its `start_` call and
  // no content. In the preamble the bytes are just dropped.
  if (stage_ == stage::content && end > at_ && !content_(pending_.data() + at_, end - at_))
    return stopped();
  at_ = end;
  return nullptr;
}

}  // namespace kelvane::app
