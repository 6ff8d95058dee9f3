#include "writer/windows_device.h"

#include <gtest/gtest.h>

namespace kelvane::writer {
namespace {

// Only a drive that cannot exist is ever opened here: on a real system (and under Wine run as
// root) low-numbered drives are real disks.
TEST(OpenPhysical, MissingDriveGivesTheNotFoundCondition) {
  auto drive = openPhysical("\\\\.\\PhysicalDrive99");
  ASSERT_FALSE(drive);
  EXPECT_TRUE(support::isNotFound(drive.error())) << drive.error()->message();
  EXPECT_TRUE(drive.error()->message().starts_with("open \\\\.\\PhysicalDrive99: "));
  EXPECT_NE(support::as<support::PathError>(drive.error()), nullptr);
}

}  // namespace
}  // namespace kelvane::writer
