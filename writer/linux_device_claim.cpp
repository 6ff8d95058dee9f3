#include "writer/device_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace kelvane::writer {
namespace {

// Whether a holder of a flock on the open file is this program: a process whose executable is
// this one's, found through the kernel's list of locks ("ID: FLOCK ADVISORY WRITE PID
// MAJ:MIN:INODE START END", the device numbers in hexadecimal).
bool heldByThisProgram(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return false;
  const std::string file =
      fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev), info.st_ino);
  std::error_code code;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code)
    return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, type, kind, access, pid, where;
    fields >> id >> type >> kind >> access >> pid >> where;
    if (type != "FLOCK" || where != file)
      continue;  // another kind of lock, a waiter ("->"), or another file
    auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", code);
    if (!code && exe == self)
      return true;
  }
  return false;
}

}  // namespace

void deviceClaim::release() {
  if (handle_ != none)
    ::close(static_cast<int>(std::exchange(handle_, none)));
}

support::Result<deviceClaim> claimOnce(const std::string& path) {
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
      return support::fail(std::make_shared<ClaimedError>(path, heldByThisProgram(fd)));
    return support::fail(support::pathError("flock", path, support::errnoError(code)));
  }
  return claim;
}

}  // namespace kelvane::writer
