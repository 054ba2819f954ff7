/*
 * Takes snapshots of the two databases' figures and passes them on in two forms.
 * GetDatabaseMetrics reads the pool and the operation counters into a plain value; ToResponse
 * turns that value into the JSON body, and SetDatabaseGauges copies it into gauges.
 * DatabaseMetricsIntegration repeats the gauge step on a detached thread, with a source function
 * supplying each snapshot.
 */
#include "store/db_metrics.h"

#include <thread>

namespace velnor::store {

DatabaseMetricsResponse DatabaseMetrics::ToResponse() const {
  DatabaseMetricsResponse r;
  r.postgresql.max_connections = PGMaxConnections;
  r.postgresql.active_connections = PGActiveConnections;
  r.postgresql.idle_connections = PGIdleConnections;
  r.postgresql.wait_count = PGWaitCount;
  r.postgresql.wait_duration_ms = PGWaitDuration.count() / 1000000;
  r.postgresql.status = PGMaxConnections != 0 ? "ok" : "unavailable";
  r.sqlite.read_ops = SQLiteReadOps;
  r.sqlite.write_ops = SQLiteWriteOps;
  r.sqlite.lock_wait_time_ms = SQLiteLockWaitTime.count() / 1000000;
  r.sqlite.lock_contention_percent = SQLiteLockContention;
  r.sqlite.status = (SQLiteReadOps != 0 || SQLiteWriteOps != 0) ? "ok" : "idle";
  return r;
}

double SQLiteLockContention(int64_t reads, int64_t writes, int64_t lock_wait_ns) {
  int64_t ops = reads + writes;
  if (ops <= 0) return 0;
  // Nanoseconds per operation, then milliseconds, then times 100: 2000000 ns over 10 operations is
  // 0.2 ms each and gives 20.
  double c = static_cast<double>(lock_wait_ns) / static_cast<double>(ops) / 1000000.0 * 100.0;
  return c > 100 ? 100 : c;
}

DatabaseMetrics GetDatabaseMetrics(const PgPool* pool, const SQLiteOpCounters& counters) {
  DatabaseMetrics m;
  if (pool != nullptr) {
    PgPoolStats s = pool->Stats();
    m.PGMaxConnections = s.max_open;
    m.PGActiveConnections = s.in_use;
    m.PGIdleConnections = s.idle;
    m.PGWaitCount = s.wait_count;
    m.PGWaitDuration = s.wait_duration;
  }
  m.SQLiteReadOps = counters.reads();
  m.SQLiteWriteOps = counters.writes();
  // Read once, so that the reported wait and the contention rest on the same value. The three
  // counters are still loaded one by one, not as a single atomic set.
  int64_t wait = counters.lock_wait_ns();
  m.SQLiteLockWaitTime = Duration::Nanoseconds(wait);
  m.SQLiteLockContention = SQLiteLockContention(m.SQLiteReadOps, m.SQLiteWriteOps, wait);
  return m;
}

Status PingPostgreSQL(PgPool* pool, const Context& ctx) {
  if (pool == nullptr) return Ok();
  return pool->Ping(ctx);
}

void SetDatabaseGauges(const DatabaseMetrics& m, const DatabaseGauges& g, Time now) {
  auto set = [](metrics::Gauge* gauge, double v) {
    if (gauge) gauge->Set(v);
  };
  set(g.pool_active, static_cast<double>(m.PGActiveConnections));
  set(g.pool_idle, static_cast<double>(m.PGIdleConnections));
  set(g.pool_waiters, static_cast<double>(m.PGWaitCount));
  set(g.lock_contention, m.SQLiteLockContention);
  set(g.read_ops, static_cast<double>(m.SQLiteReadOps));
  set(g.write_ops, static_cast<double>(m.SQLiteWriteOps));
  if (!m.LastBackupTime.IsZero()) {
    // Whole seconds plus the remaining nanoseconds: 90.5 s becomes 90 + 500000000 / 1e9.
    Duration age = now.Sub(m.LastBackupTime);
    set(g.backup_age, static_cast<double>(age.WholeSeconds()) +
                          static_cast<double>(age.count() % 1000000000) / 1e9);
  }
}

void DatabaseMetricsIntegration(std::function<DatabaseMetrics()> source, DatabaseGauges gauges,
                                const Clock* clock) {
  // The thread owns its copies of source and gauges, but the gauge pointers and clock are raw, so
  // what they point to must live until the process ends.
  std::thread([source = std::move(source), gauges, clock] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      if (!source) continue;
      SetDatabaseGauges(source(), gauges, clock->Now());
    }
  }).detach();
}

}  // namespace velnor::store
