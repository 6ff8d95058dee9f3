#include "writer/linux_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "disk/linux.h"
#include "writer/buffer.h"
#include "writer/linux_disk.h"
#include "writer/linux_transfer.h"

namespace kelvane::writer {
namespace {

using support::Error;

// Unaligned transfers go through a buffer of this size, a piece at a time.
constexpr std::size_t bounceSize = 1 << 20;

std::int64_t alignDown(std::int64_t value, std::int64_t block) {
  return value / block * block;
}
std::int64_t alignUp(std::int64_t value, std::int64_t block) {
  return alignDown(value + block - 1, block);
}

// A whole disk opened with O_DIRECT, which takes only transfers of whole logical blocks at
// aligned offsets from aligned memory; anything else goes through `bounce_`.
class linuxDevice : public Target, public rescanner, public identified {
 public:
  linuxDevice(int fd, std::string path, std::size_t block)
      : fd_(fd),
        path_(std::move(path)),
        block_(block),
        bounce_(std::max(bounceSize, block), std::max(pageAlignment, block)) {}
  ~linuxDevice() override {
    if (fd_ >= 0)
      ::close(fd_);
  }
  linuxDevice(const linuxDevice&) = delete;
  linuxDevice& operator=(const linuxDevice&) = delete;

  Error Close() override {
    if (::close(std::exchange(fd_, -1)) != 0)
      return failed("close");
    return nullptr;
  }

  // Direct transfers pass the page cache by; what is left there from other openers goes too.
  Error DropCache() override {
    if (Error err = Sync())
      return err;
    if (::ioctl(fd_, BLKFLSBUF) != 0)
      return failed("BLKFLSBUF");
    return nullptr;
  }

  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    if (aligned(buffer.data(), buffer.size(), offset))
      return readDirect(buffer, offset);
    IoResult result;
    while (result.count < buffer.size() && !result.err) {
      std::int64_t at = offset + static_cast<std::int64_t>(result.count);
      piece p = pieceAt(at, buffer.size() - result.count);
      IoResult got = readDirect(bounce_.first(p.length), p.start);
      std::size_t usable =
          std::min(p.take, got.count > p.lead ? got.count - p.lead : std::size_t{0});
      std::memcpy(buffer.data() + result.count, bounce_.data() + p.lead, usable);
      result.count += usable;
      result.err = got.err;
    }
    return result;
  }

  support::Result<std::int64_t> Size() override {
    std::uint64_t size = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &size) != 0)
      return support::fail(failed("BLKGETSIZE64"));
    return static_cast<std::int64_t>(size);
  }

  Error Sync() override {
    if (::fsync(fd_) != 0)
      return failed("sync");
    return nullptr;
  }

  // The blocks that the buffer covers only in part are read first, so that their other bytes
  // are written back as they were.
  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    if (aligned(buffer.data(), buffer.size(), offset))
      return writeDirect(buffer, offset);
    IoResult result;
    while (result.count < buffer.size()) {
      std::int64_t at = offset + static_cast<std::int64_t>(result.count);
      piece p = pieceAt(at, buffer.size() - result.count);
      if (Error err = keepEdges(p)) {
        result.err = err;
        break;
      }
      std::memcpy(bounce_.data() + p.lead, buffer.data() + result.count, p.take);
      IoResult wrote = writeDirect(bounce_.first(p.length), p.start);
      if (wrote.err || wrote.count < p.length) {
        result.err = wrote.err;
        break;  // the bytes of this piece may or may not be on the device: not counted
      }
      result.count += p.take;
    }
    return result;
  }

  // The medium's identity as the enumerator reads it, for the device that this descriptor holds
  // open, whatever its path leads to now.
  support::Result<std::string> identity() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
      return support::fail(failed("fstat"));
    const std::string sys =
        fmt::format("/sys/dev/block/{}:{}", major(st.st_rdev), minor(st.st_rdev));
    std::error_code code;
    auto dir = std::filesystem::canonical(sys, code);
    if (code) {
      return support::fail(support::pathError("resolve", sys, support::errnoError(code.value())));
    }
    return disk::linuxIdentity(dir);
  }

  // A kernel without readers for partition tables, or a device without partitions, answers
  // EINVAL: there is nothing to re-read then.
  Error rescan() override {
    if (::ioctl(fd_, BLKRRPART) != 0 && errno != EINVAL)
      return failed("BLKRRPART");
    return nullptr;
  }

 private:
  // One aligned run of blocks for part of an unaligned transfer: the caller's bytes go to (or
  // come from) `take` bytes at `lead` inside `length` bytes from the device offset `start`.
  struct piece {
    std::int64_t start;
    std::size_t lead;
    std::size_t take;
    std::size_t length;
  };

  piece pieceAt(std::int64_t at, std::size_t remaining) const {
    const auto block = static_cast<std::int64_t>(block_);
    std::int64_t start = alignDown(at, block);
    auto lead = static_cast<std::size_t>(at - start);
    std::size_t take = std::min(remaining, bounce_.size() - lead);
    std::int64_t end = alignUp(at + static_cast<std::int64_t>(take), block);
    return {start, lead, take, static_cast<std::size_t>(end - start)};
  }

  // Reads the first and the last block of the piece when the caller's bytes cover them only in
  // part.
  Error keepEdges(const piece& p) {
    const std::size_t lastBlock = p.length - block_;
    const bool headPartial = p.lead != 0;
    const bool tailPartial = p.lead + p.take != p.length;
    if (headPartial) {
      if (Error err = readBlock(0, p.start))
        return err;
    }
    if (tailPartial && !(headPartial && lastBlock == 0)) {
      if (Error err = readBlock(lastBlock, p.start + static_cast<std::int64_t>(lastBlock)))
        return err;
    }
    return nullptr;
  }

  Error readBlock(std::size_t at, std::int64_t offset) {
    IoResult got = readDirect(bounce_.span().subspan(at, block_), offset);
    if (got.err)
      return got.err;
    if (got.count < block_)
      return support::errorf(fmt::format("short read of the block at {}", offset));
    return nullptr;
  }

  bool aligned(const std::uint8_t* data, std::size_t length, std::int64_t offset) const {
    return reinterpret_cast<std::uintptr_t>(data) % block_ == 0 && length % block_ == 0 &&
           offset % static_cast<std::int64_t>(block_) == 0;
  }

  IoResult readDirect(std::span<std::uint8_t> buffer, std::int64_t offset) {
    return readFullAt(fd_, path_, buffer, offset);
  }

  IoResult writeDirect(std::span<const std::uint8_t> buffer, std::int64_t offset) {
    return writeFullAt(fd_, path_, buffer, offset);
  }

  Error failed(const char* op) const {
    return support::pathError(op, path_, support::errnoError(errno));
  }

  int fd_;
  std::string path_;
  std::size_t block_;  // the logical block size
  alignedBuffer bounce_;
};

// Why an exclusive open failed with EBUSY, naming who holds the disk when that can be found.
Error heldElsewhere(const linuxDisk& disk, Error cause) {
  auto holders = diskHolders(disk);
  if (holders.empty()) {
    return support::withCause(
        fmt::format("busy: {} is held by another program or by the system ({}); close whatever "
                    "uses the card, then try again",
                    disk.path, cause->message()),
        cause);
  }
  return support::withCause(fmt::format("busy: {} is held by {}; close them, then try again",
                                        disk.path, fmt::join(holders, ", ")),
                            cause);
}

}  // namespace

support::Result<std::unique_ptr<Target>> openLinuxDevice(const std::string& path) {
  // Looked at before the open, so that nothing but a whole disk is ever opened, and after it, in
  // case the path was changed in between.
  auto disk = findLinuxDisk(path);
  if (!disk)
    return support::fail(disk.error());
  int fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC | O_DIRECT);
  if (fd < 0) {
    int code = errno;
    Error err = support::pathError("open", path, support::errnoError(code));
    return support::fail(code == EBUSY ? heldElsewhere(*disk, err) : err);
  }
  struct stat after;
  if (::fstat(fd, &after) != 0 || !S_ISBLK(after.st_mode) || after.st_rdev != disk->dev) {
    ::close(fd);
    return support::fail(support::errorf(fmt::format("{} changed while it was opened", path)));
  }
  int block = 0;
  if (::ioctl(fd, BLKSSZGET, &block) != 0 || block <= 0) {
    auto err = support::pathError("BLKSSZGET", path, support::errnoError(errno));
    ::close(fd);
    return support::fail(err);
  }
  return std::make_unique<linuxDevice>(fd, path, static_cast<std::size_t>(block));
}

}  // namespace kelvane::writer
