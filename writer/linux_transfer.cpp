/*
 * Moves a whole buffer to or from a descriptor with pread and pwrite, which leave the file
 * position alone. In both loops result.count is at once the place in the buffer, the distance from
 * the offset and the answer on every way out, so a failure still tells how much was moved. An
 * empty buffer makes no system call and succeeds.
 */
#include "writer/linux_transfer.h"

#include <unistd.h>

#include <cerrno>

namespace kelvane::writer {

IoResult readFullAt(int fd, const std::string& path, std::span<std::uint8_t> buffer,
                    std::int64_t offset) {
  IoResult result;
  while (result.count < buffer.size()) {
    ssize_t got = ::pread(fd, buffer.data() + result.count, buffer.size() - result.count,
                          offset + static_cast<off_t>(result.count));
    // The signal came before any byte moved, so the count stands and the same range is asked for
    // again.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      result.err = support::pathError("read", path, support::errnoError(errno));
      break;
    }
    if (got == 0) {
      result.err = endOfData;
      break;
    }
    result.count += static_cast<std::size_t>(got);
  }
  return result;
}

IoResult writeFullAt(int fd, const std::string& path, std::span<const std::uint8_t> buffer,
                     std::int64_t offset) {
  IoResult result;
  while (result.count < buffer.size()) {
    ssize_t wrote = ::pwrite(fd, buffer.data() + result.count, buffer.size() - result.count,
                             offset + static_cast<off_t>(result.count));
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote < 0) {
      result.err = support::pathError("write", path, support::errnoError(errno));
      break;
    }
    // Without this break a zero count would repeat the same call forever.
    if (wrote == 0)
      break;
    result.count += static_cast<std::size_t>(wrote);
  }
  return result;
}

}  // namespace kelvane::writer
