#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/source_file.h"

namespace kelvane::support {

Result<SourceFile> SourceFile::open(const std::string& path) {
  // O_NONBLOCK keeps a named pipe from waiting for a writer; it changes nothing for the regular
  // files that are the only ones read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return fail(pathError("open", path, errnoError(errno)));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return SourceFile(fd, path);
}

Result<SourceFile::Status> SourceFile::status() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) {
    return fail(pathError("stat", path_, errnoError(errno)));
  }
  return Status{.regular = S_ISREG(info.st_mode), .size = info.st_size};
}

Result<std::size_t> SourceFile::readAt(std::uint8_t* buffer, std::size_t size,
                                       std::int64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle_), buffer, size, offset);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return fail(pathError("read", path_, errnoError(errno)));
  }
}

SourceFile::~SourceFile() {
  if (handle_ != invalid)
    ::close(static_cast<int>(handle_));
}

}  // namespace kelvane::support
