// Multipart form bodies (RFC 7578) read as they stream in, and the header values they rest on:
// media types with parameters (RFC 2045) and part dispositions (RFC 6266). Scripts send forms
// that browsers never do (unquoted or reordered parameters, "filename*", other letter cases);
// they are read as well, and a part that cannot be named is an error, never skipped.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <httplib.h>

#include "support/error.h"

namespace kelvane::app {

// A token of HTTP and MIME headers (RFC 7230): a name, or a value without quotes.
bool isToken(std::string_view text);

// A media type: type and parameter names in lower case, parameter values unquoted.
struct mediaType {
  std::string type;  // "type/subtype"
  std::map<std::string, std::string, std::less<>> params;
};

// Parses "type/subtype; name=token; name=\"quoted string\"". Fails on a malformed type or
// parameter, and on a parameter given twice.
support::Result<mediaType> parseMediaType(std::string_view text);

// The boundary of a "multipart/form-data" content type; fails for any other type, or when the
// boundary is missing or not one that RFC 2046 allows.
support::Result<std::string> multipartBoundary(std::string_view contentType);

// Takes a multipart/form-data body apart as it is fed in: each part's name, file name and
// content type go to `start`, then its content to `content`, in the pieces it arrives in. It
// holds no more than one part's headers and the few bytes that may yet turn out to be a boundary.
class multipartReader {
 public:
  multipartReader(std::string_view boundary, httplib::MultipartContentHeader start,
                  httplib::ContentReceiver content);

  // The next bytes of the body. Fails when the body is malformed or a callback declined.
  support::Error feed(std::string_view data);
  // The body has ended: fails unless it ended after its closing boundary.
  support::Error finish() const;

 private:
  enum class stage { preamble, headers, content, epilogue };
  enum class step { next, needMore };

  support::Result<step> seekDelimiter();
  support::Result<step> readHeaders();
  support::Error pass(std::size_t end);

  std::string delimiter_;  // CRLF "--" boundary
  std::string pending_;    // received, not yet passed on or dropped
  std::size_t at_ = 0;     // how much of pending_ is done with
  stage stage_ = stage::preamble;
  httplib::MultipartContentHeader start_;
  httplib::ContentReceiver content_;
};

}  // namespace kelvane::app
