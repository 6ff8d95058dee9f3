/*
 * Finds the volumes that lie on a physical disk, and opens, locks, dismounts and closes them by
 * handle. Volumes walks the system's GUID names first and the drive letters second, asking onDisk
 * about each candidate. Lock and Dismount need a handle from Open, which asks for read and write
 * access; onDisk uses a short-lived handle of its own.
 */
#include <cstring>
#include <set>

#include "support/text.h"
#include "writer/windows_device.h"
#include "writer/windows_handle.h"

namespace kelvane::writer {
namespace {

constexpr DWORD ioctlVolumeGetVolumeDiskExtents = 0x560000;
constexpr DWORD fsctlLockVolume = 0x90018;
constexpr DWORD fsctlDismountVolume = 0x90020;
static_assert(ioctlVolumeGetVolumeDiskExtents == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);
static_assert(fsctlLockVolume == FSCTL_LOCK_VOLUME);
static_assert(fsctlDismountVolume == FSCTL_DISMOUNT_VOLUME);

// VOLUME_DISK_EXTENTS: a 32-bit count, padding, then DISK_EXTENT records of 24 bytes each
// (32-bit DiskNumber, padding, 64-bit StartingOffset and ExtentLength).
constexpr std::size_t extentsHeader = 8;
constexpr std::size_t extentSize = 24;
// Room for 16 extents at first, 8 + 16 * 24 = 392 bytes; onDisk enlarges its buffer when a volume
// has more.
constexpr std::size_t extentsFor16 = extentsHeader + 16 * extentSize;
static_assert(extentsFor16 == 392);

HANDLE asHandle(volumeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

support::Error control(volumeHandle h, DWORD code, const char* name) {
  DWORD returned = 0;
  if (!DeviceIoControl(asHandle(h), code, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    return lastErrorText(name);
  }
  return nullptr;
}

// Copies the bytes out, so `at` needs no alignment, but four bytes from `at` must lie within the
// buffer.
std::uint32_t u32At(const std::vector<std::uint8_t>& buffer, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, buffer.data() + at, sizeof value);
  return value;
}

// Whether any extent of the volume at `path` lies on disk `disk`; false when that cannot be
// told.
bool onDisk(const std::string& path, int disk) {
  // Access 0 is enough to query the extents and asks for no right to read or write the volume.
  HANDLE h = CreateFileW(support::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  std::vector<std::uint8_t> buffer(extentsFor16);
  bool found = false;
  // When the buffer is too small, the call still fills in the count, which sizes the next try: 20
  // extents need 488 bytes. The number of tries is bounded in case the count keeps growing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD returned = 0;
    if (DeviceIoControl(h, ioctlVolumeGetVolumeDiskExtents, nullptr, 0, buffer.data(),
                        static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
      std::uint32_t count = u32At(buffer, 0);
      // Record i ends at byte 24 * i + 32, so a count larger than the buffer holds cannot lead
      // past its end: with 392 bytes the last i is 15.
      for (std::size_t i = 0; i < count && extentSize * i + 32 <= buffer.size(); ++i) {
        if (u32At(buffer, extentsHeader + extentSize * i) == static_cast<std::uint32_t>(disk)) {
          found = true;
          break;
        }
      }
      break;
    }
    if (GetLastError() != ERROR_MORE_DATA)
      break;
    buffer.resize(u32At(buffer, 0) * extentSize + extentsHeader);
  }
  CloseHandle(h);
  return found;
}

// The volume GUID path ("\\?\Volume{...}\") mounted at `mountPoint` (such as "E:\").
bool volumeNameOf(const std::string& mountPoint, std::string& name) {
  // A volume GUID path has 49 characters and a terminating NUL, so 64 is enough.
  wchar_t buffer[64];
  if (!GetVolumeNameForVolumeMountPointW(support::widen(mountPoint).c_str(), buffer, 64)) {
    return false;
  }
  name = support::narrow(buffer);
  return true;
}

}  // namespace

support::Error winVolumes::Close(volumeHandle h) {
  if (!CloseHandle(asHandle(h)))
    return support::windowsError(GetLastError());
  return nullptr;
}

support::Error winVolumes::Dismount(volumeHandle h) {
  return control(h, fsctlDismountVolume, "FSCTL_DISMOUNT_VOLUME");
}

support::Error winVolumes::Lock(volumeHandle h) {
  return control(h, fsctlLockVolume, "FSCTL_LOCK_VOLUME");
}

support::Result<volumeHandle> winVolumes::Open(const std::string& path) {
  HANDLE h = CreateFileW(support::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE)
    return reinterpret_cast<volumeHandle>(h);
  DWORD code = GetLastError();
  if (code == ERROR_BAD_NETPATH) {
    // How the system also reports a volume that has gone.
    return support::fail(support::withCause(support::windowsError(code)->message(),
                                            support::windowsError(ERROR_PATH_NOT_FOUND)));
  }
  return support::fail(support::windowsError(code));
}

support::Result<std::vector<std::string>> winVolumes::Volumes(int disk) {
  wchar_t name[261];
  HANDLE search = FindFirstVolumeW(name, 261);
  if (search == INVALID_HANDLE_VALUE)
    return support::fail(lastErrorText("FindFirstVolumeW"));
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (;;) {
    std::string volume = support::narrow(name);
    // Every volume is noted, on this disk or not, and with its trailing backslash, because
    // volumeNameOf gives that form for the comparison below.
    seen.insert(support::toLowerAscii(volume));
    if (volume.ends_with('\\'))
      volume.pop_back();  // the device, not its root directory
    if (onDisk(volume, disk))
      paths.push_back(volume);
    if (!FindNextVolumeW(search, name, 261))
      break;
  }
  // The loop ends only when FindNextVolumeW fails, so this tells the normal end from an error; it
  // is read before FindVolumeClose can change it. On an error the paths found so far are dropped.
  DWORD code = GetLastError();
  FindVolumeClose(search);
  if (code != ERROR_NO_MORE_FILES) {
    return support::fail(
        support::errorf("FindNextVolumeW: " + support::windowsError(code)->message()));
  }
  // Bit 0 stands for A, so a mask of 0x14 means C and E.
  DWORD letters = GetLogicalDrives();
  for (int bit = 0; bit < 26; ++bit) {
    if ((letters & (1u << bit)) == 0)
      continue;
    std::string letter(1, static_cast<char>('A' + bit));
    std::string volume;
    // A letter whose volume name cannot be had is not skipped: onDisk still examines it by its
    // device path.
    if (volumeNameOf(letter + ":\\", volume) && seen.contains(support::toLowerAscii(volume))) {
      continue;  // already looked at by its GUID name
    }
    std::string path = "\\\\.\\" + letter + ":";
    if (onDisk(path, disk))
      paths.push_back(path);
  }
  return paths;
}

}  // namespace kelvane::writer
