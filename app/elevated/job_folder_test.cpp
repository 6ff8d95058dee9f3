#include "app/elevated/job_folder.h"

#include <filesystem>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/files.h"

namespace kelvane::app {
namespace {

namespace fs = std::filesystem;
using support::fromPath;
using support::toPath;

TEST(WindowsInside, OnlyWhatLiesBelowTheFolder) {
  struct {
    const char* folder;
    const char* file;
    bool inside;
  } cases[] = {
      {R"(\\?\C:\Temp\write-1)", R"(\\?\C:\Temp\write-1\plan.json)", true},
      {R"(\\?\C:\Temp\write-1\)", R"(\\?\C:\Temp\write-1\plan.json)", true},
      {R"(\\?\C:\Temp\write-1)", R"(\\?\c:\temp\WRITE-1\plan.json)", true},
      {R"(\\?\C:\Temp\write-1)", R"(\\?\C:\Temp\write-1)", false},
      {R"(\\?\C:\Temp\write-1)", R"(\\?\C:\Temp\write-12\plan.json)", false},
      {R"(\\?\C:\Temp\write-1)", R"(\\?\C:\Windows\System32\plan.json)", false},
      {R"(\\?\C:\Temp\write-1)", R"(\\?\D:\Temp\write-1\plan.json)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsInside(c.folder, c.file), c.inside) << c.folder << " " << c.file;
  }
}

// The writer opens, with its own rights, only files by their drive: never a pipe, whose server
// could act as whoever connects, a device, or a share that would be sent the writer's logon.
TEST(WindowsDrivePath, DriveLettersOnly) {
  struct {
    const char* path;
    bool drive;
  } cases[] = {
      {R"(C:\Users\a\tarrowind.img)", true},
      {R"(c:/Users/a/tarrowind.img)", true},
      {R"(\\nas\images\tarrowind.img)", false},
      {R"(\\?\C:\Users\a\tarrowind.img)", false},
      {R"(\\.\pipe\kelvane)", false},
      {R"(//./pipe/kelvane)", false},
      {R"(\\?\GLOBALROOT\Device\Harddisk0\DR0)", false},
      {R"(\\.\PhysicalDrive0)", false},
      {R"(\??\C:\Users\a\tarrowind.img)", false},
      {R"(C:tarrowind.img)", false},
      {R"(\Users\a\tarrowind.img)", false},
      {"tarrowind.img", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsDrivePath(c.path), c.drive) << c.path;
  }
}

TEST(WindowsAncestors, EveryFolderBelowTheRoot) {
  struct {
    const char* path;
    std::vector<std::string> steps;
  } cases[] = {
      {R"(C:\Users\a\Temp\write-1)",
       {R"(C:\Users\a\Temp\write-1)", R"(C:\Users\a\Temp)", R"(C:\Users\a)", R"(C:\Users)"}},
      {R"(C:\write-1\)", {R"(C:\write-1)"}},
      {R"(C:\)", {}},
      {R"(\\server\share\jobs\write-1)",
       {R"(\\server\share\jobs\write-1)", R"(\\server\share\jobs)"}},
      {R"(\\?\C:\Temp\write-1)", {R"(\\?\C:\Temp\write-1)", R"(\\?\C:\Temp)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsAncestors(c.path), c.steps) << c.path;
  }
}

class JobFolderTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)support::removeAll(dir_); }
  support::Result<jobFolder> open(const std::string& dir) {
    return jobFolder::open(dir, *thisInvokingUser());
  }
  std::string dir_ = *support::makePrivateDir(*support::tempDir(), "job-folder-test-");
};

// The folder made for the job is the user's own: its files are created there once, found, and
// read.
TEST_F(JobFolderTest, CreatesFindsAndReadsItsFiles) {
  auto folder = open(dir_);
  ASSERT_TRUE(folder) << folder.error()->message();
  EXPECT_FALSE(folder->has("cancel"));
  auto created = folder->create("note", 0600);
  ASSERT_TRUE(created) << created.error()->message();
  ASSERT_EQ(created->write("text"), nullptr);
  ASSERT_EQ(created->close(), nullptr);
  EXPECT_TRUE(folder->has("note"));
  EXPECT_FALSE(folder->create("note", 0600)) << "created twice";

  auto read = folder->openFile("note");
  ASSERT_TRUE(read) << read.error()->message();
  EXPECT_EQ(*read->readPrefix(100), "text");
  auto user = folder->openUserFile(fromPath(toPath(dir_) / "note"));
  ASSERT_TRUE(user) << user.error()->message();

  fs::create_directory(toPath(dir_) / "folder");
  auto notAFile = folder->openFile("folder");
  ASSERT_FALSE(notAFile);
  EXPECT_TRUE(support::as<notRegularError>(notAFile.error())) << notAFile.error()->message();
  EXPECT_TRUE(support::isNotFound(folder->openFile("missing").error()));
}

#ifdef _WIN32
// A junction on the way to the folder, or the folder itself a link, is refused.
TEST_F(JobFolderTest, RefusesAReparsePointOnThePath) {
  const fs::path real = toPath(dir_) / "real";
  fs::create_directories(real / "write-1");
  const fs::path link = toPath(dir_) / "link";
  if (!CreateSymbolicLinkW(
          link.c_str(), real.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "cannot make a directory link here: " << GetLastError();
  }
  // Wine answers success and makes nothing.
  DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system reported a directory link that it did not make";
  for (const fs::path& dir : {link, link / "write-1"}) {
    auto folder = open(fromPath(dir));
    ASSERT_FALSE(folder) << fromPath(dir);
    EXPECT_NE(folder.error()->message().find("reparse point"), std::string::npos)
        << folder.error()->message();
  }
  auto direct = open(fromPath(real / "write-1"));
  EXPECT_TRUE(direct) << direct.error()->message();
}

// While the writer holds the folder, nobody can move it away and put something else in its
// place; once let go, it moves.
TEST_F(JobFolderTest, HoldsTheFolderInPlace) {
  const fs::path job = toPath(dir_) / "write-1";
  const fs::path moved = toPath(dir_) / "moved";
  fs::create_directory(job);
  {
    auto folder = open(fromPath(job));
    ASSERT_TRUE(folder) << folder.error()->message();
    EXPECT_FALSE(MoveFileW(job.c_str(), moved.c_str()));
  }
  EXPECT_TRUE(MoveFileW(job.c_str(), moved.c_str())) << GetLastError();
}

// The user's image is opened only when no other program has it open for writing, and none can
// open it for writing while the writer holds it.
TEST_F(JobFolderTest, KeepsWritersAwayFromTheUsersFiles) {
  auto folder = open(dir_);
  ASSERT_TRUE(folder) << folder.error()->message();
  const fs::path image = toPath(dir_) / "image.img";
  ASSERT_EQ(support::writeNewFile(fromPath(image), "bytes", 0600), nullptr);
  auto openForWriting = [&] {
    return CreateFileW(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  HANDLE writer = openForWriting();
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  auto refused = folder->openUserFile(fromPath(image));
  CloseHandle(writer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->message(), "open " + fromPath(image) +
                                            ": another program has it open for writing; close "
                                            "it and try again");

  auto held = folder->openUserFile(fromPath(image));
  ASSERT_TRUE(held) << held.error()->message();
  writer = openForWriting();
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing while the writer holds it";
  if (writer != INVALID_HANDLE_VALUE)
    CloseHandle(writer);
}
#endif

}  // namespace
}  // namespace kelvane::app
