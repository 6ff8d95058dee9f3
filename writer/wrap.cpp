/*
 * Looks for read-back bytes in the image at power-of-two distances, nearest first, and returns the
 * first distance that matches. At offset 3 MiB, a distance of 2 MiB compares the image at 1 MiB
 * and at 5 MiB.
 */
#include "writer/wrap.h"

#include <algorithm>
#include <vector>

namespace kelvane::writer {

std::int64_t wrappedCapacity(const support::SourceFile& image, std::int64_t imageSize,
                             std::int64_t cardSize, std::int64_t offset,
                             std::span<const std::uint8_t> got) {
  // Real capacities are powers of two of at least a MiB; a sector is the least that tells.
  constexpr std::int64_t smallest = std::int64_t{1} << 20;
  constexpr std::int64_t sector = 512;
  std::vector<std::uint8_t> there;
  for (std::int64_t capacity = smallest; capacity < cardSize; capacity *= 2) {
    for (std::int64_t from : {offset - capacity, offset + capacity}) {
      // Cut at the image's end; a start beyond it gives a negative length, which is skipped below.
      std::int64_t length = std::min(static_cast<std::int64_t>(got.size()), imageSize - from);
      if (from < 0 || length < sector)
        continue;
      auto sample = got.first(static_cast<std::size_t>(length));
      if (std::ranges::all_of(sample, [&](std::uint8_t b) { return b == sample.front(); }))
        continue;
      there.resize(sample.size());
      // An image that cannot be read here counts as no match.
      if (!image.readFullAt(there, from) && std::ranges::equal(there, sample))
        return capacity;
    }
  }
  return 0;
}

}  // namespace kelvane::writer
