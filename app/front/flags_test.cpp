/*
 * Runs flagSet::parse and parseGoInt over tables of inputs and compares the stored values, the
 * leftover arguments, the error texts and the printed output. parseArgs builds a new flag set with
 * an integer, a boolean and a text flag for each row, so nothing carries over between rows. Good
 * input must print nothing, while bad input must both return its message and print it ahead of the
 * listing. The help test builds its own set because it needs a default that shows in the listing.
 */
#include "app/front/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kelvane::app {
namespace {

// The first three members double as the flags' defaults, since parseArgs hands out pointers to
// them. Zero, false and empty produce no "(default ...)" text, which the expected listing relies
// on.
struct parsed {
  std::int64_t port = 0;
  bool quiet = false;
  std::string name;
  std::vector<std::string> rest;
  std::string error;  // the message, or "" on success
  std::string output;
};

parsed parseArgs(std::vector<std::string> args) {
  parsed p;
  std::ostringstream out;
  // The set keeps a reference to `out` and pointers into `p`, so both are declared before it and
  // outlive it.
  flagSet flags("prog", out);
  flags.intFlag("port", &p.port, "the port");
  flags.boolFlag("quiet", &p.quiet, "say less");
  flags.textFlag("name", &p.name, "a name");
  auto rest = flags.parse(args);
  if (rest) {
    p.rest = *rest;
  } else {
    p.error = rest.error()->message();
  }
  p.output = out.str();
  return p;
}

TEST(FlagSet, ParsesFlagsUntilTheFirstArgumentThatIsNotOne) {
  using strings = std::vector<std::string>;
  // "--" is dropped from the rest while a lone "-" stays in it. An integer flag also takes a next
  // argument that starts with a dash, as "-port -1" shows.
  const struct {
    strings args;
    std::int64_t port;
    bool quiet;
    std::string name;
    strings rest;
  } cases[] = {
      {{}, 0, false, "", {}},
      {{"-port", "8080"}, 8080, false, "", {}},
      {{"--port=8080", "--quiet", "--name", "x y"}, 8080, true, "x y", {}},
      {{"-quiet=false", "-name="}, 0, false, "", {}},
      {{"-quiet", "false"}, 0, true, "", {"false"}},  // a boolean takes no next argument
      {{"-port", "1", "x", "-quiet"}, 1, false, "", {"x", "-quiet"}},
      {{"--", "-quiet"}, 0, false, "", {"-quiet"}},
      {{"-", "-quiet"}, 0, false, "", {"-", "-quiet"}},
      {{"-port", "-1"}, -1, false, "", {}},
      {{"-name", "-quiet"},
       0,
       false,
       "-quiet",
       {}},  // a text flag takes the next one whatever it is
      {{"-port=0x1F", "-quiet=T"}, 31, true, "", {}},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.quiet, c.quiet);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSet, ReportsBadFlagsWithTheUsageListing) {
  // parseArgs defines port, quiet, name; the listing has name, port, quiet because it follows the
  // sorted map.
  const std::string usage =
      "Usage of prog:\n"
      "  -name string\n    \ta name\n"
      "  -port int\n    \tthe port\n"
      "  -quiet\n    \tsay less\n";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--write-elevated", "x"}, "flag provided but not defined: -write-elevated"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "80x"}, "invalid value \"80x\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-quiet=maybe"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.output, c.error + "\n" + usage);
  }
}

TEST(FlagSet, HelpPrintsTheListingAndSaysSo) {
  for (const char* ask : {"-h", "--help", "-help=1"}) {
    std::ostringstream out;
    flagSet flags("prog", out);
    // A default other than zero makes the listing end in "(default 7)".
    std::int64_t port = 7;
    flags.intFlag("port", &port, "the port");
    auto rest = flags.parse(std::vector<std::string>{ask});
    ASSERT_FALSE(rest);
    // Compares the error itself rather than its message, as a caller must to tell help from a
    // failure.
    EXPECT_EQ(rest.error(), errHelp);
    EXPECT_EQ(out.str(), "Usage of prog:\n  -port int\n    \tthe port (default 7)\n");
  }
}

TEST(ParseGoInt, ReadsGoLiterals) {
  // A leading 0 alone means octal, so "017" is 1*8+7 = 15. An underscore may follow a prefix, as
  // in "0x_ff", but may not start a plain number.
  const struct {
    std::string_view text;
    std::int64_t value;
  } good[] = {
      {"0", 0},
      {"65535", 65535},
      {"+5", 5},
      {"-1", -1},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& g : good) {
    auto value = parseGoInt(g.text);
    ASSERT_TRUE(value) << g.text;
    EXPECT_EQ(*value, g.value) << g.text;
  }
  // "08" fails because its 0 selects octal, which has no digit 8. The last two rows lie one step
  // beyond each end of the 64-bit range.
  const struct {
    std::string_view text;
    const char* error;
  } bad[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"0x", "parse error"},
      {"08", "parse error"},
      {"1_", "parse error"},
      {"_1", "parse error"},
      {"1__0", "parse error"},
      {"1.5", "parse error"},
      {" 1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
  };
  for (const auto& b : bad) {
    auto value = parseGoInt(b.text);
    ASSERT_FALSE(value) << b.text;
    EXPECT_EQ(value.error()->message(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace kelvane::app
