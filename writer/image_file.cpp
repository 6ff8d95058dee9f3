/*
 * Reads a file through a C runtime descriptor. Two sets of helpers with the same names hide the
 * platform differences, so the class methods are written once and take their failure causes from
 * errno. The read position lives in the descriptor: readFull() continues where the last call
 * stopped, even though it is const, and rewind() sets it back to the start.
 */
#include "writer/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <io.h>

#include "support/text.h"
#else
#include <unistd.h>
#endif

namespace kelvane::writer {
namespace {

#ifdef _WIN32
int openReadOnly(const std::string& path) {
  // Without _O_BINARY the runtime would translate line ends and change the image's bytes.
  return ::_wopen(support::widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
long readSome(int fd, std::uint8_t* data, std::size_t size) {
  // _read() takes an unsigned count and rejects more than INT_MAX, so a request is capped at 1
  // GiB; readFull() loops for the rest.
  return ::_read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
bool fileSize(int fd, std::int64_t& size) {
  struct _stati64 st;
  if (::_fstati64(fd, &st) != 0)
    return false;
  size = st.st_size;
  return true;
}
bool seekStart(int fd) {
  return ::_lseeki64(fd, 0, SEEK_SET) == 0;
}
void closeFd(int fd) {
  ::_close(fd);
}
#else
int openReadOnly(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
long readSome(int fd, std::uint8_t* data, std::size_t size) {
  return ::read(fd, data, size);
}
bool fileSize(int fd, std::int64_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return false;
  size = st.st_size;
  return true;
}
bool seekStart(int fd) {
  return ::lseek(fd, 0, SEEK_SET) == 0;
}
void closeFd(int fd) {
  ::close(fd);
}
#endif

}  // namespace

support::Result<imageFile> imageFile::open(std::string_view path) {
  std::string name(path);
  int fd = openReadOnly(name);
  if (fd < 0)
    return support::fail(support::pathError("open", name, support::errnoError(errno)));
  return imageFile(fd, std::move(name));
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
imageFile::imageFile(imageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

imageFile::~imageFile() {
  if (fd_ >= 0)
    closeFd(fd_);
}

support::Result<std::int64_t> imageFile::size() const {
  std::int64_t size = 0;
  if (!fileSize(fd_, size)) {
    return support::fail(support::pathError("stat", path_, support::errnoError(errno)));
  }
  return size;
}

support::Error imageFile::readFull(std::span<std::uint8_t> buffer) const {
  while (!buffer.empty()) {
    long got = readSome(fd_, buffer.data(), buffer.size());
    // A signal interrupted the read before any byte arrived; the same request is made again.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return support::pathError("read", path_, support::errnoError(errno));
    if (got == 0) {
      return support::pathError("read", path_, support::errorf("unexpected end of file"));
    }
    // A read may return less than asked: with 10 bytes wanted and 4 received, the next round asks
    // for the remaining 6.
    buffer = buffer.subspan(static_cast<std::size_t>(got));
  }
  return nullptr;
}

support::Error imageFile::rewind() const {
  if (!seekStart(fd_))
    return support::pathError("seek", path_, support::errnoError(errno));
  return nullptr;
}

}  // namespace kelvane::writer
