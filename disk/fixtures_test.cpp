// The rules applied to the query answers of realistic machines, decoded by the real parser.
#include <gtest/gtest.h>

#include "disk/testdata/fixtures.h"
#include "disk/windows.h"

namespace kelvane::disk {
namespace {

using testdata::fixture;

// An enumerator that decodes a recorded query answer.
class answerEnum : public Enumerator {
 public:
  // The member is a view and owns nothing, so the text behind the fixture has to outlive this
  // enumerator.
  explicit answerEnum(std::string_view name) : answer_(fixture(name)) {}
  // Parses the answer again on each call, so List, Resolve and a direct All each work on their own
  // records of the same machine.
  support::Result<std::vector<Device>> All() override { return parseWindows(answer_); }

 private:
  std::string_view answer_;
};

// Keeps the order of the input, so comparing the result also checks the order in which List
// returns the disks.
std::vector<std::string> pathsOf(const std::vector<Device>& devices) {
  std::vector<std::string> paths;
  for (const auto& device : devices)
    paths.push_back(device.Path);
  return paths;
}

// What each disk of a machine gets: the message of its refusal by Resolve, or "" when it
// resolves; and the message of Writable.
struct Verdict {
  // Passed to Resolve as it stands, so a row may use a short spelling such as "PhysicalDrive0"
  // while the expected message shows the canonical path.
  std::string path;
  std::string resolve;
  // Compared for disks that resolve; in a row that expects a refusal it is not looked at.
  std::string writable;
};

// Runs Resolve for each row and, where that succeeds, Writable on the record it returned. A failed
// ASSERT leaves this helper but not the test that called it, so the remaining rows are skipped
// while the caller goes on.
void expectVerdicts(Enumerator& enumerator, const std::vector<Verdict>& verdicts) {
  for (const auto& verdict : verdicts) {
    auto device = Resolve(&enumerator, verdict.path);
    if (verdict.resolve.empty()) {
      ASSERT_TRUE(device) << verdict.path << ": " << device.error()->message();
      EXPECT_EQ(support::messageOf(Writable(*device)), verdict.writable) << verdict.path;
    } else {
      ASSERT_FALSE(device) << verdict.path;
      EXPECT_EQ(device.error()->message(), verdict.resolve);
    }
  }
}

TEST(Laptop, OffersOnlyTheSdCardInTheUsbReader) {
  answerEnum laptop("laptop.json");
  auto listed = List(&laptop);
  ASSERT_TRUE(listed) << listed.error()->message();
  // Fatal, since the record at index 0 is read next.
  ASSERT_EQ(pathsOf(*listed), std::vector<std::string>{R"(\\.\PhysicalDrive1)"});
  const Device& sd = (*listed)[0];
  EXPECT_EQ(sd.Model, "Generic- SD/MMC USB Device");
  EXPECT_EQ(sd.Bus, "usb");
  // Larger than 32 bits can hold, and exact to the byte, because the confirmation text below
  // repeats the same number.
  EXPECT_EQ(sd.Size, 31914983424);
  EXPECT_EQ(sd.ConfirmString(), "Generic- SD/MMC USB Device:31914983424");
  EXPECT_EQ(Confirm("Generic- SD/MMC USB Device:31914983424", sd), nullptr);

  // Drive 1 shows that the two rules are separate: it is listed and resolves although E: is
  // mounted, and Writable alone turns it down.
  expectVerdicts(
      laptop,
      {
          {"PhysicalDrive0",
           R"(refused \\.\PhysicalDrive0 (SAMSUNG MZVL2512HCJQ-00B00): holds the running system (or that could not be ruled out): Windows runs from this disk: it holds the Windows boot volume (Get-Disk IsBoot); Windows started from its system partition (Get-Disk IsSystem); it holds the system drive (%SystemDrive%))",
           ""},
          {R"(\\.\PhysicalDrive1)", "",
           R"(refused \\.\PhysicalDrive1 (Generic- SD/MMC USB Device): has mounted volumes; eject or unmount them first: E:)"},
      });
}

TEST(Desktop, OffersTheStickAndTheSdCardNotTheDisksOrTheEmptySlot) {
  answerEnum desktop("desktop.json");
  auto listed = List(&desktop);
  ASSERT_TRUE(listed) << listed.error()->message();
  EXPECT_EQ(pathsOf(*listed),
            (std::vector<std::string>{R"(\\.\PhysicalDrive2)", R"(\\.\PhysicalDrive3)"}));
  EXPECT_EQ((*listed)[1].Bus, "sd");

  // Drive 3 passes both rules. Drive 5 is not in the enumeration, so its refusal repeats the path
  // as asked and has no model in parentheses.
  expectVerdicts(
      desktop,
      {
          {"PhysicalDrive0",
           R"(refused \\.\PhysicalDrive0 (Samsung SSD 870 EVO 500GB): holds the running system (or that could not be ruled out): Windows runs from this disk: it holds the Windows boot volume (Get-Disk IsBoot); Windows started from its system partition (Get-Disk IsSystem); it holds the system drive (%SystemDrive%))",
           ""},
          {"PhysicalDrive1",
           R"(refused \\.\PhysicalDrive1 (ST2000DM008-2FR102): not removable media)", ""},
          {"PhysicalDrive2", "",
           R"(refused \\.\PhysicalDrive2 (SanDisk Cruzer Blade USB Device): has mounted volumes; eject or unmount them first: F:)"},
          {"PhysicalDrive3", "", ""},
          {"PhysicalDrive4",
           R"(refused \\.\PhysicalDrive4 (Generic- Compact Flash USB Device): no medium inserted (size is 0))",
           ""},
          {"PhysicalDrive5", R"(refused PhysicalDrive5: not a whole disk this system enumerates)",
           ""},
      });
}

TEST(UnknownDisk, ADiskGetDiskDoesNotKnowIsTreatedAsTheSystemDisk) {
  answerEnum machine("unknown_disk.json");
  auto all = machine.All();
  ASSERT_TRUE(all) << all.error()->message();
  const Device& unknown = (*all)[1];
  EXPECT_EQ(unknown.Bus, "");
  // Size 0 and not removable would each be grounds for refusal too, yet the verdict below names
  // the system disk: that reason takes precedence.
  EXPECT_EQ(unknown.Size, 0);
  EXPECT_TRUE(unknown.System);
  EXPECT_FALSE(unknown.Removable);
  EXPECT_FALSE(unknown.ReadOnly);

  auto listed = List(&machine);
  // An empty list is a success here, unlike the failure when no disk at all is identified as the
  // system disk.
  ASSERT_TRUE(listed) << listed.error()->message();
  EXPECT_TRUE(listed->empty());
  expectVerdicts(
      machine,
      {
          {"PhysicalDrive1",
           R"(refused \\.\PhysicalDrive1 (Mass Storage Device USB Device): holds the running system (or that could not be ruled out): Windows could not say whether it runs from this disk (Get-Disk reported no boot/system status), so it is treated as the disk Windows runs from)",
           ""},
      });
}

TEST(NoSystemDisk, NothingIsOfferedOrResolved) {
  answerEnum machine("no_system.json");
  const std::string untrusted =
      "enumeration did not identify the system disk; refusing to trust it";
  auto listed = List(&machine);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error()->message(), untrusted);
  // Even the card, which on its own would be eligible.
  auto all = machine.All();
  ASSERT_TRUE(all);
  // Eligible judges a single record and knows nothing of the rest of the list, so it accepts the
  // card that List and Resolve withhold.
  EXPECT_EQ(Eligible((*all)[1]), nullptr);
  // Resolve fails with the same text as List, without the "refused PATH" form, because the
  // enumeration as a whole is rejected rather than this disk.
  expectVerdicts(machine, {{"PhysicalDrive1", untrusted, ""}});
}

}  // namespace
}  // namespace kelvane::disk
