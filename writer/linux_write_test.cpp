// The whole write on Linux block devices: the program's opener and Write on loop devices that
// the tests make themselves, with partitions added through BLKPG and ext4 mounted on them. Every
// open goes through the loop's guard, which refuses any other device.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "disk/linux.h"
#include "image/testing/proof_of_file.h"
#include "support/files.h"
#include "support/sha256.h"
#include "writer/linux_device.h"
#include "writer/testing/linux_loop.h"
#include "writer/volumes.h"
#include "writer/write.h"

extern char** environ;

namespace kelvane::writer {
namespace {

using testing::testLoop;

constexpr std::int64_t MiB = 1 << 20;

// A program that keeps a file open and its working directory on a mount, until the test ends.
class holder {
 public:
  explicit holder(const std::string& mountPoint) {
    const std::string file = mountPoint + "/notes.txt";
    std::ofstream(file) << "in use\n";
    const std::string script = "cd '" + mountPoint + "' && exec sleep 600 < notes.txt";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    // Until the shell has become sleep, the mount is held by "sh".
    for (int wait = 0; wait < 500 && comm() != "sleep"; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;

  pid_t pid() const { return pid_; }

 private:
  std::string comm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }
  pid_t pid_ = -1;
};

bool mounted(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + point + " ") != std::string::npos)
      return true;
  }
  return false;
}

class linuxWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::whyNoLoops(); !why.empty())
      GTEST_SKIP() << why;
    testing::privateMounts();
    loop = std::make_unique<testLoop>(testing::loopOptions{.size = 32 * MiB});
  }

  // An image of `size` random bytes beside the loop's file, and the job that writes it.
  Job imageJob(std::int64_t size) {
    std::mt19937 gen(static_cast<unsigned>(size));
    image.resize(static_cast<std::size_t>(size));
    for (auto& b : image)
      b = static_cast<std::uint8_t>(gen());
    const std::string path = loop->dir() + "/image.img";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), size);
    support::Sha256 sha;
    sha.update(image);
    auto opened = support::openShared(path);
    EXPECT_TRUE(opened) << opened.error()->message();
    Job job{
        opened ? *opened : nullptr, size, sha.hexDigest(), loop->path(), loop->size(), identity()};
    if (opened)
      job.Proof = image::testing::proofOf(**opened);
    return job;
  }

  // The loop device's identity as the enumerator reads it.
  std::string identity() const {
    auto dir =
        std::filesystem::canonical("/sys/block" / std::filesystem::path(loop->path()).filename());
    return *disk::linuxIdentity(dir);
  }

  support::Result<Result> write(const Job& job, const progressFunc& progress = {}) {
    return Write(ctx, loop->guarded(OpenDeviceNoting([this](const support::Error& note) {
      notes.push_back(note->message());
    })),
                 progress, job);
  }

  std::vector<std::uint8_t> device() const { return loop->read(0, loop->size()); }

  std::unique_ptr<testLoop> loop;
  std::vector<std::uint8_t> image;
  std::vector<std::string> notes;
  support::Context ctx;
};

// The image on the card, and after it the card's bytes as they were.
void expectWritten(const testLoop& loop, const std::vector<std::uint8_t>& image,
                   const std::vector<std::uint8_t>& before) {
  EXPECT_EQ(loop.read(0, image.size()), image);
  const std::size_t tail = before.size() - image.size();
  EXPECT_TRUE(std::ranges::equal(loop.read(static_cast<std::int64_t>(image.size()), tail),
                                 std::span(before).subspan(image.size())))
      << "the bytes after the image changed";
}

TEST_F(linuxWrite, AMountedPartitionIsUnmountedThenTheCardIsWritten) {
  std::string part = loop->addPartition(1, MiB, 8 * MiB);
  std::string point = loop->mountExt4(part);
  Job job = imageJob(3 * chunkSize + 512);
  auto before = device();

  auto result = write(job);
  ASSERT_TRUE(result) << result.error()->message();
  EXPECT_EQ(result->SHA256, job.ImageSHA256);
  EXPECT_FALSE(mounted(point));
  EXPECT_EQ(notes,
            std::vector<std::string>{"unmounted " + point + " (" + part + ") for the write"});
  expectWritten(*loop, image, before);
}

TEST_F(linuxWrite, AMountInUseIsRefusedNamingTheProgramAndNothingIsWritten) {
  std::string part = loop->addPartition(1, MiB, 8 * MiB);
  std::string point = loop->mountExt4(part);
  holder program(point);
  ASSERT_GT(program.pid(), 0);
  Job job = imageJob(3 * chunkSize);
  auto before = device();

  auto opened = loop->guarded(OpenDevice)(loop->path());
  ASSERT_FALSE(opened);
  auto busy = support::as<VolumeBusyError>(opened.error());
  ASSERT_TRUE(busy) << opened.error()->message();
  EXPECT_EQ(busy->Volume, point);
  EXPECT_EQ(busy->Users, std::vector<std::string>{std::to_string(program.pid()) + " (sleep)"});

  auto result = write(job);
  ASSERT_FALSE(result);
  ASSERT_TRUE(support::as<RefusedError>(result.error())) << result.error()->message();
  EXPECT_EQ(result.error()->message(),
            "refused: cannot open device " + loop->path() + ": busy: " + point + " is used by " +
                std::to_string(program.pid()) +
                " (sleep); close them, or leave that folder, then try again; nothing was written");
  EXPECT_TRUE(mounted(point));
  EXPECT_TRUE(device() == before) << "the card changed";
}

TEST_F(linuxWrite, ADiskHeldExclusivelyByAnotherProgramIsRefusedAndNothingIsWritten) {
  Job job = imageJob(2 * chunkSize);
  auto before = device();
  int other = ::open(loop->path().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
  ASSERT_GE(other, 0);

  auto result = write(job);
  ::close(other);
  ASSERT_FALSE(result);
  ASSERT_TRUE(support::as<RefusedError>(result.error())) << result.error()->message();
  EXPECT_NE(result.error()->message().find("busy: " + loop->path() + " is held by " +
                                           std::to_string(::getpid())),
            std::string::npos)
      << result.error()->message();
  EXPECT_TRUE(device() == before) << "the card changed";
}

// The card taken out and put back after it was confirmed counts as another medium (the kernel
// gives it a new disk sequence number): refused once the disk is held, and nothing is written.
TEST_F(linuxWrite, AnotherMediumUnderTheSamePathIsRefusedAfterTheExclusiveOpen) {
  Job job = imageJob(2 * chunkSize);
  ASSERT_TRUE(job.DeviceIdentity.starts_with("diskseq=")) << job.DeviceIdentity;
  auto before = device();
  loop->reattach();
  ASSERT_NE(identity(), job.DeviceIdentity);

  auto result = write(job);
  ASSERT_FALSE(result);
  ASSERT_TRUE(support::as<RefusedError>(result.error())) << result.error()->message();
  EXPECT_EQ(result.error()->message(),
            "refused: the card in the reader is not the one you confirmed; nothing was written");
  EXPECT_TRUE(device() == before) << "the card changed";

  job.DeviceIdentity = identity();
  auto again = write(job);
  ASSERT_TRUE(again) << again.error()->message();
  expectWritten(*loop, image, before);
}

// With 4096-byte logical blocks, an image of whole 512-byte sectors ends inside a block: the
// block is read, completed and written back.
TEST_F(linuxWrite, AnImageEndingInsideALogicalBlockIsExactAndTheRestOfTheBlockKept) {
  loop = std::make_unique<testLoop>(testing::loopOptions{.size = 32 * MiB, .blockSize = 4096});
  Job job = imageJob(chunkSize + 512);
  auto before = device();
  auto result = write(job);
  ASSERT_TRUE(result) << result.error()->message();
  expectWritten(*loop, image, before);
}

TEST_F(linuxWrite, ACancelledWriteLeavesTheFirstMiBZero) {
  Job job = imageJob(4 * chunkSize);
  auto result = write(job, [&](const Progress& p) {
    if (p.Phase == Phase::write && p.Chunk == 2)
      ctx.cancel();
  });
  ASSERT_FALSE(result);
  auto failure = support::as<Error>(result.error());
  ASSERT_TRUE(failure) << result.error()->message();
  EXPECT_EQ(failure->Op, "cancel");
  EXPECT_EQ(failure->Chunk, 3);
  EXPECT_TRUE(failure->Invalidated);
  EXPECT_EQ(loop->read(0, MiB), std::vector<std::uint8_t>(MiB));
}

// The read-back comes from the device: a byte changed behind the write (through the loop's file)
// after the write pass shows as a mismatch, and the card is wiped.
TEST_F(linuxWrite, CorruptionAfterTheWritePassIsFoundAndTheCardWiped) {
  Job job = imageJob(3 * chunkSize);
  const std::int64_t at = 2 * chunkSize + 100;
  const std::uint8_t flipped = static_cast<std::uint8_t>(~image[at]);
  auto result = write(job, [&](const Progress& p) {
    if (p.Phase == Phase::write && p.Done == p.Total)
      loop->write(at, std::span(&flipped, 1));
  });
  ASSERT_FALSE(result);
  auto failure = support::as<Error>(result.error());
  ASSERT_TRUE(failure) << result.error()->message();
  EXPECT_EQ(failure->Op, "verify");
  auto mismatch = support::as<MismatchError>(result.error());
  ASSERT_TRUE(mismatch) << result.error()->message();
  EXPECT_EQ(mismatch->Offset, at);
  EXPECT_EQ(mismatch->Got, flipped);
  EXPECT_TRUE(failure->Invalidated);
  EXPECT_EQ(loop->read(0, MiB), std::vector<std::uint8_t>(MiB));
}

}  // namespace
}  // namespace kelvane::writer
