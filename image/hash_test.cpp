/*
 * Checks the three streaming hashes against fixed digests, against libsodium's BLAKE2b, and
 * against themselves when one message is fed in different pieces. Inputs come from a repeatable
 * byte pattern, and digests are compared as lower-case hex so that a failure prints readable text.
 * The typed suite runs the same body for each hash type, so it relies only on the common interface
 * plus default construction and copying.
 */
#include <sodium.h>

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/hash.h"
#include "support/text.h"

namespace kelvane::image {
namespace {

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string hexSum(const Hash& hash) {
  return support::hexLower(hash.Sum());
}

// An independent BLAKE2b-512 to compare with.
std::string sodiumBlake2b(const Bytes& data) {
  // The digest length is a BLAKE2b parameter that changes the result, so the full 64 bytes must be
  // asked for; the null key of length 0 selects the unkeyed form.
  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
  return support::hexLower(digest);
}

Bytes pattern(std::size_t size) {
  Bytes data(size);
  // 151 is odd, so the bytes run through all 256 values before repeating (7, 158, 53, ...), and
  // two neighbouring 128-byte blocks are never equal.
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(i * 151 + 7);
  return data;
}

TEST(Blake2b512, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee5853"
       "13896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {"abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792d"
       "c252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
  };
  for (const auto& c : cases) {
    blake2b512 hash;
    hash.Write(bytesOf(c.input));
    EXPECT_EQ(hexSum(hash), c.digest) << c.input;
    EXPECT_EQ(hash.Size(), 64u);
    EXPECT_EQ(hash.BlockSize(), 128u);
  }
}

// Lengths round the block size exercise the counter and the rule that the last block, even a
// full one, is compressed with the last-block flag.
TEST(Blake2b512, MatchesLibsodiumAtEveryLengthRoundTheBlocks) {
  Bytes data = pattern(1200);
  for (std::size_t size = 0; size <= data.size(); ++size) {
    // Every length up to 400 covers the block edges at 128, 256 and 384; beyond that only
    // multiples of 97 (485 to 1164) and the full 1200 are tried.
    if (size > 400 && size % 97 != 0 && size != data.size())
      continue;
    Bytes input(data.begin(), data.begin() + static_cast<long>(size));
    blake2b512 hash;
    hash.Write(input);
    ASSERT_EQ(hexSum(hash), sodiumBlake2b(input)) << "size " << size;
  }
}

// The same streaming behaviour from all three hashes that readImage feeds.
template <typename H>
class StreamingHash : public ::testing::Test {};
using Hashes = ::testing::Types<blake2b512, Sha256, Sha512>;
TYPED_TEST_SUITE(StreamingHash, Hashes);

TYPED_TEST(StreamingHash, PiecesGiveTheDigestOfTheWhole) {
  Bytes data = pattern(5000);
  TypeParam whole;
  whole.Write(data);
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {127}, {128}, {129}, {1, 127, 128, 129, 0, 255, 256, 257, 3}, {4096, 1}};
  for (const auto& sizes : splits) {
    TypeParam pieces;
    // The sizes are used in rotation until the data runs out, with the last piece cut to what is
    // left. The 0 in the mixed list checks that an empty write changes nothing.
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      std::size_t size = std::min(sizes[i % sizes.size()], data.size() - at);
      EXPECT_EQ(pieces.Write(std::span(data).subspan(at, size)), size);
      at += size;
    }
    EXPECT_EQ(hexSum(pieces), hexSum(whole)) << "first piece " << sizes[0];
  }
}

TYPED_TEST(StreamingHash, SumLeavesTheStateToContinueFrom) {
  Bytes data = pattern(300);
  TypeParam whole;
  whole.Write(data);

  TypeParam hash;
  // 128 bytes leave blake2b512 with a full buffer it has not compressed yet, the state in which
  // taking a digest could most easily disturb what follows.
  hash.Write(std::span(data).first(128));
  std::string early = hexSum(hash);
  EXPECT_EQ(hexSum(hash), early);
  TypeParam copy = hash;
  hash.Write(std::span(data).subspan(128));
  EXPECT_EQ(hexSum(hash), hexSum(whole));
  EXPECT_EQ(hexSum(copy), early);

  Bytes prefixed = hash.Sum(bytesOf("pre"));
  EXPECT_EQ(support::hexLower(prefixed), support::hexLower(bytesOf("pre")) + hexSum(whole));

  hash.Reset();
  TypeParam fresh;
  EXPECT_EQ(hexSum(hash), hexSum(fresh));
}

TEST(StreamingHash, ShaKnownDigests) {
  Sha256 sha256;
  sha256.Write(bytesOf("abc"));
  EXPECT_EQ(hexSum(sha256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha512 sha512;
  sha512.Write(bytesOf("abc"));
  EXPECT_EQ(hexSum(sha512),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

}  // namespace
}  // namespace kelvane::image
