// URL-encoded forms: the values of a POST body and of the query string.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/front/server.h"
#include "support/error.h"

namespace kelvane::app {

// The values of a form by name, in the order they came: the body's before the query's.
struct form {
  using valueMap = std::map<std::string, std::vector<std::string>, std::less<>>;
  valueMap values;
  valueMap bodyValues;  // the body's alone

  // The first value of `name`, or the empty text.
  std::string get(std::string_view name) const;
  // The same from the body alone: what the user submitted, not what a link's address carries.
  std::string postValue(std::string_view name) const;
};

// The largest form body that parseForm reads.
inline constexpr std::size_t formBodyLimit = 65536;

// Decodes "a=1&b=x+y" into `into`. Fails on a bad escape or a ";" separator, after keeping every
// pair that decoded.
support::Error parseQuery(std::string_view query, form& into);

// Reads the URL-encoded form of a request: its body, when the content type says it is one (at
// most formBodyLimit bytes), and its query string. Failures read "cannot read the form: CAUSE".
support::Result<form> parseForm(const request& r);

}  // namespace kelvane::app
