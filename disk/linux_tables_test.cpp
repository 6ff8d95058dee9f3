/*
 * Feeds literal table texts to parseMountinfo and parseSwaps and compares what comes back with the
 * expected entries or error. Each parser takes the whole table as one text, so the cases need no
 * Linux system underneath. A table without entries must give an empty list, while a single bad
 * line must refuse the whole table.
 */
#include <gtest/gtest.h>

#include "disk/linux.h"

namespace kelvane::disk {
namespace {

TEST(ParseMountinfo, ReadsTheFieldsAroundTheOptionalOnesAndDecodesEscapes) {
  // The lines carry one, two and no optional fields before the lone hyphen, so the type and source
  // cannot be read from fixed columns.
  auto mounts = parseMountinfo(
      "27 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
      "28 27 0:33 /home /home rw shared:40 master:2 - btrfs /dev/nvme0n1p3 rw,subvol=/home\n"
      "91 24 8:33 / /media/ben/NO\\040NAME\\011\\134x rw - vfat /dev/sdc1 rw\n"
      "92 24 8:34 / /mnt/no-optional-fields rw - vfat /dev/my\\040card\n");
  ASSERT_TRUE(mounts) << mounts.error()->message();
  ASSERT_EQ(mounts->size(), 4u);
  EXPECT_EQ((*mounts)[0].id, 27);
  EXPECT_EQ((*mounts)[0].devNumber, "259:2");
  EXPECT_EQ((*mounts)[0].point, "/");
  EXPECT_EQ((*mounts)[0].fsType, "ext4");
  EXPECT_EQ((*mounts)[0].source, "/dev/nvme0n1p2");
  EXPECT_EQ((*mounts)[1].devNumber, "0:33");
  EXPECT_EQ((*mounts)[1].fsType, "btrfs");
  // \040 is a space, \011 a tab and \134 a backslash; the x after the last one must stay outside
  // the escape.
  EXPECT_EQ((*mounts)[2].point, "/media/ben/NO NAME\t\\x");
  EXPECT_EQ((*mounts)[3].point, "/mnt/no-optional-fields");
  EXPECT_EQ((*mounts)[3].source, "/dev/my card");
  EXPECT_TRUE(parseMountinfo("")->empty());
}

TEST(ParseMountinfo, RefusesLinesItCannotRead) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Of the escapes, \04 is a digit short, \089 has digits outside octal, \400 is 256 and fits no
  // byte, and the last backslash has nothing after it. The expected texts double the backslash
  // because the message quotes the field in escaped form.
  const Case cases[] = {
      {"27 1 8:1 / / rw ext4 /dev/sda1 rw",
       R"(line 2: not a mount: too few fields, or no " - " before the file system)"},
      {"27 1 8:1 / / - ext4 /dev/sda1 rw",
       R"(line 2: not a mount: too few fields, or no " - " before the file system)"},
      {"27 1 8:1 / / rw -",
       R"(line 2: not a mount: too few fields, or no " - " before the file system)"},
      {"27 1 8:1 / / rw - ext4",
       R"(line 2: not a mount: too few fields, or no " - " before the file system)"},
      {"27 1 8-1 / / rw - ext4 /dev/sda1 rw", R"(line 2: "8-1" is not a device number)"},
      {"2x 1 8:1 / / rw - ext4 /dev/sda1 rw", R"(line 2: "2x" is not a mount id)"},
      {"27 1 :1 / / rw - ext4 /dev/sda1 rw", R"(line 2: ":1" is not a device number)"},
      {"27 1 8:1 / /media/a\\04 rw - ext4 /dev/sda1 rw",
       R"(line 2: "/media/a\\04" holds a backslash that is not an octal escape)"},
      {"27 1 8:1 / /media/a\\089 rw - ext4 /dev/sda1 rw",
       R"(line 2: "/media/a\\089" holds a backslash that is not an octal escape)"},
      {"27 1 8:1 / /media/a\\400 rw - ext4 /dev/sda1 rw",
       R"(line 2: "/media/a\\400" holds a backslash that is not an octal escape)"},
      {"27 1 8:1 / / rw - ext4 /dev/sda\\ rw",
       R"(line 2: "/dev/sda\\" holds a backslash that is not an octal escape)"},
  };
  for (const auto& c : cases) {
    auto mounts = parseMountinfo("21 1 0:20 / /proc rw - proc proc rw\n" + c.line + "\n");
    ASSERT_FALSE(mounts) << c.line;
    EXPECT_EQ(mounts.error()->message(), c.error);
  }
}

TEST(ParseSwaps, ReadsDevicesAndFiles) {
  auto swaps = parseSwaps(
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/dm-2                               partition\t1048572\t\t0\t\t-2\n"
      "/swap\\040file                             file\t\t2097148\t\t0\t\t-3\n");
  ASSERT_TRUE(swaps) << swaps.error()->message();
  ASSERT_EQ(swaps->size(), 2u);
  EXPECT_EQ((*swaps)[0].name, "/dev/dm-2");
  EXPECT_FALSE((*swaps)[0].file);
  EXPECT_EQ((*swaps)[1].name, "/swap file");
  EXPECT_TRUE((*swaps)[1].file);
  EXPECT_TRUE(parseSwaps("Filename\tType\tSize\tUsed\tPriority\n")->empty());

  // The first two texts put a device row where the header belongs; the third has a header, but \9
  // is no octal escape.
  for (std::string_view bad :
       {"/dev/sda2\n", "/dev/sda2 disk 1 0 -2\n", "Filename\n/x\\9 file\n"}) {
    EXPECT_FALSE(parseSwaps(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvane::disk
