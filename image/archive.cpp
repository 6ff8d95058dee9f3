#include "image/archive.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <expected>

#include <fmt/format.h>

#include "image/verify.h"
#include "support/text.h"

namespace kelvane::image {
namespace {

using support::fail;

constexpr std::array<std::uint8_t, 6> xzMagic = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::array<std::uint8_t, 4> zstdMagic = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::array<std::uint8_t, 2> gzipMagic = {0x1F, 0x8B};
// libzstd's own limit for frames it decodes without being told otherwise: 128 MiB of window.
constexpr int zstdWindowLogMax = 27;
// A decoder that makes no progress this many times in a row with input and room is stuck.
constexpr int stallLimit = 3;

bool startsWith(std::span<const std::uint8_t> head, std::span<const std::uint8_t> magic) {
  return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
}

bool startsWith(std::span<const std::uint8_t> head, std::string_view magic) {
  return startsWith(head, {reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size()});
}

// A zstd skippable frame, which may come first: 0x184D2A5? little-endian.
bool zstdSkippable(std::span<const std::uint8_t> head) {
  return head.size() >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D &&
         head[3] == 0x18;
}

// The library's text as a phrase of ours: lower case at the start.
std::string phrase(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      (out.size() < 2 || out[1] < 'A' || out[1] > 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

constexpr std::string_view endsEarly = "the archive ends early";

// The format a file name's ending claims, of those that are taken.
Format namedFormat(std::string_view name) {
  std::string lower = support::toLowerAscii(name);
  if (lower.ends_with(".xz"))
    return Format::xz;
  if (lower.ends_with(".zst") || lower.ends_with(".zstd"))
    return Format::zstd;
  if (lower.ends_with(".gz"))
    return Format::gzip;
  return Format::raw;
}

std::uint64_t littleEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;)
    value = value << 8 | bytes[i];
  return value;
}

bool bzip2Head(std::span<const std::uint8_t> head) {
  return startsWith(head, "BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9';
}

// lzma-alone has no magic, only a header: the properties byte (lc, lp, pb, below 9 * 5 * 5), the
// dictionary size as the encoders write it (2^n or 2^n + 2^(n-1), from 4 KiB to 1.5 GiB), and
// the size as written (unknown: all ones; else no more than a card holds). Raw images begin with
// zeros or boot code, which fail it.
bool lzmaAloneHead(std::span<const std::uint8_t> head) {
  if (head.size() < formatMagicSize || head[0] >= 9 * 5 * 5)
    return false;
  auto dictionary = static_cast<std::uint32_t>(littleEndian(head.subspan(1, 4)));
  bool dictionaryAsWritten = std::has_single_bit(dictionary) ||
                             (dictionary % 3 == 0 && std::has_single_bit(dictionary / 3));
  std::uint64_t size = littleEndian(head.subspan(5, 8));
  return dictionaryAsWritten && dictionary >= (std::uint32_t{1} << 12) &&
         dictionary <= (std::uint32_t{3} << 29) &&
         (size == UINT64_MAX || size <= static_cast<std::uint64_t>(maxWrittenSize));
}

bool lz4Head(std::span<const std::uint8_t> head) {
  return startsWith(head, "\x04\x22\x4D\x18") || startsWith(head, "\x02\x21\x4C\x18");  // legacy
}

bool zipHead(std::span<const std::uint8_t> head) {
  return startsWith(head, "PK\x03\x04") || startsWith(head, "PK\x05\x06") ||
         startsWith(head, "PK\x07\x08");
}

// An archive format that is not taken: written as it is, it would be a card that never starts.
struct untakenFormat {
  std::string_view ending;  // the one its files usually have
  bool (*shows)(std::span<const std::uint8_t> head);
};

constexpr untakenFormat untakenFormats[] = {
    {".bz2", bzip2Head},
    {".lzma", lzmaAloneHead},
    {".lz", [](std::span<const std::uint8_t> head) { return startsWith(head, "LZIP"); }},
    {".lz4", lz4Head},
    {".zip", zipHead},
    {".7z",
     [](std::span<const std::uint8_t> head) { return startsWith(head, "7z\xBC\xAF\x27\x1C"); }},
    {".rar", [](std::span<const std::uint8_t> head) { return startsWith(head, "Rar!\x1A\x07"); }},
};

// The endings of names that such archives carry, their tar forms among them.
constexpr std::string_view untakenEndings[] = {".bz2", ".tbz2", ".tbz", ".lzma", ".tlz",
                                               ".lz",  ".lz4",  ".zip", ".7z",   ".rar"};

// The ending of the format that is not taken which `head` shows, when it shows no format that
// is, or else which `name` ends in; empty when neither.
std::string_view untakenEnding(std::string_view name, Format format,
                               std::span<const std::uint8_t> head) {
  if (format == Format::raw) {
    for (const auto& untaken : untakenFormats) {
      if (untaken.shows(head))
        return untaken.ending;
    }
  }
  std::string lower = support::toLowerAscii(name);
  for (std::string_view ending : untakenEndings) {
    if (lower.ends_with(ending))
      return ending;
  }
  return {};
}

std::string_view ending(Format format) {
  switch (format) {
    case Format::xz:
      return ".xz";
    case Format::zstd:
      return ".zst";
    case Format::gzip:
      return ".gz";
    default:
      return ".img";
  }
}

std::string contentOf(Format format) {
  return format == Format::raw ? "not compressed"
                               : fmt::format("{}-compressed", formatName(format));
}

}  // namespace

// One library's decoder. `decode` takes what it can of `in` and fills what it can of `out`;
// `end` says that `in` holds the last of the input. A failure is the library's reason.
class ArchiveReader::decoder {
 public:
  struct step {
    std::size_t read = 0;
    std::size_t wrote = 0;
  };
  // What is wrong, and how much of `in` the failing call had taken.
  struct failure {
    std::string reason;
    std::size_t read = 0;
  };
  virtual ~decoder() = default;
  virtual std::expected<step, failure> decode(std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out, bool end) = 0;
  // The input taken so far ends with a complete stream, frame or member.
  virtual bool complete() const = 0;
};

namespace {

using decoder = ArchiveReader::decoder;

std::string xzReason(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return fmt::format("it needs more than {} MiB of memory to decompress", xzMemoryLimit >> 20);
    case LZMA_FORMAT_ERROR:
      return "this is not xz data";
    case LZMA_OPTIONS_ERROR:
      return "it uses options that this decoder does not support";
    case LZMA_DATA_ERROR:
      return "the compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return std::string(endsEarly);
    default:
      return fmt::format("liblzma failed (code {})", static_cast<int>(ret));
  }
}

// liblzma's multi-threaded decoder: concatenated streams and their padding, every block's
// integrity check, a hard memory limit.
class xzDecoder final : public decoder {
 public:
  xzDecoder() {
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED | LZMA_FAIL_FAST;
    mt.threads = std::clamp(lzma_cputhreads(), 1U, 8U);
    mt.timeout = 0;
    mt.memlimit_threading = xzThreadingMemory;
    mt.memlimit_stop = xzMemoryLimit;
    init_ = lzma_stream_decoder_mt(&stream_, &mt);
  }
  ~xzDecoder() override { lzma_end(&stream_); }

  std::expected<step, failure> decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                      bool end) override {
    if (init_ != LZMA_OK)
      return std::unexpected(failure{xzReason(init_)});
    stream_.next_in = in.data();
    stream_.avail_in = in.size();
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    lzma_ret ret = lzma_code(&stream_, end ? LZMA_FINISH : LZMA_RUN);
    step s{in.size() - stream_.avail_in, out.size() - stream_.avail_out};
    if (ret == LZMA_STREAM_END)
      ended_ = true;
    else if (ret != LZMA_OK && !(ret == LZMA_BUF_ERROR && !end))
      return std::unexpected(failure{xzReason(ret), s.read});
    return s;
  }
  bool complete() const override { return ended_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_ret init_ = LZMA_OK;
  bool ended_ = false;
};

// libzstd: frames one after another (skippable ones too), each frame's checksum when it has one.
class zstdDecoder final : public decoder {
 public:
  zstdDecoder() : ctx_(ZSTD_createDCtx()) {
    if (ctx_)
      ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, zstdWindowLogMax);
  }
  ~zstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  std::expected<step, failure> decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                      bool) override {
    if (!ctx_)
      return std::unexpected(failure{"out of memory"});
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    std::size_t hint = ZSTD_decompressStream(ctx_, &output, &input);
    if (ZSTD_isError(hint))
      return std::unexpected(failure{phrase(ZSTD_getErrorName(hint)), input.pos});
    if (input.pos > 0 || output.pos > 0)
      inFrame_ = hint != 0;
    return step{input.pos, output.pos};
  }
  bool complete() const override { return !inFrame_; }

 private:
  ZSTD_DCtx* ctx_;
  bool inFrame_ = true;  // no frame has ended yet, or one has begun since
};

// zlib's inflate on gzip members, one after another, each with its CRC-32 and length checked.
class gzipDecoder final : public decoder {
 public:
  gzipDecoder() { ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK; }
  ~gzipDecoder() override {
    if (ready_)
      inflateEnd(&stream_);
  }

  std::expected<step, failure> decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                      bool) override {
    if (!ready_)
      return std::unexpected(failure{"out of memory"});
    if (memberEnded_ && !in.empty()) {
      inflateReset(&stream_);  // another member follows, or garbage that its header check refuses
      memberEnded_ = false;
    }
    if (memberEnded_)
      return step{};
    stream_.next_in = const_cast<Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    uInt inBefore = stream_.avail_in;
    uInt outBefore = stream_.avail_out;
    int ret = inflate(&stream_, Z_NO_FLUSH);
    step s{inBefore - stream_.avail_in, outBefore - stream_.avail_out};
    if (ret == Z_STREAM_END)
      memberEnded_ = true;
    else if (ret == Z_NEED_DICT)
      return std::unexpected(failure{"it needs a preset dictionary", s.read});
    else if (ret != Z_OK && ret != Z_BUF_ERROR)
      return std::unexpected(failure{
          stream_.msg ? std::string(stream_.msg) : fmt::format("zlib failed (code {})", ret),
          s.read});
    return s;
  }
  bool complete() const override { return memberEnded_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool memberEnded_ = false;
};

std::unique_ptr<decoder> decoderFor(Format format) {
  switch (format) {
    case Format::xz:
      return std::make_unique<xzDecoder>();
    case Format::zstd:
      return std::make_unique<zstdDecoder>();
    case Format::gzip:
      return std::make_unique<gzipDecoder>();
    default:
      return nullptr;
  }
}

}  // namespace

std::string_view formatName(Format format) {
  switch (format) {
    case Format::xz:
      return "xz";
    case Format::zstd:
      return "zstd";
    case Format::gzip:
      return "gzip";
    default:
      return "raw";
  }
}

std::optional<Format> parseFormat(std::string_view name) {
  for (Format format : {Format::raw, Format::xz, Format::zstd, Format::gzip}) {
    if (name == formatName(format))
      return format;
  }
  return std::nullopt;
}

Format sniffFormat(std::span<const std::uint8_t> head) {
  if (startsWith(head, xzMagic))
    return Format::xz;
  if (startsWith(head, zstdMagic) || zstdSkippable(head))
    return Format::zstd;
  if (startsWith(head, gzipMagic))
    return Format::gzip;
  return Format::raw;
}

support::Result<Format> fileFormat(const support::SourceFile& file) {
  std::array<std::uint8_t, formatMagicSize> head{};
  auto got = file.readAt(head.data(), head.size(), 0);
  if (!got)
    return fail(got.error());
  return sniffFormat(std::span<const std::uint8_t>(head).first(*got));
}

support::Error checkFormat(std::string_view name, Format format,
                           std::span<const std::uint8_t> head) {
  const std::string image = name.empty() ? "the image" : fmt::format("the image {}", name);
  if (auto untaken = untakenEnding(name, format, head); !untaken.empty()) {
    return std::make_shared<FormatError>(
        fmt::format("{} is a {} archive, which is not taken: give the image as .img, .img.xz, "
                    ".img.zst or .img.gz",
                    image, untaken));
  }
  Format named = namedFormat(name);
  if (name.empty() || named == format)
    return nullptr;
  if (named != Format::raw) {
    return std::make_shared<FormatError>(
        fmt::format("{} is named as {}-compressed, but its content is {}", image, formatName(named),
                    contentOf(format)));
  }
  return std::make_shared<FormatError>(
      fmt::format("{} is {}-compressed, but its name does not end in {}", image, formatName(format),
                  ending(format)));
}

std::string ArchiveError::message() const {
  return fmt::format("the image archive is damaged at byte {}: {}", Offset, Reason);
}

std::string TooLargeError::message() const {
  return fmt::format("the image grows past {} bytes when written, more than the card takes", Limit);
}

ArchiveReader::ArchiveReader(Format format, ShippedInput input, std::int64_t limit)
    : decoder_(decoderFor(format)), input_(std::move(input)), limit_(limit) {}

ArchiveReader::~ArchiveReader() = default;

support::Result<std::size_t> ArchiveReader::read(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  int stalls = 0;
  while (filled < out.size() && !ended_) {
    if (pending_.empty() && !inputEnded_) {
      auto next = input_();
      if (!next)
        return fail(next.error());
      inputEnded_ = next->empty();
      pending_ = *next;
    }
    auto step = decoder_->decode(pending_, out.subspan(filled), inputEnded_);
    if (!step) {
      return fail(std::make_shared<ArchiveError>(
          consumed_ + static_cast<std::int64_t>(step.error().read), step.error().reason));
    }
    pending_ = pending_.subspan(step->read);
    consumed_ += static_cast<std::int64_t>(step->read);
    filled += step->wrote;
    written_ += static_cast<std::int64_t>(step->wrote);
    if (written_ > limit_)
      return fail(std::make_shared<TooLargeError>(limit_));
    bool progress = step->read > 0 || step->wrote > 0;
    stalls = progress ? 0 : stalls + 1;
    if (inputEnded_ && pending_.empty()) {
      if (decoder_->complete())
        ended_ = true;
      else if (!progress)
        return fail(std::make_shared<ArchiveError>(consumed_, std::string(endsEarly)));
    } else if (stalls >= stallLimit) {
      return fail(std::make_shared<ArchiveError>(consumed_, "the decompressor makes no progress"));
    }
  }
  return filled;
}

}  // namespace kelvane::image
