/*
 * Checks that arguments survive the trip through a Windows command line, and that the elevator
 * starts a program, waits for it and reports its exit code or the reason it did not start. The
 * quoting tests use the system's own parser. The elevator tests launch a probe program that lies
 * beside this one; environment variables tell it where to write the arguments it received and
 * which code to exit with, so they must be set before the launch.
 */
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "app/elevated/elevate.h"
#include "support/files.h"
#include "support/text.h"

namespace kelvane::app {
namespace {

using support::fromPath;
using support::narrow;
using support::toPath;
using support::widen;

// The arguments that Windows' own parser finds in a command line, after the program name.
std::vector<std::string> splitCommandLine(const std::string& arguments) {
  int count = 0;
  // The parser treats the first word as a program name, under rules of its own, so a dummy name
  // goes in front and the loop skips it.
  wchar_t** argv = CommandLineToArgvW(widen("prog.exe " + arguments).c_str(), &count);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i)
    out.push_back(narrow(argv[i]));
  // The array and its strings are one block, freed in one call once the copies are made.
  LocalFree(argv);
  return out;
}

TEST(WindowsArg, RoundTripsThroughTheSystemParser) {
  // Mostly characters that quoting can get wrong: blanks, quotes and backslashes, alone and in
  // runs, next to characters of two and three bytes in UTF-8.
  const std::vector<std::string> pieces = {
      "a",  "Z",  " ", "\t",       "\"",           "\\", "\\\\", "\n",
      "\v", "\r", ":", "\xc3\xa9", "\xe2\x82\xac", "'",  "^"};
  // The fixed seed gives the same arguments in each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 5000; ++round) {
    std::string arg;
    // The length is 0 to 23 pieces. With 0 the argument is empty and must still come back as one
    // empty argument, not vanish.
    for (int n = static_cast<int>(random() % 24); n > 0; --n)
      arg += pieces[random() % pieces.size()];
    auto split = splitCommandLine(windowsArg(arg));
    ASSERT_EQ(split, std::vector<std::string>{arg}) << support::quote(arg);
  }
  // The backslash at the end matters: placed plainly before a closing quote, it would escape that
  // quote.
  const std::string planPath = R"(C:\Temp\my "plan" dir\)";
  EXPECT_EQ(splitCommandLine(windowsParams(planPath)),
            (std::vector<std::string>{"--write-elevated", planPath}));
}

std::string besideThisProgram(std::string_view name) {
  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fromPath(std::filesystem::path(std::wstring(self, length)).parent_path() / toPath(name));
}

class ElevatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *support::makePrivateDir(*support::tempDir(), "elevator-test-");
    out_ = fromPath(toPath(dir_) / "args");
    SetEnvironmentVariableW(L"KELVANE_PROBE_OUT", widen(out_).c_str());
  }
  void TearDown() override {
    // A null value deletes the variable, so no later test inherits it.
    SetEnvironmentVariableW(L"KELVANE_PROBE_OUT", nullptr);
    SetEnvironmentVariableW(L"KELVANE_PROBE_EXIT", nullptr);
    (void)support::removeAll(dir_);
  }

  // The arguments the probe received.
  std::vector<std::string> received() {
    std::string content = *support::readFileLimited(out_, 1 << 16);
    std::vector<std::string> args;
    // Each argument ends in a NUL, so an empty one still yields an entry.
    for (std::size_t start = 0, end; (end = content.find('\0', start)) != std::string::npos;
         start = end + 1) {
      args.push_back(content.substr(start, end - start));
    }
    return args;
  }

  std::string dir_;
  std::string out_;
};

TEST_F(ElevatorTest, StartsTheWriterWithThePlanPathAndReturnsItsExitCode) {
  auto elevate = shellElevator(besideThisProgram("elevate_probe.exe"));
  struct Case {
    std::string planPath;
    int code;
  };
  // The codes stay clear of 100 and 101, which the probe returns for its own failures.
  std::vector<Case> cases = {
      {R"(C:\Users\Jo Doe\AppData\Local\Temp\tarrowind-kelvane-x\write-y\plan.json)", 0},
      {R"(C:\odd "quoted" \\ name\)", 3},
      {"C:\\Temp\\\xc3\xa9t\xc3\xa9 \xe2\x82\xac\\plan.json", 4},
      {R"(C:\Temp\tab	and "\" end\\)", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planPath);
    (void)support::removeAll(out_);
    SetEnvironmentVariableW(L"KELVANE_PROBE_EXIT", std::to_wstring(c.code).c_str());
    elevation got = elevate(c.planPath, plan{});
    ASSERT_EQ(got.err, nullptr) << got.err->message();
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(received(), (std::vector<std::string>{"--write-elevated", c.planPath}));
  }
}

TEST_F(ElevatorTest, ReportsAProgramThatCannotBeStarted) {
  elevation got = shellElevator(fromPath(toPath(dir_) / "missing.exe"))("C:\\plan.json", plan{});
  ASSERT_NE(got.err, nullptr);
  EXPECT_TRUE(got.err->message().starts_with("ShellExecuteEx runas: ")) << got.err->message();
  // A missing program must not look like a prompt that the user declined.
  EXPECT_EQ(support::as<declinedError>(got.err), nullptr);
}

TEST_F(ElevatorTest, ReportsAPlanPathWindowsCannotTake) {
  auto elevate = shellElevator(besideThisProgram("elevate_probe.exe"));
  // The length is given because a plain C string would end at the NUL, after 4 of the 6
  // characters.
  elevation got = elevate(std::string("C:\\a\0b", 6), plan{});
  ASSERT_NE(got.err, nullptr);
  EXPECT_EQ(got.err->message(), "\"--write-elevated C:\\\\a\\x00b\" contains a NUL character");
  // No output file means that the path was refused before the probe was started.
  EXPECT_FALSE(std::filesystem::exists(toPath(out_)));
}

}  // namespace
}  // namespace kelvane::app
