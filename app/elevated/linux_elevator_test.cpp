// The Linux elevator with stand-ins: a script as the elevated writer that records its arguments,
// and scripts in the place of pkexec and sudo.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/elevated/elevate.h"
#include "support/files.h"
#include "support/process.h"

namespace kelvane::app {
namespace {

namespace fs = std::filesystem;

class linuxElevatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *support::makePrivateDir(*support::tempDir(), "elevator test '");
    writer_ = script("writer", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3");
  }
  void TearDown() override { (void)support::removeAll(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string args() {
    std::ifstream in(dir_ + "/args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::string writer_;
  const std::string plan_ = "/tmp/tarrowind-kelvane-1/write-2/plan.json";
};

// The writer it starts reads the job's files as the app, not as a user who started the app
// through pkexec or sudo.
TEST_F(linuxElevatorTest, RootStartsTheWriterDirectly) {
  std::string writer = script("writer-env",
                              "printf '%s\\n' \"${PKEXEC_UID-none}\" \"${SUDO_UID-none}\" "
                              "\"$@\" > \"$(dirname \"$0\")/args\"\nexit 3");
  ::setenv("PKEXEC_UID", "1000", 1);
  ::setenv("SUDO_UID", "1001", 1);
  auto run = linuxElevator({.executable = writer, .root = true})(plan_, {});
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
  ASSERT_FALSE(run.err) << run.err->message();
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(args(), "none\nnone\n--write-elevated\n" + plan_ + "\n");
}

TEST_F(linuxElevatorTest, PkexecStartsTheWriterAndItsOwnCodesMeanNothingStarted) {
  std::string pkexec = script("pkexec", "exec \"$@\"");
  auto run = linuxElevator({.executable = writer_, .pkexec = pkexec})(plan_, {});
  ASSERT_FALSE(run.err) << run.err->message();
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(args(), "--write-elevated\n" + plan_ + "\n");

  auto dismissed =
      linuxElevator({.executable = writer_, .pkexec = script("dismissed", "exit 126")})(plan_, {});
  ASSERT_TRUE(support::as<declinedError>(dismissed.err));
  EXPECT_EQ(dismissed.err->message(),
            "Administrator permission (pkexec) was declined. Nothing was written; the card is "
            "unchanged");

  auto refused =
      linuxElevator({.executable = writer_, .pkexec = script("refused", "exit 127")})(plan_, {});
  auto manual = support::as<manualError>(refused.err);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->Command, sudoCommand(writer_, plan_));
}

TEST_F(linuxElevatorTest, WithoutPkexecTheUserIsGivenTheSudoCommand) {
  auto run = linuxElevator({.executable = writer_})(plan_, {});
  auto manual = support::as<manualError>(run.err);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->Command, "sudo " + support::posixArg(writer_) + " --write-elevated " + plan_);
  EXPECT_EQ(run.err->message(),
            "pkexec is not installed, so this app cannot ask for administrator rights itself. "
            "Nothing was written. To write the card, run this command in a terminal and keep "
            "this app open until it finishes: " +
                manual->Command);
  EXPECT_FALSE(fs::exists(dir_ + "/args")) << "the writer was started";
}

// The command, as a shell reads it, gives the writer exactly its path and the plan's, whatever
// they hold; sudo is a stand-in here that runs the rest as it is.
TEST_F(linuxElevatorTest, TheSudoCommandSurvivesTheShell) {
  const std::string plan = dir_ + "/it's a \"plan\" $HOME `x` \\.json";
  script("sudo", "exec \"$@\"");
  auto ran = support::run(
      {"/bin/sh",
       {"-c", "PATH=" + support::posixArg(dir_) + ":$PATH; " + sudoCommand(writer_, plan)}});
  auto exited = support::as<support::ExitError>(ran.failure);
  ASSERT_TRUE(exited) << ran.err;
  EXPECT_EQ(exited->code(), 3);
  EXPECT_EQ(args(), "--write-elevated\n" + plan + "\n");
}

}  // namespace
}  // namespace kelvane::app
