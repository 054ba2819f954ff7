/*
 * Checks contexts from the outside: what a background context reports, how cancellation and
 * deadlines pass from parent to child, and how values are looked up. The deadline and thread tests
 * run on real clocks and threads, so they wait on the context rather than sleep for a fixed time.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velnor {
namespace {

const ContextKey<std::string> kRequestID("request_id");
const ContextKey<int> kOther("other");

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Remaining(), Duration::Max());
  EXPECT_FALSE(bg.WaitFor(Duration::Milliseconds(1)));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto parent = WithCancel(Context());
  auto child = WithCancel(parent.ctx);
  auto sibling = WithCancel(parent.ctx);
  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_FALSE(sibling.ctx.Done());
  std::atomic<int> fired = 0;
  // The parent's cancel reaches this callback through the sibling's hook on the calling thread, so
  // the count can be checked right after it without waiting.
  Registration reg = sibling.ctx.OnDone([&] { fired++; });
  parent.cancel();
  EXPECT_TRUE(sibling.ctx.Done());
  EXPECT_TRUE(Is(*sibling.ctx.Err(), ErrCanceled));
  EXPECT_EQ(fired.load(), 1);
  // Registering on a done context runs at once.
  Registration late = sibling.ctx.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  parent.cancel();  // harmless twice
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto c = WithTimeout(Context(), Duration::Milliseconds(20));
  ASSERT_TRUE(c.ctx.Deadline());
  // The five seconds are only an upper limit for a slow machine; the wait ends when the 20 ms
  // deadline fires.
  EXPECT_TRUE(c.ctx.WaitFor(Duration::Seconds(5)));
  EXPECT_TRUE(Is(*c.ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto p = WithTimeout(Context(), Duration::Seconds(1));
  auto ch = WithTimeout(p.ctx, Duration::Hours(1));
  EXPECT_LE(ch.ctx.Remaining(), Duration::Seconds(1));
  auto past = WithTimeout(Context(), Duration::Seconds(-1));
  EXPECT_TRUE(past.ctx.Done());
  p.cancel();
  ch.cancel();
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  Context a = Context().WithValue(kRequestID, std::string("r1"));
  auto c = WithCancel(a);
  Context b = c.ctx.WithValue(kRequestID, std::string("r2"));
  EXPECT_EQ(*a.Value(kRequestID), "r1");
  EXPECT_EQ(*c.ctx.Value(kRequestID), "r1");
  EXPECT_EQ(*b.Value(kRequestID), "r2");
  EXPECT_EQ(b.Value(kOther), nullptr);
  // b has no cancellation state of its own but shares the one made for c, so cancelling c ends it.
  c.cancel();
  EXPECT_TRUE(b.Done());  // values keep the cancellation of their parent
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto c = WithCancel(Context());
  // The cancel may come before or after Wait() begins; the waiter must return in both orders.
  std::thread t([&] { c.cancel(); });
  c.ctx.Wait();
  t.join();
  EXPECT_TRUE(c.ctx.Done());
}

}  // namespace
}  // namespace velnor
