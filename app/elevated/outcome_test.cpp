/*
 * Writes status files into a temporary folder, polls a statusTail over them and checks what it
 * gathered and what outcome makes of it. A large table covers the verdicts for combinations of
 * status lines, exit code and elevator error; the other tests cover reading in pieces, the limits
 * on a poll and on a line, and, outside Windows, a file replaced by something else. The line
 * constants are built with the writer's own encoder, so the tests also depend on encodeStatus and
 * decodeStatus agreeing.
 */
#include "app/elevated/outcome.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#endif

#include "app/elevated/elevate.h"
#include "support/files.h"

namespace kelvane::app {
namespace {

using support::fromPath;
using support::toPath;

// As long as a SHA-256 sum in hex. The second sum differs, for a result that does not match the
// verified image.
const std::string sha(64, 'c');
const std::string otherSha(64, 'd');
const std::string device = R"(\\.\PhysicalDrive3)";

// The line end is what completes a record; without it the text would stay in partial().
std::string line(const statusRecord& r) {
  return encodeStatus(r) + "\n";
}
const std::string started = line({.Kind = "started"});
const std::string checked = line({.Kind = "checked", .Total = 1024});
const std::string progress =
    line({.Kind = "progress", .Phase = "write", .Done = 512, .Total = 1024});
const std::string ok = line({.Kind = "ok", .Bytes = 1024, .Chunks = 1, .SHA256 = sha});
std::string refused(std::string m) {
  return line({.Kind = "refused", .Message = std::move(m)});
}
// Leaves the Failure field empty, which the table test uses to tell a line the writer wrote from
// the "stopped" that outcome fills in.
std::string failed(std::string m) {
  return line({.Kind = "failed", .Message = std::move(m)});
}

// Gives each test a private folder of its own, in which the status file does not exist until
// append creates it.
class OutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *support::makePrivateDir(*support::tempDir(), "outcome-test-");
    path_ = fromPath(toPath(dir_) / "status.jsonl");
    // outcome compares the Written pair alone; for a raw image both pairs are the same.
    verified_.Size = 1024;
    verified_.SHA256 = sha;
    verified_.WrittenSize = 1024;  // raw: written as it is
    verified_.WrittenSHA256 = sha;
  }
  void TearDown() override { (void)support::removeAll(dir_); }

  // Creates the file when it cannot be opened for appending, even if the text is empty: the rows
  // with an empty status rely on that. A failed ASSERT in here returns from this helper, not from
  // the test that called it.
  void append(std::string_view text) {
    auto file = support::File::open(path_, support::File::Mode::append);
    if (!file)
      file = support::File::open(path_, support::File::Mode::createExclusive, 0644);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->write(text), nullptr);
  }

  std::string dir_;
  std::string path_;
  image::Verified verified_;
};

// The decision on every kind of ending, from the status lines (nullopt: no status file), the
// exit code and the elevator's error.
TEST_F(OutcomeTest, DecidesWhatHappenedToTheCard) {
  const std::string unchanged = ". Nothing was written; the card is unchanged";
  const std::string unusable = "; treat the card as unusable and write it again";
  const std::string stopped = device + ": the writer stopped without a verified result (";
  auto declined = std::make_shared<declinedError>("permission was declined");
  auto manual = std::make_shared<manualError>("no prompt", "run this");
  auto boom = support::errorf("boom");
  // One byte over the limit and without a line end. The tail drops its text, so partial() stays
  // empty and bad() alone keeps the "ok" before it from being accepted.
  const std::string tooLong(maxStatusLine + 1, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> status;
    int code;
    support::Error elevatorErr;
    std::string error;  // empty: a verified result
    bool refused;
  };
  // Without any status line, exit codes 1, 2 and 3 prove an untouched card, while 0, 4, 5, 137 and
  // a crash code do not. With lines, the last record decides, provided the rest fits: in "refused,
  // bad line" the "{}" makes bad() 1, so the refusal is not believed and the result is "stopped".
  // A "failed" line stands whatever the exit code, whereas "ok" needs code 0, no elevator error,
  // no stray line, and the verified size and sum.
  std::vector<Case> cases = {
      {"declined", std::nullopt, 0, declined, declined->message(), true},
      {"manual", std::nullopt, 0, manual, manual->message(), true},
      {"wrapped declined", std::nullopt, 0, support::wrap(declined, "elevating"),
       "elevating: " + declined->message(), true},
      {"not started", std::nullopt, 0, boom,
       "could not start the writer with administrator rights: boom" + unchanged, true},
      {"usage before status", std::nullopt, 1, nullptr,
       "the writer exited (code 1) before it started" + unchanged, true},
      {"empty status, usage", "", 1, nullptr,
       "the writer exited (code 1) before it started" + unchanged, true},
      {"refused before status", std::nullopt, 2, nullptr,
       "the writer exited (code 2) before it started" + unchanged, true},
      {"verification failed before status", std::nullopt, 3, nullptr,
       "the writer exited (code 3) before it started" + unchanged, true},
      {"crashed before status", std::nullopt, -1073741819, nullptr,
       stopped + "exit code -1073741819)" + unusable, false},
      {"killed before status", std::nullopt, 137, nullptr, stopped + "exit code 137)" + unusable,
       false},
      {"unknown code before status", std::nullopt, 5, nullptr, stopped + "exit code 5)" + unusable,
       false},
      {"empty status, but wrote", "", 0, nullptr, stopped + "exit code 0)" + unusable, false},
      {"empty status, but failed", "", 4, nullptr, stopped + "exit code 4)" + unusable, false},
      {"refused at check", started + refused("M"), 2, nullptr, "M", true},
      {"refused after progress", started + checked + progress + refused("M"), 2, nullptr,
       "M; the card is incomplete and must not be used", false},
      {"failed", started + checked + progress + failed("F"), 4, nullptr, "F", false},
      {"refused after checking the image",
       started + line({.Kind = "progress", .Phase = "check", .Done = 512, .Total = 1024}) +
           refused("R"),
       2, nullptr, "R", true},
      {"failed, exit 0", started + checked + failed("F"), 0, nullptr, "F", false},
      {"failed, exit 2", started + failed("F"), 2, nullptr, "F", false},
      {"ok", started + checked + progress + ok, 0, nullptr, "", false},
      {"ok, exit 4", started + checked + ok, 4, nullptr, stopped + "exit code 4)" + unusable,
       false},
      {"ok, elevator error", started + checked + ok, 0, boom, stopped + "boom)" + unusable, false},
      {"ok, bad line", started + "garbage\n" + checked + ok, 0, nullptr,
       stopped + "exit code 0)" + unusable, false},
      {"ok, empty line", started + checked + ok + "\n", 0, nullptr,
       stopped + "exit code 0)" + unusable, false},
      {"ok, line without kind",
       started +
           R"({"phase":"write"})"
           "\n" +
           ok,
       0, nullptr, stopped + "exit code 0)" + unusable, false},
      {"ok, unfinished line after", started + checked + ok + R"({"kind":)", 0, nullptr,
       stopped + "exit code 0)" + unusable, false},
      {"ok, then an unfinished line too long", started + checked + ok + tooLong, 0, nullptr,
       stopped + "exit code 0)" + unusable, false},
      {"ok, other sha256",
       started + line({.Kind = "ok", .Bytes = 1024, .Chunks = 1, .SHA256 = otherSha}), 0, nullptr,
       device + ": the writer's result (1024 bytes, sha256 " + otherSha +
           ") is not the verified image; the card must not be used",
       false},
      {"ok, other size", started + line({.Kind = "ok", .Bytes = 512, .Chunks = 1, .SHA256 = sha}),
       0, nullptr,
       device + ": the writer's result (512 bytes, sha256 " + sha +
           ") is not the verified image; the card must not be used",
       false},
      {"ok, no sha256", started + line({.Kind = "ok", .Bytes = 1024, .Chunks = 1}), 0, nullptr,
       device + ": the writer's result (1024 bytes, sha256 ) is not the verified image; the card "
                "must not be used",
       false},
      {"refused, then unfinished", started + refused("M") + R"({"kind":"ok")", 2, nullptr,
       stopped + "exit code 2)" + unusable, false},
      {"refused, bad line", started + "{}\n" + refused("M"), 2, nullptr,
       stopped + "exit code 2)" + unusable, false},
      {"started only", started, 2, nullptr, stopped + "exit code 2)" + unusable, false},
      {"progress, killed", started + checked + progress, -1, nullptr,
       stopped + "exit code -1)" + unusable, false},
      {"unfinished only", R"({"kind":"sta)", 1, nullptr, stopped + "exit code 1)" + unusable,
       false},
      {"ok, then declined", started + checked + ok, 0, declined,
       stopped + declined->message() + ")" + unusable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)support::removeAll(path_);
    // nullopt leaves the file missing, which poll takes as not there yet, whereas "" makes an
    // empty file. Both must lead to the same verdict.
    if (c.status)
      append(*c.status);
    statusTail tail(path_);
    tail.poll();
    auto got = outcome(tail, c.code, c.elevatorErr, verified_, device);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(support::messageOf(got.err), c.error);
    // Exactly one of the two is present: a result means a verified card, an error anything else.
    EXPECT_EQ(got.result.has_value(), got.err == nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got.result);
      EXPECT_EQ(got.result->Bytes, 1024);
      EXPECT_EQ(got.result->Chunks, 1);
      EXPECT_EQ(got.result->SHA256, sha);
    }
    // A touched card's failure carries the writer's fields; a writer without a final line counts
    // as stopped.
    if (auto failure = support::as<writeFailure>(got.err)) {
      // Refusals and mismatched results are plain errors, not a writeFailure, and skip this block.
      // For the rest, the start of the message tells whether outcome or the writer's line supplied
      // the record.
      bool stoppedEarly = c.error.starts_with(stopped);
      EXPECT_EQ(failure->Record.Failure, stoppedEarly ? "stopped" : "");
    }
    // Picks the declined and manual rows, the wrapped one included. "not started" stays out
    // because its message has text around "boom", and "ok, then declined" because it is not
    // refused.
    if (c.elevatorErr && c.refused && c.error == c.elevatorErr->message()) {
      EXPECT_EQ(got.err, c.elevatorErr);  // handed on unchanged, kind and all
    }
  }
}

// The app learns from these fields how far the write came, so the whole record must survive
// encoding, polling and outcome.
TEST_F(OutcomeTest, AFailedLineKeepsItsFields) {
  statusRecord failed{.Kind = "failed",
                      .Phase = "write",
                      .Total = 1024,
                      .Message = "write failed",
                      .Failure = "write",
                      .Offset = 512,
                      .Card = "wiped"};
  append(line({.Kind = "started"}) + line(failed));
  statusTail tail(path_);
  tail.poll();
  auto got = outcome(tail, 4, nullptr, verified_, "\\\\.\\PhysicalDrive1");
  auto failure = support::as<writeFailure>(got.err);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Record, failed);
  // The writer's own words, without the device path that outcome puts before the messages it
  // composes.
  EXPECT_EQ(failure->message(), "write failed");
  EXPECT_FALSE(got.refused);
}

// Cuts the second line after 10 bytes. Were the offset not kept, the first line would be decoded
// again; were partial_ not kept, the second could not be decoded.
TEST_F(OutcomeTest, PollReadsOnlyWhatWasAppended) {
  statusTail tail(path_);
  // A missing file must not count as a refusal, or the polls below would read nothing.
  tail.poll();  // no file yet
  EXPECT_TRUE(tail.records().empty());

  std::string half = checked.substr(0, 10);
  append(started + half);
  tail.poll();
  EXPECT_EQ(tail.records().size(), 1u);
  EXPECT_EQ(tail.partial(), half);
  append(checked.substr(10));
  tail.poll();
  // With nothing new in the file, this poll must not add the last record a second time.
  tail.poll();
  ASSERT_EQ(tail.records().size(), 2u);
  EXPECT_EQ(tail.records()[1], (statusRecord{.Kind = "checked", .Total = 1024}));
  EXPECT_EQ(tail.bad(), 0);
  EXPECT_EQ(tail.partial(), "");
}

// The first poll takes exactly the 16 MiB of x and leaves the line end unread, so the tail stops
// in the middle of skipping. The second begins with that line end, which ends the skipping, and
// then decodes "started".
TEST_F(OutcomeTest, PollTakesAtMost16MiBACall) {
  std::string huge(16 << 20, 'x');
  append(huge + "\n" + started);
  statusTail tail(path_);
  tail.poll();
  EXPECT_TRUE(tail.records().empty());
  EXPECT_EQ(tail.bad(), 1) << "a line too long counts at once";
  EXPECT_EQ(tail.partial(), "") << "and is not kept";
  tail.poll();
  // Still 1: the line counted when it crossed the limit must not count again at its end.
  EXPECT_EQ(tail.bad(), 1);
  EXPECT_EQ(tail.partial(), "");
  ASSERT_EQ(tail.records().size(), 1u);
  EXPECT_EQ(tail.records()[0].Kind, "started");
}

// The "refused" line of exactly `size` bytes, its line end not counted.
std::string refusedLineOf(std::size_t size) {
  const std::string frame = R"({"kind":"refused","message":""})";
  // The frame has 31 bytes, the last two of which close the message and the object. For a size of
  // 100 that makes 29 bytes, 69 times 'm' and the 2 closing bytes. A size below 31 would wrap the
  // subtraction, so callers must ask for at least that.
  return frame.substr(0, frame.size() - 2) + std::string(size - frame.size(), 'm') + "\"}";
}

// A line as long as the writer may write is a record, in one piece or several; one byte more is a
// bad line as soon as it is seen, of which the tail keeps nothing.
TEST_F(OutcomeTest, ALineLongerThanTheWritersLimitIsBad) {
  const std::string longest = refusedLineOf(maxStatusLine);
  const std::string tooLong = refusedLineOf(maxStatusLine + 1);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // appended one after another, a poll after each
    // Expected sizes of partial() after each poll, one entry per piece, as bads has for bad().
    std::vector<std::size_t> partials;
    std::vector<int> bads;
    std::vector<std::string> kinds;  // of the records in the end
  };
  // In "too long in pieces" the first piece fills the line to the limit, which is still allowed:
  // maxStatusLine bytes kept, none bad. The second piece is the one byte too many, so the line
  // counts as bad and its text is dropped. The third piece brings 100 more bytes of the same line,
  // skipped without counting, and then a good line.
  const Case cases[] = {
      {"longest", {longest + "\n" + started}, {0}, {0}, {"refused", "started"}},
      {"longest in pieces",
       {longest.substr(0, 100), longest.substr(100) + "\n" + started},
       {100, 0},
       {0, 0},
       {"refused", "started"}},
      {"too long", {tooLong + "\n" + started}, {0}, {1}, {"started"}},
      {"too long in pieces",
       {tooLong.substr(0, maxStatusLine), tooLong.substr(maxStatusLine),
        std::string(100, 'x') + "\n" + started},
       {maxStatusLine, 0, 0},
       {0, 1, 1},
       {"started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)support::removeAll(path_);
    statusTail tail(path_);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      append(c.pieces[i]);
      tail.poll();
      EXPECT_EQ(tail.partial().size(), c.partials[i]) << "after piece " << i;
      EXPECT_EQ(tail.bad(), c.bads[i]) << "after piece " << i;
    }
    std::vector<std::string> kinds;
    for (const auto& record : tail.records())
      kinds.push_back(record.Kind);
    // The record after the long line shows that the tail finds its place again at the next line
    // end.
    EXPECT_EQ(kinds, c.kinds);
  }
}

#ifndef _WIN32
// Polls on a thread of its own; one that waits on a named pipe is set free by opening the pipe's
// other end, and fails the test.
void pollWithoutWaiting(statusTail& tail) {
  // The future of std::async waits for its thread when it is destroyed, so a poll stuck on the
  // pipe has to be freed before this function returns, or the test would hang instead of failing.
  auto polled = std::async(std::launch::async, [&] { tail.poll(); });
  if (polled.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    return;
  ADD_FAILURE() << "the poll waits on " << tail.path();
  // O_NONBLOCK keeps this open from waiting in its turn: on a pipe that nobody reads it fails at
  // once. When it succeeds, closing the descriptor gives the reader an end of file.
  int fd = ::open(tail.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0)
    ::close(fd);
}

// Once the writer has created its status file, the user who owns the job folder can put anything
// in its place: a link to lines of their choosing, a named pipe, a folder. The tail reads none of
// it, says why, and from then on trusts no line, whatever comes later.
TEST_F(OutcomeTest, FollowsOnlyARegularFileReachedWithoutALink) {
  const std::string chosen = fromPath(toPath(dir_) / "chosen.jsonl");
  // These lines alone would make a verified write, so a tail that followed the link would pick up
  // records that the checks below notice.
  ASSERT_EQ(support::writeNewFile(chosen, started + checked + ok, 0644), nullptr);
  struct Case {
    std::string name;
    std::function<int(const char*)> make;  // 0 on success
    std::string refusal;
  };
  // On Linux the link already fails in open, while the pipe and the folder can be opened and are
  // turned away by their file type, hence the two forms of message.
  const Case cases[] = {
      {"link", [&](const char* at) { return ::symlink(chosen.c_str(), at); },
       "open " + path_ + ": too many levels of symbolic links"},
      {"named pipe", [](const char* at) { return ::mkfifo(at, 0644); },
       path_ + " is not a regular file"},
      {"folder", [](const char* at) { return ::mkdir(at, 0755); },
       path_ + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)support::removeAll(path_);
    // One genuine line is read first, so the file is swapped under a tail already in use, with a
    // record and an offset.
    append(started);
    statusTail tail(path_);
    tail.poll();
    ASSERT_EQ(tail.records().size(), 1u);

    // The name has to be free, because symlink, mkfifo and mkdir all fail on one that exists.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ASSERT_EQ(c.make(path_.c_str()), 0) << std::strerror(errno);
    pollWithoutWaiting(tail);
    ASSERT_TRUE(tail.refusal());
    EXPECT_EQ(tail.refusal()->message(), c.refusal);
    // What was read before the swap is kept, and nothing is added to it.
    EXPECT_EQ(tail.records().size(), 1u);

    (void)support::removeAll(path_);
    // A regular file with a perfect ending is back in place, yet the tail must stay at its
    // refusal.
    append(started + checked + ok);
    EXPECT_FALSE(tail.poll()) << "read after a refusal";
    // Exit code 0 and no elevator error would otherwise speak for success. The refusal outranks
    // them, and since the card may have been written, the outcome is not marked refused either.
    auto got = outcome(tail, 0, nullptr, verified_, device);
    EXPECT_FALSE(got.refused);
    EXPECT_FALSE(got.result);
    EXPECT_EQ(support::messageOf(got.err),
              device + ": the writer's status file cannot be followed (" + c.refusal +
                  "); treat the card as unusable and write it again");
  }
}
#endif

}  // namespace
}  // namespace kelvane::app
