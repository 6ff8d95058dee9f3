/*
 * Tests the quoting functions on fixed tables, then run() and startInBackground() with real child
 * processes. Most of those children are the pipe_flood helper, found beside the test binary, whose
 * first argument picks what it does: flood both streams, echo its arguments, exit with a status,
 * report on standard input or create a file. Because the helper's output is predictable, each test
 * can compare it exactly with a value built here.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvane::support {
namespace {

TEST(WindowsArg, QuotesAsTheCRuntimeSplits) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Backslashes double only before a double quote. In a\\"b the two backslashes are copied, then
  // the quote adds three more, giving five and the quote. A trailing backslash doubles only if the
  // argument gets quoted, since the closing quote follows it: the path with spaces changes, the
  // \\server one does not.
  const Case cases[] = {
      {"", R"("")"},
      {R"(C:\Users\me\AppData\Local\Temp\plan.json)",
       R"(C:\Users\me\AppData\Local\Temp\plan.json)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {"two words", R"("two words")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {R"(back\slash "x)", R"("back\slash \"x")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windowsCommandLine({R"(C:\Program Files\x.exe)", {"-a", "b c"}}),
            R"("C:\Program Files\x.exe" -a "b c")");
}

TEST(PosixArg, QuotesOnlyWhatTheShellWouldChange) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // The empty string needs '' or the shell would drop the argument. In it's the quoted part
  // closes, \' supplies the quote, and a new quoted part opens.
  std::vector<Case> cases = {
      {"/usr/bin/tarrowind-kelvane", "/usr/bin/tarrowind-kelvane"},
      {"a-b_c.d@e%f+g=h:i,j", "a-b_c.d@e%f+g=h:i,j"},
      {"", "''"},
      {"/tmp/my plan.json", "'/tmp/my plan.json'"},
      {"it's", R"('it'\''s')"},
      {"$HOME `x` \\ \"q\" *", "'$HOME `x` \\ \"q\" *'"},
      {"line\nfeed", "'line\nfeed'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(posixArg(c.arg), c.quoted) << c.arg;
}

// The helper program built beside this test binary.
std::string helper() {
#ifdef _WIN32
  std::wstring self(MAX_PATH, L'\0');
  // The call returns the length without the terminator, so resizing cuts the unused rest of the
  // buffer off the path.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fromPath(std::filesystem::path(self).parent_path() / "pipe_flood.exe");
#else
  // The link names the running binary, so the helper is found whatever the working directory is.
  return fromPath(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pipe_flood");
#endif
}

// The window options have no effect on Linux; on Windows they must not stop the capture.
Command helperCommand(std::vector<std::string> args) {
  Command command(helper(), std::move(args));
  command.hideWindow = true;
  command.noWindow = true;
  return command;
}

// Repeats 26 letters from `base`, so lost, doubled or reordered bytes show up; 'a' and 'A' keep
// the two streams apart.
std::string floodOf(std::size_t bytes, char base) {
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i)
    text += static_cast<char>(base + i % 26);
  return text;
}

TEST(Run, CollectsBothStreamsWhileBothFillUp) {
  // 4 MiB on each stream is far more than a pipe holds by default, so reading one stream to its
  // end before the other would leave the child blocked.
  constexpr std::size_t bytes = 4 << 20;
  Output output = run(helperCommand({"flood", std::to_string(bytes)}));
  ASSERT_EQ(output.failure, nullptr) << output.failure->message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(output.out == floodOf(bytes, 'a'));
  EXPECT_TRUE(output.err == floodOf(bytes, 'A'));
}

TEST(Run, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      R"(C:\dir with space\)",
      R"(a\\"b)",
      R"(say "hi")",
      "tab\there",
      "caf\xc3\xa9",
      R"(\\server\share\)",
      "\"",
      "-Command",
      "$x = 'y'; Write-Output $x\n$z",
  };
  // The first word selects the helper's mode and is not part of what it writes back.
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  Output output = run(helperCommand(command));
  ASSERT_EQ(output.failure, nullptr) << output.failure->message();
  std::string expected;
  // The helper ends each argument with a NUL, which no argument can contain, so empty arguments
  // and the borders between arguments stay visible.
  for (const auto& arg : args)
    expected += arg + '\0';
  EXPECT_EQ(output.out, expected);
}

TEST(Run, FailureStatusKeepsTheOutput) {
  Output output = run(helperCommand({"exit", "3"}));
  ASSERT_NE(output.failure, nullptr);
  auto exit = as<ExitError>(output.failure);
  ASSERT_NE(exit, nullptr) << output.failure->message();
  EXPECT_EQ(exit->code(), 3);
  EXPECT_EQ(output.failure->message(), "exit status 3");
  EXPECT_EQ(output.err, "failing\n");
}

TEST(Run, StandardInputIsEmpty) {
  Output output = run(helperCommand({"stdin"}));
  ASSERT_EQ(output.failure, nullptr) << output.failure->message();
  EXPECT_EQ(output.out, "0");
}

TEST(Run, MissingProgramIsNotFound) {
  // The bare name goes through the PATH lookup and the full path does not; both must give the same
  // kind of error.
  for (std::string name :
       {std::string("kelvane-no-such-program"),
        fromPath(std::filesystem::path(helper()).parent_path() / "kelvane-no-such-program")}) {
    Output output = run(Command(name));
    ASSERT_NE(output.failure, nullptr);
    EXPECT_TRUE(isNotFound(output.failure)) << output.failure->message();
    // An ExitError would mean that a program had run.
    EXPECT_EQ(as<ExitError>(output.failure), nullptr);
    EXPECT_TRUE(output.failure->message().starts_with("start " + name + ": "))
        << output.failure->message();
  }
}

TEST(Run, RefusesArgumentsThatCannotBePassed) {
  // The explicit length 3 keeps the NUL and the b; without it the string would end after the a.
  Output output = run(helperCommand({"args", std::string("a\0b", 3)}));
  ASSERT_NE(output.failure, nullptr);
  EXPECT_EQ(output.failure->message(), "start " + helper() + ": an argument contains a NUL byte");
  // A default Command has an empty program name, which run() refuses before it reaches the
  // platform code.
  EXPECT_NE(run(Command()).failure, nullptr);
}

TEST(StartInBackground, StartsAndReturnsAtOnce) {
  auto dir = makePrivateDir(*tempDir(), "kelvane-process-test-");
  ASSERT_TRUE(dir);
  std::string marker = fromPath(toPath(*dir) / "started");
  ASSERT_EQ(startInBackground(helperCommand({"create", marker})), nullptr);
  // The call returns without waiting for the child, so the test polls for the file, for about 10
  // seconds at most (1000 times 10 ms).
  for (int i = 0; i < 1000 && !std::filesystem::exists(toPath(marker)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(toPath(marker)));
  EXPECT_EQ(removeAll(*dir), nullptr);

  Error missing = startInBackground(Command("kelvane-no-such-program"));
  EXPECT_TRUE(isNotFound(missing)) << messageOf(missing);
}

}  // namespace
}  // namespace kelvane::support
