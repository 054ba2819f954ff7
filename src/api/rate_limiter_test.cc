#include "api/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::api {
namespace {

int Admitted(IPRateLimiter& l, const std::string& key, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += l.Allow(key) ? 1 : 0;
  return ok;
}

TEST(IPRateLimiterTest, BurstThenRefill) {
  FakeClock clock;
  IPRateLimiter l(10, 20, &clock);
  EXPECT_EQ(Admitted(l, "a", 25), 20);
  EXPECT_EQ(Admitted(l, "b", 1), 1);  // a bucket per key
  clock.Advance(Duration::Milliseconds(100));
  EXPECT_EQ(Admitted(l, "a", 3), 1);
  clock.Advance(Duration::Milliseconds(550));
  EXPECT_EQ(Admitted(l, "a", 10), 5);
  clock.Advance(Duration::Hours(1));
  EXPECT_EQ(Admitted(l, "a", 30), 20);  // never more than the burst
}

// A client that keeps being refused is still active: when the table must
// make room, the least recently active client goes, never the one still
// sending, so it cannot win a fresh bucket mid-attack.
TEST(IPRateLimiterTest, RefusalsCountAsActivity) {
  FakeClock clock;
  IPRateLimiter l(10, 20, &clock, 2);
  EXPECT_EQ(Admitted(l, "attacker", 20), 20);
  clock.Advance(Duration::Milliseconds(10));
  EXPECT_TRUE(l.Allow("quiet"));
  clock.Advance(Duration::Milliseconds(10));
  EXPECT_FALSE(l.Allow("attacker"));
  clock.Advance(Duration::Milliseconds(10));
  EXPECT_TRUE(l.Allow("newcomer"));  // the table is full: "quiet" goes
  EXPECT_EQ(l.Size(), 2u);
  EXPECT_FALSE(l.Allow("attacker"));
}

// Buckets idle for a full refill go a few per call (their next request
// would find them full anyway); the table never passes its bound.
TEST(IPRateLimiterTest, BoundedAndIdleBucketsGo) {
  FakeClock clock;
  IPRateLimiter l(10, 20, &clock, 1000);
  for (int i = 0; i < 50000; ++i) {
    EXPECT_TRUE(l.Allow("k" + std::to_string(i)));
    ASSERT_LE(l.Size(), 1000u);
  }
  clock.Advance(Duration::Seconds(2));
  EXPECT_EQ(Admitted(l, "fresh", 600), 20);
  EXPECT_EQ(l.Size(), 1u);
}

}  // namespace
}  // namespace velnor::api
