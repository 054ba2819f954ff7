// The steps of StartComponents, by area. Each builds its components into c,
// starts their tasks on c.ctx, adds its closing steps, and ends the process
// on a fatal failure. StartComponents calls them in the fixed order.
#pragma once

#include "cmd/coordinator/components.h"
#include "store/db_metrics.h"

namespace velnor::startup {

// What every step reads. The subsystems are c.deps.
struct Env {
  core::Logger& logger;
  const core::Config& cfg;
  ClosingSteps& closing;
};

// components.cc
void StartWAFResolver(Components& c, const Env& env);
void StartHostProtection(Components& c, const Env& env);
void DetectHostBanEnforcement(Components& c, const Env& env);
void StartMeshDialer(Components& c, const Env& env);
void StartSTUN(Components& c, const Env& env);

// components_store.cc
void StartStore(Components& c, const Env& env);
void StartRolloutWorker(Components& c, const Env& env);
void StartDatabaseMetrics(Components& c, const Env& env);
void StartNodeTokenAudit(Components& c, const Env& env);
void StartInstallStateCleanup(Components& c, const Env& env);
// The store's database figures: its pool's statistics and its SQLite
// counters (no backup fields). Never fails; takes no lock.
store::DatabaseMetrics StoreDatabaseMetrics(store::HybridStore& s);

// components_metrics.cc
void StartSystemMetrics(Components& c, const Env& env);
void StartObservability(Components& c, const Env& env);
void StartHostTelemetry(Components& c, const Env& env);

// components_api.cc
void BuildAPI(Components& c, const Env& env);

}  // namespace velnor::startup
