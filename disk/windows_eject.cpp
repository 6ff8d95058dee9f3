// clang-format off
#include <windows.h>
#include <initguid.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>
// clang-format on

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "disk/windows.h"
#include "support/text.h"

namespace kelvane::disk {

namespace {

// How far above the disk a removable device is looked for: a USB reader's disk sits below its
// mass-storage device, which sits below the USB device.
constexpr int removableDepth = 3;

// unique_ptr skips its deleter only for null. INVALID_HANDLE_VALUE is not null, so it must be
// released before the pointer goes out of scope.
struct handleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using handle = std::unique_ptr<void, handleCloser>;

struct deviceListCloser {
  void operator()(HDEVINFO list) const { SetupDiDestroyDeviceInfoList(list); }
};
using deviceList = std::unique_ptr<void, deviceListCloser>;

// The storage number of the device at `path`, asked through a handle with no access rights,
// which any user may open.
std::optional<STORAGE_DEVICE_NUMBER> storageNumber(const std::wstring& path) {
  handle device(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (device.get() == INVALID_HANDLE_VALUE) {
    // Gives up the invalid value so that CloseHandle is not called on it.
    device.release();
    return std::nullopt;
  }
  STORAGE_DEVICE_NUMBER number{};
  DWORD got = 0;
  if (!DeviceIoControl(device.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                       sizeof number, &got, nullptr))
    return std::nullopt;
  return number;
}

// Device numbers are unique only within a device type, so both must agree. The partition number is
// left out, as it says nothing about which disk it is.
bool sameDisk(const STORAGE_DEVICE_NUMBER& a, const STORAGE_DEVICE_NUMBER& b) {
  return a.DeviceType == b.DeviceType && a.DeviceNumber == b.DeviceNumber;
}

// The device node of the disk interface whose storage number is `wanted`.
std::optional<DEVINST> diskNode(const STORAGE_DEVICE_NUMBER& wanted) {
  // Lists only disks that are present now. Each one is opened to ask its storage number, which
  // links the path's disk to a device node.
  deviceList disks(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (disks.get() == INVALID_HANDLE_VALUE) {
    disks.release();
    return std::nullopt;
  }
  SP_DEVICE_INTERFACE_DATA entry{};
  entry.cbSize = sizeof entry;
  for (DWORD index = 0;
       SetupDiEnumDeviceInterfaces(disks.get(), nullptr, &GUID_DEVINTERFACE_DISK, index, &entry);
       ++index) {
    DWORD size = 0;
    // This call is expected to fail; it only reports how many bytes the variable-length detail
    // needs.
    SetupDiGetDeviceInterfaceDetailW(disks.get(), &entry, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
      continue;
    std::vector<std::uint8_t> memory(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(memory.data());
    // Must be the size of the fixed structure, not of the whole buffer, or the next call rejects
    // it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA node{};
    node.cbSize = sizeof node;
    // Fills in both the path to open and the device node to return.
    if (!SetupDiGetDeviceInterfaceDetailW(disks.get(), &entry, detail, size, nullptr, &node))
      continue;
    auto number = storageNumber(detail->DevicePath);
    // A disk that cannot be asked is passed over, so it does not end the search.
    if (number && sameDisk(*number, wanted))
      return node.DevInst;
  }
  return std::nullopt;
}

// A node whose capabilities cannot be read counts as not removable.
bool removable(DEVINST node) {
  ULONG capabilities = 0;
  ULONG size = sizeof capabilities;
  return CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_CAPABILITIES, nullptr, &capabilities, &size,
                                           0) == CR_SUCCESS &&
         (capabilities & CM_DEVCAP_REMOVABLE) != 0;
}

// The disk's node, or the nearest one above it that Windows can remove.
std::optional<DEVINST> removableNode(DEVINST disk) {
  DEVINST node = disk;
  // Looks at up to four nodes: the disk itself and three levels above it. The nearest match is
  // taken, so no more of the device tree than necessary is removed.
  for (int up = 0; up <= removableDepth; ++up) {
    if (removable(node))
      return node;
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
      return std::nullopt;
    node = parent;
  }
  return std::nullopt;
}

}  // namespace

// Goes from path to storage number, to the disk's node, to the nearest removable node, and asks
// Windows to eject that one. Each step needs the result of the one before and has its own message.
// Null means success.
support::Error windowsEject(const std::string& path) {
  auto number = storageNumber(support::widen(path));
  if (!number) {
    return support::wrap(support::lastSystemError(),
                         fmt::format("The card was not ejected: {} cannot be asked", path));
  }
  auto disk = diskNode(*number);
  if (!disk)
    return support::errorf(fmt::format("The card was not ejected: Windows lists no {}.", path));
  auto node = removableNode(*disk);
  if (!node) {
    return support::errorf(
        "The card was not ejected: Windows offers no safe removal for its reader. Eject it with "
        "the taskbar's Safely Remove Hardware icon.");
  }
  // Starts as "unknown", so a different value afterwards shows that Windows gave a reason.
  PNP_VETO_TYPE veto = PNP_VetoTypeUnknown;
  wchar_t vetoName[MAX_PATH] = {};
  CONFIGRET result = CM_Request_Device_EjectW(*node, &veto, vetoName, MAX_PATH, 0);
  // Checked before the result code because it says more. The outcome may still be null, since
  // windowsEjectVeto treats a card that is already gone as success.
  if (veto != PNP_VetoTypeUnknown)
    return windowsEjectVeto(veto, support::narrow(vetoName));
  if (result != CR_SUCCESS) {
    return support::errorf(
        fmt::format("The card was not ejected: Windows refused (configuration error {}).",
                    static_cast<unsigned>(result)));
  }
  return nullptr;
}

}  // namespace kelvane::disk
