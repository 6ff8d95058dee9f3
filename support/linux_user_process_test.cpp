/*
 * Checks runAsUser against the running kernel, so the fixture skips each test unless it has root's
 * rights and a throwaway user could be made. The tests pass that user's ids to runAsUser and judge
 * it by what comes back: the child's own /proc status, the signal left after its output is
 * refused, or the message of a failed start. dir_ links a test to TearDown, which removes the
 * folder made for a private copy.
 */
#include "support/linux_user_process.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app/elevated/testing/throwaway_user.h"
#include "support/files.h"

namespace kelvane::support {
namespace {

namespace fs = std::filesystem;

class RunAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";
    if (!user_.why().empty())
      GTEST_SKIP() << "cannot make a user without rights: " << user_.why();
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, and dir_ is empty then, as it is in tests that
    // make no copy.
    if (!dir_.empty())
      (void)removeAll(dir_);
  }
  // A copy of `program` in a folder that only root may enter.
  std::string rootOnlyCopy(const std::string& program) {
    // Set before the copy is made, so TearDown still removes the folder if copy_file throws.
    dir_ = *makePrivateDir(*tempDir(), "run-as-user-");
    fs::path copy = toPath(dir_) / toPath(program).filename();
    fs::copy_file(toPath(program), copy);
    return fromPath(copy);
  }
  UserIdentity identity() const { return {user_.uid, user_.gid, {user_.gid}}; }

  app::testing::throwawayUser user_;
  std::string dir_;
};

// The program runs as the user in every respect the kernel checks, with no capability left and
// no way to gain one, although the user cannot reach the program's path.
TEST_F(RunAsUser, TakesTheUsersWholeIdentityAndNoRights) {
  // cat opens /proc/self/status itself, so the text describes the child after its rights were
  // given up, not this test process.
  Output output = runAsUser(Command(rootOnlyCopy("/bin/cat"), {"/proc/self/status"}), identity(),
                            [](std::string_view) { return true; });
  ASSERT_EQ(output.failure, nullptr) << output.failure->message() << output.err;
  std::map<std::string, std::string> status;
  std::istringstream lines(output.out);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    auto value = line.substr(colon + 1);
    // Only the ends are trimmed. The tabs between the four ids of Uid and Gid stay, and the checks
    // below expect them.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    status[line.substr(0, colon)] = value;
  }
  const std::string uid = std::to_string(user_.uid);
  const std::string gid = std::to_string(user_.gid);
  // The four numbers are the real, effective, saved and filesystem ids; a saved id left at 0 would
  // let the program become root again.
  EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(status["Groups"], gid);
  for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(status[caps], "0000000000000000") << caps;
  EXPECT_EQ(status["NoNewPrivs"], "1");
}

TEST_F(RunAsUser, StopsTheProgramOnceItsOutputIsRefused) {
  auto start = std::chrono::steady_clock::now();
  // The sink refuses the first output, so the child should be killed during its sleep: well inside
  // 10 seconds rather than 30, with "never" unwritten.
  Output output = runAsUser(Command("/bin/sh", {"-c", "echo first; sleep 30; echo never"}),
                            identity(), [](std::string_view) { return false; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(output.out, "first\n");
  auto exit = as<ExitError>(output.failure);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->signalNumber(), 9);
}

TEST_F(RunAsUser, NeverRunsAsRootAndReportsAProgramThatCannotStart) {
  // A default UserIdentity has uid 0, which is what makes this a request to run as root.
  Output asRoot = runAsUser(Command("/bin/true"), {}, {});
  ASSERT_NE(asRoot.failure, nullptr);
  EXPECT_EQ(asRoot.failure->message(), "a program run for a user never runs as root");
  Output missing = runAsUser(Command("/nonexistent/program"), identity(), {});
  ASSERT_NE(missing.failure, nullptr);
  EXPECT_EQ(missing.failure->message(), "start /nonexistent/program: no such file or directory");
}

}  // namespace
}  // namespace kelvane::support
