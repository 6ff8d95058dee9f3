/*
 * Checks the Windows disk query without starting PowerShell: the command that would run, the text
 * of the script, and how a finished run turns into a device list or an error. Runs are faked by
 * filling support::Output by hand. A set failure wins over whatever was printed, and only then
 * does the standard error become part of the message; a run without failure is judged by its
 * standard output alone.
 */
#include <gtest/gtest.h>

#include "disk/windows.h"

namespace kelvane::disk {
namespace {

TEST(WindowsQuery, RunsPowerShellWithoutAWindow) {
  support::Command command = windowsQueryCommand();
  EXPECT_EQ(command.program, "powershell.exe");
  // An assertion rather than an expectation, because the indexing below would run past the end of
  // a shorter list.
  ASSERT_EQ(command.args.size(), 4u);
  EXPECT_EQ(command.args[0], "-NoProfile");
  EXPECT_EQ(command.args[1], "-NonInteractive");
  EXPECT_EQ(command.args[2], "-Command");
  EXPECT_EQ(command.args[3], windowsQueryScript());
  EXPECT_TRUE(command.hideWindow);
  EXPECT_TRUE(command.noWindow);
  // CreateProcessW takes at most 32767 characters.
  EXPECT_LT(support::windowsCommandLine(command).size(), 32767u);
}

TEST(WindowsQuery, ScriptStopsOnErrorsAndWritesOneCompactArray) {
  std::string_view script = windowsQueryScript();
  // Missing text gives npos, the largest size. The order check against Get-CimInstance would
  // therefore pass even if that text were gone; the later search for the full Win32_DiskDrive call
  // rules that out.
  auto at = [&](std::string_view text) { return script.find(text); };
  auto stop = at("$ErrorActionPreference = 'Stop'");
  ASSERT_NE(stop, script.npos);
  EXPECT_LT(stop, at("Get-CimInstance"));
  EXPECT_NE(at("$env:SystemDrive"), script.npos);
  EXPECT_NE(at("Get-CimInstance -ClassName Win32_DiskDrive"), script.npos);
  EXPECT_NE(at("-ResultClassName Win32_DiskPartition"), script.npos);
  EXPECT_NE(at("-ResultClassName Win32_LogicalDisk"), script.npos);
  EXPECT_NE(at("Get-Disk -Number $index -ErrorAction SilentlyContinue"), script.npos);
  EXPECT_NE(at("ConvertTo-Json -InputObject $disks -Depth 4 -Compress"), script.npos);
  // Every field of the answer is written by the script.
  for (std::string_view key :
       {"Index ", "Model ", "InterfaceType ", "MediaType ", "PNPDeviceID ", "BusType ",
        "ExactSize ", "IsBoot ", "IsSystem ", "IsReadOnly ", "SerialNumber ", "BootPartition ",
        "HoldsSystemDrive ", "Letters ", "DriveTypes "}) {
    // Matches the key only at the start of a line indented by eight spaces and followed by a
    // space, so a mention elsewhere in the script does not count. Reindenting the script breaks
    // this.
    EXPECT_NE(at(std::string("\n        ") + std::string(key)), script.npos) << key;
  }
  // Passed as one command-line argument: a double quote in it would need PowerShell's own
  // unescaping to survive.
  EXPECT_EQ(at("\""), script.npos);
}

TEST(WindowsQueryResult, FailuresCarryTheProcessErrorAndItsStandardError) {
  support::Output failed;
  failed.out = R"([{"Index":0,"IsBoot":false,"IsSystem":false}])";  // never half used
  // The line breaks and the trailing space must be trimmed away before the text is appended to the
  // exit status.
  failed.err = "\r\nGet-CimInstance : Access denied \r\n\r\n";
  failed.failure = support::ExitError::status(1);
  auto devices = windowsQueryResult(failed);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error()->message(),
            "powershell disk query failed: exit status 1: Get-CimInstance : Access denied");

  // The process never started, so there is no standard error; the message must not end in a
  // separator with nothing behind it.
  support::Output missing;
  missing.failure = support::pathError("start", "powershell.exe", support::windowsError(2));
  devices = windowsQueryResult(missing);
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error()->message().starts_with(
      "powershell disk query failed: start powershell.exe: "));
  EXPECT_TRUE(devices.error()->message().ends_with(": "));
}

TEST(WindowsQueryResult, AnswerOfASuccessfulRun) {
  support::Output empty;
  // A bare line break counts as no output, not as malformed JSON.
  empty.out = "\r\n";
  auto devices = windowsQueryResult(empty);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error()->message(), "powershell returned no output");

  support::Output answered;
  answered.out = "[{\"Index\":2,\"IsBoot\":true,\"IsSystem\":true}]\r\n";
  answered.err = "a warning that does not matter";
  devices = windowsQueryResult(answered);
  ASSERT_TRUE(devices) << devices.error()->message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Path, R"(\\.\PhysicalDrive2)");
}

}  // namespace
}  // namespace kelvane::disk
