#include "app/front/views.h"

#include <gtest/gtest.h>

namespace kelvane::app {
namespace {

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

TEST(ProgressView, NamesTheStageAndComputesTheFigures) {
  const struct {
    std::string stage;
    writer::Progress progress;
    int phaseN;
    const char* phaseName;
    bool hasNote;
    std::int64_t doneMiB, totMiB;
    int percent;
  } cases[] = {
      {"permission",
       {writer::Phase::write, 0, 0, 1000},
       0,
       "Waiting for permission",
       true,
       0,
       0,
       0},
      {"check",
       {writer::Phase::write, 0, 500, 1000},
       0,
       "Checking the card and image again",
       true,
       0,
       0,
       50},
      {"write",
       {writer::Phase::write, 1, 5 << 20, 10 << 20},
       1,
       "Writing the card",
       false,
       5,
       10,
       50},
      {"verify",
       {writer::Phase::verify, 0, 1048575, 3145728},
       2,
       "Reading back and comparing",
       false,
       0,
       3,
       33},
      {"write", {writer::Phase::write, 0, 0, 0}, 1, "Writing the card", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto info = progressView(c.stage, c.progress, true);
    EXPECT_EQ(info.PhaseN, c.phaseN);
    EXPECT_EQ(info.PhaseName, c.phaseName);
    EXPECT_EQ(!info.Note.empty(), c.hasNote);
    EXPECT_EQ(info.DoneMiB, c.doneMiB);
    EXPECT_EQ(info.TotMiB, c.totMiB);
    EXPECT_EQ(info.Percent, c.percent);
    EXPECT_EQ(info.Verify, c.progress.Phase == writer::Phase::verify);
    EXPECT_EQ(info.Done, c.progress.Done);
    EXPECT_EQ(info.Total, c.progress.Total);
    EXPECT_TRUE(info.Cancelling);
  }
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
  EXPECT_EQ(view.Confirm, "SD Card Reader:31914983424");
  EXPECT_FALSE(view.BootNote.empty());

  card.Model.clear();
  card.MountPoints.clear();
  card.HasBootPartition = false;
  view = devView(card);
  EXPECT_EQ(view.Confirm, "");  // nothing to type: the card cannot be confirmed
  EXPECT_EQ(view.Mounted, "");
  EXPECT_EQ(view.BootNote, "");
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
}

}  // namespace
}  // namespace kelvane::app
