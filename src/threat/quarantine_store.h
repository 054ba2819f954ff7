// The quarantine registry with its side-store rows: containment writes the
// mesh_quarantine row and then the registry, release removes both, the
// access documents' delivery mark is kept per peer, and at load the
// persisted unexpired rows are armed again. As the store's mesh threat
// hooks it also carries the registry in and out of the state snapshot and
// runs the hourly expiry, which resolves the "quarantined" incidents of
// peers the registry no longer holds.
//
// Without an attached store (or once it is gone) only the registry changes.
// Lock order: the store lock, then the registry's; nothing here is called
// with the registry's lock held.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "policy/quarantine.h"
#include "store/parts/mesh_threat_part.h"
#include "threat/quarantine.h"

namespace velnor::threat {

class MeshQuarantine : public policy::Quarantine, public store::MeshThreatHooks {
 public:
  explicit MeshQuarantine(QuarantineRegistry& registry, const Clock* clock = &SystemClock())
      : registry_(registry), clock_(clock) {}
  // Over a registry of its own.
  MeshQuarantine(std::unique_ptr<QuarantineRegistry> own, const Clock* clock)
      : owned_(std::move(own)), registry_(*owned_), clock_(clock) {}

  // The store whose side store keeps the rows; set before the quarantine is
  // shared. Only a weak reference is kept (the store holds these hooks).
  void Attach(const std::shared_ptr<store::HybridStore>& s) EXCLUDES(mu_);

  // policy::Quarantine. Contain fails with the row's write error, and then
  // nothing is contained.
  Status Contain(const types::QuarantineEntry& entry) override;
  std::vector<types::QuarantineEntry> Snapshot(Time now) override;
  void MarkDelivered(std::string_view peer_id, Time now) override;
  // Ends the peer's containment (registry and row) and, when it was held,
  // saves the state snapshot before returning, so that a restart cannot
  // bring it back; when that save fails the containment is put back and
  // the error (marked as an outage where it is one) returned. Its
  // incidents are left to the caller. Takes the store lock.
  Status Release(std::string_view peer_id);
  // The registry's unexpired entries at now, newest first, each with the
  // time of its peer's latest delivery (the zero time's text when none).
  std::vector<types::QuarantineEntry> List(Time now) EXCLUDES(mu_);

  // store::MeshThreatHooks. Incidents travel as their JSON form, with
  // their signals and actions.
  Result<std::vector<json::RawMessage>> ListAllMeshIncidentDetailsLocked(store::HybridStore& store) override
      REQUIRES_SHARED(store::StoreMu(store));
  Result<std::function<std::vector<json::RawMessage>()>> CopyMeshIncidentDetailsLocked(
      store::HybridStore& store) override REQUIRES_SHARED(store::StoreMu(store));
  Status ReplaceMeshIncidentsLocked(store::HybridStore& store, store::SQLiteTx& tx,
                                    const std::vector<json::RawMessage>& incidents) override
      REQUIRES(store::StoreMu(store));
  std::vector<json::RawMessage> QuarantineSnapshot(Time now) override;
  void QuarantineReplace(const std::vector<json::RawMessage>& entries, Time now) override;
  void MergePersistedMeshQuarantineLocked(store::HybridStore& store) override REQUIRES(store::StoreMu(store));
  void ExpireMeshContainments(store::HybridStore& store) override EXCLUDES(store::StoreMu(store));

  // The armed count of MergePersistedMeshQuarantineLocked at now.
  int64_t MergePersistedLocked(store::HybridStore& store, Time now) REQUIRES(store::StoreMu(store));
  // ExpireMeshContainments at now; the number of incidents resolved.
  int64_t ExpireAt(store::HybridStore& store, Time now) EXCLUDES(store::StoreMu(store));

  QuarantineRegistry& registry() { return registry_; }

 private:
  std::shared_ptr<store::HybridStore> Store() EXCLUDES(mu_);

  std::unique_ptr<QuarantineRegistry> owned_;
  QuarantineRegistry& registry_;
  const Clock* clock_;
  Mutex mu_;
  std::weak_ptr<store::HybridStore> store_ GUARDED_BY(mu_);
};

// The process-wide quarantine over GlobalQuarantineRegistry().
const std::shared_ptr<MeshQuarantine>& GlobalMeshQuarantine();

}  // namespace velnor::threat
