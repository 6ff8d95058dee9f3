// The image file as the writer reads it: opened once, read from the start twice.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelvane::writer {

class imageFile {
 public:
  // Opens for reading only; failures are path errors "open PATH: cause".
  static support::Result<imageFile> open(std::string_view path);

  imageFile(imageFile&& other) noexcept;
  imageFile& operator=(imageFile&&) = delete;
  imageFile(const imageFile&) = delete;
  ~imageFile();

  support::Result<std::int64_t> size() const;
  // Fills `buffer` from where the last read ended; the end of the file before that is a failure.
  support::Error readFull(std::span<std::uint8_t> buffer) const;
  support::Error rewind() const;

 private:
  imageFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace kelvane::writer
