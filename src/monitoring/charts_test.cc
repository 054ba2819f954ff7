/*
 * Checks how stored metric rows become chart series of fixed length, against figures worked out by
 * hand. An in-memory reader takes the place of the history store, and a constant end time settles
 * which bucket a row falls in. Some tests feed the bucket holders directly; others run a whole
 * builder, which scans the reader by metric name and returns values beside validity flags and
 * statuses. A zero value means something only together with its flag. Rows, failing names and the
 * read log pile up in a reader, so tests use a new one where old rows would disturb the result.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "monitoring/history.h"
#include "monitoring/host_history.h"
#include "monitoring/series.h"

namespace velnor::monitoring {
namespace {

// Every age in the tests counts back from this instant, so results do not depend on when or how
// fast the tests run.
const Time kNow = Time::Date(2026, 3, 1, 12);

// A history of rows kept in memory, oldest first per name.
class FakeHistory : public HistoryReader {
 public:
  struct Row {
    Time at;
    double value = 0;
    uint64_t count = 0;
    Labels labels;
  };
  // Rows are stored by age before kNow, in the order added; Scan does the sorting.
  void Add(const std::string& name, Duration ago, double value, uint64_t count = 0, Labels labels = {}) {
    rows[name].push_back({kNow.Add(-ago), value, count, std::move(labels)});
  }
  // Logs the name before looking for a failure, so failed reads show up in the log too. Both ends
  // of the time range are inclusive, and an unknown name is an empty success, not an error.
  Status Scan(const Context&, std::string_view name, Time start, Time end, const Labels& labels,
              const std::function<Status(const HistoryPoint&)>& sink) override {
    reads.push_back(std::string(name));
    if (fail.contains(std::string(name))) return Fail("query failed");
    auto it = rows.find(std::string(name));
    if (it == rows.end()) return Ok();
    std::vector<Row> sorted = it->second;
    // A stable sort keeps rows with the same time in the order they were added, which makes the
    // output predictable for several children of one flush.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return a.at < b.at; });
    for (const Row& r : sorted) {
      if (r.at < start || r.at > end) continue;
      bool match = true;
      // A row matches if it carries every wanted label with the same value; further labels on the
      // row do not matter, and an empty filter lets every row through.
      for (const auto& [k, v] : labels) {
        auto f = r.labels.find(k);
        match = match && f != r.labels.end() && f->second == v;
      }
      // An error from the sink ends the scan at once and is passed on. The count_histograms flag
      // goes out with every point of this reader, whatever its metric.
      if (match) VELNOR_RETURN_IF_ERROR(sink(HistoryPoint{r.at, r.value, r.count, count_histograms}));
    }
    return Ok();
  }

  std::map<std::string, std::vector<Row>> rows;
  std::set<std::string> fail;
  std::vector<std::string> reads;
  bool count_histograms = false;
};

// Takes fractions of an hour, so H(0.25) is 900 s; parts of a nanosecond are cut off.
Duration H(double hours) { return Duration::Nanoseconds(static_cast<int64_t>(hours * 3600e9)); }

TEST(BucketWindow, IndexesAndBounds) {
  auto w = BucketWindow::Before(kNow, 1, 7);  // 3600 s / 7 leaves a remainder
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width_ns, 3600000000000 / 7);
  struct Case {
    Time t;
    int64_t want;
  };
  // Seven widths of 514285714285 ns stop 5 ns short of the hour. Plain division would give 7 for
  // the end and for those last 5 ns, so both must be held to bucket 6. One nanosecond before the
  // start must give -1, where division that truncates toward zero would give 0.
  const Case cases[] = {
      {w->start, 0},
      {w->start.Add(-Duration::Nanoseconds(1)), -1},
      {w->start.Add(Duration::Nanoseconds(w->width_ns - 1)), 0},
      {w->start.Add(Duration::Nanoseconds(w->width_ns)), 1},
      {w->end, 6},
      {w->start.Add(Duration::Nanoseconds(w->width_ns * 7)), 6},  // in the remainder
  };
  for (const Case& c : cases) EXPECT_EQ(w->Index(c.t), c.want) << c.t.FormatRFC3339Nano();
  // Zero hours or zero buckets give no window at all, which spares later code a division by zero.
  EXPECT_FALSE(BucketWindow::Before(kNow, 0, 12));
  EXPECT_FALSE(BucketWindow::Before(kNow, 12, 0));
}

TEST(HostCharts, GaugeAveragesAndClamps) {
  auto w = *BucketWindow::Before(kNow, 4, 4);
  GaugeBuckets g(4);
  Time b0 = w.start.Add(Duration::Minutes(10)), b1 = b0.Add(Duration::Hours(1)), b2 = b1.Add(Duration::Hours(1));
  g.Add(w, b0, 10), g.Add(w, b0, 11);        // 10.5 + 0.5 cut: 11
  g.Add(w, b1, 10), g.Add(w, b1, 10.4);      // 10.2 + 0.5 cut: 10
  g.Add(w, b2, 250);                         // at most 100
  // The clamped reading still counts as data: the bucket shows 0 and its flag stays true.
  g.Add(w, w.end, -7);                       // at least 0, and the end is in the last bucket
  std::vector<int64_t> v(4);
  std::vector<bool> ok(4);
  HostGaugeAverages(g, v, ok);
  EXPECT_EQ(v, (std::vector<int64_t>{11, 10, 100, 0}));
  EXPECT_EQ(ok, (std::vector<bool>{true, true, true, true}));
  // Without samples the flags are false, which is what tells a missing reading from a measured 0.
  GaugeBuckets empty(4);
  std::vector<int64_t> z(4);
  std::vector<bool> zok(4);
  HostGaugeAverages(empty, z, zok);
  EXPECT_EQ(zok, (std::vector<bool>{false, false, false, false}));
}

TEST(HostCharts, CounterRatesAndDeltas) {
  // Six 10-minute buckets over an hour.
  auto w = *BucketWindow::Before(kNow, 1, 6);
  // Turns a bucket number and an offset in seconds into a time, so at(3, 5) is 1805 s after the
  // start of the window.
  auto at = [&](int bucket, int second) { return w.start.Add(Duration::Minutes(10 * bucket) + Duration::Seconds(second)); };
  CounterBuckets c(6);
  c.Add(w, at(0, 0), 100), c.Add(w, at(0, 100), 1100);  // bucket 0 holds data but is never computed
  c.Add(w, at(1, 0), 2100), c.Add(w, at(1, 10), 2200);  // own span: 100 over 10 s
  // bucket 2 empty
  c.Add(w, at(3, 5), 4590);                             // one time: from bucket 1's last, 2390 over 1195 s
  c.Add(w, at(4, 0), 50), c.Add(w, at(4, 1), 40);       // a reset: 0
  c.Add(w, at(5, 0), 40);                               // one time: 40 - 40 over the gap
  std::vector<int64_t> rate(6), delta(6);
  std::vector<bool> rok(6), dok(6);
  // The flag picks the unit: true divides the growth by the elapsed seconds, false gives the
  // growth itself. Both runs must agree on which buckets are valid.
  HostCounterSeries(c, w, true, rate, rok);
  HostCounterSeries(c, w, false, delta, dok);
  // Bucket 3 is 4590 - 2200 = 2390 over 1805 - 610 = 1195 s, so 2 per second. Buckets 2, 4 and 5
  // all show 0, but only the empty bucket 2 is invalid; a reset and a standstill are valid zeros.
  EXPECT_EQ(rate, (std::vector<int64_t>{0, 10, 0, 2, 0, 0}));
  EXPECT_EQ(rok, (std::vector<bool>{false, true, false, true, true, true}));
  EXPECT_EQ(delta, (std::vector<int64_t>{0, 100, 0, 2390, 0, 0}));
  EXPECT_EQ(dok, rok);
}

TEST(HostCharts, HistoryDocuments) {
  // No reader: the unavailable document.
  auto none = BuildHostTelemetryHistory(Context(), nullptr, 24, 24, kNow);
  EXPECT_EQ(none.series_status, "unavailable");
  EXPECT_EQ(none.series_note, "host history has not accumulated yet");
  // Even without data the lists keep their full length of 24, filled with zeros.
  EXPECT_EQ(none.series.cpu_usage, std::vector<int64_t>(24));
  EXPECT_EQ(none.series_validity["disk_usage"], std::vector<bool>(24));
  EXPECT_EQ(none.series_statuses.size(), 3u);

  FakeHistory h;
  // Half an hour before the end lies in the last of 24 one-hour buckets, hence the checks on
  // back() below.
  h.Add("velnor_host_memory_usage_percent", H(0.5), 40);
  bool built = false;
  auto only_memory = BuildHostTelemetryHistory(Context(), &h, 24, 24, kNow, &built);
  EXPECT_TRUE(built);
  EXPECT_EQ(only_memory.series_status, "partial");
  EXPECT_EQ(only_memory.series_statuses["memory_usage"], "historical");
  EXPECT_EQ(only_memory.series_statuses["cpu_usage"], "unavailable");
  EXPECT_EQ(only_memory.series.memory_usage.back(), 40);
  EXPECT_TRUE(only_memory.series_validity["memory_usage"].back());
  EXPECT_EQ(only_memory.series_note, "series built from PostgreSQL-backed host telemetry");
  // One failing read outweighs the memory row that could still be read: the whole document becomes
  // unavailable instead of partial.
  h.fail.insert("velnor_host_cpu_usage_percent");
  EXPECT_EQ(BuildHostTelemetryHistory(Context(), &h, 24, 24, kNow).series_status, "unavailable");

  // The network: one row is not a series, and no interface is no build.
  FakeHistory n;
  Labels eth{{"interface", "eth0"}};
  n.Add("velnor_host_network_rx_bytes", H(2), 1000, 0, eth);
  n.Add("velnor_host_network_rx_bytes", H(0.1), 1000 + 3600 * 19, 0, eth);
  n.Add("velnor_host_network_tx_bytes", H(1), 5, 0, eth);
  // This row belongs to another interface but lies inside the window. If the label filter were
  // dropped, it would mix with the eth0 counter and the rate below would no longer be 10.
  n.Add("velnor_host_network_rx_bytes", H(1), 1, 0, {{"interface", "wg0"}});
  auto net = BuildHostNetworkHistory(Context(), &n, "eth0", 4, 4, kNow, &built);
  EXPECT_TRUE(built);
  EXPECT_EQ(net.series_statuses["rx_bytes_per_second"], "historical");
  EXPECT_EQ(net.series_statuses["tx_bytes_per_second"], "unavailable");
  EXPECT_EQ(net.series_status, "partial");
  EXPECT_EQ(net.series.rx_bytes_per_second.back(), 10);  // 68400 over 1.9 h
  std::string text = *json::Encode(net);
  EXPECT_NE(text.find("\"interface_name\":\"eth0\""), std::string::npos);
  // built is still true from the call before, so this also shows that the builder resets it to
  // false.
  auto no_if = BuildHostNetworkHistory(Context(), &n, "", 4, 4, kNow, &built);
  EXPECT_FALSE(built);
  EXPECT_EQ(no_if.series_note, "network interface history has not accumulated yet");
  EXPECT_EQ(json::Encode(no_if)->find("interface_name"), std::string::npos);
}

TEST(HostCharts, ClampHistoryInt) {
  struct Case {
    const char* raw;
    int64_t want;
  };
  // Text that is not a whole number falls back to 24, and so does a number too large for 64 bits.
  // A number that parses but lies out of range is moved to the nearer limit instead: -3 gives 1
  // and 9000 gives 8760.
  const Case cases[] = {{"", 24},       {"abc", 24},  {"0", 1},   {"100000", 8760}, {"9000", 8760}, {" 5", 24},
                        {"5.5", 24},    {"+7", 7},    {"-3", 1},  {"-", 24},        {"99999999999999999999", 24}};
  for (const Case& c : cases) EXPECT_EQ(ClampHistoryInt(c.raw, 24, 1, 8760), c.want) << c.raw;
}

// The history of one coordinator whose every metric has rows.
void FillCoordinator(FakeHistory& h) {
  // Ages run from 11.5 down to 0.5 hours, which puts one row in the middle of each one-hour bucket
  // of a 12-hour window, with i as the bucket number.
  for (int i = 0; i < 12; i++) {
    Duration ago = H(11.5 - i);
    h.Add("velnor_availability_percent", ago, 90);
    h.Add("velnor_db_connections_active", ago, 10);
    h.Add("velnor_db_connections_max", ago, 20);
    h.Add("velnor_quic_datagrams_in_total", ago, 3600.0 * i);
    h.Add("velnor_quic_datagrams_out_total", ago, 0);
  }
}

TEST(HistoricalSeries, CoordinatorFromHistory) {
  EXPECT_FALSE(BuildHistoricalSummarySeries(Context(), nullptr, "coordinator", 12, 12, kNow).ok);
  FakeHistory h;
  FillCoordinator(h);
  // Two children of the heartbeat histogram per flush: the sums and counts
  // of both are added before the buckets are measured.
  h.count_histograms = true;
  // At step i the two children add up to a sum of 0.4 * i and a count of 4 * i. Each bucket thus
  // grows by 0.4 s over 4 observations, a mean of 0.1 s or 100 ms.
  for (int i = 0; i < 12; i++) {
    Duration ago = H(11.5 - i);
    h.Add("velnor_heartbeat_latency_seconds", ago, 0.1 * i, static_cast<uint64_t>(2 * i), {{"status", "ok"}});
    h.Add("velnor_heartbeat_latency_seconds", ago, 0.3 * i, static_cast<uint64_t>(2 * i), {{"status", "error"}});
  }
  HistoricalSeries s = BuildHistoricalSummarySeries(Context(), &h, "coordinator", 12, 12, kNow);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.statuses["availability"], "historical");
  EXPECT_EQ(s.statuses["loss"], "unavailable");
  EXPECT_EQ(AggregateStatus(s.statuses), "partial");
  EXPECT_EQ(s.series.availability[5], 90);
  EXPECT_EQ(s.series.utilization[5], 50);
  EXPECT_EQ(s.series.throughput[5], 1);  // 3600 an hour
  EXPECT_EQ(s.statuses["latency"], "historical");
  EXPECT_FALSE(s.validity["latency"][0]);  // the oldest snapshot has nothing to measure from
  EXPECT_EQ(s.series.latency[5], 100);     // 0.4 s more over 4 more observations
  // The log must hold exactly one build, so this check comes before h is read again. The queue
  // depth is read although it has no rows, and the heartbeat histogram comes last.
  EXPECT_EQ(h.reads, (std::vector<std::string>{"velnor_availability_percent", "velnor_db_connections_active",
                                               "velnor_db_connections_max", "velnor_relay_command_queue_depth",
                                               "velnor_quic_datagrams_in_total", "velnor_quic_datagrams_out_total",
                                               "velnor_heartbeat_latency_seconds"}));

  // A histogram whose count went down (a restart) has no value there.
  FakeHistory r;
  r.count_histograms = true;
  // The rows fall in buckets 8, 9 and 10. The count drops from 100 to 5, so bucket 9 has no value
  // but becomes the new base: bucket 10 has 1 s more over 10 observations, 100 ms.
  r.Add("velnor_heartbeat_latency_seconds", H(3.5), 10, 100);
  r.Add("velnor_heartbeat_latency_seconds", H(2.5), 1, 5);
  r.Add("velnor_heartbeat_latency_seconds", H(1.5), 2, 15);
  s = BuildHistoricalSummarySeries(Context(), &r, "coordinator", 12, 12, kNow);
  EXPECT_FALSE(s.validity["latency"][9]);
  EXPECT_TRUE(s.validity["latency"][10]);
  EXPECT_EQ(s.series.latency[10], 100);

  // A failing last read: nothing historical.
  h.fail.insert("velnor_heartbeat_latency_seconds");
  s = BuildHistoricalSummarySeries(Context(), &h, "coordinator", 12, 12, kNow);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.statuses["availability"], "unavailable");
  EXPECT_EQ(s.series.availability, std::vector<int64_t>(12));
}

TEST(HistoricalSeries, BucketRules) {
  struct Case {
    std::string name;
    std::function<void(FakeHistory&)> fill;
    std::string service;
    std::string key;
    int bucket;
    int64_t want;
    bool valid;
    std::string status;
  };
  // A case names one bucket of a 12-hour, 12-bucket window, so bucket 11 is the last hour. The
  // rows at 12 and 0 hours check that both edges of the window belong to it. An availability that
  // is not a percentage turns into 0 or 100, with 0.5 already counting as up.
  const std::vector<Case> cases = {
      {"histogram in one bucket",
       [](FakeHistory& h) {
         h.count_histograms = true;
         // Both snapshots fall in bucket 11. A histogram is measured from an earlier bucket, so
         // two in the same one give no value, unlike the plain counters further down.
         h.Add("velnor_heartbeat_latency_seconds", H(0.2), 1, 1);
         h.Add("velnor_heartbeat_latency_seconds", H(0.1), 2, 2);
       },
       "coordinator", "latency", 11, 0, false, "unavailable"},
      {"gauge latency single point",
       [](FakeHistory& h) { h.Add("velnor_relay_latency_p95_seconds", H(0.5), 0.25); }, "relay", "latency", 11, 250,
       true, "historical"},
      {"one point each way",
       [](FakeHistory& h) {
         // Each direction needs two points of its own; one incoming and one outgoing point are not
         // joined into a rate.
         h.Add("velnor_quic_datagrams_in_total", H(3), 1);
         h.Add("velnor_quic_datagrams_out_total", H(2), 1);
         h.Add("velnor_availability_percent", H(1), 100);
       },
       "coordinator", "throughput", 11, 0, false, "unavailable"},
      {"two points in one bucket",
       [](FakeHistory& h) {
         // Growth of 900 within a quarter of an hour, 900 s, gives 1 per second.
         h.Add("velnor_quic_datagrams_in_total", H(0.5), 100);
         h.Add("velnor_quic_datagrams_in_total", H(0.25), 1000);
       },
       "coordinator", "throughput", 11, 1, true, "historical"},
      {"counter reset in a bucket",
       [](FakeHistory& h) {
         // A plain counter that falls gives a valid 0, whereas a histogram whose count falls gives
         // no value.
         h.Add("velnor_quic_datagrams_in_total", H(0.5), 500);
         h.Add("velnor_quic_datagrams_in_total", H(0.25), 20);
       },
       "coordinator", "throughput", 11, 0, true, "historical"},
      {"non-percent availability below half",
       [](FakeHistory& h) { h.Add("velnor_agent_uptime_seconds", H(0.5), 0.4); }, "agent", "availability", 11, 0,
       true, "historical"},
      {"non-percent availability half",
       [](FakeHistory& h) { h.Add("velnor_agent_uptime_seconds", H(0.5), 0.5); }, "agent", "availability", 11, 100,
       true, "historical"},
      {"coordinator max 0 and no queue",
       [](FakeHistory& h) {
         h.Add("velnor_db_connections_active", H(0.5), 3);
         // A maximum of 0 cannot be divided by, and with no queue rows nothing is left to build
         // the figure from.
         h.Add("velnor_db_connections_max", H(0.5), 0);
       },
       "coordinator", "utilization", 11, 0, false, "unavailable"},
      {"coordinator pool and queue",
       [](FakeHistory& h) {
         // The pool alone would give 10 / 20, or 50, so the expected 75 shows that the queue depth
         // of 15 counts as well.
         h.Add("velnor_db_connections_active", H(0.5), 10);
         h.Add("velnor_db_connections_max", H(0.5), 20);
         h.Add("velnor_relay_command_queue_depth", H(0.5), 15);
       },
       "coordinator", "utilization", 11, 75, true, "historical"},
      {"relay inputs",
       [](FakeHistory& h) {
         // The expected 45 is above both percentages, so the queue depth of 9 has a share in it.
         h.Add("velnor_relay_connections_utilization", H(0.5), 30);
         h.Add("velnor_relay_memory_usage_percent", H(0.5), 40);
         h.Add("velnor_relay_queue_depth", H(0.5), 9);
       },
       "relay", "utilization", 11, 45, true, "historical"},
      {"ingress unhealthy backends",
       [](FakeHistory& h) { h.Add("velnor_ingress_backends_unhealthy", H(0.5), 9); }, "ingress", "utilization", 11,
       90, true, "historical"},
      {"point at the start", [](FakeHistory& h) { h.Add("velnor_availability_percent", H(12), 55); }, "coordinator",
       "availability", 0, 55, true, "historical"},
      {"point at now", [](FakeHistory& h) { h.Add("velnor_availability_percent", H(0), 66); }, "coordinator",
       "availability", 11, 66, true, "historical"},
  };
  for (const Case& c : cases) {
    FakeHistory h;
    c.fill(h);
    HistoricalSeries s = BuildHistoricalSummarySeries(Context(), &h, c.service, 12, 12, kNow);
    // A key other than the first three selects utilization, so a case for a new series needs its
    // own branch here.
    std::vector<int64_t>* list = c.key == "latency"        ? &s.series.latency
                                 : c.key == "throughput"   ? &s.series.throughput
                                 : c.key == "availability" ? &s.series.availability
                                                           : &s.series.utilization;
    // The wanted value is compared only for historical series; validity and status are checked in
    // every case.
    if (c.status == "historical") {
      EXPECT_EQ((*list)[static_cast<size_t>(c.bucket)], c.want) << c.name;
    }
    EXPECT_EQ(s.validity[c.key][static_cast<size_t>(c.bucket)], c.valid) << c.name;
    EXPECT_EQ(s.statuses[c.key], c.status) << c.name;
  }
  // Full history does not help a service name the builder does not know.
  FakeHistory any;
  FillCoordinator(any);
  EXPECT_FALSE(BuildHistoricalSummarySeries(Context(), &any, "other", 12, 12, kNow).ok);
}

TEST(SeriesHelpers, StatusesAndValidity) {
  // No statuses at all count as unavailable, equal ones pass through unchanged, and a single
  // different one makes the whole partial.
  EXPECT_EQ(AggregateStatus({}), "unavailable");
  EXPECT_EQ(AggregateStatus(SummarySeriesStatuses("derived")), "derived");
  StatusMap mixed = SummarySeriesStatuses("historical");
  mixed["loss"] = "unavailable";
  EXPECT_EQ(AggregateStatus(mixed), "partial");
  // A derived series counts as valid in all its points, while one absent from the map gets all
  // false flags.
  ValidityMap v = SummarySeriesValidity({{"latency", "derived"}}, 3);
  EXPECT_EQ(v["latency"], (std::vector<bool>{true, true, true}));
  EXPECT_EQ(v["loss"], (std::vector<bool>{false, false, false}));
  // A negative length has to end as an empty list; passed on as a vector size it would turn into a
  // huge unsigned number.
  EXPECT_TRUE(SummarySeriesValidity({}, -2)["loss"].empty());
  EXPECT_TRUE(EmptySummarySeries(-1).loss.empty());
}

}  // namespace
}  // namespace velnor::monitoring
