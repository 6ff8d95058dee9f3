/*
 * Opens a physical drive on Windows as a write target and adds what a raw handle target lacks: an
 * identity, a size, a rescan and an offline switch, each done with control codes on the open
 * handle. OpenDevice goes through OpenDeviceNoting, which finds the disk number in the path and
 * gives openHeld a way to open the drive together with the volumes interface for that disk.
 */
#include "writer/windows_device.h"

#include <vector>

#include <fmt/format.h>

#include "disk/windows.h"
#include "writer/storage_descriptor.h"
#include "writer/windows_handle.h"

namespace kelvane::writer {
namespace {

// Disk control codes and records, as the Windows storage stack defines them (not every one is
// in the MinGW headers).
constexpr DWORD ioctlDiskUpdateProperties = 0x70140;
constexpr DWORD ioctlDiskGetDiskAttributes = 0x700F0;
constexpr DWORD ioctlDiskSetDiskAttributes = 0x7C0F4;
constexpr DWORDLONG diskAttributeOffline = 1;

// Where the header does define the code, the build checks the value above against it.
static_assert(ioctlDiskUpdateProperties == IOCTL_DISK_UPDATE_PROPERTIES);

struct getDiskAttributes {
  DWORD Version;
  DWORD Reserved1;
  DWORDLONG Attributes;
};
// The driver reads and writes these records as raw bytes, so an unexpected padding has to stop the
// build: 4 + 4 + 8 = 16.
static_assert(sizeof(getDiskAttributes) == 16);

struct setDiskAttributes {
  DWORD Version;
  BOOLEAN Persist;
  // Fills the gap after the one-byte Persist, so that Attributes starts at byte 8. The whole is 4
  // + 1 + 3 + 8 + 8 + 16 = 40 bytes.
  BYTE Reserved1[3];
  DWORDLONG Attributes;
  DWORDLONG AttributesMask;
  DWORD Reserved2[4];
};
static_assert(sizeof(setDiskAttributes) == 40);

// A physical drive, opened with system buffering, so buffers need no alignment.
class windowsDevice : public windowsHandleTarget,
                      public offliner,
                      public rescanner,
                      public identified {
 public:
  using windowsHandleTarget::windowsHandleTarget;

  // The disk number and serial of the drive this handle holds, as the enumerator's query reports
  // them.
  support::Result<std::string> identity() override {
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                         sizeof number, &returned, nullptr)) {
      return support::fail(lastErrorText("IOCTL_STORAGE_GET_DEVICE_NUMBER"));
    }
    // Asks for the standard device descriptor, a header followed by strings such as the serial, so
    // its length varies from drive to drive.
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<std::uint8_t> descriptor(4096);
    if (!DeviceIoControl(handle(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                         descriptor.data(), static_cast<DWORD>(descriptor.size()), &returned,
                         nullptr)) {
      return support::fail(lastErrorText("IOCTL_STORAGE_QUERY_PROPERTY"));
    }
    // Cut to the bytes the driver returned, so that the serial is not looked for in the unused
    // rest of the buffer.
    descriptor.resize(returned);
    return disk::windowsIdentity(number.DeviceNumber, windowsDescriptorSerial(descriptor));
  }

  support::Result<std::int64_t> Size() override { return diskLength(handle()); }

  support::Error rescan() override {
    // Makes Windows drop its cached partition table and read it again from the disk.
    DWORD returned = 0;
    if (!DeviceIoControl(handle(), ioctlDiskUpdateProperties, nullptr, 0, nullptr, 0, &returned,
                         nullptr)) {
      return lastErrorText("IOCTL_DISK_UPDATE_PROPERTIES");
    }
    return nullptr;
  }

  // Not persistent: the disk comes back online by itself when it is re-attached.
  state setOffline(bool offline) override {
    // The state is read first because the caller gets the previous one back, to know what to
    // restore. If it cannot be read, the false returned beside the error says nothing about the
    // disk.
    getDiskAttributes current{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle(), ioctlDiskGetDiskAttributes, nullptr, 0, &current, sizeof current,
                         &returned, nullptr)) {
      return {false, lastErrorText("IOCTL_DISK_GET_DISK_ATTRIBUTES")};
    }
    bool wasOffline = (current.Attributes & diskAttributeOffline) != 0;
    // Already as wanted: no change is sent, and the caller sees that there is nothing to undo.
    if (wasOffline == offline)
      return {wasOffline, nullptr};
    setDiskAttributes change{};
    // Windows expects the size of the record in Version, here 40.
    change.Version = sizeof change;
    change.Persist = FALSE;
    change.Attributes = offline ? diskAttributeOffline : 0;
    // Only bits in the mask are changed, so other attributes such as read-only stay as they are.
    // To go online, Attributes is 0 and the mask 1, which clears just the offline bit.
    change.AttributesMask = diskAttributeOffline;
    if (!DeviceIoControl(handle(), ioctlDiskSetDiskAttributes, &change, sizeof change, nullptr, 0,
                         &returned, nullptr)) {
      // Saved before the message is built, since calls made while formatting could overwrite the
      // thread's last error.
      DWORD code = GetLastError();
      return {wasOffline,
              support::errorf(fmt::format("IOCTL_DISK_SET_DISK_ATTRIBUTES (offline={}): {}",
                                          offline, support::windowsError(code)->message()))};
    }
    return {wasOffline, nullptr};
  }
};

}  // namespace

support::Result<std::unique_ptr<Target>> openPhysical(const std::string& path) {
  auto h = openReadWrite(path, 0);
  if (!h)
    return support::fail(h.error());
  return std::make_unique<windowsDevice>(*h, path);
}

Opener OpenDeviceNoting(noteSink onNote) {
  return [onNote](const std::string& path) -> support::Result<std::unique_ptr<Target>> {
    // A path without a disk number is refused before anything is opened, because the volumes to
    // hold are found by that number.
    auto disk = diskNumberOf(path);
    if (!disk)
      return support::fail(disk.error());
    // The drive is passed as a function, so openHeld decides when it is opened relative to taking
    // the volumes. That function refers to `path` and is valid only during this call. The empty
    // lockTiming stands for the defaults, such as 10 lock attempts 500 ms apart.
    return openHeld([&] { return openPhysical(path); }, std::make_shared<winVolumes>(), *disk,
                    lockTiming{}, onNote);
  };
}

support::Result<std::unique_ptr<Target>> OpenDevice(const std::string& path) {
  // An empty sink is passed, for callers that have no use for the notes.
  return OpenDeviceNoting({})(path);
}

}  // namespace kelvane::writer
