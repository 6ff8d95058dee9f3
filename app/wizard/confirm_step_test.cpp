/*
 * Drives the confirm page over HTTP, from a fixture that has already chosen a card and a verified
 * image. Most tests then change the disks, the chosen card, the image or the typed text, post the
 * form, and check that the refusal is shown with the form still there and that no write began. The
 * last test lets one write start and holds it, to show that a second press is turned away.
 */
#include "app/wizard/wizard_test.h"

namespace kelvane::app::testing {
namespace {

class confirmStep : public wizardTest {
 protected:
  void SetUp() override {
    wizardTest::SetUp();
    // An image of 1048576 bytes on a card of 67108864 fits, so each test starts where /confirm
    // shows its form instead of redirecting to /card or /image.
    image_ = chooseCardAndImage(1 << 20);
  }

  // Takes the raw message and escapes it as the page does. It demands zero elevator runs and no
  // "write-" directory, so it can't be used once a test has started a write.
  void expectRefused(const answer& page, int status, const std::string& text) {
    EXPECT_EQ(page.status, status);
    EXPECT_TRUE(contains(page.body, "Refused. Nothing was written"));
    EXPECT_TRUE(contains(page.body, html(text))) << page.body;
    // The form stays, so that the user can try again.
    EXPECT_TRUE(contains(page.body, "Erase the card and write"));
    EXPECT_EQ(elevator_->runs(), 0);
    EXPECT_TRUE(dirsIn("write-").empty());
  }

  signedImage image_;
};

// Sizes are shown in decimal units beside the exact bytes: 67108864 bytes reads 67.1 MB. The text
// to type uses the exact number, because a rounded one could match cards of different sizes.
TEST_F(confirmStep, ShowsTheCardTheImageAndWhatToType) {
  auto page = browser_->get("/confirm");
  ASSERT_EQ(page.status, 200);
  for (std::string text :
       {"Step 3 of 5", "Everything on this card will be erased and replaced by the image.",
        "This card will be erased", "SD Reader · 67.1 MB", "67108864 bytes", "Connected by",
        "With this verified image", "1.0 MB (1048576 bytes)",
        "To confirm, type the card's model and exact size in bytes, separated "
        "by a colon:",
        "<code class=\"type-this\" id=\"confirm-text\">SD Reader:67108864</code>"}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
  EXPECT_TRUE(contains(page.body, html(card_.Path)));
  EXPECT_TRUE(contains(page.body, image_.sha256));
  EXPECT_FALSE(contains(page.body, "disabled"));
  EXPECT_FALSE(contains(page.body, "data-refusal"));
}

// Near misses: a space before or after, other letter case, one byte more, no colon, and nothing at
// all. The form leaves out "device" and "image", and confirmWrite skips those comparisons when
// they are empty, so the typed text is what gets refused.
TEST_F(confirmStep, RefusesATypedTextThatIsNotExactlyTheCard) {
  for (std::string typed : {" SD Reader:67108864", "SD Reader:67108864 ", "sd reader:67108864",
                            "SD Reader:67108865", "SD Reader 67108864", ""}) {
    auto page = browser_->post("/confirm", {{"confirm", typed}});
    // The expected message is taken from disk::Confirm itself; the assertion makes sure that it
    // does refuse this text.
    auto expected = disk::Confirm(typed, card_);
    ASSERT_TRUE(expected) << typed;
    expectRefused(page, 422, expected->message());
  }
}

// The typed text is right for the chosen card each time, so disk::Confirm passes and a later guard
// must refuse. The swapped card resolves but fails disk::Same, with 32 << 20 = 33554432 bytes; the
// absent one fails disk::Resolve; the mounted one fails disk::Writable. A refusal leaves the
// choice as it was, so the cases can share one fixture.
TEST_F(confirmStep, RefusesWhenTheCardChangedAfterItWasChosen) {
  disk::Device swapped = card_;
  swapped.Size = 32 << 20;
  disk::Device mounted = card_;
  mounted.MountPoints = {"G:"};
  struct change {
    std::vector<disk::Device> disks;
    std::string text;
  } changes[] = {
      {{systemDisk(), swapped},
       "device \\\\.\\PhysicalDrive2 changed since it was confirmed (now SD Reader, 33554432 "
       "bytes)"},
      {{systemDisk()}, "refused \\\\.\\PhysicalDrive2: not a whole disk this system enumerates"},
      {{systemDisk(), mounted},
       "refused \\\\.\\PhysicalDrive2 (SD Reader): has mounted volumes; eject or unmount them "
       "first: G:"},
  };
  for (const auto& [disks, text] : changes) {
    disks_->set(disks);
    expectRefused(browser_->post("/confirm", {{"confirm", card_.ConfirmString()}}), 422, text);
  }
}

// The twin has the same model and size, so its confirmation text equals that of the first card.
// Only the posted device path can tell which card the user was looking at.
TEST_F(confirmStep, TheCardThePageShowedMustStillBeTheChosenOne) {
  disk::Device twin = card(3, card_.Model, card_.Size);
  disks_->set({systemDisk(), card_, twin});
  ASSERT_TRUE(contains(browser_->get("/confirm").body,
                       "name=\"device\" value=\"" + html(card_.Path) + "\""));
  chooseCard(twin.Path);  // in another tab
  expectRefused(
      browser_->post("/confirm", {{"confirm", twin.ConfirmString()}, {"device", card_.Path}}), 422,
      "the chosen card is now \\\\.\\PhysicalDrive3, not \\\\.\\PhysicalDrive2 as "
      "this page showed; check it and confirm again");
  // The refusal comes before start is called, so no job may exist.
  EXPECT_FALSE(app_->job);
}

// Card and typed text are both right here; the posted sha256 is the only stale value. The
// comparison is by hash, and the new image's name serves only the message.
TEST_F(confirmStep, TheImageThePageShowedMustStillBeTheVerifiedOne) {
  auto shown = makeImage("shown.img", 1 << 20);
  chooseImage(shown);
  ASSERT_TRUE(
      contains(browser_->get("/confirm").body, "name=\"image\" value=\"" + shown.sha256 + "\""));
  auto other = makeImage("other.img", 1 << 20);
  chooseImage(other);  // in another tab
  expectRefused(browser_->post("/confirm", {{"confirm", card_.ConfirmString()},
                                            {"device", card_.Path},
                                            {"image", shown.sha256}}),
                422,
                "the verified image is now other.img (sha256 " + other.sha256 +
                    "), not the one this page showed; check it and confirm again");
  EXPECT_FALSE(app_->job);
}

TEST_F(confirmStep, ACardWithoutAModelCannotBeConfirmed) {
  disk::Device anonymous = card(3, "", 1 << 30);
  disks_->set({systemDisk(), card_, anonymous});
  chooseCard(anonymous.Path);
  auto page = browser_->get("/confirm");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body,
                       "This card reports no model, so it can't be confirmed. Use another card "
                       "reader."));
  EXPECT_TRUE(contains(page.body, "(no model reported) · 1.1 GB"));
  EXPECT_TRUE(contains(page.body, "disabled>Erase the card and write"));
  EXPECT_FALSE(contains(page.body, "name=\"confirm\""));
  // The page offers no field to type in, so this posts what the text would be with an empty model,
  // 1 << 30 = 1073741824 bytes. The server must refuse it without relying on the disabled button.
  expectRefused(browser_->post("/confirm", {{"confirm", ":1073741824"}}), 422,
                "device \\\\.\\PhysicalDrive3 reports no model, so it cannot be confirmed");
}

// The page runs writer::Check when it is opened and shows the refusal with status 200. The post
// gets through the card guards and is stopped by the same check, the last one in writeGuards: 512
// << 10 = 524288 bytes can't hold 1048576.
TEST_F(confirmStep, AnImageThatNoLongerFitsIsShownAndRefused) {
  disk::Device small = card(3, "Tiny Card", 512 << 10);
  disks_->set({systemDisk(), card_, small});
  chooseCard(small.Path);
  std::string refusal =
      "refused: device \\\\.\\PhysicalDrive3 is smaller than the image (524288 < 1048576 bytes)";
  auto page = browser_->get("/confirm");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, html(refusal)));
  EXPECT_TRUE(contains(page.body, "Erase the card and write"));
  expectRefused(browser_->post("/confirm", {{"confirm", small.ConfirmString()}}), 422, refusal);
}

TEST_F(confirmStep, SendsBackWithoutAVerifiedImageOrACard) {
  // The checksum does not match, so an image is chosen but has no verified result. The check must
  // be over before the next request, since /confirm redirects to /verify while one runs.
  auto wrong = settle(browser_->upload(
      "/image", {{"path", image_.path, "", ""}, {"sha256", std::string(64, '0'), "", ""}}));
  ASSERT_TRUE(contains(wrong.body, "Image refused")) << wrong.body;
  EXPECT_EQ(browser_->get("/confirm").location, "/image");
  EXPECT_EQ(browser_->post("/confirm", {{"confirm", card_.ConfirmString()}}).location, "/image");
  // After the reset both choices are gone. The card is tested first, so the answer is /card and
  // not /image.
  ASSERT_EQ(browser_->post("/reset", {}).location, "/card");
  EXPECT_EQ(browser_->get("/confirm").location, "/card");
  EXPECT_EQ(browser_->post("/confirm", {{"confirm", card_.ConfirmString()}}).location, "/card");
}

TEST_F(confirmStep, ASecondPressWhileTheFirstWriteRunsIsRefused) {
  elevator_->script({{.pauseAfter = true}}, {.code = 0, .err = nullptr});
  confirmCard(card_);
  // The first write is held unfinished here. The second post passes the guards, as the disks are
  // unchanged, and reaches start, which refuses it with 409 instead of 422.
  elevator_->awaitPause();
  auto second = browser_->post("/confirm", {{"confirm", card_.ConfirmString()}});
  EXPECT_EQ(second.status, 409);
  EXPECT_TRUE(
      contains(second.body, "a card is being written; wait for it to finish or cancel it first"));
  // One directory and one run belong to the first write; a second of either would mean that the
  // refused press had begun something.
  EXPECT_EQ(dirsIn("write-").size(), 1u);
  EXPECT_EQ(elevator_->runs(), 1);
}

}  // namespace
}  // namespace kelvane::app::testing
