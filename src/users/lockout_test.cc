/*
 * Runs the tracker through its delays, lock and release, and checks the rounding of the retry
 * value. A fake clock moved by hand makes lock ends exact where time matters. One test races
 * threads through Reserve to check that counting and locking form one step.
 */
#include "users/lockout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velnor::users {
namespace {

TEST(LockoutTracker, DelaysThenLocksThenForgets) {
  FakeClock clock;
  LockoutTracker t({}, &clock);
  std::vector<int64_t> delays;
  // Nine failures stay one short of the default limit of ten; doubling would reach 32 s at the
  // eighth and is held at 30.
  for (int i = 0; i < 9; i++) delays.push_back(t.RecordFailure("k").WholeSeconds());
  EXPECT_EQ(delays, (std::vector<int64_t>{0, 0, 1, 2, 4, 8, 16, 30, 30}));
  EXPECT_FALSE(t.IsLocked("k").locked);
  EXPECT_EQ(t.RecordFailure("k"), Duration());  // the tenth locks without a delay
  auto st = t.IsLocked("k");
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(st.remaining, Duration::Minutes(15));
  EXPECT_FALSE(t.IsLocked("other").locked);

  // Landing exactly on the lock's end must already free the key. The next IsLocked erases the
  // entry, which restarts the count below.
  clock.Advance(Duration::Minutes(15));
  EXPECT_FALSE(t.IsLocked("k").locked);
  EXPECT_EQ(t.RecordFailure("k"), Duration());  // counting starts again
  EXPECT_EQ(t.RecordFailure("k"), Duration());
  EXPECT_EQ(t.RecordFailure("k"), Duration::Seconds(1));
}

TEST(LockoutTracker, SuccessAndResetClear) {
  LockoutTracker t;
  // Seven failures bring the wait to 16 s, so a count that survived the success would show as a
  // delay.
  for (int i = 0; i < 7; i++) (void)t.RecordFailure("k");
  t.RecordSuccess("k");
  EXPECT_EQ(t.RecordFailure("k"), Duration());
  EXPECT_EQ(t.RecordFailure("k"), Duration());
  EXPECT_EQ(t.RecordFailure("k"), Duration::Seconds(1));
  t.Reset();
  EXPECT_EQ(t.RecordFailure("k"), Duration());
}

TEST(LockoutTracker, ConfiguredValues) {
  LockoutTracker t({.delay_after = 1, .max_attempts = 3, .delay_base = Duration::Seconds(2),
                    .delay_cap = Duration::Seconds(3), .lockout_duration = Duration::Seconds(5)});
  EXPECT_EQ(t.RecordFailure("k"), Duration::Seconds(2));
  // Doubling 2 s gives 4 s, which the cap cuts to 3 s.
  EXPECT_EQ(t.RecordFailure("k"), Duration::Seconds(3));
  EXPECT_EQ(t.RecordFailure("k"), Duration());
  EXPECT_TRUE(t.IsLocked("k").locked);
}

// Guesses counted before they are checked: from any number of threads at
// once, ten get through and the rest meet the lock.
TEST(LockoutTracker, ReservationsBoundParallelGuesses) {
  LockoutTracker t;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  // 200 reservations compete. The tenth sets the lock yet is itself admitted, so ten is exact in
  // whatever order the threads run.
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; j++) {
        if (!t.Reserve("k").locked) admitted++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 10);
  LockoutTracker::Reservation r = t.Reserve("k");
  EXPECT_TRUE(r.locked);
  // The system clock has moved on since the lock was set, hence a bound instead of exactly 15
  // minutes.
  EXPECT_GT(r.remaining, Duration::Minutes(14));

  // Serially, reservations give the waits of failures; a success clears.
  FakeClock clock;
  LockoutTracker s({}, &clock);
  std::vector<int64_t> delays;
  for (int i = 0; i < 4; i++) delays.push_back(s.Reserve("k").delay.WholeSeconds());
  EXPECT_EQ(delays, (std::vector<int64_t>{0, 0, 1, 2}));
  s.RecordSuccess("k");
  EXPECT_EQ(s.Reserve("k").delay, Duration());
  // With the reservation above these make ten, so the last of them sets the lock.
  for (int i = 0; i < 9; i++) (void)s.Reserve("k");
  EXPECT_TRUE(s.Reserve("k").locked);
  clock.Advance(Duration::Minutes(15));
  EXPECT_FALSE(s.Reserve("k").locked);  // a lock that ran out starts the count again
  EXPECT_EQ(s.Reserve("k").delay, Duration());
}

TEST(RetryAfter, RoundsUpToWholeSeconds) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration::Milliseconds(200), "1"}, {Duration::Milliseconds(61500), "62"}, {Duration::Seconds(900), "900"},
      {Duration(), "1"},                  {-Duration::Seconds(3), "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterFromDuration(c.d), c.want) << c.d.String();
}

}  // namespace
}  // namespace velnor::users
