#include <gtest/gtest.h>

#include "disk/windows.h"

namespace kelvane::disk {
namespace {

// The whole chain with the real PowerShell: on Windows a list of this machine's disks (only read),
// under Wine an error, as its PowerShell answers nothing. Never a half-formed list.
TEST(WindowsEnum, AnswersWithDisksOrAQueryError) {
  windowsEnum enumerator;
  auto devices = enumerator.All();
  if (!devices) {
    std::string message = devices.error()->message();
    EXPECT_TRUE(message.starts_with("powershell disk query failed: ") ||
                message == "powershell returned no output" ||
                message.starts_with("cannot parse disk list from powershell: ") ||
                message == "powershell reported a disk without an index")
        << message;
    return;
  }
  for (const auto& device : *devices)
    EXPECT_EQ(windowsCanonical(device.Path), device.Path);
}

}  // namespace
}  // namespace kelvane::disk
