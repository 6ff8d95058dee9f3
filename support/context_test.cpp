/*
 * Exercises cancellation through the parent links, waits with and without an end, and the lifetime
 * of subscriptions, including one dropped from inside its own call and one dropped while another
 * thread runs it.
 */
#include "support/context.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace kelvane::support {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildrenEndWithTheirParentButNotTheOtherWayRound) {
  Context root;
  Context child = root.child();
  Context grandchild = child.child();
  grandchild.cancel();
  EXPECT_FALSE(child.cancelled());
  EXPECT_EQ(child.err(), nullptr);

  root.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(is(child.err(), contextCanceled));
  EXPECT_EQ(child.err()->message(), "context canceled");
  // A child made after the end is born cancelled, because onCancel runs the linking function at
  // once.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(Context, WaitForWakesOnCancelAndTimesOutOtherwise) {
  Context ctx;
  EXPECT_FALSE(ctx.waitFor(1ms));
  std::jthread canceller([ctx] { ctx.cancel(); });
  // Holds whether the other thread cancels before or during the wait; the hour is only reached if
  // the wake-up is lost.
  EXPECT_TRUE(ctx.waitFor(1h));
}

TEST(Context, ChildOutlivingItsParentIsSafe) {
  Context child;
  {
    Context parent;
    child = parent.child();
  }
  // The parent's state is gone by now, so the child's link finds its weak owner expired.
  child.cancel();
  EXPECT_TRUE(child.cancelled());
}

TEST(Context, OnCancelRunsOnceWhileSubscribed) {
  Context ctx;
  int calls = 0;
  auto counted = ctx.onCancel([&calls] { ++calls; });
  int droppedCalls = 0;
  (void)ctx.onCancel([&droppedCalls] { ++droppedCalls; });  // dropped at once
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(droppedCalls, 0);

  int late = 0;
  auto afterTheEnd = ctx.onCancel([&late] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ASubscriptionMayEndInsideItsOwnCall) {
  Context parent;
  auto child = std::make_unique<Context>(parent.child());
  Context::Subscription own;
  own = parent.onCancel([&own, &child] {
    // Relocks the node's mutex on the thread that already holds it, which is why that mutex is
    // recursive.
    own = {};
    child.reset();  // the child's link to the parent goes while the parent is ending
  });
  parent.cancel();
  EXPECT_EQ(child, nullptr);
}

TEST(Context, DroppingASubscriptionWaitsForItsRunningCall) {
  Context ctx;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  auto slow = std::make_unique<Context::Subscription>(ctx.onCancel([&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::jthread canceller([ctx] { ctx.cancel(); });
  // Spins until the function has surely begun, so that the reset meets a running call and not a
  // pending one.
  while (!inside)
    std::this_thread::yield();
  slow.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kelvane::support
