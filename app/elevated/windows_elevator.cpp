// The Windows elevator: ShellExecuteExW with the verb "runas", which shows the User Account
// Control prompt and starts the elevated writer with administrator rights.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

using support::Error;
using support::errorf;

#ifdef _WIN64
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW must match the system's layout");
#endif

// NOCLOSEPROCESS makes the call hand back the process handle that is waited on below; NOASYNC
// makes it finish its work before it returns, as this thread runs no message loop afterwards.
constexpr ULONG elevateMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;  // 0x140
static_assert(elevateMask == 0x140);

// COM is set up for the calling thread, and torn down by the same thread when it was this call
// that set it up.
class comScope {
 public:
  comScope() {
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE means that COM was already set up on this thread, but it still counts as a call to
    // balance. On a failure, such as a thread already in another threading mode, nothing may be
    // undone.
    owned_ = result == S_OK || result == S_FALSE;
  }
  ~comScope() {
    if (owned_)
      CoUninitialize();
  }
  comScope(const comScope&) = delete;
  comScope& operator=(const comScope&) = delete;

 private:
  bool owned_ = false;
};

class handleScope {
 public:
  explicit handleScope(HANDLE handle) : handle_(handle) {}
  // Closes without a check, so the handle passed in must be a real one; runElevated tests for null
  // first.
  ~handleScope() { CloseHandle(handle_); }
  handleScope(const handleScope&) = delete;
  handleScope& operator=(const handleScope&) = delete;

 private:
  HANDLE handle_;
};

// Windows takes these strings up to the first NUL, so "a\0b" would silently arrive as "a". Such
// text is refused instead.
support::Result<std::wstring> toWindows(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return support::fail(errorf(fmt::format("{} contains a NUL character", support::quote(text))));
  }
  return support::widen(text);
}

support::Result<std::string> ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      return support::fail(support::lastSystemError());
    // A path that does not fit is cut and the length returned equals the buffer's size, so only a
    // smaller length proves the path whole. Otherwise the buffer doubles, from 260 to 520 and so
    // on.
    if (length < path.size())
      return support::narrow(std::wstring_view(path.data(), length));
    path.resize(path.size() * 2);
  }
}

// Blocks until the started program ends, without a time limit. An error means that it could not be
// started or followed; a program that ran and failed gives a null error and its exit code.
elevation runElevated(const std::string& executable, const std::string& parameters, int show) {
  comScope com;
  auto verb = toWindows("runas");
  auto file = toWindows(executable);
  auto params = toWindows(parameters);
  for (const auto* converted : {&verb, &file, &params}) {
    if (!*converted)
      return {.err = converted->error()};
  }

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = elevateMask;
  info.hwnd = GetConsoleWindow();
  info.lpVerb = verb->c_str();
  info.lpFile = file->c_str();
  info.lpParameters = params->c_str();
  info.nShow = show;
  if (!ShellExecuteExW(&info)) {
    DWORD code = GetLastError();
    // The user's "no" gets an error type of its own, so that callers can tell it from a failure to
    // start.
    if (code == ERROR_CANCELLED) {
      return {.err = std::make_shared<declinedError>(
                  "Windows permission (User Account Control) was declined")};
    }
    return {.err = errorf(
                fmt::format("ShellExecuteEx runas: {}", support::windowsError(code)->message()))};
  }
  // The call can succeed without starting a new process, and then there is nothing to wait for.
  if (info.hProcess == nullptr)
    return {.err = errorf("ShellExecuteEx returned no process handle")};
  handleScope process(info.hProcess);

  if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0) {
    return {.err = errorf(fmt::format("waiting for the elevated writer: {}",
                                      support::lastSystemError()->message()))};
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(info.hProcess, &exitCode)) {
    return {.err = errorf(fmt::format("reading the elevated writer's exit code: {}",
                                      support::lastSystemError()->message()))};
  }
  // Exit codes are unsigned 32-bit numbers, so one above 0x7FFFFFFF turns negative: 0xC0000005
  // becomes -1073741819.
  return {.code = static_cast<int>(exitCode), .err = nullptr};
}

// The elevated writer's own console stays hidden.
elevation runElevatedWriter(const std::string& executable, const std::string& planPath) {
  return runElevated(executable, windowsParams(planPath), SW_HIDE);
}

}  // namespace

// The parameters go to Windows as they are, so the caller must have quoted them already.
elevation elevateSelf(const std::string& parameters) {
  auto executable = ownExecutable();
  if (!executable)
    return {.err = executable.error()};
  return runElevated(*executable, parameters, SW_SHOWNORMAL);
}

elevator shellElevator(std::string executable) {
  // The function owns its copy of the path and can outlive this call. The plan itself is not used:
  // the writer gets only the plan's path.
  return [executable = std::move(executable)](const std::string& planPath, const plan&) {
    return runElevatedWriter(executable, planPath);
  };
}

std::string elevationNotice() {
  return std::string(windowsNotice);
}

elevator systemElevator() {
  return [](const std::string& planPath, const plan&) -> elevation {
    // Looked up on each call, so a failure here is reported as the result of that elevation.
    auto executable = ownExecutable();
    if (!executable)
      return {.err = executable.error()};
    return runElevatedWriter(*executable, planPath);
  };
}

}  // namespace kelvane::app
