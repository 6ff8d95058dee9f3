/*
 * Wraps C runtime descriptors in an owning File and builds the whole-file and directory helpers on
 * it. Small per-platform functions hide the differences between the Windows and POSIX calls, so
 * the code below them reads errno in the same way on both. Paths arrive as UTF-8 and are converted
 * just before the system call, and failures come back as path errors.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "support/secure.h"
#include "support/text.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kelvane::support {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
int openFd(std::string_view path, int flags, int permissions) {
  // Binary mode stops the runtime from translating line ends. Only the owner's write bit counts
  // here: 0600 creates a writable file, 0400 a read-only one.
  return ::_wopen(widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT,
                  permissions & 0200 ? _S_IREAD | _S_IWRITE : _S_IREAD);
}
long writeFd(int fd, const char* data, size_t size) {
  // The runtime takes an unsigned count and returns an int, so a request is capped at 1 GiB to
  // keep the result positive; File::write loops over the rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
}
long readFd(int fd, char* data, size_t size) {
  return ::_read(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
}
int closeFd(int fd) {
  return ::_close(fd);
}
int makeDir(std::string_view path) {
  return ::_wmkdir(widen(path).c_str());
}
#else
int openFd(std::string_view path, int flags, int permissions) {
  // The view need not end in a null character, so it is copied first. Close-on-exec keeps the
  // descriptor out of programs started later.
  return ::open(std::string(path).c_str(), flags | O_CLOEXEC, permissions);
}
long writeFd(int fd, const char* data, size_t size) {
  return ::write(fd, data, size);
}
long readFd(int fd, char* data, size_t size) {
  return ::read(fd, data, size);
}
int closeFd(int fd) {
  return ::close(fd);
}
int makeDir(std::string_view path) {
  return ::mkdir(std::string(path).c_str(), 0700);
}
#endif

int openFlags(File::Mode mode) {
  switch (mode) {
    case File::Mode::read:
      return O_RDONLY;
    case File::Mode::createExclusive:
      return O_WRONLY | O_CREAT | O_EXCL;
    case File::Mode::append:
      // Without O_CREAT, so appending to a missing file fails instead of creating it.
      return O_WRONLY | O_APPEND;
  }
  return O_RDONLY;
}

}  // namespace

fs::path toPath(std::string_view utf8) {
  // Goes through char8_t because a path made from plain char would be read in the active code page
  // on Windows.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<File> File::open(std::string_view path, Mode mode, int permissions) {
  int fd = openFd(path, openFlags(mode), permissions);
  if (fd < 0)
    return fail(pathError("open", std::string(path), errnoError(errno)));
  return File(fd, std::string(path));
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves the source closed, or both objects would close the same descriptor.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  close();
}

Error File::write(std::string_view data) const {
  // The system may take only part: if 4 of 10 bytes are written, the next call starts at the
  // fifth. Empty data makes no system call at all.
  while (!data.empty()) {
    long written = writeFd(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return pathError("write", path_, errnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return nullptr;
}

Result<std::size_t> File::read(char* buffer, std::size_t size) const {
  for (;;) {
    long got = readFd(fd_, buffer, size);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return fail(pathError("read", path_, errnoError(errno)));
  }
}

#ifndef _WIN32
Error File::setOwner(unsigned uid, unsigned gid) const {
  if (::fchown(fd_, uid, gid) != 0)
    return pathError("chown", path_, errnoError(errno));
  return nullptr;
}
#endif

Error File::close() {
  if (fd_ < 0)
    return nullptr;
  // Forgotten before closing, so a failed close is not tried again by the destructor, when the
  // number might already belong to another file.
  int fd = std::exchange(fd_, -1);
  if (closeFd(fd) != 0)
    return pathError("close", path_, errnoError(errno));
  return nullptr;
}

Result<std::string> readFileLimited(std::string_view path, std::size_t limit) {
  auto file = File::open(path, File::Mode::read);
  if (!file)
    return fail(file.error());
  std::string content;
  char buffer[65536];
  while (content.size() < limit) {
    // Never asks for more than is left: with a limit of 65537, a first read of 65536 bytes leaves
    // a request for 1.
    auto got = file->read(buffer, std::min(sizeof buffer, limit - content.size()));
    if (!got)
      return fail(got.error());
    if (*got == 0)
      break;
    content.append(buffer, *got);
  }
  return content;
}

Result<std::string> makePrivateDir(std::string_view parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fromPath(toPath(parent) / toPath(std::string(prefix) + randomName(12)));
    // Creating is itself the test for a free name, so no other process can take the name between a
    // check and its use. Only an existing name is worth another try; other failures end the loop.
    if (makeDir(path) == 0)
      return path;
    if (errno != EEXIST)
      return fail(pathError("mkdir", path, errnoError(errno)));
  }
  return fail(errorf("cannot find a free name for a new directory"));
}

Error writeNewFile(std::string_view path, std::string_view data, int permissions) {
  auto file = File::open(path, File::Mode::createExclusive, permissions);
  if (!file)
    return file.error();
  if (auto err = file->write(data))
    return err;
  // Closed explicitly because some write failures are reported only at this point, and the
  // destructor would discard them.
  return file->close();
}

Error removeAll(std::string_view path) {
  std::error_code code;
  fs::remove_all(toPath(path), code);
  // A missing path sets no code, so removing twice succeeds.
  if (code)
    return pathError("remove", std::string(path), fromErrorCode(code));
  return nullptr;
}

Result<std::string> tempDir() {
  std::error_code code;
  auto dir = fs::temp_directory_path(code);
#ifndef _WIN32
  // Without links: the elevated writer refuses a job folder that is reached through one.
  if (!code)
    dir = fs::canonical(dir, code);
#endif
  if (code)
    return fail(wrap(fromErrorCode(code), "cannot find the temporary directory"));
  return fromPath(dir);
}

}  // namespace kelvane::support
