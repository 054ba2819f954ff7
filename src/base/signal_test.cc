/*
 * Tests the signals and the RunAfter timer: single firing, cancellation, merging of repeated
 * notifications, the order of close and pending, and callbacks that throw. Short timeouts check
 * that nothing arrives, while the five-second ones only bound a failing run.
 */
#include "base/signal.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/timer.h"

namespace velnor {
namespace {

TEST(StopSignalTest, FiresOnce) {
  StopSignal s;
  int calls = 0;
  Registration r = s.OnFire([&] { calls++; });
  EXPECT_FALSE(s.WaitFor(Duration::Milliseconds(1)));
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
  // Returns at once because the signal stays fired; a regression would hang here.
  s.Wait();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.Cancel());  // already ran
}

TEST(StopSignalTest, CancelledRegistrationDoesNotRun) {
  StopSignal s;
  int calls = 0;
  {
    Registration r = s.OnFire([&] { calls++; });
  }
  // The registration's destructor has already removed the callback at the end of the inner scope.
  s.Fire();
  EXPECT_EQ(calls, 0);
}

TEST(ChangeSignalTest, BurstsCoalesceIntoOneWake) {
  ChangeSignal c;
  for (int i = 0; i < 100; i++) c.Notify();
  EXPECT_EQ(c.Wait(Duration::Seconds(1)), ChangeSignal::Wake::kChanged);
  // The hundred calls filled one slot, and the first Wait emptied it, so this one must time out.
  EXPECT_EQ(c.Wait(Duration::Milliseconds(5)), ChangeSignal::Wake::kTimeout);
  EXPECT_FALSE(c.TryTake());
  c.Notify();
  EXPECT_TRUE(c.TryTake());
}

TEST(ChangeSignalTest, ClosedAfterPendingNotificationDrains) {
  ChangeSignal c;
  c.Notify();
  c.Close();
  c.Notify();  // ignored after close
  EXPECT_EQ(c.Wait(), ChangeSignal::Wake::kChanged);
  EXPECT_EQ(c.Wait(), ChangeSignal::Wake::kClosed);
  // Unlike a notification, the close is not used up by a Wait.
  EXPECT_EQ(c.Wait(), ChangeSignal::Wake::kClosed);
  EXPECT_TRUE(c.Closed());
}

TEST(ChangeSignalTest, OnReadyArmsOnceForAsyncConsumers) {
  ChangeSignal c;
  std::atomic<int> ready = 0;
  Registration r = c.OnReady([&] { ready++; });
  c.Notify();
  // The slot is still full, so this call returns early; the callback was also dropped from the
  // list when it ran.
  c.Notify();
  EXPECT_EQ(ready.load(), 1);
  EXPECT_TRUE(c.TryTake());
  // The slot was drained just before, so this callback is stored rather than run on the spot, and
  // Close is what runs it.
  Registration again = c.OnReady([&] { ready++; });
  EXPECT_EQ(ready.load(), 1);
  c.Close();
  EXPECT_EQ(ready.load(), 2);
}

TEST(ChangeSignalTest, WakesBlockedThread) {
  ChangeSignal c;
  std::thread t([&] { c.Notify(); });
  // Passes whichever thread goes first, since a Notify made before the Wait stays in the slot.
  EXPECT_EQ(c.Wait(Duration::Seconds(5)), ChangeSignal::Wake::kChanged);
  t.join();
}

TEST(TimerTest, RunsAndCancels) {
  StopSignal done;
  Registration r = RunAfter(Duration::Milliseconds(1), [&] { done.Fire(); });
  EXPECT_TRUE(done.WaitFor(Duration::Seconds(5)));
  std::atomic<bool> ran = false;
  Registration never = RunAfter(Duration::Hours(1), [&] { ran = true; });
  EXPECT_TRUE(never.Cancel());
  EXPECT_FALSE(ran.load());
}

// A callback that throws ends neither the process nor the timer thread.
TEST(TimerTest, ACallbackThatThrowsLeavesTheOthersRunning) {
  Registration bad = RunAfter(Duration::Milliseconds(0), [] { throw std::runtime_error("callback fault"); });
  StopSignal done;
  // Due later than the throwing callback, so it shows that the timer still works after the
  // exception.
  Registration after = RunAfter(Duration::Milliseconds(5), [&] { done.Fire(); });
  EXPECT_TRUE(done.WaitFor(Duration::Seconds(5)));
}

}  // namespace
}  // namespace velnor
