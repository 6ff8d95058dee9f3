// The disk list on Windows: one PowerShell query over the CIM disk classes and Get-Disk, and the
// decoding of its JSON answer. Only windowsEnum itself needs Windows; the rest builds and is
// tested everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/device.h"
#include "support/error.h"
#include "support/process.h"

namespace kelvane::disk {

// One element of the query's answer, as decoded: keys match without regard to letter case,
// unknown keys are ignored, and null means the same as a missing key.
struct winDisk {
  std::optional<std::int64_t> Index;  // the disk number
  std::string Model;
  std::string InterfaceType;
  std::string MediaType;
  std::string PNPDeviceID;
  std::optional<std::string> BusType;  // Get-Disk's; all five absent when it knew no such disk
  std::optional<std::uint64_t> ExactSize;
  std::optional<bool> IsBoot;
  std::optional<bool> IsSystem;
  std::optional<bool> IsReadOnly;
  std::optional<std::string> SerialNumber;  // Get-Disk's; absent when it has none
  bool BootPartition = false;               // one of its partitions is marked as a boot partition
  bool HoldsSystemDrive = false;            // its drive letters include %SystemDrive%
  std::vector<std::string> Letters;
  std::vector<std::int64_t> DriveTypes;  // Win32_LogicalDisk DriveType, one per letter
};

// The disks of the query's standard output, in its order. A malformed answer fails as a whole:
// no partial list.
support::Result<std::vector<Device>> parseWindows(std::string_view output);

// Why the disk counts as the one Windows runs from; empty when it does not.
std::string windowsSystemBecause(const winDisk& disk);

// The identity of disk number `disk` whose serial number is `serial`, as Device::Identity spells
// it: "disk=N;serial=SERIAL" with the serial trimmed; empty without a serial, which alone tells
// one medium from another.
std::string windowsIdentity(std::int64_t disk, std::string_view serial);

// Whether the disk counts as a card: a card bus that its kind of device can really have, media
// that is not an external hard disk, and volumes (if any) that are all removable ones.
// `bus` is upper case.
bool windowsCard(std::string_view bus, std::string_view pnpDeviceID, std::string_view mediaType,
                 std::span<const std::int64_t> driveTypes);

// The PowerShell script of the query.
std::string_view windowsQueryScript();

// The command that runs the query: powershell.exe without a window of its own.
support::Command windowsQueryCommand();

// The disk list from a finished run of the query, or why there is none.
support::Result<std::vector<Device>> windowsQueryResult(const support::Output& run);

// Why Windows did not let the card go, from the veto of a safe-removal request (a PNP_VETO_TYPE
// and the name that came with it), in words that say what to do; null for a card that is
// already gone, which is what was asked.
support::Error windowsEjectVeto(int vetoType, std::string_view vetoName);

#ifdef _WIN32
// Lets the card at `path` ("\\.\PhysicalDriveN") go as the taskbar's safe removal does: the
// disk, or the nearest device above it that can be removed, is prepared for removal. Any user
// may do this for a removable device; no administrator rights are needed.
support::Error windowsEject(const std::string& path);

// The Windows enumerator: runs the query anew on every call.
class windowsEnum : public Enumerator {
 public:
  support::Result<std::vector<Device>> All() override;
};
#endif

}  // namespace kelvane::disk
