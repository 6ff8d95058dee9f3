// Proof that bytes read again from an image file are the bytes that were verified. The user can
// still write the file after any check, so whoever reads it again (the writer, its decompressor)
// takes each chunk only once its bytes prove to be the verified ones. The proof is the SHA-256 of
// the file from its start to the end of each chunk, taken on the way by the verification's own
// SHA-256: it costs the check nothing, and proving chunk j again costs one pass of SHA-256 over
// it, from the state the chunks before it left.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/hash.h"
#include "support/error.h"
#include "support/sha256.h"
#include "support/source_file.h"

namespace kelvane::image {

inline constexpr std::int64_t proofChunkSize = 4 << 20;

using Digest = std::array<std::uint8_t, 32>;

struct ChunkProof {
  std::int64_t size = 0;  // of the file
  // For each chunk, the SHA-256 of the file up to its end; the last one is the whole file's.
  std::vector<Digest> digests{};
};

using ChunkProofPtr = std::shared_ptr<const ChunkProof>;

// The verification's SHA-256 of the file, keeping the proof on the way.
class ProofRecorder final : public Hash {
 public:
  void Reset() override;
  std::size_t Size() const override { return 32; }
  std::size_t BlockSize() const override { return 64; }
  std::size_t Write(std::span<const std::uint8_t> data) override;
  Bytes Sum(Bytes prefix = {}) const override;

  // The proof of everything written so far.
  ChunkProofPtr proof() const;

 private:
  support::Sha256 sha_;
  std::vector<Digest> digests_;
  std::int64_t written_ = 0;
};

// Bytes of the file that are not the ones verified: the file was changed since.
class ImageChangedError : public support::ErrorValue {
 public:
  explicit ImageChangedError(std::int64_t offset) : Offset(offset) {}
  std::string message() const override;

  std::int64_t Offset;  // where the chunk that differs starts, or where the file ends otherwise
};

// Reads the file from its start, one chunk at a time, and hands a chunk on only once its bytes
// proved to be the verified ones.
class ProvedReader {
 public:
  ProvedReader(const support::SourceFile& file, ChunkProofPtr proof);

  // Fills `buffer` (of at least proofChunkSize bytes) with the next chunk, proved; 0 once the
  // file proved to end where it ended. Fails with an ImageChangedError, or the read's path error.
  support::Result<std::size_t> next(std::span<std::uint8_t> buffer);
  // Whether the whole file was proved, up to its end.
  bool ended() const { return ended_; }

 private:
  support::Result<std::size_t> readChunk(std::span<std::uint8_t> buffer);

  const support::SourceFile& file_;
  ChunkProofPtr proof_;
  support::Sha256 sha_;
  std::int64_t offset_ = 0;
  std::size_t chunk_ = 0;
  bool ended_ = false;
};

}  // namespace kelvane::image
