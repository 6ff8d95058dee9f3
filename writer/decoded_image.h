// The bytes as written of a compressed image, decompressed from the open file as shipped on a
// thread of their own, a few chunks ahead of the card, so that decompression overlaps the
// transfer. The file as shipped is hashed on the way, to prove it is still the verified one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "image/archive.h"
#include "support/error.h"
#include "support/sha256.h"
#include "support/source_file.h"
#include "writer/buffer.h"

namespace kelvane::writer {

class decodedImage {
 public:
  // Decompresses `file` (of `format`) in chunks of `chunk` bytes; more than `writtenSize` bytes
  // as written is a failure.
  decodedImage(const support::SourceFile& file, image::Format format, std::int64_t writtenSize,
               std::size_t chunk);
  // Stops the decompression.
  ~decodedImage();
  decodedImage(const decodedImage&) = delete;
  decodedImage& operator=(const decodedImage&) = delete;

  // The next `length` bytes as written. They stay as they are until next() has been called twice
  // more. A failure to read the file is its path error; anything else means that the file is
  // not the one that was verified.
  support::Result<std::span<const std::uint8_t>> next(std::size_t length);

  // After the last chunk: the archive ends there, with nothing after it; the file as shipped had
  // `size` bytes and the SHA-256 `sha256`.
  support::Error finish(std::int64_t size, const std::string& sha256);

 private:
  struct slot {
    alignedBuffer bytes;
    std::size_t length = 0;
    support::Error err{};
  };
  void run(image::Format format, std::int64_t writtenSize);
  support::Result<std::span<const std::uint8_t>> shipped();
  // Waits for chunk `index`; the slot, or null when decompression stopped before it.
  slot* produced(std::uint64_t index);

  const support::SourceFile& file_;
  std::vector<slot> slots_;
  std::vector<std::uint8_t> input_;
  std::int64_t shippedRead_ = 0;  // the decompressing thread's, until it ends
  support::Sha256 shippedHash_;   // the same

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t made_ = 0;      // chunks decompressed
  std::uint64_t released_ = 0;  // chunks the caller is done with
  std::uint64_t taken_ = 0;     // chunks handed to the caller
  bool stopped_ = false;        // the caller stops, or decompression ended or failed
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts when the rest is ready
};

}  // namespace kelvane::writer
