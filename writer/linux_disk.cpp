#include "writer/linux_disk.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"
#include "writer/volumes.h"

namespace kelvane::writer {
namespace {

namespace fs = std::filesystem;
using support::Error;

fs::path sysDir(dev_t dev) {
  return fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev));
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "MAJOR:MINOR" as a device number.
bool parseDevNumber(std::string_view text, dev_t& dev) {
  auto colon = text.find(':');
  unsigned int major = 0, minor = 0;
  if (colon == std::string_view::npos)
    return false;
  const char* end = text.data() + text.size();
  auto [majorEnd, majorCode] = std::from_chars(text.data(), text.data() + colon, major);
  auto [minorEnd, minorCode] = std::from_chars(text.data() + colon + 1, end, minor);
  if (majorCode != std::errc() || minorCode != std::errc() || majorEnd != text.data() + colon ||
      minorEnd != end) {
    return false;
  }
  dev = makedev(major, minor);
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos)
      end = line.size();
    if (end > at)
      out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The paths in a directory; none when it cannot be read. Entries of /proc come and go while
// they are listed, so a failure part way ends the list instead of throwing.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code code;
  for (fs::directory_iterator it(dir, code), end; !code && it != end; it.increment(code))
    out.push_back(it->path());
  return out;
}

bool onDisk(dev_t dev, const linuxDisk& disk) {
  return dev == disk.dev || std::ranges::find(disk.partitions, dev) != disk.partitions.end();
}

// The block device a mount source names, when it is one (a file system such as btrfs reports a
// device number of its own in mountinfo; its source still names the partition).
bool sourceOnDisk(const std::string& source, const linuxDisk& disk) {
  struct stat st;
  return source.starts_with("/dev/") && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
         onDisk(st.st_rdev, disk);
}

std::string command(const fs::path& pidDir) {
  std::string name = firstLine(pidDir / "comm");
  return fmt::format("{} ({})", pidDir.filename().string(), name.empty() ? "?" : name);
}

// Calls `look` with every process directory under `proc`, in pid order; a process that ends
// meanwhile is skipped by what `look` cannot read.
template <typename Look>
std::vector<std::string> processesWhere(const std::string& proc, Look look) {
  std::map<long, std::string> found;
  for (const auto& entry : entries(proc)) {
    const std::string name = entry.filename().string();
    long pid = 0;
    auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size())
      continue;
    if (look(entry))
      found.emplace(pid, command(entry));
  }
  std::vector<std::string> out;
  for (auto& [pid, text] : found)
    out.push_back(std::move(text));
  return out;
}

// Whether any open file of the process satisfies `match` (given the file's status).
template <typename Match>
bool anyOpenFile(const fs::path& pidDir, Match match) {
  for (const auto& fd : entries(pidDir / "fd")) {
    struct stat st;
    if (::stat(fd.c_str(), &st) == 0 && match(st))
      return true;
  }
  return false;
}

// Whether the process maps a file of the file system `fsDev`: "ADDR PERMS OFFSET MAJ:MIN INODE
// PATH" with the device in hexadecimal.
bool mapsFrom(const fs::path& pidDir, dev_t fsDev) {
  std::ifstream maps(pidDir / "maps");
  const std::string want = fmt::format("{:02x}:{:02x}", major(fsDev), minor(fsDev));
  for (std::string line; std::getline(maps, line);) {
    auto f = fields(line);
    if (f.size() >= 5 && f[3] == want && f[4] != "0")
      return true;
  }
  return false;
}

// The device number of the files on a mounted file system (st_dev).
dev_t fsDevOf(const disk::linuxMount& m) {
  dev_t dev = 0;
  parseDevNumber(m.devNumber, dev);
  return dev;
}

Error busy(const disk::linuxMount& m, Error cause, std::vector<std::string> users) {
  return std::make_shared<VolumeBusyError>(m.point, "unmount", std::move(cause), std::move(users));
}

}  // namespace

support::Result<linuxDisk> findLinuxDisk(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return support::fail(support::pathError("open", path, support::errnoError(errno)));
  if (!S_ISBLK(st.st_mode))
    return support::fail(support::errorf(fmt::format("{} is not a block device", path)));
  const fs::path sys = sysDir(st.st_rdev);
  std::error_code code;
  const fs::path dir = fs::canonical(sys, code);
  if (code) {
    return support::fail(
        support::errorf(fmt::format("{} is a block device that the kernel does not list", path)));
  }
  if (fs::exists(dir / "partition", code))
    return support::fail(support::errorf(fmt::format("{} is a partition, not a whole disk", path)));
  linuxDisk disk{path, st.st_rdev, {}};
  for (const auto& entry : entries(dir)) {
    dev_t part = 0;
    if (fs::exists(entry / "partition", code) && parseDevNumber(firstLine(entry / "dev"), part)) {
      disk.partitions.push_back(part);
    }
  }
  return disk;
}

support::Result<std::vector<disk::linuxMount>> diskMounts(std::string_view mountinfo,
                                                          const linuxDisk& disk) {
  auto mounts = disk::parseMountinfo(mountinfo);
  if (!mounts)
    return support::fail(support::wrap(mounts.error(), "cannot read mountinfo"));
  std::erase_if(*mounts, [&](const disk::linuxMount& m) {
    dev_t dev = 0;
    return !(parseDevNumber(m.devNumber, dev) && onDisk(dev, disk)) &&
           !sourceOnDisk(m.source, disk);
  });
  return mounts;
}

std::vector<std::string> fileSystemUsers(dev_t fsDev, const std::string& proc) {
  return processesWhere(proc, [&](const fs::path& pid) {
    struct stat st;
    for (const char* dir : {"cwd", "root"}) {
      if (::stat((pid / dir).c_str(), &st) == 0 && st.st_dev == fsDev)
        return true;
    }
    return anyOpenFile(pid, [&](const struct stat& file) { return file.st_dev == fsDev; }) ||
           mapsFrom(pid, fsDev);
  });
}

std::vector<std::string> diskHolders(const linuxDisk& disk, const std::string& proc) {
  std::vector<std::string> out = processesWhere(proc, [&](const fs::path& pid) {
    return anyOpenFile(pid, [&](const struct stat& file) {
      return S_ISBLK(file.st_mode) && onDisk(file.st_rdev, disk);
    });
  });
  std::set<std::string> layers;
  std::vector<dev_t> all = disk.partitions;
  all.push_back(disk.dev);
  for (dev_t dev : all) {
    for (const auto& holder : entries(sysDir(dev) / "holders"))
      layers.insert(holder.filename().string());
  }
  out.insert(out.end(), layers.begin(), layers.end());
  return out;
}

support::Result<std::vector<disk::linuxMount>> unmountDisk(const linuxDisk& disk,
                                                           const std::string& mountinfoPath) {
  // Generous for any mount table; a longer one is cut and then fails as malformed at worst.
  constexpr std::size_t mountinfoLimit = 16 << 20;
  auto text = support::readFileLimited(mountinfoPath, mountinfoLimit);
  if (!text)
    return support::fail(text.error());
  auto mounts = diskMounts(*text, disk);
  if (!mounts)
    return support::fail(mounts.error());
  // Nothing is unmounted while any of them is in use, so a refusal leaves every mount in place.
  for (const auto& m : *mounts) {
    if (auto users = fileSystemUsers(fsDevOf(m)); !users.empty())
      return support::fail(busy(m, support::errnoError(EBUSY), std::move(users)));
  }
  std::vector<disk::linuxMount> unmounted;
  for (auto it = mounts->rbegin(); it != mounts->rend(); ++it) {
    if (::umount2(it->point.c_str(), UMOUNT_NOFOLLOW) == 0) {
      unmounted.push_back(*it);
      continue;
    }
    int code = errno;
    if (code == EINVAL || code == ENOENT)
      continue;  // unmounted meanwhile
    if (code == EBUSY)
      return support::fail(busy(*it, support::errnoError(code), fileSystemUsers(fsDevOf(*it))));
    return support::fail(support::pathError("unmount", it->point, support::errnoError(code)));
  }
  return unmounted;
}

}  // namespace kelvane::writer
