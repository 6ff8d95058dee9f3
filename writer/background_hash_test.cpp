#include "writer/background_hash.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane::writer {
namespace {

// Chunks handed over one after another from two buffers, refilled as soon as they may be, hash
// as the whole run of bytes does.
TEST(backgroundHash, HashesTheChunksInTheOrderGiven) {
  std::vector<std::uint8_t> all(10 * 65536 + 123);
  std::iota(all.begin(), all.end(), std::uint8_t{7});
  support::Sha256 whole;
  whole.update(all);

  backgroundHash hash;
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(65536),
                                          std::vector<std::uint8_t>(65536)};
  std::size_t at = 0;
  for (int i = 0; at < all.size(); ++i) {
    auto& buffer = buffers[i % 2];
    std::size_t n = std::min(buffer.size(), all.size() - at);
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
    hash.add(std::span(buffer).first(n));
    at += n;
  }
  EXPECT_EQ(hash.hexDigest(), whole.hexDigest());
}

// The digest kept after each chunk is the digest of all bytes up to the chunk's end.
TEST(backgroundHash, KeepsTheDigestOfEachPrefix) {
  std::vector<std::uint8_t> all(3 * 1000);
  std::iota(all.begin(), all.end(), std::uint8_t{1});
  backgroundHash hash(true);
  support::Sha256 prefix;
  std::vector<backgroundHash::digestBytes> want;
  for (std::size_t at = 0; at < all.size(); at += 1000) {
    auto chunk = std::span(all).subspan(at, 1000);
    hash.add(chunk);
    prefix.update(chunk);
    want.push_back(prefix.digest());
    EXPECT_EQ(hash.digestAfter(want.size() - 1), want.back());
  }
  EXPECT_EQ(hash.digests(), want);
}

TEST(backgroundHash, EndsWithBytesInHand) {
  std::vector<std::uint8_t> bytes(1 << 20, 0x5a);
  backgroundHash hash;
  hash.add(bytes);
}  // the destructor waits for them before the buffer goes

}  // namespace
}  // namespace kelvane::writer
