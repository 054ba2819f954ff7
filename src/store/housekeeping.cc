#include "store/housekeeping.h"

#include <mutex>

#include "store/hybrid_store.h"
#include "store/store_config_ops.h"
#include "store/store_waf_ops.h"

namespace velnor::store {

namespace {

Duration Days(int64_t n) { return Duration::Hours(24 * n); }

// Deletes with one statement under the write side of the lock.
Result<int64_t> DeleteBefore(HybridStore& store, std::string_view sql, Time cutoff) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  std::unique_lock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto r = db->Exec(ctx, sql, {SQLiteTimeText(cutoff)});
  cancel();
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// Waits until the next tick of a ticker started at `start` (one tick that
// fell due during a long pass is delivered at once, as a ticker keeps one).
// False when ctx ended first.
class Ticker {
 public:
  explicit Ticker(Duration period) : period_(period), next_(MonotonicNanos() + period.count()) {}
  bool Wait(const Context& ctx) {
    int64_t now = MonotonicNanos();
    if (next_ > now && ctx.WaitFor(Duration::Nanoseconds(next_ - now))) return false;
    if (ctx.Done()) return false;
    now = MonotonicNanos();
    next_ += period_.count();
    while (next_ + period_.count() <= now) next_ += period_.count();
    return true;
  }

 private:
  Duration period_;
  int64_t next_;
};

}  // namespace

int64_t CleanupEventsDB(HybridStore& store, Time cutoff, int64_t retention_days) {
  auto n = DeleteBefore(store, "DELETE FROM audit_logs WHERE timestamp < $1", cutoff);
  if (!n) return 0;
  if (*n > 0) {
    store.logger().Info("audit_logs_cleanup_complete",
                        {{"affected", *n}, {"retention_days", retention_days}, {"cutoff", SQLiteTimeText(cutoff)}});
  }
  return *n;
}

Result<int64_t> CleanupMeshIncidentsDB(HybridStore& store, Time cutoff, int64_t retention_days) {
  auto n = DeleteBefore(store, "DELETE FROM mesh_incidents WHERE last_seen < $1", cutoff);
  if (!n) return Fail(Wrap(n.error(), "mesh incidents cleanup"));
  store.logger().Info("mesh_incidents_cleanup_complete",
                      {{"affected", *n}, {"retention_days", retention_days}, {"cutoff", SQLiteTimeText(cutoff)}});
  return *n;
}

void RunRetentionSweep(HybridStore& store) {
  auto& log = store.logger();
  log.Info("background_maintenance_started");
  Time now = store.clock().Now().UTC();
  int64_t days = GetTelemetrySettings(store).retention_days;
  if (days <= 0) days = 30;
  Time cutoff = now.Add(-Days(days));
  const StoreHooks& hooks = store.hooks();
  int retention = static_cast<int>(days);

  CleanupEventsDB(store, cutoff, days);

  // The side store has no events, waf_audit_events or waf_blocks table, so
  // the PostgreSQL steps run only with PostgreSQL.
  if (store.HasPostgreSQL() && hooks.monitoring) hooks.monitoring->CleanupEventsPG(store, retention);
  if (store.HasPostgreSQL() && hooks.waf) {
    if (auto st = hooks.waf->CleanupWAFAuditEventsPG(store, cutoff, retention); !st) {
      log.Warn("waf_audit_events_cleanup_failed", {{"error", st.error()}});
    }
  }
  CleanupWAFAuditEventsSQLite(store, cutoff);
  if (store.HasPostgreSQL()) {
    if (hooks.waf) {
      if (auto st = hooks.waf->CleanupWAFBlocksPG(store, cutoff, retention, now); !st) {
        log.Warn("waf_blocks_cleanup_failed", {{"error", st.error()}});
      }
    }
  } else {
    // The memory-mode blocks would otherwise grow for ever; they follow the
    // same rule as the table: old blocks go unless they are an active ban.
    int64_t n = CleanupWAFBlocksMemory(store, cutoff, now);
    if (n > 0) {
      log.Info("waf_blocks_cleanup_complete",
               {{"affected", n}, {"retention_days", days}, {"cutoff", cutoff.FormatRFC3339()}});
    }
  }
  if (auto r = CleanupMeshIncidentsDB(store, cutoff, days); !r) {
    log.Warn("mesh_incidents_cleanup_failed", {{"error", r.error()}});
  }
  if (hooks.mesh_threat) hooks.mesh_threat->ExpireMeshContainments(store);
}

// ------------------------------------------------------ process housekeeping

void RunInstallStateCleanup(InstallStateCleaner& cleaner, core::StructuredLogger& logger) {
  struct Step {
    Result<int64_t> (InstallStateCleaner::*run)();
    std::string_view failed;
    std::string_view succeeded;
  };
  static constexpr Step kSteps[] = {
      {&InstallStateCleaner::CleanupExpiredAuthKeys, "auth_keys_cleanup_failed", "auth_keys_cleanup_succeeded"},
      {&InstallStateCleaner::CleanupOldInstalls, "pending_installs_old_cleanup_failed",
       "pending_installs_old_cleanup_succeeded"},
      {&InstallStateCleaner::CleanupOrphanInstalls, "pending_installs_orphan_cleanup_failed",
       "pending_installs_orphan_cleanup_succeeded"},
  };
  for (const auto& step : kSteps) {
    auto r = (cleaner.*step.run)();
    if (!r) logger.Warn(step.failed, {{"error", r.error()}});
    else if (*r > 0) logger.Info(step.succeeded, {{"deleted", *r}});
  }
  int64_t pruned = cleaner.PruneDNSTombstones(kDNSTombstoneRetentionDays);
  if (pruned > 0) logger.Info("dns_tombstones_pruned", {{"deleted", pruned}});
}

void RunInstallStateCleanupTask(const Context& ctx, InstallStateCleaner& cleaner, core::StructuredLogger& logger,
                                Duration period) {
  RunInstallStateCleanup(cleaner, logger);
  Ticker ticker(period);
  while (ticker.Wait(ctx)) RunInstallStateCleanup(cleaner, logger);
}

void RunNodeTokenAuditTask(const Context& ctx, const NodeTokenAuditFunc& audit, core::StructuredLogger& logger,
                           Duration period) {
  Ticker ticker(period);
  while (ticker.Wait(ctx)) {
    NodeTokenAuditResult r = audit(ctx, kNodeTokenWarningWindow);
    if (r.error) {
      logger.Warn("stale_node_token_audit_failed", {{"error", *r.error}});
    } else if (r.count > 0) {
      logger.Warn("stale_node_token_audit", {{"stale_count", r.count}, {"warning_hours", int64_t{24}}});
    }
  }
}

}  // namespace velnor::store
