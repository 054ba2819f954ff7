/*
 * Runs the store's retention sweep and the process's two periodic tasks. RunRetentionSweep works
 * out one cutoff from the store's clock and settings and hands it to the registered parts' steps
 * in a fixed order. The install-state and token-audit tasks each loop on a Ticker, which blocks
 * their thread until the next tick or the end of the context.
 */
#include "store/housekeeping.h"

#include <mutex>

#include "store/hybrid_store.h"
#include "store/store_parts.h"

namespace velnor::store {

namespace {

Duration Days(int64_t n) { return Duration::Hours(24 * n); }

// The order of the sweep's established steps.
constexpr std::string_view kEstablishedOrder[] = {
    "config.audit_logs", "monitoring.events_pg", "waf.audit_events_pg", "waf.audit_events_memory",
    "waf.blocks",        "mesh_threat.incidents", "mesh_threat.containments",
};

// Waits until the next tick of a ticker started at `start` (one tick that
// fell due during a long pass is delivered at once, as a ticker keeps one).
// False when ctx ended first.
class Ticker {
 public:
  explicit Ticker(Duration period) : period_(period), next_(MonotonicNanos() + period.count()) {}
  bool Wait(const Context& ctx) {
    int64_t now = MonotonicNanos();
    if (next_ > now && ctx.WaitFor(Duration::Nanoseconds(next_ - now))) return false;
    // Needed when the tick is already due: the wait above is then skipped and would not notice an
    // ended context.
    if (ctx.Done()) return false;
    now = MonotonicNanos();
    // Advances by whole periods from the planned time, not from now, so the time a pass takes does
    // not shift the schedule.
    next_ += period_.count();
    while (next_ + period_.count() <= now) next_ += period_.count();
    return true;
  }

 private:
  Duration period_;
  int64_t next_;
};

}  // namespace

std::vector<const SweepStep*> SweepStepsInOrder(const std::vector<const StorePart*>& parts) {
  return InRunOrder<SweepStep>(kEstablishedOrder, parts, [](const StorePart& p) { return p.SweepSteps(); });
}

void RunRetentionSweep(HybridStore& store) {
  store.logger().Info("background_maintenance_started");
  SweepContext sweep;
  // Taken once, so that every step of the pass uses the same now and cutoff.
  sweep.now = store.clock().Now().UTC();
  sweep.retention_days = GetTelemetrySettings(store).retention_days;
  if (sweep.retention_days <= 0) sweep.retention_days = 30;
  sweep.cutoff = sweep.now.Add(-Days(sweep.retention_days));
  // Built on the first sweep and kept for the life of the process; parts registered after that are
  // not picked up.
  static const auto* steps = new std::vector<const SweepStep*>(SweepStepsInOrder(RegisteredStoreParts()));
  for (const SweepStep* step : *steps) step->run(store, sweep);
}

// ------------------------------------------------------ process housekeeping

void RunInstallStateCleanup(InstallStateCleaner& cleaner, core::StructuredLogger& logger) {
  struct Step {
    // A pointer to a virtual member still calls the override of the cleaner's own class.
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
  // Not in the table because it takes a day count and returns a plain number with no error.
  int64_t pruned = cleaner.PruneDNSTombstones(kDNSTombstoneRetentionDays);
  if (pruned > 0) logger.Info("dns_tombstones_pruned", {{"deleted", pruned}});
}

void RunInstallStateCleanupTask(const Context& ctx, InstallStateCleaner& cleaner, core::StructuredLogger& logger,
                                Duration period) {
  // Runs before the ticker exists, so the first tick falls one period after this pass ends. It
  // does not look at ctx: one pass runs even if ctx has already ended.
  RunInstallStateCleanup(cleaner, logger);
  Ticker ticker(period);
  while (ticker.Wait(ctx)) RunInstallStateCleanup(cleaner, logger);
}

void RunNodeTokenAuditTask(const Context& ctx, const NodeTokenAuditFunc& audit, core::StructuredLogger& logger,
                           Duration period) {
  Ticker ticker(period);
  while (ticker.Wait(ctx)) {
    NodeTokenAuditResult r = audit(ctx, kNodeTokenWarningWindow);
    // The error goes first, and a count that came with it is not logged.
    if (r.error) {
      logger.Warn("stale_node_token_audit_failed", {{"error", *r.error}});
    } else if (r.count > 0) {
      // The 24 is written out here and must be changed together with kNodeTokenWarningWindow.
      logger.Warn("stale_node_token_audit", {{"stale_count", r.count}, {"warning_hours", int64_t{24}}});
    }
  }
}

}  // namespace velnor::store
