// The rights on Windows: an elevated process writes; any other runs the same command again
// through the User Account Control prompt, which asks once for every card. The elevated command
// shows its progress in a console window of its own; this one waits for its exit code.
#include <windows.h>

#include <io.h>

#include "app/cli/cli.h"
#include "app/elevated/elevate.h"
#include "support/process.h"

namespace kelvane::app::cli {
namespace {

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool yes = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
             elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return yes;
}

std::string parameters(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty())
      line += ' ';
    line += support::windowsArg(arg);
  }
  return line;
}

}  // namespace

rights systemRights() {
  rights r{.held = elevated()};
  r.manual = [](const std::vector<std::string>& args) {
    return "tarrowind-kelvane.exe " + parameters(args) +
           "   (in a command prompt opened with \"Run as administrator\")";
  };
  r.relaunch = [](const std::vector<std::string>& args) { return elevateSelf(parameters(args)); };
  return r;
}

bool stderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

}  // namespace kelvane::app::cli
