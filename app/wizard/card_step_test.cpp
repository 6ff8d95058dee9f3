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
  // The one card that can be used is picked for the user.
  EXPECT_TRUE(contains(page.body, checkedChoice(card_)));
  EXPECT_EQ(page.body.find("checked"), page.body.rfind("checked"));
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
  // Beside another card, so that neither is picked for being the only one.
  disks_->set({systemDisk(), bigger, card(3, "Other Card", 64 << 20)});
  (void)browser_->get("/card");  // both are new only on their first list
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

// Whoever writes one card after another is pointed at the card just put in: a lone card is
// picked, and a card that was not in the last list is marked new (and picked when it is the only
// new one that can be used).
TEST_F(cardStep, PicksALoneCardAndMarksACardPutInSinceTheLastList) {
  const std::string newMark = "<span class=\"new-card\">New";
  auto page = browser_->get("/card");
  EXPECT_TRUE(contains(page.body, checkedChoice(card_)));
  EXPECT_FALSE(contains(page.body, newMark));  // the first list has nothing to compare with

  disk::Device second = card(3, "Second Card", 64 << 20);
  disk::Device inUse = card(4, "Mounted Card", 64 << 20);
  inUse.MountPoints = {"E:"};
  disks_->set({systemDisk(), card_, second, inUse});
  page = browser_->get("/card");
  EXPECT_TRUE(contains(page.body, checkedChoice(second)));
  EXPECT_FALSE(contains(page.body, checkedChoice(card_)));
  // Both new cards are marked; the one that can be used is picked.
  EXPECT_LT(page.body.find("Second Card"), page.body.find(newMark));
  EXPECT_LT(page.body.find("Mounted Card"), page.body.rfind(newMark));
  EXPECT_GT(page.body.find("Mounted Card"), page.body.find(newMark));

  // Looked at again, nothing is new and two cards can be used: none is picked for the user.
  page = browser_->get("/card");
  EXPECT_FALSE(contains(page.body, newMark));
  EXPECT_FALSE(contains(page.body, "required checked"));

  // A card taken out and put back (another identity) counts as new.
  disk::Device back = second;
  back.Identity = "diskseq:9";
  disks_->set({systemDisk(), card_, back});
  EXPECT_TRUE(contains(browser_->get("/card").body, checkedChoice(back)));
}

// On Linux the writer unmounts the card itself: a mounted card is offered and chosen, and the
// confirm page names its mounts.
TEST_F(cardStep, AMountedCardThatTheWriterUnmountsIsOffered) {
  disk::Device mounted = card(3, "Mounted Card", 64 << 20);
  mounted.MountPoints = {"/media/anna/BOOT"};
  mounted.UnmountedByWriter = true;
  disks_->set({systemDisk(), mounted});
  auto page = browser_->get("/card");
  EXPECT_TRUE(contains(page.body, checkedChoice(mounted)));
  EXPECT_TRUE(contains(page.body,
                       "<span class=\"detail\">mounted at /media/anna/BOOT; it will be "
                       "unmounted for the write</span>"));
  chooseCard(mounted.Path);
  chooseImage(makeImage("card.img", 1 << 20));
  auto confirm = browser_->get("/confirm");
  EXPECT_TRUE(contains(confirm.body,
                       "<dt>Mounted at</dt><dd>/media/anna/BOOT: these are "
                       "unmounted for the write"));
  confirmCard(mounted);  // the guards let it pass
  awaitResult();
}

// A card chosen while a verified image fits it goes straight to the confirmation.
TEST_F(cardStep, AVerifiedImageThatFitsLeadsStraightToTheConfirmation) {
  auto image = makeImage("card.img", 1 << 20);
  disk::Device small = card(3, "Tiny Card", 512 << 10);
  disks_->set({systemDisk(), card_, small});
  EXPECT_EQ(browser_->post("/card", {{"device", card_.Path}}).location, "/image");
  chooseImage(image);
  EXPECT_EQ(browser_->post("/card", {{"device", small.Path}}).location, "/image");
  EXPECT_EQ(browser_->post("/card", {{"device", card_.Path}}).location, "/confirm");
}

}  // namespace
}  // namespace kelvane::app::testing
