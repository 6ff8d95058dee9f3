// The commands as a script runs them: the simulation's executable on a simulated computer with a
// system disk, an internal disk and four cards, each a file.
#include "app/cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cli/args.h"
#include "app/cli/image_check.h"
#include "image/compress_test.h"
#include "image/signing_test.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "app/elevated/testing/throwaway_user.h"
#include "sim/testing/linux_cards.h"
#include "writer/testing/linux_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. The interrupt test hands it to posix_spawn, so
// that the child sees the KELVANE_SIM_DIR that SetUp set.
extern char** environ;
#endif

namespace kelvane::app::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::int64_t MiB = 1 << 20;
// Larger than the image of 8 MiB and 4096 bytes, so a written card keeps a tail that the image
// does not cover.
constexpr std::int64_t cardSize = 16 * MiB;
constexpr int cards = 4;

// The escapes yield \\.\PhysicalDrive1 for 1. The name is the same on every platform, because it
// belongs to the simulated computer and not to the one running the test.
std::string card(int n) {
  return fmt::format("\\\\.\\PhysicalDrive{}", n);
}

// One disk of the disk query's answer: the system disk at 0, an internal disk at 5, cards 1-4.
json diskEntry(int index, std::int64_t size) {
  const bool system = index == 0;
  // Disk 5 is internal but carries none of the system marks, so it has to be refused for being
  // fixed, while disk 0 is refused for holding the system. The list test expects these two
  // different reasons.
  const bool internal = system || index == 5;
  return {{"Index", index},
          {"Model", system     ? "Boot SSD"
                    : internal ? "Data HDD"
                               : "SDHC Card"},
          {"InterfaceType", internal ? "IDE" : "SCSI"},
          {"MediaType", internal ? "Fixed hard disk media" : "Removable Media"},
          {"PNPDeviceID", fmt::format("SD\\VID_03\\{}", index)},
          {"BusType", internal ? "SATA" : "SD"},
          {"ExactSize", size},
          {"IsBoot", system},
          {"IsSystem", system},
          {"IsReadOnly", false},
          {"BootPartition", system},
          {"HoldsSystemDrive", system},
          {"Letters", system ? json::array({"C:"}) : json::array()},
          {"DriveTypes", system ? json::array({3}) : json::array()}};
}

// tarrowind-kelvane-sim of the same build.
std::string simExecutable() {
#ifdef _WIN32
  std::wstring self(MAX_PATH, L'\0');
  // The call returns the length without the terminator, so the resize cuts the padding off; left
  // in, the null characters would become part of the path.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  // Three steps up from the test's own file: X/a/b/test.exe leads to X, and from there to X/sim.
  // Moving the test to another depth of the build tree breaks this.
  return support::fromPath(fs::path(self).parent_path().parent_path().parent_path() / "sim" /
                           "tarrowind-kelvane-sim.exe");
#else
  return KELVANE_SIM_EXECUTABLE;
#endif
}

// The code stays -1 unless run() fills it in; the interrupt test builds one by hand from a file
// and judges the exit status separately.
struct ran {
  int code = -1;
  std::string out{};
  std::string err{};
  std::vector<json> events{};  // the JSON lines of standard output
};

// Gives each test a private directory that plays the computer: disks.json is the answer of the
// disk query, driveN.img the content of card N, and small files beside them make a drive or the
// system misbehave. The executable finds the directory through KELVANE_SIM_DIR. The original card
// contents and the image stay in memory, so that the tests can judge a card by its bytes and not
// just by what the command reports.
class commands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = *support::makePrivateDir(*support::tempDir(), "cli-test-");
    json disks = json::array({diskEntry(0, 500107862016), diskEntry(5, 2000398934016)});
    for (int n = 1; n <= cards; ++n) {
      disks.push_back(diskEntry(n, cardSize));
      // Card 1 is filled with "b", card 4 with "e". No fill is zero, so an untouched card cannot
      // pass for a wiped one, and each differs from its neighbours.
      original[n] = std::string(static_cast<std::size_t>(cardSize), static_cast<char>('a' + n));
      put(fmt::format("drive{}.img", n), original[n]);
    }
    put("disks.json", disks.dump());
    // Makes the fixture's key the pinned one, so images signed with it are accepted and those
    // signed with another key are refused.
    put("release.pub", key.publicKeyText());
    // Two chunks and a bit: the second chunk is written before the first, the partition table.
    imageBytes = std::string(static_cast<std::size_t>(8 * MiB + 4096), '\0');
    // Each byte is bits 13 to 20 of the product and so varies along the image. A stretch the
    // writer left out would still hold the card's single letter and fail holdsImage().
    for (std::size_t i = 0; i < imageBytes.size(); ++i)
      imageBytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    image = put("tarrowind.img", imageBytes);
    // The name matters: a command run without --signature looks for IMAGE.minisig first.
    key.sign(image, image + ".minisig", "tarrowind box image, cli test");
    sha = image::fixture::sha256Hex(imageBytes);
#ifdef _WIN32
    _putenv_s("KELVANE_SIM_DIR", dir.c_str());
#else
    setenv("KELVANE_SIM_DIR", dir.c_str(), 1);
#endif
  }
  void TearDown() override {
    // Four cards of 16 MiB and the image come to more than 70 MiB for each test, so they are not
    // left behind.
    support::removeAll(dir);
  }

  std::string put(const std::string& name, const std::string& content) {
    std::string path = support::fromPath(support::toPath(dir) / name);
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before the path is returned and a command can be started at once. Truncation lets a
    // test replace a file, as the list test does with disks.json; binary mode keeps Windows from
    // changing line ends inside image bytes.
    std::ofstream(support::toPath(path), std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string cardBytes(int n) const {
    return image::fixture::readFile(
        support::fromPath(support::toPath(dir) / fmt::format("drive{}.img", n)));
  }
  // Compares the image's length only; what lies behind it on the card is not looked at.
  bool holdsImage(int n) const {
    return cardBytes(n).starts_with(imageBytes);
  }
  bool unchanged(int n) const {
    return cardBytes(n) == original.at(n);
  }
  // The first MiB is zeros, the rest as it was before or as the write left it.
  bool wiped(int n) const {
    return cardBytes(n).substr(0, MiB) == std::string(MiB, '\0');
  }

  std::vector<std::string> writeArgs(std::vector<int> numbers, std::int64_t size = cardSize) {
    // Tests replace args[1], the image, and args[3], the checksum, by position, so this order has
    // to stay. The cards come last, so a test can append another one.
    std::vector<std::string> args{"write", image, "--sha256", sha, "--json"};
    for (int n : numbers)
      args.insert(args.end(), {"--card", fmt::format("{}={}", card(n), size)});
    return args;
  }

  static ran run(const std::vector<std::string>& args, const std::string& exe = simExecutable()) {
    support::Output o = support::run({exe, args});
    ran r{.out = o.out, .err = o.err};
    // A non-zero exit arrives as an ExitError that carries the code, and no failure at all means
    // 0. Any other failure, such as a program that could not be started, has no exit code: it
    // fails the test here and leaves 0 behind.
    r.code = 0;
    if (auto exited = support::as<support::ExitError>(o.failure))
      r.code = static_cast<int>(exited->code());
    else if (o.failure)
      ADD_FAILURE() << o.failure->message();
    r.events = eventsOf(r.out);
    return r;
  }
  static std::vector<json> eventsOf(const std::string& out) {
    std::vector<json> events;
    std::size_t start = 0;
    // Takes complete lines only. The interrupt test calls this while the command is still writing,
    // and half a line such as {"event":"pro would make the parser throw; it is picked up on a
    // later read, once its line end is there.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = out.substr(start, end - start);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      // Counts on "event" being the first key of the line; an event written with its keys in
      // another order would be passed over silently.
      if (line.starts_with("{\"event\""))
        events.push_back(json::parse(line));
    }
    return events;
  }
  // The result event of each card, by its path.
  static std::map<std::string, json> resultsOf(const ran& r) {
    // A second result for the same card replaces the first, so the map's size is the number of
    // different cards reported. Looking up a card without a result adds a null value, whose
    // outcome then equals no expected text.
    std::map<std::string, json> results;
    for (const auto& e : r.events) {
      if (e["event"] == "result")
        results[e["card"]] = e;
    }
    return results;
  }

  // Must stand before the key, which is built from it: members are constructed in the order of
  // their declaration.
  image::fixture::TempDir keys;
  image::fixture::MinisignKey key{keys, "release"};
  std::string dir;
  std::string image;
  std::string imageBytes;
  std::string sha;
  std::map<int, std::string> original;
};

TEST_F(commands, listMarksEveryDiskOfferedOrRefusedWithTheCardPagesReason) {
  ran listed = run({"list", "--json"});
  ASSERT_EQ(listed.code, exitVerified) << listed.err;
  // The whole of standard output has to be one JSON document; a stray line of text for people on
  // it would make the parse throw and fail the test.
  json doc = json::parse(listed.out);
  EXPECT_EQ(doc["trusted"], true);
  std::map<std::string, json> byPath;
  for (const auto& d : doc["disks"]) {
    for (const char* field : {"path", "model", "size", "bus", "identity", "offered", "reason"})
      EXPECT_TRUE(d.contains(field)) << field;
    byPath[d["path"]] = d;
  }
  // The system disk, the internal disk and the four cards: refused disks are listed too, with
  // their reason.
  ASSERT_EQ(byPath.size(), 6u);
  EXPECT_EQ(byPath[card(0)]["offered"], false);
  EXPECT_TRUE(byPath[card(0)]["reason"].get<std::string>().starts_with(
      "holds the running system (or that could not be ruled out)"));
  EXPECT_EQ(byPath[card(5)]["reason"], "not removable media");
  EXPECT_EQ(byPath[card(3)]["offered"], true);
  EXPECT_EQ(byPath[card(3)]["size"], cardSize);
  EXPECT_EQ(byPath[card(3)]["bus"], "sd");

  ran text = run({"list"});
  ASSERT_EQ(text.code, exitVerified) << text.err;
  // The offered line holds the very argument that write takes, here --card
  // \\.\PhysicalDrive2=16777216, so that a user can copy it.
  EXPECT_NE(text.out.find(fmt::format("offered: --card {}={}", card(2), cardSize)),
            std::string::npos)
      << text.out;

  // Without the system disk the list is not trusted, and nothing is offered.
  json untrusted = json::array({diskEntry(1, cardSize), diskEntry(2, cardSize)});
  put("disks.json", untrusted.dump());
  ran refused = run({"list", "--json"});
  // Listing writes nothing, yet it fails with the code for refused cards, so a script cannot take
  // the empty list for a computer without cards.
  EXPECT_EQ(refused.code, exitCardRefused);
  EXPECT_EQ(json::parse(refused.out)["disks"].size(), 0u);
  EXPECT_NE(refused.err.find("did not identify the system disk"), std::string::npos);
}

TEST_F(commands, verifyPrintsWhatTheImagePageShowsOrRefusesTheImage) {
  ran verified = run({"verify", image, "--sha256", sha});
  ASSERT_EQ(verified.code, exitVerified) << verified.err;
  for (const std::string& want : std::vector<std::string>{
           fmt::format("size: {} bytes", imageBytes.size()), "sha256: " + sha, "(minisign)",
           "trusted comment: tarrowind box image, cli test", "manifest sha256: "}) {
    EXPECT_NE(verified.out.find(want), std::string::npos) << want << "\n" << verified.out;
  }

  // A valid signature of the same image by a key that is not pinned. Checksum and signature both
  // fit the file, which leaves the key as the one thing to refuse.
  image::fixture::MinisignKey other{keys, "other"};
  other.sign(image, image + ".other", "someone else");
  // Has the form of a SHA-256, so it gets as far as the comparison and ends as a refused image,
  // code 3. "abc" fails on its form and is bad input, code 2.
  const std::string wrong(64, 'a');
  // The missing image comes with a signature that exists, so the refusal is about the image
  // itself. In the last case parseArgs rejects the flag by its name before it looks at "x=1", and
  // prints it with one dash however it was typed.
  struct {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"verify", image, "--sha256", wrong}, exitImageRefused, "checksum mismatch"},
      {{"verify", image, "--sha256", "abc"}, exitBadInput, "is not a SHA-256"},
      {{"verify", image + ".gone", "--sha256", sha, "--signature", image + ".minisig"},
       exitImageRefused,
       "cannot open image"},
      {{"verify", dir, "--sha256", sha}, exitImageRefused, ""},
      {{"verify", image, "--sha256", sha, "--signature", image + ".other"},
       exitImageRefused,
       "not by the pinned release key"},
      {{"verify", "--sha256", sha}, exitBadInput, "name the image"},
      {{"verify", image, "--sha256", sha, "--card", "x=1"}, exitBadInput, "not defined: -card"},
  };
  for (const auto& c : cases) {
    ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// A .img.xz as published: verify prints its format and its size and SHA-256 as written, and
// write decompresses it onto each card; a damaged one is refused before any card is touched.
TEST_F(commands, verifiesAndWritesACompressedImage) {
  std::string archive = image + ".xz";
  image::fixture::pack(image::fixture::Packer::xzBlocks, imageBytes, archive);
  key.sign(archive, archive + ".minisig", "tarrowind box image, compressed");
  // Two checksums are in play: this one covers the archive as shipped and is what --sha256 must
  // name, while sha covers the decompressed bytes and is what a written card reports.
  std::string shipped = image::fixture::sha256Hex(image::fixture::readFile(archive));

  ran verified = run({"verify", archive, "--sha256", shipped});
  ASSERT_EQ(verified.code, exitVerified) << verified.err;
  for (const std::string& want :
       std::vector<std::string>{"sha256: " + shipped, "format: xz",
                                fmt::format("size as written: {} bytes", imageBytes.size()),
                                "sha256 as written: " + sha}) {
    EXPECT_NE(verified.out.find(want), std::string::npos) << want << "\n" << verified.out;
  }

  std::vector<std::string> args = writeArgs({1, 2});
  args[1] = archive;
  args[3] = shipped;
  ran written = run(args);
  ASSERT_EQ(written.code, exitVerified) << written.err;
  auto results = resultsOf(written);
  for (int n : {1, 2}) {
    EXPECT_TRUE(holdsImage(n)) << n;
    EXPECT_EQ(results[card(n)]["sha256"], sha);
  }

  std::string damaged = image::fixture::readFile(archive);
  // One flipped bit in the middle, past the start of the archive, so the damage has to be found
  // while the content is read.
  damaged[damaged.size() / 2] ^= 0x10;
  std::string bad = put("damaged.img.xz", damaged);
  // The damaged archive is signed, and its own checksum is passed below. Both checks therefore
  // succeed, and the refusal can come from decompression alone.
  key.sign(bad, bad + ".minisig", "tarrowind box image, damaged");
  args[1] = bad;
  args[3] = image::fixture::sha256Hex(damaged);
  ran refused = run(args);
  EXPECT_EQ(refused.code, exitImageRefused) << refused.err;
  EXPECT_NE(refused.err.find("the image archive is damaged at byte "), std::string::npos)
      << refused.err;
  // The first write left the image on this card, so it is compared with the image and not with its
  // original fill; a wipe or a begun write at its start would show.
  EXPECT_TRUE(holdsImage(1)) << "nothing was written";
}

TEST_F(commands, writesFourCardsAtOnceAndReportsEachInJSON) {
  ran written = run(writeArgs({1, 2, 3, 4}));
  ASSERT_EQ(written.code, exitVerified) << written.err;
  auto results = resultsOf(written);
  // Stops the test if a card is missing, because the loop reads the results through const
  // references, and nlohmann::json does not define the lookup of an absent key there.
  ASSERT_EQ(results.size(), 4u) << written.out;
  for (int n = 1; n <= cards; ++n) {
    EXPECT_TRUE(holdsImage(n)) << n;
    const json& r = results[card(n)];
    EXPECT_EQ(r["outcome"], "verified");
    EXPECT_EQ(r["sha256"], sha);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("Card written and verified"));
  }
  int progress = 0;
  for (const auto& e : written.events) {
    if (e["event"] != "progress")
      continue;
    ++progress;
    for (const char* field : {"card", "phase", "bytes", "total", "bytesPerSecond", "secondsLeft"})
      EXPECT_TRUE(e.contains(field)) << field << " " << e.dump();
    EXPECT_LE(e["bytes"].get<std::int64_t>(), e["total"].get<std::int64_t>());
  }
  // A total over all cards, not a count for each one.
  EXPECT_GE(progress, 4);
  // back() on an empty vector is undefined, so the test ends here when no event was read.
  ASSERT_FALSE(written.events.empty());
  const json& summary = written.events.back();
  // The summary has to be the last event, and it repeats the process's exit code for a script that
  // reads just the output.
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["verified"], 4);
  EXPECT_EQ(summary["exitCode"], exitVerified);
}

// Refusals before any card is touched: the exit code, what is said, and every card as it was.
TEST_F(commands, refusesBeforeTouchingAnyCard) {
  put("drive1.img.bad", imageBytes.substr(1));
  // The cases run one after another on the same cards. As none may write, the contents from SetUp
  // stay valid for unchanged() throughout. In the case with two spellings, 16777216 is 16 times
  // 1048576, the true card size, so the sizes give no cause to refuse and the sameness of the disk
  // must. A setSwitch names an empty file that exists during its own case.
  struct {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string says;
    std::string setSwitch = "";
  } cases[] = {
      {"wrong size", writeArgs({1}, cardSize + 512), exitCardRefused,
       fmt::format("confirmation size \"{}\" does not match", cardSize + 512)},
      {"system disk", writeArgs({0}), exitCardRefused, "holds the running system"},
      {"internal disk", writeArgs({5}, 2000398934016), exitCardRefused, "not removable media"},
      {"same card twice", writeArgs({1, 1}), exitBadInput, "name the same disk"},
      {"one disk under two spellings",
       {"write", image, "--sha256", sha, "--card", card(2) + "=16777216", "--card",
        "physicaldrive2=16777216"},
       exitBadInput,
       "name the same disk"},
      {"bad checksum",
       [&] {
         auto args = writeArgs({1});
         // Well formed, so it fails as a mismatch with code 3; "not hex" in the next case fails on
         // its form with code 2.
         args[3] = std::string(64, '0');
         return args;
       }(),
       exitImageRefused, "checksum mismatch"},
      {"malformed checksum",
       [&] {
         auto args = writeArgs({1});
         args[3] = "not hex";
         return args;
       }(),
       exitBadInput, "is not a SHA-256"},
      {"unreadable image",
       [&] {
         auto args = writeArgs({1});
         args[1] = image + ".missing";
         return args;
       }(),
       exitImageRefused, "nothing was written"},
      {"no size",
       {"write", image, "--sha256", sha, "--card", card(1)},
       exitBadInput,
       "is not PATH=SIZE"},
      {"no rights and no way to ask", writeArgs({1, 2}), exitCardRefused,
       "Nothing was written. Run this command instead", "no-rights"},
  };
  for (const auto& c : cases) {
    if (!c.setSwitch.empty())
      put(c.setSwitch, "");
    ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
    // Looks at all four cards, also those the case did not name, so a write to the wrong disk
    // would be noticed.
    for (int n = 1; n <= cards; ++n)
      EXPECT_TRUE(unchanged(n)) << c.name << ": card " << n;
    // The switch changes how the executable behaves, so it must be gone before another case runs.
    if (!c.setSwitch.empty())
      fs::remove(support::toPath(dir) / c.setSwitch);
  }
}

// A refused card does not stop the others; the command says which was refused.
TEST_F(commands, aRefusedCardLeavesTheOthersToBeWritten) {
  auto args = writeArgs({1, 3});
  // One byte short, 16777215 in place of 16777216: a size must match exactly, and being smaller
  // than the card is no excuse.
  args.insert(args.end(), {"--card", fmt::format("{}={}", card(2), cardSize - 1)});
  ran r = run(args);
  // Code 4 does not mean that nothing was written: here two cards are finished and verified. A
  // script has to read the result events to learn which.
  EXPECT_EQ(r.code, exitCardRefused) << r.err;
  auto results = resultsOf(r);
  EXPECT_EQ(results[card(2)]["outcome"], "unchanged");
  EXPECT_TRUE(unchanged(2));
  EXPECT_TRUE(holdsImage(1) && holdsImage(3));
  EXPECT_EQ(results[card(1)]["outcome"], "verified");
}

// One card fails mid-write and another is pulled out: both are reported as not to be used, the
// failed one wiped at its start; the other two are written and verified.
TEST_F(commands, aFailingOrPulledCardDoesNotStopTheOthers) {
  // 5 MiB lies in the second chunk, which is written before the first. The failure thus comes when
  // data has already reached the card but its partition table has not, and the card can no longer
  // be called unchanged.
  put("drive2.fail-write-at", std::to_string(5 * MiB));
  put("drive3.pulled-at", std::to_string(5 * MiB));
  ran r = run(writeArgs({1, 2, 3, 4}));
  // A failed card decides the exit code even though two others were verified.
  EXPECT_EQ(r.code, exitCardFailed) << r.err;
  auto results = resultsOf(r);
  for (int n : {1, 4}) {
    EXPECT_EQ(results[card(n)]["outcome"], "verified") << n << r.err;
    EXPECT_TRUE(holdsImage(n)) << n;
  }
  for (int n : {2, 3}) {
    EXPECT_EQ(results[card(n)]["outcome"], "mustNotBeUsed") << n << r.err;
    // The checksum is null and not a partial value, so a script cannot mistake it for that of a
    // finished card.
    EXPECT_TRUE(results[card(n)]["sha256"].is_null());
    EXPECT_NE(results[card(n)]["message"].get<std::string>().find("must not be used"),
              std::string::npos)
        << results[card(n)].dump();
  }
  // Asked of card 2 alone: card 3 was pulled out, so its start is out of the writer's reach.
  EXPECT_TRUE(wiped(2));
  EXPECT_NE(r.err.find("The card is not usable"), std::string::npos) << r.err;
  EXPECT_EQ(r.events.back()["mustNotBeUsed"], 2);
}

#ifndef _WIN32
// Ctrl-C while the cards are written: every writer is asked to stop, each card ends unchanged or
// wiped, and the command says which.
TEST_F(commands, anInterruptStopsEveryWriterSafely) {
  // Slows the writes down, so that the signal arrives while the cards are still being written and
  // not after the command has ended.
  for (int n = 1; n <= cards; ++n)
    put(fmt::format("drive{}.slow-writes", n), "2000");
  auto args = writeArgs({1, 2, 3, 4});
  // Started by hand because run() returns only after the program has ended, and this test needs
  // the process id while it runs.
  std::vector<std::string> argv{simExecutable()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // posix_spawn wants pointers to writable characters, ended by a null. They point into the
  // strings of argv, which must not grow or change from here on.
  for (auto& a : argv)
    pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // Created beforehand, since the child opens it for writing without asking for its creation. A
  // file, unlike a pipe, can be read again from the start at each poll and never fills up and
  // blocks the child.
  const std::string outPath = put("out.jsonl", "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Interrupted once every card is being written.
  for (int i = 0; i < 600; ++i) {
    std::string out = image::fixture::readFile(outPath);
    int writing = 0;
    for (const auto& e : eventsOf(out))
      writing += e["event"] == "progress" && e["phase"] == "write" && e["bytes"] > 0;
    if (writing >= cards)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Goes to the command's process alone, unlike Ctrl-C at a terminal, which reaches the whole
  // foreground group. The writers therefore have to learn of it from the command.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The command must end by itself and not be killed by the signal; the exit status below has a
  // meaning only then.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), exitStopped);
  ran r{.out = image::fixture::readFile(outPath)};
  r.events = eventsOf(r.out);
  auto results = resultsOf(r);
  ASSERT_EQ(results.size(), 4u) << r.out;
  for (int n = 1; n <= cards; ++n) {
    const json& result = results[card(n)];
    // How far each card had got depends on timing, so both outcomes are allowed, but the bytes on
    // the card must agree with the one reported.
    if (result["outcome"] == "unchanged") {
      EXPECT_TRUE(unchanged(n)) << n;
    } else {
      EXPECT_EQ(result["outcome"], "mustNotBeUsed") << result.dump();
      EXPECT_TRUE(wiped(n)) << n;
    }
  }
  EXPECT_EQ(r.events.back()["stopped"], true);
}
#endif

#ifndef _WIN32
// Two cards that are loop devices, written by the product's own Linux writer as root: both hold
// the image; a third named with a wrong size is left as it was.
TEST_F(commands, writesLoopDeviceCards) {
  if (auto why = writer::testing::whyNoLoops(); !why.empty())
    GTEST_SKIP() << why;
  const writer::testing::loopOptions options{.size = 32 * MiB};
  writer::testing::testLoop first(options), second(options), third(options);
  // The paths come back in the order of the loops passed in; the index 2 below and the 0 and 1 in
  // the result check rely on it.
  auto paths = sim::testing::writeLoopMachine(dir, {&first, &second, &third}, "SC32G");
  std::vector<std::string> args{"write", image, "--sha256", sha, "--json"};
  for (const auto& path : paths) {
    // 33554432 less 512 for the third card: one sector short is enough for a refusal.
    std::int64_t size = path == paths[2] ? options.size - 512 : options.size;
    args.insert(args.end(), {"--card", fmt::format("{}={}", path, size)});
  }
  ran r = run(args);
  EXPECT_EQ(r.code, exitCardRefused) << r.err;
  auto results = resultsOf(r);
  const std::vector<std::uint8_t> want(imageBytes.begin(), imageBytes.end());
  for (const auto* loop : {&first, &second}) {
    EXPECT_EQ(loop->read(0, want.size()), want) << loop->path();
    EXPECT_EQ(results[paths[loop == &first ? 0 : 1]]["outcome"], "verified") << r.err;
  }
  EXPECT_EQ(results[paths[2]]["outcome"], "unchanged");
  // Compares the first MiB, where the partition table would go and where a failed write is wiped.
  EXPECT_EQ(third.read(0, MiB), third.original(0, MiB));
}

// Run through sudo (or pkexec), the command reads the image with the rights of the user who ran
// it, and its writers take job folders that are that user's: an image that only root may read is
// refused before any card is touched, and one the user may read is written. The program itself
// lies where only root reaches it, and still starts its writers.
TEST_F(commands, readsTheImageAsTheUserWhoRanItThroughSudo) {
  // Only root can take on another user's rights, which is what the command does here.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root";
  if (auto why = writer::testing::whyNoLoops(); !why.empty())
    GTEST_SKIP() << why;
  app::testing::throwawayUser user;
  if (!user.why().empty())
    GTEST_SKIP() << "cannot make a user without rights: " << user.why();
  const writer::testing::loopOptions options{.size = 32 * MiB};
  writer::testing::testLoop card(options);
  auto paths = sim::testing::writeLoopMachine(dir, {&card}, "SC32G");
  // The simulated machine's tables are read with the user's rights too.
  fs::permissions(support::toPath(dir), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  // Made by root inside the directory that was just opened to others, so the user can reach the
  // simulated computer but not this folder.
  fs::path rootOnly = support::toPath(*support::makePrivateDir(dir, "root-only-"));
  for (const auto& name : {image, image + ".minisig", simExecutable()})
    fs::copy_file(support::toPath(name), rootOnly / support::toPath(name).filename());
  // Both runs below use this copy of the program, so they differ in the image path alone.
  const std::string program =
      support::fromPath(rootOnly / support::toPath(simExecutable()).filename());
  std::vector<std::string> args{
      "write",  support::fromPath(rootOnly / "tarrowind.img"), "--sha256", sha, "--json",
      "--card", fmt::format("{}={}", paths[0], options.size)};

  ::setenv("SUDO_UID", std::to_string(user.uid).c_str(), 1);
  // SUDO_UID is what sudo sets, and it tells the command whom it acts for. It is removed again
  // before the checks, so that later tests in this process do not run for that user.
  ran refused = run(args, program);
  args[1] = image;
  ran written = run(args, program);
  ::unsetenv("SUDO_UID");

  EXPECT_EQ(refused.code, exitImageRefused) << refused.err;
  // Root itself could read this copy, so the refusal shows that the image was opened with the
  // user's rights.
  EXPECT_NE(refused.err.find("permission denied"), std::string::npos) << refused.err;
  EXPECT_EQ(written.code, exitVerified) << written.err;
  const std::vector<std::uint8_t> want(imageBytes.begin(), imageBytes.end());
  EXPECT_EQ(card.read(0, want.size()), want);
}
// Run as root on behalf of a user, the image is checked in a process of the user's own: it
// reaches nothing the user could not, not even what root reaches by its other rights (another
// process's environment), and tells nothing of it.
TEST_F(commands, checksTheImageInAProcessOfTheUserItRunsFor) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root";
  app::testing::throwawayUser user;
  if (!user.why().empty())
    GTEST_SKIP() << "cannot make a user without rights: " << user.why();
  fs::permissions(support::toPath(dir), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  ::setenv("SUDO_UID", std::to_string(user.uid).c_str(), 1);
  // On Linux this holds the environment of process 1, which root may read and an ordinary user may
  // not. Nothing can be placed beside it in /proc, so the signature is named explicitly.
  ran environment =
      run({"verify", "/proc/1/environ", "--sha256", sha, "--signature", image + ".minisig"});
  // The counterpart under the same user: it shows that the check does work in this setup, so the
  // refusal above is due to the file.
  ran genuine = run({"verify", image, "--sha256", sha});
  ::unsetenv("SUDO_UID");

  EXPECT_EQ(environment.code, exitImageRefused) << environment.err;
  // The message must be about opening the file. A checksum mismatch would also refuse the image,
  // but it would mean that the content had been read.
  EXPECT_NE(environment.err.find("open /proc/1/environ: permission denied"), std::string::npos)
      << environment.err;
  EXPECT_EQ(genuine.code, exitVerified) << genuine.err;
  EXPECT_NE(genuine.out.find("sha256: " + sha), std::string::npos) << genuine.out;
}
#endif

// The checking process's answer is taken only as it writes it: anything else is no verdict.
TEST(verdictReader, TakesOnlyTheAnswerTheCheckGives) {
  // A complete set of facts. The case that gives just the path shows that a verdict lacking the
  // others is not accepted.
  const std::string facts =
      R"({"path":"/i.img","size":1024,"sha256":"ab","signatureFile":"/i.img.minisig",)"
      R"("signatureFormat":"minisign","keyID":"K","trustedComment":"c","format":"raw",)"
      R"("writtenSize":1024,"writtenSHA256":"ab"})";
  // The first case cuts a line inside the key "total" and ends it in the next piece along with the
  // verdict, so the reader has to join pieces and split lines itself. The 70000 characters without
  // a line end must be rejected as a wrong answer, and a second verdict spoils the first instead
  // of replacing it.
  struct {
    const char* name;
    std::vector<std::string> pieces;  // the output as it arrives
    std::string verdict;              // "" verified, else the error's text
    std::vector<std::int64_t> reported;
  } cases[] = {
      {"verified, after progress in pieces",
       {R"({"done":5,"to)", "tal\":10}\n{\"verified\":" + facts + "}\n"},
       "",
       {5}},
      {"refused",
       {R"({"refused":"checksum mismatch"})"
        "\n"},
       "checksum mismatch",
       {}},
      {"nothing", {}, "the image check ended without a verdict: it gave no answer", {}},
      {"not JSON",
       {"verified\n"},
       "the image check ended without a verdict: its answer is not one it gives",
       {}},
      {"a verdict without its facts",
       {R"({"verified":{"path":"/i.img"}})"
        "\n"},
       "the image check ended without a verdict: its answer is not one it gives",
       {}},
      {"a line without end",
       {std::string(70000, 'x')},
       "the image check ended without a verdict: its answer is not one it gives",
       {}},
      {"two verdicts",
       {R"({"refused":"a"})"
        "\n"
        R"({"refused":"b"})"
        "\n"},
       "the image check ended without a verdict: its answer is not one it gives",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> reported;
    // The callback keeps the done values and drops the totals. It holds a reference to the list
    // above, which is therefore declared before the reader.
    verdictReader reader(
        {.report = [&](std::int64_t done, std::int64_t) { reported.push_back(done); }});
    for (const auto& piece : c.pieces)
      reader.take(piece);
    auto verdict = reader.verdict(nullptr);
    EXPECT_EQ(verdict ? "" : verdict.error()->message(), c.verdict);
    if (verdict) {
      // The size as written, taken from the facts.
      EXPECT_EQ((*verdict)->WrittenSize, 1024);
    }
    EXPECT_EQ(reported, c.reported);
  }
}

TEST(commandArgs, cardsAndFlags) {
  // The first size, 31914983424, is beyond 32 bits, and the last one is beyond the
  // 9223372036854775807 that std::int64_t holds. In refused rows the size column is not compared.
  struct {
    std::string text;
    bool ok;
    std::int64_t size;
  } cases[] = {
      {"/dev/sdb=31914983424", true, 31914983424},
      {"\\\\.\\PhysicalDrive1=1", true, 1},
      {"a=b=512", true, 512},
      {"/dev/sdb", false, 0},
      {"/dev/sdb=", false, 0},
      {"=512", false, 0},
      {"/dev/sdb=0512", false, 0},
      {"/dev/sdb=-1", false, 0},
      {"/dev/sdb=+1", false, 0},
      {"/dev/sdb=1 ", false, 0},
      {"/dev/sdb=99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parseCard(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->size, c.size) << c.text;
    }
  }
  // Arguments that begin with a flag name no command.
  EXPECT_FALSE(isCommand(std::vector<std::string>{"--port", "0"}));
  EXPECT_TRUE(isCommand(std::vector<std::string>{"write"}));
  // Mixes the accepted spellings: a value after "=" and as the next argument, one dash and two, an
  // image before the flags and a space in its name. The checksum "x" passes, since parseArgs asks
  // only that it is not empty.
  std::vector<std::string> args{"write",      "a b.img",          "--sha256=x", "--card",
                                "/dev/sdb=5", "-card=/dev/sdc=6", "--json"};
  auto parsed = parseArgs(args);
  ASSERT_TRUE(parsed) << parsed.error()->message();
  EXPECT_EQ(parsed->image, "a b.img");
  EXPECT_EQ(parsed->cards.size(), 2u);
  // The round trip that running the command again depends on: what absoluteArgs writes must parse
  // to the same cards and flags.
  auto again = absoluteArgs(*parsed);
  ASSERT_TRUE(again);
  // The image comes last, behind "--", and is now absolute.
  EXPECT_EQ(again->back(), support::fromPath(fs::absolute("a b.img")));
  auto reparsed = parseArgs(*again);
  ASSERT_TRUE(reparsed) << reparsed.error()->message();
  EXPECT_EQ(reparsed->cards.size(), 2u);
  EXPECT_TRUE(reparsed->json);
}

}  // namespace
}  // namespace kelvane::app::cli
