/*
 * Pins how cancellation travels from a CancelSource to the contexts and callbacks hung on it. The
 * signal goes down from parent to child, not up or sideways, and takes its cause along; a callback
 * runs once, or immediately when its source is already cancelled. The last two tests bring in a
 * second thread, so that a waiter and a running callback are met in the middle of their work.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace telvaro::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverCancelled) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_FALSE(ctx.err());
  EXPECT_TRUE(ctx.check());
  EXPECT_FALSE(ctx.wait_for(1ms));
}

TEST(Context, CancellingAParentCancelsItsChildrenButNotTheOtherWay) {
  CancelSource root;
  CancelSource child(root.context());
  CancelSource grandchild(child.context());
  CancelSource sibling(root.context());

  // Cancelled in the middle of the chain root, child, grandchild: the link below must follow,
  // while the parent and the sibling, which hangs on root alone, stay live.
  child.cancel();
  EXPECT_TRUE(child.context().cancelled());
  EXPECT_TRUE(grandchild.context().cancelled());
  EXPECT_FALSE(root.context().cancelled());
  EXPECT_FALSE(sibling.context().cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.context().cancelled());
  auto err = sibling.context().check();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ErrorKind::cancelled));
  EXPECT_EQ(err.error().message(), "context canceled");
}

TEST(Context, ChildOfACancelledParentStartsCancelledWithTheParentsCause) {
  CancelSource root;
  root.cancel(Error("context deadline exceeded", ErrorKind::deadline_exceeded));
  CancelSource child(root.context());
  ASSERT_TRUE(child.context().cancelled());
  EXPECT_TRUE(child.context().err()->is(ErrorKind::deadline_exceeded));
}

TEST(Context, CallbacksRunOnceAndNotAfterUnregistering) {
  CancelSource source;
  int fired = 0, dropped = 0;
  auto keep = source.context().on_cancel([&] { ++fired; });
  {
    auto gone = source.context().on_cancel([&] { ++dropped; });
  }
  // gone left its scope above and so unregistered itself, while keep is still held; two cancels
  // must leave fired at 1 and dropped at 0.
  source.cancel();
  source.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto immediate = source.context().on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DestroyingASourceCancelsIt) {
  Context ctx = Context::background();
  {
    CancelSource source;
    ctx = source.context();
  }
  EXPECT_TRUE(ctx.cancelled());
}

TEST(Context, TheSignalMovesWithTheSourceAndTheMovedFromSourceIsHarmless) {
  CancelSource first;
  const Context ctx = first.context();
  CancelSource second(std::move(first));
  CancelSource third;
  // The signal goes from first through second to third, so ctx, taken from first, must now answer
  // to third alone.
  third = std::move(second);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from sources are what is tested
  for (CancelSource* gone : {&first, &second}) {
    gone->cancel();
    gone->cancel(Error("late", ErrorKind::deadline_exceeded));
    EXPECT_FALSE(gone->cancelled());
    EXPECT_FALSE(gone->context().cancelled());
  }
  EXPECT_FALSE(ctx.cancelled());
  third.cancel();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_TRUE(third.cancelled());
}

TEST(Context, WaitWakesUpOnCancelFromAnotherThread) {
  CancelSource source;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    source.cancel();
  });
  EXPECT_TRUE(source.context().wait_for(10s));
  t.join();
}

TEST(Context, UnregisteringWaitsForARunningCallback) {
  CancelSource source;
  std::atomic<bool> started = false, finished = false;
  auto registration = std::make_unique<CancelCallback>(source.context().on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t([&] { source.cancel(); });
  while (!started) std::this_thread::yield();
  // started is set while the callback still has its 50 ms sleep ahead, so reset() has to block; if
  // it returned early, finished would still be false.
  registration.reset();
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace telvaro::core
