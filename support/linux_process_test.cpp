/*
 * Drives run() with short sh scripts and checks how a child's streams, exit status and fatal
 * signal appear in the Output.
 */
#include <gtest/gtest.h>

#include "support/process.h"

namespace kelvane::support {
namespace {

Output shell(const std::string& script) {
  return run(Command("sh", {"-c", script}));
}

TEST(RunShell, SeparatesTheStreamsAndReportsTheStatus) {
  Output output = shell("echo out; echo err >&2; echo more; exit 7");
  EXPECT_EQ(output.out, "out\nmore\n");
  EXPECT_EQ(output.err, "err\n");
  auto exit = as<ExitError>(output.failure);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code(), 7);
  EXPECT_EQ(exit->signalNumber(), 0);
}

TEST(RunShell, KilledBySignal) {
  // $$ is the shell's own process id, so the shell itself is killed and leaves a signal, not an
  // exit status.
  Output output = shell("echo before; kill -9 $$");
  EXPECT_EQ(output.out, "before\n");
  auto exit = as<ExitError>(output.failure);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->signalNumber(), 9);
  EXPECT_EQ(output.failure->message(), "terminated by signal 9");
}

}  // namespace
}  // namespace kelvane::support
