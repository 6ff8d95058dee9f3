/*
 * Checks the steps that come before a write with raised rights: quoting the writer's command line,
 * wording the errors for a declined or unavailable prompt, and preparing a job. Preparing turns a
 * plan into a new folder under a root, holding the plan file and the path where status will
 * appear, and the returned job then takes the cancel request. The quoting and message tests
 * compare plain strings, while the job tests share a temporary root that is made and removed
 * around each of them.
 */
#include "app/elevated/elevate.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"

namespace kelvane::app {
namespace {

using support::fromPath;
using support::toPath;
namespace fs = std::filesystem;

TEST(WindowsArg, QuotesAsTheRuntimeSplits) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Backslashes matter only in front of a quote. The one that ends "C:\My Files\" is doubled, or
  // it would escape the closing quote; the two before the quote in the fifth case become four,
  // plus one to escape the quote itself. A carriage return does not separate arguments, so it
  // needs no quotes.
  std::vector<Case> cases = {
      {"", R"("")"},
      {R"(C:\Users\a\plan.json)", R"(C:\Users\a\plan.json)"},
      {"a\rb", "a\rb"},
      {R"(C:\My Files\)", R"("C:\My Files\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"v\vtab", "\"v\vtab\""},
      {R"(\\server\share dir\x)", R"("\\server\share dir\x")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windowsParams(R"(C:\Temp\a b\plan.json)"),
            R"(--write-elevated "C:\Temp\a b\plan.json")");
}

TEST(SudoCommand, QuotesEachArgumentForTheShell) {
  EXPECT_EQ(sudoCommand("/opt/tk/tarrowind-kelvane", "/tmp/a b/plan.json"),
            "sudo /opt/tk/tarrowind-kelvane --write-elevated '/tmp/a b/plan.json'");
}

TEST(ElevatorErrors, Messages) {
  declinedError declined("Windows permission (User Account Control) was declined");
  EXPECT_EQ(declined.message(),
            "Windows permission (User Account Control) was declined. Nothing was written; the "
            "card is unchanged");
  manualError manual("no prompt here", "sudo kelvane --write-elevated /tmp/plan.json");
  EXPECT_EQ(manual.message(),
            "no prompt here. Nothing was written. To write the card, run this command in a "
            "terminal and keep this app open until it finishes: sudo kelvane --write-elevated "
            "/tmp/plan.json");
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = *support::makePrivateDir(*support::tempDir(), "prepare-test-"); }
  void TearDown() override { (void)support::removeAll(root_); }
  // Counts what lies directly under the root, so a job folder left by a failed prepare shows up as
  // 1.
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(toPath(root_)), {}));
  }

  std::string root_;
  plan plan_{.Version = 1, .Image = "/a/image.img", .SHA256 = std::string(64, '0')};
};

TEST_F(PrepareTest, WritesThePlanIntoANewJobDirectory) {
  auto prepared = prepare(root_, plan_);
  ASSERT_TRUE(prepared) << prepared.error()->message();
  const auto& dir = prepared->job->dir();
  EXPECT_EQ(toPath(dir).parent_path(), toPath(root_));
  EXPECT_TRUE(toPath(dir).filename().string().starts_with("write-"));
  EXPECT_EQ(prepared->planPath, fromPath(toPath(dir) / "plan.json"));
  EXPECT_EQ(prepared->job->tail().path(), fromPath(toPath(dir) / "status.jsonl"));
  EXPECT_EQ(*readPlan(prepared->planPath), plan_);
#ifndef _WIN32
  EXPECT_EQ(fs::status(toPath(prepared->planPath)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_NE(prepare(root_, plan_)->job->dir(), dir);
}

TEST_F(PrepareTest, LeavesNothingBehindOnFailure) {
  // The byte 0xff never occurs in UTF-8, so the plan cannot be encoded as JSON and prepare fails.
  plan_.Model = "bad \xff";
  auto prepared = prepare(root_, plan_);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error()->message().starts_with(
      "cannot prepare the write: the plan cannot be encoded: "));
  EXPECT_EQ(entries(), 0u);

  auto missingRoot = prepare(fromPath(toPath(root_) / "gone"), plan_);
  ASSERT_FALSE(missingRoot);
  EXPECT_TRUE(missingRoot.error()->message().starts_with("cannot prepare the write: mkdir "));
}

TEST_F(PrepareTest, CancelIsRequestedOnce) {
  auto prepared = prepare(root_, plan_);
  ASSERT_TRUE(prepared);
  auto cancel = toPath(prepared->job->dir()) / "cancel";
  prepared->job->requestCancel();
  EXPECT_TRUE(fs::exists(cancel));
  EXPECT_EQ(fs::file_size(cancel), 0u);
  // With the first file gone, a second request that still wrote one would make it reappear.
  fs::remove(cancel);
  prepared->job->requestCancel();
  EXPECT_FALSE(fs::exists(cancel));

  elevatedJob gone(fromPath(toPath(root_) / "no-such-dir"));
  gone.requestCancel();  // fails silently
  EXPECT_FALSE(fs::exists(toPath(gone.dir())));
}

}  // namespace
}  // namespace kelvane::app
