/*
 * Runs the file helpers against the real file system, inside a fresh private directory that is
 * made before each test and removed with its contents afterwards. Most tests write with
 * writeNewFile and read back with readFileLimited, so each helper also checks the other.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace kelvane::support {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makePrivateDir(*tempDir(), "kelvane-files-test-");
    // Must come before the dereference below, which is undefined for a failed result.
    ASSERT_TRUE(dir) << dir.error()->message();
    dir_ = *dir;
  }
  void TearDown() override { EXPECT_EQ(removeAll(dir_), nullptr); }
  std::string path(std::string_view name) { return fromPath(toPath(dir_) / toPath(name)); }
  std::string dir_;
};

TEST_F(FilesTest, NewFileIsExclusive) {
  std::string file = path("plan.json");
  ASSERT_EQ(writeNewFile(file, "one", 0600), nullptr);
  Error again = writeNewFile(file, "two", 0600);
  ASSERT_NE(again, nullptr);
  // Compares only the start, since the cause after it is worded by the platform.
  EXPECT_EQ(again->message().rfind("open " + file + ": ", 0), 0u) << again->message();
  // The refused second write must leave the first content untouched.
  EXPECT_EQ(*readFileLimited(file, 100), "one");
}

TEST_F(FilesTest, ReadStopsAtTheLimit) {
  std::string file = path("big");
  ASSERT_EQ(writeNewFile(file, std::string(70000, 'x'), 0600), nullptr);
  // One byte more than the 65536-byte read buffer, so the limit falls inside a later read and not
  // on the buffer's edge.
  EXPECT_EQ(readFileLimited(file, 65537)->size(), 65537u);
  EXPECT_EQ(readFileLimited(file, 1000000)->size(), 70000u);
}

TEST_F(FilesTest, MissingFileIsNotFound) {
  auto missing = readFileLimited(path("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_F(FilesTest, AppendAddsToTheEnd) {
  std::string file = path("status.jsonl");
  ASSERT_EQ(writeNewFile(file, "a\n", 0644), nullptr);
  auto appender = File::open(file, File::Mode::append);
  ASSERT_TRUE(appender);
  ASSERT_EQ(appender->write("b\n"), nullptr);
  ASSERT_EQ(appender->close(), nullptr);
  EXPECT_EQ(*readFileLimited(file, 100), "a\nb\n");
}

TEST_F(FilesTest, Utf8NamesSurviveThePlatformPath) {
  // Holds two-byte and three-byte UTF-8 characters, which a conversion through a narrow code page
  // could damage.
  std::string file = path("caf\xc3\xa9 \xe2\x80\x9cx\xe2\x80\x9d");
  ASSERT_EQ(writeNewFile(file, "z", 0600), nullptr);
  EXPECT_EQ(*readFileLimited(file, 10), "z");
  EXPECT_EQ(fromPath(toPath(file)), file);
}

TEST_F(FilesTest, PrivateDirsAreDistinctAndRemovable) {
  auto first = makePrivateDir(dir_, "upload-");
  auto second = makePrivateDir(dir_, "upload-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(toPath(*first).filename().string().rfind("upload-", 0), 0u);
  ASSERT_EQ(writeNewFile(fromPath(toPath(*first) / "image.img"), "x", 0600), nullptr);
  EXPECT_EQ(removeAll(*first), nullptr);
  EXPECT_FALSE(std::filesystem::exists(toPath(*first)));
  // The directory is already gone here, and that must still count as success.
  EXPECT_EQ(removeAll(*first), nullptr);
}

}  // namespace
}  // namespace kelvane::support
