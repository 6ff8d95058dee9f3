// The image's bytes as written, chunk by chunk, made ready on a thread of their own a few chunks
// ahead of the card, so that reading, proving and decompressing overlap the transfer. No byte of
// the file is used before it proved to be the verified one: a raw image's chunk goes to the card
// as it was proved, and the proved chunks of a compressed image are all its decompressor sees.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "image/archive.h"
#include "image/proof.h"
#include "support/error.h"
#include "support/source_file.h"
#include "writer/buffer.h"

namespace kelvane::writer {

class imageChunks {
 public:
  // The image in `file` (of `format`, proved by `proof`) in chunks of `chunk` bytes, which for a
  // raw image are the proof's chunks. A compressed image of more than `writtenSize` bytes as
  // written is a failure.
  imageChunks(const support::SourceFile& file, image::ChunkProofPtr proof, image::Format format,
              std::int64_t writtenSize, std::size_t chunk);
  // Stops the preparation.
  ~imageChunks();
  imageChunks(const imageChunks&) = delete;
  imageChunks& operator=(const imageChunks&) = delete;

  // The next `length` bytes as written. They stay as they are until next() has been called twice
  // more. A failure to read the file is its path error; anything else means that the file is
  // not the one that was verified (an image::ImageChangedError when its bytes differ).
  support::Result<std::span<const std::uint8_t>> next(std::size_t length);

  // After the last chunk: the image ends there. The file was proved to its end, and a compressed
  // one's archive ends with nothing after it.
  support::Error finish();

 private:
  struct slot {
    alignedBuffer bytes;
    std::size_t length = 0;
    support::Error err{};
  };
  void run(image::Format format, std::int64_t writtenSize);
  support::Result<std::span<const std::uint8_t>> shipped();
  // Waits for chunk `index`; the slot, or null when the preparation stopped before it.
  slot* produced(std::uint64_t index);

  image::ProvedReader proved_;  // the preparing thread's, until it ends
  std::vector<slot> slots_;
  std::vector<std::uint8_t> input_;  // a compressed image's proved chunk as shipped

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t made_ = 0;      // chunks prepared
  std::uint64_t released_ = 0;  // chunks the caller is done with
  std::uint64_t taken_ = 0;     // chunks handed to the caller
  bool stopped_ = false;        // the caller stops, or the preparation ended or failed
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts when the rest is ready
};

}  // namespace kelvane::writer
