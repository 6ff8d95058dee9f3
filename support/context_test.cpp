#include "support/context.h"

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
  EXPECT_TRUE(root.child().cancelled());
}

TEST(Context, WaitForWakesOnCancelAndTimesOutOtherwise) {
  Context ctx;
  EXPECT_FALSE(ctx.waitFor(1ms));
  std::jthread canceller([ctx] { ctx.cancel(); });
  EXPECT_TRUE(ctx.waitFor(1h));
}

TEST(Context, ChildOutlivingItsParentIsSafe) {
  Context child;
  {
    Context parent;
    child = parent.child();
  }
  child.cancel();
  EXPECT_TRUE(child.cancelled());
}

}  // namespace
}  // namespace kelvane::support
