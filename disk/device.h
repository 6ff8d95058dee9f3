// One whole disk as enumerated, and the source of the disk list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace kelvane::disk {

struct Device {
  std::string Path;  // canonical "\\.\PhysicalDriveN"
  std::int64_t Size = 0;  // exact size in bytes; 0 when unknown or without a medium
  std::string Model;
  std::string Bus;  // lower case: usb, sd, mmc, ...; empty when unknown
  bool Removable = false;  // counts as a card
  bool System = false;  // holds the running system, or that cannot be ruled out
  std::string SystemBecause;  // empty exactly when System is false
  bool HasBootPartition = false;
  bool Virtual = false;
  bool ReadOnly = false;
  std::vector<std::string> MountPoints;  // drive letters such as "E:"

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

}  // namespace kelvane::disk
