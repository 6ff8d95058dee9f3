// Handing a write to the elevated writer: the job directory with its plan, the command line the
// writer is started with, the cancel request, and the errors by which an elevator says that it
// started nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/deps.h"
#include "app/elevated/outcome.h"
#include "app/elevated/plan.h"
#include "support/error.h"
#include "support/process.h"

namespace kelvane::app {

// The files of a job directory.
inline constexpr std::string_view planFile = "plan.json";
inline constexpr std::string_view statusFile = "status.jsonl";
inline constexpr std::string_view cancelFile = "cancel";

// The path of `name` inside the job directory `dir`.
std::string jobFile(const std::string& dir, std::string_view name);

// The user refused the permission prompt; nothing was started.
class declinedError : public support::ErrorValue {
 public:
  explicit declinedError(std::string how) : how(std::move(how)) {}
  std::string message() const override;
  std::string how;  // what was declined
};

// The elevator could not obtain the rights itself; the user can run `Command` by hand.
class manualError : public support::ErrorValue {
 public:
  manualError(std::string reason, std::string command)
      : Reason(std::move(reason)), Command(std::move(command)) {}
  std::string message() const override;
  std::string Reason;
  std::string Command;
};

// One write's job directory ("plan.json", "status.jsonl", "cancel") and the follower of its
// status file.
class elevatedJob {
 public:
  explicit elevatedJob(std::string dir);

  const std::string& dir() const { return dir_; }
  statusTail& tail() { return tail_; }

  // Asks the elevated writer to stop by creating the file "cancel"; only the first call acts,
  // from whichever thread, and every failure is ignored.
  void requestCancel();

 private:
  std::string dir_;
  statusTail tail_;
  std::once_flag once_;
};

struct preparedJob {
  std::shared_ptr<elevatedJob> job;
  std::string planPath;  // "plan.json" in the job directory
};

// Creates a new "write-" directory inside `uploadRoot` holding the plan; on failure nothing is
// left behind.
support::Result<preparedJob> prepare(const std::string& uploadRoot, const plan& p);

// One argument quoted for a Windows command line, as the C runtime's parser splits it; the
// process launcher quotes its arguments the same way.
using support::windowsArg;

// The elevated writer's parameters: "--write-elevated" and the quoted plan path.
std::string windowsParams(const std::string& planPath);

// What the confirm page says of the permission that the write asks for, beside its button: on
// Windows the User Account Control window; on Linux the desktop's password prompt (pkexec), the
// sudo command when there is no prompt, or nothing to ask for when the app runs as root.
inline constexpr std::string_view windowsNotice =
    "When you press the button, Windows asks once for permission, in a User Account Control "
    "window (\u201cDo you want to allow this app \u2026 to make changes to your device?\u201d, "
    "program tarrowind-kelvane.exe). Choose Yes. Only the write runs with that permission. If "
    "you choose No, nothing is written.";
std::string linuxNotice(bool root, bool pkexec);
// The notice for this platform, as this process runs.
std::string elevationNotice();

// The command line that runs the elevated writer for the plan by hand, with sudo, quoted for a
// POSIX shell.
std::string sudoCommand(const std::string& executable, const std::string& planPath);

#ifdef _WIN32
// Starts this executable as the elevated writer through the User Account Control prompt and
// waits for it without a time limit.
elevator systemElevator();
// The same for another executable (tests elevate a helper program).
elevator shellElevator(std::string executable);
// Starts this executable with `parameters` (a quoted command line) through the User Account
// Control prompt, in a console window of its own, and waits for it without a time limit.
elevation elevateSelf(const std::string& parameters);
#else
// How the elevated writer is started on Linux, from the first that applies: directly when the
// app runs as root; through pkexec, which asks for the permission, when it is installed;
// otherwise not at all, with a manualError that gives the sudo command for the user to run.
struct linuxElevation {
  std::string executable{};  // the program started as the elevated writer
  bool root = false;         // the app runs as root
  std::string pkexec{};      // the path of pkexec; empty when it is not installed
};
elevator linuxElevator(linuxElevation how);

// The path of pkexec in the absolute directories of PATH; empty when it is not installed.
std::string findPkexec();

// linuxElevator for this executable, as this process runs, with pkexec looked up on PATH.
elevator systemElevator();
// linuxElevator for this executable, started directly as by root, whoever runs this process: the
// simulation's, which asks no permission.
elevator directElevator();

// The program's Linux opener for the elevated writer, whose notes (the mounts it took away)
// become lines on its console (standard error).
writer::Opener consoleOpener();
#endif

}  // namespace kelvane::app
