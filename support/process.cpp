#include "support/process.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/process_platform.h"

namespace kelvane::support {
namespace {

// Neither platform can pass a NUL byte inside an argument: it would cut the argument short.
Error badCommand(const Command& command) {
  auto hasNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (command.program.empty())
    return errorf("start: no program given");
  if (hasNul(command.program) || std::ranges::any_of(command.args, hasNul)) {
    return pathError("start", command.program, errorf("an argument contains a NUL byte"));
  }
  return nullptr;
}

}  // namespace

Error ExitError::status(std::int64_t code) {
  return std::shared_ptr<const ExitError>(new ExitError(code, 0));
}

Error ExitError::signal(int number) {
  return std::shared_ptr<const ExitError>(new ExitError(-1, number));
}

std::string ExitError::message() const {
  if (signal_ != 0)
    return fmt::format("terminated by signal {}", signal_);
  return fmt::format("exit status {}", code_);
}

Output run(const Command& command) {
  if (Error bad = badCommand(command)) {
    Output output;
    output.failure = bad;
    return output;
  }
  return platform::runProgram(command);
}

Error startInBackground(const Command& command) {
  if (Error bad = badCommand(command))
    return bad;
  return platform::startProgram(command);
}

std::string windowsArg(std::string_view arg) {
  if (arg.empty())
    return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  // Backslashes are literal unless a run of them ends at a double quote: then each one needs
  // escaping, and so does the quote. The closing quote counts as such an end.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      quoted.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted += c;
  }
  quoted.append(backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string posixArg(std::string_view arg) {
  constexpr std::string_view plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
  if (!arg.empty() && arg.find_first_not_of(plain) == std::string_view::npos)
    return std::string(arg);
  std::string quoted = "'";
  for (char c : arg)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string windowsCommandLine(const Command& command) {
  std::string line = windowsArg(command.program);
  for (const auto& arg : command.args) {
    line += ' ';
    line += windowsArg(arg);
  }
  return line;
}

}  // namespace kelvane::support
