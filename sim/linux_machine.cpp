// The Linux machine of a simulation directory: fixture kernel tables for the program's Linux
// enumerator, with the cards' nodes pointing at real block devices that the product's own Linux
// claim, opener and elevator then write.
#include <filesystem>
#include <system_error>

#include "app/elevated/elevate.h"
#include "disk/linux.h"
#include "sim/sim.h"
#include "support/files.h"
#include "writer/device_claim.h"

namespace kelvane::sim {
namespace {

namespace fs = std::filesystem;

// The disks of the fixture tables, each under the machine's own node for it when there is one.
class machineDisks : public disk::Enumerator {
 public:
  explicit machineDisks(const fs::path& machine)
      : tables_({.sys = machine / "sys",
                 .mountinfo = machine / "mountinfo",
                 .swaps = machine / "swaps"}),
        nodes_(machine / "dev") {}

  support::Result<std::vector<disk::Device>> All() override {
    auto devices = tables_.All();
    if (!devices)
      return devices;
    for (auto& device : *devices) {
      fs::path node = nodes_ / support::toPath(device.Path).filename();
      std::error_code code;
      if (fs::is_symlink(node, code))
        device.Path = support::fromPath(node);
    }
    return devices;
  }

 private:
  disk::linuxEnum tables_;
  fs::path nodes_;
};

}  // namespace

void useLinuxMachine(app::deps& d, const std::string& dir) {
  d.enumerate = std::make_shared<machineDisks>(support::toPath(simFile(dir, linuxMachineDir)));
  d.open = app::consoleOpener();
  d.claim = [](const std::string& path) { return writer::claimDevice(path); };
  d.elevate = simElevator(dir, app::systemElevator());
  d.elevationNotice = app::elevationNotice();
}

}  // namespace kelvane::sim
