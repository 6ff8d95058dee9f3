// A file opened for reading, on each platform's own terms: an image or a signature, which
// several readers share through one open file so that all of them read the same bytes. Opening
// never waits and works on directories too, so that a named pipe or a directory is refused by its
// status ("not a regular file") rather than hanging or failing with an unrelated error. Reads
// are positional: readers sharing the file never move each other's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "support/error.h"

namespace kelvane::support {

class SourceFile {
 public:
  // Failures are path errors "open PATH: cause".
  static Result<SourceFile> open(const std::string& path);
  // Takes over an open file descriptor (on Windows a HANDLE) that reads `path`.
  static SourceFile adopt(std::intptr_t handle, std::string path) {
    return SourceFile(handle, std::move(path));
  }

  struct Status {
    bool regular = false;  // of the file opened, so a symbolic link counts as its target
    std::int64_t size = 0;
  };
  // Failures are path errors "stat PATH: cause".
  Result<Status> status() const;
  // Up to `size` bytes from `offset`; 0 at the end. Failures are path errors "read PATH: cause".
  Result<std::size_t> readAt(std::uint8_t* buffer, std::size_t size, std::int64_t offset) const;
  // Fills `buffer` from `offset`; the end of the file before that is a failure.
  Error readFullAt(std::span<std::uint8_t> buffer, std::int64_t offset) const;
  // At most `limit` bytes from the start: a longer file reads as exactly `limit` bytes.
  Result<std::string> readPrefix(std::size_t limit) const;
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }

  SourceFile(SourceFile&& other) noexcept
      : handle_(std::exchange(other.handle_, invalid)), path_(std::move(other.path_)) {}
  SourceFile& operator=(SourceFile&&) = delete;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

 private:
  static constexpr std::intptr_t invalid = -1;  // also the value of INVALID_HANDLE_VALUE
  SourceFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
  std::string path_;
};

// One open file, shared by those who read it.
using SourceFilePtr = std::shared_ptr<const SourceFile>;

// SourceFile::open, for sharing.
Result<SourceFilePtr> openShared(const std::string& path);

// How a reader opens the files it names by path: SourceFile::open, or an opener that takes more
// care (the elevated writer reads the user's files with the user's rights).
using FileOpener = std::function<Result<SourceFile>(const std::string& path)>;

// The start of a small regular file, opened through `open` (SourceFile::open when empty): at most
// `limit` + 1 bytes, so that the caller can tell a file that is too large. Anything but a regular
// file is refused as "PATH is not a regular file".
Result<std::string> readSmallFile(const std::string& path, const FileOpener& open,
                                  std::size_t limit);

}  // namespace kelvane::support
