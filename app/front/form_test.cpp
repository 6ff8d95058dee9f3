/*
 * Checks parseQuery on plain strings: the order and decoding of pairs, then what the form holds
 * after a bad pair.
 */
#include "app/front/form.h"

#include <gtest/gtest.h>

namespace kelvane::app {
namespace {

TEST(ParseQuery, DecodesPairsInOrder) {
  form f;
  EXPECT_EQ(parseQuery("a=1&b=x+y%21&a=2&&c&d=", f), nullptr);
  EXPECT_EQ(f.values.at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f.get("a"), "1");
  EXPECT_EQ(f.get("b"), "x y!");
  EXPECT_EQ(f.get("c"), "");
  EXPECT_TRUE(f.values.contains("c"));
  EXPECT_TRUE(f.values.contains("d"));
  EXPECT_EQ(f.get("missing"), "");
}

TEST(ParseQuery, KeepsWhatDecodedAndReportsTheFirstProblem) {
  const struct {
    std::string_view query;
    const char* error;
  } cases[] = {
      {"a=%zz&b=1", "invalid URL escape \"%zz\""},
      {"b=1&a=%4", "invalid URL escape \"%4\""},
      {"b=1&a=1;c=2", "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    // The good pair b=1 follows the bad one in the first row and precedes it in the others, so
    // finding it each time shows that decoding neither stops at a failure nor discards earlier
    // pairs.
    form f;
    auto err = parseQuery(c.query, f);
    ASSERT_NE(err, nullptr) << c.query;
    EXPECT_EQ(err->message(), c.error);
    EXPECT_EQ(f.get("b"), "1");
    EXPECT_FALSE(f.values.contains("a"));
  }
}

// parseForm over the real transport is tested with the session front (front_test.cpp).

}  // namespace
}  // namespace kelvane::app
