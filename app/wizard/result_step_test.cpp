/*
 * Tests the last step of the wizard from the browser's side, with a scripted writer and a made-up
 * list of disks in place of real ones. A test scripts the status lines and the exit the writer
 * will leave, confirms the card, waits for the job to end and then searches the HTML of /result or
 * the redirects of the buttons. The script must be set before the confirmation, since that starts
 * the writer. Cases in a table share one app, so each round ends by choosing the card again, which
 * drops the finished job. Tests that look into the app's own state take its lock, because the
 * server uses that state too.
 */
#include <atomic>
#include <future>
#include <thread>

#include "app/wizard/wizard_test.h"
#include "disk/windows.h"
#include "image/compress_test.h"
#include "support/secure.h"

namespace kelvane::app::testing {
namespace {

// 1048576 bytes, which the pages show as 1.0 MB because sizes are given in decimal units.
constexpr std::int64_t imageSize = 1 << 20;

// Starts each test with a card and a verified image already chosen, so that a test begins at the
// confirmation.
class resultStep : public wizardTest {
 protected:
  void SetUp() override {
    // Must run first: choosing a card and an image needs the app, browser and disks of the base
    // fixture.
    wizardTest::SetUp();
    image_ = chooseCardAndImage(imageSize);
  }

  // The quit signal follows the quit page once that is out, a moment after the browser has it.
  bool quitSignalled() {
    // Polls up to 1000 times with 5 ms between, about five seconds in all, so a signal that never
    // comes fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !app_->quit.cancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return app_->quit.cancelled();
  }

  // Runs a write whose elevated writer leaves `lines` and exits with `exit`; the result page.
  answer writeWith(std::vector<statusRecord> lines, writerExit exit) {
    // Set before confirmCard, because the confirmed write starts the writer at once and it takes
    // its lines from this script.
    elevator_->script({{.lines = std::move(lines)}}, std::move(exit));
    confirmCard(card_);
    awaitResult();
    return browser_->get("/result");
  }

  // Kept for its checksum, which a scripted "ok" must repeat to be accepted, and for its files,
  // which one test uploads.
  signedImage image_;
};

// The lead for a refusal that was neither declined, manual nor cancelled; the table below expects
// it both without an elevator and for a writer that refused.
const char* const nothingWritten =
    "The writer checked the card and the image once more and stopped before it touched the card. "
    "The card is unchanged; the details say why.";
// The fixed warning in bold followed by the start of the fallback lead, which is what a record
// without a Failure gets.
const char* const notUsable =
    "<strong>Do not put this card into the box.</strong> The write did "
    "not finish or did not verify.";
const char* const refusedTitle = "<p class=\"refusal-title\">Refused. Nothing was written</p>";
const char* const failedTitle = "<p class=\"refusal-title\">Write failed</p>";
// A failed write is marked on step 4 and doesn't move on to step 5, so the step list agrees with
// the heading.
const char* const failedStep = "<li class=\"failed\" aria-current=\"step\">4. Write";
const char* const writeAgain = ">Write again</button>";
// Expected only with a manualError, the one error that brings a command; the other cases use it as
// a text that must be absent.
const char* const manualHint =
    "To write the card with administrator rights, run this in a "
    "terminal, and keep this app open until it finishes.";

// Runs each way a write can end and checks both what the page says and what it must not say. The
// exit code isn't enough for success: the case with the wrong checksum reports "ok" and exits with
// 0, yet has to end as a card that is not usable.
TEST_F(resultStep, EachOutcomeLeadsToItsPage) {
  // The lines of a writer that has already written 4096 bytes, so whatever line follows concerns a
  // touched card.
  std::vector<statusRecord> touched = {
      {.Kind = "started"},
      {.Kind = "checked", .Total = imageSize},
      {.Kind = "progress", .Phase = "write", .Done = 4096, .Total = imageSize}};
  // Works on a copy, so each case gets the same beginning with its own last line.
  auto withLast = [&](statusRecord last) {
    auto lines = touched;
    lines.push_back(std::move(last));
    return lines;
  };
  // Has quotes and backslashes on purpose: the page must show it escaped, hence html(command) in
  // the expected text.
  const std::string command = "tarrowind-kelvane.exe --write-elevated \"C:\\tmp\\plan.json\"";

  struct outcomeCase {
    std::string name;
    std::vector<statusRecord> lines;
    writerExit exit;
    // False takes the elevate function away for the round, so the write fails before a writer is
    // started.
    bool elevator = true;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {"declined",
       {},
       {.code = 0, .err = std::make_shared<declinedError>("the permission prompt was declined")},
       true,
       {refusedTitle,
        "the permission prompt was declined. Nothing was written; the card is unchanged",
        "<h1>Nothing was written", "<title>Nothing was written · Tarrowind Kelvane</title>",
        "You declined the permission prompt, so nothing was written. Press Write again and "
        "allow the write when you are asked.",
        failedStep, writeAgain, ">Start again</button>"},
       {manualHint, "<pre>", "error-banner", "aria-current=\"step\">5."}},
      {"no elevator",
       {},
       {},
       false,
       {refusedTitle,
        "could not start the writer with administrator rights: no way to start the writer. "
        "Nothing was written; the card is unchanged",
        "<h1>Nothing was written", nothingWritten},
       {manualHint}},
      {"refused before touching",
       {{.Kind = "started"}, {.Kind = "refused", .Message = "refused: the card changed"}},
       {.code = 2, .err = nullptr},
       true,
       {refusedTitle, "refused: the card changed", "<h1>Nothing was written", nothingWritten},
       {"Do not put this card"}},
      {"manual",
       {},
       {.code = -1, .err = std::make_shared<manualError>("no permission prompt", command)},
       true,
       {refusedTitle, "<h1>Nothing was written", manualHint, "<pre>" + html(command) + "</pre>",
        "Kelvane can&apos;t ask for administrator rights here. Run the command below, or press "
        "Write again."},
       {}},
      {"failed mid-write",
       withLast(
           {.Kind = "failed",
            .Message = "write failed at chunk 1; the card is incomplete and must not be used"}),
       {.code = 4, .err = nullptr},
       true,
       {failedTitle, "write failed at chunk 1; the card is incomplete and must not be used",
        "<h1>The card is not usable", "<title>The card is not usable · Tarrowind Kelvane</title>",
        notUsable, failedStep, writeAgain},
       {"Refused. Nothing was written", manualHint, "You cancelled"}},
      {"ok with the wrong checksum",
       withLast({.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = std::string(64, 'e')}),
       {.code = 0, .err = nullptr},
       true,
       {failedTitle, "is not the verified image; the card must not be used",
        "<h1>The card is not usable", notUsable},
       {"Card written and verified"}},
      {"ok",
       withLast({.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}),
       {.code = 0, .err = nullptr},
       true,
       {"<h1>Card written and verified",
        "Every byte was read back from the card and matches the signed image.", "Read-back result",
        "<h2 id=\"outcome-heading\">Written and verified in ",
        "<p class=\"size-big\">SD Reader · 67.1 MB</p>",
        "<summary>Read-back result: checksums and manifest</summary>",
        "SD Reader · <span class=\"mono\">" + html(card_.Path) + "</span>",
        "1.0 MB (1048576 bytes, 1 chunks)", "<dd class=\"mono\">" + image_.sha256 + "</dd>",
        "Eject the card before you take it out, then put it into the Tarrowind box.",
        ">Write another card</button>", ">Quit</button>"},
       {"data-refusal", "Start again", "Write again", "class=\"failed\""}},
  };
  for (auto& c : cases) {
    // The lines scripted for such a case are empty, as nothing will run them.
    if (!c.elevator)
      app_->d.elevate = nullptr;
    auto page = writeWith(c.lines, c.exit);
    EXPECT_EQ(page.status, 200) << c.name;
    for (const auto& text : c.shown) {
      EXPECT_TRUE(contains(page.body, text)) << c.name << ": " << text << "\n" << page.body;
    }
    for (const auto& text : c.hidden)
      EXPECT_FALSE(contains(page.body, text)) << c.name << ": " << text;
    // Only a verified write reaches the fifth step; refusals and failures stay at the fourth.
    EXPECT_TRUE(contains(page.body, c.name == "ok" ? "Step 5 of 5" : "Step 4 of 5")) << c.name;
    chooseCard(card_.Path);  // forgets the finished job
    // Put back after every round, because a case may have removed it and the next one needs a
    // writer again.
    app_->d.elevate = [elevator = elevator_](const std::string& planPath, const plan& p) {
      return elevator->run(planPath, p);
    };
  }
}

TEST_F(resultStep, TheDonePageShowsTheManifestOfTheVerifiedImage) {
  std::string manifest;
  {
    // Only the copy of the hash is made under the lock. It is released before the write, which
    // needs the same lock to show its result.
    std::lock_guard lock(app_->mu);
    manifest = app_->img->V->ManifestHash();
  }
  auto page = writeWith({{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}},
                        {.code = 0, .err = nullptr});
  EXPECT_TRUE(contains(page.body, "<dd class=\"mono\">" + manifest + "</dd>"));
  // The read-back checksum and the expected one are both shown.
  auto first = page.body.find(image_.sha256);
  // Must hold before the next search: with npos, first + 1 would wrap round to 0 and the search
  // would start over from the beginning.
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(page.body.find(image_.sha256, first + 1), std::string::npos);
}

// An image uploaded as a .img.zst, as it is published: checked whole, written as decompressed.
class compressedImage : public wizardTest {};

// A compressed image has two checksums, one for the archive and one for the bytes that reach the
// card. The test follows both from the upload to the done page and checks that neither appears
// under the other's label.
TEST_F(compressedImage, ShowsBothSizesAndEachChecksumWithItsLabel) {
  // The random half hardly compresses and the zeros shrink to almost nothing, so the archive stays
  // near 1.0 MB while the content is 2097152 bytes, shown as 2.1 MB. The two sizes can't be
  // confused on the page.
  std::string content = support::randomBytes(1 << 20) + std::string(1 << 20, '\0');
  std::string archive = files_->path("tarrowind.img.zst");
  image::fixture::pack(image::fixture::Packer::zstd, content, archive);
  // The signature is made over the archive, not over its content, since the archive is the file
  // that gets uploaded.
  releaseKey_->sign(archive, archive + ".minisig", "tarrowind image, compressed");
  // Hash of the archive, sent with the upload; the one below is of the content and is what the
  // writer must read back.
  const std::string shipped = image::fixture::sha256Hex(image::fixture::readFile(archive));
  const std::string written = image::fixture::sha256Hex(content);
  chooseCard(card_.Path);
  auto page = settle(browser_->upload(
      "/image",
      {{"image", image::fixture::readFile(archive), "tarrowind.img.zst", "application/zstd"},
       {"signature", image::fixture::readFile(archive + ".minisig"), "tarrowind.img.zst.minisig",
        "application/octet-stream"},
       {"sha256", shipped, "", ""}}));
  // Stops the test here if the image was not accepted, as no write could follow and the later
  // failures would only mislead.
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_TRUE(contains(page.body, "Image verified")) << page.body;
  EXPECT_TRUE(contains(page.body,
                       "zstd-compressed, 1.0 MB; 2.1 MB when written (2097152 bytes "
                       "when written)"))
      << page.body;
  EXPECT_TRUE(contains(page.body, "<dt>SHA-256 when written</dt><dd class=\"mono\">" + written));

  // The writer reports the decompressed size, 2 << 20 or 2097152 bytes, and the checksum of the
  // content. Reporting the archive's checksum would count as a wrong card.
  elevator_->script({{.lines = {{.Kind = "ok", .Bytes = 2 << 20, .Chunks = 1, .SHA256 = written}}}},
                    {.code = 0, .err = nullptr});
  confirmCard(card_);
  awaitResult();
  auto done = browser_->get("/result");
  EXPECT_TRUE(contains(done.body, "Card written and verified")) << done.body;
  EXPECT_TRUE(contains(done.body, "<dt>SHA-256 read back</dt><dd class=\"mono\">" + written));
  // Read back and expected carry the same value here, so the label is part of the text searched
  // for.
  EXPECT_TRUE(
      contains(done.body, "<dt>SHA-256 expected, as written</dt><dd class=\"mono\">" + written));
  EXPECT_TRUE(
      contains(done.body, "<dt>SHA-256 of the file as shipped</dt><dd class=\"mono\">" + shipped));
}

// The job is put in place by hand with neither result nor error. The page must not take the
// missing error for success: failureOf gets a null error and falls back to its general lead, and
// the details say "no verified result".
TEST_F(resultStep, AJobWithNeitherResultNorErrorIsNotUsable) {
  {
    // The server reads the job under this lock. The block ends before the request, which would
    // otherwise wait for the lock for ever.
    std::lock_guard lock(app_->mu);
    app_->job = std::make_shared<struct job>();
    app_->job->dev = card_;
    app_->job->finished = true;
  }
  auto page = browser_->get("/result");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, failedTitle));
  EXPECT_TRUE(contains(page.body, "<p data-refusal>no verified result</p>"));
  EXPECT_TRUE(contains(page.body, "<h1>The card is not usable"));
}

TEST_F(resultStep, ResetForgetsEverythingAndRemovesTheUpload) {
  // The image is sent as an upload so that the app makes a directory for it: one is counted before
  // the reset, none after it.
  auto parts = httplib::MultipartFormDataItems{
      {"image", image::fixture::readFile(image_.path), "card.img", ""},
      {"signature", image::fixture::readFile(image_.signature), "card.img.minisig", ""},
      {"sha256", image_.sha256, "", ""}};
  ASSERT_EQ(settle(browser_->upload("/image", parts)).status, 200);
  ASSERT_EQ(dirsIn("upload-").size(), 1u);
  EXPECT_EQ(browser_->post("/reset", {}).location, "/card");
  EXPECT_TRUE(dirsIn("upload-").empty());
  // With the job gone there is no result to show, so the page sends the browser back to the first
  // step.
  EXPECT_EQ(browser_->get("/result").location, "/card");
  // With two cards to choose from, none is picked: the one chosen before is forgotten.
  disks_->set({systemDisk(), card_, card(3, "Other Card", 64 << 20)});
  (void)browser_->get("/card");
  // A single card would be ticked by itself, as the test with the stack of cards shows, so only a
  // list of two can prove that the old choice is forgotten.
  EXPECT_FALSE(contains(browser_->get("/card").body, "checked"));
  std::lock_guard lock(app_->mu);
  EXPECT_FALSE(app_->dev);
  EXPECT_FALSE(app_->img);
  EXPECT_FALSE(app_->job);
}

// A cancel reads as a cancel: before the writer touched the card, and after.
TEST_F(resultStep, ACancelledWriteSaysSo) {
  // The two cases differ in what the writer had done by then. The refusal leaves the card
  // unchanged. The failure carries Failure "cancel", Card "wiped" and an offset of 96468992, which
  // is 23 chunks of 4194304 bytes and is shown as 96 MB.
  struct cancelCase {
    std::string name;
    std::vector<statusRecord> lines;
    int code;
    std::vector<std::string> shown;
  } cases[] = {
      {"before the card",
       {{.Kind = "started"}, {.Kind = "refused", .Message = "refused: cancelled"}},
       2,
       {"<h1>Nothing was written",
        "You cancelled the write before it began. The card is "
        "unchanged.",
        "<p class=\"refusal-title\">Cancelled by you</p>"}},
      {"during the write",
       {{.Kind = "started"},
        {.Kind = "progress", .Phase = "write", .Done = 4096, .Total = imageSize},
        {.Kind = "failed",
         .Phase = "write",
         .Total = 268435456,
         .Message = "cancel failed at chunk 23 (offset 96468992): cancelled before chunk 23: "
                    "context canceled; the card is incomplete and must not be used (its first "
                    "MiB was wiped)",
         .Failure = "cancel",
         .Offset = 96468992,
         .Card = "wiped"}},
       4,
       {"<h1>Write cancelled", "<title>Write cancelled · Tarrowind Kelvane</title>",
        "<strong>Do not put this card into the box.</strong> You cancelled the write. The card "
        "was wiped at its start and can&apos;t be used until it is written again.",
        "<p class=\"refusal-title\">Cancelled by you</p>",
        "<p data-refusal>Stopped at 96 MB of 268 MB. The card was wiped at its start and "
        "can&apos;t be used until it is written again.</p>"}},
  };
  for (const auto& c : cases) {
    // The first part of the script pauses after "started", which keeps the write running while the
    // cancel is posted; the second part is what the writer says once it goes on.
    elevator_->script({{.lines = {{.Kind = "started"}}, .pauseAfter = true}, {.lines = c.lines}},
                      {.code = c.code, .err = nullptr});
    confirmCard(card_);
    elevator_->awaitPause();
    // The cancel only asks the writer to stop, so the answer is the progress page; the result
    // exists after advance() and the writer's last line.
    EXPECT_EQ(browser_->post("/cancel", {}).location, "/progress");
    elevator_->advance();
    awaitResult();
    auto page = browser_->get("/result");
    // Some expected texts hold tags and entities and are found as they stand, others are plain and
    // may be found only once escaped, so either form will do.
    for (const auto& text : c.shown)
      EXPECT_TRUE(contains(page.body, html(text)) || contains(page.body, text))
          << c.name << ": " << text << "\n"
          << page.body;
    // These words are in the writer's own message, which the page must replace by the text from
    // cancelText.
    EXPECT_FALSE(contains(page.body, "context canceled")) << c.name;
    EXPECT_FALSE(contains(page.body, "Write failed")) << c.name;
    chooseCard(card_.Path);
  }
}

// A failed write says which failure it was, in people's words, with its own advice; the card's
// size comes from the card, the rest from the writer's fields.
TEST_F(resultStep, EachFailureKindSaysWhatHappened) {
  // Only the fields that choose the wording are given. The sizes also cover the rounding: 4194304
  // is shown as 4.2 MB and 12582912 as 13 MB, with one decimal below ten and none above. The last,
  // empty record names no failure and must get the general lead.
  struct kindCase {
    statusRecord failed;
    std::string lead;
  } cases[] = {
      {{.Total = 268435456, .Failure = "write", .Offset = 105000000},
       "The card reported a write error at 105 MB of 268 MB. The card may be worn out or locked"},
      {{.Total = 2000000000, .Failure = "mismatch", .Offset = 1200000000},
       "The card gave back different bytes at 1.2 GB. The card may be failing"},
      {{.Total = 12000000000, .Failure = "mismatch", .Offset = 8589934592, .Holds = 8589934592},
       "This card reports 64 GB but seems to hold only about 8.6 GB: it is probably counterfeit."},
      {{.Total = 12582912, .Failure = "read", .Offset = 4194304},
       "The card could not be read back at 4.2 MB of 13 MB."},
      {{.Total = 12582912, .Failure = "removed", .Offset = 4194304},
       "The card was removed during the write, or its reader was unplugged. Put it back"},
      {{}, "The write did not finish or did not verify."},
  };
  // Far larger than the fixture's card, because the counterfeit text appears only when the card
  // claims more than the 8589934592 bytes it holds.
  disk::Device big = card(2, "SD Reader", 64000000000);
  disks_->set({systemDisk(), big});
  chooseCard(big.Path);
  for (auto& c : cases) {
    c.failed.Kind = "failed";
    // The same in each case, so it can't be the source of the different leads; it must turn up in
    // the details instead.
    c.failed.Message = "the writer's own text";
    elevator_->script({{.lines = {{.Kind = "started"}, c.failed}}}, {.code = 4, .err = nullptr});
    confirmCard(big);
    awaitResult();
    auto page = browser_->get("/result");
    EXPECT_TRUE(contains(page.body, "<h1>The card is not usable")) << c.lead;
    // The leads in the table may be just the start of the page's sentence; the warning in front
    // pins down where the sentence begins.
    EXPECT_TRUE(
        contains(page.body, "<strong>Do not put this card into the box.</strong> " + html(c.lead)))
        << c.lead << "\n"
        << page.body;
    EXPECT_TRUE(contains(page.body, "<p data-refusal>the writer&apos;s own text</p>")) << c.lead;
    chooseCard(big.Path);
  }

  // A writer that ended without a final line: its state is unknown.
  elevator_->script({{.lines = {{.Kind = "started"}, {.Kind = "checked", .Total = imageSize}}}},
                    {.code = 137, .err = nullptr});
  // The last scripted line is "checked" and none names a failure, so the page can't take its words
  // from the writer and must admit that it doesn't know.
  confirmCard(big);
  awaitResult();
  EXPECT_TRUE(contains(browser_->get("/result").body,
                       "The writer stopped before it reported a result, so what is on the card "
                       "is unknown."));
}

// "Write again" keeps the card and the verified image, looks at the card afresh and asks for
// the confirmation once more.
TEST_F(resultStep, WriteAgainReturnsToTheConfirmationWithTheSameCardAndImage) {
  // The writer names no Failure here; "Write again" has to be offered all the same.
  auto failed = writeWith({{.Kind = "started"}, {.Kind = "failed", .Message = "write failed"}},
                          {.code = 4, .err = nullptr});
  ASSERT_TRUE(contains(failed.body, writeAgain));
  EXPECT_EQ(browser_->post("/again", {}).location, "/confirm");
  auto confirm = browser_->get("/confirm");
  EXPECT_EQ(confirm.status, 200);
  EXPECT_TRUE(contains(confirm.body, "name=\"confirm\" value=\"\""));  // typed afresh
  EXPECT_EQ(browser_->get("/result").location, "/card");               // the failure is gone
  EXPECT_EQ(verifications_, 1);                                        // not checked again

  // Proves that the kept image can really be written, not merely that the confirmation page opens.
  auto written =
      writeWith({{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}}, {});
  EXPECT_TRUE(contains(written.body, "Card written and verified"));

  // A card that is gone, or another in its place, is not written again.
  writeWith({{.Kind = "started"}, {.Kind = "failed", .Message = "write failed"}},
            {.code = 4, .err = nullptr});
  // Same number and name, but 32 MiB where the chosen card has 64, so the size alone must give the
  // change away.
  disks_->set({systemDisk(), card(2, "SD Reader", 32 << 20)});
  auto swapped = browser_->post("/again", {});
  EXPECT_EQ(swapped.status, 422);
  EXPECT_TRUE(contains(swapped.body, "The card in the reader is not the one you wrote"));
  // The refusal before left the failed job and the chosen card as they were, so the same request
  // can now be tried with an empty reader.
  disks_->set({systemDisk()});
  auto gone = browser_->post("/again", {});
  EXPECT_EQ(gone.status, 422);
  EXPECT_TRUE(contains(gone.body, "That card is no longer in the reader."));
}

// A stack of cards: after each card, "Write another card" keeps the verified image; the next card
// is picked in the list and confirmed, and the image is not checked again by the app.
TEST_F(resultStep, WriteAnotherCardKeepsTheImageForTheNextCards) {
  std::vector<disk::Device> cards = {card_};
  // n is the number of the next card to put in, not of the one being written: in the round with n
  // at 3 the first card is written, with n at 4 the second. The third is written after the loop.
  for (int n = 3; n <= 4; ++n) {
    auto page =
        writeWith({{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}}, {});
    ASSERT_TRUE(contains(page.body, "<h1>Card written and verified"));
    // The sentence changes from a single card to a count, so both forms are checked.
    EXPECT_TRUE(contains(page.body, n == 3 ? "This is the first card written in this session."
                                           : "2 cards written and verified in this session."));
    EXPECT_TRUE(contains(page.body, "action=\"" + html(app_->base) + "/next\""));
    EXPECT_TRUE(contains(page.body, ">Use a different image</button>"));
    EXPECT_EQ(browser_->post("/next", {}).location, "/card");
    // The finished job is dropped, otherwise the next card would be met by the result of the last
    // one.
    EXPECT_EQ(browser_->get("/result").location, "/card");

    // The written card is taken out and the next one put in.
    card_ = card(n, "SD Reader", 64 << 20);
    disks_->set({systemDisk(), card_});
    auto list = browser_->get("/card");
    // The only card in the list is ticked by itself, but it still has to be sent with the form,
    // which chooseCard does next.
    EXPECT_TRUE(contains(list.body, "value=\"" + html(card_.Path) + "\" required checked"));
    chooseCard(card_.Path);
    auto confirm = browser_->get("/confirm");
    EXPECT_EQ(confirm.status, 200);
    EXPECT_TRUE(contains(confirm.body, html(card_.Path)));
  }
  auto third =
      writeWith({{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}}, {});
  EXPECT_TRUE(contains(third.body, "3 cards written and verified in this session."));
  // Three writes with a single check of the image; this would be higher if "Write another card"
  // made the app verify it again.
  EXPECT_EQ(verifications_, 1);
  EXPECT_EQ(elevator_->runs(), 3);
  EXPECT_EQ(app_->written, 3);

  // "Use a different image" forgets the image: the next card goes to the image step.
  EXPECT_EQ(browser_->post("/reset", {}).location, "/card");
  chooseCard(card_.Path);
}

// Where the platform can let a card go without new rights, the done page offers to; the card is
// let go only while it is still the card that was written.
TEST_F(resultStep, EjectLetsTheWrittenCardGoOnlyWhileItIsInItsReader) {
  // Searched with its angle brackets, so that only the button matches and not the advice, which
  // begins with the same words.
  const std::string button = ">Eject the card</button>";
  const std::string advice =
      "Eject the card before you take it out, then put it into the Tarrowind box.";
  // The five cases cover a platform without an ejector, a success, a refusal by the ejector and
  // two where the card is no longer the one written. In those two the ejector must not even be
  // asked.
  struct ejectCase {
    std::string name;
    bool ejector;
    std::vector<disk::Device> disksAfterWrite;  // empty: unchanged
    support::Error refusal;                     // what the ejector answers
    bool asked;                                 // the ejector was asked
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {"no ejector", false, {}, nullptr, false, {advice}, {button, "Not ejected"}},
      {"ejected",
       true,
       {},
       nullptr,
       true,
       {"The card was ejected. Take it out and put it into the Tarrowind box."},
       {button, advice, "Not ejected"}},
      {"vetoed",
       true,
       {},
       disk::windowsEjectVeto(5, ""),
       true,
       {"Not ejected", html("a program still has it open; close the programs that show it"),
        button},
       {"The card was ejected."}},
      {"another card in the reader",
       true,
       {systemDisk(), card(2, "SD Reader", 32 << 20)},
       nullptr,
       false,
       {"Not ejected", "the card in the reader is not the one that was written", button},
       {"The card was ejected."}},
      {"taken out already",
       true,
       {systemDisk()},
       nullptr,
       false,
       {"Not ejected", "it is no longer in its reader"},
       {"The card was ejected."}},
  };
  for (const auto& c : cases) {
    // New in each round, and the ejector below refers to it, so the ejector has to be set anew
    // each round as well.
    std::vector<std::string> asked;
    app_->d.eject = nullptr;
    if (c.ejector) {
      app_->d.eject = [&](const std::string& path) {
        asked.push_back(path);
        return c.refusal;
      };
    }
    auto done =
        writeWith({{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}}, {});
    // The button depends on the ejector alone at this point, as each of these writes succeeds and
    // the disks are still unchanged.
    EXPECT_EQ(contains(done.body, button), c.ejector) << c.name;
    // Changed only after the write, which must still find the right card; the eject is what has to
    // notice the difference.
    if (!c.disksAfterWrite.empty())
      disks_->set(c.disksAfterWrite);

    // Success and refusal both lead back to /result, which then tells them apart, even without an
    // ejector.
    EXPECT_EQ(browser_->post("/eject", {}).location, "/result") << c.name;
    auto page = browser_->get("/result");
    // Comparing the whole list checks three things at once: whether the ejector was asked, that it
    // was asked once, and for which path.
    EXPECT_EQ(asked, c.asked ? std::vector{card_.Path} : std::vector<std::string>{}) << c.name;
    for (const auto& text : c.shown)
      EXPECT_TRUE(contains(page.body, text)) << c.name << ": " << text << "\n" << page.body;
    for (const auto& text : c.hidden)
      EXPECT_FALSE(contains(page.body, text)) << c.name << ": " << text;

    // The card goes back in before it is chosen, since the case may have emptied the reader or
    // changed the card.
    disks_->set({systemDisk(), card_});
    chooseCard(card_.Path);  // forgets the finished job
  }

  // A card that must not be used is not offered to be let go: it stays where it is noticed.
  int asked = 0;
  app_->d.eject = [&](const std::string&) {
    ++asked;
    return support::Error{};
  };
  // Another checksum than the image's, so the job finishes without a result. That must hide the
  // button and also stop a request sent without it.
  auto bad = writeWith(
      {{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = std::string(64, 'e')}}, {});
  EXPECT_FALSE(contains(bad.body, button));
  EXPECT_EQ(browser_->post("/eject", {}).location, "/result");
  EXPECT_EQ(asked, 0);
  // The ejector refers to the local counter and must not outlast it.
  app_->d.eject = nullptr;
}

// Neither quit nor reset may leave a running write behind: both are sent to the progress page
// until the write has ended, and the same quit then succeeds.
TEST_F(resultStep, QuitWaitsForTheWriteToEnd) {
  // The first part has no lines and only pauses, so the write is surely running when the two
  // requests arrive.
  elevator_->script(
      {{.pauseAfter = true},
       {.lines = {{.Kind = "ok", .Bytes = imageSize, .Chunks = 1, .SHA256 = image_.sha256}}}},
      {.code = 0, .err = nullptr});
  confirmCard(card_);
  elevator_->awaitPause();
  EXPECT_EQ(browser_->post("/quit", {}).location, "/progress");
  EXPECT_EQ(browser_->post("/reset", {}).location, "/progress");
  // The refused quit must not have signalled the stop either, which a redirect alone would not
  // show.
  EXPECT_FALSE(app_->quit.cancelled());

  elevator_->advance();
  awaitResult();
  auto page = browser_->post("/quit", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Tarrowind Kelvane has stopped"));
  EXPECT_TRUE(contains(page.body, "You can close this tab."));
  // The quit page is no step of the wizard, so the list of steps is left out.
  EXPECT_FALSE(contains(page.body, "class=\"steps\""));
  EXPECT_TRUE(quitSignalled());
}

// The stop ends the server; a stop signalled before the quit page went out could cut it off.
TEST_F(resultStep, QuitSignalsTheStopOnlyOnceItsPageIsOut) {
  std::promise<void> pageArrived;
  std::shared_future<void> arrived = pageArrived.get_future().share();
  // Set in the callback on whatever thread signals the quit and read by the test, hence atomic.
  std::atomic<bool> pageWasOut = false;
  // Registered before the request so that the signal can't be missed. The callback waits up to
  // five seconds for the page to have arrived; if the stop were signalled first and held the page
  // back, the wait would run out and leave the flag false.
  auto watch = app_->quit.onCancel(
      [&] { pageWasOut = arrived.wait_for(std::chrono::seconds(5)) == std::future_status::ready; });
  auto page = browser_->post("/quit", {});
  // Reached only once post() has returned, so the browser has the page by then.
  pageArrived.set_value();
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Tarrowind Kelvane has stopped"));
  // The flag means nothing before the signal: it starts as false and only the callback can set it
  // to true.
  EXPECT_TRUE(quitSignalled());
  // Drops the registration before the flag is read and before the locals the callback refers to
  // are gone.
  watch = {};
  EXPECT_TRUE(pageWasOut);
}

// The other half of the rule in quitApp: once the quit is accepted, a confirmation that comes late
// must not begin a write.
TEST_F(resultStep, NoWriteStartsOnceTheAppQuits) {
  ASSERT_EQ(browser_->post("/quit", {}).status, 200);
  // The right confirmation text for the chosen card, so a wrong entry can't be the reason for the
  // refusal.
  auto page = browser_->post("/confirm", {{"confirm", card_.ConfirmString()}});
  EXPECT_EQ(page.status, 409);
  EXPECT_TRUE(contains(page.body, "the program is quitting; nothing was written"));
  // The status alone would not prove it; without a job no write was started.
  EXPECT_FALSE(app_->job);
}

}  // namespace
}  // namespace kelvane::app::testing
