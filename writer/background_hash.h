// A SHA-256 computed on a thread of its own, so that hashing one chunk overlaps the transfer of
// the next instead of adding to it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/sha256.h"

namespace kelvane::writer {

class backgroundHash {
 public:
  using digestBytes = std::array<std::uint8_t, 32>;

  // With `keepDigests`, the digest of everything given so far is kept after each add(): a
  // digest per chunk that tells two runs of bytes apart at the first chunk where they differ.
  explicit backgroundHash(bool keepDigests = false);
  // Waits for the bytes in hand, then ends the thread.
  ~backgroundHash();
  backgroundHash(const backgroundHash&) = delete;
  backgroundHash& operator=(const backgroundHash&) = delete;

  // Waits until the bytes given before are hashed, then hashes these while the caller goes on.
  // They must stay as they are until the next call.
  void add(std::span<const std::uint8_t> bytes);
  // Waits until the bytes given before are hashed: their buffer may change again.
  void wait();
  // The lower-case hexadecimal digest of everything given.
  std::string hexDigest();
  // The digest kept after the add() numbered `index` (from 0), once that add() is hashed: a
  // call waits for it.
  digestBytes digestAfter(std::size_t index);
  // Every digest kept, once everything given is hashed.
  std::vector<digestBytes> digests();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::uint8_t> pending_;
  bool busy_ = false;
  bool ending_ = false;
  bool keepDigests_;
  std::vector<digestBytes> digests_;
  support::Sha256 hash_;
  std::thread thread_;  // last, so that it starts when the rest is ready
};

}  // namespace kelvane::writer
