// The volume calls under Wine on the mounted partition, \\.\X:, with its mount checked from
// Linux. Wine lists volumes, locks (a stub that succeeds) and dismounts for real, but cannot
// tell which disk a volume lies on.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <iostream>

#include "support/text.h"
#include "tests/wine_device/probe.h"
#include "writer/windows_device.h"

namespace kelvane::writer::wineprobe {
namespace {

// Every volume name the system lists, straight from its calls.
std::vector<std::string> systemVolumes() {
  std::vector<std::string> names;
  wchar_t name[261];
  HANDLE search = FindFirstVolumeW(name, 261);
  if (search == INVALID_HANDLE_VALUE)
    return names;
  do {
    names.push_back(support::narrow(name));
  } while (FindNextVolumeW(search, name, 261));
  FindVolumeClose(search);
  return names;
}

// The system error of asking for the disk extents of `path`; 0 when it answers.
DWORD extentsError(const std::string& path) {
  HANDLE h = CreateFileW(support::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return GetLastError();
  VOLUME_DISK_EXTENTS extents{};
  DWORD returned = 0;
  DWORD code = 0;
  if (!DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                       sizeof extents, &returned, nullptr)) {
    code = GetLastError();
  }
  CloseHandle(h);
  return code;
}

TEST(WineVolumes, ListingFindsTheVolumeButWineCannotPlaceItOnItsDisk) {
  wchar_t name[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"X:\\", name, 64)) << GetLastError();
  const auto listed = systemVolumes();
  EXPECT_NE(std::ranges::find(listed, support::narrow(name)), listed.end())
      << support::narrow(name) << " is not listed";

  ASSERT_EQ(extentsError(volume), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  auto onDisk = winVolumes().Volumes(1);
  ASSERT_TRUE(onDisk) << onDisk.error()->message();
  EXPECT_TRUE(onDisk->empty());
  std::cout << "NOTE: Wine lists " << listed.size()
            << " volumes, X: among them, but answers IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with "
               "error 50: winVolumes finds no volume on disk 1 although X: lies on it, so the "
               "volume lock is run on \\\\.\\X: by its path\n";
}

TEST(WineVolumes, TakingTheVolumeDismountsItAndReleasingClosesIt) {
  ASSERT_EQ(askLinux({"mounted"}), "ok");
  volumeLock vols(std::make_shared<winVolumes>(), 1, lockTiming{});
  // Open, FSCTL_LOCK_VOLUME and FSCTL_DISMOUNT_VOLUME; the handle stays open.
  ASSERT_EQ(support::messageOf(vols.take(volume, 1)), "");
  ASSERT_EQ(vols.held().size(), 1u);
  EXPECT_EQ(askLinux({"unmounted"}), "ok");
  EXPECT_EQ(support::messageOf(vols.release()), "");
  EXPECT_TRUE(vols.held().empty());
  EXPECT_EQ(askLinux({"unmounted"}), "ok");
}

}  // namespace
}  // namespace kelvane::writer::wineprobe
