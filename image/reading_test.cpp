/*
 * Exercises the search for a signature and the single read of an image through its hashes, using
 * real files in a temporary directory. The reads go through readPath, which opens the file first,
 * so errors from opening and from reading arrive the same way. The larger images are sized against
 * the reader's four buffers of 1 MiB, so that buffers are reused and the calling thread has to
 * wait for the hash thread.
 */
#include "image/reading.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "image/signing_test.h"
#include "image/verify.h"
#include "support/files.h"
#include "support/text.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelvane::image {
namespace {

using fixture::sha256Hex;
using fixture::TempDir;

// The i / 4099 term breaks the 256-byte period of i * 31, so the 1 MiB buffers differ and one
// hashed twice or out of order would change the digest.
std::string content(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(i * 31 + i / 4099);
  return data;
}

// The image at `path`, opened as the verification's callers open it, then read.
support::Result<ImageDigest> readPath(const std::string& path, const std::string& expected,
                                      Hash* extra, const ReadWatch& watch = {}) {
  // The file stays open in this frame for the whole read, because readImage only borrows it.
  auto file = support::SourceFile::open(path);
  if (!file)
    return support::fail(file.error());
  return readImage(*file, expected, extra, watch);
}

TEST(FindSignature, PrefersMinisigThenSigAndKeepsAnExplicitPath) {
  TempDir dir;
  std::string image = dir.write("a.img", "x");
  EXPECT_EQ(findSignature(image, ""), "");
  dir.write("a.img.sig", "s");
  EXPECT_EQ(findSignature(image, ""), image + ".sig");
  // A directory is enough to win over the existing .sig, as the search asks only whether the path
  // exists.
  std::filesystem::create_directory(support::toPath(image + ".minisig"));
  EXPECT_EQ(findSignature(image, ""), image + ".minisig") << "any kind of entry counts";
  // An explicit path comes back unchanged although nothing is there; the search is skipped, and
  // opening it is left to the caller.
  EXPECT_EQ(findSignature(image, dir.path("missing")), dir.path("missing"));
}

TEST(ReadImage, RefusesWhatIsNotARegularNonEmptyFile) {
  TempDir dir;
  std::string missing = dir.path("missing.img");
  std::string empty = dir.write("empty.img", "");
  std::string directory = dir.path("folder.img");
  std::filesystem::create_directory(support::toPath(directory));
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {empty, "image " + empty + " is empty"},
      {directory, "image " + directory + " is not a regular file"},
  };
#ifndef _WIN32
  // Opening a pipe must not wait for a writer that never comes.
  std::string pipe = dir.path("pipe.img");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  cases.push_back({pipe, "image " + pipe + " is not a regular file"});
#endif
  for (const auto& c : cases) {
    // The expected checksum is that of no bytes at all, so the empty file would match it; the
    // refusal has to come from the check of the size.
    auto read = readPath(c.path, sha256Hex(""), nullptr);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(support::messageOf(read.error()), c.error);
  }

  // A missing file fails on opening, before readImage runs, so its message starts differently from
  // those above. Only the start is compared, because the rest is the system's own text.
  auto read = readPath(missing, sha256Hex(""), nullptr);
  ASSERT_FALSE(read);
  EXPECT_TRUE(support::messageOf(read.error()).starts_with("open " + missing))
      << support::messageOf(read.error());
  EXPECT_TRUE(support::isNotFound(read.error()));
}

// Several chunks and a partial one, so every hand-over between the two hashes is used.
TEST(ReadImage, FeedsEveryByteToBothHashes) {
  TempDir dir;
  // Five full buffers and one of 3 bytes: more than the four the feed owns, so at least one is
  // refilled after the hash thread has finished with it.
  std::string data = content((5 << 20) + 3);
  std::string image = dir.write("a.img", data);
  blake2b512 extra;
  auto read = readPath(image, sha256Hex(data), &extra);
  ASSERT_TRUE(read) << support::messageOf(read.error());
  EXPECT_EQ(read->size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(read->sha256, sha256Hex(data));

  unsigned char expected[64];
  crypto_generichash(expected, sizeof expected, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  EXPECT_EQ(support::hexLower(extra.Sum()), support::hexLower(expected));

  // With no extra hash nothing reaches the hash thread, and the feed counts its own chunks as
  // done; without that the reader would wait forever for a free buffer.
  auto alone = readPath(image, sha256Hex(data), nullptr);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->sha256, read->sha256);
}

// The watch hears of every buffer, and its cancellation ends the reading before the end.
TEST(ReadImage, ReportsEachBufferAndStopsWhenCancelled) {
  TempDir dir;
  std::string data = content((3 << 20) + 5);
  std::string image = dir.write("a.img", data);
  std::vector<std::pair<std::int64_t, std::int64_t>> heard;
  ReadWatch watch{.ctx = support::Context(), .report = [&](std::int64_t done, std::int64_t total) {
                    heard.emplace_back(done, total);
                  }};
  ASSERT_TRUE(readPath(image, sha256Hex(data), nullptr, watch));
  const std::int64_t total = (3 << 20) + 5;
  // Each entry is the running total after one buffer, the last one short. The final read of 0
  // bytes, which finds the end, is not reported.
  EXPECT_EQ(heard, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {1 << 20, total}, {2 << 20, total}, {3 << 20, total}, {total, total}}));

  heard.clear();
  watch.report = [&](std::int64_t done, std::int64_t total) {
    heard.emplace_back(done, total);
    // The callback cancels the same watch that is being read with. Cancellation is looked at right
    // after the report, so the first buffer is heard of and no second one is.
    watch.ctx.cancel();
  };
  auto stopped = readPath(image, sha256Hex(data), nullptr, watch);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(support::is(stopped.error(), support::contextCanceled));
  EXPECT_EQ(heard.size(), 1u);
}

TEST(ReadImage, ChecksumMismatchNamesBothChecksums) {
  TempDir dir;
  std::string image = dir.write("a.img", "image");
  std::string wrong = sha256Hex("other");
  auto read = readPath(image, wrong, nullptr);
  ASSERT_FALSE(read);
  auto mismatch = support::as<ChecksumError>(read.error());
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->Want, wrong);
  EXPECT_EQ(mismatch->Got, sha256Hex("image"));
  EXPECT_EQ(mismatch->message(),
            "checksum mismatch: expected sha256 " + wrong + ", image has " + sha256Hex("image"));
}

// A hash that makes the image grow the first time it is fed, while the image is still being read.
class GrowingImage final : public Hash {
 public:
  explicit GrowingImage(std::string path) : path_(std::move(path)) {}
  void Reset() override {}
  std::size_t Size() const override { return 0; }
  std::size_t BlockSize() const override { return 1; }
  std::size_t Write(std::span<const std::uint8_t> data) override {
    // Write is called once per buffer, but the image must grow by exactly one byte for the size
    // expected in the message.
    if (!grown_) {
      // The temporary stream is closed at the end of this statement, so the byte is in the file
      // before Write returns and the buffer is released.
      std::ofstream(support::toPath(path_), std::ios::binary | std::ios::app) << 'x';
      grown_ = true;
    }
    return data.size();
  }
  // Gives no digest of its own; this hash exists for the side effect of Write, and readImage does
  // not ask the extra hash for a sum.
  Bytes Sum(Bytes prefix) const override { return prefix; }

 private:
  std::string path_;
  bool grown_ = false;
};

TEST(ReadImage, NoticesAnImageThatChangesSizeWhileRead) {
  TempDir dir;
  // Larger than all the reader's buffers together, so the reader must wait for the extra hash
  // before it reaches the end.
  std::string data = content(16 << 20);
  std::string image = dir.write("a.img", data);
  GrowingImage grow(image);
  // The size is taken before any buffer is hashed. The fifth buffer cannot be filled until the
  // first has gone through the extra hash, which appends the byte, so the read at 16 MiB finds one
  // more.
  auto read = readPath(image, sha256Hex(data), &grow);
  ASSERT_FALSE(read);
  // Sizes are compared before checksums, so the longer file is reported as a change of size and
  // not as a checksum mismatch.
  EXPECT_EQ(support::messageOf(read.error()),
            "image changed size while it was read (16777216, then 16777217 bytes)");
}

}  // namespace
}  // namespace kelvane::image
