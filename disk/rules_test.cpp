/*
 * Runs the disk rules against made-up records and a fake enumerator, so no real disk is involved.
 * The helpers systemDisk and card build a refused and an accepted baseline, and the tests change
 * just the fields they are about. Errors are unpacked to their concrete type to compare reason and
 * detail, and many messages are compared in full. Paths use the Windows spelling throughout;
 * canonicalPath applies the Windows rules to text without a leading slash, so the same
 * expectations hold on Linux.
 */
#include <gtest/gtest.h>

#include "disk/device.h"

namespace kelvane::disk {
namespace {

using support::Error;
using support::Result;

// An enumerator with a fixed answer.
class listEnum : public Enumerator {
 public:
  // The answer may be a list or a failure; either is replayed unchanged on every call.
  explicit listEnum(Result<std::vector<Device>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<Device>> All() override {
    ++calls;
    // Hands out a copy. The code under test moves the list out of the result it gets, and several
    // tests ask the same enumerator more than once.
    return answer_;
  }
  // Lets a test prove that no enumeration took place.
  int calls = 0;

 private:
  Result<std::vector<Device>> answer_;
};

// Lists under test need one such record, because an enumeration without a system disk is rejected
// before a single disk is judged.
Device systemDisk(int number = 0) {
  Device device;
  device.Path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  device.Size = 512110190592;
  device.Model = "SAMSUNG MZVL2512HCJQ-00B00";
  device.Bus = "nvme";
  device.System = true;
  device.SystemBecause = "Windows runs from this disk: it holds the system drive (%SystemDrive%)";
  device.HasBootPartition = true;
  device.MountPoints = {"C:"};
  return device;
}

// Passes both Eligible and Writable as it stands: removable, with a positive size and no mount
// points. Tests then spoil one property at a time.
Device card(int number, std::string model = "Card Reader", std::int64_t size = 31914983424) {
  Device device;
  device.Path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  device.Size = size;
  device.Model = std::move(model);
  device.Bus = "usb";
  device.Removable = true;
  return device;
}

// Null when the error is not a refusal of a particular disk, which is how the tests tell a refused
// disk from a failed enumeration.
std::shared_ptr<const RefusedError> refusal(const Error& err) {
  return support::as<RefusedError>(err);
}

// The model in parentheses and the detail after the last colon each vanish together with their
// punctuation when empty.
TEST(RefusedError, MessageLeavesOutEmptyParts) {
  EXPECT_EQ(
      RefusedError(R"(\\.\PhysicalDrive1)", "Card Reader", Reason::mounted, "E:, F:").message(),
      R"(refused \\.\PhysicalDrive1 (Card Reader): has mounted volumes; eject or unmount them first: E:, F:)");
  EXPECT_EQ(RefusedError(R"(\\.\PhysicalDrive1)", "", Reason::noMedium, "").message(),
            R"(refused \\.\PhysicalDrive1: no medium inserted (size is 0))");
  EXPECT_EQ(RefusedError("x", "M", Reason::writeProtected, "").message(),
            "refused x (M): medium is write protected");
  EXPECT_EQ(RefusedError("x", "", Reason::notEnumerated, "empty path").message(),
            "refused x: not a whole disk this system enumerates: empty path");
  EXPECT_EQ(reasonText(Reason::system),
            "holds the running system (or that could not be ruled out)");
  EXPECT_EQ(reasonText(Reason::virtualDevice), "virtual or non-disk device");
  EXPECT_EQ(reasonText(Reason::notRemovable), "not removable media");
}

TEST(Eligible, FirstApplyingReasonWins) {
  struct Case {
    std::string name;
    Device device;
    // No value means that the disk must be accepted.
    std::optional<Reason> reason;
    std::string detail;
  };
  // Two reasons apply here; the system one must win, since it is checked first.
  Device systemAndReadOnly = systemDisk();
  systemAndReadOnly.ReadOnly = true;
  Device virtualCard = card(1);
  virtualCard.Virtual = true;
  Device emptyCard = card(1, "Card Reader", 0);
  // Both fixed and empty: it must be refused as not removable, because that is checked before the
  // size.
  Device fixedEmpty = emptyCard;
  fixedEmpty.Removable = false;
  Device protectedCard = card(1);
  protectedCard.ReadOnly = true;
  // Neither a mounted volume nor a boot partition makes a card ineligible; only Writable looks at
  // the mount points.
  Device mountedBootCard = card(1);
  mountedBootCard.MountPoints = {"E:"};
  mountedBootCard.HasBootPartition = true;
  // The size rule is "below 1", not "equal to 0", so a negative size counts as no medium.
  Device negativeSize = card(1, "Card Reader", -1);
  Device builtIn = card(1);
  builtIn.Removable = false;
  builtIn.BuiltInBecause = "built in (an eMMC)";
  const Case cases[] = {
      {"system and read-only", systemAndReadOnly, Reason::system, systemAndReadOnly.SystemBecause},
      {"virtual", virtualCard, Reason::virtualDevice, ""},
      {"card without medium", emptyCard, Reason::noMedium, ""},
      {"fixed disk without medium", fixedEmpty, Reason::notRemovable, ""},
      {"built-in card", builtIn, Reason::notRemovable, "built in (an eMMC)"},
      {"write protected", protectedCard, Reason::writeProtected, ""},
      {"negative size", negativeSize, Reason::noMedium, ""},
      {"mounted card with a boot partition", mountedBootCard, std::nullopt, ""},
      {"plain card", card(1), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Error err = Eligible(c.device);
    if (!c.reason) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << support::messageOf(err);
      continue;
    }
    // The assertion after this stops the test before a null pointer is dereferenced.
    auto refused = refusal(err);
    ASSERT_NE(refused, nullptr) << c.name;
    EXPECT_EQ(refused->Reason, *c.reason) << c.name;
    EXPECT_EQ(refused->Detail, c.detail) << c.name;
    EXPECT_EQ(refused->Path, c.device.Path) << c.name;
    EXPECT_EQ(refused->Model, c.device.Model) << c.name;
  }
}

TEST(Writable, RefusesMountedVolumesAfterEligibility) {
  Device mounted = card(4);
  // Two volumes show that the detail joins them with a comma and a space.
  mounted.MountPoints = {"E:", "F:"};
  EXPECT_EQ(
      support::messageOf(Writable(mounted)),
      R"(refused \\.\PhysicalDrive4 (Card Reader): has mounted volumes; eject or unmount them first: E:, F:)");
  EXPECT_EQ(Writable(card(4)), nullptr);
  EXPECT_EQ(refusal(Writable(systemDisk()))->Reason, Reason::system);
  // Where the writer unmounts the card's volumes itself, they are no reason to refuse it; the
  // other rules still hold.
  mounted.UnmountedByWriter = true;
  EXPECT_EQ(Writable(mounted), nullptr);
  // The system disk also has a mount point, but the flag lifts only the mounted rule, so the
  // system reason remains.
  Device mountedSystem = systemDisk();
  mountedSystem.UnmountedByWriter = true;
  EXPECT_EQ(refusal(Writable(mountedSystem))->Reason, Reason::system);
}

// List and Resolve share the same first checks, so each bad list must fail both with the same
// text.
TEST(List, RefusesListsItCannotTrust) {
  struct Case {
    std::string name;
    Result<std::vector<Device>> answer;
    std::string error;
  };
  // In the third case the two records differ in model and size; the shared path alone makes them
  // duplicates.
  const Case cases[] = {
      {"no disks", std::vector<Device>{},
       "cannot enumerate disks: the platform reported no disks at all, not even the system disk"},
      {"no system disk", std::vector<Device>{card(1), card(2)},
       "enumeration did not identify the system disk; refusing to trust it"},
      {"one disk twice", std::vector<Device>{systemDisk(), card(1), card(1, "Other", 1)},
       R"(enumeration reported the disk \\.\PhysicalDrive1 twice; refusing to trust it)"},
      {"one disk in two spellings",
       std::vector<Device>{systemDisk(), card(1),
                           [] {
                             Device d = card(2);
                             // Folds to the same canonical form as "\\.\PhysicalDrive1": the
                             // prefix, letter case and leading zero do not count. A backslash
                             // sorts before "p", so the message names the other record's spelling.
                             d.Path = "physicaldrive01";
                             return d;
                           }()},
       R"(enumeration reported the disk \\.\PhysicalDrive1 twice; refusing to trust it)"},
  };
  for (const auto& c : cases) {
    listEnum enumerator(c.answer);
    auto listed = List(&enumerator);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error()->message(), c.error) << c.name;
    // Three of the four lists do contain this disk, and it must still not be handed out.
    auto resolved = Resolve(&enumerator, R"(\\.\PhysicalDrive1)");
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error()->message(), c.error) << c.name;
    // The fault lies with the list, not with one disk, so the error must not be a RefusedError.
    EXPECT_EQ(refusal(resolved.error()), nullptr) << c.name;
  }
}

TEST(List, EnumerationFailureKeepsItsCause) {
  Error cause = support::errorf("powershell returned no output");
  listEnum enumerator{support::fail(cause)};
  auto listed = List(&enumerator);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error()->message(), "cannot enumerate disks: powershell returned no output");
  // Wrapping adds the prefix but keeps the cause reachable, so callers can still test for it.
  EXPECT_TRUE(support::is(listed.error(), cause));

  // A null enumerator is reported as an error instead of being called.
  EXPECT_EQ(List(nullptr).error()->message(), "no enumerator for this platform");
  EXPECT_EQ(Resolve(nullptr, "PhysicalDrive1").error()->message(),
            "no enumerator for this platform");
}

TEST(List, EligibleDisksInByteOrderOfTheirPaths) {
  // Stays in the list despite its volume, because listing asks only for eligibility.
  Device mounted = card(10);
  mounted.MountPoints = {"E:"};
  Device fixed = card(3);
  fixed.Removable = false;
  // Given out of order, so the result shows the sorting as well as the filtering. Drive 10 comes
  // before drive 2 because "1" is less than "2" at the first differing character.
  listEnum enumerator{std::vector<Device>{card(2), systemDisk(), mounted, fixed, card(1)}};
  auto listed = List(&enumerator);
  ASSERT_TRUE(listed) << listed.error()->message();
  std::vector<std::string> paths;
  for (const auto& device : *listed)
    paths.push_back(device.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{R"(\\.\PhysicalDrive1)", R"(\\.\PhysicalDrive10)",
                                             R"(\\.\PhysicalDrive2)"}));
}

TEST(Resolve, FindsTheDiskInAnySpellingAndAppliesEligible) {
  Device fixed = card(5);
  fixed.Removable = false;
  listEnum enumerator{std::vector<Device>{systemDisk(), card(3), fixed}};
  // Covers the full prefix, the bare name in two letter cases, a leading zero, the other prefix
  // and surrounding spaces.
  for (std::string path : {R"(\\.\PhysicalDrive3)", "physicaldrive3", "PHYSICALDRIVE03",
                           R"(\\?\PhysicalDrive3)", R"(  \\.\physicalDRIVE3 )"}) {
    auto resolved = Resolve(&enumerator, path);
    ASSERT_TRUE(resolved) << path << ": " << resolved.error()->message();
    // The result is the enumerated record, so its Path has the enumerator's spelling and not the
    // typed one.
    EXPECT_EQ(*resolved, card(3)) << path;
  }

  // The disk was found, so the refusal carries its model and the system reason instead of
  // notEnumerated.
  auto system = Resolve(&enumerator, "PhysicalDrive0");
  ASSERT_FALSE(system);
  EXPECT_EQ(
      system.error()->message(),
      R"(refused \\.\PhysicalDrive0 (SAMSUNG MZVL2512HCJQ-00B00): holds the running system (or that could not be ruled out): Windows runs from this disk: it holds the system drive (%SystemDrive%))");
  EXPECT_EQ(refusal(Resolve(&enumerator, "physicaldrive5").error())->Reason, Reason::notRemovable);

  struct Case {
    std::string path;
    std::string detail;
  };
  // A drive letter names a volume, not a whole disk, and trailing text after the number must not
  // be ignored: "PhysicalDrive3x" is not disk 3.
  const Case unknown[] = {{R"(\\.\PhysicalDrive9)", ""},
                          {"E:", ""},
                          {"PhysicalDrive3x", ""},
                          {"   ", "empty path"},
                          {"", "empty path"}};
  for (const auto& c : unknown) {
    auto resolved = Resolve(&enumerator, c.path);
    ASSERT_FALSE(resolved) << c.path;
    auto refused = refusal(resolved.error());
    ASSERT_NE(refused, nullptr) << c.path;
    EXPECT_EQ(refused->Reason, Reason::notEnumerated);
    // The path is reported as typed, with its blanks, even where trimming leaves nothing.
    EXPECT_EQ(refused->Path, c.path);
    EXPECT_EQ(refused->Model, "");
    EXPECT_EQ(refused->Detail, c.detail);
  }
}

TEST(Resolve, EmptyPathIsRefusedBeforeEnumerating) {
  // This list would pass every check, so the failure can come only from the blank path.
  listEnum enumerator{std::vector<Device>{systemDisk(), card(1)}};
  EXPECT_FALSE(Resolve(&enumerator, " \t"));
  EXPECT_EQ(enumerator.calls, 0);
}

TEST(Same, PathSpellingSizeAndModel) {
  Device a = card(3);
  Device b = card(3);
  // Bus, mount points and write protection can change while the card stays the same, so they must
  // not matter. The path differs only in spelling.
  b.Bus = "sd";
  b.MountPoints = {"E:"};
  b.Path = R"(\\?\PHYSICALDRIVE3)";
  b.ReadOnly = true;
  EXPECT_TRUE(Same(a, b));
  b.Size = a.Size + 1;
  EXPECT_FALSE(Same(a, b));
  // Models are compared exactly: letter case and a trailing space both count, unlike in paths.
  EXPECT_FALSE(Same(a, card(3, "card reader")));
  EXPECT_FALSE(Same(a, card(3, "Card Reader ")));
  EXPECT_FALSE(Same(a, card(4)));
}

// Another medium under the same path, of the same model and size, is told apart by its identity
// when both records have one.
TEST(Same, IdentityWhenBothHaveOne) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Identities are compared as whole texts, so one that lacks the cid part differs from one that
  // has it. An empty identity on either side leaves the decision to path, size and model.
  const Case cases[] = {
      {"diskseq=12;cid=0353", "diskseq=12;cid=0353", true},
      {"diskseq=12;cid=0353", "diskseq=13;cid=0353", false},
      {"diskseq=12;cid=0353", "diskseq=12", false},
      {"diskseq=12", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    Device a = card(3), b = card(3);
    a.Identity = c.a;
    b.Identity = c.b;
    EXPECT_EQ(Same(a, b), c.same) << c.a << " | " << c.b;
    // The order of the arguments must not change the answer.
    EXPECT_EQ(Same(b, a), c.same) << c.b << " | " << c.a;
  }
}

TEST(Confirm, TheTypedTextMustBeTheConfirmStringExactly) {
  const Device device = card(1, "Card Reader", 31914983424);
  EXPECT_EQ(device.ConfirmString(), "Card Reader:31914983424");
  EXPECT_EQ(Confirm("Card Reader:31914983424", device), nullptr);

  const std::string noForm =
      R"(confirmation "Card Reader 31914983424" is not "<model>:<size in bytes>")";
  const std::string modelOf = R"( does not match the model of \\.\PhysicalDrive1)";
  const std::string sizeOf = R"( does not match the exact size of \\.\PhysicalDrive1 in bytes)";
  struct Case {
    std::string typed;
    std::string message;
    bool mismatch;
  };
  // Any text with a colon is well formed, so even "Card Reader:" with its empty size is a
  // mismatch. Sizes are compared as text: "031914983424" fails although it is the same number. The
  // model is checked first, so its message wins when both parts are wrong.
  const Case cases[] = {
      {"Card Reader 31914983424", noForm, false},
      {"card reader:31914983424", R"(confirmation model "card reader")" + modelOf, true},
      {"Card Reader :31914983424", R"(confirmation model "Card Reader ")" + modelOf, true},
      {" Card Reader:31914983424", R"(confirmation model " Card Reader")" + modelOf, true},
      {"Card:Reader:31914983424", R"(confirmation model "Card:Reader")" + modelOf, true},
      {"Card Reader:031914983424", R"(confirmation size "031914983424")" + sizeOf, true},
      {"Card Reader:31914983424 ", R"(confirmation size "31914983424 ")" + sizeOf, true},
      {"Card Reader:+31914983424", R"(confirmation size "+31914983424")" + sizeOf, true},
      {"Card Reader:31,914,983,424", R"(confirmation size "31,914,983,424")" + sizeOf, true},
      {"Card Reader:31914983425", R"(confirmation size "31914983425")" + sizeOf, true},
      {"Card Reader:", R"(confirmation size "")" + sizeOf, true},
      {"Card Reader:31914983424\n", R"(confirmation size "31914983424\n")" + sizeOf, true},
      {"", R"(confirmation "" is not "<model>:<size in bytes>")", false},
  };
  for (const auto& c : cases) {
    Error err = Confirm(c.typed, device);
    auto refused = support::as<ConfirmError>(err);
    // The pointer gives access to the fields beyond the message; Typed must hold the input
    // unaltered, including a trailing line break.
    ASSERT_NE(refused, nullptr) << c.typed;
    EXPECT_EQ(err->message(), c.message);
    EXPECT_EQ(refused->Mismatch, c.mismatch) << c.typed;
    EXPECT_EQ(refused->Typed, c.typed);
    EXPECT_EQ(refused->Path, device.Path);
  }
}

TEST(Confirm, ModelsWithColonsAndCardsWithoutModel) {
  const Device colons = card(2, "SD:Card:v2", 2048);
  EXPECT_EQ(Confirm(colons.ConfirmString(), colons), nullptr);
  EXPECT_EQ(Confirm("SD:Card:v2:2048", colons), nullptr);
  // Splits into the model "SD:Card" and the size "2048"; the size is right, but the model lacks
  // ":v2".
  EXPECT_NE(Confirm("SD:Card:2048", colons), nullptr);

  const Device nameless = card(2, "", 2048);
  // This is exactly what ConfirmString yields for the nameless card, and it must be refused all
  // the same.
  Error err = Confirm(":2048", nameless);
  auto refused = support::as<ConfirmError>(err);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(err->message(),
            R"(device \\.\PhysicalDrive2 reports no model, so it cannot be confirmed)");
  // No typed text could have matched, so this is not reported as a mismatch.
  EXPECT_FALSE(refused->Mismatch);
}

}  // namespace
}  // namespace kelvane::disk
