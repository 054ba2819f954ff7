/*
 * Checks the metrics registry, the labelled families and their text output. Output tests compare
 * whole strings, so order, spacing and number format are all pinned. Registry tests cover
 * duplicate names, unsupported types, null pointers, snapshots and Reset, while death tests cover
 * calls that end the process. The metrics are locals that the registry merely points to, so they
 * must stay alive for as long as the registry uses them.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace velnor::metrics {
namespace {

std::string Render(const MetricsRegistry& r) { return r.RenderPrometheus(); }

// The expected order is by kind, then by name within the kind, not the order passed to
// MustRegister: app_unused_total follows app_calls_total although it is registered last. A family
// without series still prints its HELP and TYPE lines.
TEST(ExpositionTest, GoldenRegistry) {
  MetricsRegistry r("coordinator");
  Counter requests("app_requests_total", "Requests served.");
  requests.Add(42);
  Gauge temp("app_temperature", "Current temperature.");
  temp.Set(1234567);
  // Three observations against the bounds 0.1, 1 and 1e301 give running totals of 1, 2 and 3. The
  // last bound prints as +Inf, next to the closing +Inf bucket, so that line appears twice. The
  // sum is 0.05 + 0.5 + 3 = 3.55, shown with four decimals.
  Histogram latency("app_latency_seconds", "Latency.", {0.1, 1, 1e301});
  latency.Observe(0.05);
  latency.Observe(0.5);
  latency.Observe(3);
  // Labels are declared status first but print in key order, so method precedes status.
  CounterVec calls("app_calls_total", "Calls.", {"status", "method"});
  calls.WithLabelValues({"200", "GET"}).Add(5);
  GaugeVec sizes("app_size", "Sizes.", {"kind"});
  // Series print in order of creation: half stays before big, which sorting would reverse.
  sizes.Set({{"kind", "half"}}, 0.5);
  sizes.Set({{"kind", "big"}}, 100000);
  HistogramVec ops("app_op_seconds", "Ops.", {"op"}, {0.1, 1});
  ops.Observe({{"op", "read"}}, 0.05);
  ops.Observe({{"op", "read"}}, 2);
  CounterVec unused("app_unused_total", "Never used.", {"reason"});
  r.MustRegister(&requests, &temp, &latency, &calls, &sizes, &ops, &unused);

  EXPECT_EQ(Render(r), R"(# HELP app_requests_total Requests served.
# TYPE app_requests_total counter
app_requests_total 42

# HELP app_temperature Current temperature.
# TYPE app_temperature gauge
app_temperature 1.234567e+06

# HELP app_latency_seconds Latency.
# TYPE app_latency_seconds histogram
app_latency_seconds_bucket{le="0.1"} 1
app_latency_seconds_bucket{le="1"} 2
app_latency_seconds_bucket{le="+Inf"} 3
app_latency_seconds_bucket{le="+Inf"} 3
app_latency_seconds_sum 3.5500
app_latency_seconds_count 3

# HELP app_calls_total Calls.
# TYPE app_calls_total counter
app_calls_total{method="GET",status="200"} 5

# HELP app_unused_total Never used.
# TYPE app_unused_total counter

# HELP app_size Sizes.
# TYPE app_size gauge
app_size{kind="half"} 0.5
app_size{kind="big"} 100000

# HELP app_op_seconds Ops.
# TYPE app_op_seconds histogram
app_op_seconds_bucket{op="read",le="0.1"} 1
app_op_seconds_bucket{op="read",le="1"} 1
app_op_seconds_bucket{op="read",le="+Inf"} 2
app_op_seconds_sum{op="read"} 2.0500
app_op_seconds_count{op="read"} 2

)");
}

TEST(ExpositionTest, EmptyLabelSetAndEmptyRegistry) {
  MetricsRegistry r("svc");
  EXPECT_EQ(Render(r), "");
  CounterVec c("c", "help", {"a"});
  // With an empty label set the braces stay, giving "c{} 1", while the histogram's bucket lines
  // hold le alone.
  c.With({}).Inc();
  HistogramVec h("h", "help", {}, {1});
  h.With({}).Observe(0.5);
  r.MustRegister(&c, &h);
  EXPECT_EQ(Render(r), R"(# HELP c help
# TYPE c counter
c{} 1

# HELP h help
# TYPE h histogram
h_bucket{le="1"} 1
h_bucket{le="+Inf"} 1
h_sum{} 0.5000
h_count{} 1

)");
}

TEST(ExpositionTest, LabelValuesAreEscapedAndKeysAreExact) {
  CounterVec c("c", "help", {"a", "b"});
  // One label holding "1,b=2" and two labels a=1, b=2 are different series.
  c.Inc({{"a", "1,b=2"}});
  // Same label set as the next call, so both land in one series with 1 + 2 = 3, and the six calls
  // leave five series.
  c.Inc({{"a", "1"}, {"b", "2"}});
  c.Add({{"a", "1"}, {"b", "2"}}, 2);
  c.Inc({{"a", "q\"uote\\back\nline"}});
  // The explicit length 8 counts 3 + 1 + 4 bytes; without it the string would stop at the NUL and
  // equal the next key.
  c.Inc({{"a", std::string("nul\0byte", 8)}});
  c.Inc({{"a", std::string("nul", 3)}});
  std::string out;
  c.AppendPrometheus(out);
  EXPECT_EQ(out, "# HELP c help\n# TYPE c counter\n"
                 "c{a=\"1,b=2\"} 1\n"
                 "c{a=\"1\",b=\"2\"} 3\n"
                 "c{a=\"q\\\"uote\\\\back\\nline\"} 1\n"
                 "c{a=\"" + std::string("nul\0byte", 8) + "\"} 1\n"
                 "c{a=\"nul\"} 1\n\n");
  EXPECT_EQ(c.SeriesCount(), 5u);
  std::vector<MetricSnapshot> snaps;
  c.AppendSnapshots(snaps);
  ASSERT_EQ(snaps.size(), 5u);
  EXPECT_EQ(snaps[1].Labels, (Labels{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(snaps[1].Value, 3);
  EXPECT_EQ(snaps[2].Labels.at("a"), "q\"uote\\back\nline");
}

TEST(FamilyTest, GetNeverCreatesAndLabelNamesAreNotChecked) {
  CounterVec c("c", "help", {"method"});
  EXPECT_EQ(c.Get({{"method", "GET"}}), 0u);
  EXPECT_EQ(c.SeriesCount(), 0u);
  // Neither name was declared, yet the series is created. Looking it up with the labels in the
  // other order finds it, since their order is no part of the key.
  c.Inc({{"other", "x"}, {"more", "y"}});
  EXPECT_EQ(c.Get({{"more", "y"}, {"other", "x"}}), 1u);
  GaugeVec g("g", "help", {"k"});
  EXPECT_EQ(g.Get({{"k", "v"}}), 0.0);
  g.Add({{"k", "v"}}, 2);
  g.Sub({{"k", "v"}}, 0.5);
  EXPECT_EQ(g.Get({{"k", "v"}}), 1.5);
  EXPECT_EQ(g.SeriesCount(), 1u);
}

TEST(FamilyTest, WithLabelValuesMatchesWith) {
  CounterVec c("c", "help", {"status", "method"});
  Counter& a = c.WithLabelValues({"200", "GET"});
  Counter& b = c.With({{"method", "GET"}, {"status", "200"}});
  EXPECT_EQ(&a, &b);
  // Repeated names: the later value wins.
  GaugeVec g("g", "help", {"k", "k"});
  g.WithLabelValues({"1", "2"}).Set(7);
  EXPECT_EQ(g.Get({{"k", "2"}}), 7.0);
}

TEST(FamilyDeathTest, WrongLabelCountIsFatal) {
  // The threadsafe style runs the test binary afresh for a death check instead of just continuing
  // in a forked copy, which matters where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CounterVec c("fam", "help", {"a", "b"});
  EXPECT_DEATH(c.WithLabelValues({"1"}), "CounterVec \"fam\": expected 2 label values, got 1");
  GaugeVec g("gfam", "help", {"a"});
  EXPECT_DEATH(g.WithLabelValues({"1", "2"}), "GaugeVec \"gfam\": expected 1 label values, got 2");
  HistogramVec h("hfam", "help", {});
  EXPECT_DEATH(h.WithLabelValues({"1"}), "HistogramVec \"hfam\": expected 0 label values, got 1");
  // A counter family with an invalid name fails at its first series.
  CounterVec bad("bad-name", "help", {"a"});
  EXPECT_DEATH(bad.WithLabelValues({"1"}), "invalid metric name \"bad-name\"");
}

TEST(FamilyTest, ConcurrentCreationAndRecording) {
  // Many threads create overlapping series while the table grows; every
  // series exists once and no increment is lost.
  CounterVec c("c", "help", {"path", "status"});
  HistogramVec h("h", "help", {"path"}, {1});
  std::vector<std::thread> threads;
  // Eight threads with 2000 rounds make 16000 increments over 500 paths. i % 500 meets each path 4
  // times per thread, so /p7 ends at 4 * 8 = 32.
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        std::string path = "/p" + std::to_string(i % 500);
        c.WithLabelValues({path, "200"}).Inc();
        h.WithLabelValues({path}).Observe(0.5);
      }
    });
  }
  std::string rendered;
  MetricsRegistry r("svc");
  r.MustRegister(&c, &h);
  // Runs while writers may still be recording; the text itself is not checked, since its values
  // depend on timing.
  for (int i = 0; i < 20; i++) rendered = r.RenderPrometheus();  // concurrent reads
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.SeriesCount(), 500u);
  EXPECT_EQ(h.SeriesCount(), 500u);
  uint64_t total = 0;
  std::set<std::string> seen;
  c.ForEachSeries([&](const auto& s) {
    total += s.metric->Get();
    seen.insert(s.labels.at("path"));
  });
  EXPECT_EQ(total, 16000u);
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(c.Get({{"path", "/p7"}, {"status", "200"}}), 32u);
  EXPECT_EQ(h.With({{"path", "/p7"}}).GetSnapshot().Count, 32u);
}

TEST(RegistryTest, RegistrationRules) {
  MetricsRegistry r("coordinator");
  Counter a("dup", "a");
  Counter b("dup", "b");
  Gauge g("dup", "g");
  ASSERT_TRUE(r.Register(&a));
  // The name dup goes to a counter and later to a gauge. Kinds have separate maps, so the second
  // counter is refused and the gauge is not.
  Status st = r.Register(&b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "counter dup already registered");
  EXPECT_TRUE(r.Register(&g));
  EXPECT_EQ(r.GetCounter("dup"), &a);
  EXPECT_EQ(r.GetGauge("dup"), &g);
  EXPECT_EQ(r.GetHistogram("dup"), nullptr);
  EXPECT_TRUE(r.Register(nullptr));
  EXPECT_TRUE(r.Register(static_cast<Counter*>(nullptr)));
  int not_a_metric = 0;
  // An int pointer matches none of the typed overloads, so the template is chosen and reports the
  // pointee type with a leading star.
  st = r.Register(&not_a_metric);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported metric type *int");

  struct Case {
    Status st;
    std::string want;
  };
  Histogram h1("h", ""), h2("h", "");
  CounterVec cv1("cv", "", {}), cv2("cv", "", {});
  GaugeVec gv1("gv", "", {}), gv2("gv", "", {});
  HistogramVec hv1("hv", "", {}), hv2("hv", "", {});
  Gauge g2("dup", "");
  ASSERT_TRUE(r.Register(&h1) && r.Register(&cv1) && r.Register(&gv1) && r.Register(&hv1));
  // The braced list runs the five registrations in order while the vector is built, so each st
  // already holds its refusal when the loop body starts.
  for (const Case& c : std::vector<Case>{{r.Register(&g2), "gauge dup already registered"},
                                         {r.Register(&h2), "histogram h already registered"},
                                         {r.Register(&cv2), "counterVec cv already registered"},
                                         {r.Register(&gv2), "gaugeVec gv already registered"},
                                         {r.Register(&hv2), "histogramVec hv already registered"}}) {
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().message(), c.want);
  }
  EXPECT_EQ(r.GetHistogramVec("hv"), &hv1);
  EXPECT_EQ(r.Service(), "coordinator");
}

TEST(RegistryDeathTest, MustRegisterFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MetricsRegistry r("svc");
  Counter a("x", ""), b("x", "");
  // Arguments are registered from left to right, so a succeeds and b is the one that ends the
  // process.
  EXPECT_DEATH(r.MustRegister(&a, &b), "counter x already registered");
}

TEST(RegistryTest, SnapshotsInKindOrderAndReset) {
  MetricsRegistry r("svc");
  Counter c("c", "");
  c.Add(3);
  Gauge g("g", "");
  g.Set(1.5);
  Histogram h("h", "", {1});
  h.Observe(0.5);
  h.Observe(0.5);
  h.Observe(0.5);
  h.Observe(0.5);
  HistogramVec hv("hv", "", {"op"});
  hv.Observe({{"op", "x"}}, 0.25);
  // Registered in the reverse of kind order; the snapshot must still run counter, gauge,
  // histogram, histogram family.
  r.MustRegister(&hv, &h, &g, &c);
  auto all = r.GetAllMetrics();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Name, "c");
  EXPECT_EQ(all[0].Type, MetricType::kCounter);
  EXPECT_EQ(all[0].Value, 3);
  EXPECT_EQ(all[0].Count, 0u);
  EXPECT_TRUE(all[0].Labels.empty());
  EXPECT_EQ(all[1].Name, "g");
  EXPECT_EQ(all[1].Value, 1.5);
  EXPECT_EQ(all[2].Type, MetricType::kHistogram);
  // For a histogram, Value carries the sum, 4 * 0.5 = 2, and Count the number of observations.
  EXPECT_EQ(all[2].Value, 2);
  EXPECT_EQ(all[2].Count, 4u);
  EXPECT_EQ(all[3].Name, "hv");
  EXPECT_EQ(all[3].Labels, (Labels{{"op", "x"}}));
  EXPECT_EQ(all[3].Count, 1u);
  EXPECT_EQ(r.Gather()->size(), 4u);

  r.Reset();
  EXPECT_TRUE(r.GetAllMetrics().empty());
  EXPECT_EQ(c.Get(), 3u);
  EXPECT_EQ(r.RenderPrometheus(), "");
}

TEST(RegistryTest, WritePrometheusHandsOverOneWriteAndReturnsItsError) {
  MetricsRegistry r("svc");
  Counter c("c", "help");
  r.MustRegister(&c);
  int writes = 0;
  std::string got;
  ASSERT_TRUE(r.WritePrometheus([&](std::string_view s) {
    writes++;
    // The view points into the registry's reused buffer, so the text is copied out before the
    // callback returns.
    got = s;
    return Ok();
  }));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(got, "# HELP c help\n# TYPE c counter\nc 0\n\n");
  Status st = r.WritePrometheus([](std::string_view) -> Status { return Fail("broken pipe"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
}

}  // namespace
}  // namespace velnor::metrics
