// The one place that starts other programs: run one to its end with its output captured, or start
// one and let a background thread reap it. Children read standard input from the null device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kelvane::support {

struct Command {
  Command() = default;
  Command(std::string program, std::vector<std::string> args = {})
      : program(std::move(program)), args(std::move(args)) {}

  // A path, or a bare name looked up in the directories of PATH. On Windows only PATH's absolute
  // directories are searched, not the current or the program's own directory.
  std::string program;
  std::vector<std::string> args;  // after the program name
  bool hideWindow = false;        // Windows: the child's window starts hidden
  bool noWindow = false;          // Windows: CREATE_NO_WINDOW, the child gets no console at all
  std::vector<std::string> dropEnv{};  // Linux: environment variables the child does not inherit
};

// A program that ran but ended with a failure status: "exit status N", or "terminated by signal N"
// on Linux.
class ExitError : public ErrorValue {
 public:
  static Error status(std::int64_t code);
  static Error signal(int number);
  std::string message() const override;
  // The exit status (on Windows the unsigned 32-bit exit code); -1 when a signal ended it.
  std::int64_t code() const { return code_; }
  // The signal that ended the program; 0 when it exited.
  int signalNumber() const { return signal_; }

 private:
  ExitError(std::int64_t code, int signal) : code_(code), signal_(signal) {}
  std::int64_t code_;
  int signal_;
};

struct Output {
  std::string out;  // standard output
  std::string err;  // standard error
  // Null when the program ran and exited with status 0. Otherwise why not: a start failure (a
  // path error "start PROGRAM: cause"), an ExitError, or a failure to wait for the program.
  // Whatever was read from the two streams is kept in either case.
  Error failure;
};

// Runs the program to its end, with no time limit, collecting both streams separately (neither
// can block the child when the other fills up).
Output run(const Command& command);

// Starts the program with its output discarded and returns at once; a background thread waits
// for it so it does not linger as a zombie. The error is a start failure.
Error startInBackground(const Command& command);

// One argument quoted for a Windows command line, as the Microsoft C runtime splits it again.
std::string windowsArg(std::string_view arg);

// One argument quoted for a POSIX shell: unchanged when it holds only characters that no shell
// treats specially, else in single quotes, with each single quote written as '\''.
std::string posixArg(std::string_view arg);

// The whole command line: program and arguments, each through windowsArg.
std::string windowsCommandLine(const Command& command);

}  // namespace kelvane::support
