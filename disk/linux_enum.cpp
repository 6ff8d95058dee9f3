// The Linux enumerator: one Device per whole disk of sysfs, with the mount points of everything
// stacked on it and, when the whole system could be traced down to disks, which disks hold it.
#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "disk/linux.h"
#include "disk/linux_sysfs.h"
#include "support/files.h"

namespace kelvane::disk {
namespace {

namespace fs = std::filesystem;
using support::errorf;
using support::fail;
using support::Result;

// What the running system cannot do without, besides its swap areas.
constexpr std::array<std::string_view, 5> systemPoints = {"/", "/boot", "/boot/efi", "/usr",
                                                          "/var"};

// Real stacks are a few layers deep (LVM on LUKS on a partition); more means a cycle.
constexpr int deepestStack = 16;

// A whole disk under something the system uses, and the layers in between, top first.
struct holding {
  std::size_t disk;  // its index among the sysBlocks nodes
  std::vector<std::string> through;
};

// The whole disks under a mount, a swap area or a device. Not complete when some part of it
// rests on no block device (overlayfs, NFS, ZFS, a loop device's file on tmpfs).
struct trace {
  std::vector<holding> disks;
  bool complete = true;

  static trace onNoDisk() {
    trace none;
    none.complete = false;
    return none;
  }

  void add(trace more) {
    disks.insert(disks.end(), more.disks.begin(), more.disks.end());
    complete = complete && more.complete;
  }
};

// A mount and the block devices it is made from: none for a file system on no block device.
struct mounted {
  linuxMount mount;
  std::vector<const blockNode*> devices;
};

// The devices of a mount: the one of its device number or, for btrfs, whose device number is its
// own, the one its source names (the kernel writes that for btrfs) with the file system's other
// devices. The source of any other mount is text that whoever mounted it chose (a FUSE file
// system's user, for one), so it names nothing.
Result<std::vector<const blockNode*>> devicesOf(const linuxMount& mount, const sysBlocks& blocks) {
  auto device = blocks.byNumber(mount.devNumber);
  if (device && !*device && mount.fsType == "btrfs")
    device = blocks.byDevPath(mount.source);
  if (!device)
    return fail(device.error());
  if (!*device)
    return std::vector<const blockNode*>{};
  if (mount.fsType == "btrfs")
    return blocks.btrfsDevices(**device);
  return std::vector{*device};
}

Result<std::vector<mounted>> mountedOn(const sysBlocks& blocks, std::vector<linuxMount> mounts) {
  std::vector<mounted> all;
  for (auto& mount : mounts) {
    auto devices = devicesOf(mount, blocks);
    if (!devices)
      return fail(devices.error());
    all.push_back({std::move(mount), std::move(*devices)});
  }
  return all;
}

bool holdsPath(std::string_view point, std::string_view path) {
  return point == "/" || path == point ||
         (path.starts_with(point) && path.substr(point.size()).starts_with('/'));
}

// Follows mounts and devices down to the whole disks under them.
class tracer {
 public:
  tracer(const sysBlocks& blocks, const std::vector<mounted>& mounts)
      : blocks_(blocks), mounts_(mounts) {}

  Result<trace> ofMount(const mounted& mount, const std::vector<std::string>& through,
                        int depth) const {
    trace found = mount.devices.empty() ? trace::onNoDisk() : trace();
    for (const auto* device : mount.devices) {
      auto below = ofDevice(*device, through, depth + 1);
      if (!below)
        return fail(below.error());
      found.add(std::move(*below));
    }
    return found;
  }

  Result<trace> ofSwap(const linuxSwap& swap) const {
    if (swap.file)
      return ofFile(swap.name, {}, 0);
    auto device = blocks_.byDevPath(swap.name);
    if (!device)
      return fail(device.error());
    if (!*device)
      return trace::onNoDisk();
    return ofDevice(**device, {}, 0);
  }

 private:
  // Through the disk of a partition, the devices under a device-mapper or RAID device, and the
  // file under a loop device, down to disks that rest on nothing else.
  Result<trace> ofDevice(const blockNode& device, std::vector<std::string> through,
                         int depth) const {
    const blockNode& disk = blocks_.diskOf(device);
    if (depth > deepestStack) {
      return fail(errorf(fmt::format("block devices stack more than {} layers deep under {}",
                                     deepestStack, disk.name)));
    }
    auto slaves = blocks_.linked(disk.dir / "slaves");
    if (!slaves)
      return fail(slaves.error());
    auto backingFile = sysBlocks::attribute(disk.dir / "loop" / "backing_file");
    if (!backingFile)
      return fail(backingFile.error());
    if (slaves->empty() && !*backingFile)
      return trace{.disks = {holding{device.disk, std::move(through)}}};
    through.push_back(disk.name);
    if (*backingFile)
      return ofFile(**backingFile, through, depth);
    trace found;
    for (const auto* slave : *slaves) {
      auto below = ofDevice(*slave, through, depth + 1);
      if (!below)
        return fail(below.error());
      found.add(std::move(*below));
    }
    return found;
  }

  // The file system that holds the file: the last mount at the longest point above it.
  Result<trace> ofFile(std::string_view path, const std::vector<std::string>& through,
                       int depth) const {
    const mounted* holder = nullptr;
    for (const auto& m : mounts_) {
      if (holdsPath(m.mount.point, path) &&
          (!holder || m.mount.point.size() >= holder->mount.point.size())) {
        holder = &m;
      }
    }
    if (!holder)
      return trace::onNoDisk();
    return ofMount(*holder, through, depth);
  }

  const sysBlocks& blocks_;
  const std::vector<mounted>& mounts_;
};

// Which disks hold the system, with the reasons per disk; not complete when some part of the
// system could not be traced to a disk.
struct systemHolders {
  std::map<std::size_t, std::vector<std::string>> reasons;
  bool complete = true;

  void note(const trace& found, std::string_view what) {
    complete = complete && found.complete;
    for (const auto& disk : found.disks) {
      std::string reason = fmt::format("holds {}", what);
      if (!disk.through.empty())
        reason += fmt::format(" (through {})", fmt::join(disk.through, ", "));
      auto& known = reasons[disk.disk];
      if (std::ranges::find(known, reason) == known.end())
        known.push_back(std::move(reason));
    }
  }
};

// An automount point that something is mounted on: the mount on top is what holds the files.
bool coveredAutomount(const linuxMount& mount, const std::vector<mounted>& mounts) {
  return mount.fsType == "autofs" && std::ranges::any_of(mounts, [&](const mounted& other) {
           return other.mount.point == mount.point && other.mount.fsType != "autofs";
         });
}

Result<systemHolders> traceSystem(const tracer& tracer, const std::vector<mounted>& mounts,
                                  const std::vector<linuxSwap>& swaps) {
  systemHolders system;
  system.complete =
      std::ranges::any_of(mounts, [](const mounted& m) { return m.mount.point == "/"; });
  // Every mount at a point counts, also one hidden under another: either may be in use.
  for (std::string_view point : systemPoints) {
    for (const auto& m : mounts) {
      if (m.mount.point != point || coveredAutomount(m.mount, mounts))
        continue;
      auto found = tracer.ofMount(m, {}, 0);
      if (!found)
        return fail(found.error());
      system.note(*found, point);
    }
  }
  for (const auto& swap : swaps) {
    auto found = tracer.ofSwap(swap);
    if (!found)
      return fail(found.error());
    system.note(*found, "active swap " + swap.name);
  }
  return system;
}

// The mount points of a disk: of the disk, its partitions and every device stacked on them.
Result<std::vector<std::string>> mountPointsOf(const blockNode& disk, const sysBlocks& blocks,
                                               const std::vector<mounted>& mounts) {
  std::vector<const blockNode*> stacked;
  auto take = [&](const blockNode& whole) {
    for (const auto& node : blocks.nodes()) {
      if (node.disk == whole.disk && std::ranges::find(stacked, &node) == stacked.end())
        stacked.push_back(&node);
    }
  };
  take(disk);
  for (std::size_t i = 0; i < stacked.size(); ++i) {
    auto holders = blocks.linked(stacked[i]->dir / "holders");
    if (!holders)
      return fail(holders.error());
    for (const auto* holder : *holders)
      take(blocks.diskOf(*holder));
  }
  std::vector<std::string> points;
  for (const auto& m : mounts) {
    bool onDisk = std::ranges::any_of(m.devices, [&](const blockNode* device) {
      return std::ranges::find(stacked, device) != stacked.end();
    });
    if (onDisk && std::ranges::find(points, m.mount.point) == points.end())
      points.push_back(m.mount.point);
  }
  return points;
}

template <typename T>
Result<std::vector<T>> readTable(const fs::path& path,
                                 Result<std::vector<T>> (*parse)(std::string_view)) {
  // Far above any real table; a table cut short could hide a mount.
  constexpr std::size_t limit = 64 << 20;
  std::string name = support::fromPath(path);
  auto text = support::readFileLimited(name, limit);
  if (!text)
    return fail(text.error());
  if (text->size() == limit)
    return fail(errorf(fmt::format("{} is larger than {} bytes", name, limit)));
  auto rows = parse(*text);
  if (!rows)
    return fail(support::wrap(rows.error(), name));
  return rows;
}

}  // namespace

Result<std::vector<Device>> linuxEnum::All() {
  auto blocks = sysBlocks::read(roots_.sys);
  if (!blocks)
    return fail(blocks.error());
  auto table = readTable(roots_.mountinfo, parseMountinfo);
  if (!table)
    return fail(table.error());
  auto mounts = mountedOn(*blocks, std::move(*table));
  if (!mounts)
    return fail(mounts.error());
  auto swaps = readTable(roots_.swaps, parseSwaps);
  if (!swaps)
    return fail(swaps.error());
  tracer tracer(*blocks, *mounts);
  auto system = traceSystem(tracer, *mounts, *swaps);
  if (!system)
    return fail(system.error());

  std::vector<Device> devices;
  for (const auto& node : blocks->nodes()) {
    if (node.partition)
      continue;
    auto device = diskFacts(node, *blocks);
    if (!device)
      return fail(device.error());
    auto points = mountPointsOf(node, *blocks, *mounts);
    if (!points)
      return fail(points.error());
    device->MountPoints = std::move(*points);
    device->UnmountedByWriter = true;
    // A system traced only in part names no disk at all, so the list is not trusted.
    if (auto reasons = system->reasons.find(node.disk);
        system->complete && reasons != system->reasons.end()) {
      device->System = true;
      device->SystemBecause = fmt::format("{}", fmt::join(reasons->second, "; "));
    }
    devices.push_back(std::move(*device));
  }
  return devices;
}

}  // namespace kelvane::disk
