// The disk query as a command, and what a finished run of it means.
#include <fmt/format.h>

#include "disk/query_script.h"
#include "disk/windows.h"
#include "support/text.h"

namespace kelvane::disk {

std::string_view windowsQueryScript() {
  // Built in with the program, so it is always there.
  return *embedded::find(embedded::disk_scripts, "query.ps1");
}

support::Command windowsQueryCommand() {
  support::Command command("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command",
                                              std::string(windowsQueryScript())});
  command.hideWindow = true;
  command.noWindow = true;
  return command;
}

support::Result<std::vector<Device>> windowsQueryResult(const support::Output& run) {
  if (run.failure) {
    return support::fail(
        support::errorf(fmt::format("powershell disk query failed: {}: {}", run.failure->message(),
                                    support::trimSpace(run.err))));
  }
  return parseWindows(run.out);
}

}  // namespace kelvane::disk
