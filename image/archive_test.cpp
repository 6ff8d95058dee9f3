/*
 * Packs one deterministic image with real compressors, signs the result, and runs it through
 * verification to see what is accepted, what is refused and with which message. In the signed-file
 * tests, bytes are made or altered first, then stored and signed, and then checked against a
 * checksum taken from the stored file, so signature and checksum agree with whatever was altered.
 * Accepted archives must report both the file as shipped and the bytes as written. The later tests
 * call `checkFormat` and `sniffFormat` directly on short hand-written heads, with no files or
 * keys.
 */
#include "image/archive.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image/compress_test.h"
#include "image/signing_test.h"
#include "image/verify.h"
#include "support/files.h"
#include "support/source_file.h"

namespace kelvane::image {
namespace {

using fixture::MinisignKey;
using fixture::pack;
using fixture::Packer;
using fixture::readFile;
using fixture::sha256Hex;
using fixture::TempDir;

// 3 MiB and three sectors: several xz blocks of 1 MiB, compressible but not trivially.
std::string imageContent() {
  // The seed is fixed and the unsigned arithmetic wraps modulo 2^32, so each call returns the same
  // bytes. Tests can therefore compare hashes of `data` with what an archive unpacks to.
  std::string data((3 << 20) + 1536, '\0');
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The state moves on once in 64 bytes, so the image is 49176 runs of 64 equal letters, each
    // from 'a' to 'g'.
    if (i % 64 == 0)
      state = state * 1103515245 + 12345;
    data[i] = static_cast<char>((state >> 16) % 7 + 'a');
  }
  return data;
}

// Each archive is signed with the release key as it lies on disk, and its checksum is the one
// typed: only the archive's own checks can refuse it.
class ArchiveVerify : public ::testing::Test {
 protected:
  // Declaration order matters: `release` is built from `dir` and `key` from `release`, so neither
  // may move above what it uses.
  TempDir dir;
  MinisignKey release{dir, "release"};
  PublicKey key = release.publicKey();
  std::string data = imageContent();

  // Stores the content first and signs the stored file, leaving the signature beside it as
  // `<path>.minisig`. Content that a test damages must be damaged before this call, or the
  // signature would no longer match.
  std::string signedFile(const std::string& name, const std::string& content) {
    std::string path = dir.write(name, content);
    release.sign(path, path + ".minisig", "file:" + name);
    return path;
  }

  // Checks the file under its own name unless the content check names it otherwise.
  support::Result<VerifiedPtr> verify(const std::string& path, ContentCheck content = {}) {
    // A file stored as "one.img.xz" is checked under that name, so its ending must agree with its
    // bytes.
    if (content.name.empty())
      content.name = support::fromPath(support::toPath(path).filename());
    return verifyExactly(path, content);
  }

  // Passes `content` on untouched: an empty name stays empty, and `checkFormat` then judges the
  // bytes alone. The expected checksum is computed from the file itself, so it cannot be the cause
  // of a refusal.
  support::Result<VerifiedPtr> verifyExactly(const std::string& path, const ContentCheck& content) {
    auto file = support::SourceFile::open(path);
    if (!file)
      return support::fail(file.error());
    return VerifyFilesWith({.image = *file, .content = content}, sha256Hex(readFile(path)),
                           key.keyID, key.key);
  }

  // Packs `data` to a side file ending in ".packing", so the name that `signedFile` writes later
  // stays free, and returns the archive's bytes for the test to keep or change.
  std::string packed(Packer packer, const std::string& name) {
    std::string path = dir.path(name + ".packing");
    pack(packer, data, path);
    return readFile(path);
  }
};

TEST_F(ArchiveVerify, DecompressesWhatTheStandardToolsMake) {
  struct Case {
    Packer packer;
    std::string name;
    std::string format;
  };
  const Case cases[] = {
      {Packer::xz, "one.img.xz", "xz"},        {Packer::xzBlocks, "blocks.img.xz", "xz"},
      {Packer::zstd, "sized.img.zst", "zstd"}, {Packer::zstdPipe, "piped.img.zst", "zstd"},
      {Packer::gzip, "one.img.gz", "gzip"},    {Packer::gzipMembers, "members.img.gz", "gzip"},
  };
  for (const auto& c : cases) {
    std::string archive = packed(c.packer, c.name);
    std::string path = signedFile(c.name, archive);
    auto verified = verify(path);
    ASSERT_TRUE(verified) << c.name << ": " << support::messageOf(verified.error());
    const Verified& v = **verified;
    EXPECT_EQ(v.Format, c.format) << c.name;
    EXPECT_TRUE(v.compressed()) << c.name;
    // Size and SHA256 describe the archive as shipped, WrittenSize and WrittenSHA256 the image
    // inside it; mixing up the two pairs fails here.
    EXPECT_EQ(v.Size, static_cast<std::int64_t>(archive.size())) << c.name;
    EXPECT_EQ(v.SHA256, sha256Hex(archive)) << c.name;
    EXPECT_EQ(v.WrittenSize, static_cast<std::int64_t>(data.size())) << c.name;
    EXPECT_EQ(v.WrittenSHA256, sha256Hex(data)) << c.name;
    EXPECT_NE(v.Manifest().find("written-sha256: " + sha256Hex(data) + "\n"), std::string::npos);
  }
}

TEST_F(ArchiveVerify, ARawImageIsUnchanged) {
  std::string path = signedFile("raw.img", data);
  auto verified = verify(path);
  ASSERT_TRUE(verified) << support::messageOf(verified.error());
  const Verified& v = **verified;
  EXPECT_EQ(v.Format, "raw");
  EXPECT_FALSE(v.compressed());
  EXPECT_EQ(v.WrittenSize, v.Size);
  EXPECT_EQ(v.WrittenSHA256, sha256Hex(data));
  EXPECT_EQ(v.Manifest().find("written"), std::string::npos) << "six lines, as before";
}

TEST_F(ArchiveVerify, RefusesDamagedTruncatedAndTrailingGarbage) {
  struct Case {
    Packer packer;
    std::string name;
    std::string (*change)(std::string);
    std::string reason;  // empty: any
  };
  // Flips bits in 16 bytes from the middle: in an archive of 1000 bytes, those at 500 to 515. XOR
  // with a nonzero value changes every one of them. The archive must have at least 31 bytes, or
  // the loop would run past its end.
  auto damage = +[](std::string a) {
    for (std::size_t i = a.size() / 2; i < a.size() / 2 + 16; ++i)
      a[i] = static_cast<char>(a[i] ^ 0x55);
    return a;
  };
  // Keeps the first two thirds, so 3000 bytes become 2000. The reader gives one reason for this in
  // all three formats, whether the decoder reports it or the reader itself sees no progress with
  // the input used up and no complete stream.
  auto truncate = +[](std::string a) { return a.substr(0, a.size() * 2 / 3); };
  // The unary plus makes the lambda a plain function pointer, the type of `change`, which lets the
  // loop recognise these rows by comparing pointers.
  auto garbage = +[](std::string a) { return a + "garbage after the archive\n"; };
  // Only truncation has a fixed reason. For damage and garbage the wording depends on which check
  // of the decoder trips first, so any reason will do.
  const Case cases[] = {
      {Packer::xzBlocks, "damaged.img.xz", damage, ""},
      {Packer::zstd, "damaged.img.zst", damage, ""},
      {Packer::gzip, "damaged.img.gz", damage, ""},
      {Packer::xz, "truncated.img.xz", truncate, "the archive ends early"},
      {Packer::zstdPipe, "truncated.img.zst", truncate, "the archive ends early"},
      {Packer::gzipMembers, "truncated.img.gz", truncate, "the archive ends early"},
      {Packer::xzBlocks, "garbage.img.xz", garbage, ""},
      {Packer::zstd, "garbage.img.zst", garbage, ""},
      {Packer::gzipMembers, "garbage.img.gz", garbage, ""},
  };
  for (const auto& c : cases) {
    std::string archive = packed(c.packer, c.name);
    std::string changed = c.change(archive);
    std::string path = signedFile(c.name, changed);
    auto verified = verify(path);
    ASSERT_FALSE(verified) << c.name;
    auto err = support::as<ArchiveError>(verified.error());
    ASSERT_TRUE(err) << c.name << ": " << support::messageOf(verified.error());
    if (!c.reason.empty()) {
      EXPECT_EQ(err->Reason, c.reason) << c.name;
    }
    // The offset counts input the decoder has taken, so it can never lie beyond the file as
    // shipped.
    EXPECT_GT(err->Offset, 0) << c.name;
    EXPECT_LE(err->Offset, static_cast<std::int64_t>(changed.size())) << c.name;
    // The archive proper must be taken whole before the refusal. With 1000 bytes of archive and
    // the 26 of garbage, the offset has to lie from 1000 to 1026.
    if (c.change == garbage) {
      EXPECT_GE(err->Offset, static_cast<std::int64_t>(archive.size())) << c.name;
    }
    EXPECT_EQ(err->message(), "the image archive is damaged at byte " +
                                  std::to_string(err->Offset) + ": " + err->Reason);
  }
}

TEST_F(ArchiveVerify, StopsAnArchiveThatGrowsPastTheCard) {
  std::string path = signedFile("large.img.zst", packed(Packer::zstdPipe, "large"));
  // One sector short of the image: 3146752 against 3147264 bytes. The reader refuses only when
  // `written_ > limit_`, so the last check below, with the 512 added back, must pass.
  std::int64_t limit = static_cast<std::int64_t>(data.size()) - 512;
  auto verified = verify(path, {.writtenLimit = limit});
  ASSERT_FALSE(verified);
  auto err = support::as<TooLargeError>(verified.error());
  ASSERT_TRUE(err) << support::messageOf(verified.error());
  EXPECT_EQ(err->Limit, limit);
  EXPECT_TRUE(verify(path, {.writtenLimit = limit + 512})) << "exactly the limit fits";
}

TEST_F(ArchiveVerify, ChecksOnlyTheFileWhenToldNotToDecompress) {
  std::string archive = packed(Packer::xz, "plain");
  std::string path = signedFile("plain.img.xz", archive);
  auto verified = verify(path, {.decompress = false});
  ASSERT_TRUE(verified) << support::messageOf(verified.error());
  EXPECT_EQ((*verified)->Format, "xz");
  // Nothing was unpacked, so the written size and hash keep their empty values, while the format
  // is still known from the first bytes.
  EXPECT_EQ((*verified)->WrittenSize, 0);
  EXPECT_EQ((*verified)->WrittenSHA256, "");
}

TEST_F(ArchiveVerify, TellsTheFormatByItsBytesNotItsName) {
  std::string xz = packed(Packer::xz, "named");
  std::string zip = "PK\x03\x04" + data.substr(0, 1020);
  struct Case {
    std::string file;  // as stored
    std::string content;
    std::string name;  // as the user knows it
    std::string message;
  };
  // The stored names end in .bin and claim nothing; the refusal comes from the name given and the
  // bytes. In the "g.bin" row the bytes are xz, so the table of untaken heads is skipped and the
  // name's ending, compared in lower case, decides. In the "h.bin" row the message repeats the
  // name's own .tbz2, not .bz2.
  const Case cases[] = {
      {"a.bin", data, "tarrowind.img.xz",
       "the image tarrowind.img.xz is named as xz-compressed, but its content is not "
       "compressed"},
      {"b.bin", xz, "tarrowind.img.zst",
       "the image tarrowind.img.zst is named as zstd-compressed, but its content is "
       "xz-compressed"},
      {"c.bin", xz, "tarrowind.img",
       "the image tarrowind.img is xz-compressed, but its name does not end in .xz"},
      {"d.bin", zip, "tarrowind.zip",
       "the image tarrowind.zip is a .zip archive, which is not taken: give the image as .img, "
       ".img.xz, .img.zst or .img.gz"},
      {"f.bin", data, "tarrowind.img.bz2",
       "the image tarrowind.img.bz2 is a .bz2 archive, which is not taken: give the image as "
       ".img, .img.xz, .img.zst or .img.gz"},
      {"g.bin", xz, "tarrowind.IMG.LZMA",
       "the image tarrowind.IMG.LZMA is a .lzma archive, which is not taken: give the image as "
       ".img, .img.xz, .img.zst or .img.gz"},
      {"h.bin", data, "tarrowind.tbz2",
       "the image tarrowind.tbz2 is a .tbz2 archive, which is not taken: give the image as "
       ".img, .img.xz, .img.zst or .img.gz"},
  };
  for (const auto& c : cases) {
    std::string path = signedFile(c.file, c.content);
    auto verified = verify(path, {.name = c.name});
    ASSERT_FALSE(verified) << c.name;
    ASSERT_TRUE(support::as<FormatError>(verified.error())) << c.name;
    EXPECT_EQ(support::messageOf(verified.error()), c.message);
  }
  // Endings are compared without regard to case, so an upper-case name on real xz data passes.
  EXPECT_TRUE(verify(signedFile("e.bin", xz), {.name = "TARROWIND.IMG.XZ"}));
}

// An archive of a format that is not taken would be written as it is, compressed, and read back
// as verified: it is refused by its bytes whatever its name, also by the elevated writer, which
// checks no name and decompresses nothing before it writes.
TEST_F(ArchiveVerify, RefusesArchivesOfFormatsThatAreNotTaken) {
  if (!fixture::archiveToolsAvailable())
    GTEST_SKIP() << "the archive tools run only on Linux";
  struct Case {
    std::string command;
    std::string ending;
  };
  // The two lz4 commands give the two different magics that `lz4Head` knows, the second being the
  // legacy one. The 7z command packs to a name ending in .7z and moves the result to where the
  // test reads it.
  const Case cases[] = {
      {"bzip2 -c {in} > {out}", ".bz2"},
      {"xz --format=lzma -c {in} > {out}", ".lzma"},
      {"lz4 -q -c {in} > {out}", ".lz4"},
      {"lz4 -q -l -c {in} > {out}", ".lz4"},
      {"zip -q -j - {in} > {out}", ".zip"},
      {"7z a -t7z -bso0 -bsp0 {out}.7z {in} && mv {out}.7z {out}", ".7z"},
  };
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string packing = dir.path("packing");
    fixture::packWith(c.command, data, packing);
    std::string path = signedFile(fmt::format("{}.bin", ++stored), readFile(packing));
    const std::string refusal = c.ending +
                                " archive, which is not taken: give the image as .img, .img.xz, "
                                ".img.zst or .img.gz";
    // The bytes are looked at before the name, so a fitting ending and a plain .img get the same
    // refusal.
    for (const std::string& name : {"tarrowind.img" + c.ending, std::string("tarrowind.img")}) {
      auto verified = verify(path, {.name = name});
      ASSERT_FALSE(verified) << name;
      ASSERT_TRUE(support::as<FormatError>(verified.error())) << verified.error()->message();
      EXPECT_EQ(verified.error()->message(), "the image " + name + " is a " + refusal);
    }
    // `verify` would fill in the stored name, such as "1.bin"; `verifyExactly` leaves it empty,
    // hence the message without a name.
    auto writer = verifyExactly(path, {.decompress = false});
    ASSERT_FALSE(writer) << "the elevated writer's check";
    ASSERT_TRUE(support::as<FormatError>(writer.error())) << writer.error()->message();
    EXPECT_EQ(writer.error()->message(), "the image is a " + refusal);
  }
}

// The span points into `text` and must not outlive it. It takes the string's own size, so zeros
// inside the head are kept.
std::span<const std::uint8_t> headOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first bytes tell an archive that is not taken; those of raw images, zeros or boot code,
// never pass for lzma-alone, which has no magic of its own.
TEST(CheckFormat, RefusesArchivesThatAreNotTakenByTheirFirstBytes) {
  // Eight 0xFF bytes read as UINT64_MAX, the lzma-alone header's mark for an unknown size.
  const std::string unknownSize(8, '\xFF');
  // As an lzma-alone header this has a dictionary of 0, which is no power of two, nor is a third
  // of it, so it is refused as lzma.
  const std::string zeros(13, '\0');
  struct Case {
    std::string name;
    std::string head;
    std::string ending;  // empty: taken
  };
  // The dictionary is bytes 1 to 4, little-endian: 00 00 80 00 is 8 MiB and passes, 00 00 C0 00 is
  // 12 MiB, or 2^23 + 2^22, and passes too. 2 KiB is below the range and 2 GiB above it. The
  // properties byte 0xE1 is 225, the first value refused. The boot code starting with xor has an
  // allowed 0x33 there and fails on its dictionary. Heads containing zeros need an explicit
  // length, or the string would stop at the first one.
  const Case cases[] = {
      {"bzip2", "BZh91AY&SY", ".bz2"},
      {"bzip2 of level 1", "BZh11AY&SY", ".bz2"},
      {"BZh without a level", "BZh01AY&SY", ""},
      {"lzma as xz writes it", std::string("\x5D\0\0\x80\0", 5) + unknownSize, ".lzma"},
      {"lzma with its size", std::string("\x5D\0\0\x10\0\0\0\x30\0\0\0\0\0", 13), ".lzma"},
      {"lzma with a dictionary of 2^n + 2^(n-1)", std::string("\x5D\0\0\xC0\0", 5) + unknownSize,
       ".lzma"},
      {"lzma with the smallest dictionary", std::string("\0\0\x10\0\0", 5) + unknownSize, ".lzma"},
      {"lzma header cut short", std::string("\x5D\0\0\x80\0\xFF\xFF", 7), ""},
      {"a dictionary no encoder writes", std::string("\x5D\x01\0\x80\0", 5) + unknownSize, ""},
      {"a dictionary too small", std::string("\x5D\0\x08\0\0", 5) + unknownSize, ""},
      {"a dictionary too large", std::string("\x5D\0\0\0\x80", 5) + unknownSize, ""},
      {"a size larger than any card", std::string("\x5D\0\0\x80\0\0\0\0\0\0\0\x01\0", 13), ""},
      {"properties out of range", std::string("\xE1\0\0\x80\0", 5) + unknownSize, ""},
      {"zeros", zeros, ""},
      {"GRUB's boot code", std::string("\xEB\x63\x90\x10\x8E\xD0\xBC\0\xB0\xB8\0\0\x8E", 13), ""},
      {"boot code that starts cli",
       std::string("\xFA\x31\xC0\x8E\xD8\x8E\xD0\xBC\0\x7C\x89\xE6\x06", 13), ""},
      {"boot code that starts xor",
       std::string("\x33\xC0\x8E\xD0\xBC\0\x7C\x8E\xC0\x8E\xD8\xBE\0", 13), ""},
      {"a FAT boot sector", "\xEB\x3C\x90mkfs.fat", ""},
      {"zip", "PK\x03\x04\x14\0", ".zip"},
      {"an empty zip", std::string("PK\x05\x06\0\0", 6), ".zip"},
      {"a spanned zip", "PK\x07\x08PK\x03\x04", ".zip"},
      {"7z", std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), ".7z"},
      {"lz4", "\x04\x22\x4D\x18\x64\x40\xA7", ".lz4"},
      {"legacy lz4", "\x02\x21\x4C\x18", ".lz4"},
      {"lzip", "LZIP\x01\x0C", ".lz"},
      {"rar", std::string("Rar!\x1A\x07\x01\0", 8), ".rar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = headOf(c.head);
    // Neither name claims a compressed format, so the bytes alone decide, and only the wording of
    // the refusal differs.
    for (const std::string name : {"", "tarrowind.img"}) {
      auto err = checkFormat(name, sniffFormat(head), head);
      if (c.ending.empty()) {
        EXPECT_EQ(support::messageOf(err), "") << name;
        continue;
      }
      EXPECT_TRUE(support::as<FormatError>(err)) << name;
      EXPECT_EQ(support::messageOf(err),
                (name.empty() ? "the image" : "the image " + name) + " is a " + c.ending +
                    " archive, which is not taken: give the image as .img, .img.xz, .img.zst or "
                    ".img.gz");
    }
  }
}

TEST(SniffFormat, ReadsTheMagicBytes) {
  struct Case {
    std::string head;
    Format format;
  };
  // The xz literal is split after \xFD because the escape would otherwise swallow the 7 as another
  // hex digit. With five of its six magic bytes a head is still raw, as the whole magic must be
  // there.
  const Case cases[] = {
      {std::string("\xFD"
                   "7zXZ\0",
                   6),
       Format::xz},
      {"\x28\xB5\x2F\xFD", Format::zstd},
      {"\x50\x2A\x4D\x18", Format::zstd},  // a skippable frame first
      {"\x1F\x8B\x08", Format::gzip},
      {std::string("\xFD"
                   "7zXZ",
                   5),
       Format::raw},
      {"", Format::raw},
  };
  for (const auto& c : cases) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size());
    EXPECT_EQ(sniffFormat(bytes), c.format) << c.head;
  }
  // Each name must lead back to its own format.
  for (Format f : {Format::raw, Format::xz, Format::zstd, Format::gzip})
    EXPECT_EQ(parseFormat(formatName(f)), f);
  EXPECT_FALSE(parseFormat("zip"));
}

}  // namespace
}  // namespace kelvane::image
