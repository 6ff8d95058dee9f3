// The Linux block device on loop devices that the tests make themselves; every open goes
// through the loop's guard, which refuses any other device.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "support/files.h"
#include "writer/linux_device.h"
#include "writer/testing/linux_loop.h"

namespace kelvane::writer {
namespace {

using testing::testLoop;

constexpr std::int64_t MiB = 1 << 20;

// A fixed seed gives the same bytes in every run, since the standard fixes the sequence of
// mt19937; each output keeps only its low eight bits.
std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// Bytes at an address that no block size divides, so that the device cannot take them as they
// are.
struct misaligned {
  // One byte more than asked for, so that span() can skip the first and still hold `count` bytes.
  // The vector's storage starts at an aligned address, so the second byte lies at an odd one.
  explicit misaligned(std::size_t count) : storage(count + 1) {}
  std::span<std::uint8_t> span() { return std::span(storage).subspan(1); }
  std::vector<std::uint8_t> storage;
};

class loopDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::whyNoLoops(); !why.empty())
      GTEST_SKIP() << why;
  }
  // Reports a failed open and returns null, since a gtest ASSERT cannot leave a function that
  // returns a value; the caller has to check the pointer before using it.
  std::unique_ptr<Target> open(const testLoop& loop) {
    auto target = loop.guarded(openLinuxDevice)(loop.path());
    EXPECT_TRUE(target) << target.error()->message();
    return target ? std::move(*target) : nullptr;
  }
};

TEST(linuxDeviceOpen, RefusesWhatIsNotAWholeDiskBeforeOpeningIt) {
  auto dir = support::makePrivateDir(std::filesystem::temp_directory_path().string(), "dev-");
  ASSERT_TRUE(dir);
  const std::string file = *dir + "/card.img";
  ASSERT_FALSE(support::writeNewFile(file, std::string(4096, 'x'), 0600));
  struct {
    std::string path;
    std::string text;
  } cases[] = {
      {file, file + " is not a block device"},
      {"/dev/null", "/dev/null is not a block device"},
  };
  for (const auto& c : cases) {
    auto target = openLinuxDevice(c.path);
    ASSERT_FALSE(target) << c.path;
    EXPECT_EQ(target.error()->message(), c.text);
  }
  auto missing = openLinuxDevice(*dir + "/gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(support::isNotFound(missing.error())) << missing.error()->message();
  (void)support::removeAll(*dir);
}

TEST_F(loopDevice, RefusesAPartition) {
  testLoop loop({.size = 8 * MiB});
  std::string part = loop.addPartition(1, MiB, 4 * MiB);
  auto target = loop.guarded(openLinuxDevice)(part);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error()->message(), part + " is a partition, not a whole disk");
}

// Direct transfers take whole aligned blocks only; everything else is read around and written
// back, and the device's other bytes stay as they were.
TEST_F(loopDevice, TransfersAnyLengthAtAnyOffsetAndKeepsTheBytesAround) {
  // The ranges are picked around block edges. Offset 700 with 100 bytes stays inside the second
  // sector (512 to 1023); 4086 with 20 bytes puts ten on each side of 4096; 4 MiB + 1000 ends 488
  // bytes into a sector, as 1000 = 512 + 488.
  struct {
    const char* name;
    std::uint32_t block;
    std::int64_t offset;
    std::size_t length;
  } cases[] = {
      {"image with a partial last sector", 512, 0, 4 * MiB + 1000},
      {"inside one sector", 512, 700, 100},
      {"across a 4096-byte block boundary", 4096, 4096 - 10, 20},
      {"image with a partial last 4096-byte block", 4096, 0, 4 * MiB + 512},
      {"longer than the device's own buffer", 512, 3, 2 * MiB + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testLoop loop({.size = 8 * MiB, .blockSize = c.block});
    auto target = open(loop);
    ASSERT_TRUE(target);
    auto data = randomBytes(c.length, c.block + c.length);
    misaligned source(c.length);
    std::ranges::copy(data, source.span().begin());
    IoResult wrote = target->WriteAt(source.span(), c.offset);
    ASSERT_FALSE(wrote.err) << wrote.err->message();
    ASSERT_EQ(wrote.count, c.length);
    ASSERT_FALSE(target->Sync());

    misaligned back(c.length);
    IoResult read = target->ReadAt(back.span(), c.offset);
    ASSERT_FALSE(read.err) << read.err->message();
    EXPECT_EQ(read.count, c.length);
    EXPECT_TRUE(std::ranges::equal(back.span(), data));
    ASSERT_FALSE(target->Close());

    // Checked through the loop after the close, so the result does not rest on the target's own
    // ReadAt.
    EXPECT_EQ(loop.read(c.offset, c.length), data);
    const std::int64_t end = c.offset + static_cast<std::int64_t>(c.length);
    const std::size_t around = 64 << 10;
    // At most 64 KiB in front of the range, cut at the start of the device: offset 700 gives 0 and
    // compares 700 bytes, offset 0 compares none. Behind it, the longest case ends little past 4
    // MiB, so 64 KiB more still fits in the 8 MiB.
    const std::int64_t before = std::max<std::int64_t>(0, c.offset - around);
    EXPECT_EQ(loop.read(before, c.offset - before), loop.original(before, c.offset - before));
    EXPECT_EQ(loop.read(end, around), loop.original(end, around));
  }
}

TEST_F(loopDevice, SizeRescanAndCacheComeFromTheKernel) {
  testLoop loop({.size = 8 * MiB});
  auto target = open(loop);
  ASSERT_TRUE(target);
  auto size = target->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 8 * MiB);
  auto* scan = dynamic_cast<rescanner*>(target.get());
  ASSERT_NE(scan, nullptr);
  EXPECT_FALSE(scan->rescan());
  EXPECT_FALSE(target->DropCache());
}

// A change behind the device's back (through the loop's file) shows in the next read: reads do
// not come from a cache.
TEST_F(loopDevice, ReadsFromTheDevice) {
  testLoop loop({.size = 8 * MiB});
  auto target = open(loop);
  ASSERT_TRUE(target);
  misaligned first(4096);
  // This read comes before the change, so that a cache, if there were one, would hold the old
  // bytes and the second read would show them.
  ASSERT_FALSE(target->ReadAt(first.span(), 0).err);
  auto changed = randomBytes(4096, 7);
  loop.write(0, changed);
  misaligned again(4096);
  ASSERT_FALSE(target->ReadAt(again.span(), 0).err);
  EXPECT_TRUE(std::ranges::equal(again.span(), changed));
}

TEST_F(loopDevice, HoldsTheDiskExclusively) {
  testLoop loop({.size = 8 * MiB});
  {
    auto target = open(loop);
    ASSERT_TRUE(target);
    // On a block device, O_EXCL without O_CREAT asks for exclusive use and fails with EBUSY while
    // another exclusive holder has it.
    int other = ::open(loop.path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_LT(other, 0) << "a second exclusive open succeeded";
    EXPECT_EQ(errno, EBUSY);
    if (other >= 0)
      ::close(other);
  }
  // The end of the scope destroyed the target, so the disk can be taken again. This descriptor
  // then stays open while the opener tries, which has to make it fail.
  int other = ::open(loop.path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  ASSERT_GE(other, 0) << "the disk stayed held after the close";
  auto target = loop.guarded(openLinuxDevice)(loop.path());
  ::close(other);
  // Asserted only after the close, since a failed ASSERT returns at once and would leave the
  // descriptor open.
  ASSERT_FALSE(target);
  EXPECT_TRUE(support::as<support::SystemError>(target.error())) << target.error()->message();
}

}  // namespace
}  // namespace kelvane::writer
