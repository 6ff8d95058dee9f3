// Files and directories, named by UTF-8 paths on both platforms.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelvane::support {

// Paths are UTF-8 inside the program; these convert at the edge to the platform's form.
std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& path);

// An open file descriptor, closed when it goes out of scope.
class File {
 public:
  enum class Mode { read, createExclusive, append };

  // Opens `path`; failures are path errors "open PATH: cause". `permissions` applies when the
  // file is created (the owner-only bits matter on Windows).
  static Result<File> open(std::string_view path, Mode mode, int permissions = 0600);
  // Takes over an open file descriptor (on Windows a C runtime one) of the file at `path`.
  static File adopt(int fd, std::string path) { return File(fd, std::move(path)); }

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Writes all of `data` (one call where the system takes it whole).
  Error write(std::string_view data) const;
  // Reads up to `size` bytes; 0 at the end of the file.
  Result<std::size_t> read(char* buffer, std::size_t size) const;
  Error close();
  bool isOpen() const { return fd_ >= 0; }
#ifndef _WIN32
  // Gives the open file to another owner (fchown: a path could have been swapped meanwhile).
  Error setOwner(unsigned uid, unsigned gid) const;
#endif

 private:
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Reads at most `limit` bytes of a file: the caller sees a longer file as exactly `limit` bytes.
Result<std::string> readFileLimited(std::string_view path, std::size_t limit);

// Creates a new directory "PREFIX" + random suffix inside `parent`, readable only by its owner.
Result<std::string> makePrivateDir(std::string_view parent, std::string_view prefix);

// Creates `path` exclusively with `permissions` and writes `data` into it.
Error writeNewFile(std::string_view path, std::string_view data, int permissions);

// Removes a file or a directory with all it holds; a missing path is not an error.
Error removeAll(std::string_view path);

// The system's directory for temporary files; on Linux with its links resolved.
Result<std::string> tempDir();

}  // namespace kelvane::support
