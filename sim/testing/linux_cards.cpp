#include "sim/testing/linux_cards.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/sim.h"
#include "support/files.h"

namespace kelvane::sim::testing {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

void link(const fs::path& file, const fs::path& target) {
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);
}

}  // namespace

std::vector<std::string> writeLoopMachine(
    const std::string& simDir, const std::vector<const writer::testing::testLoop*>& loops,
    std::string_view model) {
  const fs::path machine = support::toPath(simFile(simDir, linuxMachineDir));
  const fs::path sys = machine / "sys";
  const std::string nvme = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
  write(sys / nvme / "model", "Samsung SSD 980 500GB\n");
  const fs::path system = sys / nvme / "nvme0n1";
  write(system / "size", "976773168\n");
  write(system / "ro", "0\n");
  write(system / "removable", "0\n");
  write(system / "nvme0n1p1" / "partition", "1\n");
  link(system / "device", "..");
  link(sys / "block" / "nvme0n1", "../" + nvme + "/nvme0n1");
  link(sys / "dev" / "block" / "259:0", "../../" + nvme + "/nvme0n1");
  link(sys / "dev" / "block" / "259:1", "../../" + nvme + "/nvme0n1/nvme0n1p1");

  std::vector<std::string> cards;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const writer::testing::testLoop& loop = *loops[i];
    if (auto err = loop.owns(loop.path()))
      throw std::runtime_error(err->message());
    const std::string name = fmt::format("mmcblk{}", i);
    const std::string reader =
        fmt::format("devices/pci0000:00/0000:00:14.5/mmc_host/mmc{}/mmc{}:aaaa", i, i);
    write(sys / reader / "name", fmt::format("{}\n", model));
    write(sys / reader / "type", "SD\n");
    const fs::path card = sys / reader / "block" / name;
    write(card / "size", fmt::format("{}\n", loop.size() / 512));
    write(card / "ro", "0\n");
    write(card / "removable", "0\n");
    link(card / "device", "../..");
    link(sys / "block" / name, fmt::format("../{}/block/{}", reader, name));
    link(sys / "dev" / "block" / fmt::format("179:{}", i * 8),
         fmt::format("../../{}/block/{}", reader, name));
    link(machine / "dev" / name, loop.path());
    cards.push_back(support::fromPath(machine / "dev" / name));
  }
  write(machine / "mountinfo",
        "21 1 0:20 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
        "22 1 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
        "27 1 259:1 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p1 rw\n");
  write(machine / "swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  return cards;
}

}  // namespace kelvane::sim::testing
