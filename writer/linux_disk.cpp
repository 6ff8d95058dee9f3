#include "writer/linux_disk.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"
#include "writer/volumes.h"

namespace kelvane::writer {
namespace {

namespace fs = std::filesystem;
using support::Error;

// A descriptor that is closed with its owner.
class ownedFd {
 public:
  explicit ownedFd(int fd = -1) : fd_(fd) {}
  ownedFd(ownedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~ownedFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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
    std::size_t end = line.find_first_of(" \t", at);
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

// What statx tells of a file without asking its file system: the attributes it has cached are
// enough for the type, the device and the mount id, and a FUSE file system is never called.
bool statCached(int dirFd, const char* name, int flags, struct statx& st) {
  return ::statx(dirFd, name, flags | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT,
                 STATX_TYPE | STATX_MNT_ID, &st) == 0;
}

// The file behind a link of /proc such as /proc/PID/cwd: opened as a path only (the link leads
// straight to it, nothing is looked up by name and nothing opened), then looked at as cached.
bool procLinkStat(const fs::path& link, struct statx& st) {
  ownedFd fd(::open(link.c_str(), O_PATH | O_CLOEXEC));
  return fd.get() >= 0 && statCached(fd.get(), "", AT_EMPTY_PATH, st) &&
         (st.stx_mask & STATX_MNT_ID) != 0;
}

// The mount point of `m` for a call on it: its folder opened without following a link anywhere
// on the path, and the mount point's name in it.
struct mountPlace {
  ownedFd folder;
  std::string name;
};

support::Result<mountPlace> placeOf(const disk::linuxMount& m) {
  const fs::path point = m.point;
  const std::string name = point.filename().string();
  if (!point.is_absolute() || name.empty() || name == "." || name == "..") {
    return support::fail(
        support::errorf(fmt::format("{} is not a mount point that can be "
                                    "unmounted",
                                    support::quote(m.point))));
  }
  const std::string folder = point.parent_path().string();
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  ownedFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how)));
  if (fd.get() < 0)
    return support::fail(support::pathError("open", folder, support::errnoError(errno)));
  return mountPlace{std::move(fd), name};
}

// The id of the mount at the place now; a link there is not followed.
support::Result<int> mountIdAt(const mountPlace& place, const std::string& point) {
  struct statx st {};
  if (!statCached(place.folder.get(), place.name.c_str(), AT_SYMLINK_NOFOLLOW, st))
    return support::fail(support::pathError("statx", point, support::errnoError(errno)));
  if ((st.stx_mask & STATX_MNT_ID) == 0) {
    return support::fail(support::errorf(
        fmt::format("statx {}: this kernel does not tell mount ids (STATX_MNT_ID)", point)));
  }
  return static_cast<int>(st.stx_mnt_id);
}

Error notTheListedMount(const disk::linuxMount& m, int now) {
  return support::errorf(
      fmt::format("{} is no longer the mount that was listed (mount id {}, not {}); it was left "
                  "alone",
                  m.point, now, m.id));
}

// A btrfs mount's file system id as sysfs names it below fs/btrfs/, asked of the mount itself.
support::Result<std::string> btrfsFsid(const disk::linuxMount& m) {
  auto place = placeOf(m);
  if (!place)
    return support::fail(place.error());
  ownedFd root(::openat(place->folder.get(), place->name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0)
    return support::fail(support::pathError("open", m.point, support::errnoError(errno)));
  struct statx st {};
  if (!statCached(root.get(), "", AT_EMPTY_PATH, st) || (st.stx_mask & STATX_MNT_ID) == 0)
    return support::fail(support::pathError("statx", m.point, support::errnoError(errno)));
  if (static_cast<int>(st.stx_mnt_id) != m.id)
    return support::fail(notTheListedMount(m, static_cast<int>(st.stx_mnt_id)));
  btrfs_ioctl_fs_info_args info{};
  if (::ioctl(root.get(), BTRFS_IOC_FS_INFO, &info) != 0)
    return support::fail(
        support::pathError("BTRFS_IOC_FS_INFO", m.point, support::errnoError(errno)));
  std::string id;
  for (std::size_t i = 0; i < sizeof info.fsid; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      id += '-';
    id += fmt::format("{:02x}", info.fsid[i]);
  }
  return id;
}

// The btrfs file systems with a device on the disk, by the ids that sysfs names them with.
std::set<std::string> btrfsOnDisk(const linuxDisk& disk, const std::string& sys) {
  std::set<std::string> ids;
  for (const auto& fsDir : entries(fs::path(sys) / "fs" / "btrfs")) {
    for (const auto& device : entries(fsDir / "devices")) {
      dev_t dev = 0;
      if (parseDevNumber(firstLine(device / "dev"), dev) && onDisk(dev, disk))
        ids.insert(fsDir.filename().string());
    }
  }
  return ids;
}

// Whether the mount is still in the table, wherever it is now.
bool listed(const disk::linuxMount& m, const std::string& mountinfoPath) {
  std::ifstream in(mountinfoPath);
  const std::string id = std::to_string(m.id);
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    if (!f.empty() && f[0] == id)
      return true;
  }
  return false;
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

// The mount id of an open file, from the "mnt_id:" line of its fdinfo; -1 when unknown.
int fdMountId(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    int id = -1;
    if (f.size() == 2 && f[0] == "mnt_id:" &&
        std::from_chars(f[1].data(), f[1].data() + f[1].size(), id).ec == std::errc()) {
      return id;
    }
  }
  return -1;
}

// Whether the process maps a file of the file system with device number `devNumber`
// ("MAJOR:MINOR" in decimal): "ADDR PERMS OFFSET MAJ:MIN INODE PATH", the device in hexadecimal.
bool mapsFrom(const fs::path& pidDir, std::string_view devNumber) {
  dev_t dev = 0;
  if (!parseDevNumber(devNumber, dev))
    return false;
  std::ifstream maps(pidDir / "maps");
  const std::string want = fmt::format("{:02x}:{:02x}", major(dev), minor(dev));
  for (std::string line; std::getline(maps, line);) {
    auto f = fields(line);
    if (f.size() >= 5 && f[3] == want && f[4] != "0")
      return true;
  }
  return false;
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
                                                          const linuxDisk& disk,
                                                          const std::string& sys) {
  auto mounts = disk::parseMountinfo(mountinfo);
  if (!mounts)
    return support::fail(support::wrap(mounts.error(), "cannot read mountinfo"));
  const std::set<std::string> btrfs = btrfsOnDisk(disk, sys);
  std::vector<disk::linuxMount> found;
  for (auto& m : *mounts) {
    dev_t dev = 0;
    bool mine = parseDevNumber(m.devNumber, dev) && onDisk(dev, disk);
    if (!mine && !btrfs.empty() && m.fsType == "btrfs") {
      auto id = btrfsFsid(m);
      if (!id) {
        return support::fail(support::wrap(
            id.error(), fmt::format("cannot tell whether the btrfs file system at {} is on {}",
                                    m.point, disk.path)));
      }
      mine = btrfs.contains(*id);
    }
    if (mine)
      found.push_back(std::move(m));
  }
  return found;
}

std::vector<std::string> mountUsers(const disk::linuxMount& m, const std::string& proc) {
  return processesWhere(proc, [&](const fs::path& pid) {
    for (const char* dir : {"cwd", "root"}) {
      struct statx st {};
      if (procLinkStat(pid / dir, st) && static_cast<int>(st.stx_mnt_id) == m.id)
        return true;
    }
    for (const auto& fd : entries(pid / "fdinfo")) {
      if (fdMountId(fd) == m.id)
        return true;
    }
    return mapsFrom(pid, m.devNumber);
  });
}

std::vector<std::string> diskHolders(const linuxDisk& disk, const std::string& proc) {
  std::vector<std::string> out = processesWhere(proc, [&](const fs::path& pid) {
    for (const auto& fd : entries(pid / "fd")) {
      struct statx st {};
      if (procLinkStat(fd, st) && S_ISBLK(st.stx_mode) &&
          onDisk(makedev(st.stx_rdev_major, st.stx_rdev_minor), disk)) {
        return true;
      }
    }
    return false;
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

support::Result<bool> unmountOne(const disk::linuxMount& m, const std::string& mountinfoPath) {
  auto place = placeOf(m);
  auto id = place ? mountIdAt(*place, m.point) : support::fail(place.error());
  if (!id && support::isNotFound(id.error()))
    return false;
  if (!id)
    return support::fail(id.error());
  if (*id != m.id && listed(m, mountinfoPath))
    return support::fail(notTheListedMount(m, *id));
  if (*id != m.id)
    return false;  // unmounted meanwhile; what is there now is not the card's
  // The folder's descriptor names the folder itself, so only the last step is a lookup, and
  // that is not followed if it is a link.
  const std::string at = fmt::format("/proc/self/fd/{}/{}", place->folder.get(), place->name);
  if (::umount2(at.c_str(), UMOUNT_NOFOLLOW) == 0)
    return true;
  int code = errno;
  if (code == EINVAL)
    return false;  // unmounted since the look at its id
  if (code == EBUSY)
    return support::fail(busy(m, support::errnoError(code), mountUsers(m)));
  return support::fail(support::pathError("unmount", m.point, support::errnoError(code)));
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
    if (auto users = mountUsers(m); !users.empty())
      return support::fail(busy(m, support::errnoError(EBUSY), std::move(users)));
  }
  std::vector<disk::linuxMount> unmounted;
  for (auto it = mounts->rbegin(); it != mounts->rend(); ++it) {
    auto done = unmountOne(*it, mountinfoPath);
    if (!done)
      return support::fail(done.error());
    if (*done)
      unmounted.push_back(*it);
  }
  return unmounted;
}

}  // namespace kelvane::writer
