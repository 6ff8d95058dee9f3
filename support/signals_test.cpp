#include "support/signals.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace kelvane::support {
namespace {

using namespace std::chrono_literals;

// Sends the process an interrupt; false when this system cannot.
bool interruptSelf() {
#ifdef _WIN32
  return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0;
#else
  return std::raise(SIGINT) == 0;
#endif
}

bool waitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (done())
      return true;
  }
  return done();
}

TEST(SignalWatch, FirstSignalActsOnceAndLaterOnesAreAbsorbed) {
  std::atomic<int> calls = 0;
  {
    SignalWatch watch([&] { ++calls; });
    if (!interruptSelf())
      GTEST_SKIP() << "no console to signal";
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    ASSERT_TRUE(interruptSelf());
    ASSERT_TRUE(interruptSelf());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(calls, 1);
}

TEST(SignalWatch, AWatchAfterAReleasedOneStartsAfresh) {
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> calls = 0;
    SignalWatch watch([&] { ++calls; });
    if (!interruptSelf())
      GTEST_SKIP() << "no console to signal";
    EXPECT_TRUE(waitUntil([&] { return calls == 1; }));
  }
}

}  // namespace
}  // namespace kelvane::support
