// The rights on Linux: root writes; anyone else runs the same command again through pkexec, which
// asks once for every card, on this terminal; without pkexec, the sudo command to run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/cli/cli.h"
#include "app/elevated/elevate.h"
#include "app/elevated/job_folder.h"
#include "support/files.h"
#include "support/linux_user_process.h"
#include "support/process.h"

extern char** environ;

namespace kelvane::app::cli {
namespace {

// pkexec's own exit codes: nothing was started.
constexpr int pkexecDismissed = 126;
constexpr int pkexecNotAuthorised = 127;

std::string commandLine(const std::string& self, const std::vector<std::string>& args) {
  std::string line = "sudo ";
  line += support::posixArg(self);
  for (const auto& arg : args) {
    line += ' ';
    line += support::posixArg(arg);
  }
  return line;
}

// Runs the program with this process's standard streams and waits for its exit status.
elevation runHere(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& arg : argv)
    pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (int failed = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ)) {
    return {.err = support::pathError("start", argv[0], support::errnoError(failed))};
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return {.err = support::errnoError(errno)};
  }
  if (!WIFEXITED(status))
    return {.err = support::ExitError::signal(WTERMSIG(status))};
  return {.code = WEXITSTATUS(status), .err = nullptr};
}

// The image check in this program started again with the user's whole identity; the process is
// started with this one's own rights, for the program may lie where the user cannot reach it.
support::Result<image::VerifiedPtr> checkAsUser(const invokingUser& user, const imageCheck& check,
                                                const image::ReadWatch& watch) {
  verdictReader reader(watch);
  const support::UserIdentity identity{user.uid, user.gid, user.groups};
  const support::Command command("/proc/self/exe", imageCheckArgs(check));
  support::Output output;
  auto started = withOwnRights([&] {
    output = support::runAsUser(command, identity, [&](std::string_view bytes) {
      return reader.take(bytes) && !watch.ctx.cancelled();
    });
  });
  if (started)
    return support::fail(started);
  return reader.verdict(output.failure);
}

}  // namespace

rights systemRights() {
  std::error_code code;
  std::string self = support::fromPath(std::filesystem::read_symlink("/proc/self/exe", code));
  rights r{.held = ::geteuid() == 0};
  r.manual = [self](const std::vector<std::string>& args) { return commandLine(self, args); };
  if (r.held) {
    r.actForUser = []() -> support::Error {
      auto user = thisInvokingUser();
      return user ? actFor(*user) : user.error();
    };
    if (auto user = thisInvokingUser(); user && user->switchRights) {
      r.checkImage = [user = *user](const imageCheck& check, const image::ReadWatch& watch) {
        return checkAsUser(user, check, watch);
      };
    }
  }
  std::string pkexec = findPkexec();
  if (pkexec.empty() || code)
    return r;
  r.relaunch = [self, pkexec, manual = r.manual](const std::vector<std::string>& args) {
    std::vector<std::string> argv{pkexec, self};
    argv.insert(argv.end(), args.begin(), args.end());
    elevation run = runHere(argv);
    if (!run.err && run.code == pkexecDismissed) {
      run.err = std::make_shared<declinedError>("Administrator permission (pkexec) was declined");
    } else if (!run.err && run.code == pkexecNotAuthorised) {
      run.err = std::make_shared<manualError>(
          "pkexec could not get administrator rights (not authorised, or no authentication agent "
          "is running)",
          manual(args));
    }
    return run;
  };
  return r;
}

bool stderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace kelvane::app::cli
