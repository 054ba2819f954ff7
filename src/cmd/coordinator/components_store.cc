// The store and the tasks that work on it: persistence with the closer,
// the rollout worker, database metrics and the process housekeeping.
#include "api/dns_wiring.h"
#include "api/policy_wiring.h"
#include "api/remote_ssh_wiring.h"
#include "base/strings.h"
#include "cmd/coordinator/components_steps.h"
#include "meshca/keywrap.h"
#include "metrics/self_metrics.h"
#include "remotessh/gateway_key.h"
#include "store/db_metrics.h"
#include "store/parts/db_health_ops.h"
#include "store/pg_housekeeping.h"
#include "threat/quarantine_store.h"
#include "wafmgmt/baseline.h"

namespace velnor::startup {
namespace {

// The install-state cleanup over the store. The PostgreSQL deletions run
// under the process context with the store's SQL deadline; without
// PostgreSQL they delete nothing.
class StoreInstallStateCleaner : public store::InstallStateCleaner {
 public:
  StoreInstallStateCleaner(std::shared_ptr<store::HybridStore> s, std::shared_ptr<DNSTombstones> dns, Context ctx)
      : store_(std::move(s)), dns_(std::move(dns)), ctx_(ctx) {}

  Result<int64_t> CleanupExpiredAuthKeys() override { return Run(store::CleanupExpiredAuthKeysPG); }
  Result<int64_t> CleanupOldInstalls() override { return Run(store::CleanupOldInstallsPG); }
  Result<int64_t> CleanupOrphanInstalls() override { return Run(store::CleanupOrphanInstallsPG); }
  int64_t PruneDNSTombstones(int days) override { return dns_->PruneDNSTombstones(*store_, days); }

 private:
  Result<int64_t> Run(Result<int64_t> (*op)(store::PgPool*, const Context&)) {
    CancelableContext c = store::HybridStore::DBContext(ctx_);
    Result<int64_t> r = op(store_->DB().get(), c.ctx);
    c.cancel();
    return r;
  }

  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<DNSTombstones> dns_;
  Context ctx_;
};

constexpr std::string_view kNodeTokenRemediation =
    "Run: UPDATE nodes SET node_token_issued_at = NOW(), node_token_expires_at = NULL, node_token_grace_until = "
    "NULL WHERE id = '<node-id>';";

}  // namespace

store::DatabaseMetrics StoreDatabaseMetrics(store::HybridStore& s) { return store::GetDatabaseMetrics(s); }

void StartStore(Components& c, const Env& env) {
  store::HybridStoreConfig sc;
  sc.pg_url = env.cfg.db_url;
  sc.sqlite_path = env.cfg.store_path;
  sc.api_token = env.cfg.api_token;
  sc.ca_kek = env.cfg.ca_kek;
  // The process logger outlives the store's users; the store does not own it.
  sc.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), &env.logger);
  sc.backup = store::BackupConfig{};  // no scheduled backup
  sc.hooks.ca = c.ca_records;
  api::SetPolicyStoreHooks(sc.hooks);
  // The built-in WAF bundle: the memory seed, or the start-up reconcile.
  wafmgmt::SetWAFStoreHooks(sc.hooks);
  // The process-wide quarantine: re-armed from the snapshot and its rows as
  // the store loads, and the one the API's access documents read.
  sc.hooks.mesh_threat = threat::GlobalMeshQuarantine();
  api::SetExitRouteStoreHooks(sc.hooks);
  // The start wraps or unwraps the mesh CA key and the remote SSH gateway
  // key, an Argon2id run of a quarter second each: they run while the
  // snapshot loads instead of one after the other later.
  sc.side_store_opened = [ca = c.ca_records](store::HybridStore& s) {
    ca->DeriveKeyAhead(s);
    auto remote_ssh = api::NewRemoteSSHStore(std::shared_ptr<store::HybridStore>(std::shared_ptr<void>(), &s));
    remotessh::deriveRemoteSSHGatewayKeyAhead(remote_ssh.get());
  };
  auto s = store::NewHybridStore(std::move(sc));
  if (!s) env.logger.Fatal("store_error", {{"error", s.error()}});
  c.store = std::move(*s);
  threat::GlobalMeshQuarantine()->Attach(c.store);

  c.persistence_done = c.store->StartPersistenceAsync(c.ctx.ctx);
  // The closer waits for the cancellation, then for the loop's last save,
  // and only then closes the store.
  auto cancelled = std::make_shared<StopSignal>();
  Registration on_cancel = c.ctx.ctx.OnDone([cancelled] { cancelled->Fire(); });
  core::Logger& logger = env.logger;
  c.store_closer = std::thread([s = c.store, done = c.persistence_done, cancelled, closed = c.store_closed,
                                failed = c.store_close_failed, on_cancel = std::move(on_cancel), &logger]() mutable {
    cancelled->Wait();
    done->Wait();
    if (auto st = s->Close(); !st) {
      logger.Error("store_close_error", {{"error", st.error()}});
      // Without PostgreSQL the snapshot is where the entities live: a stop
      // that left changes unsaved lost them. With it they are in the
      // database already.
      auto& book = s->snapshot_book();
      if (!s->HasPostgreSQL() && book.changes.load() != book.saved_changes.load()) failed->store(true);
    }
    closed->Fire();
  });
  // The entry returns only after the store is closed behind its last save.
  env.closing.Add("await store closure", [&c] { c.AwaitStoreClosed(); });
}

void StartRolloutWorker(Components& c, const Env&) {
  c.rollout_stop = std::make_shared<StopSignal>();
  c.rollout_stop_on_cancel = c.ctx.ctx.OnDone([stop = c.rollout_stop] { stop->Fire(); });
  c.deps.rollouts->Start(*c.store, c.rollout_stop);
}

void StartDatabaseMetrics(Components& c, const Env& env) {
  metrics::EnhancedMetrics& m = metrics::GetEnhancedMetrics();
  store::DatabaseGauges gauges{
      .pool_active = m.DBConnectionPoolActive.get(),
      .pool_idle = m.DBConnectionPoolIdle.get(),
      .pool_waiters = m.DBConnectionPoolWaiters.get(),
      .read_ops = m.DBReadOpsTotal.get(),
      .write_ops = m.DBWriteOpsTotal.get(),
      .lock_contention = m.DBLockContention.get(),
      .backup_age = m.DBBackupLastAgeSeconds.get(),
  };
  // Runs until the process ends; it keeps the store object alive.
  store::DatabaseMetricsIntegration([s = c.store] { return StoreDatabaseMetrics(*s); }, gauges);
  env.logger.Info("database_metrics_enabled", {{"status", "active"}, {"interval", "10s"}});
}

void StartNodeTokenAudit(Components& c, const Env& env) {
  core::Logger& logger = env.logger;
  store::NodeTokenAuditFunc audit = [s = c.store, auditor = c.deps.node_token_audit, &logger](const Context& ctx,
                                                                                             Duration window) {
    return auditor->AuditStaleNodeTokenRotations(ctx, *s, logger, window);
  };
  // Once before any listener opens; only this run carries the remedy.
  store::NodeTokenAuditResult first = audit(c.ctx.ctx, store::kNodeTokenWarningWindow);
  if (first.error) {
    logger.Warn("stale_node_token_audit_failed", {{"error", *first.error}});
  } else if (first.count > 0) {
    logger.Warn("stale_node_token_audit",
                {{"stale_count", first.count}, {"warning_hours", int64_t{24}}, {"remediation", kNodeTokenRemediation}});
  }
  c.tasks.emplace_back([ctx = c.ctx.ctx, audit = std::move(audit), &logger] {
    store::RunNodeTokenAuditTask(ctx, audit, logger);
  });
}

void StartInstallStateCleanup(Components& c, const Env& env) {
  c.install_state_cleaner = std::make_unique<StoreInstallStateCleaner>(c.store, c.deps.dns_tombstones, c.ctx.ctx);
  core::Logger& logger = env.logger;
  c.tasks.emplace_back([ctx = c.ctx.ctx, cleaner = c.install_state_cleaner.get(), &logger] {
    store::RunInstallStateCleanupTask(ctx, *cleaner, logger);
  });
}

}  // namespace velnor::startup
