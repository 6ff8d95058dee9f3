// The block devices as sysfs shows them: the whole disks of block/ with their partitions, found
// by device number or /dev name, their attributes, and the links by which they stack.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/device.h"
#include "support/error.h"

namespace kelvane::disk {

struct blockNode {
  std::string name;           // the kernel's name: sda, sda1, dm-0
  std::filesystem::path dir;  // its sysfs directory, links resolved
  std::size_t disk = 0;       // its whole disk: the index in sysBlocks::nodes(), its own for a disk
  bool partition = false;
};

class sysBlocks {
 public:
  // Every whole disk of SYS/block and its partitions. A link that leads nowhere fails the read.
  static support::Result<sysBlocks> read(const std::filesystem::path& sys);

  const std::vector<blockNode>& nodes() const { return nodes_; }
  const blockNode& diskOf(const blockNode& node) const { return nodes_[node.disk]; }

  // The device of a "MAJOR:MINOR" number; null when there is no such block device.
  support::Result<const blockNode*> byNumber(std::string_view devNumber) const;
  // The device of a path as the kernel names it: /dev/sda1, /dev/dm-0, /dev/mapper/NAME; null
  // when no block device has that name.
  support::Result<const blockNode*> byDevPath(std::string_view path) const;
  // The devices that the links in DIR lead to (slaves/, holders/); none when DIR is missing.
  support::Result<std::vector<const blockNode*>> linked(const std::filesystem::path& dir) const;
  // The devices of the btrfs file system that `device` belongs to; none when it holds no btrfs.
  support::Result<std::vector<const blockNode*>> btrfsDevices(const blockNode& device) const;

  // An attribute file of one line, without its line end; null when the file does not exist.
  static support::Result<std::optional<std::string>> attribute(const std::filesystem::path& file);
  // The same for an attribute that every block device has.
  static support::Result<std::string> required(const std::filesystem::path& file);

  // The device's directory below SYS/devices, which tells the bus it hangs on.
  std::string devicePath(const blockNode& node) const;

 private:
  explicit sysBlocks(std::filesystem::path sys) : sys_(std::move(sys)) {}
  support::Result<const blockNode*> byLink(const std::filesystem::path& link) const;

  std::filesystem::path sys_;  // links resolved
  std::vector<blockNode> nodes_;
};

// The facts of one whole disk: all of Device but its mount points and whether it holds the
// system. A missing or malformed size, ro or removable attribute fails it.
support::Result<Device> diskFacts(const blockNode& disk, const sysBlocks& blocks);

}  // namespace kelvane::disk
