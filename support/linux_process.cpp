// Programs started with posix_spawnp; the two output pipes are drained with poll on the calling
// thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/linux_user_process.h"
#include "support/process_platform.h"

extern char** environ;

namespace kelvane::support {
namespace {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

// Close-on-exec, so that a child started meanwhile by another thread does not inherit it.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(lastSystemError());
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// Starts the program with standard input from /dev/null and its output on `out` and `err`
// (-1: /dev/null).
Result<pid_t> spawn(const Command& command, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (auto [from, to] : {std::pair{out, 1}, std::pair{err, 2}}) {
    if (from < 0) {
      posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, from, to);
    }
  }
  // Signals blocked in this process (a signal-watching thread blocks them everywhere) would stay
  // blocked in the child.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    bool dropped = std::ranges::any_of(command.dropEnv, [&](const std::string& name) {
      return text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=';
    });
    if (!dropped)
      env.push_back(*entry);
  }
  env.push_back(nullptr);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status =
      posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0)
    return fail(pathError("start", command.program, errnoError(status)));
  return pid;
}

// Reads both pipes to their end, handing standard output to `onOutput` (when given) as it
// arrives; once that says to stop, the child `pid` is killed with its process group. On a read
// failure the pipes are closed, so that a child blocked on a full pipe gets a write error instead
// of waiting forever.
Error drain(Descriptor& outPipe, Descriptor& errPipe, Output& output,
            const outputSink& onOutput = {}, pid_t pid = 0) {
  pollfd fds[2] = {{outPipe.get(), POLLIN, 0}, {errPipe.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open = 2;
  char buffer[65536];
  Error failure;
  bool stopped = false;
  while (open > 0 && !failure) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR)
        failure = lastSystemError();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string_view read(buffer, static_cast<std::size_t>(n));
        sinks[i]->append(read);
        if (i == 0 && onOutput && !stopped && !onOutput(read)) {
          stopped = true;
          if (pid > 0)
            ::kill(-pid, SIGKILL);  // its group: what it started may hold the pipes too
        }
      } else if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = lastSystemError();
      }
    }
  }
  outPipe.reset();
  errPipe.reset();
  return failure;
}

// Waits for the child and turns its end into an error; null for exit status 0.
Error reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return wrap(lastSystemError(), "wait for the started program");
  }
  if (WIFSIGNALED(status))
    return ExitError::signal(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0)
    return ExitError::status(WEXITSTATUS(status));
  return nullptr;
}

// The child's side of runAsUser, between fork and exec: system calls only. Reports a failure
// as its errno on `report` and ends.
[[noreturn]] void becomeUserAndRun(const char* program, char* const* argv, char* const* env,
                                   const UserIdentity& user, const std::vector<gid_t>& groups,
                                   int out, int err, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A process group of its own, which the caller can stop whole.
  ::setpgid(0, 0);
  int input = ::open("/dev/null", O_RDONLY);
  int exe = ::open(program, O_PATH | O_CLOEXEC);
  bool ready = input >= 0 && exe >= 0 && ::dup2(input, 0) == 0 && ::dup2(out, 1) == 1 &&
               ::dup2(err, 2) == 2 && ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 &&
               ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) == 0 &&
               ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) == 0 &&
               ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (ready)
    ::syscall(SYS_execveat, exe, "", argv, env, AT_EMPTY_PATH);
  int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// Starts the program as the user with its output on `out` and `err`.
Result<pid_t> forkAsUser(const Command& command, const UserIdentity& user, int out, int err) {
  if (user.uid == 0)
    return fail(errorf("a program run for a user never runs as root"));
  // Everything the child uses is made before the fork: it may not allocate.
  std::vector<char*> argv{const_cast<char*>(command.program.c_str())};
  for (const auto& arg : command.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  auto report = makePipe();
  if (!report)
    return fail(pathError("start", command.program, report.error()));
  pid_t pid = ::fork();
  if (pid == 0) {
    becomeUserAndRun(command.program.c_str(), argv.data(), environ, user, groups, out, err,
                     report->write.get());
  }
  if (pid < 0)
    return fail(pathError("start", command.program, lastSystemError()));
  report->write.reset();
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    (void)reap(pid);
    return fail(pathError("start", command.program, errnoError(code)));
  }
  return pid;
}

// Runs the program that `start` starts with its output on the two descriptors it is given, to
// its end, with its output collected (and handed to `onOutput` as it arrives, when given).
Output runStarted(const Command& command,
                  const std::function<Result<pid_t>(int out, int err)>& start,
                  const outputSink& onOutput = {}) {
  Output output;
  auto outPipe = makePipe();
  auto errPipe = makePipe();
  if (!outPipe || !errPipe) {
    Error cause = !outPipe ? outPipe.error() : errPipe.error();
    output.failure = pathError("start", command.program, cause);
    return output;
  }
  auto pid = start(outPipe->write.get(), errPipe->write.get());
  // Only the child may hold the write ends now, or the reads below would never see their end.
  outPipe->write.reset();
  errPipe->write.reset();
  if (!pid) {
    output.failure = pid.error();
    return output;
  }
  Error readFailure = drain(outPipe->read, errPipe->read, output, onOutput, *pid);
  Error ended = reap(*pid);
  output.failure = readFailure ? wrap(readFailure, "read the started program's output") : ended;
  return output;
}

}  // namespace

Output runAsUser(const Command& command, const UserIdentity& user, const outputSink& onOutput) {
  return runStarted(
      command, [&](int out, int err) { return forkAsUser(command, user, out, err); }, onOutput);
}

namespace platform {

Output runProgram(const Command& command) {
  return runStarted(command, [&](int out, int err) { return spawn(command, out, err); });
}

Error startProgram(const Command& command) {
  auto pid = spawn(command, -1, -1);
  if (!pid)
    return pid.error();
  std::thread([pid = *pid] { reap(pid); }).detach();
  return nullptr;
}

}  // namespace platform
}  // namespace kelvane::support
