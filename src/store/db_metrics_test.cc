/*
 * Checks the database figures, the circuit breaker and the PostgreSQL helpers for ids and cleanup.
 * The metrics tests need no server: they feed counters and hand-set snapshots through the response
 * and gauge code. The breaker tests move a fake clock, so that 30 seconds pass without waiting.
 * The PgOpsTest cases run against a real test database whose schema the fixture sets up before
 * each test.
 */
#include "store/db_metrics.h"

#include <gtest/gtest.h>

#include "store/pg_housekeeping.h"
#include "store/pg_ids.h"
#include "store/pg_test_util.h"
#include "store/postgres_schema.h"

namespace velnor::store {
namespace {

const Context kBg;

TEST(DatabaseMetricsTest, ContentionFigures) {
  struct Case {
    int64_t reads, writes, wait_ns;
    double want;
  };
  // The wait is divided by reads plus writes: 10 ms over 10 operations is 1 ms each, which is
  // exactly 100, and 2 ms over 10 gives 20. A wait of 5 ms on one operation would be 500 and is
  // capped. The first row has a wait but no operations and must give 0 rather than divide by zero.
  const Case cases[] = {
      {0, 0, 5'000'000, 0},  {4, 6, 10'000'000, 100}, {4, 6, 2'000'000, 20},
      {1, 0, 5'000'000, 100}, {0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SQLiteLockContention(c.reads, c.writes, c.wait_ns), c.want)
        << c.reads << "/" << c.writes << "/" << c.wait_ns;
  }
}

TEST(DatabaseMetricsTest, ResponseWithoutPostgresAndAfterReset) {
  SQLiteOpCounters counters;
  DatabaseMetrics idle = GetDatabaseMetrics(nullptr, counters);
  EXPECT_EQ(json::Encode(idle.ToResponse()).value(),
            "{\"postgresql\":{\"max_connections\":0,\"active_connections\":0,\"idle_connections\":0,"
            "\"wait_count\":0,\"wait_duration_ms\":0,\"status\":\"unavailable\"},"
            "\"sqlite\":{\"read_ops\":0,\"write_ops\":0,\"lock_wait_time_ms\":0,"
            "\"lock_contention_percent\":0,\"status\":\"idle\"}}");

  for (int i = 0; i < 4; i++) counters.RecordRead();
  for (int i = 0; i < 6; i++) counters.RecordWrite();
  counters.RecordLockWait(2'500'000);
  DatabaseMetrics m = GetDatabaseMetrics(nullptr, counters);
  EXPECT_EQ(m.SQLiteReadOps, 4);
  EXPECT_EQ(m.SQLiteWriteOps, 6);
  // 2.5 ms over 4 + 6 operations is 0.25 ms each, times 100.
  EXPECT_DOUBLE_EQ(m.SQLiteLockContention, 25);
  // Set by hand, since a snapshot taken without a pool leaves it 0 and the status would stay
  // "unavailable".
  m.PGMaxConnections = 50;
  // One nanosecond short of 2 ms, to show that the response drops the fraction and does not round:
  // the expected value is 1.
  m.PGWaitDuration = Duration::Nanoseconds(1'999'999);
  DatabaseMetricsResponse r = m.ToResponse();
  EXPECT_EQ(r.postgresql.status, "ok");
  EXPECT_EQ(r.postgresql.wait_duration_ms, 1);
  EXPECT_EQ(r.sqlite.lock_wait_time_ms, 2);
  EXPECT_EQ(r.sqlite.status, "ok");

  counters.Reset();
  DatabaseMetrics after = GetDatabaseMetrics(nullptr, counters);
  EXPECT_EQ(after.SQLiteReadOps + after.SQLiteWriteOps, 0);
  EXPECT_EQ(after.SQLiteLockContention, 0);
}

TEST(DatabaseMetricsTest, GaugesTakeTheSnapshotAndBackupAgeOnlyWhenKnown) {
  metrics::Gauge active("a", "h"), idle("i", "h"), waiters("w", "h"), reads("r", "h"), writes("wr", "h"),
      contention("c", "h"), age("age", "h");
  // Filled by position, so the order must follow the fields of DatabaseGauges. All of them are
  // pointers to the same type, and a swap would still compile; the different values below make it
  // show.
  DatabaseGauges g{&active, &idle, &waiters, &reads, &writes, &contention, &age};
  DatabaseMetrics m;
  m.PGActiveConnections = 3;
  m.PGIdleConnections = 2;
  m.PGWaitCount = 7;
  m.SQLiteReadOps = 11;
  m.SQLiteWriteOps = 13;
  m.SQLiteLockContention = 42.5;
  // A marker that no real age would produce here. It must survive the first call, because
  // LastBackupTime is still zero and the age gauge is then left alone.
  age.Set(-1);
  Time now = Time::Date(2026, 1, 1, 12);
  SetDatabaseGauges(m, g, now);
  EXPECT_EQ(active.Get(), 3);
  EXPECT_EQ(idle.Get(), 2);
  EXPECT_EQ(waiters.Get(), 7);
  EXPECT_EQ(reads.Get(), 11);
  EXPECT_EQ(writes.Get(), 13);
  EXPECT_EQ(contention.Get(), 42.5);
  EXPECT_EQ(age.Get(), -1);
  // 90500 ms ago, so the gauge gets 90 whole seconds plus 0.5.
  m.LastBackupTime = now.Add(-Duration::Milliseconds(90500));
  SetDatabaseGauges(m, g, now);
  EXPECT_DOUBLE_EQ(age.Get(), 90.5);
  // Missing gauges are skipped.
  SetDatabaseGauges(m, DatabaseGauges{}, now);
}

TEST(CircuitBreakerTest, OpensAtThresholdAndClosesAfterResetInterval) {
  FakeClock clock;
  PgCircuitBreaker b(&clock);
  struct Step {
    const char* what;
    int failures_to_add;
    Duration advance;
    bool want_open;
  };
  // The steps build on each other, with one breaker and one clock for the whole table. The fifth
  // failure opens the breaker; 29 s later it is still open, and 1 s more makes the 30 s at which
  // it closes.
  const Step steps[] = {
      {"four failures leave it closed", 4, Duration(), false},
      {"much later the count has not aged", 0, Duration::Hours(1), false},
      {"the fifth opens it", 1, Duration(), true},
      {"still open just before 30s", 0, Duration::Seconds(29), true},
      {"closed at 30s after the last failure", 0, Duration::Seconds(1), false},
      {"one more failure after expiry does not reopen it", 1, Duration(), false},
  };
  for (const auto& s : steps) {
    // The clock moves before the failures are added, so a step's failures carry the new time.
    clock.Advance(s.advance);
    for (int i = 0; i < s.failures_to_add; i++) b.RecordFailure();
    EXPECT_EQ(b.IsOpen(), s.want_open) << s.what;
    EXPECT_EQ(CheckPGCircuit(&b).has_value(), !s.want_open) << s.what;
  }
  // The last step's failure is the only one counted: the five from before the expiry are gone.
  EXPECT_EQ(b.failures(), 1);
  auto open = [&] {
    for (int i = 0; i < 5; i++) b.RecordFailure();
  };
  open();
  auto st = CheckPGCircuit(&b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "postgresql circuit breaker is open");
  EXPECT_TRUE(CheckPGCircuit(nullptr));
}

TEST(CircuitBreakerTest, HealthCheckFeedsTheBreaker) {
  FakeClock clock;
  PgCircuitBreaker b(&clock);
  EXPECT_EQ(CheckPostgreSQLHealth(nullptr, b), "unavailable");
  // Nothing listens on port 1, so every ping fails at once.
  auto dead = PgPool::Open("postgres://nobody@127.0.0.1:1/x?sslmode=disable");
  ASSERT_TRUE(dead);
  // Each failed ping records one failure, so these five calls bring the breaker to its threshold.
  for (int i = 0; i < 5; i++) EXPECT_EQ(CheckPostgreSQLHealth(dead->get(), b), "error") << i;
  EXPECT_EQ(CheckPostgreSQLHealth(dead->get(), b), "circuit_open");
  // Still 5, because the "circuit_open" answer returned before any ping and recorded nothing.
  EXPECT_EQ(b.failures(), 5);
  // After 30 s the check pings again, and the new failure starts the count at 1.
  clock.Advance(Duration::Seconds(30));
  EXPECT_EQ(CheckPostgreSQLHealth(dead->get(), b), "error");
  EXPECT_EQ(b.failures(), 1);

  std::string url = testing::TestServerURL();
  // Without a server URL the test ends here and passes; the checks below need a live server.
  if (url.empty()) return;
  auto live = PgPool::Open(url);
  ASSERT_TRUE(live);
  EXPECT_EQ(CheckPostgreSQLHealth(live->get(), b), "ok");
  // The successful ping reset the count, which stood at 1 after the last failure.
  EXPECT_EQ(b.failures(), 0);
  EXPECT_TRUE(PingPostgreSQL(live->get(), kBg));
  EXPECT_FALSE(PingPostgreSQL(dead->get(), kBg));
  EXPECT_TRUE(PingPostgreSQL(nullptr, kBg));
  DatabaseMetrics m = GetDatabaseMetrics(live->get(), SQLiteOpCounters());
  EXPECT_EQ(m.PGMaxConnections, 50);
  // The pings above ran one after another, and the connection they used is back in the pool, idle.
  EXPECT_EQ(m.PGIdleConnections, 1);
  EXPECT_EQ(m.PGActiveConnections, 0);
  (*live)->Close().IgnoreError("test cleanup");
}

class PgOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    db_ = std::make_unique<testing::TestDatabase>();
    ASSERT_TRUE(db_->ok());
    pool_ = db_->Pool();
    ASSERT_TRUE(InitPostgresSchema(pool_.get(), nullptr));
  }
  // Also runs when SetUp stopped early, in which case pool_ may still be null.
  void TearDown() override {
    if (pool_) pool_->Close().IgnoreError("test cleanup");
  }
  // Declared before pool_ and so destroyed after it: the fixture lets go of its pool before the
  // database goes.
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<PgPool> pool_;
};

TEST_F(PgOpsTest, IdsComeFromTheSequenceInTheTransaction) {
  // setval marks 40 as already used, so the next value is 41.
  ASSERT_TRUE(pool_->Exec(kBg, "SELECT setval('coordinator_acl_seq', 40)"));
  auto tx = pool_->Begin(kBg);
  ASSERT_TRUE(tx);
  auto id = PgNextDBID(*tx, kBg, "coordinator_acl_seq", "acl");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "acl-41");
  ASSERT_TRUE(tx->Commit(kBg));

  // MINVALUE is needed because an ascending sequence otherwise starts no lower than 1. The first
  // value is -5, which PgNextSeq must refuse.
  ASSERT_TRUE(pool_->ExecScript(kBg, "CREATE SEQUENCE neg_seq MINVALUE -10 START -5"));
  auto neg = PgNextSeq(*pool_, kBg, "neg_seq");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "invalid sequence neg_seq");
  // The name carries a second statement. The call must fail with a server error, and the count
  // below shows that the nodes table is still there.
  auto missing = PgNextSeq(*pool_, kBg, "no_such_seq; DROP TABLE nodes");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrPgServer));
  EXPECT_TRUE(pool_->Exec(kBg, "SELECT count(*) FROM nodes"));
}

TEST_F(PgOpsTest, CleanupRemovesOnlyStaleRows) {
  // Rows sit on both sides of each limit. A key that expired 30 minutes ago stays while one from 2
  // hours ago goes. For installs the time of completion decides, not the start, so "done-new"
  // stays; "orphan" goes after 11 minutes without an end, while "failed" is kept although it is
  // older.
  ASSERT_TRUE(pool_->ExecScript(kBg, R"SQL(
    INSERT INTO auth_keys (key, expires_at, created_by_user, created_via) VALUES
      ('old', NOW() - INTERVAL '2 hours', 'u', 'ui'), ('recent', NOW() - INTERVAL '30 minutes', 'u', 'ui'),
      ('live', NOW() + INTERVAL '1 hour', 'u', 'ui');
    INSERT INTO pending_installs (session_id, hostname, started_at, completed_at, failed_at) VALUES
      ('done-old', 'h', NOW() - INTERVAL '3 hours', NOW() - INTERVAL '2 hours', NULL),
      ('done-new', 'h', NOW() - INTERVAL '3 hours', NOW() - INTERVAL '5 minutes', NULL),
      ('orphan', 'h', NOW() - INTERVAL '11 minutes', NULL, NULL),
      ('running', 'h', NOW() - INTERVAL '2 minutes', NULL, NULL),
      ('failed', 'h', NOW() - INTERVAL '3 hours', NULL, NOW() - INTERVAL '3 hours');
  )SQL"));
  EXPECT_EQ(CleanupExpiredAuthKeysPG(pool_.get(), kBg).value(), 1);
  EXPECT_EQ(CleanupOldInstallsPG(pool_.get(), kBg).value(), 1);
  EXPECT_EQ(CleanupOrphanInstallsPG(pool_.get(), kBg).value(), 1);
  auto left = pool_->Exec(kBg, "SELECT string_agg(session_id, ',' ORDER BY session_id) FROM pending_installs");
  EXPECT_EQ(left->Text(0, 0), "done-new,failed,running");
  EXPECT_EQ(CleanupExpiredAuthKeysPG(nullptr, kBg).value(), 0);
  // Dropping the table forces the delete to fail, which shows the prefix put before the server's
  // message.
  ASSERT_TRUE(pool_->ExecScript(kBg, "DROP TABLE auth_keys"));
  auto st = CleanupExpiredAuthKeysPG(pool_.get(), kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("delete expired auth_keys: ")) << st.error().message();
}

}  // namespace
}  // namespace velnor::store
