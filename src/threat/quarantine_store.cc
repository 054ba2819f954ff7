/*
 * Keeps the in-memory registry of contained peers in step with the rows and incidents in the
 * store. Contain and Release change the row first and the registry second, under the store's write
 * lock; with no store attached they work on the registry alone. Merging brings persisted rows back
 * into the registry, and expiry resolves quarantined incidents whose peer is no longer held there.
 * The remaining methods convert incidents and entries to and from JSON for state snapshots.
 * Methods ending in Locked take no store lock, so their caller must hold it.
 */
#include "threat/quarantine_store.h"

#include <fmt/format.h>

#include "store/hybrid_store.h"
#include "store/parts/mesh_incidents_ops.h"
#include "store/parts/mesh_quarantine_ops.h"
#include "store/parts/store_outage.h"
#include "store/snapshot.h"

namespace velnor::threat {

void MeshQuarantine::Attach(const std::shared_ptr<store::HybridStore>& s) {
  MutexLock lock(mu_);
  store_ = s;
}

// mu_ guards just the pointer and is released before the store's own lock is taken. The result
// keeps the store alive while the caller uses it; it is null when none was attached or the store
// is gone.
std::shared_ptr<store::HybridStore> MeshQuarantine::Store() {
  MutexLock lock(mu_);
  return store_.lock();
}

Status MeshQuarantine::Contain(const types::QuarantineEntry& entry) {
  if (entry.peer_id.empty()) return Fail("peer_id is required");
  types::QuarantineEntry e = entry;
  // Stamped here and not left to the registry, so that the row and the registry entry carry the
  // same creation time.
  if (e.created_at.IsZero()) e.created_at = clock_->Now().UTC();
  auto s = Store();
  if (!s) {
    registry_.Add(std::move(e));
    return Ok();
  }
  store::StoreWriteLock lock(s->mu());
  // The row comes first: if it cannot be written, the registry is unchanged and the caller is told
  // that the peer was not contained.
  if (auto st = store::PersistMeshQuarantineEntryLocked(*s, e); !st) {
    return Fail(Wrap(st.error(), "persist mesh quarantine"));
  }
  registry_.Add(std::move(e));
  s->NotifyLocked();
  return Ok();
}

Status MeshQuarantine::Release(std::string_view peer_id) {
  auto s = Store();
  if (!s) {
    registry_.Remove(peer_id);
    return Ok();
  }
  std::optional<types::QuarantineEntry> held;
  {
    store::StoreWriteLock lock(s->mu());
    // Taken before the deletion, as this copy is what restores the containment if the snapshot
    // cannot be saved. It is empty for an unknown or expired peer.
    held = registry_.Active(peer_id, clock_->Now().UTC());
    if (auto st = store::DeleteMeshQuarantineEntryLocked(*s, peer_id); !st) {
      return Fail(Wrap(st.error(), "remove mesh quarantine"));
    }
    registry_.Remove(peer_id);
    s->NotifyLocked();
  }
  // No active entry was removed, so the snapshot need not be saved for this call.
  if (!held) return Ok();
  // The stored state snapshot still holds the entry, and a restart re-arms
  // it from there: the release is saved before it is answered, so that the
  // incidents its caller resolves next never outlive it on the disk.
  Status saved = store::SaveSnapshot(*s);
  if (saved) return Ok();
  // The lock ended with the block above and was not held during the save, so it is taken again to
  // undo the release. The peer is contained again before the failure is returned.
  store::StoreWriteLock lock(s->mu());
  store::PersistMeshQuarantineEntryLocked(*s, *held)
      .IgnoreError("the snapshot that was not saved still holds the entry");
  registry_.Add(std::move(*held));
  s->NotifyLocked();
  return Fail(Wrap(store::MarkOutage(saved.error()), "save the mesh quarantine release"));
}

std::vector<types::QuarantineEntry> MeshQuarantine::Snapshot(Time now) { return registry_.Snapshot(now); }

std::vector<types::QuarantineEntry> MeshQuarantine::List(Time now) {
  std::vector<types::QuarantineEntry> list;
  std::map<std::string, Time> delivered;
  if (auto s = Store()) {
    // One read lock covers both reads, so the entries and their delivery times belong to the same
    // state. If the times cannot be read, the list is still returned without them.
    store::StoreReadLock lock(s->mu());
    list = registry_.Snapshot(now);
    if (auto rows = store::ListMeshContainmentDeliveriesLocked(*s)) delivered = std::move(*rows);
  } else {
    list = registry_.Snapshot(now);
  }
  for (auto& e : list) {
    auto it = delivered.find(e.peer_id);
    if (it != delivered.end()) e.delivered_at = it->second;
  }
  return list;
}

void MeshQuarantine::MarkDelivered(std::string_view peer_id, Time now) {
  if (peer_id.empty()) return;
  auto s = Store();
  if (!s) return;
  store::StoreWriteLock lock(s->mu());
  store::MarkMeshContainmentDeliveredLocked(*s, peer_id, now)
      .IgnoreError("a lost mark only ages the delivery time the operators see");
}

namespace {

// An incident that does not encode is left out, so the result can be shorter than the input.
std::vector<json::RawMessage> EncodeIncidents(const std::vector<types::Incident>& incidents) {
  std::vector<json::RawMessage> out;
  out.reserve(incidents.size());
  for (const auto& i : incidents) {
    if (auto text = json::Encode(i)) out.push_back(json::RawMessage{std::move(*text)});
  }
  return out;
}

}  // namespace

Result<std::vector<json::RawMessage>> MeshQuarantine::ListAllMeshIncidentDetailsLocked(store::HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::Incident> incidents, store::ListAllMeshIncidentDetailsLocked(store, true));
  return EncodeIncidents(incidents);
}

Result<std::function<std::vector<json::RawMessage>()>> MeshQuarantine::CopyMeshIncidentDetailsLocked(
    store::HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::Incident> list, store::ListAllMeshIncidentDetailsLocked(store, true));
  // Shared, as std::function wants a copyable step; the structs are the
  // consistent copy.
  auto incidents = std::make_shared<const std::vector<types::Incident>>(std::move(list));
  // The step owns its copy and does not touch the store, so the costly encoding can run after the
  // caller has released the lock.
  return std::function<std::vector<json::RawMessage>()>([incidents] { return EncodeIncidents(*incidents); });
}

Status MeshQuarantine::ReplaceMeshIncidentsLocked(store::HybridStore& store, store::SQLiteTx& tx,
                                                  const std::vector<json::RawMessage>& incidents) {
  // Everything is decoded before the store is changed. One bad element fails the whole call and is
  // named by its index from 0: "mesh incident 2" is the third.
  std::vector<types::Incident> list(incidents.size());
  for (size_t i = 0; i < incidents.size(); i++) {
    if (auto st = json::Decode(incidents[i].text, list[i]); !st) {
      return Fail(Wrap(st.error(), fmt::format("mesh incident {}", i)));
    }
  }
  return store::ReplaceMeshIncidentsLocked(store, tx, list);
}

std::vector<json::RawMessage> MeshQuarantine::QuarantineSnapshot(Time now) {
  std::vector<json::RawMessage> out;
  for (auto& e : registry_.Snapshot(now)) {
    if (auto text = json::Encode(e)) out.push_back(json::RawMessage{std::move(*text)});
  }
  return out;
}

void MeshQuarantine::QuarantineReplace(const std::vector<json::RawMessage>& entries, Time now) {
  std::vector<types::QuarantineEntry> list;
  for (const auto& raw : entries) {
    types::QuarantineEntry e;
    // An entry that does not decode is skipped, unlike an incident above, and the others still
    // replace the registry's content.
    if (json::Decode(raw.text, e)) list.push_back(std::move(e));
  }
  registry_.Replace(list, now);
}

void MeshQuarantine::MergePersistedMeshQuarantineLocked(store::HybridStore& store) {
  MergePersistedLocked(store, clock_->Now().UTC());
}

int64_t MeshQuarantine::MergePersistedLocked(store::HybridStore& store, Time now) {
  auto rows = store::LoadPersistedMeshQuarantineLocked(store, now);
  if (!rows) return 0;
  int64_t merged = 0;
  for (auto& e : *rows) {
    // An active entry in the registry wins over its row. An expired one is dropped by this very
    // call, and the row then takes its place.
    if (registry_.Active(e.peer_id, now)) continue;
    registry_.Add(std::move(e));
    merged++;
  }
  if (merged > 0) store.logger().Info("mesh_quarantine_persisted_rows_rearmed", {{"merged", merged}});
  return merged;
}

void MeshQuarantine::ExpireMeshContainments(store::HybridStore& store) { ExpireAt(store, clock_->Now().UTC()); }

// Holds the write lock throughout, so no containment can start through Contain between the
// snapshot and the resolving. With incidents quarantined for p1 and p2 and only p1 active, p2 is
// the one stale peer; if it has 3 incidents, the result is 3.
int64_t MeshQuarantine::ExpireAt(store::HybridStore& store, Time now) {
  store::StoreWriteLock lock(store.mu());
  std::vector<types::QuarantineEntry> active = registry_.Snapshot(now);
  auto peers = store::ListQuarantinedIncidentPeersLocked(store);
  if (!peers) return 0;
  int64_t stale = 0, resolved = 0;
  for (const auto& peer : *peers) {
    bool held = false;
    for (const auto& e : active) held = held || e.peer_id == peer;
    if (held) continue;
    stale++;
    // A failure adds nothing to the count and does not stop the loop; the peer's incidents can be
    // picked up by a later run.
    if (auto n = store::ResolveQuarantinedIncidentsLocked(store, peer)) resolved += *n;
  }
  if (resolved > 0) {
    store.logger().Info("mesh_containment_expiry_reconciled", {{"peers", stale}, {"resolved", resolved}});
    store.NotifyLocked();
  }
  return resolved;
}

const std::shared_ptr<MeshQuarantine>& GlobalMeshQuarantine() {
  // The shared pointer itself is allocated and never freed, so its reference keeps the object
  // alive until the process ends.
  static const auto* q = new std::shared_ptr<MeshQuarantine>(std::make_shared<MeshQuarantine>(GlobalQuarantineRegistry()));
  return *q;
}

}  // namespace velnor::threat
