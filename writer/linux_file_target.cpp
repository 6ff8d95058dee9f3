/*
 * Makes a regular file usable as a Target. openFileTarget checks the path, opens it and hands the
 * descriptor to a fileTarget, which owns it from then on. Reads and writes go to readFullAt and
 * writeFullAt with the caller's offset. After Close the descriptor is -1 and the object can do no
 * more I/O.
 */
#include "writer/file_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "writer/linux_transfer.h"

namespace kelvane::writer {
namespace {

class fileTarget : public Target {
 public:
  fileTarget(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileTarget() override {
    if (fd_ >= 0)
      ::close(fd_);
  }
  fileTarget(const fileTarget&) = delete;
  fileTarget& operator=(const fileTarget&) = delete;

  support::Error Close() override {
    // Cleared before the close, so that the destructor does not close the same number again, even
    // when close reports an error.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
      return failed("close");
    return nullptr;
  }

  // Flushes, then asks the kernel to forget its copy so that the read-back reaches the file.
  support::Error DropCache() override {
    // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so they have to be written out first.
    if (auto err = Sync())
      return err;
    // posix_fadvise returns its error code and does not set errno, so failed() would report the
    // wrong cause here.
    if (int code = ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED); code != 0) {
      return support::pathError("fadvise", path_, support::errnoError(code));
    }
    return nullptr;
  }

  IoResult ReadAt(std::span<std::uint8_t> buffer, std::int64_t offset) override {
    return readFullAt(fd_, path_, buffer, offset);
  }

  support::Result<std::int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
      return support::fail(failed("stat"));
    return static_cast<std::int64_t>(st.st_size);
  }

  support::Error Sync() override {
    if (::fdatasync(fd_) != 0)
      return failed("sync");
    return nullptr;
  }

  IoResult WriteAt(std::span<const std::uint8_t> buffer, std::int64_t offset) override {
    return writeFullAt(fd_, path_, buffer, offset);
  }

 private:
  // Reads errno, so it has to be called before anything else can change it.
  support::Error failed(const char* op) const {
    return support::pathError(op, path_, support::errnoError(errno));
  }

  int fd_;
  std::string path_;
};

}  // namespace

support::Result<std::unique_ptr<Target>> openFileTarget(const std::string& path) {
  auto refuse = [&](support::Error cause) {
    return support::fail(support::pathError("open", path, std::move(cause)));
  };
  // Looked at before the open, so that a device is never opened, and after, in case it changed.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return refuse(support::errnoError(errno));
  if (!S_ISREG(st.st_mode))
    return refuse(support::errorf("not a regular file"));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return refuse(support::errnoError(errno));
  // From here on the target owns the descriptor, so the refusal below closes it.
  auto target = std::make_unique<fileTarget>(fd, path);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(support::errorf("not a regular file"));
  }
  return target;
}

}  // namespace kelvane::writer
