#include "disk/windows.h"

namespace kelvane::disk {

// Runs with no time limit: a hanging PowerShell holds up the request that asked for the list.
support::Result<std::vector<Device>> windowsEnum::All() {
  return windowsQueryResult(support::run(windowsQueryCommand()));
}

}  // namespace kelvane::disk
