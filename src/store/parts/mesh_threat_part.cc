/*
 * Supplies the tables, snapshot steps and retention sweep of mesh threat detection. Saving has two
 * stages: CopyLocked reads the data under the store lock, and FinishCopy later turns the incidents
 * into JSON without it. Loading goes the other way, with ImportLocked rewriting the incident
 * tables inside the import's transaction and RestoreLocked refilling the quarantine registry.
 * Incident and quarantine data pass through the mesh_threat hook, and without that hook the
 * snapshot steps do nothing. The incident cleanup works on the side store directly and needs no
 * hook.
 */
#include "store/parts/mesh_threat_part.h"

#include "store/hybrid_store.h"
#include "store/parts/config_part.h"
#include "store/parts/part_util.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

// mesh_threat.mirror
constexpr std::string_view kPgMirror = R"SQL(CREATE TABLE IF NOT EXISTS mesh_incidents_mirror (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  peer_id TEXT NOT NULL DEFAULT '',
  source_ip TEXT NOT NULL DEFAULT '',
  score INTEGER NOT NULL DEFAULT 0,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  payload JSONB NOT NULL DEFAULT '{}'::jsonb
);
CREATE INDEX IF NOT EXISTS idx_mesh_incidents_mirror_peer ON mesh_incidents_mirror (peer_id, updated_at);
)SQL";

// mesh_threat.incidents
constexpr std::string_view kSQLiteIncidents = R"SQL(CREATE TABLE IF NOT EXISTS mesh_incidents (
  id TEXT PRIMARY KEY,
  entity_key TEXT NOT NULL,
  node_id TEXT NOT NULL DEFAULT '',
  peer_id TEXT NOT NULL DEFAULT '',
  source_ip TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  score INTEGER NOT NULL DEFAULT 0,
  signal_count INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  suggested_action TEXT NOT NULL DEFAULT '',
  suggested_duration_seconds INTEGER NOT NULL DEFAULT 0,
  confidence TEXT NOT NULL DEFAULT '',
  last_signal_kind TEXT NOT NULL DEFAULT '',
  auto_action_eligible INTEGER NOT NULL DEFAULT 0,
  auto_action_attempted INTEGER NOT NULL DEFAULT 0,
  auto_actioned INTEGER NOT NULL DEFAULT 0,
  evidence TEXT NOT NULL DEFAULT '{}',
  first_seen DATETIME NOT NULL,
  last_seen DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incidents_entity_key ON mesh_incidents(entity_key, status, last_seen);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incidents_status ON mesh_incidents(status, last_seen);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incidents_last_seen ON mesh_incidents(last_seen);
CREATE TABLE IF NOT EXISTS mesh_quarantine (
  peer_id TEXT PRIMARY KEY,
  mesh_ip TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  source_event TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mesh_containment_deliveries (
  peer_id TEXT PRIMARY KEY,
  delivered_at TEXT NOT NULL
);
)SQL";

// mesh_threat.signals
constexpr std::string_view kSQLiteSignals = R"SQL(CREATE TABLE IF NOT EXISTS mesh_incident_signals (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL REFERENCES mesh_incidents(id) ON DELETE CASCADE,
  event_id TEXT NOT NULL DEFAULT '',
  entity_key TEXT NOT NULL DEFAULT '',
  node_id TEXT NOT NULL DEFAULT '',
  peer_id TEXT NOT NULL DEFAULT '',
  source_ip TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT '',
  confidence TEXT NOT NULL DEFAULT '',
  suggested_action TEXT NOT NULL DEFAULT '',
  suggested_duration_seconds INTEGER NOT NULL DEFAULT 0,
  score_delta INTEGER NOT NULL DEFAULT 0,
  count INTEGER NOT NULL DEFAULT 0,
  unique_ports INTEGER NOT NULL DEFAULT 0,
  unique_targets INTEGER NOT NULL DEFAULT 0,
  unique_policies INTEGER NOT NULL DEFAULT 0,
  unique_contexts INTEGER NOT NULL DEFAULT 0,
  evidence TEXT NOT NULL DEFAULT '{}',
  observed_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incident_signals_incident ON mesh_incident_signals(incident_id, observed_at);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incident_signals_recent ON mesh_incident_signals(observed_at);
CREATE TABLE IF NOT EXISTS mesh_incident_actions (
  id TEXT PRIMARY KEY,
  incident_id TEXT NOT NULL REFERENCES mesh_incidents(id) ON DELETE CASCADE,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  actor TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT '{}',
  created_at DATETIME NOT NULL,
  executed_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_sqlite_mesh_incident_actions_incident ON mesh_incident_actions(incident_id, created_at);
)SQL";

constexpr SchemaSection kPgSections[] = {
    {"mesh_threat.mirror", kPgMirror},
};

// The signals section has foreign keys to mesh_incidents, so it is listed after the section that
// creates that table.
constexpr SchemaSection kSQLiteSections[] = {
    {"mesh_threat.incidents", kSQLiteIncidents},
    {"mesh_threat.signals", kSQLiteSignals},
};

void SweepIncidents(HybridStore& store, const SweepContext& sweep) {
  // A sweep step returns nothing, so a failure is logged here and goes no further; the rows stay
  // for a later sweep.
  if (auto r = CleanupMeshIncidentsDB(store, sweep.now, sweep.retention_days); !r) {
    store.logger().Warn("mesh_incidents_cleanup_failed", {{"error", r.error()}});
  }
}

void SweepContainments(HybridStore& store, const SweepContext&) {
  // The hook takes the write side of the store lock itself, so this step must run without the lock
  // held.
  if (const auto& mt = store.hooks().mesh_threat) mt->ExpireMeshContainments(store);
}

constexpr SweepStep kSweepSteps[] = {
    {"mesh_threat.incidents", &SweepIncidents},
    {"mesh_threat.containments", &SweepContainments},
};

}  // namespace

// Turns the retention into a cutoff and deletes by last_seen, so a long-running incident is kept
// as long as signals keep it recent. The count covers incidents, not the signals and actions
// removed with them.
Result<int64_t> CleanupMeshIncidentsDB(HybridStore& store, Time now, int64_t retention_days) {
  if (retention_days <= 0) retention_days = 30;
  // Calendar days back from now: with 30 days, 2026-03-31 10:00 gives 2026-03-01 10:00. A row last
  // seen exactly at the cutoff stays, because the comparison is strict.
  Time cutoff = now.AddDate(0, 0, -static_cast<int>(retention_days));
  // Names mesh_incidents alone; signals and actions follow through ON DELETE CASCADE, which SQLite
  // applies only while foreign key enforcement is on.
  auto n = DeleteSideStoreRowsBefore(store, "DELETE FROM mesh_incidents WHERE last_seen < $1", cutoff);
  if (!n) return Fail(Wrap(n.error(), "mesh incidents cleanup"));
  // A sweep that deletes nothing is not logged.
  if (*n > 0) {
    store.logger().Info("mesh_incidents_cleanup_complete",
                        {{"affected", *n}, {"retention_days", retention_days}, {"cutoff", SQLiteTimeText(cutoff)}});
  }
  return *n;
}

std::span<const SchemaSection> MeshThreatPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> MeshThreatPart::SQLiteSchema() const { return kSQLiteSections; }
std::span<const SweepStep> MeshThreatPart::SweepSteps() const { return kSweepSteps; }

void MeshThreatPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time now) const {
  const auto& mt = store.hooks().mesh_threat;
  // Without the subsystem both snapshot members are left as they are, and no failure is recorded.
  if (!mt) return;
  // A copy without the incidents would empty their tables once imported:
  // the save fails instead.
  if (auto copied = mt->CopyMeshIncidentDetailsLocked(store)) {
    // Stores a function, not the JSON. It must work from its own copy of the rows, since
    // FinishCopy calls it after the lock is gone.
    snap.copied_mesh_incidents = std::move(*copied);
  } else {
    store.logger().Warn("snapshot_copy_failed", {{"member", "mesh_incidents"}, {"error", copied.error()}});
    // Naming the member here marks the snapshot as incomplete; a warning alone would let an empty
    // incident list pass for a real one.
    snap.unreadable.emplace_back("mesh_incidents");
  }
  // Taken from the registry in memory, not from the mesh_quarantine table, and also when the
  // incident copy failed.
  snap.mesh_quarantine = mt->QuarantineSnapshot(now);
}

void MeshThreatPart::FinishCopy(StoreSnapshot& snap) const {
  // Empty when there was no hook, when the copy failed or when this step has already run;
  // mesh_incidents is then left alone.
  if (!snap.copied_mesh_incidents) return;
  snap.mesh_incidents = snap.copied_mesh_incidents();
  // Clearing the function frees the rows it captured and stops a second call from running it
  // again. The default hook moves its list out, so another run could replace the incidents with an
  // empty list.
  snap.copied_mesh_incidents = nullptr;
}

void MeshThreatPart::RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time now) const {
  const auto& mt = store.hooks().mesh_threat;
  if (!mt) return;
  // The replacement must come first: it discards what the registry held, so entries merged from
  // the table before it would be lost. Merging second adds back persisted entries that the
  // snapshot lacks.
  mt->QuarantineReplace(snap.mesh_quarantine, now);
  mt->MergePersistedMeshQuarantineLocked(store);
}

Status MeshThreatPart::ImportLocked(HybridStore& store, SQLiteTx& tx, const StoreSnapshot& snap, Time) const {
  const auto& mt = store.hooks().mesh_threat;
  // Without the hook the import succeeds, and the incident tables keep their present rows.
  if (!mt) return Ok();
  // The rewrite goes through tx, so it commits or rolls back with the rest of the import, and an
  // error is passed up to the caller that owns the transaction.
  return mt->ReplaceMeshIncidentsLocked(store, tx, snap.mesh_incidents);
}

}  // namespace velnor::store
