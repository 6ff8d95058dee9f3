/*
 * Checks claims on real files in a private directory, made afresh for each test, and the naming of
 * Windows claims without opening a device. claimedElsewhere() probes a path with a single try and
 * drops whatever it gains, so a probe leaves no claim behind. The tests cover other spellings of a
 * path, the passing on of a claim by moves, a path that doesn't exist, and a lock held by another
 * process.
 */
#include "writer/device_claim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "support/files.h"
#include "support/process.h"

namespace kelvane::writer {
namespace {

using namespace std::chrono_literals;
using support::fromPath;
using support::toPath;

struct DeviceClaim : ::testing::Test {
  // Declared before the paths below, since file() builds them from dir and members are initialized
  // in order.
  std::string dir = *support::makePrivateDir(*support::tempDir(), "device-claim-test-");
  std::string card = file("card.bin");
  std::string other = file("other.bin");
  ~DeviceClaim() override { support::removeAll(dir); }

  std::string file(std::string_view name) {
    std::string path = fromPath(toPath(dir) / name);
    EXPECT_EQ(support::writeNewFile(path, std::string(512, 'c'), 0600), nullptr);
    return path;
  }
  // Whether a claim on `path` is refused because another holds it.
  static bool claimedElsewhere(const std::string& path) {
    auto claim = claimDevice(path, 0ms);
    if (claim)
      return false;
    auto held = support::as<ClaimedError>(claim.error());
    // Any other error fails the test, so a claim that broke for another reason doesn't pass as
    // merely free.
    EXPECT_TRUE(held) << claim.error()->message();
    return held != nullptr;
  }
};

TEST_F(DeviceClaim, OneWriterPerCard) {
  const std::string upper = [&] {
    std::string text = card;
    for (char& c : text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  struct {
    std::string name, held, second;
    bool refused;
  } cases[] = {
      {"the same path", card, card, true},
      {"through a dot directory", card, fromPath(toPath(dir) / "." / "card.bin"), true},
      {"another card", card, other, false},
#ifdef _WIN32
      {"the path in upper case", card, upper, true},
      // Names only: no drive is opened.
      {"the drive with leading zeros", R"(\\.\PhysicalDrive99)", R"(\\.\physicaldrive0099)", true},
      {"another drive", R"(\\.\PhysicalDrive99)", R"(\\.\PhysicalDrive98)", false},
#else
      {"a link to the card", card,
       [&] {
         std::string link = fromPath(toPath(dir) / "link.bin");
         std::filesystem::create_symlink(toPath(card), toPath(link));
         return link;
       }(),
       true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // held ends with each pass of the loop, which frees the path for the next case.
    auto held = claimDevice(c.held);
    ASSERT_TRUE(held) << held.error()->message();
    EXPECT_EQ(claimedElsewhere(c.second), c.refused);
  }
  auto held = claimDevice(card);
  auto second = claimDevice(card, 0ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error()->message(), "another write to " + card + " is running");
}

TEST_F(DeviceClaim, EndsWithItsHolder) {
  std::optional<deviceClaim> kept;
  {
    auto first = claimDevice(card);
    ASSERT_TRUE(first) << first.error()->message();
    kept = std::move(*first);
  }  // the moved-from claim holds nothing to give back
  // Had the move left the handle in first as well, first's destructor would have given the claim
  // back and this would fail.
  EXPECT_TRUE(claimedElsewhere(card));

  auto onOther = claimDevice(other);
  ASSERT_TRUE(onOther);
  *kept = std::move(*onOther);  // gives the card back, takes the other over
  EXPECT_FALSE(claimedElsewhere(card));
  EXPECT_TRUE(claimedElsewhere(other));
  kept.reset();
  EXPECT_FALSE(claimedElsewhere(other));
}

#ifndef _WIN32
TEST_F(DeviceClaim, AMissingCardIsNoClaimOfAnother) {
  const std::string missing = fromPath(toPath(dir) / "missing.bin");
  // The default patience costs no time here: an error other than ClaimedError is returned from the
  // first try.
  auto claim = claimDevice(missing);
  ASSERT_FALSE(claim);
  EXPECT_TRUE(support::isNotFound(claim.error()));
  EXPECT_FALSE(support::as<ClaimedError>(claim.error()));
  EXPECT_TRUE(claim.error()->message().starts_with("open " + missing + ": "));
}
#endif

#ifndef _WIN32
// udev takes a shared flock on a disk for a moment after an event: the claim waits for it, and a
// holder that stays longer than the claim's patience is named as a program other than this one.
TEST_F(DeviceClaim, WaitsForAnotherProgramThenCallsTheCardBusy) {
  struct {
    const char* name;
    const char* hold;  // seconds the other program keeps its lock
    std::chrono::milliseconds patience;
    bool claimed;
  } cases[] = {
      {"released in time", "0.5", 5s, true},
      {"held too long", "3", 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ready = fromPath(toPath(dir) / "ready");
    // Left over from the case before, the file would end the wait below before the lock is taken.
    std::filesystem::remove(toPath(ready));
    // The path in ready becomes the script's $0. flock runs the script only once it has the lock,
    // so the file appears when the card is already held.
    const std::string script = std::string(R"(touch "$0"; sleep )") + c.hold;
    ASSERT_EQ(support::startInBackground({"flock", {"--shared", card, "sh", "-c", script, ready}}),
              nullptr);
    while (!std::filesystem::exists(toPath(ready)))
      std::this_thread::sleep_for(10ms);
    auto claim = claimDevice(card, c.patience);
    EXPECT_EQ(bool(claim), c.claimed) << (claim ? "" : claim.error()->message());
    if (!c.claimed && !claim) {
      auto held = support::as<ClaimedError>(claim.error());
      ASSERT_TRUE(held);
      EXPECT_FALSE(held->ByThisProgram);
      EXPECT_EQ(claim.error()->message(), card + " is busy: another program is using it");
      // About 2.7 of the 3 seconds remain after the 300 ms spent waiting, which this patience
      // covers.
      EXPECT_TRUE(claimDevice(card, 5s)) << "the card is free once the other program ends";
    }
  }
}
#endif

TEST(WindowsClaimName, OneNamePerDiskOrPath) {
  const std::string drive7 = windowsClaimName(R"(\\.\PHYSICALDRIVE7)");
  // diskNumberOf() reads 007 as 7 and ignores case, so these spellings give one canonical path to
  // hash; 70 is a disk of its own.
  EXPECT_EQ(windowsClaimName(R"(\\.\PHYSICALDRIVE007)"), drive7);
  EXPECT_EQ(windowsClaimName(R"(\\.\PhysicalDrive7)"), drive7);
  EXPECT_NE(windowsClaimName(R"(\\.\PHYSICALDRIVE70)"), drive7);
  EXPECT_NE(windowsClaimName(R"(C:\CARDS\DRIVE1.IMG)"), windowsClaimName(R"(C:\CARDS\DRIVE2.IMG)"));

  // In the Global namespace, with no other backslash, and short whatever the path.
  const std::string name = windowsClaimName(R"(C:\)" + std::string(1000, 'A'));
  EXPECT_TRUE(name.starts_with("Global\\")) << name;
  // The search starts at 7, just past the prefix and its backslash.
  EXPECT_EQ(name.find('\\', 7), std::string::npos) << name;
  // The name has 94 characters for any path: 30 of fixed text and 64 of hash.
  EXPECT_LT(name.size(), 260u);
}

}  // namespace
}  // namespace kelvane::writer
