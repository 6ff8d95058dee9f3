#include "writer/image_chunks.h"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace kelvane::writer {
namespace {

// Two chunks for the caller (one on the card, the one before it being hashed), two ahead.
constexpr std::size_t slotCount = 4;

support::Error changed(const support::Error& cause) {
  return support::wrap(cause, "image changed since it was verified");
}

// A failure of the file itself stays as it is; anything else the archive says of proved bytes
// means they are not the image that the plan was made for.
support::Error classified(const support::Error& err) {
  if (support::as<support::PathError>(err) || support::as<image::ImageChangedError>(err))
    return err;
  return changed(err);
}

}  // namespace

imageChunks::imageChunks(const support::SourceFile& file, image::ChunkProofPtr proof,
                         image::Format format, std::int64_t writtenSize, std::size_t chunk)
    : proved_(file, std::move(proof)) {
  if (format != image::Format::raw)
    input_.resize(static_cast<std::size_t>(image::proofChunkSize));
  slots_.reserve(slotCount);
  for (std::size_t i = 0; i < slotCount; ++i)
    slots_.push_back(slot{alignedBuffer(chunk)});
  thread_ = std::thread([this, format, writtenSize] { run(format, writtenSize); });
}

imageChunks::~imageChunks() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

support::Result<std::span<const std::uint8_t>> imageChunks::shipped() {
  auto got = proved_.next(input_);
  if (!got)
    return support::fail(got.error());
  return std::span<const std::uint8_t>(input_).first(*got);
}

void imageChunks::run(image::Format format, std::int64_t writtenSize) {
  std::optional<image::ArchiveReader> archive;
  if (format != image::Format::raw)
    archive.emplace(
        format, [this] { return shipped(); }, writtenSize);
  for (std::uint64_t index = 0;; ++index) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || index - released_ < slotCount; });
      if (stopping_)
        return;
    }
    slot& s = slots_[index % slotCount];
    auto got = archive ? archive->read(s.bytes.span()) : proved_.next(s.bytes.span());
    s.err = got ? nullptr : got.error();
    s.length = got.value_or(0);
    bool last = !got || *got < s.bytes.size();
    {
      std::lock_guard lock(mutex_);
      ++made_;
      stopped_ = last;
    }
    changed_.notify_all();
    if (last)
      return;
  }
}

imageChunks::slot* imageChunks::produced(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return made_ > index || stopped_; });
  return made_ > index ? &slots_[index % slotCount] : nullptr;
}

support::Result<std::span<const std::uint8_t>> imageChunks::next(std::size_t length) {
  std::uint64_t index = taken_++;
  if (index >= 2) {
    {
      std::lock_guard lock(mutex_);
      released_ = index - 1;
    }
    changed_.notify_all();
  }
  slot* s = produced(index);
  if (!s)
    return support::fail(changed(support::errorf("the archive ended before this chunk")));
  if (s->err)
    return support::fail(classified(s->err));
  if (s->length < length) {
    return support::fail(changed(support::errorf(
        fmt::format("the archive ends {} bytes into a chunk of {}", s->length, length))));
  }
  return s->bytes.span().first(length);
}

support::Error imageChunks::finish() {
  // The image filled its last chunk exactly when the preparation still runs: one more chunk
  // must find the end.
  slot* s = produced(taken_);
  if (s && s->err)
    return classified(s->err);
  if (s && s->length > 0)
    return changed(support::errorf("the archive holds more than the bytes that were verified"));
  thread_.join();  // it has ended: the reader is this thread's now
  if (proved_.ended())
    return nullptr;
  // A raw image's last chunk was short: the file must end right after it.
  std::array<std::uint8_t, 1> after{};
  auto end = proved_.next(after);
  return end ? nullptr : end.error();
}

}  // namespace kelvane::writer
