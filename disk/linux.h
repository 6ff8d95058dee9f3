// The disk list on Linux, from the kernel's own tables: sysfs for the block devices and how they
// stack on one another, mountinfo for what is mounted from them, and the active swap areas. No
// udev, D-Bus or helper program is asked.
//
// The system disk is found by following every mount of /, /boot, /boot/efi, /usr and /var and
// every active swap area down through device-mapper, RAID, LVM, LUKS and loop layers to the whole
// disks under them. When one of them leads to no disk (overlayfs in a container, NFS, ZFS), no
// disk is reported as the system disk, so the rules trust none of the list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "disk/device.h"
#include "support/error.h"

namespace kelvane::disk {

// Where the kernel's tables are read; tests point them at fixture trees.
struct linuxRoots {
  std::filesystem::path sys = "/sys";  // holds block/, dev/block/, devices/ and fs/btrfs/
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path swaps = "/proc/swaps";
};

// One line of mountinfo, with its escapes (\040 for a space) decoded.
struct linuxMount {
  int id = 0;             // the mount's id, as statx (STATX_MNT_ID) and fdinfo give it
  std::string devNumber;  // "MAJOR:MINOR"; major 0 for a file system without a block device
  std::string point;
  std::string fsType;
  std::string source;  // /dev/sda1, overlay, server:/export, ...
};

// One active swap area.
struct linuxSwap {
  std::string name;   // the device, /dev/NAME, or the path of the swap file
  bool file = false;  // a swap file on some mounted file system
};

// The lines of /proc/self/mountinfo and /proc/swaps. A line that does not read as the kernel
// writes it fails the whole table.
support::Result<std::vector<linuxMount>> parseMountinfo(std::string_view text);
support::Result<std::vector<linuxSwap>> parseSwaps(std::string_view text);

// The bus of a disk, from its sysfs directory below devices/ and, for a memory card, the card's
// type (SD or MMC): usb, sd, mmc, nvme, sata, scsi, virtio, or empty when unknown.
std::string linuxBus(std::string_view sysPath, std::string_view cardType);

// The identity of the whole disk whose sysfs directory (links resolved) is `dir`: its disk
// sequence number, which the kernel renews when a medium is put in; a memory card's CID (else
// its serial); and the serial of the USB device it hangs on. As Device::Identity spells it, with
// the facts sysfs has; empty when it has none.
support::Result<std::string> linuxIdentity(const std::filesystem::path& dir);

// The canonical form of a Linux device path: without surrounding white space, with symbolic
// links (such as /dev/disk/by-id/...) and "." and ".." resolved as far as they exist. Only reads
// the file system.
std::string linuxCanonical(std::string_view path);

// The Linux enumerator: reads the tables anew on every call.
class linuxEnum : public Enumerator {
 public:
  explicit linuxEnum(linuxRoots roots = {}) : roots_(std::move(roots)) {}
  support::Result<std::vector<Device>> All() override;

 private:
  linuxRoots roots_;
};

}  // namespace kelvane::disk
