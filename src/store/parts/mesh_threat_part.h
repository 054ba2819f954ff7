// Mesh threat detection's part of the store: the "mesh_incidents" and
// "mesh_quarantine" members of the snapshot, the incident and quarantine
// tables of the side store (and the incident mirror in PostgreSQL), the
// quarantine restore, and the incident steps of the retention sweep.
// Incidents and quarantine entries are owned by that subsystem and carried
// as JSON text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/store_part.h"

namespace velnor::store {

// The subsystem's services.
class MeshThreatHooks {
 public:
  virtual ~MeshThreatHooks() = default;
  // Every incident with its signals and actions, newest last_seen first;
  // a failed read is an error, never an empty list.
  virtual Result<std::vector<json::RawMessage>> ListAllMeshIncidentDetailsLocked(HybridStore& store)
      REQUIRES_SHARED(StoreMu(store)) = 0;
  // The same list in two steps: the read, under the lock, and the returned
  // step that makes the JSON form from that copy, run after the lock is
  // released (encoding needs no lock).
  virtual Result<std::function<std::vector<json::RawMessage>()>> CopyMeshIncidentDetailsLocked(HybridStore& store)
      REQUIRES_SHARED(StoreMu(store)) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<json::RawMessage> list, ListAllMeshIncidentDetailsLocked(store));
    return std::function<std::vector<json::RawMessage>()>(
        [list = std::move(list)]() mutable { return std::move(list); });
  }
  // Replaces the side store's incidents, signals and actions, through tx
  // (the import's side-store transaction).
  virtual Status ReplaceMeshIncidentsLocked(HybridStore& store, SQLiteTx& tx,
                                            const std::vector<json::RawMessage>& incidents)
      REQUIRES(StoreMu(store)) = 0;
  // The registry's unexpired entries at now, newest first (drops expired).
  virtual std::vector<json::RawMessage> QuarantineSnapshot(Time now) = 0;
  // Replaces the registry's entries by the valid, unexpired ones of entries.
  virtual void QuarantineReplace(const std::vector<json::RawMessage>& entries, Time now) = 0;
  // Re-adds unexpired persisted entries the registry does not hold.
  virtual void MergePersistedMeshQuarantineLocked(HybridStore& store) REQUIRES(StoreMu(store)) = 0;
  // Sweep step: resolves incidents of peers no longer quarantined. Takes the
  // write side of the store lock itself.
  virtual void ExpireMeshContainments(HybridStore& store) EXCLUDES(StoreMu(store)) = 0;
};

struct MeshThreatSnapshot {
  std::vector<json::RawMessage> mesh_incidents;
  std::vector<json::RawMessage> mesh_quarantine;
  // Set under the store lock by a copy and turned into `mesh_incidents`
  // after it; never encoded.
  std::function<std::vector<json::RawMessage>()> copied_mesh_incidents;
};
VELNOR_JSON(MeshThreatSnapshot,
    F("mesh_incidents", &MeshThreatSnapshot::mesh_incidents, kOmitEmpty),
    F("mesh_quarantine", &MeshThreatSnapshot::mesh_quarantine, kOmitEmpty));

struct MeshThreatStoreHooks {
  std::shared_ptr<MeshThreatHooks> mesh_threat;
};

// Sweep step: deletes mesh_incidents rows (with their signals and actions)
// whose last_seen is more than retention_days (0 or less: 30) calendar
// days before now, whatever their status; logs
// "mesh_incidents_cleanup_complete" when some went. Fails with "mesh
// incidents cleanup: ..." (nothing deleted). Takes the write side of the
// store lock.
Result<int64_t> CleanupMeshIncidentsDB(HybridStore& store, Time now, int64_t retention_days);

class MeshThreatPart : public StorePart {
 public:
  using Snapshot = MeshThreatSnapshot;
  using Hooks = MeshThreatStoreHooks;
  std::string_view name() const override { return "mesh_threat"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time now) const override
      REQUIRES(StoreMu(store));
  void FinishCopy(StoreSnapshot& snap) const override;
  // Replaces the quarantine registry by the document's entries, then adds
  // back the persisted ones it lacks.
  void RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time now) const override REQUIRES(StoreMu(store));
  // Replaces the side store's incidents by the document's.
  Status ImportLocked(HybridStore& store, SQLiteTx& tx, const StoreSnapshot& snap, Time now) const override
      REQUIRES(StoreMu(store));
  std::span<const SweepStep> SweepSteps() const override;
};

}  // namespace velnor::store
