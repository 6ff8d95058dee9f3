/*
 * Checks the recorder and the reader of the chunk proof together. Proofs are recorded from strings
 * in memory, then a file holding the same or altered content is read back through ProvedReader.
 * The altered cases cover changed bytes, a shorter file and a longer one, and in each the reader
 * must stop at the start of the first chunk that differs.
 */
#include "image/proof.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "image/signing_test.h"
#include "support/files.h"

namespace kelvane::image {
namespace {

using fixture::TempDir;
constexpr std::int64_t C = proofChunkSize;

// i * 31 alone repeats every 256 bytes; the i / 4099 term shifts the pattern along the file so
// that chunks differ from one another. Another seed of 1 changes every byte.
std::string content(std::int64_t size, int seed = 0) {
  std::string data(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 31 + i / 4099 + seed);
  return data;
}

// `data` with the byte at `at` changed.
std::string flipped(std::string data, std::size_t at) {
  // Flipping the lowest bit guarantees a different byte, whatever was there.
  data.replace(at, 1, 1, static_cast<char>(data[at] ^ 1));
  return data;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The proof of `data`, fed to the recorder in pieces of `piece` bytes, as a read hands them.
ChunkProofPtr recorded(std::string_view data, std::size_t piece) {
  ProofRecorder recorder;
  for (std::size_t at = 0; at < data.size(); at += piece)
    recorder.Write(bytesOf(data.substr(at, piece)));
  return recorder.proof();
}

struct provedRead {
  std::string bytes;  // handed on, in order
  support::Error err;
};

// Reads the whole file through a ProvedReader.
provedRead readProved(const std::string& path, const ChunkProofPtr& proof) {
  // The reader keeps only a reference to the file, so the file has to outlive it.
  auto file = support::SourceFile::open(path);
  EXPECT_TRUE(file);
  ProvedReader reader(*file, proof);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(C));
  provedRead out;
  for (;;) {
    auto got = reader.next(buffer);
    if (!got) {
      out.err = got.error();
      // What was handed on before the failure is returned with the error, so that a test can check
      // both.
      return out;
    }
    if (*got == 0) {
      EXPECT_TRUE(reader.ended());
      return out;
    }
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(ProofRecorder, KeepsTheSHA256OfEachChunksEndWhateverThePiecesRead) {
  for (std::int64_t size : {std::int64_t{1}, C - 1, C, C + 1, 2 * C + 512}) {
    // Neither piece size divides the chunk size, so writes straddle chunk ends: the second 3 MiB
    // piece runs from 3 to 6 MiB, across the end at 4 MiB.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{3} << 20}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes in pieces of " << piece);
      std::string data = content(size);
      auto proof = recorded(data, piece);
      EXPECT_EQ(proof->size, size);
      // The division rounds up: C bytes need one digest, C + 1 need two.
      ASSERT_EQ(proof->digests.size(), static_cast<std::size_t>((size + C - 1) / C));
      for (std::size_t j = 0; j < proof->digests.size(); ++j) {
        std::string prefix = data.substr(0, std::min<std::size_t>((j + 1) * C, data.size()));
        support::Sha256 sha;
        sha.update(bytesOf(prefix));
        EXPECT_EQ(proof->digests[j], sha.digest()) << "chunk " << j;
      }
    }
  }
}

TEST(ProvedReader, HandsOnOnlyTheVerifiedBytesAndStopsAtTheFirstChangedChunk) {
  const std::string verified = content(3 * C + 512);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    // The expected offset is the start of the failing chunk, not the changed byte: a flip at C +
    // 77 is reported at C. For a file that grew, it is the verified size, 3 * C + 512, since the
    // chunks all prove and only the one-byte read past the end finds more.
    std::int64_t changedAt;  // -1: nothing changed
  } cases[] = {
      {"unchanged", [](std::string s) { return s; }, -1},
      {"one byte of the second chunk", [](std::string s) { return flipped(s, C + 77); }, C},
      {"the last byte", [](std::string s) { return flipped(s, s.size() - 1); }, 3 * C},
      {"cut short in the third chunk", [](std::string s) { return s.substr(0, 2 * C + 9); }, 2 * C},
      {"cut at a chunk's end", [](std::string s) { return s.substr(0, 3 * C); }, 3 * C},
      {"one byte more", [](std::string s) { return s + "x"; }, 3 * C + 512},
      {"the same size, other bytes", [](std::string s) { return content(s.size(), 1); }, 0},
  };
  TempDir dir;
  const auto proof = recorded(verified, 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string now = c.change(verified);
    std::string path = dir.write("image.img", now);
    auto read = readProved(path, proof);
    if (c.changedAt < 0) {
      // The streamed message is evaluated only when the check fails, so the null error is not
      // dereferenced on success.
      EXPECT_EQ(read.err, nullptr) << read.err->message();
      // Comparing inside EXPECT_TRUE keeps a failure from printing more than 12 MiB of content.
      EXPECT_TRUE(read.bytes == verified);
      continue;
    }
    auto changed = support::as<ImageChangedError>(read.err);
    ASSERT_NE(changed, nullptr) << (read.err ? read.err->message() : "no error");
    EXPECT_EQ(changed->Offset, c.changedAt);
    EXPECT_EQ(read.err->message(), "the image changed since it was verified (at byte " +
                                       std::to_string(c.changedAt) + "); nothing more was written");
    // Only whole chunks before the change were handed on, each the verified one.
    EXPECT_EQ(static_cast<std::int64_t>(read.bytes.size()), c.changedAt);
    EXPECT_TRUE(read.bytes == verified.substr(0, read.bytes.size()));
  }
}

}  // namespace
}  // namespace kelvane::image
