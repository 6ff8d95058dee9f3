// Error values with cause chains. An Error is an immutable value shared by pointer; null means
// success. Context is added in front of a cause with wrap() and the cause stays reachable, so
// callers can ask for a kind (as<T>) or a condition (isNotFound, isPermission, is) anywhere in
// the chain instead of parsing texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvane::support {

class ErrorValue;
using Error = std::shared_ptr<const ErrorValue>;

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string message() const = 0;
  // The errors this one wraps: none, one (a wrapped cause) or several (a join).
  virtual std::vector<Error> causes() const { return {}; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Makes an unexpected Result from an error, for `return fail(err);`.
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected(std::move(err));
}

// A plain error with a fixed text and no cause.
Error errorf(std::string text);

// "text: cause" that keeps the cause in the chain.
Error wrap(Error cause, std::string_view context);

// An error whose text is `text` and whose cause is `cause` (for texts where the cause's message
// sits somewhere other than the end).
Error withCause(std::string text, Error cause);

// All non-null errors, their messages one per line; null when none is left.
Error join(std::vector<Error> errors);

// Text of an error, or the empty text for success.
std::string messageOf(const Error& err);

// True when `target` (compared by identity) is `err` or anywhere in its chain.
bool is(const Error& err, const Error& target);

// The first error of kind T in the chain, depth first; null when there is none.
template <typename T>
std::shared_ptr<const T> as(const Error& err) {
  if (!err)
    return nullptr;
  if (auto hit = std::dynamic_pointer_cast<const T>(err))
    return hit;
  for (const auto& cause : err->causes()) {
    if (auto hit = as<T>(cause))
      return hit;
  }
  return nullptr;
}

// An error reported by the operating system, keeping its code.
class SystemError : public ErrorValue {
 public:
  enum class Domain { posix, windows };
  SystemError(Domain domain, long code, std::string text)
      : domain_(domain), code_(code), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  Domain domain() const { return domain_; }
  long code() const { return code_; }

 private:
  Domain domain_;
  long code_;
  std::string text_;
};

// From an errno value, with the C library's text.
Error errnoError(int code);
// From a Windows error number, with the system's text (on Windows) or "Windows error N".
Error windowsError(unsigned long code);
// The calling thread's last system error: errno on Linux, GetLastError() on Windows.
Error lastSystemError();
// From a standard library error code: a Windows error number or an errno value.
Error fromErrorCode(const std::error_code& code);

// "op path: cause", keeping the cause.
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string message() const override;
  std::vector<Error> causes() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

Error pathError(std::string op, std::string path, Error cause);

// Conditions found anywhere in the chain.
bool isNotFound(const Error& err);
bool isPermission(const Error& err);
// The device is no longer there: a card taken out, a reader unplugged.
bool isDeviceGone(const Error& err);

}  // namespace kelvane::support
