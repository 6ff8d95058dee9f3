/*
 * These tests send the process an interrupt, through the signal on POSIX and by calling the
 * console handler directly on Windows, and count how often the watch's callback runs. On POSIX the
 * callback runs on the watcher thread, so the tests poll an atomic counter instead of reading it
 * right after the signal. Each watch lives in a scope of its own, so it is released before the
 * next one is built.
 */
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

// Sends the process an interrupt as the system would.
bool interruptSelf() {
#ifdef _WIN32
  return consoleEvent(CTRL_BREAK_EVENT) != 0;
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
    ASSERT_TRUE(interruptSelf());
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    // If the watch did not absorb these, the default action of SIGINT would end the test program
    // itself.
    ASSERT_TRUE(interruptSelf());
    ASSERT_TRUE(interruptSelf());
    // A wrong second callback would arrive late on the watcher thread; this gives it time to show
    // up in the count.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(calls, 1);
}

TEST(SignalWatch, AWatchAfterAReleasedOneStartsAfresh) {
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> calls = 0;
    // Declared after `calls`, so it is destroyed first and its callback never refers to a dead
    // counter.
    SignalWatch watch([&] { ++calls; });
    ASSERT_TRUE(interruptSelf());
    EXPECT_TRUE(waitUntil([&] { return calls == 1; }));
  }
}

#ifdef _WIN32
TEST(SignalWatch, ClosingTheConsoleHoldsOnUntilTheWatchIsReleased) {
  std::atomic<int> calls = 0;
  std::atomic<bool> returned = false;
  std::thread system;
  {
    SignalWatch watch([&] { ++calls; });
    system = std::thread([&] {
      EXPECT_EQ(consoleEvent(CTRL_CLOSE_EVENT), TRUE);
      returned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    // Gives the handler thread time to return too early, which the next check would catch.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
  }
  system.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(consoleEvent(CTRL_C_EVENT), FALSE);  // no watch: the system's default
}
#endif

}  // namespace
}  // namespace kelvane::support
