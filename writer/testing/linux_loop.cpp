/*
 * Gives a test a disposable block device: a temporary file full of a computable pattern, attached
 * to a loop device that can be partitioned, formatted, mounted and re-attached. The constructor
 * builds the directory, the backing file and the device in that order, and each later step records
 * what it made so that the destructor can undo it, mounts first and directory last. Test reads and
 * writes go to the backing file's descriptor, not through the device. Paths are checked by owns
 * before they are formatted or handed to a guarded opener, so that a wrong path cannot reach
 * another disk.
 */
#include "writer/testing/linux_loop.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "support/process.h"

namespace kelvane::writer::testing {
namespace {

namespace fs = std::filesystem;

// The reason comes from errno as it stands at this call. Failures that set no errno, such as a
// wrong backing file, throw directly instead.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The byte the backing file starts with at `offset`.
std::uint8_t patternAt(std::int64_t offset) {
  // Offsets are grouped into words of eight bytes: offset 17 lies in word 2 and takes its byte 1,
  // the word shifted right by 8 bits. The value depends on the offset alone, so original() can
  // recompute it without a saved copy.
  std::uint64_t x = static_cast<std::uint64_t>(offset / 8) + 0x9e3779b97f4a7c15u;
  // Each mixing step is reversible (a shift with xor, or a product with an odd constant modulo
  // 2^64), so two different words never get the same 64-bit value.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  x ^= x >> 31;
  return static_cast<std::uint8_t>(x >> (8 * (offset % 8)));
}

// For /dev/loop7 this is /sys/block/loop7/loop/backing_file. The kernel shows that entry only
// while a file is attached, which reattach() uses to see when the detach is done.
fs::path backingFileOf(const std::string& device) {
  return fs::path("/sys/block") / fs::path(device).filename() / "loop/backing_file";
}

// A file that cannot be opened gives an empty line, so the comparisons with backing_ fail instead
// of needing an error path of their own.
std::string readLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string whyNoLoops() {
  if (::geteuid() != 0)
    return "needs root to make loop devices";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    return "no /dev/loop-control";
  return "";
}

bool privateMounts() {
  // The static runs this once per process and remembers a failure too. A new namespace can inherit
  // shared propagation, so without the recursive MS_PRIVATE step its mounts could still spread to
  // other namespaces. unshare moves the calling thread, and threads started later inherit the
  // move, so this belongs before any are started.
  static const bool done = ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return done;
}

testLoop::testLoop(const loopOptions& options)
    : size_(options.size), blockSize_(options.blockSize) {
  // mkdtemp replaces the X's in this string, which then holds the real name.
  std::string pattern = (fs::path(options.base) / "kelvane-loop-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    fail("mkdtemp " + pattern);
  dir_ = pattern;
  backing_ = (fs::path(dir_) / "card.img").string();
  backingFd_ = ::open(backing_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (backingFd_ < 0)
    fail("create " + backing_);
  constexpr std::size_t step = 1 << 20;
  std::vector<std::uint8_t> bytes(step);
  // Filled in steps of 1 MiB, the last one cut to fit: a size of 1.5 MiB gives writes of 1 MiB and
  // 512 KiB.
  for (std::int64_t at = 0; at < size_; at += step) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(step, size_ - at));
    for (std::size_t i = 0; i < n; ++i)
      bytes[i] = patternAt(at + static_cast<std::int64_t>(i));
    write(at, std::span(bytes).first(n));
  }

  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0)
    fail("open /dev/loop-control");
  // Another program may take the free device first: ask again then.
  for (int attempt = 0; attempt < 20 && loopFd_ < 0; ++attempt) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0)
      break;
    std::string path = fmt::format("/dev/loop{}", number);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      continue;
    if (!configure(fd)) {
      ::close(fd);
      continue;
    }
    loopFd_ = fd;
    path_ = path;
  }
  ::close(control);
  if (loopFd_ < 0)
    fail("no loop device could be configured");
  // The guard below trusts the device only while it is backed by this test's own file.
  if (readLine(backingFileOf(path_)) != backing_)
    throw std::runtime_error(path_ + " is not backed by " + backing_);
}

bool testLoop::configure(int fd) const {
  // LOOP_CONFIGURE sets file, block size and flags in one call, so the device is never attached
  // without its autoclear flag. The zeroed struct also keeps the name terminated when strncpy cuts
  // a long path; that name is only a label, and the checks read the full path from sysfs.
  loop_config config{};
  config.fd = static_cast<std::uint32_t>(backingFd_);
  config.block_size = blockSize_;
  config.info.lo_flags = LO_FLAGS_PARTSCAN | LO_FLAGS_AUTOCLEAR;
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), backing_.c_str(),
               LO_NAME_SIZE - 1);
  return ::ioctl(fd, LOOP_CONFIGURE, &config) == 0;
}

void testLoop::reattach() {
  // Set to clear itself, the device is detached when its last descriptor, the loop's, closes.
  ::close(std::exchange(loopFd_, -1));
  // The old partitions go with the detached device. Their numbers must go too, or the destructor
  // would delete partitions by stale numbers.
  partitions_.clear();
  const fs::path backing = backingFileOf(path_);
  // Waits up to 500 times 10 ms, 5 seconds, for the detach to finish. If the file is still
  // attached after that, configure() fails and the error is thrown below.
  for (int wait = 0; wait < 500 && fs::exists(backing); ++wait)
    ::usleep(10000);
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    fail("open " + path_);
  if (!configure(fd)) {
    ::close(fd);
    fail("attach " + backing_ + " to " + path_ + " again");
  }
  loopFd_ = fd;
  if (readLine(backing) != backing_)
    throw std::runtime_error(path_ + " is not backed by " + backing_);
}

testLoop::~testLoop() {
  // Turns false when a mount could be neither unmounted nor detached. The directory is then left
  // in place, because remove_all would descend into the file system still mounted there.
  bool unmounted = true;
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    // The writer under test may have unmounted it already (EINVAL). A test that failed with a
    // file still open there gets it detached rather than left behind.
    if (::umount2(it->c_str(), 0) != 0 && errno != EINVAL)
      unmounted = ::umount2(it->c_str(), MNT_DETACH) == 0 && unmounted;
  }
  for (int number : partitions_) {
    blkpg_partition part{};
    part.pno = number;
    blkpg_ioctl_arg arg{BLKPG_DEL_PARTITION, 0, sizeof part, &part};
    ::ioctl(loopFd_, BLKPG, &arg);  // a rescan may have removed it already
  }
  if (loopFd_ >= 0) {
    ::ioctl(loopFd_, LOOP_CLR_FD);
    ::close(loopFd_);
  }
  if (backingFd_ >= 0)
    ::close(backingFd_);
  // With an error code remove_all reports failure without throwing, as a destructor must not
  // throw.
  std::error_code code;
  if (unmounted)
    fs::remove_all(dir_, code);
}

// BLKPG tells the kernel about the partition without writing a partition table, so the backing
// file keeps its pattern. Start and length are in bytes.
std::string testLoop::addPartition(int number, std::int64_t start, std::int64_t length) {
  blkpg_partition part{};
  part.start = start;
  part.length = length;
  part.pno = number;
  blkpg_ioctl_arg arg{BLKPG_ADD_PARTITION, 0, sizeof part, &part};
  if (::ioctl(loopFd_, BLKPG, &arg) != 0)
    fail(fmt::format("BLKPG add partition {} on {}", number, path_));
  // Recorded before the wait for the node, so that the destructor removes the partition even if
  // the node does not appear.
  partitions_.push_back(number);
  // The kernel puts a "p" between a disk name ending in a digit and the partition number:
  // /dev/loop7p1.
  std::string node = fmt::format("{}p{}", path_, number);
  // devtmpfs makes the node; give it a moment.
  for (int wait = 0; wait < 100 && ::access(node.c_str(), F_OK) != 0; ++wait)
    ::usleep(10000);
  // Also catches a wait that ran out after 100 times 10 ms, since owns gives an error for a path
  // it cannot stat.
  if (owns(node))
    throw std::runtime_error(node + " did not appear as a partition of " + path_);
  return node;
}

std::string testLoop::mountExt4(const std::string& partition) {
  // Must come before mkfs.ext4, which overwrites whatever it is given and with -F does not stop to
  // ask.
  if (auto err = owns(partition))
    throw std::runtime_error(err->message());
  auto made = support::run({"mkfs.ext4", {"-q", "-F", partition}});
  if (made.failure)
    throw std::runtime_error("mkfs.ext4 " + partition + ": " + made.err);
  std::string point = (fs::path(dir_) / fmt::format("mnt{}", mounts_.size())).string();
  fs::create_directory(point);
  if (::mount(partition.c_str(), point.c_str(), "ext4", 0, nullptr) != 0)
    fail("mount " + partition);
  // Only a mount that succeeded is recorded; the count also numbers the next mount point, mnt0,
  // then mnt1.
  mounts_.push_back(point);
  return point;
}

std::vector<std::uint8_t> testLoop::read(std::int64_t offset, std::size_t count) const {
  std::vector<std::uint8_t> bytes(count);
  // A short read counts as a failure, so a range past the end of the file throws rather than
  // returning zeros.
  if (::pread(backingFd_, bytes.data(), count, offset) != static_cast<ssize_t>(count))
    fail("read " + backing_);
  return bytes;
}

void testLoop::write(std::int64_t offset, std::span<const std::uint8_t> bytes) const {
  if (::pwrite(backingFd_, bytes.data(), bytes.size(), offset) !=
      static_cast<ssize_t>(bytes.size())) {
    fail("write " + backing_);
  }
}

std::vector<std::uint8_t> testLoop::original(std::int64_t offset, std::size_t count) const {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = patternAt(offset + static_cast<std::int64_t>(i));
  return bytes;
}

// Compares device numbers rather than names, so a symbolic link to the device is accepted, and a
// regular file or a missing path is refused.
support::Error testLoop::owns(const std::string& path) const {
  struct stat loop, st;
  if (::fstat(loopFd_, &loop) != 0 || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    return support::errorf(path + " is not a block device of this test");
  if (st.st_rdev == loop.st_rdev)
    return nullptr;
  // A partition's sysfs directory sits inside its disk's.
  fs::path sys = fmt::format("/sys/dev/block/{}:{}", major(st.st_rdev), minor(st.st_rdev));
  std::error_code code;
  // /sys/dev/block/MAJOR:MINOR links to a directory such as .../block/loop7/loop7p1, whose parent
  // names the disk. The "partition" entry exists for partitions only, which rules out whole disks.
  fs::path disk = fs::canonical(sys, code).parent_path();
  if (!code && fs::exists(sys / "partition", code) && disk.filename() == fs::path(path_).filename())
    return nullptr;
  return support::errorf(path + " is not the test's loop device " + path_ +
                         " or a partition of it");
}

Opener testLoop::guarded(Opener open) const {
  // The check runs at each open, against the device attached at that moment. The opener keeps a
  // pointer to this loop and must not outlive it.
  return [this, open = std::move(open)](const std::string& path) {
    if (auto err = owns(path))
      return support::Result<std::unique_ptr<Target>>(support::fail(err));
    return open(path);
  };
}

}  // namespace kelvane::writer::testing
