/*
 * Runs openFileTarget() against a private directory: first on paths it must refuse, then on a
 * 4096-byte file that is written and read back. The fixture only names the card, so the test that
 * needs the file creates it. Results are checked both through the target and by reading the file
 * itself afterwards.
 */
#include "writer/file_target.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace kelvane::writer {
namespace {

struct FileTarget : ::testing::Test {
  std::string dir = *support::makePrivateDir(*support::tempDir(), "file-target-test-");
  std::string card = support::fromPath(support::toPath(dir) / "card.bin");
  ~FileTarget() override { support::removeAll(dir); }
};

TEST_F(FileTarget, RefusesWhatIsNotAnExistingRegularFile) {
  auto missing = openFileTarget(card);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(support::isNotFound(missing.error()));
  EXPECT_TRUE(missing.error()->message().starts_with("open " + card + ": "));

  auto directory = openFileTarget(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error()->message(), "open " + dir + ": not a regular file");
}

TEST_F(FileTarget, ReadsAndWritesInPlaceAndReportsTheEnd) {
  ASSERT_EQ(support::writeNewFile(card, std::string(4096, 'a'), 0600), nullptr);
  auto target = openFileTarget(card);
  ASSERT_TRUE(target) << target.error()->message();
  EXPECT_EQ((*target)->Size().value_or(-1), 4096);

  std::vector<std::uint8_t> block(1024, 'b');
  IoResult wrote = (*target)->WriteAt(block, 2048);
  EXPECT_EQ(wrote.count, block.size());
  EXPECT_EQ(wrote.err, nullptr);
  EXPECT_EQ((*target)->Sync(), nullptr);
  EXPECT_EQ((*target)->DropCache(), nullptr);

  std::vector<std::uint8_t> tail(2048);
  IoResult read = (*target)->ReadAt(tail, 2560);  // runs past the end
  // 4096 - 2560 leaves 1536 bytes, so a partial count comes together with endOfData.
  EXPECT_EQ(read.count, 1536u);
  EXPECT_EQ(read.err, endOfData);
  // The block covers 2048 to 3071, so tail[511], at 3071, is its last byte and tail[512] is old
  // content.
  EXPECT_EQ(tail[511], 'b');
  EXPECT_EQ(tail[512], 'a');
  EXPECT_EQ((*target)->Close(), nullptr);
  EXPECT_EQ(support::readFileLimited(card, 8192).value_or(""),
            std::string(2048, 'a') + std::string(1024, 'b') + std::string(1024, 'a'));
}

}  // namespace
}  // namespace kelvane::writer
