/*
 * Pins down the exact results of counters, gauges and histograms at their edges, together with
 * name validation and number formatting. Histogram expectations list cumulative counts in the
 * order the bounds were given, with the total last. Each test builds its own metrics, so the tests
 * do not depend on their order. The threaded ones join their threads before reading, which makes
 * the totals exact.
 */
#include "metrics/metric.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "metrics/exposition.h"

namespace velnor::metrics {
namespace {

// Drops the bounds, so that a test can compare all cumulative counts, +Inf included, as one
// vector.
std::vector<uint64_t> Counts(const HistogramSnapshot& s) {
  std::vector<uint64_t> out;
  for (const auto& b : s.Buckets) out.push_back(b.Count);
  return out;
}

TEST(HistogramTest, CumulativeBucketsSumAndCount) {
  Histogram h("h", "help", {1, 5});
  for (double v : {0.5, 1.0, 3.0, 7.0}) h.Observe(v);
  HistogramSnapshot s = h.GetSnapshot();
  ASSERT_EQ(s.Buckets.size(), 3u);
  // 0.5 and 1 are not above 1, 3 joins them at bound 5, and 7 shows only in the total.
  EXPECT_EQ(Counts(s), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(s.Buckets[0].Bound, 1);
  EXPECT_EQ(s.Buckets[1].Bound, 5);
  EXPECT_TRUE(std::isinf(s.Buckets[2].Bound) && s.Buckets[2].Bound > 0);
  EXPECT_EQ(s.Count, 4u);
  EXPECT_DOUBLE_EQ(s.Sum, 11.5);
  EXPECT_EQ(s.Name, "h");
  EXPECT_EQ(s.Help, "help");
}

TEST(HistogramTest, DefaultBoundsWhenNoneGiven) {
  Histogram h("h", "help");
  HistogramSnapshot s = h.GetSnapshot();
  ASSERT_EQ(s.Buckets.size(), 12u);
  EXPECT_EQ(s.Buckets[0].Bound, 0.005);
  EXPECT_EQ(s.Buckets[10].Bound, 10);
  // The 11 distinct default bounds plus the overflow slot.
  EXPECT_EQ(h.layout().slots(), 12u);
}

TEST(HistogramTest, UnsortedAndRepeatedBoundsCountWhatIsNotAbove) {
  Histogram h("h", "help", {5, 1});
  h.Observe(3);
  // 3 is not above 5 but is above 1, so the first count exceeds the second: the output keeps the
  // given order.
  EXPECT_EQ(Counts(h.GetSnapshot()), (std::vector<uint64_t>{1, 0, 1}));

  Histogram r("r", "help", {2, 1, 2, 10});
  for (double v : {0.5, 2.0, 2.0, 9.0, 11.0}) r.Observe(v);
  // Bound 2 takes 0.5 and both 2.0 values and repeats that count at its second place; bound 1
  // takes only 0.5, bound 10 adds 9, and 11 is left for the total.
  EXPECT_EQ(Counts(r.GetSnapshot()), (std::vector<uint64_t>{3, 1, 3, 4, 5}));
}

TEST(HistogramTest, EdgeValuesAndManyBounds) {
  // A value equal to a bound falls in that bound's bucket; infinities land
  // at the ends; more than 16 bounds take the binary search.
  std::vector<double> bounds;
  for (int i = 1; i <= 20; i++) bounds.push_back(i);
  Histogram h("h", "help", bounds);
  for (double v : {1.0, 20.0, 20.5, -HUGE_VAL, HUGE_VAL, 7.5}) h.Observe(v);
  // The sum is not checked: -Inf and +Inf together make it NaN.
  auto c = Counts(h.GetSnapshot());
  EXPECT_EQ(c[0], 2u);   // -Inf and 1
  EXPECT_EQ(c[6], 2u);   // bound 7
  EXPECT_EQ(c[7], 3u);   // bound 8 has 7.5
  // -Inf, 1, 7.5 and 20 itself; 20.5 and +Inf join only in the last bucket.
  EXPECT_EQ(c[19], 4u);  // bound 20
  EXPECT_EQ(c[20], 6u);
}

TEST(HistogramTest, NaNCountsOnlyInOverflow) {
  Histogram h("h", "help", {1, 5});
  h.Observe(0.5);
  h.Observe(std::numeric_limits<double>::quiet_NaN());
  HistogramSnapshot s = h.GetSnapshot();
  EXPECT_EQ(Counts(s), (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(s.Count, 2u);
  // Needs isnan, as NaN is not equal even to itself.
  EXPECT_TRUE(std::isnan(s.Sum));

  // A NaN bound counts nothing, whatever is observed.
  Histogram n("n", "help", {std::numeric_limits<double>::quiet_NaN(), 1});
  n.Observe(0.5);
  // The NaN bound covers an empty range of slots, while its neighbour 1 counts as usual.
  EXPECT_EQ(Counts(n.GetSnapshot()), (std::vector<uint64_t>{0, 1, 1}));
}

TEST(HistogramTest, ResetKeepsBounds) {
  Histogram h("h", "help", {1, 5});
  h.Observe(2);
  h.Observe(9);
  h.Reset();
  HistogramSnapshot s = h.GetSnapshot();
  EXPECT_EQ(Counts(s), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(s.Sum, 0);
  EXPECT_EQ(s.Count, 0u);
  EXPECT_EQ(s.Buckets[1].Bound, 5);
}

TEST(GaugeTest, SetAddAndConcurrentIncrements) {
  Gauge g("g", "help");
  EXPECT_EQ(g.Get(), 0.0);
  g.Set(2.5);
  g.Dec();
  EXPECT_EQ(g.Get(), 1.5);
  g.Sub(0.5);
  g.Add(3);
  // 1.5 - 0.5 + 3.
  EXPECT_EQ(g.Get(), 4.0);
  g.Reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) g.Inc();
    });
  }
  for (auto& t : threads) t.join();
  // Whole numbers of this size are exact in a double, so any lost update would show as a smaller
  // total.
  EXPECT_EQ(g.Get(), 4000.0);
}

TEST(CounterTest, WrapsAddsAndTruncatesFloats) {
  Counter c("c_total", "help");
  c.Add(UINT64_MAX);
  c.Inc();
  // The largest 64-bit value plus one wraps to 0.
  EXPECT_EQ(c.Get(), 0u);
  c.AddFloat(2.9);
  EXPECT_EQ(c.Get(), 2u);
  c.AddFloat(-1);
  c.AddFloat(std::numeric_limits<double>::quiet_NaN());
  c.AddFloat(18446744073709551616.0);
  // The negative, the NaN and the 2^64 delta were all ignored, so the 2 from the truncated 2.9
  // stands.
  EXPECT_EQ(c.Get(), 2u);
  c.Reset();
  // Doubles in this range are 2048 apart, so adding 4096 is exact. The result would not fit a
  // signed 64-bit integer, so a conversion through one would fail here.
  c.AddFloat(9223372036854775808.0 + 4096.0);  // above 2^63
  EXPECT_EQ(c.Get(), 9223372036854779904u);
  EXPECT_EQ(c.Type(), MetricType::kCounter);
}

TEST(ConcurrencyTest, NoUpdateIsLost) {
  Counter c("c", "help");
  Histogram h("h", "help", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; i++) {
        c.Inc();
        h.Observe(t % 2 == 0 ? 0.5 : 2.0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Get(), 40000u);
  HistogramSnapshot s = h.GetSnapshot();
  // Four even threads record 0.5 and four odd ones 2.0, 5000 times each, so 20000 values are not
  // above bound 1.
  EXPECT_EQ(Counts(s), (std::vector<uint64_t>{20000, 40000}));
  EXPECT_DOUBLE_EQ(s.Sum, 20000 * 0.5 + 20000 * 2.0);
}

TEST(ValidateMetricNameTest, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The trailing newline checks that the whole string must match, not just the part before the
  // line end.
  for (const Case& c : std::vector<Case>{{"velnor_http_requests_total", true},
                                         {"_x9", true},
                                         {"A", true},
                                         {"9lives", false},
                                         {"with-hyphen", false},
                                         {"with:colon", false},
                                         {"", false},
                                         {"trailing\n", false}}) {
    Status st = ValidateMetricName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // Reading the error needs a failed status; a wrong success is already reported by the check
    // above.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message(),
                "invalid metric name " + Quote(c.name) + ": must match [a-zA-Z_][a-zA-Z0-9_]*");
    }
  }
}

TEST(CounterDeathTest, InvalidNameIsFatal) {
  // This style runs the death test in a freshly started process, which does not depend on the
  // threads of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, so the brackets and the star of the message are
  // escaped.
  EXPECT_DEATH(Counter("bad-name", "help"),
               "invalid metric name \"bad-name\": must match \\[a-zA-Z_\\]\\[a-zA-Z0-9_\\]\\*");
}

TEST(FormatTest, NumberForms) {
  struct Case {
    double v;
    std::string g;
  };
  // 100000 and 0.0001 stay plain while 1000000 and 0.00001 take an exponent. 66.66666666666667
  // shows that digits are not cut to the six of a plain %g.
  for (const Case& c : std::vector<Case>{{1234567, "1.234567e+06"},
                                         {0.5, "0.5"},
                                         {100000, "100000"},
                                         {123456, "123456"},
                                         {1000000, "1e+06"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {0.000123, "0.000123"},
                                         {2.5, "2.5"},
                                         {0, "0"},
                                         {-0.0, "-0"},
                                         {-3.25, "-3.25"},
                                         {66.66666666666667, "66.66666666666667"},
                                         {1e21, "1e+21"},
                                         {1e300, "1e+300"},
                                         {5e-324, "5e-324"},
                                         {HUGE_VAL, "+Inf"},
                                         {-HUGE_VAL, "-Inf"},
                                         {std::numeric_limits<double>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(FormatG(c.v), c.g) << c.g;
  }
  // AppendFixed adds to the string, so the results are gathered in one, split by spaces.
  std::string s;
  AppendFixed(s, 12.5, 4);
  s += ' ';
  AppendFixed(s, 2.05, 4);
  s += ' ';
  AppendFixed(s, 0.00005, 4);
  s += ' ';
  // The literal has no exact double and rounds to 2^64, hence the expected ending in 616.
  AppendFixed(s, 18446744073709551615.0, 0);
  s += ' ';
  AppendFixed(s, std::numeric_limits<double>::quiet_NaN(), 4);
  s += ' ';
  AppendFixed(s, 1e300, 0);
  EXPECT_EQ(s.substr(0, s.rfind(' ')),
            "12.5000 2.0500 0.0001 18446744073709551616 NaN");  // 0.00005 rounds up from its binary value
  // 1e300 in fixed form has 301 digits, so only its length is compared.
  EXPECT_EQ(s.size() - s.rfind(' ') - 1, 301u);
}

}  // namespace
}  // namespace velnor::metrics
