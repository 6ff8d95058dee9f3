/*
 * Checks the text helpers against tables and single examples, with non-ASCII input spelled as
 * UTF-8 bytes so that each case shows exactly what the decoder meets.
 */
#include "support/text.h"

#include <gtest/gtest.h>

namespace kelvane::support {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes its length, as the literal would otherwise end at its first byte. In the
  // "bad" case 0xC3 announces a second byte that never comes, so it is escaped like the invalid
  // 0xFF.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d", "\"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
      {"\xc2\x85 \xef\xbb\xbf", R"("\u0085 \ufeff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(PrintableLine, EscapesWhatCouldMoveTheCursorAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/media/sd/boot \"x\" a\\b", "/media/sd/boot \"x\" a\\b"},
      {"a\nb\rc", R"(a\nb\rc)"},
      {"\x1b[1A\x1b[2KOK", R"(\x1b[1A\x1b[2KOK)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xc2\x9b"
       "2J \xe2\x80\xae",
       R"(\u009b2J \u202e)"},  // the 8-bit CSI, a direction override
      {"bad \xff", R"(bad \xff)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printableLine(c.in), c.want) << c.in;
}

TEST(Hex, RoundTripsAndRefusesBadInput) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hexLower(bytes), "00abff10");
  std::string out;
  ASSERT_TRUE(decodeHex("00ABff10", out));
  EXPECT_EQ(out, std::string("\x00\xab\xff\x10", 4));
  // "0" and "0 1" fail on their odd length, "0g" on its low digit and "zz" on both digits.
  for (auto bad : {"0", "0g", "zz", "0 1"})
    EXPECT_FALSE(decodeHex(bad, out)) << bad;
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \n"), "x y");
  // A two-byte space in front and a three-byte one behind, so the walk back from the end has to
  // cross continuation bytes.
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("   "), "");
  // An invalid last byte is not space and ends the trimming.
  EXPECT_EQ(trimSpace("x\xff"), "x\xff");
}

TEST(Fold, ComparesAsciiWithoutCase) {
  EXPECT_TRUE(equalFoldAscii("ExactSize", "exactsize"));
  EXPECT_FALSE(equalFoldAscii("Size", "Sizes"));
  EXPECT_EQ(toLowerAscii("AbC-\xc3\x89"), "abc-\xc3\x89");
}

}  // namespace
}  // namespace kelvane::support
