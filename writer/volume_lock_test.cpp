/*
 * Checks the volume lock against scripted volumes and a sleep that only records its pauses, so no
 * test really waits. Each test scripts the listings and failures, calls the lock, then reads three
 * things: the returned errors, the shared event log, and what is still held or open. The expected
 * counts of attempts, listings and pauses follow from the default timing.
 */
#include <gtest/gtest.h>

#include "writer/test_fakes.h"
#include "writer/volumes.h"

namespace kelvane::writer {
namespace {

using namespace std::chrono_literals;
using testing::eventLog;
using testing::fakeClock;
using testing::fakeVolumes;
using paths = std::vector<std::string>;

// The order of the members matters: api refers to log, and the lock's sleep points to clock.
// Members are destroyed in reverse, so the lock releases its volumes while the others still exist.
// The leading colons are needed because plain `testing` is the namespace of the fakes here.
struct VolumeLock : ::testing::Test {
  eventLog log;
  std::shared_ptr<fakeVolumes> api = std::make_shared<fakeVolumes>(log);
  fakeClock clock;
  volumeLock lock{api, 3, clock.timing()};
};

TEST_F(VolumeLock, BusyVolumeIsTriedTenTimesWithNinePausesThenClosed) {
  api->listings = {paths{"V1"}};
  // Far more failures than the ten attempts, so the lock cannot succeed.
  api->lockFailures["V1"] = 1000;
  support::Error err = lock.takeAll();

  auto busy = support::as<VolumeBusyError>(err);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->Step, "lock");
  EXPECT_EQ(err->message(),
            "Windows is using a volume on the card (V1) and did not release it: close any File "
            "Explorer window or program that shows the card, then try again (FSCTL_LOCK_VOLUME: "
            "access is denied)");
  // The system error appears in the text but must not be offered as a cause.
  EXPECT_TRUE(err->causes().empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), "lock V1"), 10);
  // Nine pauses for ten attempts: there is none after the last.
  EXPECT_EQ(clock.pauses, std::vector<std::chrono::nanoseconds>(9, 500ms));
  EXPECT_EQ(log.back(), "close V1");
  EXPECT_TRUE(api->open.empty());
  EXPECT_TRUE(lock.held().empty());
}

TEST_F(VolumeLock, OpenAndDismountFailuresNameTheVolumeAndTheStep) {
  api->listings = {paths{"V1"}};
  api->openErrors["V1"] = testing::accessDenied();
  EXPECT_EQ(support::messageOf(lock.takeAll()),
            "cannot open a volume on the card (V1) to take it from Windows: " +
                testing::accessDenied()->message());

  // With the open error gone the same volume gets as far as the dismount. It can be tried again
  // because the failed take did not leave it held.
  api->openErrors.clear();
  api->dismountErrors["V1"] = support::errorf("device busy");
  EXPECT_EQ(support::messageOf(lock.takeAll()),
            "Windows could not dismount a volume on the card (V1); remove and re-insert the card, "
            "then try again (FSCTL_DISMOUNT_VOLUME: device busy)");
  EXPECT_TRUE(api->open.empty());
}

// On Linux a busy file system is named by its mount point, with the programs that use it.
TEST(VolumeBusyText, AnUnmountNamesWhoKeepsTheMountBusy) {
  // With known users the system's error text is left out of the message; the second case below,
  // without users, shows it.
  VolumeBusyError named("/media/sd/boot", "unmount", support::errorf("device or resource busy"),
                        {"4242 (bash)", "4250 (less)"});
  EXPECT_EQ(named.message(),
            "busy: /media/sd/boot is used by 4242 (bash), 4250 (less); close them, or leave that "
            "folder, then try again");
  VolumeBusyError unnamed("/media/sd", "unmount", support::errorf("device or resource busy"));
  EXPECT_EQ(unnamed.message(),
            "busy: /media/sd is in use and could not be unmounted (device or resource busy); "
            "close whatever shows the card, then try again");
}

TEST_F(VolumeLock, VolumeThatDisappearsBeforeItIsOpenedIsSkipped) {
  api->listings = {paths{"V1", "V2", "V3"}};
  // The error is wrapped in a path error, so this also checks that the not-found test sees through
  // the wrapping.
  api->openErrors["V2"] = support::pathError("open", "V2", testing::fileNotFound());
  EXPECT_EQ(lock.takeAll(), nullptr);
  ASSERT_EQ(lock.held().size(), 2u);
  EXPECT_EQ(lock.held()[0].path, "V1");
  EXPECT_EQ(lock.held()[1].path, "V3");
}

TEST_F(VolumeLock, TakeAllTwiceWithoutChangeTakesNothingTheSecondTime) {
  api->listings = {paths{"V1", "V2"}};
  ASSERT_EQ(lock.takeAll(), nullptr);
  log.clear();
  EXPECT_EQ(lock.takeAll(), nullptr);
  // One listing and nothing else: held volumes are not even opened again.
  EXPECT_EQ(log, eventLog{"list 3"});
  EXPECT_EQ(lock.held().size(), 2u);
}

TEST_F(VolumeLock, ListingFailureNamesTheDisk) {
  api->listings = {support::fail(support::errorf("FindFirstVolumeW: no more files"))};
  EXPECT_EQ(support::messageOf(lock.takeAll()),
            "cannot list the volumes on disk 3: FindFirstVolumeW: no more files");
  // The fake repeats its last listing, so this call fails too. takeNew gives up at the first
  // failed listing instead of polling on.
  EXPECT_EQ(lock.takeNew().size(), 1u);
}

TEST_F(VolumeLock, TakeNewOnACardWithoutVolumesWaitsTheWholeTimeAndTakesNothing) {
  EXPECT_TRUE(lock.takeNew().empty());
  // An empty list never counts as settled, so all 5 s / 250 ms = 20 rounds run, each with its
  // pause.
  EXPECT_EQ(std::count(log.begin(), log.end(), "list 3"), 20);
  EXPECT_EQ(clock.pauses, std::vector<std::chrono::nanoseconds>(20, 250ms));
  EXPECT_TRUE(lock.held().empty());
}

TEST_F(VolumeLock, TakeNewWaitsForTheListToSettleThenTakesItsVolumes) {
  api->listings = {paths{"V1"}};
  ASSERT_EQ(lock.takeAll(), nullptr);
  log.clear();
  // Listing 1 shows V1 and listing 2 adds V2, both with a streak of 0. Listings 3 to 6 raise it to
  // 4, and the loop ends before a sixth pause.
  api->listings = {paths{"V1"}, paths{"V1", "V2"}};  // V2 appears, then the list stays
  api->lockFailures["V1"] = 1;                       // already held: one attempt only, which fails

  auto failures = lock.takeNew();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(support::as<VolumeBusyError>(failures[0])->Volume, "V1");
  EXPECT_EQ(std::count(log.begin(), log.end(), "list 3"), 6);  // 1 + 5 equal in a row
  EXPECT_EQ(clock.pauses.size(), 5u);
  // A second attempt would succeed, as only one failure is scripted, so the count proves there was
  // no retry.
  EXPECT_EQ(std::count(log.begin(), log.end(), "lock V1"), 1);
  ASSERT_EQ(lock.held().size(), 2u);
  EXPECT_EQ(lock.held()[1].path, "V2");
}

TEST_F(VolumeLock, ReleaseClosesEveryHandleAndReportsFailuresOnePerLine) {
  // Releasing with nothing held is not an error.
  EXPECT_EQ(lock.release(), nullptr);
  api->listings = {paths{"V1", "V2", "V3"}};
  ASSERT_EQ(lock.takeAll(), nullptr);
  api->closeFails = {"V1", "V3"};
  // V2 is closed although V1 failed before it, and only the two failures are reported.
  EXPECT_EQ(support::messageOf(lock.release()),
            "close volume V1: the handle is invalid\nclose volume V3: the handle is invalid");
  EXPECT_TRUE(api->open.empty());
  EXPECT_TRUE(lock.held().empty());
}

}  // namespace
}  // namespace kelvane::writer
