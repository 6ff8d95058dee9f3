// What the Linux kernel says about one whole disk: its partitions (sysfs), the mounts of their
// file systems (mountinfo), and who keeps them busy (/proc). The opener uses it to take the
// card's file systems away before it holds the disk, and to name whoever stands in the way.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "disk/linux.h"
#include "support/error.h"

namespace kelvane::writer {

// A whole-disk block device and its partitions, by device number.
struct linuxDisk {
  std::string path;
  dev_t dev = 0;
  std::vector<dev_t> partitions;
};

// The whole disk at `path`. A path that is not a block device, or a partition, is refused
// before anything opens it; a path that does not exist gives the not-found condition.
support::Result<linuxDisk> findLinuxDisk(const std::string& path);

// The mounts in mountinfo text whose file system lies on the disk or one of its partitions, in
// the order in which they were mounted.
support::Result<std::vector<disk::linuxMount>> diskMounts(std::string_view mountinfo,
                                                          const linuxDisk& disk);

// The processes under `proc` that keep files, a working or root directory, or a mapping on the
// file system with device number `fsDev`, as "PID (COMMAND)" in pid order.
std::vector<std::string> fileSystemUsers(dev_t fsDev, const std::string& proc = "/proc");

// The processes under `proc` that have the disk or one of its partitions open, and the kernel's
// layers stacked on them (device mapper, RAID), as "PID (COMMAND)" and "NAME".
std::vector<std::string> diskHolders(const linuxDisk& disk, const std::string& proc = "/proc");

// Unmounts the disk's file systems, the last mounted first, each with a plain umount (a busy file
// system stays mounted; it is never detached lazily). The users of every mount are looked for
// first: while any has some, nothing is unmounted and the first such mount gives a
// VolumeBusyError that names them. A mount that the kernel still finds busy gives one too, with
// the mounts unmounted before it gone. Returns the mounts
// that were unmounted.
support::Result<std::vector<disk::linuxMount>> unmountDisk(
    const linuxDisk& disk, const std::string& mountinfoPath = "/proc/self/mountinfo");

}  // namespace kelvane::writer
