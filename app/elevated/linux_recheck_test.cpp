// The elevated writer's re-check on a Linux fixture machine: a plan edited to name the board's
// eMMC is refused as the card list refuses it.
#include <gtest/gtest.h>

#include "app/elevated/elevated.h"
#include "disk/linux.h"

namespace kelvane::app {
namespace {

namespace fs = std::filesystem;

TEST(LinuxRecheck, APlanNamingAnEmmcIsRefused) {
  const fs::path machine = fs::path(KELVANE_DISK_TESTDATA) / "board_emmc";
  deps d;
  d.enumerate = std::make_shared<disk::linuxEnum>(
      disk::linuxRoots{machine / "sys", machine / "mountinfo", machine / "swaps"});
  struct Case {
    std::string device, model;
    std::int64_t size;
  };
  const Case cases[] = {
      {"/dev/mmcblk0", "DA4064", 62537072640},
      {"/dev/mmcblk1", "8GTF4R", 7818182656},
  };
  for (const auto& c : cases) {
    plan p{.Version = planVersion,
           .Image = "/nonexistent/kelvane/image.img",
           .SHA256 = std::string(64, 'a'),
           .ImageSize = 4 << 20,
           .Device = c.device,
           .Model = c.model,
           .Size = c.size,
           .Confirm = c.model + ":" + std::to_string(c.size)};
    auto checked = recheckPlan(d, p, support::SourceFile::open);
    ASSERT_FALSE(checked) << c.device;
    EXPECT_EQ(checked.error().code, exitRefused);
    EXPECT_EQ(checked.error().err->message(), "refused " + c.device + " (" + c.model +
                                                  "): not removable media: built in (an eMMC)");
  }
}

}  // namespace
}  // namespace kelvane::app
