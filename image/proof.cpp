/*
 * Records SHA-256 digests at chunk ends while an image is hashed, then checks a later read of the
 * file against them. Both sides keep one running hash from the first byte, so a digest covers
 * everything before it and chunks can only be proved in order.
 */
#include "image/proof.h"

#include <algorithm>

#include <fmt/format.h>

namespace kelvane::image {

void ProofRecorder::Reset() {
  sha_.reset();
  digests_.clear();
  written_ = 0;
}

std::size_t ProofRecorder::Write(std::span<const std::uint8_t> data) {
  const std::size_t size = data.size();
  // Cuts the input at chunk ends: 10 bytes short of an end, a write of 30 takes 10, stores a
  // digest, then takes the other 20.
  while (!data.empty()) {
    auto room = static_cast<std::size_t>(proofChunkSize - written_ % proofChunkSize);
    auto taken = data.first(std::min(room, data.size()));
    sha_.update(taken);
    written_ += static_cast<std::int64_t>(taken.size());
    data = data.subspan(taken.size());
    if (written_ % proofChunkSize == 0)
      digests_.push_back(sha_.digest());
  }
  return size;
}

Bytes ProofRecorder::Sum(Bytes prefix) const {
  auto digest = sha_.digest();
  prefix.insert(prefix.end(), digest.begin(), digest.end());
  return prefix;
}

ChunkProofPtr ProofRecorder::proof() const {
  auto proof = std::make_shared<ChunkProof>(ChunkProof{written_, digests_});
  // A partial last chunk gets its digest in the returned copy only, so recording may go on. A size
  // that is an exact multiple already has its last digest.
  if (written_ % proofChunkSize != 0)
    proof->digests.push_back(sha_.digest());
  return proof;
}

std::string ImageChangedError::message() const {
  return fmt::format(
      "the image changed since it was verified (at byte {}); nothing more was written", Offset);
}

ProvedReader::ProvedReader(const support::SourceFile& file, ChunkProofPtr proof)
    : file_(file), proof_(std::move(proof)) {}

support::Result<std::size_t> ProvedReader::readChunk(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // A read may give less than asked, so only a read of 0 bytes means the end of the file.
  while (filled < buffer.size()) {
    auto got = file_.readAt(buffer.data() + filled, buffer.size() - filled,
                            offset_ + static_cast<std::int64_t>(filled));
    if (!got)
      return support::fail(got.error());
    if (*got == 0)
      break;
    filled += *got;
  }
  return filled;
}

support::Result<std::size_t> ProvedReader::next(std::span<std::uint8_t> buffer) {
  auto changed = [&] { return support::fail(std::make_shared<ImageChangedError>(offset_)); };
  if (ended_)
    return 0;
  const std::int64_t left = proof_->size - offset_;
  if (left == 0) {
    auto after = readChunk(buffer.first(1));
    if (!after)
      return support::fail(after.error());
    if (*after > 0)
      return changed();  // the file grew
    ended_ = true;
    return 0;
  }
  auto length = static_cast<std::size_t>(std::min(proofChunkSize, left));
  if (buffer.size() < length) {
    return support::fail(support::errorf(
        fmt::format("a buffer of {} bytes cannot take a chunk of {}", buffer.size(), length)));
  }
  auto got = readChunk(buffer.first(length));
  if (!got)
    return support::fail(got.error());
  if (*got < length || chunk_ >= proof_->digests.size())
    return changed();
  // The hash runs over the caller's buffer, the very bytes handed on. After a mismatch sha_ has
  // absorbed the changed chunk, so this reader cannot retry it.
  sha_.update(buffer.first(length));
  if (sha_.digest() != proof_->digests[chunk_])
    return changed();
  ++chunk_;
  offset_ += static_cast<std::int64_t>(length);
  return length;
}

}  // namespace kelvane::image
