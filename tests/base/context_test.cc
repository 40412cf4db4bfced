/*
 * Checks how contexts end: by a cancel call or by a timeout, and what their descendants, callbacks
 * and waiters then see. Each test derives its own contexts from Context::Background(), so no test
 * ends another's.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, CancelEndsChildrenNotParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);

  // Cancelling the middle of the chain tests both directions: the end must reach grandchild below
  // but not parent above.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");

  // Cancelling again, or cancelling the parent afterwards, changes nothing for the child.
  cancelChild();
  cancelParent();
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(50));
  auto [child, cancelChild] = WithCancel(ctx);
  std::atomic<int> fired = 0;
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  // Read straight after WaitFor, so the callback must have run by the time the waiter returns.
  EXPECT_EQ(fired.load(), 1);
  // A child inherits the earlier deadline.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // The first cause stays: a cancel after the deadline must not replace the error.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnceAndResetUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fired = 0;
  {
    auto reg = ctx.OnDone([&] { fired++; });
    reg.Reset();
  }
  cancel();
  EXPECT_EQ(fired, 0);
  // On an ended context the callback runs inside OnDone itself, so fired is already 1 on the next
  // line.
  auto late = ctx.OnDone([&] { fired++; });
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, WaitForReturnsFalseWhileRunningAndWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(milliseconds(10)));
  // The thread holds its own copy of the cancel function; the delay lets Wait block first.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace qv
