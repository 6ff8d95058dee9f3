// Reading the block devices out of sysfs. Every directory is read in name order, so the same
// tree always gives the same answer.
#include "disk/linux_sysfs.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/files.h"

namespace kelvane::disk {
namespace {

namespace fs = std::filesystem;
using support::Error;
using support::fail;
using support::Result;

Error fsError(std::string op, const fs::path& path, const std::error_code& code) {
  return support::pathError(std::move(op), support::fromPath(path),
                            support::errnoError(code.value()));
}

Result<fs::path> resolve(const fs::path& path) {
  std::error_code code;
  auto resolved = fs::canonical(path, code);
  if (code)
    return fail(fsError("resolve", path, code));
  return resolved;
}

// The names in a directory, sorted; none when `optional` and the directory does not exist.
Result<std::vector<std::string>> namesIn(const fs::path& dir, bool optional) {
  std::vector<std::string> names;
  std::error_code code;
  fs::directory_iterator it(dir, code);
  if (optional && code == std::errc::no_such_file_or_directory)
    return names;
  for (; !code && it != fs::directory_iterator(); it.increment(code))
    names.push_back(support::fromPath(it->path().filename()));
  if (code)
    return fail(fsError("read", dir, code));
  std::ranges::sort(names);
  return names;
}

bool isFile(const fs::path& path) {
  std::error_code code;
  return fs::is_regular_file(fs::symlink_status(path, code));
}

}  // namespace

Result<sysBlocks> sysBlocks::read(const fs::path& sys) {
  auto root = resolve(sys);
  if (!root)
    return fail(root.error());
  sysBlocks blocks(*root);
  auto disks = namesIn(*root / "block", false);
  if (!disks)
    return fail(disks.error());
  for (const auto& name : *disks) {
    auto dir = resolve(*root / "block" / name);
    if (!dir)
      return fail(dir.error());
    std::size_t disk = blocks.nodes_.size();
    blocks.nodes_.push_back({.name = name, .dir = *dir, .disk = disk});
    auto entries = namesIn(*dir, false);
    if (!entries)
      return fail(entries.error());
    // A partition is a directory of its disk that has a "partition" attribute.
    for (const auto& entry : *entries) {
      if (isFile(*dir / entry / "partition")) {
        blocks.nodes_.push_back(
            {.name = entry, .dir = *dir / entry, .disk = disk, .partition = true});
      }
    }
  }
  return blocks;
}

Result<const blockNode*> sysBlocks::byLink(const fs::path& link) const {
  auto target = resolve(link);
  if (!target)
    return fail(target.error());
  auto node = std::ranges::find(nodes_, *target, &blockNode::dir);
  if (node == nodes_.end()) {
    return fail(support::errorf(fmt::format("{} leads to {}, which is no disk or partition of {}",
                                            support::fromPath(link), support::fromPath(*target),
                                            support::fromPath(sys_ / "block"))));
  }
  return &*node;
}

Result<const blockNode*> sysBlocks::byNumber(std::string_view devNumber) const {
  fs::path link = sys_ / "dev" / "block" / std::string(devNumber);
  std::error_code code;
  if (!fs::exists(fs::symlink_status(link, code)))
    return nullptr;
  return byLink(link);
}

Result<const blockNode*> sysBlocks::byDevPath(std::string_view path) const {
  constexpr std::string_view dev = "/dev/", mapper = "/dev/mapper/";
  if (path.starts_with(mapper)) {
    for (const auto& node : nodes_) {
      auto name = attribute(node.dir / "dm" / "name");
      if (!name)
        return fail(name.error());
      if (*name == path.substr(mapper.size()))
        return &node;
    }
    return nullptr;
  }
  if (!path.starts_with(dev))
    return nullptr;
  // sysfs writes the "/" of a name such as cciss/c0d0 as "!".
  std::string name(path.substr(dev.size()));
  std::ranges::replace(name, '/', '!');
  auto node = std::ranges::find(nodes_, name, &blockNode::name);
  return node == nodes_.end() ? nullptr : &*node;
}

Result<std::vector<const blockNode*>> sysBlocks::linked(const fs::path& dir) const {
  auto names = namesIn(dir, true);
  if (!names)
    return fail(names.error());
  std::vector<const blockNode*> nodes;
  for (const auto& name : *names) {
    auto node = byLink(dir / name);
    if (!node)
      return fail(node.error());
    nodes.push_back(*node);
  }
  return nodes;
}

Result<std::vector<const blockNode*>> sysBlocks::btrfsDevices(const blockNode& device) const {
  auto filesystems = namesIn(sys_ / "fs" / "btrfs", true);
  if (!filesystems)
    return fail(filesystems.error());
  for (const auto& fsid : *filesystems) {
    fs::path devices = sys_ / "fs" / "btrfs" / fsid / "devices";
    std::error_code code;
    if (fs::exists(fs::symlink_status(devices / device.name, code)))
      return linked(devices);
  }
  return std::vector<const blockNode*>{};
}

Result<std::optional<std::string>> sysBlocks::attribute(const fs::path& file) {
  auto text = required(file);
  if (!text && support::isNotFound(text.error()))
    return std::nullopt;
  if (!text)
    return fail(text.error());
  return *text;
}

Result<std::string> sysBlocks::required(const fs::path& file) {
  // sysfs attributes fit in a page.
  auto text = support::readFileLimited(support::fromPath(file), 4096);
  if (text && text->ends_with('\n'))
    text->pop_back();
  return text;
}

std::string sysBlocks::devicePath(const blockNode& node) const {
  return node.dir.lexically_relative(sys_ / "devices").generic_string();
}

}  // namespace kelvane::disk
