// The elevated writer's re-check of the card against the plan, before it looks at the image: a
// card of the same model and size is not the confirmed one when its identity differs.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/elevated/elevated.h"
#include "support/files.h"

namespace kelvane::app {
namespace {

class fixedDisks : public disk::Enumerator {
 public:
  explicit fixedDisks(std::vector<disk::Device> devices) : devices_(std::move(devices)) {}
  support::Result<std::vector<disk::Device>> All() override { return devices_; }

 private:
  std::vector<disk::Device> devices_;
};

disk::Device systemDisk() {
  disk::Device d;
  d.Path = R"(\\.\PhysicalDrive0)";
  d.Size = 512LL << 30;
  d.Model = "System SSD";
  d.System = true;
  d.SystemBecause = "holds the Windows directory";
  return d;
}

disk::Device reader(std::string identity) {
  disk::Device d;
  d.Path = R"(\\.\PhysicalDrive2)";
  d.Size = 31914983424;
  d.Model = "Generic- SD/MMC USB Device";
  d.Bus = "usb";
  d.Removable = true;
  d.Identity = std::move(identity);
  return d;
}

// The re-check's refusal for the card, or "" when it got past the card to the image (which
// this plan names nowhere).
std::string cardRefusal(const std::string& planned, const std::string& now) {
  deps d;
  d.enumerate = std::make_shared<fixedDisks>(std::vector{systemDisk(), reader(now)});
  const disk::Device card = reader(planned);
  plan p{.Version = planVersion,
         // Absolute on every platform, and never there: the re-check of the card comes first.
         .Image = support::fromPath(std::filesystem::temp_directory_path() / "kelvane-none" /
                                    "image.img"),
         .SHA256 = std::string(64, 'a'),
         .ImageSize = 4 << 20,
         .Device = card.Path,
         .Model = card.Model,
         .Size = card.Size,
         .Identity = planned,
         .Confirm = card.ConfirmString()};
  auto checked = recheckPlan(d, p, support::SourceFile::open);
  EXPECT_FALSE(checked);
  if (checked)
    return "accepted";
  if (checked.error().err->message().starts_with("cannot read image: "))
    return "";
  EXPECT_EQ(checked.error().code, exitRefused);
  return checked.error().err->message();
}

TEST(RecheckCard, AnotherMediumOfTheSameModelAndSizeIsRefused) {
  const std::string other =
      "the card in the reader is not the one you confirmed; nothing was written";
  struct Case {
    std::string planned, now, refusal;
  };
  const Case cases[] = {
      {"disk=2;serial=058F63666485", "disk=2;serial=058F63666485", ""},
      {"disk=2;serial=058F63666485", "disk=2;serial=0000000000B1", other},
      {"disk=2;serial=058F63666485", "", other},
      // A plan without an identity (from an app that could not read one) compares the rest.
      {"", "disk=2;serial=058F63666485", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cardRefusal(c.planned, c.now), c.refusal) << c.planned << " | " << c.now;
}

}  // namespace
}  // namespace kelvane::app
