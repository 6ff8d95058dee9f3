#include "support/text.h"

#include <gtest/gtest.h>

namespace kelvane::support {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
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

TEST(Hex, RoundTripsAndRefusesBadInput) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hexLower(bytes), "00abff10");
  std::string out;
  ASSERT_TRUE(decodeHex("00ABff10", out));
  EXPECT_EQ(out, std::string("\x00\xab\xff\x10", 4));
  for (auto bad : {"0", "0g", "zz", "0 1"})
    EXPECT_FALSE(decodeHex(bad, out)) << bad;
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("x\xff"), "x\xff");
}

TEST(Fold, ComparesAsciiWithoutCase) {
  EXPECT_TRUE(equalFoldAscii("ExactSize", "exactsize"));
  EXPECT_FALSE(equalFoldAscii("Size", "Sizes"));
  EXPECT_EQ(toLowerAscii("AbC-\xc3\x89"), "abc-\xc3\x89");
}

}  // namespace
}  // namespace kelvane::support
