/*
 * A thread decompresses the file into a ring of slots that the caller empties in order. run()
 * fills slot index % slotCount and counts it in made_; next() waits for that count and, by raising
 * released_, lets the thread reuse older slots. shipped() feeds the reader and hashes the
 * compressed bytes as they pass. After the last next(), finish() checks that the archive ended
 * there and compares size and hash.
 */
#include "writer/decoded_image.h"

#include <fmt/format.h>

#include "support/text.h"

namespace kelvane::writer {
namespace {

// Two chunks for the caller (one on the card, the one before it being hashed), two ahead.
constexpr std::size_t slotCount = 4;
constexpr std::size_t inputSize = 1 << 20;

support::Error changed(const support::Error& cause) {
  return support::wrap(cause, "image changed since it was verified");
}

}  // namespace

decodedImage::decodedImage(const support::SourceFile& file, image::Format format,
                           std::int64_t writtenSize, std::size_t chunk)
    : file_(file), input_(inputSize) {
  slots_.reserve(slotCount);
  for (std::size_t i = 0; i < slotCount; ++i)
    slots_.push_back(slot{alignedBuffer(chunk)});
  // The thread starts once the slots exist; slots_ doesn't grow afterwards, so pointers into it
  // stay good.
  thread_ = std::thread([this, format, writtenSize] { run(format, writtenSize); });
}

decodedImage::~decodedImage() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

support::Result<std::span<const std::uint8_t>> decodedImage::shipped() {
  auto got = file_.readAt(input_.data(), input_.size(), shippedRead_);
  if (!got)
    return support::fail(got.error());
  auto bytes = std::span<const std::uint8_t>(input_).first(*got);
  shippedHash_.update(bytes);
  shippedRead_ += static_cast<std::int64_t>(*got);
  return bytes;
}

void decodedImage::run(image::Format format, std::int64_t writtenSize) {
  image::ArchiveReader reader(
      format, [this] { return shipped(); }, writtenSize);
  for (std::uint64_t index = 0;; ++index) {
    {
      std::unique_lock lock(mutex_);
      // With released_ at 1, chunk 4 may go into slot 0, but chunk 5 must wait, as slot 1 still
      // holds chunk 1.
      changed_.wait(lock, [&] { return stopping_ || index - released_ < slotCount; });
      if (stopping_)
        return;
    }
    slot& s = slots_[index % slotCount];
    auto got = reader.read(s.bytes.span());
    s.err = got ? nullptr : got.error();
    s.length = got.value_or(0);
    // A short chunk, even an empty one, or an error is the last; a full one leads to another read.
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

decodedImage::slot* decodedImage::produced(std::uint64_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return made_ > index || stopped_; });
  // made_ is tested again, since stopped_ may have ended the wait with the chunk never made.
  return made_ > index ? &slots_[index % slotCount] : nullptr;
}

support::Result<std::span<const std::uint8_t>> decodedImage::next(std::size_t length) {
  std::uint64_t index = taken_++;
  if (index >= 2) {
    {
      std::lock_guard lock(mutex_);
      // The call with index 2 releases chunk 0 only, as chunk 1 may still be in use.
      released_ = index - 1;
    }
    changed_.notify_all();
  }
  slot* s = produced(index);
  if (!s)
    return support::fail(changed(support::errorf("the archive ended before this chunk")));
  if (s->err) {
    bool readFailure = support::as<support::PathError>(s->err) != nullptr;
    return support::fail(readFailure ? s->err : changed(s->err));
  }
  if (s->length < length) {
    return support::fail(changed(support::errorf(
        fmt::format("the archive ends {} bytes into a chunk of {}", s->length, length))));
  }
  return s->bytes.span().first(length);
}

support::Error decodedImage::finish(std::int64_t size, const std::string& sha256) {
  // The image filled its last chunk exactly when the decompression still runs: one more read
  // must find the end.
  slot* s = produced(taken_);
  // With chunks of 4 bytes, an image of 8 leaves an empty third slot here; one of 10 already ended
  // in a short third slot, so s is null.
  if (s && s->err)
    return changed(s->err);
  if (s && s->length > 0) {
    return changed(support::errorf("the archive holds more than the bytes that were verified"));
  }
  thread_.join();  // it has ended: its figures are final
  if (shippedRead_ != size) {
    return support::errorf(fmt::format(
        "image changed since it was verified ({} bytes as shipped, not {})", shippedRead_, size));
  }
  if (auto digest = shippedHash_.hexDigest(); digest != sha256) {
    return support::errorf(fmt::format(
        "image changed since it was verified (sha256 of the file as shipped now {})", digest));
  }
  return nullptr;
}

}  // namespace kelvane::writer
