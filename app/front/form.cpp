/*
 * Turns URL-encoded text into lists of values by name, from a bare query string or a whole
 * request. parseForm reads the body first, if method and content type call for it, copies the
 * result to bodyValues and then adds the query's pairs to values, so get prefers the body.
 * parseQuery carries on after a bad pair and returns the first error, but parseForm gives back no
 * form at all once either source has failed.
 */
#include "app/front/form.h"

#include <optional>

#include "app/front/multipart.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

// "+" is a space and "%XX" a byte; a "%" without two hexadecimal digits is an error.
support::Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (std::string byte; support::decodeHex(text.substr(i + 1, 2), byte) && !byte.empty()) {
      out += byte;
      // Steps over the two digits; the loop's own increment then leaves the escape, so "y%21z"
      // continues at "z".
      i += 2;
    } else {
      return support::fail(
          support::errorf("invalid URL escape " + support::quote(text.substr(i, 3))));
    }
  }
  return out;
}

// The form body, or why it cannot be had.
support::Result<std::string> readFormBody(requestBody& body) {
  std::string text;
  bool tooLarge = false;
  bool complete = body.read([&](const char* data, size_t size) {
    // Checked before appending, so the text never exceeds the limit and a body of exactly
    // formBodyLimit bytes passes.
    if (text.size() + size > formBodyLimit) {
      tooLarge = true;
      return false;
    }
    text.append(data, size);
    return true;
  });
  // Tested before `complete`, since a read refused for its size may also count as incomplete.
  if (tooLarge)
    return support::fail(support::errorf("request body too large"));
  if (!complete)
    return support::fail(support::errorf("the request body could not be read"));
  return text;
}

std::string firstValue(const form::valueMap& values, std::string_view name) {
  auto found = values.find(name);
  return found == values.end() || found->second.empty() ? "" : found->second.front();
}

}  // namespace

std::string form::get(std::string_view name) const {
  return firstValue(values, name);
}

std::string form::postValue(std::string_view name) const {
  return firstValue(bodyValues, name);
}

support::Error parseQuery(std::string_view query, form& into) {
  support::Error first;
  auto remember = [&](support::Error err) {
    if (!first)
      first = std::move(err);
  };
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last pair would be taken again for
    // ever.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // Looks at the raw text, so an escaped "%3B" is still allowed as data.
    if (pair.find(';') != std::string_view::npos) {
      remember(support::errorf("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty())
      continue;
    // Splits at the first "=" before decoding: "a=b=c" gives "b=c", and an escaped "=" stays in
    // its name.
    auto equals = pair.find('=');
    auto name = unescape(pair.substr(0, equals));
    auto value = unescape(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (!name)
      remember(name.error());
    if (!value)
      remember(value.error());
    if (name && value)
      into.values[*name].push_back(*value);
  }
  return first;
}

support::Result<form> parseForm(const request& r) {
  form values;
  support::Error failure;
  const std::string& method = r.http.method;
  bool bodyMayHoldForm = method == "POST" || method == "PUT" || method == "PATCH";
  const std::string contentType = r.http.get_header_value("Content-Type");
  if (bodyMayHoldForm && !contentType.empty()) {
    auto type = parseMediaType(contentType);
    if (!type) {
      failure = type.error();
    } else if (type->type == "application/x-www-form-urlencoded") {
      auto body = readFormBody(r.body);
      failure = body ? parseQuery(*body, values) : body.error();
      // Must come before the query is parsed, or bodyValues would hold the query's pairs too.
      values.bodyValues = values.values;
    }
  }
  const std::string& target = r.http.target;
  if (auto mark = target.find('?'); mark != std::string::npos) {
    auto err = parseQuery(std::string_view(target).substr(mark + 1), values);
    if (!failure)
      failure = err;
  }
  if (failure)
    return support::fail(support::errorf("cannot read the form: " + failure->message()));
  return values;
}

}  // namespace kelvane::app
