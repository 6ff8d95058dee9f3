// Compressed images: an image may ship as an xz, zstd or gzip archive of the bytes to write, and
// as nothing else. The format is told by the file's first bytes, never by its name; the
// decompression is done by liblzma, libzstd and zlib, reading concatenated streams, frames and
// members as the standard tools do, and refusing anything after the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/source_file.h"

namespace kelvane::image {

enum class Format { raw, xz, zstd, gzip };

// "raw", "xz", "zstd" or "gzip": the names the plan and the pages use.
std::string_view formatName(Format format);
std::optional<Format> parseFormat(std::string_view name);

// How many leading bytes `sniffFormat` and `checkFormat` look at: lzma-alone's header.
inline constexpr std::size_t formatMagicSize = 13;
// The format the first bytes of a file show; raw when they show none of these.
Format sniffFormat(std::span<const std::uint8_t> head);
// The format of the open file's first bytes.
support::Result<Format> fileFormat(const support::SourceFile& file);

// The format and the name the user knows the image by disagree, or the image is an archive of a
// format that is not taken.
class FormatError : public support::ErrorValue {
 public:
  explicit FormatError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// Refuses an archive of a format that is not taken (bzip2, lzma, lzip, lz4, zip, 7z, rar), told
// by its first bytes `head` or by its name's ending: written as it is, it would be a card that
// never starts. Refuses too a name whose ending says one format on a file of another
// ("tarrowind.img.xz" that is not xz, or an xz file named "tarrowind.img"). An empty `name`
// checks the content alone.
support::Error checkFormat(std::string_view name, Format format,
                           std::span<const std::uint8_t> head);

// The archive's own checks failed: damaged, truncated, or followed by bytes that are no archive.
class ArchiveError : public support::ErrorValue {
 public:
  ArchiveError(std::int64_t offset, std::string reason)
      : Offset(offset), Reason(std::move(reason)) {}
  std::string message() const override;

  std::int64_t Offset;  // in the file as shipped, where decompression stopped
  std::string Reason;
};

// The image grows past the largest size it may have when written.
class TooLargeError : public support::ErrorValue {
 public:
  explicit TooLargeError(std::int64_t limit) : Limit(limit) {}
  std::string message() const override;

  std::int64_t Limit;
};

// The memory liblzma may use to decode on several threads, and beyond which it must stop.
inline constexpr std::uint64_t xzThreadingMemory = std::uint64_t{256} << 20;
inline constexpr std::uint64_t xzMemoryLimit = std::uint64_t{512} << 20;

// The next bytes of the file as shipped: empty at its end. The span stays valid until the next
// call.
using ShippedInput = std::function<support::Result<std::span<const std::uint8_t>>()>;

// The bytes as written of a compressed image, pulled front to back through `input`.
class ArchiveReader {
 public:
  // `limit`: the most bytes the image may have when written.
  ArchiveReader(Format format, ShippedInput input, std::int64_t limit);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Fills `out` with the next bytes as written; fewer only at the end of the image, after the
  // last stream was seen to end with nothing after it. Fails with an ArchiveError, a
  // TooLargeError, or the input's own error.
  support::Result<std::size_t> read(std::span<std::uint8_t> out);
  // Bytes as written handed out so far.
  std::int64_t written() const { return written_; }

  // One library's decoder, stepped through its input and output.
  class decoder;

 private:
  std::unique_ptr<decoder> decoder_;
  ShippedInput input_;
  std::int64_t limit_;
  std::span<const std::uint8_t> pending_;  // input not yet taken by the decoder
  std::int64_t consumed_ = 0;              // input taken by the decoder
  std::int64_t written_ = 0;
  bool inputEnded_ = false;
  bool ended_ = false;
};

}  // namespace kelvane::image
