// On Linux the simulation has no permission prompt: it runs this executable again as the
// elevated writer and passes its console lines on.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "sim/sim.h"
#include "support/files.h"
#include "support/process.h"

namespace kelvane::sim {

app::elevator platformElevator() {
  return [](const std::string& planPath, const app::plan&) -> app::elevation {
    std::error_code code;
    auto self = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code) {
      return {.err = support::pathError("readlink", "/proc/self/exe",
                                        support::errnoError(code.value()))};
    }
    auto ran = support::run({support::fromPath(self), {"--write-elevated", planPath}});
    std::cerr << ran.err << std::flush;
    if (!ran.failure)
      return {.code = 0, .err = nullptr};
    auto exited = support::as<support::ExitError>(ran.failure);
    if (exited && exited->signalNumber() == 0)
      return {.code = static_cast<int>(exited->code()), .err = nullptr};
    return {.err = support::wrap(ran.failure, "the elevated writer")};
  };
}

}  // namespace kelvane::sim
