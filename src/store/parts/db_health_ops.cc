/*
 * Gathers pool figures and side-store counters into one metrics value, and turns the liveness of
 * both databases into a short status word; the PostgreSQL halves hand over to overloads that take
 * the store's pool handle and breaker.
 */
#include "store/parts/db_health_ops.h"

namespace velnor::store {

DatabaseMetrics GetDatabaseMetrics(HybridStore& store) {
  DatabaseMetrics m = GetDatabaseMetrics(store.DB().get(), SQLiteOpCounters{});
  m.SQLiteReadOps = store.sqlite_read_ops().load();
  m.SQLiteWriteOps = store.sqlite_write_ops().load();
  // Loaded once, so the wait time and the contention worked out from it rest on the same figure.
  int64_t wait_ns = store.sqlite_lock_wait_ns().load();
  m.SQLiteLockWaitTime = Duration::Nanoseconds(wait_ns);
  m.SQLiteLockContention = SQLiteLockContention(m.SQLiteReadOps, m.SQLiteWriteOps, wait_ns);
  return m;
}

std::string CheckPostgreSQLHealth(HybridStore& store) {
  return CheckPostgreSQLHealth(store.DB().get(), store.pg_circuit());
}

std::string CheckSQLiteHealth(HybridStore& store) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return "unavailable";
  // A side store that answers but cannot take the snapshot keeps nothing.
  if (!store.SaveHealth()) return "error";
  auto c = WithTimeout(Context::Background(), Duration::Seconds(2));
  Status st;
  {
    StoreReadLock lock(store.mu());
    st = db->Ping(c.ctx);
  }
  c.cancel();
  return st ? "ok" : "error";
}

}  // namespace velnor::store
