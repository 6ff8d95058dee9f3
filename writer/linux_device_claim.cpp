#include "writer/device_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace kelvane::writer {

void deviceClaim::release() {
  if (handle_ != none)
    ::close(static_cast<int>(std::exchange(handle_, none)));
}

support::Result<deviceClaim> claimDevice(const std::string& path) {
  // Read-only, so that the claim itself cannot change the card; non-blocking, so that a path that
  // is no card cannot keep the open waiting; never handed on to a child, which would keep the
  // claim after the writer ended.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return support::fail(support::pathError("open", path, support::errnoError(errno)));
  deviceClaim claim(fd);
  // A flock belongs to the open file, not to the process: a second open in this process
  // conflicts as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EWOULDBLOCK)
      return support::fail(std::make_shared<ClaimedError>(path));
    return support::fail(support::pathError("flock", path, support::errnoError(code)));
  }
  return claim;
}

}  // namespace kelvane::writer
