// What the Linux kernel says about one whole disk: its partitions (sysfs), the mounts of their
// file systems (mountinfo), and who keeps them busy (/proc). The opener uses it to take the
// card's file systems away before it holds the disk, and to name whoever stands in the way.
//
// Everything here runs as root on tables that ordinary users can fill: a mount's source text and
// its mount point's path are theirs to choose. So a mount is the card's by its device number
// alone, a mount point is reached without following a link and unmounted only when it is still
// the mount that was listed, and /proc is read without a call into the file systems of other
// users (a FUSE file system could hold such a call for as long as it likes).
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
// the order in which they were mounted: those whose device number is the disk's or a
// partition's, and the btrfs mounts (whose device number is the file system's own) of a file
// system that sysfs under `sys` shows on the disk; such a mount's file system is asked of the
// mount itself, through a descriptor of its mount point whose mount id was checked. Never a
// mount by its source text.
support::Result<std::vector<disk::linuxMount>> diskMounts(std::string_view mountinfo,
                                                          const linuxDisk& disk,
                                                          const std::string& sys = "/sys");

// The processes under `proc` that keep the mount busy: an open file on it (the mnt_id of
// fdinfo), a working or root directory on it (its mount id), or a mapped file of its file
// system, as "PID (COMMAND)" in pid order.
std::vector<std::string> mountUsers(const disk::linuxMount& m, const std::string& proc = "/proc");

// The processes under `proc` that have the disk or one of its partitions open, and the kernel's
// layers stacked on them (device mapper, RAID), as "PID (COMMAND)" and "NAME".
std::vector<std::string> diskHolders(const linuxDisk& disk, const std::string& proc = "/proc");

// Unmounts one mount with a plain umount (a busy file system stays mounted; it is never
// detached lazily): the folder that holds its mount point is opened without following a link
// anywhere on the path, and the mount point in it is unmounted only while its mount id is the
// listed one. Whether it was unmounted: false when it had gone meanwhile (it is no longer in the
// table at `mountinfoPath`). Another mount at its place is refused and left alone; a busy one
// gives a VolumeBusyError.
support::Result<bool> unmountOne(const disk::linuxMount& m,
                                 const std::string& mountinfoPath = "/proc/self/mountinfo");

// Unmounts the disk's file systems, the last mounted first, with unmountOne. The users of every
// mount are looked for first: while any has some, nothing is unmounted and the first such mount
// gives a VolumeBusyError that names them. A failure leaves the mounts unmounted before it gone.
// Returns the mounts that were unmounted.
support::Result<std::vector<disk::linuxMount>> unmountDisk(
    const linuxDisk& disk, const std::string& mountinfoPath = "/proc/self/mountinfo");

}  // namespace kelvane::writer
