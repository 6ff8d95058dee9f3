// Writing a verified image onto a card and proving the copy: chunks of 4 MiB with the first
// (the partition table) written last, then every byte read back and compared, then the card's
// SHA-256 checked. A failure once the card is touched wipes its first MiB, so that an
// incomplete card cannot be used by accident.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "image/archive.h"
#include "image/proof.h"
#include "image/verify.h"
#include "support/context.h"
#include "support/error.h"
#include "support/source_file.h"
#include "writer/target.h"

namespace kelvane::writer {

inline constexpr std::int64_t chunkSize = 4 << 20;
inline constexpr std::int64_t sectorSize = 512;
inline constexpr std::int64_t wipeSize = 1 << 20;

// What to write where.
struct Job {
  // The image, open already: the file that was verified, so that a file renamed or put in its
  // place since is never read.
  support::SourceFilePtr Image{};
  std::int64_t ImageSize = 0;   // when it was verified
  std::string ImageSHA256;      // the verified SHA-256, 64 lower-case hexadecimal digits
  std::string DevicePath;       // "\\.\PhysicalDriveN"
  std::int64_t DeviceSize = 0;  // as the user confirmed it
  // The identity of the medium the user confirmed (disk::Device::Identity), compared with the
  // drive's own once it is open; empty compares nothing.
  std::string DeviceIdentity{};
  // A compressed image: Image is the file as shipped, with the verified size and SHA-256 below,
  // and is decompressed onto the card while it is written; ImageSize and ImageSHA256 are the
  // image as written. Raw: Image is what the card receives, and these are not used.
  image::Format Format = image::Format::raw;
  std::int64_t ShippedSize = 0;
  std::string ShippedSHA256{};
  // The verification's proof of the file (as shipped): every chunk read from Image proves to be
  // the verified one before it goes to the card or to the decompressor.
  image::ChunkProofPtr Proof{};
};

enum class Phase { write, verify };
// "write" or "verify".
std::string_view phaseName(Phase phase);

struct Progress {
  writer::Phase Phase = writer::Phase::write;
  int Chunk = 0;           // the chunk just finished
  std::int64_t Done = 0;   // bytes finished in this phase
  std::int64_t Total = 0;  // the image size
};

// A verified write.
struct Result {
  std::int64_t Bytes = 0;
  int Chunks = 0;
  std::string SHA256;  // of what was read back from the card
};

// A failure after the device was opened and its size confirmed.
class Error : public support::ErrorValue {
 public:
  Error(std::string op, int chunk, std::int64_t offset, support::Error err, bool touched,
        bool invalidated)
      : Op(std::move(op)),
        Chunk(chunk),
        Offset(offset),
        Err(std::move(err)),
        Touched(touched),
        Invalidated(invalidated) {}
  std::string message() const override;
  std::vector<support::Error> causes() const override { return {Err}; }

  // "cancel", "read-image", "write", "sync", "drop-cache", "verify", "close" or "image-changed"
  std::string Op;
  int Chunk;            // -1 when the failure belongs to no chunk
  std::int64_t Offset;  // on the card; -1 when there is none
  support::Error Err;
  bool Touched;      // the card may differ from what it was before
  bool Invalidated;  // the card's first MiB was overwritten with zeros afterwards
};

// Bytes that read back wrong: the first differing byte, or, for a compressed image whose bytes
// are not kept, the first chunk whose digest differs.
class MismatchError : public support::ErrorValue {
 public:
  MismatchError(std::int64_t offset, std::uint8_t want, std::uint8_t got, std::int64_t holds = 0)
      : Offset(offset), Want(want), Got(got), Holds(holds) {}
  static std::shared_ptr<MismatchError> inChunk(std::int64_t offset, std::int64_t last) {
    auto err = std::make_shared<MismatchError>(offset, 0, 0);
    err->ChunkLast = last;
    return err;
  }
  std::string message() const override;

  std::int64_t Offset;         // on the card, of the first differing byte or of the differing chunk
  std::int64_t ChunkLast = 0;  // the differing chunk's last byte; 0 when the byte is known
  std::uint8_t Want;           // the image's
  std::uint8_t Got;            // the card's
  // What the card seems really to hold, when it gave back bytes written elsewhere (wrapping
  // around as a counterfeit card does); 0 when it did not.
  std::int64_t Holds;
};

// A refusal before the card was touched.
class RefusedError : public support::ErrorValue {
 public:
  explicit RefusedError(std::string reason) : Reason(std::move(reason)) {}
  std::string message() const override { return "refused: " + Reason; }

  std::string Reason;
};

// The cause of every failure with the step "cancel": "cancelled".
extern const support::Error errCancelled;

using progressFunc = std::function<void(const Progress&)>;

// A job for the verified image `v` on the device `path` of `size` bytes: the image as written,
// and for a compressed image the file as shipped. Its Image is not set.
Job jobOf(const image::Verified& v, std::string path, std::int64_t size, std::string identity = {});

// The static checks on a job: null or a RefusedError.
support::Error Check(const Job& job);

// The refusal of a drive that holds another medium than the one the user confirmed.
inline constexpr std::string_view otherCardText =
    "the card in the reader is not the one you confirmed; nothing was written";

// Writes and verifies the job's image on the device that `open` gives for its path; a device
// that tells its identity must tell the job's, when the job has one. Polls `ctx`
// between chunks; calls `progress` (which may be empty) after each chunk of each phase. The
// error is a RefusedError (the card was not written) or an Error.
support::Result<Result> Write(const support::Context& ctx, const Opener& open,
                              const progressFunc& progress, const Job& job);

// WriteAt that counts a short write without an error as a failure.
support::Error writeFull(Target& target, std::span<const std::uint8_t> bytes, std::int64_t offset);

// Overwrites the first MiB (at most `size` bytes) with zeros and flushes; whether that worked.
bool invalidate(Target& target, std::int64_t size);

}  // namespace kelvane::writer
