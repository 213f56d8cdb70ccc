/*
 * Tests a cancellation context. The background context never ends. Cancelling or timing out a
 * context ends it and all its descendants but leaves its parent running. The first reason for
 * ending is kept. OnDone callbacks run once, run at once on a context that has already ended, and
 * are dropped or waited for when their registration object is destroyed.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace haldrix::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  // A timeout child still ends when an ancestor is cancelled, long before its own hour runs out.
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);

  cancelChild();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Err().has_value());
  // The error is matched by identity against the canceled sentinel, and its text is checked
  // separately.
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));

  cancelChild();  // idempotent
  cancelParent();
  EXPECT_TRUE(parent.Done());
}

// The grandchild is still linked to the root after the handle of the middle context is destroyed.
TEST(ContextTest, GrandchildEndsWithRootEvenWhenMiddleHandleIsGone) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  Context grandchild;
  {
    auto [middle, cancelMiddle] = Context::WithCancel(root);
    grandchild = Context::WithCancel(middle).first;
  }
  cancel();
  EXPECT_TRUE(grandchild.Done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::atomic<bool> fired{false};
  // The registration must outlive the deadline, or the callback would be dropped.
  auto reg = ctx.OnDone([&](const Error& err) { fired = err.Is(ErrDeadlineExceeded()); });

  // WaitFor returns true as soon as the context ends; 5 s is only an upper bound.
  EXPECT_TRUE(ctx.WaitFor(5s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  // The callback runs on the timer thread; give it a bounded moment.
  for (int i = 0; i < 500 && !fired; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(fired);
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded())) << "first reason stays";
}

// Asking for 1 h under a 10 s parent gives the parent's exact deadline.
TEST(ContextTest, ChildDeadlineNeverLaterThanParents) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 10s);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());

  // A negative timeout yields a context that is already done.
  auto [expired, c3] = Context::WithTimeout(parent, -1s);
  EXPECT_TRUE(expired.Done()) << "a deadline in the past is done at once";
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterUnregistering) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  int dropped = 0;
  auto reg = ctx.OnDone([&](const Error&) { ++calls; });
  {
    // This registration is destroyed before the cancel, so its callback never runs.
    auto gone = ctx.OnDone([&](const Error&) { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  // The callback receives the stored reason, which is canceled, so it adds 1 and not 100.
  auto already = ctx.OnDone([&](const Error& err) { late += err.Is(ErrCanceled()) ? 1 : 100; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs the callback at once";
}

TEST(ContextTest, UnregisteringWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  // The registration is held in a unique_ptr so the test can destroy it while the callback is
  // still running.
  auto reg = std::make_unique<Registration>(ctx.OnDone([&](const Error&) {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::jthread canceller([cancel = cancel] { cancel(); });
  for (int i = 0; i < 2000 && !entered; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(entered);
  // Destruction blocks until the 50 ms callback returns, so finished is already set.
  reg.reset();
  EXPECT_TRUE(finished) << "the callback must not outlive its registration";
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  // WaitFor returns false when its wait ends before the context does.
  EXPECT_FALSE(Context::WithTimeout(Context::Background(), 1h).first.WaitFor(5ms));
}

TEST(ContextTest, ShortLivedChildrenUnregisterCleanly) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  // Ten thousand children are created and cancelled against one root; afterwards the root must
  // still run its own callback exactly once.
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancelChild] = Context::WithTimeout(root, 1h);
    cancelChild();
  }
  int calls = 0;
  auto reg = root.OnDone([&](const Error&) { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace haldrix::base
