/*
 * Runs the elevated writer in-process against a card that is an ordinary file, or a loop device,
 * and compares its exit code, console line, status records and the card's bytes. The base fixture
 * builds a signed image, a job folder, a matching plan and a set of dependencies; a test changes
 * some of these and then calls run(), which writes the plan file and starts the writer. Hooks on
 * the card let a test act in the middle of a write, for example to cancel it or swap the image.
 * Tables of cases cover refusals before the card is opened and the results a writer can report.
 * Outside Windows, further tests run as root on behalf of a user without rights, who owns the
 * files and changes them.
 */
#include "app/elevated/elevated.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/elevated/elevate.h"
#include "app/elevated/status.h"
#include "image/compress_test.h"
#include "image/key/test_key.h"
#include "image/signing_test.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "writer/file_target.h"

#ifndef _WIN32
#include "app/elevated/testing/throwaway_user.h"
#include "writer/linux_device.h"
#include "writer/testing/linux_loop.h"
#endif

namespace kelvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::fromPath;
using support::toPath;

// The name has the Windows form on every system. The fixture's open and claim functions only
// compare it and then work on the card file, so no real drive of this name is opened.
const std::string cardPath = R"(\\.\PhysicalDrive7)";
const std::string cardModel = "Kelvane Test Card";
// With chunks of 4194304 bytes this is 8388608 + 512 = 8389120 bytes, the number the expected
// messages spell out. The short third chunk also covers a write that does not end on a chunk
// boundary.
constexpr std::int64_t imageBytes = 2 * writer::chunkSize + 512;  // three chunks, the last short
// The card is 1 MiB larger than the image, 9437696 bytes, which leaves a tail where a write past
// the image's end would be seen.
constexpr std::int64_t cardBytes = imageBytes + (1 << 20);
// Not zero, so that an untouched card can be told from one whose first MiB was wiped with zeros.
constexpr char cardFill = '\xAA';

std::string join(const fs::path& dir, std::string_view name) {
  return fromPath(dir / name);
}

// The image's bytes; seed 1 gives other bytes of the same size.
const std::string& imageContent(int seed) {
  static const auto make = [](int seed) {
    std::string bytes(imageBytes, '\0');
    for (std::int64_t i = 0; i < imageBytes; ++i) {
      // The term i / 4096 makes neighbouring 4 KiB blocks differ: byte 0 is 0, while byte 4096 is
      // 1. The seed shifts every byte by one, so the two images differ at each offset and a single
      // wrong chunk cannot pass unnoticed.
      bytes[i] = static_cast<char>((i * 131 + i / 4096 + seed) & 0xff);
    }
    return bytes;
  };
  // Both images are built once, on first use, and shared by all tests. Only the seeds 0 and 1 are
  // valid, since the seed is the index.
  static const std::string images[] = {make(0), make(1)};
  return images[seed];
}

// Replaces whatever is at the path with a new file instead of rewriting the old one in place. A
// failed ASSERT returns from this helper only; the calling test goes on with the failure recorded.
void writeFile(const std::string& path, std::string_view content) {
  (void)support::removeAll(path);
  ASSERT_EQ(support::writeNewFile(path, content, 0600), nullptr);
}

// A job folder as the app makes it: private to its owner.
void makeJobDir(const fs::path& dir) {
  fs::create_directory(dir);
  // Set explicitly because the mode of a new directory depends on the umask, and the writer
  // refuses a job folder whose permissions are not 0700.
  fs::permissions(dir, fs::perms::owner_all);
}

std::string readFile(const std::string& path) {
  // The result is dereferenced unchecked, so the file must exist and stay within the limit of 64
  // MiB. The card file, at about 9 MiB, fits well.
  return *support::readFileLimited(path, 64 << 20);
}

std::string sha256Of(std::string_view bytes) {
  return image::fixture::sha256Hex(bytes);
}

// Plays back a scripted view of the disks. The writer looks once before and once after verifying
// the image, so two different lists describe a card that changed in between.
class listEnumerator : public disk::Enumerator {
 public:
  // Each call answers with the next list; the last one is repeated.
  std::vector<std::vector<disk::Device>> answers;
  int calls = 0;

  support::Result<std::vector<disk::Device>> All() override {
    // The index stops at the last list, so one list serves any number of calls. There must be at
    // least one: with none, size() - 1 would wrap around.
    auto index = std::min<std::size_t>(calls++, answers.size() - 1);
    return answers[index];
  }
};

// What the test card lets a test see and do during the write.
struct cardHooks {
  // Runs in the writer's thread before the bytes reach the file, so whatever it does happens while
  // the write is under way.
  std::function<void(std::int64_t offset)> beforeWrite;
  std::function<void(int sync)> beforeSync;  // numbered from 1
  std::vector<std::int64_t> writes;          // offsets, in order
  // Counted only while beforeSync is set, since the increment is part of the call to the hook.
  int syncs = 0;
};

// The card: a file, with the partition table written last as on a held drive.
class testCard : public writer::Target, public writer::headLastTarget {
 public:
  // The hooks are held by reference and belong to the fixture, so a test can read the recorded
  // offsets after the writer has closed and destroyed the card.
  testCard(std::unique_ptr<writer::Target> file, cardHooks& hooks)
      : file_(std::move(file)), hooks_(hooks) {}
  support::Error Close() override { return file_->Close(); }
  support::Error DropCache() override { return file_->DropCache(); }
  writer::IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    return file_->ReadAt(buffer, offset);
  }
  support::Result<std::int64_t> Size() override { return file_->Size(); }
  support::Error Sync() override {
    if (hooks_.beforeSync)
      hooks_.beforeSync(++hooks_.syncs);
    return file_->Sync();
  }
  writer::IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    // Recorded before the hook and the write itself, so the list also holds a write that fails
    // afterwards.
    hooks_.writes.push_back(offset);
    if (hooks_.beforeWrite)
      hooks_.beforeWrite(offset);
    return file_->WriteAt(buffer, offset);
  }
  void HeadWritten() override {}

 private:
  std::unique_ptr<writer::Target> file_;
  cardHooks& hooks_;
};

// Stands beside the card in the disk lists, so that the writer has to pick the card by its path.
// On its own it describes a system from which the card was removed.
disk::Device systemDisk() {
  disk::Device d;
  d.Path = R"(\\.\PhysicalDrive0)";
  d.Size = 512LL << 30;
  d.Model = "System SSD";
  d.System = true;
  d.SystemBecause = "holds the Windows directory";
  return d;
}

// The defaults match the plan that SetUp makes. A test passes another model or size to describe a
// swapped card.
disk::Device card(std::string model = cardModel, std::int64_t size = cardBytes) {
  disk::Device d;
  d.Path = cardPath;
  d.Size = size;
  d.Model = std::move(model);
  d.Bus = "usb";
  d.Removable = true;
  return d;
}

// Holds everything one run needs. The dependencies capture the fixture and read its members when
// they are called, so a test may change the plan, the disk lists, the hooks or the dependencies
// right up to the call of run().
class ElevatedTest : public ::testing::Test {
 protected:
  // A release key made for the test run, and pinned.
  static void SetUpTestSuite() {
    // The folder comes first because the key is made inside it. Google Test calls this once for
    // each suite, derived fixtures included, so every suite gets a key of its own.
    keyDir_.emplace();
    key_.emplace(*keyDir_, "release");
    // Must be in place before a run verifies an image: the signatures made in SetUp come from this
    // key.
    image::setTestReleaseKey(key_->publicKeyText());
  }
  static void TearDownTestSuite() {
    // In the reverse order of their making, since the key was created in that folder.
    key_.reset();
    keyDir_.reset();
  }

  void SetUp() override {
    root_ = toPath(*support::makePrivateDir(*support::tempDir(), "elevated-test-"));
    // Every test starts with an empty job folder; the plan file is added by run().
    makeJobDir(root_ / "write-job");
    image_ = join(root_, "image.img");
    cardFile_ = join(root_, "card.bin");
    planPath_ = join(root_ / "write-job", planFile);
    writeFile(image_, imageContent(0));
    // Signs the image as it is at this point. The signature lies beside the image with ".minisig"
    // added, which is where verification looks for it when the plan names none.
    key_->sign(image_, image_ + ".minisig", "test image");
    writeFile(cardFile_, std::string(cardBytes, cardFill));

    // This plan passes every re-check as it stands, so each test needs to change only the one
    // thing it is about. Confirm has the form MODEL:SIZE, here "Kelvane Test Card:9437696", and
    // has to agree with the card that is found.
    plan_ = {.Version = 1,
             .Image = image_,
             .Signature = "",
             .SHA256 = sha256Of(imageContent(0)),
             .ImageSize = imageBytes,
             .Device = cardPath,
             .Model = cardModel,
             .Size = cardBytes,
             .Confirm = cardModel + ":" + std::to_string(cardBytes)};
    disks_->answers = {{systemDisk(), card()}};
    deps_.enumerate = disks_;
    // Opens the card file afresh for each run and wraps it in a testCard. The comparison of the
    // path shows that the writer opens the very device named in the plan.
    deps_.open =
        [this](const std::string& path) -> support::Result<std::unique_ptr<writer::Target>> {
      EXPECT_EQ(path, cardPath);
      auto file = writer::openFileTarget(cardFile_);
      if (!file)
        return support::fail(file.error());
      return std::make_unique<testCard>(std::move(*file), hooks_);
    };
    // Claims the card file instead of the device. Two runs in one test therefore compete for the
    // same claim, as two writers of one card would.
    deps_.claim = [this](const std::string& path) {
      EXPECT_EQ(path, cardPath);
      return writer::claimDevice(cardFile_, 100ms);
    };
    deps_.verify = [this](const image::ImageFiles& files, const std::string& sha,
                          const image::ReadWatch& watch) {
      // Counts the calls and still does the real verification. The count tells whether a refusal
      // came before or after the image was read.
      ++verifications_;
      return image::VerifyFiles(files, sha, watch);
    };
  }
  void TearDown() override { (void)support::removeAll(fromPath(root_)); }

 public:
  // Public, like the members below, because the case tables change the fixture through plain
  // lambdas.
  int run(const writeFunc& write = writer::Write) {
    // The plan is encoded here, so changes to plan_ must be made before this call. A plan file
    // that a test wrote itself would be replaced; such tests call runElevated directly.
    writeFile(planPath_, *encodePlan(plan_));
    return runElevatedWith(planPath_, console_, deps_, write, interrupted_);
  }
  // Decodes the status file of a finished run line by line. The file must exist, so this does not
  // suit a run that was refused before it created one. A line that cannot be decoded fails the
  // test and is left out.
  std::vector<statusRecord> statusLines(std::string_view job = "write-job") {
    std::vector<statusRecord> records;
    std::istringstream in(readFile(join(root_ / job, statusFile)));
    for (std::string line; std::getline(in, line);) {
      auto record = decodeStatus(line);
      EXPECT_TRUE(record) << line;
      if (record)
        records.push_back(*record);
    }
    return records;
  }
  // The kinds of the status lines, without the progress of the writer's check of the image.
  std::vector<std::string> kinds(std::string_view job = "write-job") {
    std::vector<std::string> out;
    for (const auto& r : statusLines(job)) {
      // How many progress lines the check of the image writes is not fixed, so without them the
      // list of kinds can be compared exactly.
      if (r.Phase != checkPhase)
        out.push_back(r.Kind);
    }
    return out;
  }
  // True only when all 9437696 bytes still hold the fill byte; one changed byte or another length
  // makes it false.
  bool cardUntouched() { return readFile(cardFile_) == std::string(cardBytes, cardFill); }
  // Ships the image as a signed .img.zst at `archive` and plans its write; the file as shipped.
  std::string planCompressed(const std::string& archive) {
    image::fixture::pack(image::fixture::Packer::zstdPipe, imageContent(0), archive);
    key_->sign(archive, archive + ".minisig", "test image");
    std::string shipped = readFile(archive);
    // The plan describes two things from here on: Image, SHA256 and ImageSize are those of the
    // archive, while WrittenSize and WrittenSHA256 are those of the bytes it unpacks to.
    plan_.Image = archive;
    plan_.SHA256 = sha256Of(shipped);
    plan_.ImageSize = static_cast<std::int64_t>(shipped.size());
    plan_.Format = "zstd";
    plan_.WrittenSize = imageBytes;
    plan_.WrittenSHA256 = sha256Of(imageContent(0));
    return shipped;
  }
  // An empty file is enough, since the writer looks only at whether it exists.
  void requestCancel() { writeFile(join(root_ / "write-job", cancelFile), ""); }
  // Passed to the writer by run(); cancelling it has the effect of an interrupt of the writer's
  // process.
  support::Context interrupted_;

  // Static because the key is made once for a suite, and optional so that it can be made and
  // destroyed at set times.
  static inline std::optional<image::fixture::TempDir> keyDir_;
  static inline std::optional<image::fixture::MinisignKey> key_;
  fs::path root_;
  std::string image_;
  std::string cardFile_;
  std::string planPath_;
  plan plan_;
  std::shared_ptr<listEnumerator> disks_ = std::make_shared<listEnumerator>();
  deps deps_;
  std::optional<writer::deviceClaim> held_;  // another writer's claim on the card
  cardHooks hooks_;
  int verifications_ = 0;
  std::ostringstream console_;
};

TEST_F(ElevatedTest, WritesAndVerifiesTheCard) {
  ASSERT_EQ(run(), exitOK) << console_.str();
  const std::string sha = sha256Of(imageContent(0));
  EXPECT_EQ(console_.str(), "tarrowind-kelvane: OK: wrote and verified 8389120 bytes to " +
                                cardPath + " (sha256 " + sha + ")\n");

  auto lines = statusLines();
  // The least a full run writes is "started", one progress line of the check, "checked", one
  // progress line each for writing and reading back, and "ok": 1 + 1 + 1 + 1 + 1 + 1 = 6.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], statusRecord{.Kind = "started"});
  // The check of the image reports how far it has come, up to the image's size.
  auto checked = std::ranges::find(lines, "checked", &statusRecord::Kind);
  ASSERT_NE(checked, lines.end());
  // Everything between "started" and "checked" must be progress of the check.
  std::vector<statusRecord> checking(lines.begin() + 1, checked);
  ASSERT_FALSE(checking.empty());
  for (const auto& record : checking) {
    EXPECT_EQ(record.Kind, "progress");
    EXPECT_EQ(record.Phase, checkPhase);
    EXPECT_EQ(record.Total, imageBytes);
  }
  EXPECT_EQ(checking.back().Done, imageBytes);
  EXPECT_EQ(*checked, (statusRecord{.Kind = "checked", .Total = imageBytes}));
  // After this the list begins with "started" and "checked", so the progress of the write starts
  // at index 2. The iterator "checked" is no longer valid from here on, which is why its record is
  // compared first.
  lines.erase(lines.begin() + 1, checked);
  EXPECT_EQ(lines.back(),
            (statusRecord{.Kind = "ok", .Bytes = imageBytes, .Chunks = 3, .SHA256 = sha}));
  // Progress lines: the write phase, then the read-back, each ending at the image size.
  std::vector<statusRecord> progress(lines.begin() + 2, lines.end() - 1);
  std::map<std::string, std::int64_t> lastDone;
  for (const auto& record : progress) {
    EXPECT_EQ(record.Kind, "progress");
    EXPECT_EQ(record.Total, imageBytes);
    // A phase not seen before counts as 0 in the map, so its first report passes and later ones
    // may not go backwards.
    EXPECT_GE(record.Done, lastDone[record.Phase]);
    lastDone[record.Phase] = record.Done;
  }
  EXPECT_EQ(progress.front().Phase, "write");
  EXPECT_EQ(progress.back().Phase, "verify");
  // Comparing the whole map also shows that there were no phases besides these two.
  EXPECT_EQ(lastDone,
            (std::map<std::string, std::int64_t>{{"write", imageBytes}, {"verify", imageBytes}}));

  std::string content = readFile(cardFile_);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 8 MiB of bytes.
  EXPECT_TRUE(content.substr(0, imageBytes) == imageContent(0));
  // The last 1 MiB lies past the image and must still hold the fill byte.
  EXPECT_EQ(content.substr(imageBytes), std::string(cardBytes - imageBytes, cardFill));
  EXPECT_EQ(hooks_.writes.back(), 0);  // the partition table, last
}

// The image shipped as a .img.zst: the plan names the file as shipped and the image as written.
class CompressedTest : public ElevatedTest {
 protected:
  void SetUp() override {
    ElevatedTest::SetUp();
    archive_ = join(root_, "image.img.zst");
    // Runs after the base SetUp, which has already signed and planned the raw image; this points
    // the plan at the archive instead.
    shipped_ = planCompressed(archive_);
  }

 public:
  std::string archive_;
  std::string shipped_;
};

TEST_F(CompressedTest, DecompressesOntoTheCardOnceWithoutDecompressingInTheCheck) {
  int decompressingChecks = 0;
  deps_.verify = [&](const image::ImageFiles& files, const std::string& sha,
                     const image::ReadWatch& watch) {
    // Adds 1 for each verification that is asked to decompress. The writer asks for none, because
    // the write itself proves the size and SHA-256 of what it unpacks.
    decompressingChecks += files.content.decompress;
    return image::VerifyFiles(files, sha, watch);
  };
  ASSERT_EQ(run(), exitOK) << console_.str();
  const std::string written = sha256Of(imageContent(0));
  EXPECT_EQ(decompressingChecks, 0);
  auto lines = statusLines();
  std::erase_if(lines, [](const statusRecord& r) { return r.Phase == checkPhase; });
  ASSERT_GE(lines.size(), 3u);
  // The total is the size as written, not the size of the archive, so the progress of the write is
  // measured against 8389120 bytes.
  EXPECT_EQ(lines[1], (statusRecord{.Kind = "checked", .Total = imageBytes}));
  EXPECT_EQ(lines.back(),
            (statusRecord{.Kind = "ok", .Bytes = imageBytes, .Chunks = 3, .SHA256 = written}));
  EXPECT_EQ(readFile(cardFile_).substr(0, imageBytes), imageContent(0));
  EXPECT_EQ(hooks_.writes.back(), 0);  // the partition table, last
}

// Each case changes one statement of the plan, or the archive itself, and states how far the run
// may get. A wrong format or size is caught before the card is opened. A wrong size or SHA-256 as
// written can come to light only while unpacking, when the card has already been touched.
TEST_F(CompressedTest, TrustsNothingThePlanSaysOfTheImage) {
  struct Case {
    const char* name;
    std::function<void(CompressedTest&)> arrange;
    int code;
    std::string message;  // the final record's message begins with this
    bool touched;
  };
  const Case cases[] = {
      {"a format this program does not write", [](CompressedTest& t) { t.plan_.Format = "zip"; },
       exitUsage, "the plan's image format \"zip\" is not one this program writes", false},
      {"raw, for a zstd file",
       [](CompressedTest& t) {
         // The run then takes the size of the archive for the size of the image, and the writer's
         // own check of the job refuses that before anything is verified.
         t.plan_.Format = "raw";
         t.plan_.ImageSize = static_cast<std::int64_t>(t.shipped_.size());
       },
       exitRefused, "refused: image size", false},
      {"a size as written larger than the card",
       [](CompressedTest& t) { t.plan_.WrittenSize = cardBytes + 512; }, exitRefused,
       "refused: device", false},
      {"the file as shipped changed size since the check",
       [](CompressedTest& t) { writeFile(t.archive_, t.shipped_ + "x"); }, exitVerificationFailed,
       "image ", false},
      {"xz, for a zstd file", [](CompressedTest& t) { t.plan_.Format = "xz"; },
       exitVerificationFailed, "image ", false},
      {"another SHA-256 as written",
       [](CompressedTest& t) { t.plan_.WrittenSHA256 = sha256Of("another"); }, exitWriteFailed,
       "image-changed failed: image changed since it was verified (sha256 as written now", true},
      {"a smaller size as written",
       [](CompressedTest& t) { t.plan_.WrittenSize = imageBytes - 512; }, exitWriteFailed,
       "image-changed failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh job folder, since the writer refuses one that already has a status
    // file. SetUp also restores the plan, the archive and the card. The console text is not
    // cleared, so it serves only as failure output here.
    TearDown();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(run(), c.code) << console_.str();
    auto lines = statusLines();
    ASSERT_FALSE(lines.empty());
    // Exit code 4 is reported as "failed"; the other codes in this table end in "refused".
    EXPECT_EQ(lines.back().Kind, c.code == exitWriteFailed ? "failed" : "refused");
    EXPECT_TRUE(lines.back().Message.starts_with(c.message)) << lines.back().Message;
    if (c.touched) {
      // The first MiB is zero because the writer wipes it at the start and writes the partition
      // table last, so a stopped write leaves nothing that could pass for a finished card.
      EXPECT_EQ(readFile(cardFile_).substr(0, 1 << 20), std::string(1 << 20, '\0')) << "wiped";
    } else {
      EXPECT_TRUE(cardUntouched());
    }
  }
}

// A name that holds line breaks or terminal controls cannot forge or erase a line on the
// console of whoever runs the writer.
TEST_F(ElevatedTest, ConsoleLinesStayOneLineWhateverTheNamesHold) {
  // No such file exists, so the run ends with an error that quotes the path. Printed raw, the
  // sequence would start a new line, move the cursor up and erase the refusal.
  plan_.Image = join(root_, "x\n\x1b[1A\x1b[2Ktarrowind-kelvane: OK: forged.img");
  EXPECT_NE(run(), exitOK);
  const std::string out = console_.str();
  // The one line break is the end of the console line; the one in the name must appear as the two
  // characters \n.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("x\\n\\x1b[1A\\x1b[2Ktarrowind-kelvane: OK: forged.img"), std::string::npos)
      << out;
}

TEST_F(ElevatedTest, RefusesARelativePlanPath) {
  EXPECT_EQ(runElevated("no-such-job/plan.json", console_, deps_), exitUsage);
  EXPECT_EQ(console_.str(),
            "tarrowind-kelvane: USAGE: the plan path \"no-such-job/plan.json\" is not absolute\n");
  // The path is refused before a folder is opened or created. A relative path would depend on the
  // directory in which the elevated process happens to start.
  EXPECT_FALSE(fs::exists("no-such-job"));
  EXPECT_TRUE(cardUntouched());
}

TEST_F(ElevatedTest, LeavesAnExistingStatusFileAlone) {
  std::string status = join(root_ / "write-job", statusFile);
  writeFile(status, "earlier\n");
  EXPECT_EQ(run(), exitUsage);
  EXPECT_TRUE(
      console_.str().starts_with("tarrowind-kelvane: USAGE: cannot create the status "
                                 "file: open " +
                                 status + ": "))
      << console_.str();
  EXPECT_TRUE(console_.str().ends_with("; nothing was written\n")) << console_.str();
  EXPECT_EQ(readFile(status), "earlier\n");
  // The status file is created before the plan is read, so the run ends without a look at the
  // disks.
  EXPECT_EQ(disks_->calls, 0);
  EXPECT_TRUE(cardUntouched());
}

TEST_F(ElevatedTest, RefusesAMalformedPlan) {
  writeFile(planPath_, "{\"version\": 1,");
  // Called directly because run() would replace the broken plan with a good one.
  EXPECT_EQ(runElevated(planPath_, console_, deps_), exitUsage);
  auto lines = statusLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Kind, "started");
  EXPECT_EQ(lines[1].Kind, "refused");
  EXPECT_TRUE(lines[1].Message.starts_with("the plan is malformed: ")) << lines[1].Message;
  EXPECT_EQ(console_.str(), "tarrowind-kelvane: USAGE: " + lines[1].Message + "\n");
}

// One way in which a re-check fails. The number of verifications pins the place of the refusal: 0
// for a check made before the image is verified, 1 for one made after it.
struct recheckCase {
  std::string name;
  std::function<void(ElevatedTest&)> change;
  int code;
  std::string message;  // its start where the rest is the system's text; {image}: the image path
  int verifications;
};

// Test listings show the case's name, not the bytes of the record.
void PrintTo(const recheckCase& c, std::ostream* out) {
  *out << c.name;
}

// The table is built before a fixture is set up. The changes are therefore functions that receive
// the fixture later, and the image's path, not yet known, is written as {image}. The cases follow
// roughly the order in which recheckPlan makes its checks and end with the claim of the card.
std::vector<recheckCase> recheckCases() {
  const std::string size = std::to_string(cardBytes);
  const std::string sha = sha256Of(imageContent(0));
  return {
      {"MalformedChecksum", [](ElevatedTest& t) { t.plan_.SHA256 = "abc"; }, exitUsage,
       "\"abc\" is not a SHA-256 (64 hex characters)", 0},
      {"RelativeImage", [](ElevatedTest& t) { t.plan_.Image = "image.img"; }, exitUsage,
       "the plan's image and signature paths must be absolute", 0},
      {"RelativeSignature", [](ElevatedTest& t) { t.plan_.Signature = "image.img.sig"; }, exitUsage,
       "the plan's image and signature paths must be absolute", 0},
      {"CardGone", [](ElevatedTest& t) { t.disks_->answers = {{systemDisk()}}; }, exitRefused,
       "refused " + cardPath + ": not a whole disk this system enumerates", 0},
      {"OtherModel",
       [](ElevatedTest& t) {
         // Same path and same size, so the model alone gives the swap away.
         t.disks_->answers = {{systemDisk(), card("Other")}};
       },
       exitRefused,
       "device " + cardPath + " is now \"Other\", " + size + " bytes, but the plan is for \"" +
           cardModel + "\", " + size + " bytes; was the card swapped?",
       0},
      {"OtherSize",
       [](ElevatedTest& t) {
         // Same path and same model; only the size differs from the plan.
         t.disks_->answers = {{systemDisk(), card(cardModel, cardBytes * 2)}};
       },
       exitRefused,
       "device " + cardPath + " is now \"" + cardModel + "\", " + std::to_string(cardBytes * 2) +
           " bytes, but the plan is for \"" + cardModel + "\", " + size +
           " bytes; was the card swapped?",
       0},
      {"WrongConfirmation",
       [size](ElevatedTest& t) { t.plan_.Confirm = cardModel + ":" + size + "0"; }, exitRefused,
       "confirmation size \"" + size + "0\" does not match the exact size of " + cardPath +
           " in bytes",
       0},
      {"Mounted",
       [](ElevatedTest& t) {
         // Model, size and confirmation still match the plan, so the mounted volume is what stops
         // the run.
         auto mounted = card();
         mounted.MountPoints = {"E:"};
         t.disks_->answers = {{systemDisk(), mounted}};
       },
       exitRefused,
       "refused " + cardPath + " (" + cardModel +
           "): has mounted volumes; eject or unmount them first: E:",
       0},
      {"ImageGone", [](ElevatedTest& t) { fs::remove(t.root_ / "image.img"); }, exitRefused,
       "cannot read image: open {image}: ", 0},
      {"ImageIsADirectory",
       [](ElevatedTest& t) {
         // A directory passes for an existing path but is not a regular file. The old image has to
         // go first to free the name.
         fs::remove(t.root_ / "image.img");
         fs::create_directory(t.root_ / "image.img");
       },
       exitRefused, "image {image} is not a regular file", 0},
      {"ImageGrew", [](ElevatedTest& t) { writeFile(t.image_, imageContent(0) + "x"); },
       exitVerificationFailed,
       "image {image}"
       " is 8389121 bytes, not the 8389120 bytes that were "
       "verified",
       0},
      {"ImageLargerThanCard",
       [](ElevatedTest& t) {
         // The card has 8388608 bytes, 512 fewer than the image. The plan and its confirmation are
         // changed along with it, or the comparison of the card with the plan would refuse before
         // the sizes of card and image are compared.
         t.disks_->answers = {{systemDisk(), card(cardModel, imageBytes - 512)}};
         t.plan_.Size = imageBytes - 512;
         t.plan_.Confirm = cardModel + ":" + std::to_string(imageBytes - 512);
       },
       exitRefused,
       "refused: device " + cardPath + " is smaller than the image (8388608 < 8389120 bytes)", 0},
      {"ImageReplacedSameSize", [](ElevatedTest& t) { writeFile(t.image_, imageContent(1)); },
       exitVerificationFailed,
       "checksum mismatch: expected sha256 " + sha + ", image has " + sha256Of(imageContent(1)), 1},
      {"CardSwappedDuringVerification",
       [](ElevatedTest& t) {
         // The first look finds the planned card and verification runs; the second look finds
         // another model at the same path.
         t.disks_->answers = {{systemDisk(), card()}, {systemDisk(), card("Other")}};
       },
       exitRefused,
       "device " + cardPath + " changed during verification (now \"Other\", " + size + " bytes)",
       1},
      {"CardMountedDuringVerification",
       [](ElevatedTest& t) {
         // It is still the same card, so the comparison of the two looks passes and the repeated
         // test for mounted volumes has to catch this.
         auto mounted = card();
         mounted.MountPoints = {"F:"};
         t.disks_->answers = {{systemDisk(), card()}, {systemDisk(), mounted}};
       },
       exitRefused,
       "refused " + cardPath + " (" + cardModel +
           "): has mounted volumes; eject or unmount them first: F:",
       1},
      {"CardClaimedByAnotherWrite",
       [](ElevatedTest& t) { t.held_ = std::move(*writer::claimDevice(t.cardFile_)); }, exitRefused,
       "another write to " + cardPath + " is running; nothing was written", 1},
      {"CardBusyWithAnotherProgram",
       [](ElevatedTest& t) {
         // With false the claim is held by some other program, not by another write of this one,
         // and the message says "busy" instead of "another write".
         t.deps_.claim = [](const std::string& path) -> support::Result<writer::deviceClaim> {
           return support::fail(std::make_shared<writer::ClaimedError>(path, false));
         };
       },
       exitRefused, cardPath + " is busy: another program is using it; nothing was written", 1},
      {"CardCannotBeClaimed",
       [](ElevatedTest& t) {
         // An error that is not a ClaimedError says nothing about who holds the card, so its own
         // text goes into the message.
         t.deps_.claim = [](const std::string&) -> support::Result<writer::deviceClaim> {
           return support::fail(support::errorf("no such card"));
         };
       },
       exitRefused,
       "cannot claim " + cardPath + " for this write: no such card; nothing was written", 1},
      {"NoClaimOnThisSystem", [](ElevatedTest& t) { t.deps_.claim = nullptr; }, exitRefused,
       "no way to claim " + cardPath + " for this write on this system; nothing was written", 1},
#ifdef _WIN32
      {"PipeAsImage", [](ElevatedTest& t) { t.plan_.Image = R"(\\.\pipe\kelvane)"; }, exitUsage,
       "the plan's image and signature paths must be absolute", 0},
      {"ShareAsSignature",
       [](ElevatedTest& t) { t.plan_.Signature = R"(\\nas\images\tarrowind.img.minisig)"; },
       exitUsage, "the plan's image and signature paths must be absolute", 0},
#endif
  };
}

// Each case gets a fixture of its own, set up in full before the case changes it.
class RecheckTest : public ElevatedTest, public ::testing::WithParamInterface<recheckCase> {};

// Every re-check that fails, and a card that cannot be claimed for this writer alone, ends the
// run before the card is opened, with one "refused" line and the console line of its code.
TEST_P(RecheckTest, EndsTheRunBeforeTheCardIsOpened) {
  const auto& c = GetParam();
  // Holds the codes that guarantee an unchanged card. Looking up any other code with at() throws,
  // so a case with the code of a failed write would fail here.
  const std::map<int, std::string> names = {{exitUsage, "USAGE"},
                                            {exitRefused, "REFUSED"},
                                            {exitVerificationFailed, "VERIFICATION FAILED"}};
  std::string message = c.message;
  if (auto at = message.find("{image}"); at != std::string::npos) {
    // Replaces the 7 characters of {image}, once: no message in the table names the path twice.
    message.replace(at, 7, image_);
  }
  // Comes before run() so that changes to the plan are still written to the plan file.
  c.change(*this);
  EXPECT_EQ(run(), c.code);
  auto lines = statusLines();
  // The check of the image may have reported its progress before the refusal.
  std::erase_if(lines, [](const statusRecord& r) { return r.Phase == checkPhase; });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Kind, "started");
  EXPECT_EQ(lines[1].Kind, "refused");
  EXPECT_TRUE(lines[1].Message.starts_with(message)) << lines[1].Message;
  // The console must repeat the message of the status record word for word, after the name of the
  // exit code.
  EXPECT_EQ(console_.str(),
            "tarrowind-kelvane: " + names.at(c.code) + ": " + lines[1].Message + "\n");
  EXPECT_EQ(verifications_, c.verifications);
  EXPECT_TRUE(hooks_.writes.empty());
  EXPECT_TRUE(cardUntouched());
}

// The suffix of each test is the name of its case, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Failures, RecheckTest, ::testing::ValuesIn(recheckCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ElevatedTest, CancelAskedBeforeTheStartEndsAfterTheRecheck) {
  requestCancel();
  EXPECT_EQ(run(), exitRefused);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"started", "refused"}));
  EXPECT_EQ(statusLines().back().Message,
            "cancelled before the card was opened; nothing was written");
  EXPECT_EQ(console_.str(),
            "tarrowind-kelvane: REFUSED: cancelled before the card was opened; "
            "nothing was written\n");
  // The watcher may cancel the context early, but the re-check does not look at it. The image is
  // still verified once and the disks are listed twice before the run tests for a cancellation.
  EXPECT_EQ(verifications_, 1);
  EXPECT_EQ(disks_->calls, 2);
  EXPECT_TRUE(cardUntouched());
}

TEST_F(ElevatedTest, CancelIsNoticedAtTheNextProgressReport) {
  hooks_.beforeWrite = [this](std::int64_t offset) {
    // The cancel file appears while chunk 1 is about to be written. That chunk still goes out; the
    // progress report after it looks for the file, and the writer stops before chunk 2, at offset
    // 2 * 4194304 = 8388608.
    if (offset == writer::chunkSize)
      requestCancel();
  };
  EXPECT_EQ(run(), exitWriteFailed);
  auto lines = statusLines();
  EXPECT_EQ(lines.back().Kind, "failed");
  EXPECT_TRUE(lines.back().Message.starts_with(
      "cancel failed at chunk 2 (offset 8388608): cancelled before chunk 2: "))
      << lines.back().Message;
  EXPECT_TRUE(lines.back().Message.ends_with("(its first MiB was wiped)"));
  // Chunk 2 never reached the card. Offset 0 cannot be used for this test, because it is where the
  // wipe takes place.
  EXPECT_EQ(std::count(hooks_.writes.begin(), hooks_.writes.end(), 2 * writer::chunkSize), 0);
  EXPECT_EQ(readFile(cardFile_).substr(0, 1 << 20), std::string(1 << 20, '\0'));
}

// An interrupt of the writer's own process stops the write as the cancel file does, and creates
// nothing in the user's folder.
TEST_F(ElevatedTest, AnInterruptStopsTheWriteWithoutTouchingTheFolder) {
  hooks_.beforeWrite = [this](std::int64_t offset) {
    // Only the context passed to the run is cancelled, so no cancel file is involved.
    if (offset == writer::chunkSize)
      interrupted_.cancel();
  };
  EXPECT_EQ(run(), exitWriteFailed);
  auto lines = statusLines();
  EXPECT_EQ(lines.back().Kind, "failed");
  EXPECT_TRUE(lines.back().Message.starts_with("cancel failed at chunk 2 (offset 8388608)"))
      << lines.back().Message;
  // The writer notices the interrupt in memory and must not leave a cancel file of its own in the
  // job folder.
  EXPECT_FALSE(fs::exists(root_ / "write-job" / std::string(cancelFile)));
  EXPECT_EQ(readFile(cardFile_).substr(0, 1 << 20), std::string(1 << 20, '\0'));
}

TEST_F(ElevatedTest, CancelIsNoticedWithoutAProgressReport) {
  // Between the flush after the write pass and the partition table there is no progress report:
  // only the watcher can see the file in time.
  hooks_.beforeSync = [this](int sync) {
    // The hook counts syncs from 1; the second is the flush that follows the write pass.
    if (sync != 2)
      return;
    requestCancel();
    // Three times the watcher's interval of 100 ms, which gives it time to see the file before the
    // writer goes on to the partition table.
    std::this_thread::sleep_for(300ms);
  };
  EXPECT_EQ(run(), exitWriteFailed);
  auto lines = statusLines();
  EXPECT_EQ(lines.back().Kind, "failed");
  EXPECT_TRUE(lines.back().Message.starts_with(
      "cancel failed at chunk 0 (offset 0): cancelled before the partition table (chunk 0) was "
      "written"))
      << lines.back().Message;
}

// The page of a second write must never say "verified" while the first runs on: it is refused
// before it opens the card, and the card is free again once the first has ended.
TEST_F(ElevatedTest, ASecondWriteOfTheCardIsRefusedWhileTheFirstRuns) {
  // The second run needs a folder of its own, since the first one's status file would stop it
  // before it came to the claim.
  makeJobDir(root_ / "second-job");
  const std::string secondPlan = join(root_ / "second-job", planFile);
  writeFile(secondPlan, *encodePlan(plan_));
  std::ostringstream secondConsole;
  std::optional<int> second;
  hooks_.beforeWrite = [&](std::int64_t offset) {
    // The second run takes place wholly inside the first, in the same thread, while chunk 1 is
    // held back. The test of "second" keeps the hook from starting another one.
    if (offset == writer::chunkSize && !second)
      second = runElevated(secondPlan, secondConsole, deps_);
  };
  EXPECT_EQ(run(), exitOK) << console_.str();
  EXPECT_EQ(second, exitRefused);
  const std::string refusal = "another write to " + cardPath + " is running; nothing was written";
  EXPECT_EQ(secondConsole.str(), "tarrowind-kelvane: REFUSED: " + refusal + "\n");
  EXPECT_EQ(kinds("second-job"), (std::vector<std::string>{"started", "refused"}));
  EXPECT_EQ(statusLines("second-job").back().Message, refusal);
  // The refused run must not have disturbed the first, which ends with the complete image on the
  // card.
  EXPECT_TRUE(readFile(cardFile_).substr(0, imageBytes) == imageContent(0));

  // The first job folder is used again, and an existing status file would be refused. That this
  // run succeeds shows that the claim was released when the first one ended.
  fs::remove(root_ / "write-job" / statusFile);
  hooks_.beforeWrite = nullptr;
  EXPECT_EQ(run(), exitOK) << console_.str();
}

std::string upperCase(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A failure at chunk 1, offset 4194304. With touched set to false it counts as a refusal; with
// true the message adds that the card must not be used and that its first MiB was wiped.
support::Error writeFailure(bool touched) {
  return std::make_shared<writer::Error>("write", 1, writer::chunkSize,
                                         support::errorf("device gone"), touched, touched);
}

// What a writer returns, and the exit code, final record and message that the run must make of it.
struct reportCase {
  std::string name;
  support::Result<writer::Result> report;
  int code;
  std::string kind;
  std::string message;
};

void PrintTo(const reportCase& c, std::ostream* out) {
  *out << c.name;
}

// A result must equal the checked job in both size and SHA-256. The hash is compared as text, so
// even the right one in capitals does not count. An error of a kind the run does not know is
// treated as if the card had been changed.
std::vector<reportCase> reportCases() {
  const std::string sha = sha256Of(imageContent(0));
  const std::string unverified =
      cardPath + ": writer returned no verified result; the card must not be used";
  return {
      {"OtherSha256", writer::Result{imageBytes, 3, std::string(64, 'e')}, exitWriteFailed,
       "failed", unverified},
      {"UpperCaseSha256", writer::Result{imageBytes, 3, upperCase(sha)}, exitWriteFailed, "failed",
       unverified},
      {"OtherSize", writer::Result{imageBytes - 512, 3, sha}, exitWriteFailed, "failed",
       unverified},
      {"Refused", support::fail(std::make_shared<writer::RefusedError>("device gone")), exitRefused,
       "refused", "refused: device gone"},
      {"StoppedUntouched", support::fail(writeFailure(false)), exitRefused, "refused",
       "write failed at chunk 1 (offset 4194304): device gone"},
      {"StoppedTouched", support::fail(writeFailure(true)), exitWriteFailed, "failed",
       "write failed at chunk 1 (offset 4194304): device gone; the card is incomplete and must "
       "not be used (its first MiB was wiped)"},
      {"OtherFailure", support::fail(support::errorf("odd")), exitWriteFailed, "failed", "odd"},
  };
}

class ReportTest : public ElevatedTest, public ::testing::WithParamInterface<reportCase> {};

// What the writer reports decides the code: only a result that is the verified image counts,
// and only an untouched card is a refusal.
TEST_P(ReportTest, DecidesTheExitCode) {
  const auto& c = GetParam();
  // This writer never opens the card. It checks the job it is given, reports progress once and
  // returns the result of the case.
  auto write = [&](const support::Context&, const writer::Opener&,
                   const writer::progressFunc& progress, const writer::Job& job) {
    EXPECT_EQ(job.DevicePath, cardPath);
    EXPECT_EQ(job.ImageSHA256, sha256Of(imageContent(0)));
    progress({writer::Phase::write, 1, writer::chunkSize, imageBytes});
    return c.report;
  };
  EXPECT_EQ(run(write), c.code);
  // The single call of progress gives exactly one "progress" line, so the whole sequence can be
  // compared.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"started", "checked", "progress", c.kind}));
  EXPECT_EQ(statusLines().back().Message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportTest, ::testing::ValuesIn(reportCases()),
                         [](const auto& info) { return info.param.name; });

// The answer must err on the side of a changed card: it is true only for a refusal or for a write
// error that says the card was not touched. Wrapping such an error must not hide it, and an
// unknown error or none at all gives false.
TEST(NothingWritten, HoldsOnlyForAnUntouchedCard) {
  auto writeError = [](bool touched) {
    return std::make_shared<writer::Error>("cancel", 0, 0, writer::errCancelled, touched, false);
  };
  EXPECT_TRUE(nothingWritten(std::make_shared<writer::RefusedError>("no")));
  EXPECT_TRUE(nothingWritten(support::wrap(std::make_shared<writer::RefusedError>("no"), "x")));
  EXPECT_TRUE(nothingWritten(writeError(false)));
  EXPECT_TRUE(nothingWritten(support::wrap(writeError(false), "x")));
  EXPECT_FALSE(nothingWritten(writeError(true)));
  EXPECT_FALSE(nothingWritten(support::errorf("unknown")));
  EXPECT_FALSE(nothingWritten(nullptr));
}

#ifndef _WIN32
using testing::throwawayUser;

void chownAll(const fs::path& root, uid_t uid, gid_t gid) {
  // lchown changes a link itself and not what it points to. The root is handled apart because the
  // iterator lists only what is inside it.
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// The write as pkexec starts it for a user without rights, who owns the app's folder, the job
// folder, the plan and the image.
class UserJobTest : public ElevatedTest {
 public:
  void SetUp() override {
    // Each skip returns from SetUp before the base fixture has made its files, so there is nothing
    // to run for a process without root's rights.
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the writer must run with rights the job's owner does not have";
    user_.emplace();
    if (!user_->why().empty())
      GTEST_SKIP() << "cannot make a user without rights: " << user_->why();
    ElevatedTest::SetUp();
    outside_ = toPath(*support::makePrivateDir(*support::tempDir(), "elevated-outside-"));
    // Mode 0755 and owned by root: the user can enter and list the folder but not write to it, so
    // a file that turns up there can only have come from the writer.
    fs::permissions(outside_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    ::setenv("PKEXEC_UID", std::to_string(user_->uid).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PKEXEC_UID");
    // TearDown also runs after a skipped SetUp, in which case this folder was never made.
    if (!outside_.empty())
      (void)support::removeAll(fromPath(outside_));
    ElevatedTest::TearDown();
    user_.reset();
  }

  // Writes the plan, gives everything to the user, lets `arrange` change the files as the user
  // could once the app has started the writer, and runs the writer. A run that has not ended
  // within 20 s hangs on a pipe: the test then opens the pipe's other end to set it free.
  int runAsUser(const std::function<void()>& arrange = {}, const writeFunc& write = writer::Write) {
    writeFile(planPath_, *encodePlan(plan_));
    // Ownership is given away before "arrange" runs; the other way round it would undo the cases
    // that hand a file back to root.
    chownAll(root_, user_->uid, user_->gid);
    if (arrange)
      arrange();
    // Runs in a thread of its own so that the wait below can time out. The reference to "write"
    // stays valid because get() waits for the end of the run before this function returns.
    auto ran = std::async(std::launch::async, [this, &write] {
      return runElevatedWith(planPath_, console_, deps_, write);
    });
    if (ran.wait_for(20s) == std::future_status::timeout) {
      ADD_FAILURE() << "the writer hangs";
      // Opening for reading and writing does not block on a pipe and supplies the writer that a
      // blocked reader waits for, so the thread can end and the test fails instead of hanging.
      for (const auto& pipe : pipes_)
        ::close(::open(pipe.c_str(), O_RDWR | O_NONBLOCK));
    }
    return ran.get();
  }
  // A named pipe in the place of `path`.
  void pipeAt(const std::string& path) {
    fs::remove(toPath(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    // Remembered so that runAsUser can free a run that blocks on it.
    pipes_.push_back(path);
  }
  // A link in the place of `path`, to a copy of what was there.
  void linkToCopy(const std::string& path) {
    // The file keeps its content under the name with ".real" added, so reading through the link
    // would work. Only the link itself can be the reason for a refusal.
    fs::rename(toPath(path), toPath(path + ".real"));
    fs::create_symlink(toPath(path + ".real"), toPath(path));
  }
  bool outsideEmpty() { return fs::is_empty(outside_); }
  // The user's job folder, which the user may have moved away for a link to `to`.
  void moveJob(const fs::path& to) {
    // The real folder stays beside the link as write-job.old, where a test can still look for a
    // status file.
    fs::rename(root_ / "write-job", root_ / "write-job.old");
    fs::create_directory_symlink(to, root_ / "write-job");
  }
  std::string jobDir() const { return join(root_, "write-job"); }
  std::string signature() const { return image_ + ".minisig"; }

  std::optional<throwawayUser> user_;
  fs::path outside_;  // a folder of root's where a link could lead the writer
  std::vector<std::string> pipes_;
};

// A change the user could make, and the start of the message expected on the console. Placeholders
// stand for paths and a user number that are not known until the fixture is set up.
struct userCase {
  std::string name;
  std::function<void(UserJobTest&)> arrange;
  int code;
  std::string console;  // the start of the console line's message: {job} the job folder, {plan},
                        // {image}, {user} the user's number
  bool statusLines;     // a status file with "started" and "refused" is written
};

void PrintTo(const userCase& c, std::ostream* out) {
  *out << c.name;
}

class UserCaseTest : public UserJobTest, public ::testing::WithParamInterface<userCase> {};

std::vector<userCase> userCases() {
  return {
      {"LinkedJobFolder", [](UserJobTest& t) { t.moveJob(t.outside_); }, exitRefused,
       "the job folder {job} is reached through a symbolic link; nothing was written", false},
      {"LinkedParentFolder",
       [](UserJobTest& t) {
         // The job folder itself is a real directory here; the link is one level higher in the
         // path. Such a path must be refused too, and the message names it as it was given.
         fs::create_directory_symlink(t.root_, t.root_ / "via");
         t.planPath_ = join(t.root_ / "via" / "write-job", planFile);
       },
       exitRefused,
       "the job folder {root}/via/write-job is reached through a symbolic link; nothing was "
       "written",
       false},
      {"LinkedStatusFile",
       [](UserJobTest& t) {
         // The link's target does not exist, so following it would create a file in root's folder.
         // Creating the status file has to fail on the link instead.
         fs::create_symlink(t.outside_ / "status.jsonl", t.root_ / "write-job" / statusFile);
       },
       exitUsage, "cannot create the status file: open {job}/status.jsonl: file exists", false},
      {"FolderOfAnotherOwner",
       [](UserJobTest& t) { ASSERT_EQ(::chown(t.jobDir().c_str(), 0, 0), 0); }, exitRefused,
       "the job folder {job} belongs to root, not to user {user} who asked for the write; nothing "
       "was written",
       false},
      {"FolderOpenToAll",
       [](UserJobTest& t) { fs::permissions(t.root_ / "write-job", fs::perms::all); }, exitRefused,
       "the job folder {job} has the permissions 0777, not 0700; nothing was written", false},
      {"PlanIsAPipe", [](UserJobTest& t) { t.pipeAt(t.planPath_); }, exitUsage,
       "cannot read the plan: {plan} is not a regular file", true},
      {"PlanIsALink", [](UserJobTest& t) { t.linkToCopy(t.planPath_); }, exitUsage,
       "cannot read the plan: open {plan}: too many levels of symbolic links", true},
      {"ImageIsAPipe", [](UserJobTest& t) { t.pipeAt(t.image_); }, exitRefused,
       "image {image} is not a regular file", true},
      {"ImageIsALink", [](UserJobTest& t) { t.linkToCopy(t.image_); }, exitRefused,
       "cannot read image: open {image}: too many levels of symbolic links", true},
      {"ImageIsADevice",
       [](UserJobTest& t) {
         // The null device's own numbers: harmless whoever opens it.
         fs::remove(toPath(t.image_));
         ASSERT_EQ(::mknod(t.image_.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
       },
       exitRefused, "image {image} is not a regular file", true},
      {"ImageOnlyRootCanRead",
       [](UserJobTest& t) {
         // The file now belongs to root with mode 0600. Root could open it, so the refusal shows
         // that the image is opened with the user's rights.
         ASSERT_EQ(::chown(t.image_.c_str(), 0, 0), 0);
         fs::permissions(t.image_, fs::perms::owner_read | fs::perms::owner_write);
       },
       exitRefused, "cannot read image: open {image}: permission denied", true},
      {"SignatureIsAPipe", [](UserJobTest& t) { t.pipeAt(t.signature()); }, exitVerificationFailed,
       "signature check failed: cannot read signature: {image}.minisig is not a regular file",
       true},
      {"SignatureIsALink", [](UserJobTest& t) { t.linkToCopy(t.signature()); },
       exitVerificationFailed,
       "signature check failed: cannot read signature: open {image}.minisig: too many levels of "
       "symbolic links",
       true},
  };
}

// Whatever the user put in the place of the job folder or of their files, the writer refuses at
// once, writes nothing outside the job folder and leaves the card alone.
TEST_P(UserCaseTest, RefusesWhatTheUserCouldHaveChanged) {
  const auto& c = GetParam();
  int code = runAsUser([&] { c.arrange(*this); });
  std::string message = c.console;
  // Fills in the values of this fixture. The inner loop replaces every occurrence and ends because
  // no value contains its own placeholder.
  for (auto [key, value] : {std::pair<std::string, std::string>{"{job}", jobDir()},
                            {"{root}", fromPath(root_)},
                            {"{plan}", planPath_},
                            {"{image}", image_},
                            {"{user}", std::to_string(user_->uid)}}) {
    for (auto at = message.find(key); at != std::string::npos; at = message.find(key))
      message.replace(at, key.size(), value);
  }
  EXPECT_EQ(code, c.code);
  const std::map<int, std::string> names = {{exitUsage, "USAGE"},
                                            {exitRefused, "REFUSED"},
                                            {exitVerificationFailed, "VERIFICATION FAILED"}};
  EXPECT_TRUE(console_.str().starts_with("tarrowind-kelvane: " + names.at(c.code) + ": " + message))
      << console_.str();
  EXPECT_TRUE(outsideEmpty());
  EXPECT_TRUE(cardUntouched());
  // symlink_status looks at a link itself, so a dangling one would count as present. Where no case
  // moved the folder away, the path does not exist and the check passes as well.
  EXPECT_EQ(fs::exists(fs::symlink_status(root_ / "write-job.old" / statusFile)), false);
  if (c.statusLines) {
    EXPECT_EQ(kinds(), (std::vector<std::string>{"started", "refused"}));
  } else if (c.name != "LinkedStatusFile") {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "write-job" / statusFile)));
  }
}

INSTANTIATE_TEST_SUITE_P(UserFiles, UserCaseTest, ::testing::ValuesIn(userCases()),
                         [](const auto& info) { return info.param.name; });

// The status file of a user's write is the user's, for the app to follow and remove.
TEST_F(UserJobTest, WritesTheUsersCardAndGivesThemTheStatusFile) {
  // The run is made by root but has to leave the status file to the user and the user's group.
  EXPECT_EQ(runAsUser(), exitOK) << console_.str();
  struct stat info {};
  ASSERT_EQ(::stat(join(root_ / "write-job", statusFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user_->uid);
  EXPECT_EQ(info.st_gid, user_->gid);
}

// The user rewrites the image in place once the writer has checked it, as anything running as
// the user could. Not one changed byte reaches the card or the decompressor: the write stops at
// the first chunk that is not the verified one.
class ChangedImageTest : public UserJobTest {
 public:
  void SetUp() override {
    UserJobTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so a skip has to be noticed
    // here before the loop device is made.
    if (IsSkipped())
      return;
    if (auto why = writer::testing::whyNoLoops(); !why.empty())
      GTEST_SKIP() << why;
    loop_.emplace(writer::testing::loopOptions{.size = cardBytes});
    // The card is now a block device, opened through the Linux code. The claim is still the one on
    // the card file from the base fixture.
    deps_.open = [this](const std::string&) {
      return loop_->guarded(writer::openLinuxDevice)(loop_->path());
    };
  }
  void TearDown() override {
    // The device goes first, before the base class removes its files and the user.
    loop_.reset();
    UserJobTest::TearDown();
  }

  // Runs the writer, which rewrites the file at `path` from `offset` with `bytes` right after
  // its "checked" line, before the write begins.
  int runRewriting(const std::string& path, std::int64_t offset, std::string_view bytes) {
    // The writer passed in makes the change and then hands over to the real one with the same job.
    // The image has been verified and the card claimed by then, but the card is not yet open.
    return runAsUser({}, [&](const support::Context& ctx, const writer::Opener& open,
                             const writer::progressFunc& progress, const writer::Job& job) {
      EXPECT_EQ(kinds().back(), "checked");
      // Opened for reading and writing without truncation, so the same file is changed in place.
      // The writer's open file sees the new bytes, which would not happen with a file put in its
      // place.
      std::fstream file(toPath(path), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(offset);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      file.close();
      // The size must stay the same, or a simple comparison of sizes could stop the write instead
      // of the proof of each chunk. For an archive, shippedSize_ has to be set before the run.
      EXPECT_EQ(fs::file_size(toPath(path)), job.Format == image::Format::raw
                                                 ? static_cast<std::uintmax_t>(imageBytes)
                                                 : shippedSize_);
      return writer::Write(ctx, open, progress, job);
    });
  }
  // Whether the card holds, from `offset` on, what it held before the write.
  bool cardAsBeforeFrom(std::int64_t offset) {
    // Compares up to the end of the card, so it also covers the part behind the image.
    auto count = static_cast<std::size_t>(cardBytes - offset);
    return loop_->read(offset, count) == loop_->original(offset, count);
  }

  std::optional<writer::testing::testLoop> loop_;
  std::uintmax_t shippedSize_ = 0;
};

TEST_F(ChangedImageTest, ARawImageStopsAtTheFirstChangedChunk) {
  // The last 4194816 bytes of the other image. Chunk 0 stays as verified, and from byte 4194304 on
  // every byte differs.
  const std::string other = imageContent(1).substr(writer::chunkSize);
  int code = runRewriting(image_, writer::chunkSize, other);
  EXPECT_EQ(code, exitWriteFailed) << console_.str();
  EXPECT_NE(console_.str().find("the image changed since it was verified (at byte 4194304); "
                                "nothing more was written"),
            std::string::npos)
      << console_.str();
  EXPECT_EQ(kinds().back(), "failed");
  EXPECT_TRUE(cardAsBeforeFrom(writer::chunkSize)) << "a changed chunk reached the card";
  // The wipe had been done when the changed chunk was found, and chunk 0 is held back for the end,
  // so the first MiB is zero.
  EXPECT_EQ(loop_->read(0, 1 << 20), std::vector<std::uint8_t>(1 << 20, 0)) << "not wiped";
}

TEST_F(ChangedImageTest, ACompressedImageNeverReachesTheDecompressorOnceChanged) {
  // Another archive of the same size that decompresses cleanly to other bytes of the same size:
  // a decompressor that took it would write them all.
  const std::string archive = join(root_, "image.img.zst");
  const std::string shipped = planCompressed(archive);
  const std::string forged = join(root_, "forged.zst");
  // One repeated byte packs much smaller than the real image, which leaves room to pad this
  // archive to the same size.
  image::fixture::pack(image::fixture::Packer::zstdPipe, std::string(imageBytes, 'Z'), forged);
  std::string replacement = readFile(forged);
  fs::remove(toPath(forged));
  // The frame that fills the gap has 8 bytes of its own before its content. Without this check the
  // unsigned subtraction below could wrap around.
  ASSERT_GE(shipped.size(), replacement.size() + 8);
  const auto padding = static_cast<std::uint32_t>(shipped.size() - replacement.size() - 8);
  replacement += std::string{'\x50', '\x2A', '\x4D', '\x18'};  // a skippable frame
  for (int i = 0; i < 4; ++i)
    replacement += static_cast<char>(padding >> (8 * i) & 0xFF);
  replacement += std::string(padding, '\0');
  shippedSize_ = shipped.size();

  int code = runRewriting(archive, 0, replacement);
  // The change is found at byte 0, before anything was done to the card, so the run ends as a
  // refusal and not as a failed write.
  EXPECT_EQ(code, exitRefused) << console_.str();
  EXPECT_NE(console_.str().find("the image changed since it was verified (at byte 0)"),
            std::string::npos)
      << console_.str();
  EXPECT_TRUE(cardAsBeforeFrom(0)) << "the card was touched";
}

// The image file that was verified is the one written: a file renamed into its place, or a pipe,
// after the check is never read.
TEST_F(UserJobTest, WritesTheVerifiedImageWhateverTakesItsPlaceLater) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "another file");
    (void)support::removeAll(join(root_ / "write-job", statusFile));
    writeFile(cardFile_, std::string(cardBytes, cardFill));
    // The swap takes place at chunk 1, when chunks of the image are still to be read. The writer
    // goes on with the file it opened for the check, which keeps its content under the new name.
    hooks_.beforeWrite = [&](std::int64_t offset) {
      if (offset != writer::chunkSize)
        return;
      fs::rename(toPath(image_), toPath(image_ + ".old"));
      if (pipe) {
        // A writer that opened the path again would block on the pipe, and runAsUser would report
        // the hang.
        pipeAt(image_);
      } else {
        writeFile(image_, imageContent(1));
      }
    };
    EXPECT_EQ(runAsUser(), exitOK) << console_.str();
    EXPECT_TRUE(readFile(cardFile_).substr(0, imageBytes) == imageContent(0));
    // Puts the signed image back so that the second round starts from the same files.
    fs::remove(toPath(image_));
    fs::rename(toPath(image_ + ".old"), toPath(image_));
  }
}
#endif

}  // namespace
}  // namespace kelvane::app
