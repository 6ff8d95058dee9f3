// One whole disk as enumerated, the source of the disk list, and the rules that decide which disk
// may be offered, written and confirmed as the card.
//
// A disk list in which no disk is identified as the system disk is not trusted at all: every
// rule that needs the list fails with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kelvane::disk {

struct Device {
  std::string Path;       // canonical: "\\.\PhysicalDriveN" on Windows, "/dev/NAME" on Linux
  std::int64_t Size = 0;  // exact size in bytes; 0 when unknown or without a medium
  std::string Model;
  std::string Bus;         // lower case: usb, sd, mmc, ...; empty when unknown
  bool Removable = false;  // counts as a card
  // Why a disk in a card slot is no card: it is built into the computer. Empty otherwise.
  std::string BuiltInBecause;
  bool System = false;        // holds the running system, or that cannot be ruled out
  std::string SystemBecause;  // empty exactly when System is false
  bool HasBootPartition = false;
  bool Virtual = false;
  bool ReadOnly = false;
  std::vector<std::string> MountPoints;  // drive letters such as "E:", or Linux mount points
  // The writer takes the mounts away itself (on Linux, where it unmounts them and refuses a busy
  // one, naming its programs): a mounted card may be chosen. On Windows the user ejects first.
  bool UnmountedByWriter = false;
  // What tells this medium from another one put in under the same path, as "key=value" facts
  // joined by ";": on Linux the kernel's disk sequence number and the card's CID or serial or
  // its USB device's serial, on Windows the disk number and serial. Empty when nothing is known.
  std::string Identity;

  // What the user types to confirm the card: model, a colon, the exact size in bytes.
  std::string ConfirmString() const;

  bool operator==(const Device&) const = default;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Every whole disk, from a fresh query each time.
  virtual support::Result<std::vector<Device>> All() = 0;
};

// Why a disk was refused; reasonText gives the text people read. The first five come from
// Eligible, mounted from Writable, notEnumerated from Resolve.
enum class Reason {
  system,
  virtualDevice,
  notRemovable,
  noMedium,
  writeProtected,
  mounted,
  notEnumerated,
};

std::string_view reasonText(Reason reason);

// A disk was refused: "refused PATH (MODEL): REASON: DETAIL", without the parts that are empty.
class RefusedError : public support::ErrorValue {
 public:
  RefusedError(std::string path, std::string model, disk::Reason reason, std::string detail)
      : Path(std::move(path)), Model(std::move(model)), Reason(reason), Detail(std::move(detail)) {}
  std::string message() const override;

  std::string Path;   // the disk's path, or the path that was asked for
  std::string Model;  // may be empty
  disk::Reason Reason;
  std::string Detail;  // may be empty
};

// The typed confirmation was not accepted.
class ConfirmError : public support::ErrorValue {
 public:
  ConfirmError(std::string path, std::string typed, bool mismatch, std::string msg)
      : Path(std::move(path)), Typed(std::move(typed)), Mismatch(mismatch), msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }

  std::string Path;   // the device's path
  std::string Typed;  // exactly what was typed
  // True when the text had the right form but named another model or size; false when it had no
  // colon or the device has no model.
  bool Mismatch;

 private:
  std::string msg_;
};

// Null when the disk may be offered as a card, else a RefusedError. Mounted volumes and a boot
// partition do not count here.
support::Error Eligible(const Device& device);

// Null when the disk may be written now: eligible and without mounted volumes.
support::Error Writable(const Device& device);

// The eligible disks, sorted by path, from a fresh enumeration. Disks with mounted volumes are
// included.
support::Result<std::vector<Device>> List(Enumerator* enumerator);

// The enumerated disk that `path` names, in any spelling of its path, if it is eligible.
// Writable is left to the caller.
support::Result<Device> Resolve(Enumerator* enumerator, std::string_view path);

// Whether two records describe the same card: same path (ignoring spelling), size and model, and
// the same identity when both have one.
bool Same(const Device& a, const Device& b);

// Null when `typed` is exactly the device's ConfirmString, else a ConfirmError that says which
// part is wrong. The text is taken as typed, without trimming.
support::Error Confirm(std::string_view typed, const Device& device);

// The canonical form of a device path: "\\.\PhysicalDriveN" for any spelling of a physical
// drive, else the trimmed text in upper case.
std::string windowsCanonical(std::string_view path);

// The canonical form of a device path on this platform, the only form in which device paths are
// compared: windowsCanonical on Windows; on Linux linuxCanonical (disk/linux.h) for an absolute
// path and windowsCanonical for other text.
std::string canonicalPath(std::string_view path);

}  // namespace kelvane::disk
