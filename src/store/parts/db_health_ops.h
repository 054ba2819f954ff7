// The store's own view of its two databases, as the store-health endpoints
// and the metric loop read it: pool figures and side-store counters, and
// the liveness of each database.
#pragma once

#include <string>

#include "store/db_metrics.h"
#include "store/hybrid_store.h"

namespace velnor::store {

// The pool's figures (all 0 without PostgreSQL) and the side store's
// read, write and lock-wait counters. Takes no lock; never fails.
DatabaseMetrics GetDatabaseMetrics(HybridStore& store);

// "unavailable" without PostgreSQL; "circuit_open" while the store's
// breaker is open (the database is not touched); otherwise a ping of at
// most 2 seconds: "error" (counted by the breaker) or "ok" (its count
// reset). Thread-safe.
std::string CheckPostgreSQLHealth(HybridStore& store);

// "unavailable" without the side store's handle; "error" while the store
// cannot save (HybridStore::SaveHealth); otherwise a ping of at most 2
// seconds under the read side of the store lock: "error" or "ok".
// The caller must not hold the store lock.
std::string CheckSQLiteHealth(HybridStore& store);

}  // namespace velnor::store
