/*
 * Builds the error values and searches their cause chains. The constructors store finished text
 * beside the cause, so a message needs no walk, while the condition checks ignore text and recurse
 * through causes() to find a SystemError by domain and code. System failures enter through
 * errnoError or windowsError, which keep the number for those checks.
 */
#include "support/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvane::support {
namespace {

class TextError : public ErrorValue {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::vector<Error> causes() const override {
    if (!cause_)
      return {};
    return {cause_};
  }

 private:
  std::string text_;
  Error cause_;
};

// Has no text of its own: the message is put together from its errors on each call, and all of
// them count as causes, so a search enters every branch.
class JoinError : public ErrorValue {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string message() const override {
    std::string text;
    for (const auto& err : errors_) {
      if (!text.empty())
        text += '\n';
      text += err->message();
    }
    return text;
  }
  std::vector<Error> causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

// System texts start with a capital and may end in a full stop; ours are lower-case phrases.
std::string asPhrase(std::string text) {
  // Strips any run of these characters, so "Access is denied.\r\n" ends up as "access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool anySystemError(const Error& err, bool (*match)(const SystemError&)) {
  // Also ends the recursion at a null cause, which a PathError made without one does report.
  if (!err)
    return false;
  // A SystemError that does not match is no end to the search; its causes and the remaining
  // branches are still tried.
  if (auto sys = std::dynamic_pointer_cast<const SystemError>(err); sys && match(*sys)) {
    return true;
  }
  for (const auto& cause : err->causes()) {
    if (anySystemError(cause, match))
      return true;
  }
  return false;
}

// Windows error numbers, so that both builds can recognise them.
constexpr long winFileNotFound = 2;
constexpr long winPathNotFound = 3;
constexpr long winAccessDenied = 5;
constexpr long winNotReady = 21;
constexpr long winDevNotExist = 55;
constexpr long winDeviceNotConnected = 1167;

}  // namespace

Error errorf(std::string text) {
  return std::make_shared<TextError>(std::move(text), nullptr);
}

Error wrap(Error cause, std::string_view context) {
  // The text must be made before the cause is moved away on the next line. A null cause still
  // gives a non-null error, reading "context: " with nothing after it.
  std::string text = fmt::format("{}: {}", context, messageOf(cause));
  return std::make_shared<TextError>(std::move(text), std::move(cause));
}

Error withCause(std::string text, Error cause) {
  return std::make_shared<TextError>(std::move(text), std::move(cause));
}

Error join(std::vector<Error> errors) {
  // Callers can pass the results of several steps unchecked, since successes are removed here. A
  // single remaining error is still put in a JoinError, so find it with is() or as() and not by
  // comparing pointers.
  std::erase(errors, nullptr);
  if (errors.empty())
    return nullptr;
  return std::make_shared<JoinError>(std::move(errors));
}

std::string messageOf(const Error& err) {
  return err ? err->message() : std::string();
}

bool is(const Error& err, const Error& target) {
  // Null matches only null: success is not "in" the chain of a failure, nor a failure in that of a
  // success.
  if (!err || !target)
    return err == target;
  if (err == target)
    return true;
  for (const auto& cause : err->causes()) {
    if (is(cause, target))
      return true;
  }
  return false;
}

Error errnoError(int code) {
  return std::make_shared<SystemError>(SystemError::Domain::posix, code,
                                       asPhrase(std::strerror(code)));
}

Error fromErrorCode(const std::error_code& code) {
#ifdef _WIN32
  // On Windows the system category carries Windows error numbers, while the generic category
  // carries errno values; the two must not be mixed. A zero code also yields an error object, so
  // callers test the code first.
  if (code.category() != std::generic_category()) {
    return windowsError(static_cast<unsigned long>(code.value()));
  }
#endif
  return errnoError(code.value());
}

Error windowsError(unsigned long code) {
  // This text stays when the system has no message for the number or the message is empty after
  // trimming.
  std::string text = fmt::format("Windows error {}", code);
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  // With the allocate flag the function stores a pointer to its own buffer in `buffer`, hence the
  // cast; LocalFree has to release it.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length > 0 && buffer != nullptr) {
    std::string converted = asPhrase(narrow(std::wstring_view(buffer, length)));
    if (!converted.empty())
      text = std::move(converted);
  }
  if (buffer != nullptr)
    LocalFree(buffer);
#endif
  return std::make_shared<SystemError>(SystemError::Domain::windows, static_cast<long>(code),
                                       std::move(text));
}

Error lastSystemError() {
#ifdef _WIN32
  // Call this directly after the failed call, as later system calls may overwrite the thread's
  // last error.
  return windowsError(GetLastError());
#else
  return errnoError(errno);
#endif
}

std::string PathError::message() const {
  return fmt::format("{} {}: {}", op_, path_, messageOf(cause_));
}

Error pathError(std::string op, std::string path, Error cause) {
  return std::make_shared<PathError>(std::move(op), std::move(path), std::move(cause));
}

bool isNotFound(const Error& err) {
  return anySystemError(err, [](const SystemError& sys) {
    // The domain is tested first because the numbers overlap: 3 is "path not found" on Windows but
    // an unrelated errno value on Linux.
    if (sys.domain() == SystemError::Domain::windows) {
      return sys.code() == winFileNotFound || sys.code() == winPathNotFound;
    }
    return sys.code() == ENOENT;
  });
}

bool isPermission(const Error& err) {
  return anySystemError(err, [](const SystemError& sys) {
    if (sys.domain() == SystemError::Domain::windows)
      return sys.code() == winAccessDenied;
    return sys.code() == EACCES || sys.code() == EPERM;
  });
}

bool isDeviceGone(const Error& err) {
  return anySystemError(err, [](const SystemError& sys) {
    if (sys.domain() == SystemError::Domain::windows) {
      return sys.code() == winNotReady || sys.code() == winDevNotExist ||
             sys.code() == winDeviceNotConnected;
    }
#ifdef ENOMEDIUM
    if (sys.code() == ENOMEDIUM)
      return true;
#endif
    return sys.code() == ENODEV || sys.code() == ENXIO;
  });
}

}  // namespace kelvane::support
