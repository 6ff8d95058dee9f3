#include "app/wizard/wizard_test.h"

namespace kelvane::app::testing {
namespace {

using cardStep = wizardTest;

// The radio choice of a card, as the page writes it when the card is pre-checked.
std::string checkedChoice(const disk::Device& device) {
  return "value=\"" + html(device.Path) + "\" required checked";
}

TEST_F(cardStep, WithoutACardOffersToLookAgainAndToQuit) {
  disks_->set({systemDisk()});
  auto page = browser_->get("/card");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "No SD card found"));
  EXPECT_TRUE(
      contains(page.body, "Put the card into the card reader, wait a moment, then look again."));
  EXPECT_TRUE(contains(page.body, "Look again"));
  EXPECT_FALSE(contains(page.body, "Use this card"));
  EXPECT_TRUE(contains(page.body, "/quit\">"));
  EXPECT_TRUE(contains(page.body, ">Quit</button>"));
}

TEST_F(cardStep, AFailedEnumerationShowsItsErrorInsteadOfTheList) {
  disks_->failWith(support::errorf("powershell exited with code 1"));
  auto page = browser_->get("/card");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Cannot list the disks"));
  EXPECT_TRUE(contains(page.body, "cannot enumerate disks: powershell exited with code 1"));
  EXPECT_TRUE(contains(page.body, "Try again"));
  EXPECT_FALSE(contains(page.body, "No SD card found"));
  EXPECT_FALSE(contains(page.body, "This disk can&apos;t be used"));
}

TEST_F(cardStep, ListsOnlyEligibleCardsWithTheirDetails) {
  disk::Device mounted = card(3, "", 31'914'983'424);
  mounted.MountPoints = {"E:", "F:"};
  mounted.HasBootPartition = true;
  disk::Device readOnly = card(4, "Locked Card", 1 << 30);
  readOnly.ReadOnly = true;
  disks_->set({systemDisk(), card_, mounted, readOnly});
  auto page = browser_->get("/card");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "SD Reader"));
  EXPECT_TRUE(contains(page.body, "(no model reported)"));
  EXPECT_TRUE(contains(page.body, html(mounted.Path) + "</span> · USB</span>"));
  EXPECT_TRUE(contains(page.body, "This card already has a boot partition from an earlier image."));
  EXPECT_TRUE(contains(page.body, "31.9 GB"));
  EXPECT_FALSE(contains(page.body, "Locked Card"));
  EXPECT_FALSE(contains(page.body, "Internal NVMe"));
  EXPECT_TRUE(contains(page.body, "Use this card"));
  EXPECT_FALSE(contains(page.body, "checked"));
  // A card in use is shown as unavailable before anyone picks it, with why and what to do.
  EXPECT_TRUE(contains(page.body, "<label class=\"pick unavailable\">"));
  EXPECT_TRUE(contains(page.body, "value=\"" + html(mounted.Path) +
                                      "\" required disabled aria-describedby=\"why-2\">"));
  EXPECT_TRUE(contains(page.body,
                       "<span class=\"detail why\" id=\"why-2\">In use: open at E:, "
                       "F:. Eject it first, then press Look again.</span>"));

  // With no card to choose from, there is nothing to submit.
  disks_->set({systemDisk(), mounted});
  EXPECT_TRUE(contains(browser_->get("/card").body,
                       "<button type=\"submit\" class=\"button button-primary\" disabled>"));
}

TEST_F(cardStep, RefusesACardThatCannotBeWrittenAndKeepsTheChoice) {
  chooseCard(card_.Path);
  disk::Device mounted = card(3, "Mounted Card", 1 << 30);
  mounted.MountPoints = {"E:"};
  disk::Device readOnly = card(4, "Locked Card", 1 << 30);
  readOnly.ReadOnly = true;
  disks_->set({systemDisk(), card_, mounted, readOnly});

  struct refusal {
    std::string device;
    std::string text;
  } refusals[] = {
      {"", "refused : not a whole disk this system enumerates: empty path"},
      {"\\\\.\\PhysicalDrive9",
       "refused \\\\.\\PhysicalDrive9: not a whole disk this system enumerates"},
      {systemDisk().Path,
       "refused \\\\.\\PhysicalDrive0 (Internal NVMe): holds the running system"},
      {readOnly.Path, "refused \\\\.\\PhysicalDrive4 (Locked Card): medium is write protected"},
      {mounted.Path,
       "refused \\\\.\\PhysicalDrive3 (Mounted Card): has mounted volumes; eject or unmount them "
       "first: E:"},
  };
  for (const auto& [device, text] : refusals) {
    auto page = browser_->post("/card", {{"device", device}});
    EXPECT_EQ(page.status, 422) << device;
    EXPECT_TRUE(contains(page.body, "This disk can&apos;t be used")) << device;
    EXPECT_TRUE(contains(page.body, html(text))) << device << "\n" << page.body;
    // The refused page is the whole card page again, with the choice still standing.
    EXPECT_TRUE(contains(page.body, checkedChoice(card_))) << device;
  }
  EXPECT_EQ(browser_->get("/image").status, 200);
}

TEST_F(cardStep, AnUnreadableFormIsRefusedWith400) {
  auto page = browser_->post("/card", {{"device", std::string(70000, 'x')}});
  EXPECT_EQ(page.status, 400);
  EXPECT_TRUE(contains(page.body, "cannot read the form: "));
}

TEST_F(cardStep, PreChecksTheChosenCardOnlyWhileItIsTheSameCard) {
  chooseCard(card_.Path);
  EXPECT_TRUE(contains(browser_->get("/card").body, checkedChoice(card_)));
  disk::Device bigger = card_;
  bigger.Size *= 2;
  disks_->set({systemDisk(), bigger});
  auto page = browser_->get("/card");
  EXPECT_TRUE(contains(page.body, html(bigger.Path)));
  EXPECT_FALSE(contains(page.body, "checked"));
}

TEST_F(cardStep, ASecondCardKeepsTheImageAndChecksItAgain) {
  auto image = makeImage("big.img", 1 << 20);
  disk::Device small = card(3, "Tiny Card", 512 << 10);
  disks_->set({systemDisk(), card_, small});
  chooseCard(card_.Path);
  chooseImage(image);

  chooseCard(small.Path);
  auto page = browser_->get("/image");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Tiny Card"));
  EXPECT_TRUE(contains(page.body, "Image refused"));
  EXPECT_TRUE(contains(page.body, html("refused: device \\\\.\\PhysicalDrive3 is smaller than the "
                                       "image (524288 < 1048576 bytes)")));
  EXPECT_FALSE(contains(page.body, "Image verified"));
  EXPECT_FALSE(contains(page.body, "Continue"));

  chooseCard(card_.Path);
  page = browser_->get("/image");
  EXPECT_TRUE(contains(page.body, "Image verified"));
  EXPECT_TRUE(contains(page.body, "Continue"));
}

TEST_F(cardStep, AChoiceWhileAWriteRunsIsRefusedAndAFinishedWriteIsForgotten) {
  auto image = makeImage("card.img", 1 << 20);
  chooseCard(card_.Path);
  chooseImage(image);
  elevator_->script(
      {{.pauseAfter = true}},
      {.code = 0, .err = std::make_shared<declinedError>("the permission prompt was declined")});
  confirmCard(card_);
  elevator_->awaitPause();

  EXPECT_EQ(browser_->get("/card").location, "/progress");
  auto busy = browser_->post("/card", {{"device", card_.Path}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_TRUE(
      contains(busy.body, "a card is being written; wait for it to finish or cancel it first"));

  elevator_->advance();
  awaitResult();
  EXPECT_EQ(browser_->get("/result").status, 200);
  chooseCard(card_.Path);
  EXPECT_EQ(browser_->get("/result").location, "/card");
  // The image stays chosen.
  EXPECT_EQ(browser_->get("/confirm").status, 200);
}

}  // namespace
}  // namespace kelvane::app::testing
