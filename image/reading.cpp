#include "image/reading.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "image/verify.h"
#include "support/files.h"
#include "support/secure.h"
#include "support/text.h"

namespace kelvane::image {
namespace {

using support::fail;

constexpr std::size_t chunkSize = 1 << 20;
constexpr std::size_t chunkCount = 4;

// One thread that hashes chunks for every feed of a read, each hash's chunks in the order they
// were handed. The reading thread keeps the decompression and one hash; everything else goes
// here, so that two cores carry two threads and none waits behind a third.
class HashThread {
 public:
  HashThread() : thread_([this] { loop(); }) {}

  ~HashThread() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;

  // Hashes `data` into `hash` after everything handed before, then counts it in `done`.
  void hand(Hash* hash, std::span<const std::uint8_t> data, std::uint64_t* done) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({hash, data, done});
    }
    changed_.notify_all();
  }

  // Waits until `ready` holds; it reads counts this thread updates.
  template <typename Ready>
  void waitUntil(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, ready);
  }

 private:
  struct job {
    Hash* hash;
    std::span<const std::uint8_t> data;
    std::uint64_t* done;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty())
        return;
      job next = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      next.hash->Write(next.data);
      lock.lock();
      ++*next.done;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<job> jobs_;
  bool closing_ = false;
  std::thread thread_;
};

// Hands each chunk of a stream to `own` on the calling thread and to `other` on the hash
// thread, so that the two overlap instead of adding up. A chunk is refilled only after the hash
// thread has finished with it; the memory is these few chunks whatever the size.
class ChunkFeed {
 public:
  ChunkFeed(Hash* own, Hash* other, HashThread& hasher)
      : own_(own), other_(other), hasher_(hasher), memory_(chunkSize * chunkCount) {}
  ~ChunkFeed() { finish(); }
  ChunkFeed(const ChunkFeed&) = delete;
  ChunkFeed& operator=(const ChunkFeed&) = delete;

  // The next chunk to fill, once the hash thread has finished with it.
  std::span<std::uint8_t> next() {
    hasher_.waitUntil([&] { return handed_ - hashed_ < chunkCount; });
    return chunk(handed_);
  }

  // The first `length` bytes of the chunk from next() go to both hashes.
  void hand(std::size_t length) {
    auto filled = chunk(handed_).first(length);
    ++handed_;
    if (other_)
      hasher_.hand(other_, filled, &hashed_);
    else
      ++hashed_;  // the hash thread never counts for a feed that hands it nothing
    if (own_)
      own_->Write(filled);
  }

  // Waits until the hash thread has taken every chunk handed so far.
  void finish() {
    hasher_.waitUntil([&] { return hashed_ == handed_; });
  }

 private:
  std::span<std::uint8_t> chunk(std::uint64_t index) {
    return std::span(memory_).subspan(index % chunkCount * chunkSize, chunkSize);
  }

  Hash* own_;
  Hash* other_;
  HashThread& hasher_;
  std::vector<std::uint8_t> memory_;
  std::uint64_t handed_ = 0;  // chunks given to the hashes
  std::uint64_t hashed_ = 0;  // of those, chunks the hash thread has finished (under its lock)
};

bool exists(const std::string& path) {
  std::error_code code;
  auto status = std::filesystem::status(support::toPath(path), code);
  return !code && std::filesystem::exists(status);
}

}  // namespace

std::string findSignature(const std::string& image, const std::string& signature) {
  if (!signature.empty())
    return signature;
  for (const char* suffix : {".minisig", ".sig"}) {
    if (exists(image + suffix))
      return image + suffix;
  }
  return "";
}

namespace {

struct writtenDigest {
  std::int64_t size = 0;
  std::string sha256;
};

// Decompresses everything `input` gives, hashing the output on a thread of its own.
support::Result<writtenDigest> decompress(Format format, const ShippedInput& input,
                                          std::int64_t limit, HashThread& hasher) {
  Sha256 sha256;
  ArchiveReader reader(format, input, limit);
  {
    ChunkFeed feed(nullptr, &sha256, hasher);
    for (;;) {
      auto out = feed.next();
      auto got = reader.read(out);
      if (!got)
        return fail(got.error());
      feed.hand(*got);
      if (*got < out.size())
        break;
    }
    feed.finish();
  }
  return writtenDigest{reader.written(), support::hexLower(sha256.Sum())};
}

bool archiveFailure(const support::Error& err) {
  return support::as<ArchiveError>(err) || support::as<TooLargeError>(err);
}

}  // namespace

support::Result<ImageDigest> readImage(const support::SourceFile& file, const std::string& expected,
                                       Hash* extra, const ReadWatch& watch,
                                       const ContentCheck& content) {
  const std::string& path = file.path();
  auto status = file.status();
  if (!status)
    return fail(support::wrap(status.error(), "cannot stat image"));
  if (!status->regular)
    return fail(support::errorf(fmt::format("image {} is not a regular file", path)));
  if (status->size == 0)
    return fail(support::errorf(fmt::format("image {} is empty", path)));

  ImageDigest digest;
  ProofRecorder sha256;
  std::int64_t total = 0;
  {
    HashThread hasher;
    ChunkFeed feed(&sha256, extra, hasher);
    ShippedInput input = [&]() -> support::Result<std::span<const std::uint8_t>> {
      auto chunk = feed.next();
      auto got = file.readAt(chunk.data(), chunk.size(), total);
      if (!got)
        return fail(support::wrap(got.error(), "cannot read image"));
      feed.hand(*got);
      total += static_cast<std::int64_t>(*got);
      if (*got > 0 && watch.report)
        watch.report(total, status->size);
      if (watch.ctx.cancelled())
        return fail(watch.ctx.err());
      return std::span<const std::uint8_t>(chunk.first(*got));
    };
    // The format is told by the first bytes of this one read, which are hashed with the rest:
    // a file whose start changes after a separate look could pass as another format.
    auto first = input();
    if (!first)
      return fail(first.error());
    auto head = first->first(std::min(first->size(), formatMagicSize));
    digest.format = sniffFormat(head);
    if (auto err = checkFormat(content.name, digest.format, head))
      return fail(err);
    bool firstTaken = false;
    ShippedInput fromStart = [&]() -> support::Result<std::span<const std::uint8_t>> {
      if (std::exchange(firstTaken, true))
        return input();
      return *first;
    };
    if (digest.format != Format::raw && content.decompress) {
      auto written = decompress(digest.format, fromStart, content.writtenLimit, hasher);
      if (written) {
        digest.writtenSize = written->size;
        digest.writtenSHA256 = written->sha256;
      } else if (archiveFailure(written.error())) {
        digest.archive = written.error();
      } else {
        return fail(written.error());
      }
    }
    // The rest of the file as shipped: all of a raw one, what a failed decompression left.
    for (;;) {
      auto bytes = fromStart();
      if (!bytes)
        return fail(bytes.error());
      if (bytes->empty())
        break;
    }
    feed.finish();
  }
  if (total != status->size) {
    return fail(support::errorf(fmt::format(
        "image changed size while it was read ({}, then {} bytes)", status->size, total)));
  }
  std::string got = support::hexLower(sha256.Sum());
  if (!support::constantTimeEqual(got, expected)) {
    return fail(std::make_shared<ChecksumError>(expected, got));
  }
  digest.size = total;
  digest.sha256 = got;
  digest.proof = sha256.proof();
  if (digest.format == Format::raw) {
    digest.writtenSize = total;
    digest.writtenSHA256 = got;
  }
  return digest;
}

}  // namespace kelvane::image
