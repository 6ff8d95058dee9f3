/*
 * Checks the figures and sentences the front pages show, mostly with tables of inputs and expected
 * strings: sizes, speeds, durations, job progress, wizard steps, cards and images. Times go in as
 * plain nanosecond counts, so nothing here reads a clock or sleeps. The pace tests follow one
 * chain: samples are gathered for each part, a speed is taken from them, and that speed prices the
 * bytes still to go.
 */
#include "app/front/views.h"

#include <gtest/gtest.h>

namespace kelvane::app {
namespace {

// Below a million the count is printed exactly; from there one decimal is shown. 1234567000000000
// stays in TB as 1234.6, and a negative count is printed in bytes like the small ones.
TEST(HumanSize, RoundsTheExactValueInDecimalUnits) {
  const struct {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {999999, "999999 bytes"},
      {1000000, "1.0 MB"},
      {1050000, "1.1 MB"},  // 1.05 lies just above the tie in binary
      {1250000, "1.2 MB"},  // an exact tie goes to the even digit
      {1350000, "1.4 MB"},
      {999949999, "999.9 MB"},
      {999999999, "1000.0 MB"},  // the unit is chosen before rounding
      {1000000000, "1.0 GB"},
      {31914983424, "31.9 GB"},
      {999999999999, "1000.0 GB"},
      {1000000000000, "1.0 TB"},
      {1234567000000000, "1234.6 TB"},
      {-1, "-1 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(humanSize(c.n), c.text) << c.n;
}

// Below ten of a unit one decimal is kept unless it is zero, and from ten up the number is whole:
// 8589934592 gives 8.6 GB, 63864569856 gives 64 GB. 9960000000 sits on the border: 9.96 rounds to
// 10.0 and has to read 10 GB.
TEST(RoughSize, RoundsForASentence) {
  struct {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},         {999999, "999999 bytes"},  {1000000, "1 MB"},
      {105000000, "105 MB"},  {268435456, "268 MB"},     {1200000000, "1.2 GB"},
      {8589934592, "8.6 GB"}, {9960000000, "10 GB"},     {64000000000, "64 GB"},
      {63864569856, "64 GB"}, {1500000000000, "1.5 TB"}, {8388608, "8.4 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roughSize(c.n), c.text) << c.n;
}

TEST(SpeedOf, IsTheBytesOverTheTime) {
  EXPECT_EQ(speedOf(268435456, 44'000'000'000), "6.1 MB/s");
  EXPECT_EQ(speedOf(2'000'000'000, 1'000'000'000), "2.0 GB/s");
  // 1048576 bytes in 10 ms would work out at about 105 MB/s, but so short a time must yield no
  // text.
  EXPECT_EQ(speedOf(1 << 20, 10'000'000), "") << "too quick to tell";
}

TEST(ProgressView, NamesTheStageAndTakesThePartsFigures) {
  const struct {
    std::string stage;
    writer::Progress progress;
    // 0 covers both stages before the write, 1 the write and 2 the read-back. The check reports
    // Phase::write as well, so the stage text, not the phase, tells them apart.
    int phaseN;
    const char* phaseName;
    bool hasNote;
    const char* done;
    const char* total;
  } cases[] = {
      {"permission",
       {writer::Phase::write, 0, 0, 1000},
       0,
       "Waiting for permission",
       true,
       "0 bytes",
       "1000 bytes"},
      {"check",
       {writer::Phase::write, 0, 500, 1000},
       0,
       "Checking the card and image again",
       true,
       "500 bytes",
       "1000 bytes"},
      {"write",
       {writer::Phase::write, 1, 5 << 20, 10 << 20},
       1,
       "Writing the card",
       false,
       "5.2 MB",
       "10.5 MB"},
      {"verify",
       {writer::Phase::verify, 0, 1048575, 3145728},
       2,
       "Reading back and comparing",
       false,
       "1.0 MB",
       "3.1 MB"},
      {"write",
       {writer::Phase::write, 0, 0, 0},
       1,
       "Writing the card",
       false,
       "0 bytes",
       "0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // 7 is the share of none of these parts (0, 50, 50, 33 and 0), so a view that mixed up the
    // job's percentage with the part's would fail.
    auto info = progressView(c.stage, c.progress, true, paceView{.Percent = 7});
    EXPECT_EQ(info.PhaseN, c.phaseN);
    EXPECT_EQ(info.PhaseName, c.phaseName);
    EXPECT_EQ(!info.Note.empty(), c.hasNote);
    EXPECT_EQ(info.DoneHuman, c.done);
    EXPECT_EQ(info.TotalHuman, c.total);
    EXPECT_EQ(info.Verify, c.progress.Phase == writer::Phase::verify);
    EXPECT_EQ(info.Pace.Percent, 7);
    EXPECT_TRUE(info.Cancelling);
    // The part's own share; the writer's check shows its figures once it reports any.
    auto total = c.progress.Total;
    // Whole-number division drops the fraction: 1048575 of 3145728 gives 33. A total of zero must
    // give 0 instead of a division by zero.
    EXPECT_EQ(info.PartPercent, total > 0 ? c.progress.Done * 100 / total : 0);
    EXPECT_EQ(info.CheckFigures, c.stage == "check");
  }
}

// The write and the read-back make one run of twice the image's bytes, so the percentage does
// not fall back when the read-back starts.
// Each part is priced at its own speed: the read-back at the write's, as an estimate, until it
// has a speed of its own. The percentage is of the whole job.
TEST(JobPace, PricesEachPartAtItsOwnSpeed) {
  constexpr std::int64_t s = 1'000'000'000;
  constexpr std::int64_t MB = 1'000'000;
  // The first of the recent samples also serves as the part's first, so the list must not be
  // empty: front() on an empty vector is undefined. The checking case passes an empty partSamples
  // instead.
  auto samples = [&](const std::string& part, std::vector<progressSample> recent,
                     double writeRate = 0) {
    partSamples p{.part = part, .recent = recent, .first = recent.front(), .writeRate = writeRate};
    return p;
  };
  // The job counts 200 MB, twice the image. Writing: 20 of 200 is 10%, and 180 MB left at 10 MB/s
  // takes 18 s. Reading back: 100 + 40 of 200 is 70%, and 60 MB left at 20 MB/s takes 3 s. A
  // single sample gives no speed to show, so there the 100 MB left is priced at the write's 10
  // MB/s, giving 10 s.
  const struct {
    const char* name;
    std::string stage;
    writer::Progress progress;
    partSamples pace;
    int percent;
    const char* speed;
    const char* left;
    bool estimate;
  } cases[] = {
      {"writing: the read-back at the write's speed",
       "write",
       {writer::Phase::write, 5, 20 * MB, 100 * MB},
       samples("write", {{0, 0}, {2 * s, 20 * MB}}),
       10,
       "10.0 MB/s",
       "18 s",
       true},
      {"reading back at its own speed",
       "verify",
       {writer::Phase::verify, 9, 40 * MB, 100 * MB},
       samples("verify", {{10 * s, 0}, {12 * s, 40 * MB}}, 10.0 * MB),
       70,
       "20.0 MB/s",
       "3 s",
       false},
      {"the read-back before its speed is known",
       "verify",
       {writer::Phase::verify, 0, 0, 100 * MB},
       samples("verify", {{10 * s, 0}}, 10.0 * MB),
       50,
       "",
       "10 s",
       true},
      {"checking", "check", {writer::Phase::write, 0, 0, 100 * MB}, {}, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t furthest = overallDone(c.stage, c.progress);
    auto pace = jobPace(c.stage, c.progress, furthest, 0, 12 * s, c.pace);
    EXPECT_EQ(pace.Percent, c.percent);
    EXPECT_EQ(pace.Speed, c.speed);
    EXPECT_EQ(pace.Left, c.left);
    EXPECT_EQ(pace.Estimate, c.estimate);
  }
}

// The write's average is 200 MB over its 20 s, 10 MB/s. It is neither the 15 MB/s of the last ten
// seconds nor stretched by the second that passes before the read-back's first sample.
TEST(SamplePart, MeasuresTheWriteOverItsWholeRunWhenItEnds) {
  constexpr std::int64_t s = 1'000'000'000;
  partSamples p;
  samplePart(p, "write", 0, 0);
  samplePart(p, "write", 10 * s, 50'000'000);
  samplePart(p, "write", 20 * s, 200'000'000);
  EXPECT_EQ(p.writeRate, 0);
  samplePart(p, "verify", 21 * s, 1000);
  EXPECT_DOUBLE_EQ(p.writeRate, 10'000'000);
  EXPECT_EQ(p.part, "verify");
  ASSERT_EQ(p.recent.size(), 1u);
  EXPECT_EQ(p.first.done, 1000);
}

TEST(OverallDone, CountsTheWriteThenTheReadBack) {
  const struct {
    std::string stage;
    writer::Progress progress;
    std::int64_t done;
  } cases[] = {
      {"permission", {writer::Phase::write, 0, 0, 1000}, 0},
      {"check", {writer::Phase::write, 0, 0, 1000}, 0},
      {"write", {writer::Phase::write, 2, 980, 1000}, 980},
      {"verify", {writer::Phase::verify, 0, 10, 1000}, 1010},
      {"verify", {writer::Phase::verify, 0, 1000, 1000}, 2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overallDone(c.stage, c.progress), c.done) << c.stage << " " << c.progress.Done;
  }
}

TEST(PaceOf, MeasuresTheSpeedOverTheLastSecondsAndTheTimeLeft) {
  constexpr std::int64_t s = 1'000'000'000;
  // The total is 100 MB throughout the table, so a million bytes is 1%. In the slow case 1036942
  // bytes in 2 s is 518471 a second, and the 98963058 left take 190.9 s, rounded up to 3 min 11 s.
  // In the long case 60 MB left at 10000 bytes a second is 6000 s, or 1 h 40 min.
  const struct {
    const char* name;
    std::vector<progressSample> recent;
    std::int64_t done;
    int percent;
    const char* speed;
    const char* elapsed;
    const char* left;
  } cases[] = {
      {"no sample yet", {}, 0, 0, "", "0 s", ""},
      {"one sample", {{10 * s, 0}}, 0, 0, "", "10 s", ""},
      {"too short to measure",
       {{10 * s, 0}, {10 * s + s / 2, 5'000'000}},
       5'000'000,
       5,
       "",
       "10 s",
       ""},
      {"nothing moved", {{10 * s, 7}, {13 * s, 7}}, 7, 0, "", "13 s", ""},
      {"steady", {{10 * s, 0}, {12 * s, 20'000'000}}, 20'000'000, 20, "10.0 MB/s", "12 s", "8 s"},
      {"a part of a second left counts as one",
       {{0, 0}, {2 * s, 3'000'000}},
       99'999'999,
       99,
       "1.5 MB/s",
       "2 s",
       "1 s"},
      {"slower than a MB/s",
       {{0, 0}, {2 * s, 1'036'942}},
       1'036'942,
       1,
       "0.5 MB/s",
       "2 s",
       "3 min 11 s"},
      {"long",
       {{0, 0}, {4000 * s, 40'000'000}},
       40'000'000,
       40,
       "under 0.1 MB/s",
       "1 h 06 min",
       "1 h 40 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t now = c.recent.empty() ? 0 : c.recent.back().at;
    auto pace = paceOf(c.done, 100'000'000, 0, now, c.recent);
    EXPECT_EQ(pace.Percent, c.percent);
    EXPECT_EQ(pace.Done, c.done);
    EXPECT_EQ(pace.Total, 100'000'000);
    EXPECT_EQ(pace.Speed, c.speed);
    EXPECT_EQ(pace.Elapsed, c.elapsed);
    EXPECT_EQ(pace.Left, c.left);
  }
  // Figures past the end are shown as the end.
  EXPECT_EQ(paceOf(150, 100, 0, 0, {}).Percent, 100);
  EXPECT_EQ(paceOf(5, 0, 0, 0, {}).Percent, 0);
}

TEST(AddSample, KeepsTheWindowAndOneSampleBeforeIt) {
  constexpr std::int64_t s = 1'000'000'000;
  std::vector<progressSample> recent;
  for (std::int64_t t : {0, 1, 2, 3, 4, 5, 6, 7, 8})
    addSample(recent, t * s, t * 100);
  std::vector<std::int64_t> kept;
  for (const auto& sample : recent)
    kept.push_back(sample.at / s);
  // At 8 s the window reaches back over the samples from 3 s on; the one at 2 s is kept as the
  // point just before it, and those at 0 and 1 s are gone.
  EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8}));

  addSample(recent, 60 * s, 6000);  // after a pause: the one before stays, to measure from
  // A speed needs two samples, so a long pause must not leave the new one alone. These two span 52
  // s.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.front().at, 8 * s);
}

// The smaller unit is padded to two digits, and from an hour up the seconds are dropped: 7384 s is
// 2 h 3 min 4 s and reads 2 h 03 min. A negative time reads as zero.
TEST(DurationText, ReadsAsPeopleSayIt) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0 s"},
               {59, "59 s"},
               {60, "1 min 00 s"},
               {65, "1 min 05 s"},
               {3599, "59 min 59 s"},
               {3600, "1 h 00 min"},
               {7384, "2 h 03 min"},
               {-5, "0 s"}};
  for (const auto& c : cases)
    EXPECT_EQ(durationText(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST(StartView, MarksTheStepsBeforeAtAndAfterTheCurrentOne) {
  auto v = startView("Confirm the card", 3, "/T", nullptr);
  ASSERT_EQ(v.Steps.size(), 5u);
  const char* classes[] = {"done", "done", "current", "", ""};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(v.Steps[i].N, i + 1);
    EXPECT_EQ(v.Steps[i].Name, stepNames[i]);
    EXPECT_EQ(v.Steps[i].Class, classes[i]);
  }
  EXPECT_EQ(v.Title, "Confirm the card");
  EXPECT_EQ(v.Base, "/T");
  EXPECT_EQ(v.KeyWarning, "");

  auto quit = startView("Stopped", 0, "/T", support::errorf("no release key pinned"));
  EXPECT_TRUE(quit.Steps.empty());
  EXPECT_EQ(quit.KeyWarning, "no release key pinned");

  auto failed = startView("The card is not usable", 4, "/T", nullptr);
  // The step has to be current before markFailed runs: it changes the view in place, turning step
  // 4 from current to failed and leaving the others as they were.
  markFailed(failed);
  const char* afterFailure[] = {"done", "done", "done", "failed", ""};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(failed.Steps[i].Class, afterFailure[i]) << i;
}

TEST(DevView, CopiesTheDiskAndDerivesWhatPeopleRead) {
  disk::Device card;
  card.Path = "\\\\.\\PhysicalDrive2";
  card.Model = "SD Card Reader";
  card.Bus = "usb";
  card.Size = 31914983424;
  card.MountPoints = {"E:", "F:"};
  card.HasBootPartition = true;
  auto view = devView(card);
  EXPECT_EQ(view.Path, card.Path);
  EXPECT_EQ(view.Human, "31.9 GB");
  EXPECT_EQ(view.Mounted, "E:, F:");
  EXPECT_EQ(view.Unavailable, "In use: open at E:, F:. Eject it first, then press Look again.");
  // Confirm holds the exact byte count, not the rounded 31.9 GB, so two cards that look alike in
  // size still differ here.
  EXPECT_EQ(view.Confirm, "SD Card Reader:31914983424");
  EXPECT_EQ(view.Bus, "USB");
  EXPECT_FALSE(view.BootNote.empty());
  EXPECT_EQ(view.MountNote, "");

  // Where the writer unmounts the card itself, the card is offered with its mounts named.
  card.MountPoints = {"/media/anna/BOOT", "/media/anna/root"};
  // With this flag set, mounts no longer make the card unavailable; they only produce a note.
  card.UnmountedByWriter = true;
  view = devView(card);
  EXPECT_EQ(view.Unavailable, "");
  EXPECT_EQ(view.MountNote,
            "mounted at /media/anna/BOOT, /media/anna/root; it will be unmounted for the write");

  card.Model.clear();
  card.MountPoints.clear();
  card.HasBootPartition = false;
  view = devView(card);
  EXPECT_EQ(view.Confirm, "");  // nothing to type: the card cannot be confirmed
  EXPECT_EQ(view.Mounted, "");
  EXPECT_EQ(view.Unavailable, "");
  EXPECT_EQ(view.BootNote, "");
}

// The names sd and mmc share one text, and an empty bus stays empty.
TEST(BusName, NamesTheBusAsPeopleKnowIt) {
  const struct {
    const char* bus;
    const char* name;
  } cases[] = {{"sd", "SD card slot"}, {"SD", "SD card slot"}, {"mmc", "SD card slot"},
               {"usb", "USB"},         {"scsi", "SCSI"},       {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(busName(c.bus), c.name) << c.bus;
}

TEST(ImgView, ShowsVerificationOnlyWhenThereIsOne) {
  EXPECT_FALSE(imgView(nullptr));

  imageState typed;
  typed.Path = "C:\\images\\box.img";
  typed.Name = "box.img";
  auto view = imgView(&typed);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Name, "box.img");
  EXPECT_FALSE(view->Uploaded);
  EXPECT_FALSE(view->Verified);
  EXPECT_EQ(view->SHA256, "");

  // Kept as a shared pointer that the test can still write through: the later changes to Format
  // and the written sizes reach uploaded.V without assigning it again.
  auto verified = std::make_shared<image::Verified>();
  verified->Size = 1000000;
  verified->SHA256 = std::string(64, 'a');
  verified->SignatureFormat = "minisign";
  verified->KeyID = "0123456789ABCDEF";
  verified->TrustedComment = "timestamp:1";
  imageState uploaded = typed;
  uploaded.Path = "/tmp/u/image.img";
  uploaded.UploadDir = "/tmp/u";
  uploaded.V = verified;
  view = imgView(&uploaded);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Uploaded);
  EXPECT_TRUE(view->Verified);
  EXPECT_EQ(view->Human, "1.0 MB");
  EXPECT_EQ(view->KeyID, "0123456789ABCDEF");
  EXPECT_EQ(view->Manifest, verified->ManifestHash());
  EXPECT_FALSE(view->Compressed);
  EXPECT_EQ(view->Packed, "");

  // A compressed image: both sizes, and the SHA-256 as written beside the file's.
  verified->Format = "xz";
  verified->WrittenSize = 3900000000;
  verified->WrittenSHA256 = std::string(64, 'c');
  view = imgView(&uploaded);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Compressed);
  EXPECT_EQ(view->Packed, "xz-compressed, 1.0 MB; 3.9 GB when written");
  EXPECT_EQ(view->WrittenSize, 3900000000);
  EXPECT_EQ(view->WrittenSHA256, std::string(64, 'c'));
  EXPECT_EQ(view->SHA256, std::string(64, 'a'));
}

}  // namespace
}  // namespace kelvane::app
