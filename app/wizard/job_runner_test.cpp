/*
 * Checks the job runner through the wizard's own pages: a test scripts what the elevated writer
 * reports and how it exits, confirms the card, then reads the progress and result pages as a
 * browser would. Scripted pauses hold the writer between status lines, so a page can be compared
 * with a known stage before the next step is released. A command run by hand is played by writing
 * the status file directly, without the scripted writer. The newPlan tests at the end need no app
 * and compare the plan's fields with the confirmed write.
 */
#include <filesystem>
#include <fstream>

#include "app/elevated/status.h"
#include "app/wizard/wizard.h"
#include "app/wizard/wizard_test.h"
#include "support/files.h"

namespace kelvane::app::testing {
namespace {

namespace fs = std::filesystem;

// 3,145,728 bytes, which the pages show in decimal units as 3.1 MB. The whole job counts it twice,
// once written and once read back: 6,291,456.
constexpr std::int64_t imageSize = 3 << 20;

// Leaves each test at the point where a card and an image are chosen and confirmCard can start a
// job.
class jobRunner : public wizardTest {
 protected:
  void SetUp() override {
    wizardTest::SetUp();
    // The image is kept because a scripted ok line has to report its checksum.
    image_ = chooseCardAndImage(imageSize);
  }

  bool exists(const std::string& path) { return fs::exists(support::toPath(path)); }
  // Taken from the plan path that the elevator was last given, so it means something only after a
  // run has begun, and it moves on to the new directory with the next run. It still names the
  // directory after the job has removed it.
  std::string jobDir() {
    return support::fromPath(support::toPath(elevator_->lastPlanPath()).parent_path());
  }

  signedImage image_;
};

statusRecord progressLine(const std::string& phase, std::int64_t done, std::int64_t total) {
  return {.Kind = "progress", .Phase = phase, .Done = done, .Total = total};
}

TEST_F(jobRunner, TheProgressPageFollowsTheStatusLines) {
  // Seven steps pause, one for each entry of the stages table below, in the same order; the eighth
  // ends the write. The first step reports nothing, which is how the page looks while the
  // permission prompt is open. A step added here needs its entry there.
  elevator_->script(
      {{.pauseAfter = true},
       {.lines = {{.Kind = "started"}}, .pauseAfter = true},
       {.lines = {progressLine("check", imageSize / 2, imageSize)}, .pauseAfter = true},
       {.lines = {{.Kind = "checked", .Total = imageSize}}, .pauseAfter = true},
       {.lines = {progressLine("write", 1 << 20, imageSize)}, .pauseAfter = true},
       {.lines = {progressLine("write", 0, 0)}, .pauseAfter = true},
       {.lines = {progressLine("verify", (1 << 20) - 1, imageSize)}, .pauseAfter = true},
       {.lines = {{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}}}},
      {.code = 0, .err = nullptr});
  confirmCard(card_);
  elevator_->awaitPause();

  // The bar runs over the whole job, the write and the read-back together: 1 MiB of 2 x 3 MiB is
  // 16%; each part shows its own share. The writer's check of the image has a share of its own.
  struct stage {
    // Texts that must all be on the page at this pause.
    std::vector<std::string> shown;
    // Texts that must not be there yet or any more. The quoted class="percent" is the bar of the
    // whole job and does not match class="part-percent", the share of the writer's own check.
    std::vector<std::string> hidden;
  } stages[] = {
      {{"<strong>Waiting for permission</strong>",
        "Answer the permission prompt to start writing. If you decline it, nothing is written.",
        "<progress aria-label=\"Waiting for permission\"></progress>"},
       {"part 1 of 2", "%</span>"}},
      {{"<strong>Checking the card and image again</strong>",
        "The writer checks the card, the checksum and the signature once more before it erases "
        "anything."},
       {"part 1 of 2", "part-percent"}},
      {{"<span class=\"part-percent\">50%</span>", "<dt>Checked</dt><dd>1.6 MB of 3.1 MB</dd>"},
       {"part 1 of 2", "class=\"percent\""}},
      {{"<strong>Checking the card and image again</strong>"}, {"part 1 of 2"}},
      {{"<strong>Writing the card</strong> · part 1 of 2",
        "<p class=\"meter-label\">Whole job: writing, then reading back</p>",
        "<progress value=\"1048576\" max=\"6291456\" aria-label=\"Whole job: written and read "
        "back\">16%</progress>",
        "<span class=\"percent\">16%</span>", "<dt>Written</dt><dd>1.0 MB of 3.1 MB (33%)</dd>",
        "<dt>Write speed</dt>", "<dt>Time left</dt>", "<dt>Elapsed</dt>"},
       {"Answer the permission", "MiB"}},
      // A report without a total changes the stage but keeps the figures.
      {{"<strong>Writing the card</strong>", "<span class=\"percent\">16%</span>"}, {}},
      {{"<strong>Reading back and comparing</strong> · part 2 of 2",
        "<span class=\"percent\">66%</span>",
        "<dt>Read back and compared</dt><dd>1.0 MB of 3.1 MB (33%)</dd>", "<dt>Read speed</dt>"},
       {}},
  };
  // The writer stands still while a page is read and moves on only at the end of the round. In the
  // last round, verify has 1,048,575 bytes done: with the 3,145,728 written before, that is
  // 4,194,303 of 6,291,456, cut to 66%, while the part alone is 33%.
  for (const auto& [shown, hidden] : stages) {
    auto page = browser_->getLive("/progress");
    ASSERT_EQ(page.status, 200);
    // A refresh tag belongs only to the end of a live page, when the job has finished; here it
    // still runs.
    EXPECT_FALSE(contains(page.body, "http-equiv"));
    EXPECT_TRUE(contains(page.body, "<title>Writing the card · Tarrowind Kelvane</title>"));
    EXPECT_TRUE(
        contains(page.body, "Do not remove the card (SD Reader). This page updates by itself."));
    for (const auto& text : shown)
      EXPECT_TRUE(contains(page.body, text)) << text << "\n" << page.body;
    for (const auto& text : hidden)
      EXPECT_FALSE(contains(page.body, text)) << text;
    elevator_->advance();
  }
  // The last advance released the ok line, but the background task still has to judge it. Until
  // the job is marked finished, /progress would not send the browser on.
  awaitResult();
  EXPECT_EQ(browser_->get("/progress").location, "/result");
  EXPECT_TRUE(contains(browser_->get("/result").body, "Card written and verified"));
  // No page refreshes itself.
  EXPECT_FALSE(contains(browser_->get("/result").body, "http-equiv"));
}

// The open page grows by an update at a time, names a phase only when it changes, and ends by
// sending the browser on to the result.
TEST_F(jobRunner, TheOpenPageGrowsUntilTheWriteEnds) {
  elevator_->script(
      {{.lines = {{.Kind = "started"}, progressLine("write", 1 << 20, imageSize)},
        .pauseAfter = true},
       {.lines = {progressLine("verify", 1 << 20, imageSize)}, .pauseAfter = true},
       {.lines = {{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}}}},
      {.code = 0, .err = nullptr});
  confirmCard(card_);
  elevator_->awaitPause();

  std::string page;
  // Until the join below, only this thread may touch the page text. It holds one request open
  // across both phases, which the separate requests of the previous test do not do.
  std::thread reader([&] { page = browser_->getLive("/progress", 1000).body; });
  // Gives the open page time to send an update in the write phase. If the writer moved on at once,
  // the page could miss that phase and the counts below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  elevator_->advance();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  elevator_->finish();
  reader.join();

  auto count = [&](std::string_view text) {
    int n = 0;
    for (auto at = page.find(text); at != std::string::npos; at = page.find(text, at + 1))
      ++n;
    return n;
  };
  // More updates than phases, so at least one of them came without a phase name; the two counts
  // that follow would be higher if each update repeated it.
  EXPECT_GT(count("<!--end of update-->"), 2);
  EXPECT_EQ(count("<strong>Writing the card</strong>"), 1);
  EXPECT_EQ(count("<strong>Reading back and comparing</strong>"), 1);
  EXPECT_LT(page.find("<strong>Writing the card</strong>"),
            page.find("<strong>Reading back and comparing</strong>"));
  // The address carries the app's base, as the browser follows it from outside the app's own
  // routing. The closing tag checked below shows that the stream was ended in order and not cut
  // off.
  auto end =
      page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + app_->base + "/result\">");
  ASSERT_NE(end, std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // The percentages that the updates showed never went back.
  int last = 0;
  for (auto at = page.find("<span class=\"percent\">"); at != std::string::npos;
       at = page.find("<span class=\"percent\">", at + 1)) {
    // The searched tag is 22 characters long, so the number starts right after it, and stoi stops
    // at the percent sign: "16%" gives 16.
    int percent = std::stoi(page.substr(at + 22));
    EXPECT_GE(percent, last);
    last = percent;
  }
  // 3 MiB written and 1 MiB read back are 4 of 6 MiB, cut to 66%. This also fails if no percentage
  // was found at all, since last would still be 0.
  EXPECT_EQ(last, 66);
}

// A long write whose page was closed leaves more status lines than one poll reads; the verdict
// must still see the last of them.
TEST_F(jobRunner, TheEndOfAWriteReadsTheWholeStatusFile) {
  writerStep flood;  // 17 MiB of progress lines, in long lines so that they decode quickly
  statusRecord progress = progressLine("verify", imageSize / 2, imageSize);
  progress.Message = std::string(1 << 20, '.');
  // The ok line comes after 17 lines of 1 MiB each. The drain in runJob has to reach it before the
  // outcome is judged; a single poll would leave a progress line as the last record.
  flood.lines.assign(17, progress);
  flood.lines.push_back({.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256});
  elevator_->script(
      {{.lines = {{.Kind = "started"}, {.Kind = "checked", .Total = imageSize}}}, std::move(flood)},
      {.code = 0, .err = nullptr});
  confirmCard(card_);
  awaitResult();
  EXPECT_TRUE(contains(browser_->get("/result").body, "Card written and verified"));
}

TEST_F(jobRunner, CancelAsksTheWriterToStopOnce) {
  elevator_->script({{.lines = {{.Kind = "started"}, {.Kind = "checked", .Total = imageSize}},
                      .pauseAfter = true},
                     {.lines = {{.Kind = "failed",
                                 .Message = "cancelled; the card is incomplete "
                                            "and must not be used"}}}},
                    {.code = 4, .err = nullptr});
  confirmCard(card_);
  elevator_->awaitPause();
  // Asked for after awaitPause, when the elevator has surely been handed its plan path.
  std::string cancelFile = support::fromPath(support::toPath(jobDir()) / "cancel");
  EXPECT_FALSE(exists(cancelFile));
  EXPECT_TRUE(contains(browser_->getLive("/progress").body, ">Cancel</button>"));

  // The writer stays paused through both presses, so the job is unfinished and the page shows the
  // cancelling state instead of going to the result. The second press must change nothing.
  for (int press = 0; press < 2; ++press) {
    EXPECT_EQ(browser_->post("/cancel", {}).location, "/progress");
    EXPECT_TRUE(exists(cancelFile));
    auto page = browser_->getLive("/progress");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "disabled>Cancelling…</button>"));
    EXPECT_TRUE(contains(page.body,
                         "A cancelled card is wiped at the start and can't be "
                         "used until it is written again."));
  }
  elevator_->advance();
  awaitResult();
  // The job has finished, so this press asks nothing of the writer; it still leads to /progress,
  // which passes the browser on to the result.
  EXPECT_EQ(browser_->post("/cancel", {}).location, "/progress");
  EXPECT_EQ(browser_->get("/progress").location, "/result");
  auto result = browser_->get("/result").body;
  EXPECT_TRUE(contains(result, "<h1>Write cancelled"));
  EXPECT_TRUE(contains(result,
                       "You cancelled the write. What is on the card is incomplete; write it "
                       "again before using it."));
  EXPECT_TRUE(contains(result, "<p class=\"refusal-title\">Cancelled by you</p>"));
}

// A card and an image are chosen but nothing was confirmed, so there is no job: the cancel does
// nothing and must cope with that.
TEST_F(jobRunner, WithoutAJobTheProgressPageSendsBackToTheCardStep) {
  EXPECT_EQ(browser_->post("/cancel", {}).location, "/progress");
  EXPECT_EQ(browser_->get("/progress").location, "/card");
}

TEST_F(jobRunner, StoppingTheAppAsksARunningWriterToStop) {
  elevator_->script({{.lines = {{.Kind = "started"}}, .pauseAfter = true}},
                    {.code = 4, .err = nullptr});
  confirmCard(card_);
  elevator_->awaitPause();
  std::string cancelFile = support::fromPath(support::toPath(jobDir()) / "cancel");
  // The job's context descends from this one, so ending it reaches the writer through the cancel
  // callback in runJob, without the cancel page.
  ctx_.cancel();
  // Waits up to about five seconds, as the request need not have been made by the time cancel
  // returns.
  for (int i = 0; i < 1000 && !exists(cancelFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(exists(cancelFile));
  // runJob counts the job as done only after the elevator has returned, so the writer is released
  // before the wait.
  elevator_->advance();
  app_->jobs.wait();
}

TEST_F(jobRunner, TheJobDirectoryStaysOnlyForAManualCommand) {
  // No steps: the elevator reports nothing and returns its error. A manualError keeps the
  // directory, because the command offered to the user reads the plan in it.
  elevator_->script({}, {.code = -1,
                         .err = std::make_shared<manualError>(
                             "the permission prompt is not available",
                             "sudo tarrowind-kelvane --write-elevated /tmp/plan.json")});
  confirmCard(card_);
  awaitResult();
  EXPECT_TRUE(exists(elevator_->lastPlanPath()));

  // Starting over is allowed although the first job is still being followed, since that job is
  // marked finished. Once the app no longer holds it, its follower stops and leaves the directory
  // alone.
  chooseCard(card_.Path);
  elevator_->script({}, {.code = 0, .err = std::make_shared<declinedError>("declined")});
  confirmCard(card_);
  awaitResult();
  // jobDir now means the second run's directory. A declined prompt offers no command, so nothing
  // needs that plan any more.
  EXPECT_FALSE(exists(jobDir()));
  EXPECT_EQ(dirsIn("write-").size(), 1u);  // the manual command's
}

// The command offered for running by hand writes the status file; the app follows it as it
// follows a writer it started.
TEST_F(jobRunner, AManualCommandIsFollowedToItsResult) {
  const std::string command = "sudo tarrowind-kelvane --write-elevated /tmp/plan.json";
  elevator_->script({},
                    {.code = -1, .err = std::make_shared<manualError>("no prompt here", command)});
  confirmCard(card_);
  awaitResult();
  auto refused = browser_->get("/result");
  EXPECT_TRUE(contains(refused.body, "Refused. Nothing was written"));
  EXPECT_TRUE(contains(refused.body, "<pre>" + command + "</pre>"));

  // Plays the command's writer. The stream stays open between the lines, as a running writer's
  // would.
  std::ofstream status(support::toPath(jobDir()) / "status.jsonl", std::ios::app);
  auto append = [&](const statusRecord& record) {
    // Flushed at each line, or the follower would see nothing until the stream closed. The newline
    // matters too: a last line without it is not yet taken as the outcome.
    status << encodeStatus(record) << "\n" << std::flush;
  };
  // This first record sets the finished job running again and clears its error.
  append({.Kind = "started"});
  append({.Kind = "checked", .Total = imageSize});
  append(progressLine("write", 1 << 20, imageSize));
  std::string page;
  // The follower looks every 250 ms, and until it has seen a line /progress still leads to the
  // result. The loop allows at least four seconds for that.
  for (int i = 0; i < 400 && !contains(page, "<strong>Writing the card</strong>"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    page = browser_->getLive("/progress").body;
  }
  EXPECT_TRUE(contains(page, "<dt>Written</dt><dd>1.0 MB of 3.1 MB (33%)</dd>")) << page;
  // The earlier outcome no longer stands while the command runs, so the result page sends the
  // browser back.
  EXPECT_EQ(browser_->get("/result").location, "/progress");

  append({.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256});
  status.close();  // as the command's writer does when it exits; Windows keeps open files' folders
  awaitResult();
  EXPECT_TRUE(contains(browser_->get("/result").body, "Card written and verified"));
  // The directory is removed under the same lock that marks the job finished, so it is gone by the
  // time the result can be seen.
  EXPECT_FALSE(exists(jobDir()));
}

#ifndef _WIN32
// A link in the place of the status file of a command run by hand is not followed: the card
// must not be used, whatever the file it leads to says.
TEST_F(jobRunner, AManualCommandsStatusFileIsNotFollowedThroughALink) {
  elevator_->script({}, {.code = -1,
                         .err = std::make_shared<manualError>(
                             "no prompt here", "sudo tarrowind-kelvane --write-elevated /p")});
  confirmCard(card_);
  awaitResult();
  // Placed beside the job directory, so that only the link lies inside it. Its lines would count
  // as a complete, successful write if they were read.
  const fs::path forged = support::toPath(jobDir()).parent_path() / "forged.jsonl";
  std::ofstream(forged)
      << encodeStatus({.Kind = "started"}) << "\n"
      << encodeStatus({.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256})
      << "\n";
  // The target is fully written before the link appears, so a follower that did read through it
  // would find the ok line. This needs the status file's name to be free, as create_symlink throws
  // otherwise.
  fs::create_symlink(forged, support::toPath(jobDir()) / "status.jsonl");
  std::string page;
  // awaitResult would not do here: the job is already finished with the manual outcome, and only
  // the text of the result changes when the follower refuses the link.
  for (int i = 0; i < 400 && !contains(page, "cannot be followed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    page = browser_->get("/result").body;
  }
  EXPECT_TRUE(contains(page, "status file cannot be followed")) << page;
  EXPECT_FALSE(contains(page, "Card written and verified"));
  fs::remove(forged);
}
#endif

TEST_F(jobRunner, AJobDirectoryThatCannotBeMadeRefusesTheStart) {
  // Without its parent the job directory cannot be made, so start fails before it creates a job or
  // calls the elevator. That is why /progress leads back to the card step.
  ASSERT_TRUE(support::removeAll(uploadRoot_) == nullptr);
  auto page = browser_->post("/confirm", {{"confirm", card_.ConfirmString()}});
  EXPECT_EQ(page.status, 409);
  EXPECT_TRUE(contains(page.body, "cannot prepare the write: "));
  EXPECT_EQ(browser_->get("/progress").location, "/card");
  EXPECT_EQ(elevator_->runs(), 0);
}

TEST(newPlan, MakesThePathsAbsoluteAndTakesTheVerifiedFigures) {
  auto verified = std::make_shared<image::Verified>();
  verified->Path = "images/x.img";
  verified->Size = 4096;
  verified->SHA256 = std::string(64, 'b');
  verified->SignatureFile = "images/x.img.minisig";
  disk::Device dev = card(5, "Card", 1 << 30);
  confirmedWrite toWrite;
  // newPlan reads none of the job's fields: the sizes and checksums come from the verified image,
  // and the device fields from dev.
  toWrite.job.ImageSize = 4096;
  toWrite.job.ImageSHA256 = verified->SHA256;
  toWrite.job.DevicePath = dev.Path;
  toWrite.job.DeviceSize = dev.Size;
  toWrite.dev = dev;
  toWrite.v = verified;
  toWrite.confirm = "Card:1073741824";
  auto p = newPlan(toWrite);
  ASSERT_TRUE(p);
  // Both sides are normalized and compared as paths, so separators and dots make no difference.
  // The files need not exist: on Linux, links are resolved only in the part of the path that does.
  auto inCwd = [](const char* name) {
    return (fs::current_path() / "images" / name).lexically_normal();
  };
  EXPECT_EQ(p->Version, 1);
  EXPECT_EQ(support::toPath(p->Image).lexically_normal(), inCwd("x.img"));
  EXPECT_EQ(support::toPath(p->Signature).lexically_normal(), inCwd("x.img.minisig"));
  EXPECT_EQ(p->SHA256, std::string(64, 'b'));
  EXPECT_EQ(p->ImageSize, 4096);
  EXPECT_EQ(p->Device, dev.Path);
  EXPECT_EQ(p->Model, "Card");
  EXPECT_EQ(p->Size, 1 << 30);
  EXPECT_EQ(p->Confirm, "Card:1073741824");

  // toWrite shares this object, so the change reaches the next newPlan. An empty signature must
  // stay empty; made absolute, it would look like a file to open.
  verified->SignatureFile.clear();
  p = newPlan(toWrite);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Signature, "");

  // A compressed image: the file as shipped, and the image as written beside it.
  verified->Format = "xz";
  // The two sizes must not be mixed up: 4096 bytes are read from the compressed file and 8192
  // reach the card, each with its own checksum.
  verified->WrittenSize = 8192;
  verified->WrittenSHA256 = std::string(64, 'c');
  p = newPlan(toWrite);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SHA256, std::string(64, 'b'));
  EXPECT_EQ(p->ImageSize, 4096);
  EXPECT_EQ(p->Format, "xz");
  EXPECT_EQ(p->WrittenSize, 8192);
  EXPECT_EQ(p->WrittenSHA256, std::string(64, 'c'));
}

#ifndef _WIN32
// The elevated writer opens the image without following a link at its end: an image chosen
// through a link is named by the file it leads to.
TEST(newPlan, NamesTheFileThatALinkLeadsTo) {
  // The paths are compared exactly further down, so the test relies on this directory having no
  // link in its own path.
  auto dir = support::makePrivateDir(*support::tempDir(), "new-plan-test-");
  ASSERT_TRUE(dir);
  const fs::path real = support::toPath(*dir) / "real.img";
  std::ofstream(real) << "image";
  fs::create_symlink(real, support::toPath(*dir) / "chosen.img");
  auto verified = std::make_shared<image::Verified>();
  verified->Path = *dir + "/chosen.img";
  verified->SignatureFile = *dir + "/chosen.img.minisig";  // not there: kept as it is
  confirmedWrite toWrite;
  toWrite.v = verified;
  auto p = newPlan(toWrite);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Image, support::fromPath(real));
  EXPECT_EQ(p->Signature, *dir + "/chosen.img.minisig");
  (void)support::removeAll(*dir);
}
#endif

}  // namespace
}  // namespace kelvane::app::testing
