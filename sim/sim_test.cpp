#include "sim/sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/elevated/elevate.h"
#include "app/elevated/plan.h"
#include "image/signing_test.h"
#include "image/testing/proof_of_file.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sha256.h"
#include "support/text.h"
#include "writer/held_target.h"
#include "writer/write.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvane::sim {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t cardSize = 16 * MiB;

// One disk of the query's answer: a system disk at 0 and cards from 1 on.
std::string diskJSON(int index, std::int64_t size, std::string_view letters = "") {
  if (index == 0) {
    return R"({"Index":0,"Model":"Boot SSD","InterfaceType":"IDE","MediaType":"Fixed hard disk )"
           R"(media","PNPDeviceID":"SCSI\\DISK&VEN_X\\1","BusType":"SATA","ExactSize":500107862016,)"
           R"("IsBoot":true,"IsSystem":true,"IsReadOnly":false,"BootPartition":true,)"
           R"("HoldsSystemDrive":true,"Letters":["C:"],"DriveTypes":[3]})";
  }
  std::string types = letters.empty() ? "" : "2";
  return fmt::format(
      R"({{"Index":{},"Model":"SDHC Card","InterfaceType":"SCSI","MediaType":"Removable Media",)"
      R"("PNPDeviceID":"SD\\VID_03\\{}","BusType":"SD","ExactSize":{},"IsBoot":false,)"
      R"("IsSystem":false,"IsReadOnly":false,"BootPartition":false,"HoldsSystemDrive":false,)"
      R"("Letters":[{}],"DriveTypes":[{}]}})",
      index, index, size, letters.empty() ? "" : fmt::format(R"("{}")", letters), types);
}

class simDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = *support::makePrivateDir(*support::tempDir(), "sim-test-");
    disks({diskJSON(0, 0), diskJSON(1, cardSize)});
    resize(cardFile(dir, 1), cardSize);
  }
  void TearDown() override { support::removeAll(dir); }

  void put(std::string_view name, std::string_view content) {
    std::ofstream(support::toPath(simFile(dir, name)), std::ios::binary | std::ios::trunc)
        << content;
  }
  void disks(const std::vector<std::string>& entries, std::string_view name = disksFile) {
    std::string text = "[";
    for (const auto& e : entries)
      text += (text.size() > 1 ? "," : "") + e;
    put(name, text + "]");
  }
  static void resize(const std::string& path, std::int64_t size) {
    std::ofstream(support::toPath(path), std::ios::binary | std::ios::app).close();
    fs::resize_file(support::toPath(path), static_cast<std::uintmax_t>(size));
  }
  bytes card() const {
    bytes content(fs::file_size(support::toPath(cardFile(dir, 1))));
    std::ifstream in(support::toPath(cardFile(dir, 1)), std::ios::binary);
    in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return content;
  }
  std::unique_ptr<writer::Target> openDrive1() {
    auto opened = cardOpener(
        dir, std::make_shared<fileEnum>(simFile(dir, disksFile)))("\\\\.\\PhysicalDrive1");
    EXPECT_TRUE(opened) << opened.error()->message();
    return opened ? std::move(*opened) : nullptr;
  }

  std::string dir;
};

TEST_F(simDir, theDiskListIsReadAgainOnEveryLook) {
  fileEnum disksNow(simFile(dir, disksFile));
  auto first = disksNow.All();
  ASSERT_TRUE(first) << first.error()->message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].Path, "\\\\.\\PhysicalDrive1");
  EXPECT_EQ((*first)[1].Size, cardSize);

  disks({diskJSON(0, 0), diskJSON(1, 2 * cardSize)});  // the card was swapped for a bigger one
  EXPECT_EQ((*disksNow.All())[1].Size, 2 * cardSize);

  put(disksFile, "[{\"Index\":");
  EXPECT_FALSE(disksNow.All());
  fs::remove(support::toPath(simFile(dir, disksFile)));
  auto gone = disksNow.All();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(support::isNotFound(gone.error()));
}

TEST_F(simDir, anEjectedCardLeavesTheDiskList) {
  disks({diskJSON(0, 0), diskJSON(1, cardSize), diskJSON(11, cardSize)});
  fileEnum disksNow(simFile(dir, disksFile), simFile(dir, ejectedFile));
  EXPECT_EQ(disksNow.All()->size(), 3u);  // no card ejected yet
  ASSERT_FALSE(ejectCard(dir, "\\\\.\\physicaldrive1"));
  auto left = disksNow.All();
  ASSERT_TRUE(left) << left.error()->message();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[1].Path, "\\\\.\\PhysicalDrive11");  // a longer path is another disk
}

TEST_F(simDir, switchesAreReadAndCheckedWhenACardIsOpened) {
  struct {
    std::string_view name, content;
    bool ok;
    std::string_view inError;
  } cases[] = {
      {failWriteSwitch, " 8388608\n", true, ""},
      {failWriteSwitch, "-1", false, "fail-write-at: want a whole number from 0 to"},
      {failWriteSwitch, "8M", false, "got \"8M\""},
      {slowSwitch, "250", true, ""},
      {slowSwitch, "60001", false, "slow-writes: want a whole number from 0 to 60000"},
      {slowVerifySwitch, "40", true, ""},
      {slowVerifySwitch, "-4", false, "slow-verify: want a whole number from 0 to 60000"},
      {denyOnceSwitch, "", true, ""},
      {wrapSwitch, "8388608", true, ""},
      {wrapSwitch, "0", false, "wrap-at: want a whole number from 512 to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.name, support::quote(c.content)));
    put(c.name, c.content);
    auto f = readFaults(dir);
    EXPECT_EQ(bool(f), c.ok);
    if (!f) {
      EXPECT_NE(f.error()->message().find(c.inError), std::string::npos) << f.error()->message();
    }
    fs::remove(support::toPath(simFile(dir, c.name)));
  }

  put(failWriteSwitch, "8388608");
  put(slowSwitch, "250");
  put(slowVerifySwitch, "40");
  put(denyOnceSwitch, "");
  auto all = readFaults(dir);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->failAt, 8388608);
  EXPECT_EQ(all->slow, std::chrono::milliseconds(250));
  EXPECT_EQ(all->slowVerify, std::chrono::milliseconds(40));
  EXPECT_TRUE(all->denyOnce);

  for (auto name : {failWriteSwitch, slowSwitch, slowVerifySwitch, denyOnceSwitch})
    fs::remove(support::toPath(simFile(dir, name)));
  auto none = readFaults(dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->failAt);
  EXPECT_EQ(none->slow.count(), 0);
  EXPECT_EQ(none->slowVerify.count(), 0);
  EXPECT_FALSE(none->denyOnce);

  put(slowSwitch, "soon");
  auto refused =
      cardOpener(dir, std::make_shared<fileEnum>(simFile(dir, disksFile)))("\\\\.\\PhysicalDrive1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error()->message().find("slow-writes"), std::string::npos);
}

TEST_F(simDir, aCardFaultsAsOrdered) {
  const bytes data(4096, 0x5A);
  faults f;
  f.failAt = 2 * MiB + 100;
  f.denyOnce = true;
  auto card = openCard(cardFile(dir, 1), f);
  ASSERT_TRUE(card);

  auto denied = (*card)->WriteAt(data, 0);
  ASSERT_TRUE(denied.err);
  EXPECT_TRUE(support::isPermission(denied.err)) << denied.err->message();
  EXPECT_FALSE((*card)->WriteAt(data, 0).err);  // refused once only

  auto broken = (*card)->WriteAt(data, 2 * MiB);  // covers the failing byte
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(broken.count, 0u);
  EXPECT_NE(broken.err->message().find("simulated I/O error at byte 2097252"), std::string::npos);
  EXPECT_FALSE((*card)->WriteAt(data, 2 * MiB + 4096).err);  // just after it
  EXPECT_FALSE((*card)->WriteAt(data, 2 * MiB - 4096).err);  // just before it

  // A card that holds 1 MiB: what goes beyond lands on its start, and reads back from there.
  faults counterfeit;
  counterfeit.wrapAt = MiB;
  auto small = openCard(cardFile(dir, 1), counterfeit);
  ASSERT_TRUE(small);
  const bytes across(8192, 0x77);
  auto wrote = (*small)->WriteAt(across, MiB - 4096);  // its last 4096 bytes, then its first
  EXPECT_FALSE(wrote.err);
  EXPECT_EQ(wrote.count, across.size());
  bytes back(4096);
  EXPECT_FALSE((*small)->ReadAt(back, 3 * MiB).err);
  EXPECT_EQ(back, bytes(4096, 0x77));
  EXPECT_EQ(this->card()[4095], 0x77);
  EXPECT_EQ(this->card()[MiB + 4095], 0)
      << "the card file beyond what the card holds stays as it was";
  EXPECT_FALSE((*small)->Close());

  auto* off = dynamic_cast<writer::offliner*>(card->get());
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(off->setOffline(true).wasOffline);
  EXPECT_TRUE(off->setOffline(false).wasOffline);
  EXPECT_FALSE((*card)->Close());
}

TEST_F(simDir, theOpenerHoldsTheCardFileOfTheDriveNumber) {
  auto opener = cardOpener(dir, std::make_shared<fileEnum>(simFile(dir, disksFile)));
  auto notADrive = opener("\\\\.\\E:");
  ASSERT_FALSE(notADrive);
  auto noFile = opener("\\\\.\\PhysicalDrive7");
  ASSERT_FALSE(noFile);
  EXPECT_TRUE(support::isNotFound(noFile.error())) << noFile.error()->message();

  // A write refused once is made again by the held target, as for a real card.
  put(denyOnceSwitch, "");
  auto target = openDrive1();
  ASSERT_TRUE(target);
  EXPECT_NE(dynamic_cast<writer::heldTarget*>(target.get()), nullptr);
  const bytes data(512, 0x3C);
  EXPECT_FALSE(writer::writeFull(*target, data, MiB));
  EXPECT_FALSE(target->Close());
  EXPECT_EQ(card()[MiB], 0x3C);
}

TEST_F(simDir, theVolumesAreTheListedDriveLetters) {
  disks({diskJSON(0, 0), diskJSON(1, cardSize, "E:")});
  listedVolumes volumes(std::make_shared<fileEnum>(simFile(dir, disksFile)));
  EXPECT_EQ(*volumes.Volumes(1), std::vector<std::string>{"\\\\.\\E:"});
  EXPECT_TRUE(volumes.Volumes(5)->empty());
  EXPECT_NE(*volumes.Open("\\\\.\\E:"), *volumes.Open("\\\\.\\E:"));
}

// The program's write through the simulated card: the image lands, or a failure wipes the start.
TEST_F(simDir, aWriteThroughTheSimulatedCard) {
  bytes image(static_cast<std::size_t>(9 * MiB));
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  const std::string imagePath = simFile(dir, "image.img");
  std::ofstream(support::toPath(imagePath), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  support::Sha256 hash;
  hash.update(image);
  auto opened = support::openShared(imagePath);
  ASSERT_TRUE(opened) << opened.error()->message();
  writer::Job job{*opened, static_cast<std::int64_t>(image.size()), hash.hexDigest(),
                  "\\\\.\\PhysicalDrive1", cardSize};
  job.Proof = image::testing::proofOf(**opened);
  auto opener = cardOpener(dir, std::make_shared<fileEnum>(simFile(dir, disksFile)));

  auto written = writer::Write(support::Context(), opener, {}, job);
  ASSERT_TRUE(written) << written.error()->message();
  bytes after = card();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
  EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(image.size()), after.end(),
                          [](std::uint8_t b) { return b == 0; }));

  put(failWriteSwitch, std::to_string(5 * MiB));
  auto failed = writer::Write(support::Context(), opener, {}, job);
  ASSERT_FALSE(failed);
  auto failure = support::as<writer::Error>(failed.error());
  ASSERT_TRUE(failure) << failed.error()->message();
  EXPECT_TRUE(failure->Touched);
  EXPECT_TRUE(failure->Invalidated);
  after = card();
  EXPECT_TRUE(
      std::all_of(after.begin(), after.begin() + MiB, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(simDir, theDeclineSwitchStartsNothing) {
  int started = 0;
  auto elevate = simElevator(dir, [&](const std::string& planPath, const app::plan&) {
    ++started;
    EXPECT_EQ(planPath, "/job/plan.json");
    return app::elevation{.code = 4, .err = nullptr};
  });
  EXPECT_EQ(elevate("/job/plan.json", {}).code, 4);

  put(declineSwitch, "");
  auto declined = elevate("/job/plan.json", {});
  ASSERT_TRUE(support::as<app::declinedError>(declined.err));
  EXPECT_EQ(declined.err->message(),
            "The simulated permission prompt was declined. Nothing was written; the card is "
            "unchanged");
  EXPECT_EQ(started, 1);
}

TEST_F(simDir, theKeyFileIsPinnedWhenPresent) {
  ASSERT_FALSE(pinKeyFile(dir));
  EXPECT_EQ(pinnedKeyText(), "");
  EXPECT_FALSE(simDeps(dir, false).keyErr == nullptr);

  const std::string key =
      "untrusted comment: minisign public key 0123456789ABCDEF\n"
      "RWTvzauJZ0UjAV9FhvBQXpILNC0XhgO3E0fzxBrnmPQdd0ItPxg3tHfs\n";
  put(keyFile, key);
  ASSERT_FALSE(pinKeyFile(dir));
  EXPECT_EQ(pinnedKeyText(), key);
  app::deps d = simDeps(dir, false);
  EXPECT_EQ(d.keyErr, nullptr) << d.keyErr->message();
  EXPECT_EQ(d.keyID.size(), 16u);
}

TEST_F(simDir, onlyTheElevatedWriterSeesTheChangedCard) {
  disks({diskJSON(0, 0), diskJSON(1, cardSize + MiB)}, elevatedDisksFile);
  EXPECT_EQ((*simDeps(dir, false).enumerate->All())[1].Size, cardSize);
  EXPECT_EQ((*simDeps(dir, true).enumerate->All())[1].Size, cardSize + MiB);
}

// tarrowind-kelvane-sim, built beside this test.
std::string simExecutable() {
#ifdef _WIN32
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return support::fromPath(fs::path(self).parent_path() / "tarrowind-kelvane-sim.exe");
#else
  return support::fromPath(fs::read_symlink("/proc/self/exe").parent_path() /
                           "tarrowind-kelvane-sim");
#endif
}

void setEnvironment(std::string_view name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(std::string(name).c_str(), value.c_str());
#else
  setenv(std::string(name).c_str(), value.c_str(), 1);
#endif
}

TEST_F(simDir, theDirectoryComesFromTheEnvironment) {
  setEnvironment(dirVariable, "");
  auto unset = simDirFromEnvironment();
  ASSERT_FALSE(unset);
  EXPECT_NE(unset.error()->message().find("KELVANE_SIM_DIR is not set"), std::string::npos);

  setEnvironment(dirVariable, cardFile(dir, 1));
  EXPECT_FALSE(simDirFromEnvironment());

  setEnvironment(dirVariable, dir);
  auto found = simDirFromEnvironment();
  ASSERT_TRUE(found) << found.error()->message();
  EXPECT_TRUE(fs::equivalent(support::toPath(*found), support::toPath(dir)));
  EXPECT_TRUE(support::toPath(*found).is_absolute());
}

// Two elevated writers of the simulation, each a process of its own, on one card: the second is
// refused while the first writes, and the card holds what the first wrote.
TEST_F(simDir, aSecondElevatedWriterOfTheCardIsRefused) {
  image::fixture::TempDir keys;
  image::fixture::MinisignKey key(keys, "release");
  put(keyFile, key.publicKeyText());
  put(slowSwitch, "1500");  // three writes: time enough for the second writer to try
  setEnvironment(dirVariable, dir);

  const std::string image(static_cast<std::size_t>(4 * MiB + 512), '\x5C');
  const std::string imagePath = simFile(dir, "image.img");
  ASSERT_EQ(support::writeNewFile(imagePath, image, 0600), nullptr);
  key.sign(imagePath, imagePath + ".minisig", "sim image");
  auto planIn = [&](std::string_view job) {
    const std::string jobDir = simFile(dir, job);
    // A job folder as the app makes it: its user's alone.
    fs::create_directory(support::toPath(jobDir));
    fs::permissions(support::toPath(jobDir), fs::perms::owner_all);
    const app::plan p{.Version = 1,
                      .Image = imagePath,
                      .Signature = imagePath + ".minisig",
                      .SHA256 = image::fixture::sha256Hex(image),
                      .ImageSize = static_cast<std::int64_t>(image.size()),
                      .Device = "\\\\.\\PhysicalDrive1",
                      .Model = "SDHC Card",
                      .Size = cardSize,
                      .Confirm = fmt::format("SDHC Card:{}", cardSize)};
    const std::string path = app::jobFile(jobDir, app::planFile);
    EXPECT_EQ(support::writeNewFile(path, *app::encodePlan(p), 0600), nullptr);
    return path;
  };
  auto writeElevated = [&](const std::string& plan) {
    return support::run({simExecutable(), {"--write-elevated", plan}});
  };

  const std::string firstPlan = planIn("first");
  const std::string secondPlan = planIn("second");
  support::Output first;
  std::atomic<bool> firstEnded = false;
  std::thread firstWriter([&] {
    first = writeElevated(firstPlan);
    firstEnded = true;
  });
  // The first holds the card from before its "checked" line until it has closed the card.
  const std::string firstStatus = simFile(simFile(dir, "first"), app::statusFile);
  while (!firstEnded &&
         support::readFileLimited(firstStatus, 1 << 20).value_or("").find("\"checked\"") ==
             std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  support::Output second = writeElevated(secondPlan);
  firstWriter.join();

  auto refused = support::as<support::ExitError>(second.failure);
  ASSERT_TRUE(refused) << second.err;
  EXPECT_EQ(refused->code(), 2) << second.err;
  EXPECT_NE(second.err.find("REFUSED: another write to \\\\.\\PhysicalDrive1 is running; "
                            "nothing was written"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(first.failure, nullptr) << first.err;
  EXPECT_NE(first.err.find("OK: wrote and verified"), std::string::npos) << first.err;
  bytes after = card();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin(),
                         [](char want, std::uint8_t got) { return std::uint8_t(want) == got; }));
}

}  // namespace
}  // namespace kelvane::sim
