/*
 * Runs cmd through run() and checks that both output streams arrive separately and that a nonzero
 * exit is reported as an ExitError.
 */
#include <gtest/gtest.h>

#include "support/process.h"

namespace kelvane::support {
namespace {

TEST(RunWindows, FindsABareNameOnThePath) {
  Output output = run(Command("cmd", {"/c", "echo out& echo err>&2& exit 5"}));
  EXPECT_EQ(output.out, "out\r\n");
  EXPECT_EQ(output.err, "err\r\n");
  auto exit = as<ExitError>(output.failure);
  ASSERT_NE(exit, nullptr) << messageOf(output.failure);
  EXPECT_EQ(exit->code(), 5);
}

TEST(RunWindows, ExitCodesAreUnsigned) {
  Output output = run(Command("cmd.exe", {"/c", "exit -1073741819"}));
  auto exit = as<ExitError>(output.failure);
  ASSERT_NE(exit, nullptr) << messageOf(output.failure);
  // The code wraps to an unsigned 32-bit value: 4294967296 - 1073741819 = 3221225477, which is
  // 0xC0000005.
  EXPECT_EQ(exit->code(), 0xC0000005);
  EXPECT_EQ(output.failure->message(), "exit status 3221225477");
}

}  // namespace
}  // namespace kelvane::support
