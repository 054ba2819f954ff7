// Figures and health of the store's two databases: the PostgreSQL pool's
// statistics, the side store's operation counters, the JSON body of the
// database-metrics endpoint, the two liveness checks and the copying of the
// figures into the database gauges of the coordinator's self-metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "metrics/metric.h"
#include "store/pg_circuit_breaker.h"
#include "store/pg_pool.h"

namespace velnor::store {

struct PGMetricsResponse {
  int64_t max_connections = 0;
  int64_t active_connections = 0;
  int64_t idle_connections = 0;
  int64_t wait_count = 0;
  int64_t wait_duration_ms = 0;
  std::string status;
};
VELNOR_JSON(PGMetricsResponse, F("max_connections", &PGMetricsResponse::max_connections),
            F("active_connections", &PGMetricsResponse::active_connections),
            F("idle_connections", &PGMetricsResponse::idle_connections),
            F("wait_count", &PGMetricsResponse::wait_count),
            F("wait_duration_ms", &PGMetricsResponse::wait_duration_ms), F("status", &PGMetricsResponse::status));

struct SQLiteMetricsResponse {
  int64_t read_ops = 0;
  int64_t write_ops = 0;
  int64_t lock_wait_time_ms = 0;
  double lock_contention_percent = 0;
  std::string status;
};
VELNOR_JSON(SQLiteMetricsResponse, F("read_ops", &SQLiteMetricsResponse::read_ops),
            F("write_ops", &SQLiteMetricsResponse::write_ops),
            F("lock_wait_time_ms", &SQLiteMetricsResponse::lock_wait_time_ms),
            F("lock_contention_percent", &SQLiteMetricsResponse::lock_contention_percent),
            F("status", &SQLiteMetricsResponse::status));

// The body of the database-metrics endpoint.
struct DatabaseMetricsResponse {
  PGMetricsResponse postgresql;
  SQLiteMetricsResponse sqlite;
};
VELNOR_JSON(DatabaseMetricsResponse, F("postgresql", &DatabaseMetricsResponse::postgresql),
            F("sqlite", &DatabaseMetricsResponse::sqlite));

// One snapshot of both databases' figures (a plain value).
struct DatabaseMetrics {
  int64_t PGMaxConnections = 0;
  int64_t PGActiveConnections = 0;
  int64_t PGIdleConnections = 0;
  int64_t PGWaitCount = 0;
  Duration PGWaitDuration;
  int64_t SQLiteReadOps = 0;
  int64_t SQLiteWriteOps = 0;
  Duration SQLiteLockWaitTime;
  double SQLiteLockContention = 0;  // 0 to 100
  Time LastBackupTime;              // zero: none
  std::string LastBackupStatus;

  // "postgresql" status "ok" when a pool is configured (max > 0), else
  // "unavailable"; "sqlite" status "ok" once any operation was counted, else
  // "idle". Durations in whole milliseconds (fractions dropped).
  DatabaseMetricsResponse ToResponse() const;
};

// The side store's operation counters (the store's sqliteReadOps,
// sqliteWriteOps and sqliteLockWaitNs). Each call is one atomic operation;
// safe from any thread.
class SQLiteOpCounters {
 public:
  void RecordRead() { reads_.fetch_add(1); }
  void RecordWrite() { writes_.fetch_add(1); }
  void RecordLockWait(int64_t ns) { lock_wait_ns_.fetch_add(ns); }
  int64_t reads() const { return reads_.load(); }
  int64_t writes() const { return writes_.load(); }
  int64_t lock_wait_ns() const { return lock_wait_ns_.load(); }
  // Zeroes reads, writes and lock wait, in that order.
  void Reset() {
    reads_.store(0);
    writes_.store(0);
    lock_wait_ns_.store(0);
  }

 private:
  std::atomic<int64_t> reads_{0};
  std::atomic<int64_t> writes_{0};
  std::atomic<int64_t> lock_wait_ns_{0};
};

// The mean lock wait per operation in milliseconds, times 100, at most 100;
// 0 without operations.
double SQLiteLockContention(int64_t reads, int64_t writes, int64_t lock_wait_ns);

// A fresh snapshot: the pool's figures (all 0 when pool is null) and the
// counters. The backup fields stay empty. Never fails; takes no lock.
DatabaseMetrics GetDatabaseMetrics(const PgPool* pool, const SQLiteOpCounters& counters);

// "unavailable" without a pool; "circuit_open", without touching the
// database, while the breaker is open; otherwise a ping under a 2-second
// deadline of its own (not a request's): "error" (and one failure recorded
// in the breaker) when it fails, "ok" (and the breaker's count set to 0)
// when it answers. The breaker is the store's (any type with IsOpen,
// RecordFailure and Reset).
template <typename Breaker>
std::string CheckPostgreSQLHealth(PgPool* pool, Breaker& breaker) {
  if (pool == nullptr) return "unavailable";
  if (breaker.IsOpen()) return "circuit_open";
  auto c = WithTimeout(Context::Background(), Duration::Seconds(2));
  Status st = pool->Ping(c.ctx);
  c.cancel();
  if (!st) {
    breaker.RecordFailure();
    return "error";
  }
  breaker.Reset();
  return "ok";
}

// The readiness probe's PostgreSQL part: success without a pool, else a
// ping under ctx. "/readyz" is not ready while this fails.
Status PingPostgreSQL(PgPool* pool, const Context& ctx);

// The database gauges of the self-metric set; a null gauge is skipped.
struct DatabaseGauges {
  metrics::Gauge* pool_active = nullptr;     // DBConnectionPoolActive
  metrics::Gauge* pool_idle = nullptr;       // DBConnectionPoolIdle
  metrics::Gauge* pool_waiters = nullptr;    // DBConnectionPoolWaiters (cumulative wait count)
  metrics::Gauge* read_ops = nullptr;        // DBReadOpsTotal
  metrics::Gauge* write_ops = nullptr;       // DBWriteOpsTotal
  metrics::Gauge* lock_contention = nullptr; // DBLockContention
  metrics::Gauge* backup_age = nullptr;      // DBBackupLastAgeSeconds
};

// Copies m into the gauges; the backup age (seconds since LastBackupTime,
// with fraction) only when a last backup is known.
void SetDatabaseGauges(const DatabaseMetrics& m, const DatabaseGauges& g, Time now);

// Starts the background task that every 10 seconds (first update 10 seconds
// from now) takes source() and sets the gauges; with no source a tick does
// nothing. The task runs until the process ends; it has no stop. clock
// serves the backup age only.
void DatabaseMetricsIntegration(std::function<DatabaseMetrics()> source, DatabaseGauges gauges,
                                const Clock* clock = &SystemClock());

}  // namespace velnor::store
