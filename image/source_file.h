// An image file opened for one pass of reading, on each platform's own terms. Opening never
// waits and works on directories too, so that a named pipe or a directory is refused by its
// status ("not a regular file") rather than hanging or failing with an unrelated error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "support/error.h"

namespace kelvane::image {

class SourceFile {
 public:
  // Failures are path errors "open PATH: cause".
  static support::Result<SourceFile> open(const std::string& path);

  struct Status {
    bool regular = false;  // of the file opened, so a symbolic link counts as its target
    std::int64_t size = 0;
  };
  // Failures are path errors "stat PATH: cause".
  support::Result<Status> status() const;
  // Up to `size` bytes; 0 at the end. Failures are path errors "read PATH: cause".
  support::Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) const;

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

}  // namespace kelvane::image
