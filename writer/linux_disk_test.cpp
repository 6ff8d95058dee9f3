/*
 * Feeds mountinfo text to diskMounts with hand-made linuxDisk values, so no card has to be
 * present. The text lists no btrfs mount, so the device number alone decides and no mount point is
 * opened. One test checks the choice and its order, the other that a bad line gives an error
 * instead of a shorter list.
 */
#include "writer/linux_disk.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace kelvane::writer {
namespace {

// A card sdb with two partitions, picked from mountinfo lines as the kernel writes them.
TEST(diskMounts, FindsTheMountsOfTheDiskAndItsPartitionsInMountOrder) {
  const linuxDisk card{"/dev/sdb", makedev(8, 16), {makedev(8, 17), makedev(8, 18)}};
  // 8:1 and 8:33 belong to other disks and drop out; \040 is mountinfo's octal escape for a space.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:18 / /media/my\\040card rw,nosuid shared:30 - ext4 /dev/sdb2 rw\n"
      "41 40 8:17 / /media/my\\040card/boot rw - vfat /dev/sdb1 rw,fmask=0022\n"
      "42 22 8:16 / /mnt/whole rw - vfat /dev/sdb rw\n"
      "43 22 8:33 / /mnt/other rw - ext4 /dev/sdc1 rw\n";
  auto mounts = diskMounts(mountinfo, card);
  ASSERT_TRUE(mounts) << mounts.error()->message();
  ASSERT_EQ(mounts->size(), 3u);
  EXPECT_EQ((*mounts)[0].point, "/media/my card");
  EXPECT_EQ((*mounts)[0].source, "/dev/sdb2");
  EXPECT_EQ((*mounts)[0].devNumber, "8:18");
  EXPECT_EQ((*mounts)[1].point, "/media/my card/boot");
  EXPECT_EQ((*mounts)[2].point, "/mnt/whole");
}

TEST(diskMounts, AMalformedLineFailsTheTable) {
  const linuxDisk card{"/dev/sdb", makedev(8, 16), {}};
  // In turn: no lone "-" before the file system type, a device number without a colon, and a line
  // cut after two fields.
  for (const char* line : {"40 22 8:18 / /media/sd rw shared:30 ext4 /dev/sdb2 rw\n",
                           "40 22 818 / /media/sd rw - ext4 /dev/sdb2 rw\n", "40 22\n"}) {
    auto mounts = diskMounts(line, card);
    ASSERT_FALSE(mounts) << line;
    EXPECT_TRUE(mounts.error()->message().starts_with("cannot read mountinfo: "))
        << mounts.error()->message();
  }
}

}  // namespace
}  // namespace kelvane::writer
