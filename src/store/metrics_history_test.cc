/*
 * Checks the metric history against a test database: partitions, flush and read-back, a failing
 * batch, retention, raw export and the counter survey; the check of partition names needs no
 * database. The fixture holds a registry, an in-memory log and one storage at a time. A test
 * registers its metrics, calls Start and Flush, then looks at the table through SQL and at the log
 * by event name. The registry keeps pointers to a test's metrics and Stop writes a last flush, so
 * a test with metrics of its own has to stop the storage before they go out of scope.
 */
#include "store/metrics_history.h"

#include <gtest/gtest.h>

#include "metrics/family.h"
#include "store/pg_test_util.h"

namespace velnor::store {
namespace {

const Context kBg;

// Covers both edges of a month: midnight on the 1st already belongs to the new month, and the last
// second of 31 December still belongs to the old one.
TEST(MetricsHistoryNamesTest, PartitionsAreNamedByTheUtcMonth) {
  EXPECT_EQ(PostgresStorage::PartitionName(Time::Date(2026, 3, 1)), "metrics_2026_03");
  // 19:00 on 28 February at UTC-5 is already March in UTC.
  EXPECT_EQ(PostgresStorage::PartitionName(Time::Date(2026, 3, 1).WithOffset(-5 * 3600)), "metrics_2026_03");
  EXPECT_EQ(PostgresStorage::PartitionName(Time::Date(2026, 12, 31, 23, 59, 59)), "metrics_2026_12");
}

// The storage refers to the registry and the logger, so both have to outlive it. The sleep hook
// also writes to sleeps_, which is declared after storage_ and so destroyed first; TearDown
// therefore drops the storage while every member is still alive.
class MetricsHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    db_ = std::make_unique<testing::TestDatabase>();
    ASSERT_TRUE(db_->ok());
    logger_ = std::make_unique<core::Logger>("test", &sink_);
  }
  void TearDown() override {
    // storage_ is null when SetUp ended early or the test never called Make, since TearDown runs
    // in those cases too.
    if (storage_) storage_->Stop().IgnoreError("test cleanup");
    storage_.reset();
  }
  // Replaces the retry waits with a recorder, so a failing batch costs no real seconds and the
  // test can check the durations. With a one-hour interval no periodic flush falls due during a
  // test. New registers its families in registry_, where a taken name is fatal, so a test that
  // calls Make twice must first drop the old storage and reset the registry.
  PostgresStorage& Make(PostgresStorage::Options opts = {}) {
    if (!opts.sleep) opts.sleep = [this](Duration d) { sleeps_.push_back(d); };
    auto s = PostgresStorage::New(db_->url(), registry_, Duration::Hours(1), 30, logger_.get(), opts);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    storage_ = std::move(*s);
    return *storage_;
  }
  std::string Value(std::string_view sql) {
    auto r = storage_->pool()->Exec(kBg, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    if (!r || r->Rows() == 0) return "<none>";
    return r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0));
  }
  // Stops the storage while the test's own metrics are still alive.
  void Finish() {
    // The order matters: Stop's last flush still reads the registered metrics, and only then does
    // the reset let go of them. TearDown's later Stop finds nothing running and does nothing.
    if (storage_) storage_->Stop().IgnoreError("test cleanup");
    registry_.Reset();
  }
  // Counts lines, not occurrences: a line that holds the text twice still adds 1.
  int LinesWith(std::string_view event) {
    int n = 0;
    for (const auto& l : sink_.Lines()) n += l.find(event) != std::string::npos;
    return n;
  }

  std::unique_ptr<testing::TestDatabase> db_;
  metrics::MetricsRegistry registry_{"coordinator"};
  core::MemorySink sink_;
  std::unique_ptr<core::Logger> logger_;
  std::unique_ptr<PostgresStorage> storage_;
  std::vector<Duration> sleeps_;
};

// Both clocks stand at the last second of a 31-day month. Simply adding a month to 31 January
// would give a 31 February, which can spill into March and skip metrics_2026_02; the second case
// also crosses into a new year.
TEST_F(MetricsHistoryTest, StartMakesThisMonthAndTheNextThreeAcrossBoundaries) {
  struct Case {
    Time now;
    std::vector<std::string> partitions;
    std::string first_bounds;
  };
  const Case cases[] = {
      {Time::Date(2026, 1, 31, 23, 59, 59),
       {"metrics_2026_01", "metrics_2026_02", "metrics_2026_03", "metrics_2026_04"},
       "FOR VALUES FROM ('2026-01-01 00:00:00+00') TO ('2026-02-01 00:00:00+00')"},
      {Time::Date(2027, 12, 31, 23, 59, 59),
       {"metrics_2027_12", "metrics_2028_01", "metrics_2028_02", "metrics_2028_03"},
       "FOR VALUES FROM ('2027-12-01 00:00:00+00') TO ('2028-01-01 00:00:00+00')"},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    clock.Set(c.now);
    PostgresStorage::Options opts;
    opts.clock = &clock;
    PostgresStorage& s = Make(opts);
    ASSERT_TRUE(s.Start());
    for (const auto& p : c.partitions) {
      // Going through pg_inherits proves the table is attached to metrics as a partition, not
      // merely that a table of that name exists.
      EXPECT_EQ(Value("SELECT count(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                      "WHERE i.inhparent = 'metrics'::regclass AND c.relname = '" + p + "'"),
                "1")
          << p;
    }
    // PostgreSQL takes the lower bound as inclusive and the upper as exclusive, so a row at
    // exactly 2026-02-01 00:00:00 UTC belongs to the February partition. The +00 shows that the
    // session runs in UTC.
    EXPECT_EQ(Value("SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE relname = '" + c.partitions[0] + "'"),
              c.first_bounds);
    ASSERT_TRUE(s.Stop());
    // Both resets are needed before the next pass, whose New registers the same family names
    // again. The database stays, so the second Start also has to cope with a table that already
    // exists.
    storage_.reset();
    registry_.Reset();
  }
  // A second start on the same month creates nothing new and logs nothing.
  EXPECT_EQ(LinesWith("partition_creation_failed"), 0);
}

TEST_F(MetricsHistoryTest, FlushWritesEverySeriesAndQueriesReadThemBack) {
  metrics::Counter requests("requests_total", "r");
  metrics::GaugeVec rx("rx_bytes", "b", {"host", "interface"});
  metrics::Histogram latency("latency_seconds", "l");
  requests.Add(5);
  rx.Set({{"host", "a"}, {"interface", "eth0"}}, 10);
  rx.Set({{"host", "b"}, {"interface", "eth1"}}, 20);
  latency.Observe(0.5);
  latency.Observe(1.5);
  registry_.MustRegister(&requests, &rx, &latency);
  PostgresStorage& s = Make();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Flush());
  Time now = SystemClock().Now();
  // Rows get the database's NOW(), not this process's time; an hour on either side absorbs a
  // difference between the two clocks.
  Time from = now.Add(-Duration::Hours(1)), to = now.Add(Duration::Hours(1));

  auto points = s.QueryMetrics(kBg, "requests_total", from, to, {});
  ASSERT_TRUE(points) << points.error().message();
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].value, 5);
  EXPECT_EQ((*points)[0].type, "counter");
  EXPECT_EQ((*points)[0].count, 0u);
  ASSERT_TRUE((*points)[0].labels.has_value());
  EXPECT_TRUE((*points)[0].labels->empty());

  auto hist = s.QueryMetrics(kBg, "latency_seconds", from, to, {});
  ASSERT_TRUE(hist && hist->size() == 1);
  // A histogram is stored as one row, with the sum of its observations as the value (0.5 + 1.5 =
  // 2.0) and their number as the count. The counter above has count 0.
  EXPECT_EQ((*hist)[0].count, 2u);
  EXPECT_EQ((*hist)[0].value, 2.0);

  // The filter is containment: naming only the interface finds the series, and its host label
  // still comes back.
  auto eth0 = s.QueryMetrics(kBg, "rx_bytes", from, to, {{"interface", "eth0"}});
  ASSERT_TRUE(eth0 && eth0->size() == 1);
  EXPECT_EQ((*eth0)[0].labels->at("host"), "a");
  auto none = s.QueryMetrics(kBg, "rx_bytes", from, to, {{"interface", "wlan0"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A range whose start lies after its end is an empty success, not an error.
  auto reversed = s.QueryMetrics(kBg, "rx_bytes", to, from, {});
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->empty());

  // One batch, one transaction, one timestamp; the store's own families are
  // in the history too.
  EXPECT_EQ(Value("SELECT count(DISTINCT timestamp) FROM metrics"), "1");
  // The three histograms and one counter of the store give one row each. The backslash makes the
  // underscore literal, since a bare one matches any character in LIKE.
  EXPECT_EQ(Value("SELECT count(*) FROM metrics WHERE name LIKE 'observability\\_%'"), "4");
  EXPECT_EQ(Value("SELECT labels::text FROM metrics WHERE name = 'rx_bytes' AND labels->>'host' = 'a'"),
            "{\"host\": \"a\", \"interface\": \"eth0\"}");

  auto agg = s.QueryAggregate(kBg, "rx_bytes", from, to, {});
  ASSERT_TRUE(agg) << agg.error().message();
  // Without a label filter both hosts are folded together: 10 + 20 = 30 over 2 rows, average 15.
  EXPECT_EQ(agg->count, 2);
  EXPECT_EQ(agg->sum, 30);
  EXPECT_EQ(agg->avg, 15);
  EXPECT_EQ(agg->min, 10);
  EXPECT_EQ(agg->max, 20);
  // An empty range is a valid, empty result.
  auto empty = s.QueryAggregate(kBg, "rx_bytes", to, to.Add(Duration::Hours(1)), {});
  ASSERT_TRUE(empty) << empty.error().message();
  // In SQL, avg, min, max and sum over no rows are NULL and only count is 0, so this checks that
  // the NULLs are read back as zeros.
  EXPECT_EQ(empty->count, 0);
  EXPECT_EQ(empty->sum, 0);
  Finish();
}

TEST_F(MetricsHistoryTest, EmptyRegistryFlushOnlyObservesItsDuration) {
  PostgresStorage& s = Make();
  // Has to come after Make, because New puts the store's own four families in the registry;
  // without the reset the flush would write their rows.
  registry_.Reset();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Flush());
  EXPECT_EQ(Value("SELECT count(*) FROM metrics"), "0");
}

// The registry holds 1005 series: 1000 short gauges, the long one and the store's four. In batches
// of 500 the long name, at position 601 counting from 0, falls into batch 1, the second one, and a
// third batch of 5 is left untried.
TEST_F(MetricsHistoryTest, BatchFailingInTheMiddleKeepsEarlierBatchesAndSkipsLaterOnes) {
  std::vector<std::unique_ptr<metrics::Gauge>> gauges;
  for (int i = 0; i < 1000; i++) gauges.push_back(std::make_unique<metrics::Gauge>(fmt::format("m_{:04d}", i), "g"));
  // Sorts right after m_0600, and is too long for the name column.
  gauges.push_back(std::make_unique<metrics::Gauge>("m_0600" + std::string(100, 'x'), "g"));
  for (auto& g : gauges) registry_.MustRegister(g.get());
  PostgresStorage& s = Make();
  ASSERT_TRUE(s.Start());
  uint64_t errors_before = registry_.GetCounter("observability_insert_errors_total")->Get();
  auto st = s.Flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to insert batch 1 after 3 attempts: failed to insert metric m_0600xxx"))
      << st.error().message();
  EXPECT_TRUE(Is(st.error(), ErrPgStringTooLong));
  // Only batch 0 remains. The valid rows that share batch 1 with the long name are rolled back
  // with it.
  EXPECT_EQ(Value("SELECT count(*) FROM metrics"), "500");
  EXPECT_EQ(registry_.GetCounter("observability_insert_errors_total")->Get() - errors_before, 3u);
  // Waits fall between attempts, so three attempts make two waits and none follows the last
  // failure.
  EXPECT_EQ(sleeps_, (std::vector<Duration>{Duration::Seconds(1), Duration::Seconds(2)}));
  EXPECT_EQ(LinesWith("batch_insert_failed"), 3);
  // Empties the registry first, so the last flush inside Stop has no series to write and does not
  // run into the long name again.
  registry_.Reset();
  Finish();
}

TEST_F(MetricsHistoryTest, RetentionAndLifecycle) {
  PostgresStorage& s = Make();
  EXPECT_FALSE(s.UpdateRetentionDays(0));
  EXPECT_FALSE(s.UpdateRetentionDays(-3));
  EXPECT_EQ(s.retention_days(), 30);
  // Not running: only stored.
  ASSERT_TRUE(s.UpdateRetentionDays(7));
  EXPECT_EQ(s.retention_days(), 7);
  // Stop before Start does nothing, not even closing the pool.
  ASSERT_TRUE(s.Stop());
  EXPECT_TRUE(s.pool()->Ping(kBg));

  ASSERT_TRUE(s.Start());
  auto again = s.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "storage already running");
  Time old = SystemClock().Now().Add(-Duration::Hours(24 * 10));
  // Ten days ago may lie in the previous month, for which Start makes no partition; without one
  // the insert below would be refused.
  ASSERT_TRUE(s.EnsurePartition(old));
  ASSERT_TRUE(s.pool()->Exec(kBg,
                             "INSERT INTO metrics (timestamp, name, value, metric_type, service, labels) VALUES "
                             "($1, 'old_one', 1, 'gauge', 'coordinator', 'null'), (NOW(), 'new_one', 2, 'gauge', 'coordinator', '{}')",
                             {old}));
  // The stored labels are the JSON value null, not SQL NULL, and read back as absent rather than
  // as an empty map.
  auto nulls = s.QueryMetrics(kBg, "old_one", old.Add(-Duration::Hours(1)), old.Add(Duration::Hours(1)), {});
  ASSERT_TRUE(nulls && nulls->size() == 1);
  EXPECT_FALSE((*nulls)[0].labels.has_value());
  // The storage is running now, so the sweep happens within this call: the ten-day-old row is past
  // the five days and goes, while the new row stays.
  ASSERT_TRUE(s.UpdateRetentionDays(5));
  EXPECT_EQ(Value("SELECT string_agg(name, ',') FROM metrics"), "new_one");
  // One line for each accepted change, 7 and 5; the rejected 0 and -3 log nothing.
  EXPECT_EQ(LinesWith("postgres_storage_retention_updated"), 2);

  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(LinesWith("observability_stopped"), 1);
  // Stop closed the pool, so a stopped storage cannot be started again: the second Start gets past
  // the running check and fails at its first work on the database.
  auto restart = s.Start();
  ASSERT_FALSE(restart);
  EXPECT_TRUE(restart.error().message().starts_with("failed to initialize schema: ")) << restart.error().message();
}

TEST_F(MetricsHistoryTest, ExportWritesOneObjectPerLine) {
  PostgresStorage& s = Make();
  ASSERT_TRUE(s.Start());
  std::string out;
  ExportWriter w = [&](std::string_view piece) {
    out.append(piece);
    return Ok();
  };
  ASSERT_TRUE(s.ExportRawMetrics(kBg, w));
  // An empty table still exports a complete JSON array.
  EXPECT_EQ(out, "[\n]\n");
  // December 2026 needs its partition whatever today is.
  ASSERT_TRUE(s.EnsurePartition(Time::Date(2026, 12, 1)));
  ASSERT_TRUE(s.pool()->Exec(kBg,
                             "INSERT INTO metrics (timestamp, name, value, count, metric_type, service, labels) VALUES "
                             "('2026-12-01 10:00:00+00', 'a_total', 3, 0, 'counter', 'coordinator', '{\"k\":\"<v>\"}'),"
                             "('2026-12-01 10:00:05+00', 'b', 1.5, 0, 'gauge', 'relay', 'null')"));
  // The writer appends to out, so the first export has to be cleared away.
  out.clear();
  ASSERT_TRUE(s.ExportRawMetrics(kBg, w));
  EXPECT_EQ(out,
            "[\n"
            "{\"count\":0,\"labels\":null,\"metric_type\":\"gauge\",\"name\":\"b\",\"service\":\"relay\","
            "\"timestamp\":\"2026-12-01T10:00:05Z\",\"value\":1.5}\n"
            ",\n"
            "{\"count\":0,\"labels\":{\"k\":\"\\u003cv\\u003e\"},\"metric_type\":\"counter\",\"name\":\"a_total\","
            "\"service\":\"coordinator\",\"timestamp\":\"2026-12-01T10:00:00Z\",\"value\":3}\n"
            "]\n");
}

// The first storage only provides the table and the rows; the survey under test is the one in the
// second storage's Start, so the log is cleared between them.
TEST_F(MetricsHistoryTest, CounterSurveyReportsRecentMaxima) {
  PostgresStorage& s = Make();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.pool()->Exec(kBg,
                             "INSERT INTO metrics (name, value, metric_type, service) VALUES "
                             "('big_total', 7, 'counter', 'coordinator'), ('big_total', 9.8, 'counter', 'coordinator'), "
                             "('tiny_total', 0.5, 'counter', 'coordinator'), ('other_total', 4, 'counter', 'relay')"));
  ASSERT_TRUE(s.Stop());
  storage_.reset();
  registry_.Reset();
  sink_.Clear();
  PostgresStorage& s2 = Make();
  ASSERT_TRUE(s2.Start());
  // Only big_total is reported, with the higher of its two values, 9.8 over 7. tiny_total at 0.5
  // gets no line, and other_total belongs to the relay service.
  EXPECT_EQ(LinesWith("\"counter_restored\""), 1);
  EXPECT_EQ(LinesWith("\"value\":9"), 1);
  EXPECT_EQ(LinesWith("\"counters_restored\""), 1);
}

}  // namespace
}  // namespace velnor::store
