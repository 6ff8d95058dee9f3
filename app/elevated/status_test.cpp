/*
 * Checks the status file through which the writer reports to the app: how records turn into lines
 * of JSON and back, how a writer's error becomes a "failed" record, and how a status writer
 * creates its file and thins out progress. The record tests work on strings alone. The file tests
 * share a fixture with a private directory, create the writer through a job folder opened on it,
 * and read the lines back from disk while the writer is still open, so a report must reach the
 * file without waiting for a close.
 */
#include "app/elevated/status.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/files.h"

namespace kelvane::app {
namespace {

using namespace std::chrono_literals;
using support::fromPath;
using support::toPath;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *support::makePrivateDir(*support::tempDir(), "status-test-");
    path_ = fromPath(toPath(dir_) / "status.jsonl");
  }
  void TearDown() override { (void)support::removeAll(dir_); }

  // Opens the fixture's directory afresh on each call, so two writers in one test compete for the
  // same file name through separate folder objects. A failed open is recorded with its message
  // before the result is dereferenced.
  jobFolder folder(const invokingUser& user = *thisInvokingUser()) {
    auto opened = jobFolder::open(dir_, user);
    EXPECT_TRUE(opened) << opened.error()->message();
    return std::move(*opened);
  }

  // Returns the lines without their newlines. Text after the last newline is dropped, so "a\nb"
  // gives only "a" and a line that was never ended shows up as a missing one.
  std::vector<std::string> lines() {
    std::string content = *support::readFileLimited(path_, 1 << 20);
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
         start = end + 1) {
      out.push_back(content.substr(start, end - start));
    }
    return out;
  }

  std::string dir_;
  std::string path_;
};

TEST(StatusRecord, EncodesCompactlyWithoutEmptyFields) {
  struct Case {
    statusRecord record;
    std::string line;
  };
  // Zero numbers and empty strings are left out of a line, and decoding puts the defaults back: a
  // progress record with Done = 0 has no "done" key and still compares equal after the round trip.
  std::vector<Case> cases = {
      {{.Kind = "started"}, R"({"kind":"started"})"},
      {{.Kind = "checked", .Total = 4194304}, R"({"kind":"checked","total":4194304})"},
      {{.Kind = "progress", .Phase = "write", .Done = 0, .Total = 512},
       R"({"kind":"progress","phase":"write","total":512})"},
      {{.Kind = "ok", .Bytes = 512, .Chunks = 1, .SHA256 = "ab"},
       R"({"kind":"ok","bytes":512,"chunks":1,"sha256":"ab"})"},
      {{.Kind = "refused", .Message = "a \"b\"\n"}, R"({"kind":"refused","message":"a \"b\"\n"})"},
      {{.Kind = "failed",
        .Phase = "verify",
        .Total = 1024,
        .Message = "m",
        .Failure = "mismatch",
        .Offset = 512,
        .Holds = 8388608,
        .Card = "wiped"},
       R"({"kind":"failed","phase":"verify","total":1024,"message":"m","failure":"mismatch",)"
       R"("offset":512,"holds":8388608,"card":"wiped"})"},
      {{.Kind = "failed", .Message = "bad \xff byte"},
       "{\"kind\":\"failed\",\"message\":\"bad \xef\xbf\xbd byte\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStatus(c.record), c.line);
    auto back = decodeStatus(c.line);
    ASSERT_TRUE(back) << c.line;
    // An invalid byte is replaced by U+FFFD when it is encoded, so that record cannot come back as
    // it was; the others must.
    if (c.record.Message.find('\xff') == std::string::npos) {
      EXPECT_EQ(*back, c.record);
    }
  }
}

// The "failed" line says which failure it was, where, and what became of the card, as fields:
// the app never reads them out of the message.
TEST(StatusRecord, AFailedLineNamesTheFailureWhereItHappenedAndTheCardsState) {
  using writer::Error;
  // ENODEV sits inside a path error here, so "removed" has to be found through the wrapping, and
  // it wins over the "write" that the outer error names.
  auto gone = support::pathError("write", "/dev/sdb", support::errnoError(ENODEV));
  // The mismatch carries its own position, 5000, which must win over the offset 0 of the chunk
  // around it; 8 << 20 is the 8388608 expected in Holds.
  auto mismatch = std::make_shared<writer::MismatchError>(5000, 1, 2, 8 << 20);
  struct Case {
    const char* name;
    support::Error err;
    // Only the fields that differ between cases stand here; the loop fills in the rest. Card
    // follows the last flag of the writer's error: true gives "wiped", false "incomplete". Offsets
    // of -1 leave Offset at its default, and an error of another type sets none of these fields.
    statusRecord want;
  } cases[] = {
      {"write error",
       std::make_shared<Error>("write", 3, 12582912, support::errorf("EIO"), true, true),
       {.Failure = "write", .Offset = 12582912, .Card = "wiped"}},
      {"read error",
       std::make_shared<Error>("verify", 1, 4194304, support::errorf("EIO"), true, false),
       {.Failure = "read", .Offset = 4194304, .Card = "incomplete"}},
      {"mismatch",
       std::make_shared<Error>("verify", 0, 0, mismatch, true, true),
       {.Failure = "mismatch", .Offset = 5000, .Holds = 8 << 20, .Card = "wiped"}},
      {"a compressed image's chunk that differs",
       std::make_shared<Error>("verify", 3, 12582912,
                               writer::MismatchError::inChunk(12582912, 16777215), true, true),
       {.Failure = "mismatch", .Offset = 12582912, .Card = "wiped"}},
      {"removed",
       std::make_shared<Error>("write", 2, 8388608, gone, true, false),
       {.Failure = "removed", .Offset = 8388608, .Card = "incomplete"}},
      {"cancel",
       std::make_shared<Error>("cancel", 2, 8388608, writer::errCancelled, true, true),
       {.Failure = "cancel", .Offset = 8388608, .Card = "wiped"}},
      {"image changed",
       std::make_shared<Error>("image-changed", -1, -1, support::errorf("x"), true, true),
       {.Card = "wiped"}},
      {"not the writer's", support::errorf("writer returned no verified result"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statusRecord want = c.want;
    want.Kind = "failed";
    want.Phase = "verify";
    want.Total = 1 << 24;
    want.Message = c.err->message();
    EXPECT_EQ(failedRecord(c.err, 1 << 24, "verify"), want);
  }
}

// However long the writer's message, its line fits the limit the app reads lines up to, and keeps
// as much of the message as fits.
TEST(StatusRecord, CutsAMessageThatWouldMakeALineTooLong) {
  const std::string frame = encodeStatus({.Kind = "failed", .Message = "m"});
  // The frame already holds a message of one byte, hence the + 1. The frame is 31 bytes, 30 of
  // them around the message, so a message of maxStatusLine - 30 bytes makes a line of exactly
  // maxStatusLine.
  const std::string fits(maxStatusLine - frame.size() + 1, 'm');
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name;
    std::string message;
    std::size_t escaped;  // bytes of the line for each byte of the message
  };
  const Case cases[] = {
      {"just fits", fits, 1},
      {"one byte more", fits + "m", 1},
      {"long", std::string(maxStatusLine * 3, 'm'), 1},
      {"escaped", std::string(maxStatusLine, '\x01'), 6},
      {"characters of two bytes",
       [] {
         std::string text;
         for (std::size_t i = 0; i < maxStatusLine; ++i)
           text += "\u00e9";
         return text;
       }(),
       1},
      {"not UTF-8", std::string(maxStatusLine, '\xff'), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = encodeStatus({.Kind = "failed", .Message = c.message});
    EXPECT_LE(line.size(), maxStatusLine);
    // The slack is the ellipsis, three bytes, plus two encoded message bytes: at most 5 bytes
    // below the limit for plain text and 15 for control characters.
    EXPECT_GE(line.size(), maxStatusLine - 2 * c.escaped - ellipsis.size()) << "cut short";
    auto back = decodeStatus(line);
    ASSERT_TRUE(back);
    if (c.message == fits) {
      EXPECT_EQ(back->Message, fits);
      continue;
    }
    ASSERT_TRUE(back->Message.ends_with(ellipsis)) << back->Message.substr(0, 40);
    std::string kept = back->Message.substr(0, back->Message.size() - ellipsis.size());
    // Decoding gives back U+FFFD where the message had \xff, so the kept text is no prefix of the
    // original in that case.
    if (c.escaped != 3) {
      EXPECT_TRUE(c.message.starts_with(kept)) << "cut inside a character";
    }
  }
}

TEST(StatusRecord, DecodingIgnoresUnknownKeysButNotWrongKinds) {
  // "Bytes" is accepted for "bytes": keys match without regard to case.
  EXPECT_EQ(*decodeStatus(R"({"kind":"ok","later":[1],"Bytes":7})"),
            (statusRecord{.Kind = "ok", .Bytes = 7}));
  // In turn: a value of the wrong type, a second object after the first, an array in place of an
  // object, nothing at all, and an object that breaks off.
  for (std::string_view bad : {R"({"kind":1})", R"({"kind":"ok"} {})", R"([])", "", R"({"kind")"}) {
    EXPECT_FALSE(decodeStatus(bad)) << bad;
  }
}

TEST_F(StatusTest, CreatesOnlyANewFile) {
  auto first = createStatus(folder());
  ASSERT_TRUE(first) << first.error()->message();
  first->emit({.Kind = "started"});
  auto second = createStatus(folder());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error()->message().starts_with("open " + path_ + ": "));
  // The line of the first writer must survive, which shows that the refused attempt did not
  // truncate the file.
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"kind":"started"})"});
}

#ifndef _WIN32
// A writer started as root by hand writes into the job directory of an app that is not root.
TEST_F(StatusTest, RootGivesTheFileToTheOwnerOfTheJobDirectory) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root";
  constexpr uid_t appUser = 65534;
  // The directory has to change hands before the folder is opened, since the file is expected to
  // belong to this user although the process runs as root.
  ASSERT_EQ(::chown(dir_.c_str(), appUser, appUser), 0);
  auto status = createStatus(folder({.uid = appUser, .gid = appUser, .switchRights = true}));
  ASSERT_TRUE(status) << status.error()->message();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, appUser);
  EXPECT_EQ(st.st_gid, appUser);
}
#endif

// A clock that the test moves by hand.
struct fakeClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function keeps a pointer to this object, so the clock must outlive each writer
  // that reads it and must not be moved.
  statusWriter::clock read() {
    return [this] { return now; };
  }
};

TEST_F(StatusTest, ProgressIsLimitedToAboutFourLinesASecondPerPhase) {
  fakeClock clock;
  const std::int64_t total = 100 * 512;
  {
    auto checking = createStatus(folder(), clock.read());
    ASSERT_TRUE(checking);
    // The writer's check of the image comes first, in a phase of its own.
    checking->checking(512, total);
    checking->checking(1024, total);
    checking->checking(total, total);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"({"kind":"progress","phase":"check","done":512,"total":51200})",
                           R"({"kind":"progress","phase":"check","done":51200,"total":51200})",
                       }));
    clock.now += 1ms;
    checking->progress({.Phase = writer::Phase::write, .Chunk = 0, .Done = 0, .Total = total});
    ASSERT_EQ(lines().size(), 3u);
  }
  // Closed first: Windows removes no open file.
  ASSERT_FALSE(support::removeAll(path_));
  auto status = createStatus(folder(), clock.read());
  ASSERT_TRUE(status);
  // Reports come every 10 ms for one second. Those at 0, 250, 500, 750 and 1000 ms get through, so
  // i is 0, 25, 50, 75 and 100, and done is i * 512, for example 25 * 512 = 12800.
  for (int i = 0; i <= 100; ++i) {
    clock.now = std::chrono::steady_clock::time_point(i * 10ms);
    status->progress({.Phase = writer::Phase::write, .Chunk = i, .Done = i * 512, .Total = total});
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"kind":"progress","phase":"write","total":51200})",
                         R"({"kind":"progress","phase":"write","done":12800,"total":51200})",
                         R"({"kind":"progress","phase":"write","done":25600,"total":51200})",
                         R"({"kind":"progress","phase":"write","done":38400,"total":51200})",
                         R"({"kind":"progress","phase":"write","done":51200,"total":51200})",
                     }));

  // A new phase is written at once, and the next report of it waits its turn.
  clock.now += 1ms;
  status->progress({.Phase = writer::Phase::verify, .Chunk = 0, .Done = 512, .Total = total});
  clock.now += 1ms;
  status->progress({.Phase = writer::Phase::verify, .Chunk = 1, .Done = 1024, .Total = total});
  auto all = lines();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back(), R"({"kind":"progress","phase":"verify","done":512,"total":51200})");
}

}  // namespace
}  // namespace kelvane::app
