/*
 * Drives the image check through the wizard's pages while the check is held open, so what a
 * running check shows and holds back can be looked at without a race. The hook set in startHeld()
 * reports fixed figures, signals `held_` and then polls until the check's own context or
 * `release_` is cancelled. Each test holds a check this way, then releases it or stops it through
 * a page. It waits for the check to end before it looks at what the check left behind.
 */
#include <thread>

#include "app/wizard/wizard.h"
#include "app/wizard/wizard_test.h"
#include "support/files.h"

namespace kelvane::app::testing {
namespace {

using namespace std::chrono_literals;

// A check held just before it reads the image, having reported how far it has come.
class imageCheck : public wizardTest {
 protected:
  // A card has to be chosen first: without one, a posted image only leads to /card and no check
  // starts.
  void SetUp() override {
    wizardTest::SetUp();
    chooseCard(card_.Path);
    image_ = makeImage("tarrowind.img", 1 << 20);
  }
  // The release comes before the base teardown. A test that stopped at a failed assertion may
  // leave the check held, and its loop ends only when one of the two contexts is cancelled.
  void TearDown() override {
    release_.cancel();
    wizardTest::TearDown();
  }

  // Uploads the image and waits until its check is held.
  void startHeld() {
    // The report goes before `held_`, so the figures are in place once startHeld() returns. The
    // loop also watches the check's own context, which lets a cancel or a reset end a held check
    // without `release_`.
    beforeVerify_ = [this](const image::ReadWatch& watch) {
      watch.report(30'000'000, 60'000'000);
      held_.cancel();
      while (!watch.ctx.cancelled() && !release_.cancelled())
        std::this_thread::sleep_for(1ms);
    };
    auto posted =
        browser_->upload("/image", {{"image", image::fixture::readFile(image_.path),
                                     "tarrowind.img", "application/octet-stream"},
                                    {"signature", image::fixture::readFile(image_.signature),
                                     "tarrowind.img.minisig", "application/octet-stream"},
                                    {"sha256", image_.sha256, "", ""}});
    ASSERT_EQ(posted.status, 303) << posted.body;
    ASSERT_EQ(posted.location, "/verify");
    // The wait has a limit, so a check that does not reach the hook fails the test instead of
    // hanging it.
    ASSERT_TRUE(held_.waitFor(30s));
  }

  signedImage image_;
  support::Context held_;     // the check has reported and waits
  support::Context release_;  // lets it go on
};

TEST_F(imageCheck, ShowsHowFarTheCheckHasComeWhileOtherPagesAnswer) {
  startHeld();
  auto page = browser_->getLive("/verify", 2);
  EXPECT_EQ(page.status, 200);
  // The figures are those of the held report, not of the 1 MiB image: 30,000,000 of 60,000,000
  // bytes is 50%, and sizes are shown in decimal megabytes.
  for (const char* text : {
           "<title>Checking the image · Tarrowind Kelvane</title>",
           "The checksum and the signature of <strong>tarrowind.img</strong> are being checked.",
           ">Cancel</button>",
           "<progress value=\"30000000\" max=\"60000000\" aria-label=\"Checked\">50%</progress>",
           "<dd>30.0 MB of 60.0 MB</dd>",
       }) {
    EXPECT_TRUE(contains(page.body, text)) << text << "\n" << page.body;
  }
  EXPECT_FALSE(contains(page.body, "http-equiv"));
  // The check runs on its own: other pages answer meanwhile, and the steps that need its result
  // send the user to it.
  EXPECT_EQ(browser_->get("/card").status, 200);
  EXPECT_EQ(browser_->get("/image").location, "/verify");
  EXPECT_EQ(browser_->get("/confirm").location, "/verify");

  // Once released, the check stores its verified image, which opens the confirm step that
  // redirected before.
  release_.cancel();
  awaitCheck();
  auto done = browser_->get("/image");
  EXPECT_TRUE(contains(done.body, "Image verified")) << done.body;
  EXPECT_EQ(browser_->get("/confirm").status, 200);
}

TEST_F(imageCheck, ASecondPressStartsNoSecondCheck) {
  startHeld();
  // chooseImage() looks for a running check before it reads the form, so this second form is not
  // even parsed.
  auto again = browser_->upload("/image",
                                {{"path", image_.path, "", ""}, {"sha256", image_.sha256, "", ""}});
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.location, "/verify");
  // The count is one while the first check is held and must still be one after it ends, which
  // shows that the second press was not put off until later.
  EXPECT_EQ(verifications_, 1);
  EXPECT_EQ(dirsIn("upload-").size(), 1u);  // the first press's upload only
  release_.cancel();
  awaitCheck();
  EXPECT_EQ(verifications_, 1);
}

TEST_F(imageCheck, ACancelledCheckChangesNothing) {
  // An image stored beforehand gives the cancelled check something that it could wrongly replace.
  chooseImage(makeImage("before.img", 1 << 20));
  startHeld();
  EXPECT_EQ(browser_->post("/verify/cancel", {}).location, "/verify");
  awaitCheck();
  auto page = browser_->get("/image");
  EXPECT_TRUE(contains(page.body, "<dd>before.img</dd>")) << page.body;
  EXPECT_FALSE(contains(page.body, "Image refused"));
  // runCheck() removes the upload of a check whose result is not stored.
  EXPECT_TRUE(dirsIn("upload-").empty());
  // With no check left, a cancel does nothing and still leads to /verify, which sends the user on
  // to /image.
  EXPECT_EQ(browser_->post("/verify/cancel", {}).location, "/verify");
  EXPECT_EQ(browser_->get("/verify").location, "/image");
}

TEST_F(imageCheck, AFreshStartStopsTheCheck) {
  startHeld();
  EXPECT_EQ(browser_->post("/reset", {}).location, "/card");
  // The app lets go of the check at once, while its task may still be ending. The upload directory
  // is removed before the task counts as done, so it can be looked for only after the wait below.
  EXPECT_EQ(browser_->get("/verify").location, "/image");
  app_->jobs.wait();  // the check has ended
  EXPECT_TRUE(dirsIn("upload-").empty());
  EXPECT_EQ(browser_->get("/image").location, "/card");
}

}  // namespace
}  // namespace kelvane::app::testing
