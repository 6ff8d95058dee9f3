/*
 * Runs openHeld() and the target it returns against a fake drive and fake volumes that append to
 * one shared log, so the order of calls across both can be compared as a single list. The tests
 * open a target through the fixture, often clear the log, then act and compare what was added.
 * Failures of the drive are injected through a raw pointer that exists only once the opener has
 * run. A table test at the end checks diskNumberOf() on its own.
 */
#include "writer/held_target.h"

#include <gtest/gtest.h>

#include "writer/test_fakes.h"

namespace kelvane::writer {
namespace {

using testing::eventLog;
using testing::fakeDrive;
using testing::fakeVolumes;
using paths = std::vector<std::string>;

// `log` stands before `api` because members are initialised in order and the fake volumes are
// built with it. The note callback captures the fixture, so a target must not outlive it.
struct HeldTarget : ::testing::Test {
  eventLog log;
  std::shared_ptr<fakeVolumes> api = std::make_shared<fakeVolumes>(log);
  fakeDrive* drive = nullptr;  // owned by the opened target
  testing::fakeClock clock;
  std::vector<support::Error> noted;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4096, 7);

  // The drive is offline already when `offline` is set.
  support::Result<std::unique_ptr<Target>> open(bool offline = false) {
    // The opener captures `offline` by reference, so it has to run before this function returns.
    // After a failed open, `drive` must not be used: its owner has been given back.
    return openHeld(
        [&]() -> support::Result<std::unique_ptr<Target>> {
          auto made = std::make_unique<fakeDrive>(log);
          made->offline = offline;
          // Taken before the return moves ownership into the result.
          drive = made.get();
          log.push_back("drive open");
          return made;
        },
        api, 2, clock.timing(), [this](const support::Error& err) { noted.push_back(err); });
  }
};

TEST_F(HeldTarget, TakesVolumesThenTheDiskAndGivesThemBackInTheReverseOrder) {
  api->listings = {paths{"V1"}};
  auto target = open();
  ASSERT_TRUE(target) << target.error()->message();
  EXPECT_EQ(log, (eventLog{"drive open", "list 2", "open V1", "lock V1", "dismount V1",
                           "drive offline"}));
  log.clear();
  dynamic_cast<headLastTarget&>(**target).HeadWritten();  // offline: the system sees nothing
  EXPECT_EQ((*target)->Close(), nullptr);
  // The exact match also proves that HeadWritten() logged nothing. Going online is a call on the
  // drive, so it has to come before the drive is closed.
  EXPECT_EQ(log, (eventLog{"drive online", "drive close", "close V1"}));
}

TEST_F(HeldTarget, OpenFailuresGiveEverythingBackAndSayNothingWasWritten) {
  auto missing = support::pathError("open", "\\\\.\\PhysicalDrive2", testing::fileNotFound());
  auto unopened =
      openHeld([&]() -> support::Result<std::unique_ptr<Target>> { return support::fail(missing); },
               api, 2, clock.timing());
  ASSERT_FALSE(unopened);
  // The opener's own error comes back without the suffix, and the empty log shows that no volume
  // was listed before the drive was open.
  EXPECT_EQ(unopened.error(), missing);
  EXPECT_TRUE(log.empty());

  api->listings = {paths{"V1", "V2"}};
  api->lockFailures["V2"] = 1000;
  auto busy = open();
  ASSERT_FALSE(busy);
  EXPECT_NE(support::as<VolumeBusyError>(busy.error()), nullptr);
  EXPECT_TRUE(busy.error()->message().ends_with("; nothing was written"));
  // V1 was already taken when V2 refused its lock, so it must be released too, here ahead of the
  // drive.
  EXPECT_EQ(std::vector(log.end() - 2, log.end()), (eventLog{"close V1", "drive close"}));
  EXPECT_TRUE(api->open.empty());

  log.clear();
  api->lockFailures.clear();
  // The fixture's open() does not fit here: the error must be in the fake before openHeld() asks
  // it to go offline, which happens within the same call.
  auto refused = openHeld(
      [&]() -> support::Result<std::unique_ptr<Target>> {
        auto made = std::make_unique<fakeDrive>(log);
        made->offlineError = support::errorf("IOCTL_DISK_SET_DISK_ATTRIBUTES (offline=true): no");
        return made;
      },
      api, 2, clock.timing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->message(),
            "Windows would not take the card offline for the write, so it could change the card "
            "while it is written and read back (IOCTL_DISK_SET_DISK_ATTRIBUTES (offline=true): "
            "no); nothing was written");
  EXPECT_EQ(std::vector(log.end() - 3, log.end()),
            (eventLog{"close V1", "close V2", "drive close"}));
}

TEST_F(HeldTarget, PermissionRefusedWriteIsRetriedOnceAfterTheNewVolumesAreTaken) {
  auto denied = support::pathError("write", "\\\\.\\PhysicalDrive2", testing::accessDenied());
  struct {
    const char* name;
    std::vector<support::Error> writes;  // answers of the drive's writes
    bool volumeBusy;
    std::string error;  // empty for success
  } cases[] = {
      {"taken, then written", {denied, nullptr}, false, ""},
      {"refused again",
       {denied, denied},
       false,
       denied->message() + " (refused again after the card's volumes were locked and dismounted)"},
      {"volume cannot be taken",
       {denied},
       true,
       denied->message() + " (Windows mounted a volume on the card during the write, and it "
                           "could not be taken back: cannot open a volume on the card (V9) to "
                           "take it from Windows: busy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The first listing answers the open and finds nothing; the second answers the one made after
    // the refused write.
    api->listings = {paths{}, paths{"V9"}};  // V9 is mounted during the write
    // The fake volumes are shared by all rows, so the busy V9 of one row must not leak into the
    // next.
    api->openErrors.clear();
    if (c.volumeBusy)
      api->openErrors["V9"] = support::errorf("busy");
    auto target = open();
    ASSERT_TRUE(target);
    // Set only now because each open makes a new fake drive. The last row needs a single answer,
    // since no second write follows when V9 cannot be taken.
    drive->writeErrors.assign(c.writes.begin(), c.writes.end());
    log.clear();

    IoResult wrote = (*target)->WriteAt(bytes, 8192);
    EXPECT_EQ(support::messageOf(wrote.err), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(wrote.count, bytes.size());
      // The retry sends the whole buffer to the same offset, 8192, and only after V9 is locked and
      // dismounted.
      EXPECT_EQ(log, (eventLog{"drive write 8192", "list 2", "open V9", "lock V9", "dismount V9",
                               "drive write 8192"}));
    } else {
      EXPECT_TRUE(support::isPermission(wrote.err));  // the drive's error stays the cause
    }
    (*target)->Close();
  }
}

TEST_F(HeldTarget, OtherWriteErrorsAreNotRetried) {
  auto target = open();
  ASSERT_TRUE(target);
  auto failed = support::pathError("write", "\\\\.\\PhysicalDrive2", support::windowsError(31));
  drive->writeErrors = {failed};
  log.clear();
  IoResult wrote = (*target)->WriteAt(bytes, 0);
  EXPECT_EQ(wrote.err, failed);
  // A single write and no "list 2": an error other than a permission refusal does not even look
  // for new volumes.
  EXPECT_EQ(log, eventLog{"drive write 0"});
}

TEST_F(HeldTarget, AlreadyOfflineDiskStaysOfflineAndItsNewVolumesAreTaken) {
  auto target = open(true);
  ASSERT_TRUE(target);
  // Given after the open, so V5 counts as a volume that appeared once the partition table was
  // written.
  api->listings = {paths{"V5"}};
  log.clear();
  dynamic_cast<headLastTarget&>(**target).HeadWritten();
  // The rescan comes first because the new volumes can be listed only after it. A disk that was
  // taken offline by the target itself gets no rescan.
  EXPECT_EQ(log.front(), "drive rescan");
  EXPECT_EQ(std::count(log.begin(), log.end(), "lock V5"), 1);
  EXPECT_TRUE(dynamic_cast<heldTarget&>(**target).notes().empty());

  log.clear();
  EXPECT_EQ((*target)->Close(), nullptr);
  // No "drive online" here: the target restores only a state that it changed itself.
  EXPECT_EQ(log, (eventLog{"drive close", "close V5"}));
  EXPECT_TRUE(drive->offline);
}

TEST_F(HeldTarget, CloseJoinsItsErrorsOnePerLineAndKeepsTheRestAsNotes) {
  api->listings = {paths{"V1"}};
  auto target = open();
  ASSERT_TRUE(target);
  auto& held = dynamic_cast<heldTarget&>(**target);
  drive->closeError = support::errorf("close \\\\.\\PhysicalDrive2: the device is not ready");
  // Set after the open, so that going offline succeeded and only the way back online fails.
  drive->offlineError = support::errorf("IOCTL_DISK_SET_DISK_ATTRIBUTES (offline=false): no");
  api->closeFails = {"V1"};

  EXPECT_EQ(support::messageOf(held.Close()),
            "close \\\\.\\PhysicalDrive2: the device is not ready\n"
            "close volume V1: the handle is invalid");
  // The failure to come back online is missing from Close()'s result and is kept as a note, which
  // the callback received as well.
  ASSERT_EQ(held.notes().size(), 1u);
  EXPECT_EQ(held.notes()[0], drive->offlineError);
  EXPECT_EQ(noted, held.notes());
}

// The path must match as a whole, so a trailing space or another prefix is refused. 99999999999
// has the right form but exceeds a 32-bit int, hence its different message.
TEST(DiskNumberOf, AcceptsOnlyWholePhysicalDrivePaths) {
  struct {
    std::string path;
    int disk;  // -1 when refused
    std::string error;
  } cases[] = {
      {"\\\\.\\physicaldrive2", 2, ""},
      {"\\\\.\\PhysicalDrive007", 7, ""},
      {"\\\\.\\PhysicalDrive", -1, "\\\\.\\PhysicalDrive is not a \\\\.\\PhysicalDriveN path"},
      {"\\\\.\\PhysicalDrive2 ", -1, "\\\\.\\PhysicalDrive2  is not a \\\\.\\PhysicalDriveN path"},
      {"PhysicalDrive2", -1, "PhysicalDrive2 is not a \\\\.\\PhysicalDriveN path"},
      {"\\\\?\\PhysicalDrive2", -1, "\\\\?\\PhysicalDrive2 is not a \\\\.\\PhysicalDriveN path"},
      {"\\\\.\\PhysicalDrive99999999999", -1,
       "\\\\.\\PhysicalDrive99999999999: bad disk number: 99999999999 is out of range"},
  };
  for (const auto& c : cases) {
    auto disk = diskNumberOf(c.path);
    EXPECT_EQ(disk.value_or(-1), c.disk) << c.path;
    EXPECT_EQ(disk ? "" : disk.error()->message(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace kelvane::writer
