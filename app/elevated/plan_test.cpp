/*
 * Checks the plan's encoding byte for byte and its reading through real files in a private
 * directory that lives as long as one test. Most tests start from one sample plan or from a short
 * JSON text, write it to a fresh file and compare either the plan read back or the exact error
 * text.
 */
#include "app/elevated/plan.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace kelvane::app {
namespace {

using support::fromPath;
using support::toPath;

// The values are chosen to strain the encoding: quotes and backslashes need escapes, and
// 31914983424 does not fit in 32 bits.
plan samplePlan() {
  return {.Version = 1,
          .Image = "/tmp/up/image.img",
          .Signature = "",
          .SHA256 = std::string(64, 'a'),
          .ImageSize = 4194816,
          .Device = "\\\\.\\PhysicalDrive3",
          .Model = "Card \"Reader\"",
          .Size = 31914983424,
          .Identity = "disk=3;serial=058F63666485",
          .Confirm = "Card \"Reader\":31914983424",
          .Format = "xz",
          .WrittenSize = 4194816,
          .WrittenSHA256 = std::string(64, 'b')};
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *support::makePrivateDir(*support::tempDir(), "plan-test-"); }
  void TearDown() override { (void)support::removeAll(dir_); }

  std::string write(std::string_view content) {
    // The counter gives each call its own file name, so one test can write many plans with
    // writeNewFile.
    std::string path = fromPath(toPath(dir_) / ("plan" + std::to_string(count_++) + ".json"));
    EXPECT_EQ(support::writeNewFile(path, content, 0600), nullptr);
    return path;
  }
  // Gives "read" for an accepted plan, so that a case which should have failed shows up as a plain
  // text difference.
  std::string readError(std::string_view content) {
    auto got = readPlan(write(content));
    return got ? "read" : got.error()->message();
  }

  std::string dir_;
  int count_ = 0;
};

// The empty signature is written as "" and not left out. The device path holds three backslashes,
// which become six in the file.
TEST_F(PlanTest, EncodesOneKeyALineInOrder) {
  EXPECT_EQ(*encodePlan(samplePlan()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"image\": \"/tmp/up/image.img\",\n"
            "  \"signature\": \"\",\n"
            "  \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"image_size\": 4194816,\n"
                "  \"device\": \"\\\\\\\\.\\\\PhysicalDrive3\",\n"
                "  \"model\": \"Card \\\"Reader\\\"\",\n"
                "  \"size\": 31914983424,\n"
                "  \"identity\": \"disk=3;serial=058F63666485\",\n"
                "  \"confirm\": \"Card \\\"Reader\\\":31914983424\",\n"
                "  \"format\": \"xz\",\n"
                "  \"written_size\": 4194816,\n"
                "  \"written_sha256\": \"" +
                std::string(64, 'b') +
                "\"\n"
                "}\n");
}

TEST_F(PlanTest, RoundTripsAndAcceptsTrailingSpaceUpToTheLimit) {
  std::string encoded = *encodePlan(samplePlan());
  EXPECT_EQ(*readPlan(write(encoded)), samplePlan());

  // Pads with white space to exactly 65536 bytes, the largest size accepted; the one space added
  // further down makes 65537 and is refused.
  std::string full = encoded + std::string(65536 - encoded.size(), ' ');
  full.back() = '\n';
  ASSERT_EQ(full.size(), 65536u);
  EXPECT_EQ(*readPlan(write(full)), samplePlan());
  EXPECT_EQ(readError(full + " "), "the plan is too large");
}

TEST_F(PlanTest, RefusesTextThatIsNotUtf8) {
  plan p = samplePlan();
  // The byte 0xff occurs in no valid UTF-8 text. The hex escape ends at the dot, which is not a
  // hex digit.
  p.Image = "/tmp/\xff.img";
  auto encoded = encodePlan(p);
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error()->message().starts_with("the plan cannot be encoded: "))
      << encoded.error()->message();
}

TEST_F(PlanTest, KeysMatchWithoutLetterCase) {
  auto got = readPlan(write(R"({"VERSION": 1, "Image_Size": 512})"));
  ASSERT_TRUE(got) << got.error()->message();
  EXPECT_EQ(got->ImageSize, 512);
}

// An absent key is no error in readPlan, so whoever uses the plan has to expect empty texts and
// zero sizes.
TEST_F(PlanTest, MissingKeysStayEmpty) {
  auto got = readPlan(write(R"({"version": 1})"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, plan{.Version = 1});
}

// Two numbers sit just past a limit. 9223372036854775808 is 2^63, one more than std::int64_t
// holds. 4294967297 is 2^32 + 1, which would become 1 if cut to 32 bits and so pass for the right
// version.
TEST_F(PlanTest, RefusesWhatIsNotOnePlanOfThisVersion) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::string malformed = "the plan is malformed: ";
  std::vector<Case> cases = {
      {R"({"version": 1, "extra": 2})", malformed + "unknown key \"extra\""},
      {R"({"version": 1, "size": "512"})",
       malformed + "key \"size\" must be an integer, not a string"},
      {R"({"version": 1, "size": 1.5})", malformed + "key \"size\" must be an integer, not 1.5"},
      {R"({"version": 1, "size": null})",
       malformed + "key \"size\" must be an integer, not a null"},
      {R"({"version": 1, "size": 9223372036854775808})",
       malformed + "key \"size\" is out of range (9223372036854775808)"},
      {R"({"version": 4294967297})", malformed + "key \"version\" is out of range (4294967297)"},
      {R"({"version": 1, "image": 7})", malformed + "key \"image\" must be a string, not 7"},
      {R"([1])", malformed + "the value is an array, not an object"},
      {R"({"version": 1} {"version": 1})", malformed + "more than one value"},
      {"{\"version\": 1}\n\n x", malformed + "more than one value"},
      {R"({})", "the plan has version 0, this program reads version 1"},
      {R"({"version": 2})", "the plan has version 2, this program reads version 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readError(c.content), c.error) << c.content;

  // The rest of these messages is the JSON library's own wording and position, so only the start
  // is compared. The empty file counts as a parse error too, not as an empty plan.
  for (std::string_view broken : {"", "{", "{\"version\": 1,}", "nonsense"}) {
    EXPECT_TRUE(readError(broken).starts_with(malformed + "parse error at ")) << readError(broken);
  }
}

TEST_F(PlanTest, MissingFileCannotBeRead) {
  std::string path = fromPath(toPath(dir_) / "missing.json");
  auto got = readPlan(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error()->message().starts_with("cannot read the plan: open " + path + ": "))
      << got.error()->message();
}

}  // namespace
}  // namespace kelvane::app
