// The physical drive and the write under Wine, with the disk's bytes checked from Linux. Under
// Wine the open, the transfers, the flush and the close are real; the disk controls (size,
// offline, rescan) answer error 50, "not supported".
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "support/context.h"
#include "tests/wine_device/probe.h"
#include "writer/windows_device.h"

namespace kelvane::writer::wineprobe {
namespace {

// Taken from the system instead of spelled out, so the comparisons hold whatever wording it uses
// for this error.
const std::string notSupported = support::windowsError(ERROR_NOT_SUPPORTED)->message();

// Builds one check line for askLinux: `length` bytes from `offset` all hold `byte`. For example,
// fill(0, 512, 0) gives "fill 0 512 0".
std::string fill(std::int64_t offset, std::int64_t length, int byte) {
  return fmt::format("fill {} {} {}", offset, length, byte);
}
// Builds the check that a range of the disk equals the same range of the image file, both starting
// at `offset`.
std::string imageBytes(char image, std::int64_t offset, std::int64_t length) {
  return fmt::format("image image-{}.bin {} {}", image, offset, length);
}
// Builds the check that the disk from `offset` to its end is unchanged since the last "save".
std::string asSaved(std::int64_t offset) {
  return fmt::format("saved {} end", offset);
}

// Keeps the order of the calls and includes writes that the test made fail, since those are
// recorded too.
std::vector<std::int64_t> writeOffsets(const std::vector<driveCall>& calls) {
  std::vector<std::int64_t> offsets;
  for (const auto& call : calls) {
    if (call.name == "WriteAt")
      offsets.push_back(call.offset);
  }
  return offsets;
}

class WineDrive : public ::testing::Test {
 protected:
  // Takes the snapshot that asSaved compares with. If it fails, the test body does not run.
  void SetUp() override { ASSERT_EQ(askLinux({"save"}), "ok"); }
};

// The two openers stop at different steps: openPhysical lets the write get as far as asking for
// the size, while OpenDevice already fails on the offline request. Both must end in a RefusedError
// with the exact reason.
TEST_F(WineDrive, WriteIsRefusedUntouchedWhenWineCannotSizeTheDiskOrTakeItOffline) {
  const struct {
    const char* opener;
    Opener open;
    std::string reason;
  } cases[] = {
      {"openPhysical", openPhysical,
       fmt::format("cannot read the size of {}: IOCTL_DISK_GET_LENGTH_INFO: {}", disk,
                   notSupported)},
      {"OpenDevice", OpenDevice,
       fmt::format("cannot open device {}: Windows would not take the card offline for the write, "
                   "so it could change the card while it is written and read back "
                   "(IOCTL_DISK_GET_DISK_ATTRIBUTES: {}); nothing was written",
                   disk, notSupported)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener);
    auto result = Write(support::Context(), c.open, {}, jobFor('a'));
    ASSERT_FALSE(result);
    auto refusal = support::as<RefusedError>(result.error());
    ASSERT_NE(refusal, nullptr) << result.error()->message();
    EXPECT_EQ(refusal->Reason, c.reason);
    // Starting at 0, the check covers the whole disk, so a single changed byte would show.
    EXPECT_EQ(askLinux({asSaved(0)}), "ok");
  }
}

TEST_F(WineDrive, WritesThePartitionTableLastThenReadsEveryByteBack) {
  const Job job = jobFor('a');
  std::vector<driveCall> calls;
  std::vector<support::Error> notes;
  // This text is not "ok", so the comparison further down fails if the hook never sees a second
  // write at offset 0.
  std::string beforeHead = "the partition table was never written";
  int writesAtZero = 0;
  auto before = [&](const driveCall& call) -> support::Error {
    // The counter goes up only for writes at offset 0. The first blanks chunk 0 and the second
    // puts the real data there. The hook runs before the drive gets the call, so Linux is asked
    // while chunk 0 is still blank.
    if (call.name == "WriteAt" && call.offset == 0 && ++writesAtZero == 2) {
      beforeHead =
          askLinux({fill(0, chunkSize, 0), imageBytes('a', chunkSize, job.ImageSize - chunkSize),
                    asSaved(job.ImageSize)});
    }
    return nullptr;
  };
  auto result = Write(support::Context(), heldSized(before, calls, notes), {}, job);
  std::cout << "drive calls: " << describe(calls) << "\n";
  ASSERT_TRUE(result) << result.error()->message();
  EXPECT_EQ(result->Bytes, job.ImageSize);
  EXPECT_EQ(result->Chunks, 3);
  EXPECT_EQ(result->SHA256, job.ImageSHA256);
  // Chunk 0 blanked, chunks 1 and 2, chunk 0 last; Linux saw the blank and the rest in place
  // before chunk 0 went on, and every byte of the image afterwards.
  EXPECT_EQ(writeOffsets(calls), (std::vector<std::int64_t>{0, chunkSize, 2 * chunkSize, 0}));
  EXPECT_EQ(beforeHead, "ok");
  EXPECT_EQ(askLinux({imageBytes('a', 0, job.ImageSize), asSaved(job.ImageSize)}), "ok");
  // The disk stayed online, so the partition table was re-read: Wine cannot.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]->message(), "IOCTL_DISK_UPDATE_PROPERTIES: " + notSupported);
}

TEST_F(WineDrive, FailureOnceWritingHasBegunWipesTheFirstMiB) {
  const Job job = jobFor('b');
  const struct {
    const char* name;
    const char* call;  // fails at `offset`
    std::int64_t offset;
    const char* op;
    int chunk;
    std::vector<std::string> checks;
  } cases[] = {
      // Chunk 0 is still blank: the wipe cannot be told from it.
      {"write of chunk 2",
       "WriteAt",
       2 * chunkSize,
       "write",
       2,
       {fill(0, chunkSize, 0), imageBytes('b', chunkSize, chunkSize), asSaved(2 * chunkSize)}},
      // Chunk 0 is on the card: only its first MiB is zero.
      {"read-back of chunk 1",
       "ReadAt",
       chunkSize,
       "verify",
       1,
       {fill(0, wipeSize, 0), imageBytes('b', wipeSize, job.ImageSize - wipeSize),
        asSaved(job.ImageSize)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture saved the disk only once, and the case before this one has changed it. Without a
    // new snapshot, asSaved would compare with the state before both cases.
    ASSERT_EQ(askLinux({"save"}), "ok");
    // The same error object is looked for in the result later, to show that the cause survives the
    // wrapping.
    const support::Error injected = support::pathError(
        c.call == std::string("ReadAt") ? "read" : "write", disk, support::windowsError(ERROR_CRC));
    std::vector<driveCall> calls;
    std::vector<support::Error> notes;
    auto before = [&](const driveCall& call) -> support::Error {
      // Both the name and the offset must match, so only the chosen transfer fails. The wipe
      // writes at offset 0 and still reaches the drive.
      return call.name == c.call && call.offset == c.offset ? injected : nullptr;
    };
    auto result = Write(support::Context(), heldSized(before, calls, notes), {}, job);
    std::cout << "drive calls: " << describe(calls) << "\n";
    ASSERT_FALSE(result);
    auto failure = support::as<Error>(result.error());
    ASSERT_NE(failure, nullptr) << result.error()->message();
    EXPECT_EQ(failure->Op, c.op);
    EXPECT_EQ(failure->Chunk, c.chunk);
    EXPECT_TRUE(failure->Touched);
    // The wipe must have worked in both cases, since the injected error does not touch it.
    EXPECT_TRUE(failure->Invalidated) << failure->message();
    EXPECT_TRUE(support::is(result.error(), injected));
    EXPECT_EQ(askLinux(c.checks), "ok");
  }
}

// The disk is larger than 4 GiB: the last sector's offset has a high half.
TEST_F(WineDrive, TransfersAcrossTheEndStopAtTheEnd) {
  // A transfer of 4096 bytes from here has room for 512; the other 3584 would lie past the end.
  const std::int64_t lastSector = diskSize() - 512;
  auto drive = openPhysical(disk);
  ASSERT_TRUE(drive) << drive.error()->message();
  const std::vector<std::uint8_t> pattern(4096, 0xA5);
  IoResult wrote = (*drive)->WriteAt(pattern, lastSector);
  // The count and the error arrive together: the part that fits is written, and the error explains
  // the rest.
  EXPECT_EQ(wrote.count, 512u);
  auto cause = support::as<support::SystemError>(wrote.err);
  ASSERT_NE(cause, nullptr) << support::messageOf(wrote.err);
  EXPECT_EQ(cause->code(), ERROR_DISK_FULL);
  EXPECT_EQ(wrote.err->message(), "write " + disk + ": " + cause->message());
  EXPECT_EQ(support::messageOf((*drive)->Sync()), "");

  std::vector<std::uint8_t> back(4096);
  IoResult read = (*drive)->ReadAt(back, lastSector);
  EXPECT_EQ(read.count, 512u);
  // Reading past the end reports endOfData, unlike the write, which reports a full disk.
  EXPECT_TRUE(support::is(read.err, endOfData)) << support::messageOf(read.err);
  // Only the first 512 bytes came from the disk, so the rest of the buffer is not compared.
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 512, [](auto b) { return b == 0xA5; }));
  EXPECT_EQ(support::messageOf((*drive)->Close()), "");
  // Checks from outside that the write reached the last sector and that everything before it is as
  // saved.
  EXPECT_EQ(askLinux({fmt::format("saved 0 {}", lastSector), fill(lastSector, 512, 0xA5)}), "ok");
}

}  // namespace
}  // namespace kelvane::writer::wineprobe
