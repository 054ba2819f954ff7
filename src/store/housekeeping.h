// Periodic housekeeping: the store's hourly retention sweep, and the
// process's two background tasks (install-state cleanup every 5 minutes,
// node-token audit every hour) that start-up runs on threads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/log.h"
#include "store/store_part.h"

namespace velnor::store {

class HybridStore;

// One pass of the retention sweep: logs "background_maintenance_started",
// then runs every part's sweep steps with the stored telemetry retention (1
// to 365 days, 30 when unset), in order: audit log rows, PostgreSQL events,
// WAF audit events (PostgreSQL, then memory), WAF blocks except active host
// bans (PostgreSQL, else memory), mesh incidents, then containments of
// peers no longer quarantined are resolved; new parts' steps after those.
// A failing step is logged and never stops the later ones. The store's
// clock gives now. Takes the store lock per step; the caller must not hold
// it.
void RunRetentionSweep(HybridStore& store);

// The sweep's steps of parts in run order (established steps first, then
// those of new parts in part order).
std::vector<const SweepStep*> SweepStepsInOrder(const std::vector<const StorePart*>& parts);

// --- process housekeeping

// The store operations that the install-state cleanup calls. Without
// PostgreSQL the first three succeed with 0.
class InstallStateCleaner {
 public:
  virtual ~InstallStateCleaner() = default;
  virtual Result<int64_t> CleanupExpiredAuthKeys() = 0;
  virtual Result<int64_t> CleanupOldInstalls() = 0;
  virtual Result<int64_t> CleanupOrphanInstalls() = 0;
  // Never fails: 0 on any failure.
  virtual int64_t PruneDNSTombstones(int days) = 0;
};

inline constexpr Duration kInstallStateCleanupPeriod = Duration::Minutes(5);
inline constexpr Duration kNodeTokenAuditPeriod = Duration::Hours(1);
inline constexpr Duration kNodeTokenWarningWindow = Duration::Hours(24);
inline constexpr int kDNSTombstoneRetentionDays = 7;

// One cleanup pass: the four steps in order, each failure logged at warn
// without stopping the others; a pass that removes nothing logs nothing.
void RunInstallStateCleanup(InstallStateCleaner& cleaner, core::StructuredLogger& logger);

// Runs a pass at once, then every period until ctx ends. Blocks the calling
// thread; cleaner and logger must outlive it.
void RunInstallStateCleanupTask(const Context& ctx, InstallStateCleaner& cleaner, core::StructuredLogger& logger,
                                Duration period = kInstallStateCleanupPeriod);

// The node-token audit: the count of stale rotations, and the error that
// stopped it (with the count reached so far).
struct NodeTokenAuditResult {
  int64_t count = 0;
  std::optional<Error> error;
};
using NodeTokenAuditFunc = std::function<NodeTokenAuditResult(const Context& ctx, Duration warning_window)>;

// Waits a period, audits with the 24-hour window, logs the outcome, and
// repeats until ctx ends. The first audit runs one period after the start
// (start-up runs its own audit before). Blocks the calling thread.
void RunNodeTokenAuditTask(const Context& ctx, const NodeTokenAuditFunc& audit, core::StructuredLogger& logger,
                           Duration period = kNodeTokenAuditPeriod);

}  // namespace velnor::store
