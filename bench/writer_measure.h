// What the writer benchmarks share: a pseudo-random image and the figures they print.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/sha256.h"
#include "writer/write.h"

namespace kelvane::bench {

using clock_type = std::chrono::steady_clock;

// Fills `path` with `size` pseudo-random bytes; their SHA-256.
inline std::string makeImage(const std::string& path, std::int64_t size) {
  // One chunk of 8-byte words, refilled for each pass; the chunk size must be a multiple of 8 for
  // the block to cover a full chunk.
  std::vector<std::uint64_t> block(writer::chunkSize / 8);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::ofstream out(path, std::ios::binary);
  support::Sha256 hash;
  for (std::int64_t done = 0; done < size; done += writer::chunkSize) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // The last pass may be short: an image of two and a half chunks writes half a block on its
    // third pass. The hash takes the same `length`, so it matches the file exactly.
    auto length = std::min<std::int64_t>(writer::chunkSize, size - done);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    hash.update({bytes, static_cast<std::size_t>(length)});
    out.write(reinterpret_cast<const char*>(bytes), length);
  }
  return hash.hexDigest();
}

inline double seconds(clock_type::duration d) {
  return std::chrono::duration<double>(d).count();
}
// Decimal megabytes, so 1 GiB in 2 s is 537 MB/s.
inline double mbps(std::int64_t bytes, double secs) {
  return static_cast<double>(bytes) / secs / 1e6;
}

// A high-water mark: a later reading can only be equal or higher.
inline long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace kelvane::bench
