#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "image/hash.h"

namespace kelvane::image {
namespace {

// The SHA-512 initial hash value, which BLAKE2b takes as its IV.
constexpr std::uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                 0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// Digest length 64, no key, fanout 1, depth 1; no salt and no personalisation.
constexpr std::uint64_t parameterBlock = 0x01010040;

// The message schedule; round r uses row r mod 10.
constexpr std::uint8_t sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

std::uint64_t loadLittle(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big)
    word = std::byteswap(word);
  return word;
}

void storeLittle(std::uint64_t word, std::uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::big)
    word = std::byteswap(word);
  std::memcpy(bytes, &word, sizeof word);
}

// The mixing function G. Everything below is inlined into compress, so that the work vector
// lives in registers rather than in memory behind a reference.
[[gnu::always_inline]] inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c,
                                       std::uint64_t& d, std::uint64_t x, std::uint64_t y) {
  a = a + b + x;
  d = std::rotr(d ^ a, 32);
  c = c + d;
  b = std::rotr(b ^ c, 24);
  a = a + b + y;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 63);
}

// One round, with its schedule row fixed at compile time so the message words stay in
// registers instead of being looked up through the table.
template <std::size_t r>
[[gnu::always_inline]] inline void round(std::uint64_t (&v)[16], const std::uint64_t (&m)[16]) {
  constexpr const std::uint8_t* s = sigma[r % 10];
  mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <std::size_t... r>
[[gnu::always_inline]] inline void rounds(std::uint64_t (&v)[16], const std::uint64_t (&m)[16],
                                          std::index_sequence<r...>) {
  (round<r>(v, m), ...);
}

}  // namespace

void blake2b512::Reset() {
  std::copy(std::begin(iv), std::end(iv), h);
  h[0] ^= parameterBlock;
  t0 = 0;
  t1 = 0;
  n = 0;
}

std::size_t blake2b512::Write(std::span<const std::uint8_t> data) {
  const std::uint8_t* in = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    if (n == blockSize) {
      incr(blockSize);
      compress(buf, false);
      n = 0;
    }
    if (n == 0) {
      // Whole blocks straight from the input, holding back the last one for buf.
      while (left > blockSize) {
        incr(blockSize);
        compress(in, false);
        in += blockSize;
        left -= blockSize;
      }
    }
    std::size_t take = std::min(blockSize - n, left);
    std::memcpy(buf + n, in, take);
    n += take;
    in += take;
    left -= take;
  }
  return data.size();
}

Bytes blake2b512::Sum(Bytes prefix) const {
  blake2b512 last = *this;
  last.incr(last.n);
  std::memset(last.buf + last.n, 0, blockSize - last.n);
  last.compress(last.buf, true);
  std::size_t at = prefix.size();
  prefix.resize(at + Size());
  for (std::uint64_t word : last.h) {
    storeLittle(word, prefix.data() + at);
    at += sizeof word;
  }
  return prefix;
}

void blake2b512::incr(std::uint64_t k) {
  t0 += k;
  if (t0 < k)
    ++t1;
}

void blake2b512::compress(const std::uint8_t* block, bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = loadLittle(block + 8 * i);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = iv[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (last)
    v[14] = ~v[14];
  rounds(v, m, std::make_index_sequence<12>());
  for (int i = 0; i < 8; ++i)
    h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace kelvane::image
