/*
 * Checks how disk answers in JSON become devices, mostly with tables of cases run through one
 * loop. The card, path and system-disk rules are called directly with plain values, while the rest
 * goes through parseWindows, so decoding, index checks and the building of a device are tested
 * together. Error texts are compared word for word where this program writes them, and only by
 * their start where the JSON library or a long list of variants is involved. Each loop prints its
 * input on a mismatch, or the values that differ, to show which row failed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "disk/windows.h"

namespace kelvane::disk {
namespace {

// A card needs a card bus, a device id prefix that goes with that bus, and volumes or a media type
// that say removable. Most rows break one of these and leave the others in order.
TEST(WindowsCard, OnlyCardBusesWithAMatchingDeviceKindAndRemovableVolumes) {
  struct Case {
    std::string bus;
    std::string pnp;
    std::string media;
    std::vector<std::int64_t> driveTypes;
    bool card;
  };
  // The rows with "Fixed hard disk media" show what volumes add: without any the answer is no,
  // with {2, 2} it is yes. External hard disk media stays a no even with {2}, and a single 3 among
  // the drive types spoils {2, 3}.
  const Case cases[] = {
      {"USB", R"(USBSTOR\DISK&VEN_GENERIC)", "Removable Media", {2}, true},
      {"USB", R"(USBSTOR\DISK&VEN_GENERIC)", "Removable Media", {}, true},
      {"USB", R"(USBSTOR\DISK&VEN_WD)", "External hard disk media", {2}, false},
      {"USB", R"(USBSTOR\DISK&VEN_GENERIC)", "Fixed hard disk media", {}, false},
      {"USB", R"(USBSTOR\DISK&VEN_GENERIC)", "Fixed hard disk media", {2, 2}, true},
      {"USB", R"(USBSTOR\DISK&VEN_GENERIC)", "Removable Media", {2, 3}, false},
      {"SD", R"(SD\VID_03&OID_5344)", "Removable Media", {2}, true},
      {"SD", R"(USBSTOR\DISK&VEN_GENERIC)", "Removable Media", {2}, false},
      {"MMC", R"(SCSI\DISK&VEN_GENERIC)", "Removable Media", {2}, true},
      {"NVME", R"(SCSI\DISK&VEN_NVME)", "Removable Media", {2}, false},
      {"SD", "SD_VID_03", "Removable Media", {2}, false},
      // Spelling: the prefix and the media type in any case and with blanks around; the bus
      // arrives already in upper case, so anything else is no card bus.
      {"USB", R"(  usbstor\disk&ven_generic )", " removable MEDIA ", {}, true},
      {"usb", R"(USBSTOR\DISK&VEN_GENERIC)", "Removable Media", {2}, false},
      {"MMC", R"(MMC\VID_15)", "", {2}, true},
      {"MMC", R"(MMC\VID_15)", "", {}, false},
      {"SATA", R"(SCSI\DISK&VEN_)", "Removable Media", {2}, false},
      {"USB", R"(USB\VID_0781)", "Removable Media", {2}, false},
      {"USB", R"(\USBSTOR)", "Removable Media", {2}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCard(c.bus, c.pnp, c.media, c.driveTypes), c.card)
        << c.bus << " " << c.pnp << " " << c.media << " " << fmt::format("{}", c.driveTypes.size());
  }
}

// Different spellings of one drive must end in the same text, since the result is what makes two
// paths comparable.
TEST(WindowsCanonical, PhysicalDrivesInAnySpellingOtherTextsInUpperCase) {
  struct Case {
    std::string path;
    std::string canonical;
  };
  const Case cases[] = {
      {"physicaldrive007", R"(\\.\PhysicalDrive7)"},
      {"PhysicalDrive007", R"(\\.\PhysicalDrive7)"},
      {R"(\\?\PHYSICALDRIVE0)", R"(\\.\PhysicalDrive0)"},
      {R"(\\.\physicalDrive000)", R"(\\.\PhysicalDrive0)"},
      {" \t\\\\.\\PhysicalDrive3 \n", R"(\\.\PhysicalDrive3)"},
      {"PhysicalDrive1x", "PHYSICALDRIVE1X"},
      {"PhysicalDrive", "PHYSICALDRIVE"},
      {R"(\\.\PhysicalDrive-1)", R"(\\.\PHYSICALDRIVE-1)"},
      {R"(\.\PhysicalDrive1)", R"(\.\PHYSICALDRIVE1)"},
      {R"(\\.\\PhysicalDrive1)", R"(\\.\\PHYSICALDRIVE1)"},
      {R"(x\\.\PhysicalDrive1)", R"(X\\.\PHYSICALDRIVE1)"},
      {"E:", "E:"},
      {" e: ", "E:"},
      {"", ""},
      {"PhysicalDrive18446744073709551616", R"(\\.\PhysicalDrive18446744073709551616)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowsCanonical(c.path), c.canonical) << c.path;
}

TEST(WindowsSystemBecause, UnknownStatusCountsAsTheSystemDisk) {
  struct Case {
    std::optional<bool> boot;
    std::optional<bool> system;
    bool holdsSystemDrive;
    std::string because;
  };
  const std::string couldNotSay =
      "Windows could not say whether it runs from this disk (Get-Disk reported no boot/system "
      "status), so it is treated as the disk Windows runs from";
  // The third row has HoldsSystemDrive set, yet expects the text for unknown status: a missing
  // status wins over a known reason. The row with all three set fixes the order in which reasons
  // are joined.
  const Case cases[] = {
      {std::nullopt, false, false, couldNotSay},
      {false, std::nullopt, false, couldNotSay},
      {std::nullopt, std::nullopt, true, couldNotSay},
      {false, false, false, ""},
      {false, false, true,
       "Windows runs from this disk: it holds the system drive (%SystemDrive%)"},
      {true, true, true,
       "Windows runs from this disk: it holds the Windows boot volume (Get-Disk IsBoot); Windows "
       "started from its system partition (Get-Disk IsSystem); it holds the system drive "
       "(%SystemDrive%)"},
      {false, true, false,
       "Windows runs from this disk: Windows started from its system partition (Get-Disk "
       "IsSystem)"},
  };
  // Each row is checked twice: on a winDisk filled by hand, and as JSON where a missing status is
  // written as null. The doubled braces in the format string stand for single ones in the JSON.
  for (const auto& c : cases) {
    winDisk disk;
    disk.Index = 0;
    disk.IsBoot = c.boot;
    disk.IsSystem = c.system;
    disk.HoldsSystemDrive = c.holdsSystemDrive;
    EXPECT_EQ(windowsSystemBecause(disk), c.because);
    // The flag and its reason agree, through the decoder too.
    std::string json =
        fmt::format(R"([{{"Index":0,"IsBoot":{},"IsSystem":{},"HoldsSystemDrive":{}}}])",
                    c.boot ? fmt::format("{}", *c.boot) : "null",
                    c.system ? fmt::format("{}", *c.system) : "null", c.holdsSystemDrive);
    auto devices = parseWindows(json);
    ASSERT_TRUE(devices) << devices.error()->message();
    // An empty reason must mean that System is false, and a reason that it is true, so the two
    // cannot drift apart.
    EXPECT_EQ((*devices)[0].System, !c.because.empty()) << json;
    EXPECT_EQ((*devices)[0].SystemBecause, c.because) << json;
  }
}

// An answer that is accepted gives "no error", which matches no expected text, so the row fails
// instead of reading an error that is not there.
std::string parseError(std::string_view answer) {
  auto devices = parseWindows(answer);
  if (devices)
    return "no error";
  return devices.error()->message();
}

// One bad record must fail the answer, even when good ones stand before it, as in the last row. A
// shortened list would look like a complete one.
TEST(ParseWindows, MalformedAnswersFailWhole) {
  const std::string noIndex = "powershell reported a disk without an index";
  const std::string cannotParse = "cannot parse disk list from powershell: ";
  struct Case {
    std::string answer;
    std::string error;  // exact, or the start when it ends in ": "
  };
  // Rows that end at cannotParse check only that decoding failed. 9223372036854775808 is one above
  // the signed maximum, and 18446744073709551616 one above the unsigned one. -1e999 is out of
  // range for the parser itself, so it fails even under an unknown key, and the byte \xff is not
  // valid UTF-8. The key "index " with a trailing blank is unknown, which leaves that record
  // without an index.
  const Case cases[] = {
      {"", "powershell returned no output"},
      {" \r\n\t ", "powershell returned no output"},
      {R"({"Index":0})", cannotParse + "the answer must be a list of disks, not object"},
      {"7", cannotParse + "the answer must be a list of disks, not the number 7"},
      {"[", cannotParse},
      {"[] []", cannotParse},
      {R"([{"Index":0,}])", cannotParse},
      {"[{\"Index\":0,\"Model\":\"\xff\"}]", cannotParse},
      {"[1]", cannotParse + "record 1 must be an object, not the number 1"},
      {R"([{"Index":0},"x"])", cannotParse + "record 2 must be an object, not a text"},
      {R"([{"Index":1.5}])",
       cannotParse + "record 1: Index must be a whole number, not the number 1.5"},
      {R"([{"Index":"1"}])", cannotParse + "record 1: Index must be a whole number, not a text"},
      {R"([{"Index":9223372036854775808}])", cannotParse},
      {R"([{"Index":0,"ExactSize":-1}])",
       cannotParse + "record 1: ExactSize must be a whole number from 0 to 18446744073709551615, "
                     "not the number -1"},
      {R"([{"Index":0,"ExactSize":1e3}])", cannotParse},
      {R"([{"Index":0,"ExactSize":18446744073709551616}])", cannotParse},
      {R"([{"Index":0,"Extra":-1e999}])", cannotParse},
      {R"([{"Index":0,"IsBoot":"false"}])",
       cannotParse + "record 1: IsBoot must be true or false, not a text"},
      {R"([{"Index":0,"IsSystem":0}])", cannotParse},
      {R"([{"Index":0,"BootPartition":1}])", cannotParse},
      {R"([{"Index":0,"Letters":"E:"}])",
       cannotParse + "record 1: Letters must be a list of texts, not a text"},
      {R"([{"Index":0,"Letters":["E:",5]}])", cannotParse},
      {R"([{"Index":0,"DriveTypes":[2.5]}])", cannotParse},
      {R"([{"Index":0,"Model":["x"]}])",
       cannotParse + "record 1: Model must be a text, not a list"},
      {R"([{"Index":0,"index":1}])", cannotParse + "record 1: Index is given twice"},
      // A type error anywhere wins over a missing index earlier in the list.
      {R"([{"Index":null},{"Index":1,"IsBoot":"yes"}])", cannotParse},
      {R"([{"Index":null}])", noIndex},
      {R"([{"Index":-1}])", noIndex},
      {R"([{}])", noIndex},
      {"[null]", noIndex},
      {R"([{"index ":0}])", noIndex},
      {R"([{"Index":0},{"Index":1},{"Model":"late"}])", noIndex},
  };
  for (const auto& c : cases) {
    std::string error = parseError(c.answer);
    // The size comparison makes sure that a cause follows the prefix; the prefix alone would not
    // pass.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size())
          << c.answer << " gave " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.answer;
    }
  }
}

// The wrapped message must be the context followed by the message of its one cause, with the
// library's bracketed tag already cut off.
TEST(ParseWindows, DecoderFailureStaysTheCause) {
  auto devices = parseWindows("[{]");
  ASSERT_FALSE(devices);
  auto causes = devices.error()->causes();
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(devices.error()->message(),
            "cannot parse disk list from powershell: " + causes[0]->message());
  EXPECT_FALSE(causes[0]->message().starts_with("[json."));
}

// No disks is a valid answer and differs from no output at all, which MalformedAnswersFailWhole
// expects to be an error.
TEST(ParseWindows, EmptyAnswers) {
  for (std::string_view answer : {"[]", "null", " [ ]\r\n"}) {
    auto devices = parseWindows(answer);
    ASSERT_TRUE(devices) << answer << ": " << devices.error()->message();
    EXPECT_TRUE(devices->empty());
  }
}

TEST(ParseWindows, KeysInAnyCaseUnknownKeysIgnoredNullIsMissing) {
  auto devices = parseWindows(R"([{
    "index": 7, "MODEL": "  Card Reader\t", "mediatype": "Removable Media",
    "pnpDeviceId": "USBSTOR\\DISK&VEN_GENERIC", "bustype": " usb ", "exactsize": 31914983424,
    "isboot": false, "ISSYSTEM": false, "IsReadOnly": null, "bootPartition": null,
    "holdsSystemDrive": null, "letters": ["E:", "F:"], "driveTypes": [2, 2],
    "InterfaceType": null, "Location": {"nested": [1, {"x": null}]}, "Extra": "ignored"
  }])");
  ASSERT_TRUE(devices) << devices.error()->message();
  ASSERT_EQ(devices->size(), 1u);
  // Fields not set here must keep their defaults, so the comparison also shows that null for
  // IsReadOnly, bootPartition and holdsSystemDrive changes nothing. The bus " usb " must be
  // trimmed both for the card check and for the result.
  Device expected;
  expected.Path = R"(\\.\PhysicalDrive7)";
  expected.Size = 31914983424;
  expected.Model = "Card Reader";
  expected.Bus = "usb";
  expected.Removable = true;
  expected.MountPoints = {"E:", "F:"};
  EXPECT_EQ((*devices)[0], expected);
}

// The serial tells one medium from another; without one there is no identity.
TEST(ParseWindows, SerialNumberGivesTheIdentity) {
  struct Case {
    std::string serial;
    std::string identity;
  };
  // The serials are pieces of JSON, quotes included, so \t is decoded to a tab before trimming
  // takes it off.
  const Case cases[] = {
      {R"(" 058F63666485\t")", "disk=7;serial=058F63666485"},
      {R"("   ")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto devices = parseWindows(fmt::format(R"([{{"Index":7,"SerialNumber":{}}}])", c.serial));
    ASSERT_TRUE(devices) << c.serial << ": " << devices.error()->message();
    EXPECT_EQ((*devices)[0].Identity, c.identity) << c.serial;
  }
  auto unknown = parseWindows(R"([{"Index":7}])");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)[0].Identity, "");
  // A serial given as a number is refused, not turned into text, so the whole answer fails.
  auto number = parseWindows(R"([{"Index":7,"SerialNumber":58}])");
  ASSERT_FALSE(number);
  EXPECT_NE(number.error()->message().find("SerialNumber must be a text"), std::string::npos)
      << number.error()->message();
}

TEST(ParseWindows, SizesAbove2To62AreNotBelieved) {
  struct Case {
    std::string size;
    std::int64_t expected;
  };
  // 4611686018427387904 is 2^62, the largest size still believed; one more already gives 0. The
  // two larger values do not fit a signed 64-bit number, yet they must decode without an error and
  // end as 0, like a missing size.
  const Case cases[] = {
      {"4611686018427387904", 4611686018427387904},
      {"4611686018427387905", 0},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      {"0", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    auto devices = parseWindows(fmt::format(R"([{{"Index":1,"ExactSize":{}}}])", c.size));
    ASSERT_TRUE(devices) << c.size << ": " << devices.error()->message();
    EXPECT_EQ((*devices)[0].Size, c.expected) << c.size;
  }
}

TEST(ParseWindows, KeepsTheOrderAndTheFlags) {
  // Index 12 stands before 3 to show that devices keep the order of the answer and are not sorted
  // by number. The two raw strings join into one JSON list.
  auto devices = parseWindows(
      R"([{"Index":12,"IsBoot":false,"IsSystem":false,"IsReadOnly":true,"BootPartition":true},)"
      R"({"Index":3,"IsBoot":false,"IsSystem":false}])");
  ASSERT_TRUE(devices) << devices.error()->message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Path, R"(\\.\PhysicalDrive12)");
  EXPECT_TRUE((*devices)[0].ReadOnly);
  EXPECT_TRUE((*devices)[0].HasBootPartition);
  EXPECT_FALSE((*devices)[0].System);
  EXPECT_EQ((*devices)[1].Path, R"(\\.\PhysicalDrive3)");
  // The second record leaves out IsReadOnly and BootPartition, and both must come out as false,
  // without anything carried over from the first.
  EXPECT_FALSE((*devices)[1].ReadOnly);
  EXPECT_FALSE((*devices)[1].HasBootPartition);
}

}  // namespace
}  // namespace kelvane::disk
