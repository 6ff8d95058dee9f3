// Programs started with CreateProcessW; standard error is drained by a second thread while the
// calling thread drains standard output (anonymous pipes cannot be polled).
#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_platform.h"
#include "support/text.h"

namespace kelvane::support::platform {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid())
      CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

bool isAbsolute(std::wstring_view dir) {
  bool drive = dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/');
  return drive || dir.starts_with(L"\\\\");
}

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// CreateProcessW's own search would try the current directory and this program's directory
// before PATH, where anyone could have left a program of the same name.
Result<std::wstring> findProgram(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos)
    return name;
  if (name.find(L'.') == std::wstring::npos)
    name += L".exe";
  std::wstring path(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find(L';', at), path.size());
    std::wstring dir = path.substr(at, end - at);
    at = end + 1;
    std::erase(dir, L'"');
    if (!isAbsolute(dir))
      continue;
    if (!dir.ends_with(L'\\') && !dir.ends_with(L'/'))
      dir += L'\\';
    if (isFile(dir + name))
      return dir + name;
  }
  return fail(pathError("start", program, windowsError(ERROR_FILE_NOT_FOUND)));
}

struct Started {
  Handle process;
  Handle out;  // read ends of the output pipes, when captured
  Handle err;
};

// Inheritable handles exist only while this is held, so that no child started by another thread
// picks up the pipes of this one (and then keeps them open after this child has ended).
std::mutex startMutex;

// Starts the program with standard input from NUL, and its output into two new pipes when
// `capture` is set, or into NUL.
Result<Started> start(const Command& command, bool capture) {
  auto program = findProgram(command.program);
  if (!program)
    return fail(program.error());
  auto failed = [&](Error cause) { return fail(pathError("start", command.program, cause)); };

  std::lock_guard lock(startMutex);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid())
    return failed(lastSystemError());
  Started started;
  Handle outWrite;
  Handle errWrite;
  if (capture) {
    for (auto [read, write] :
         {std::pair{&started.out, &outWrite}, std::pair{&started.err, &errWrite}}) {
      HANDLE readEnd = nullptr;
      HANDLE writeEnd = nullptr;
      if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return failed(lastSystemError());
      *read = Handle(readEnd);
      *write = Handle(writeEnd);
      if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0))
        return failed(lastSystemError());
    }
  }
  HANDLE childOut = capture ? outWrite.get() : nul.get();
  HANDLE childErr = capture ? errWrite.get() : nul.get();

  // The child inherits these handles and no others: sockets, for one, are inheritable by default.
  std::vector<HANDLE> inherited{nul.get()};
  if (capture)
    inherited = {nul.get(), childOut, childErr};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::max_align_t> storage(size / sizeof(std::max_align_t) + 1);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return failed(lastSystemError());
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&DeleteProcThreadAttributeList)>
      attributesGuard(attributes, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return failed(lastSystemError());
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nul.get();
  info.StartupInfo.hStdOutput = childOut;
  info.StartupInfo.hStdError = childErr;
  if (command.hideWindow) {
    info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    info.StartupInfo.wShowWindow = SW_HIDE;
  }
  info.lpAttributeList = attributes;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (command.noWindow)
    flags |= CREATE_NO_WINDOW;
  std::wstring line = widen(windowsCommandLine(command));
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &info.StartupInfo, &process)) {
    return failed(lastSystemError());
  }
  CloseHandle(process.hThread);
  started.process = Handle(process.hProcess);
  return started;
}

// Reads a pipe to its end, then closes it: a child still writing then gets an error instead of
// blocking.
void readAll(Handle& pipe, std::string& sink, Error& failure) {
  char buffer[65536];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(pipe.get(), buffer, sizeof buffer, &count, nullptr)) {
      DWORD code = GetLastError();
      if (code != ERROR_BROKEN_PIPE)
        failure = windowsError(code);
      break;
    }
    sink.append(buffer, count);
  }
  pipe.reset();
}

// Waits for the process and turns its end into an error; null for exit code 0.
Error reap(const Handle& process) {
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return wrap(lastSystemError(), "wait for the started program");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return wrap(lastSystemError(), "read the exit code of the started program");
  }
  return code == 0 ? nullptr : ExitError::status(code);
}

}  // namespace

Output runProgram(const Command& command) {
  Output output;
  auto started = start(command, true);
  if (!started) {
    output.failure = started.error();
    return output;
  }
  Error outFailure;
  Error errFailure;
  std::thread errReader([&] { readAll(started->err, output.err, errFailure); });
  readAll(started->out, output.out, outFailure);
  errReader.join();
  Error ended = reap(started->process);
  Error readFailure = outFailure ? outFailure : errFailure;
  output.failure = readFailure ? wrap(readFailure, "read the started program's output") : ended;
  return output;
}

Error startProgram(const Command& command) {
  auto started = start(command, false);
  if (!started)
    return started.error();
  std::thread([process = std::move(started->process)] { reap(process); }).detach();
  return nullptr;
}

}  // namespace kelvane::support::platform
