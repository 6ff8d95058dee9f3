#include "writer/write.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/text.h"
#include "writer/background_hash.h"
#include "writer/buffer.h"
#include "writer/image_chunks.h"
#include "writer/wrap.h"

namespace kelvane::writer {

const support::Error errCancelled = support::errorf("cancelled");

// A raw image's chunks on the card are the chunks its proof was kept of.
static_assert(chunkSize == image::proofChunkSize);

namespace {

support::Error refused(std::string reason) {
  return std::make_shared<RefusedError>(std::move(reason));
}

support::Error cancelled(const support::Context& ctx, std::string_view when) {
  return support::withCause(
      fmt::format("{} {}: {}", errCancelled->message(), when, support::messageOf(ctx.err())),
      errCancelled);
}

// One call of Write once the device is open and its size confirmed: the write pass, the
// partition table last, the read-back.
class writeRun {
 public:
  writeRun(const support::Context& ctx, const progressFunc& progress, const Job& job,
           const support::SourceFile& image, std::unique_ptr<Target> target)
      : ctx_(ctx),
        progress_(progress),
        job_(job),
        image_(image),
        target_(std::move(target)),
        headLast_(dynamic_cast<headLastTarget*>(target_.get())),
        chunks_(static_cast<int>((job.ImageSize + chunkSize - 1) / chunkSize)),
        imageBuffer_(chunkSize),
        prepared_(std::make_unique<imageChunks>(image, job.Proof, job.Format, job.ImageSize,
                                                static_cast<std::size_t>(chunkSize))) {}

  // Closes the target on the failure paths; the close of a verified card is the last step.
  ~writeRun() {
    if (!closed_)
      target_->Close();
  }

  support::Result<Result> run() {
    if (auto err = writePass())
      return support::fail(err);
    if (auto err = writeHead())
      return support::fail(err);
    if (auto err = target_->DropCache())
      return support::fail(failure("drop-cache", -1, -1, err));
    auto cardHash = readBack();
    if (!cardHash)
      return support::fail(cardHash.error());
    closed_ = true;
    if (auto err = target_->Close()) {
      return support::fail(std::make_shared<Error>("close", -1, -1, err, true, false));
    }
    return Result{job_.ImageSize, chunks_, *cardHash};
  }

 private:
  std::int64_t offsetOf(int chunk) const { return chunk * chunkSize; }
  std::span<std::uint8_t> chunkOf(const alignedBuffer& buffer, int chunk) const {
    return buffer.first(
        static_cast<std::size_t>(std::min(chunkSize, job_.ImageSize - offsetOf(chunk))));
  }
  void report(Phase phase, int chunk, std::int64_t done) const {
    progress_(Progress{phase, chunk, done, job_.ImageSize});
  }

  // The failure of a step; a touched card gets its first MiB wiped.
  support::Error failure(std::string op, int chunk, std::int64_t offset, support::Error cause) {
    bool invalidated = touched_ && invalidate(*target_, job_.ImageSize);
    return std::make_shared<Error>(std::move(op), chunk, offset, std::move(cause), touched_,
                                   invalidated);
  }
  support::Error writeFailure(int chunk, std::int64_t offset, support::Error cause) {
    touched_ = true;
    return failure("write", chunk, offset, std::move(cause));
  }

  bool compressed() const { return job_.Format != image::Format::raw; }

  // Chunk j of the image as written, proved to be the verified image's.
  support::Result<std::span<const std::uint8_t>> imageChunk(int j) {
    auto bytes = prepared_->next(chunkOf(imageBuffer_, j).size());
    if (!bytes) {
      bool changed = !support::as<support::PathError>(bytes.error());
      return support::fail(
          failure(changed ? "image-changed" : "read-image", j, offsetOf(j), bytes.error()));
    }
    return *bytes;
  }

  // Every chunk but the first goes to the card, the first is blanked and kept back when the
  // target writes it last.
  support::Error writePass() {
    // A compressed image's bytes as written are hashed on the way: for their SHA-256, and for a
    // digest per chunk that the read-back compares the card with, having nothing to read them
    // from again. A raw image's chunks are the proved file's own.
    std::optional<backgroundHash> writtenHash;
    if (compressed())
      writtenHash.emplace(true);
    for (int j = 0; j < chunks_; ++j) {
      touched_ = j >= 1;
      std::int64_t offset = offsetOf(j);
      if (ctx_.cancelled()) {
        return failure("cancel", j, offset, cancelled(ctx_, fmt::format("before chunk {}", j)));
      }
      auto chunk = imageChunk(j);
      if (!chunk)
        return chunk.error();
      if (writtenHash)
        writtenHash->add(*chunk);  // hashed while the chunk goes to the card
      if (j == 0 && headLast_) {
        if (auto err = blankHead(*chunk))
          return err;
        continue;
      }
      if (auto err = writeFull(*target_, *chunk, offset))
        return writeFailure(j, offset, err);
      written_ += static_cast<std::int64_t>(chunk->size());
      report(Phase::write, j, written_);
    }
    touched_ = true;
    if (auto err = imageEnded(writtenHash ? &*writtenHash : nullptr))
      return failure("image-changed", -1, -1, err);
    if (auto err = target_->Sync())
      return failure("sync", -1, -1, err);
    return nullptr;
  }

  // Why the image written is not the verified one, or null: it must end where it ended, and a
  // compressed one must decompress to the SHA-256 as written that was planned.
  support::Error imageEnded(backgroundHash* writtenHash) {
    // Taken first: the last chunk is hashed from the preparation's memory, which goes with it.
    std::string digest = writtenHash ? writtenHash->hexDigest() : "";
    if (auto err = prepared_->finish())
      return err;
    prepared_.reset();
    if (!writtenHash)
      return nullptr;
    writtenDigests_ = writtenHash->digests();
    if (digest == job_.ImageSHA256)
      return nullptr;
    return support::errorf(
        fmt::format("image changed since it was verified (sha256 as written now {})", digest));
  }

  support::Error blankHead(std::span<const std::uint8_t> chunk) {
    head_ = std::make_unique<alignedBuffer>(chunk.size());
    std::ranges::copy(chunk, head_->data());
    const alignedBuffer zeros(chunk.size());
    if (auto err = writeFull(*target_, zeros.span(), 0)) {
      return writeFailure(0, 0, support::wrap(err, "blanking the partition table"));
    }
    if (auto err = target_->Sync()) {
      touched_ = true;
      return failure("sync", 0, 0, err);
    }
    return nullptr;
  }

  support::Error writeHead() {
    if (!headLast_)
      return nullptr;
    if (ctx_.cancelled()) {
      return failure("cancel", 0, 0,
                     cancelled(ctx_, "before the partition table (chunk 0) was written"));
    }
    if (auto err = writeFull(*target_, head_->span(), 0)) {
      return writeFailure(0, 0, support::wrap(err, "writing the partition table, last"));
    }
    if (auto err = target_->Sync())
      return failure("sync", 0, 0, err);
    report(Phase::write, 0, static_cast<std::int64_t>(head_->size()) + written_);
    headLast_->HeadWritten();
    return nullptr;
  }

  // Compares every chunk of the card with the image; the card's SHA-256 on success.
  support::Result<std::string> readBack() {
    // Two buffers for the card's bytes: one is hashed while the other is read.
    const alignedBuffer cardBuffers[2]{alignedBuffer(chunkSize), alignedBuffer(chunkSize)};
    const bool byDigest = !writtenDigests_.empty();
    backgroundHash cardHash(byDigest);
    for (int i = 0; i < chunks_; ++i) {
      std::int64_t offset = offsetOf(i);
      if (ctx_.cancelled()) {
        return support::fail(failure("cancel", i, offset, cancelled(ctx_, "during verification")));
      }
      // Hashing the bytes this buffer held before (chunk i - 2) ended before chunk i - 1's began.
      auto got = chunkOf(cardBuffers[i % 2], i);
      if (auto err = readCard(got, offset))
        return support::fail(failure("verify", i, offset, err));
      if (byDigest) {
        cardHash.add(got);  // hashed while the next chunk is read; compared once it is
        if (i > 0) {
          if (auto err = compareDigest(cardHash, i - 1))
            return support::fail(err);
        }
      } else if (auto err = compareBytes(cardHash, got, i)) {
        return support::fail(err);
      }
      report(Phase::verify, i, offset + static_cast<std::int64_t>(got.size()));
    }
    if (byDigest && chunks_ > 0) {
      if (auto err = compareDigest(cardHash, chunks_ - 1))
        return support::fail(err);
    }
    auto digest = cardHash.hexDigest();
    if (digest != job_.ImageSHA256) {
      return support::fail(
          failure("verify", -1, -1,
                  support::errorf(fmt::format("device content sha256 {} is not the verified {}",
                                              digest, job_.ImageSHA256))));
    }
    return digest;
  }

  // What the card holds when the bytes it gave back at `at` (in `got`, read from `offset`) were
  // written elsewhere: compared from the sector of the first differing byte, 64 KiB at most.
  std::int64_t wrapOf(std::span<const std::uint8_t> got, std::int64_t offset, std::int64_t at) {
    constexpr std::size_t compared = 64 << 10;
    std::size_t from = static_cast<std::size_t>(at - at % sectorSize - offset);
    auto sample = got.subspan(from, std::min(compared, got.size() - from));
    return wrappedCapacity(image_, job_.ImageSize, job_.DeviceSize, offset + from, sample);
  }

  // Chunk i of the card against the same chunk of the raw image, read from it again.
  support::Error compareBytes(backgroundHash& cardHash, std::span<const std::uint8_t> got, int i) {
    std::int64_t offset = offsetOf(i);
    auto want = chunkOf(imageBuffer_, i);
    if (auto err = image_.readFullAt(want, offset))
      return failure("read-image", i, offset, err);
    cardHash.add(got);  // hashed while the chunk is compared and the next one read
    if (std::memcmp(want.data(), got.data(), got.size()) == 0)
      return nullptr;
    auto [wantAt, gotAt] = std::ranges::mismatch(want, got);
    std::int64_t at = offset + (wantAt - want.begin());
    return failure("verify", i, offset,
                   std::make_shared<MismatchError>(at, *wantAt, *gotAt, wrapOf(got, offset, at)));
  }

  // The card's bytes up to the end of chunk i against the digest the write kept of them: the
  // first chunk that differs is the first whose digest does.
  support::Error compareDigest(backgroundHash& cardHash, int i) {
    if (cardHash.digestAfter(static_cast<std::size_t>(i)) ==
        writtenDigests_[static_cast<std::size_t>(i)]) {
      return nullptr;
    }
    std::int64_t offset = offsetOf(i);
    std::int64_t end = offset + static_cast<std::int64_t>(chunkOf(imageBuffer_, i).size());
    return failure("verify", i, offset, MismatchError::inChunk(offset, end - 1));
  }

  // Fills `buffer` from the card; a full count that met the end of the device is a success.
  support::Error readCard(std::span<std::uint8_t> buffer, std::int64_t offset) {
    IoResult got = target_->ReadAt(buffer, offset);
    bool full = got.count == buffer.size();
    if (got.err && !(full && support::is(got.err, endOfData)))
      return got.err;
    if (!got.err && !full) {
      return support::errorf(fmt::format("short read ({} of {} bytes)", got.count, buffer.size()));
    }
    return nullptr;
  }

  const support::Context& ctx_;
  const progressFunc& progress_;
  const Job& job_;
  const support::SourceFile& image_;
  std::unique_ptr<Target> target_;
  headLastTarget* headLast_;
  const int chunks_;
  alignedBuffer imageBuffer_;
  std::unique_ptr<imageChunks> prepared_;                    // the image's bytes as written, proved
  std::vector<backgroundHash::digestBytes> writtenDigests_;  // of a compressed image, per chunk
  std::unique_ptr<alignedBuffer> head_;  // chunk 0, kept back for a head-last target
  std::int64_t written_ = 0;
  bool touched_ = false;
  bool closed_ = false;
};

// A refusal when the open drive tells an identity other than the one confirmed. A drive that
// cannot tell is refused when one was confirmed: it told one to the enumerator.
support::Error otherCard(Target& target, const Job& job) {
  auto* drive = dynamic_cast<identified*>(&target);
  if (job.DeviceIdentity.empty() || drive == nullptr)
    return nullptr;
  auto identity = drive->identity();
  if (!identity) {
    return refused(fmt::format("cannot tell which card is in {}: {}; nothing was written",
                               job.DevicePath, identity.error()->message()));
  }
  return *identity == job.DeviceIdentity ? nullptr : refused(std::string(otherCardText));
}

// A refusal when the open drive's size is not the confirmed one, or too small for the image.
support::Error otherSize(Target& target, const Job& job) {
  auto size = target.Size();
  if (!size) {
    return refused(
        fmt::format("cannot read the size of {}: {}", job.DevicePath, size.error()->message()));
  }
  if (*size < job.ImageSize) {
    return refused(fmt::format("device {} is smaller than the image ({} < {} bytes)",
                               job.DevicePath, *size, job.ImageSize));
  }
  if (*size != job.DeviceSize) {
    return refused(fmt::format(
        "device {} is {} bytes, not the {} bytes that were confirmed; was the card swapped?",
        job.DevicePath, *size, job.DeviceSize));
  }
  return nullptr;
}

// Whether the job's proof is of the verified file: its size, and its last digest the file's
// SHA-256.
bool provesTheFile(const Job& job, std::int64_t fileSize) {
  const std::string& sha256 =
      job.Format == image::Format::raw ? job.ImageSHA256 : job.ShippedSHA256;
  return job.Proof && job.Proof->size == fileSize && !job.Proof->digests.empty() &&
         support::hexLower(job.Proof->digests.back()) == support::toLowerAscii(sha256);
}

// Opens the device and confirms that it holds the confirmed medium, of the confirmed size; the
// target, or the refusal.
support::Result<std::unique_ptr<Target>> openDevice(const Opener& open, const Job& job) {
  auto target = open(job.DevicePath);
  if (!target) {
    if (support::isNotFound(target.error())) {
      return support::fail(refused(fmt::format("device {} does not exist", job.DevicePath)));
    }
    return support::fail(refused(
        fmt::format("cannot open device {}: {}", job.DevicePath, target.error()->message())));
  }
  support::Error refusal = otherCard(**target, job);
  if (!refusal)
    refusal = otherSize(**target, job);
  if (refusal) {
    (*target)->Close();
    return support::fail(refusal);
  }
  return target;
}

}  // namespace

std::string_view phaseName(Phase phase) {
  return phase == Phase::write ? "write" : "verify";
}

std::string Error::message() const {
  std::string text = Op + " failed";
  if (Chunk >= 0) {
    text += fmt::format(" at chunk {} (offset {})", Chunk, Offset);
  } else if (Offset >= 0) {
    text += fmt::format(" at offset {}", Offset);
  }
  text += ": " + support::messageOf(Err);
  if (Touched) {
    text += "; the card is incomplete and must not be used";
    if (Invalidated)
      text += " (its first MiB was wiped)";
  }
  return text;
}

std::string MismatchError::message() const {
  if (ChunkLast > 0) {
    return fmt::format(
        "read-back mismatch in the bytes from offset {} to {}: the card does not hold what was "
        "written there",
        Offset, ChunkLast);
  }
  std::string text =
      fmt::format("read-back mismatch at byte offset {} (wrote 0x{:02x}, read 0x{:02x})", Offset,
                  static_cast<unsigned>(Want), static_cast<unsigned>(Got));
  if (Holds > 0) {
    text += fmt::format(
        "; the card gave back bytes written {} bytes away: it seems to hold only "
        "{} bytes",
        Holds, Holds);
  }
  return text;
}

Job jobOf(const image::Verified& v, std::string path, std::int64_t size, std::string identity) {
  Job job{.ImageSize = v.WrittenSize,
          .ImageSHA256 = v.WrittenSHA256,
          .DevicePath = std::move(path),
          .DeviceSize = size,
          .DeviceIdentity = std::move(identity)};
  if (v.compressed()) {
    job.Format = image::parseFormat(v.Format).value_or(image::Format::raw);
    job.ShippedSize = v.Size;
    job.ShippedSHA256 = v.SHA256;
  }
  job.Proof = v.Proof;
  return job;
}

support::Error Check(const Job& job) {
  if (job.ImageSize < 1)
    return refused("image is empty");
  if (job.ImageSize % sectorSize != 0) {
    return refused(fmt::format("image size {} is not a multiple of {}-byte sectors", job.ImageSize,
                               sectorSize));
  }
  if (job.DeviceSize < job.ImageSize) {
    return refused(fmt::format("device {} is smaller than the image ({} < {} bytes)",
                               job.DevicePath, job.DeviceSize, job.ImageSize));
  }
  std::string digest;
  if (!support::decodeHex(job.ImageSHA256, digest) || digest.size() != 32) {
    return refused("no verified image checksum");
  }
  return nullptr;
}

support::Result<Result> Write(const support::Context& ctx, const Opener& open,
                              const progressFunc& progress, const Job& job) {
  if (auto err = Check(job))
    return support::fail(err);
  static const progressFunc ignore = [](const Progress&) {};
  if (!job.Image)
    return support::fail(refused("no image to write"));
  bool compressed = job.Format != image::Format::raw;
  std::int64_t fileSize = compressed ? job.ShippedSize : job.ImageSize;
  if (auto status = job.Image->status(); !status || status->size != fileSize) {
    return support::fail(refused("image changed since it was verified (size differs)"));
  }
  std::string shipped;
  if (compressed && (!support::decodeHex(job.ShippedSHA256, shipped) || shipped.size() != 32))
    return support::fail(refused("no verified checksum of the file as shipped"));
  if (!provesTheFile(job, fileSize))
    return support::fail(refused("no proof of the verified image's bytes"));
  auto target = openDevice(open, job);
  if (!target)
    return support::fail(target.error());
  // Check takes the checksum in either case; the digests it is compared with are lower case.
  Job lowered = job;
  lowered.ImageSHA256 = support::toLowerAscii(job.ImageSHA256);
  lowered.ShippedSHA256 = support::toLowerAscii(job.ShippedSHA256);
  writeRun run(ctx, progress ? progress : ignore, lowered, *job.Image, std::move(*target));
  return run.run();
}

support::Error writeFull(Target& target, std::span<const std::uint8_t> bytes, std::int64_t offset) {
  IoResult wrote = target.WriteAt(bytes, offset);
  if (wrote.err)
    return wrote.err;
  if (wrote.count < bytes.size()) {
    return support::errorf(fmt::format("short write ({} of {} bytes)", wrote.count, bytes.size()));
  }
  return nullptr;
}

bool invalidate(Target& target, std::int64_t size) {
  const alignedBuffer zeros(static_cast<std::size_t>(std::min(size, wipeSize)));
  return !writeFull(target, zeros.span(), 0) && !target.Sync();
}

}  // namespace kelvane::writer
