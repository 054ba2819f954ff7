// What the rollout operations share: failure marking, audit entries, the
// rollout row, memory node edits, and the update-event fan-out.
#include <cassert>

#include "store/parts/config_part.h"
#include "store/parts/nodes_part.h"
#include "store/parts/nodes_internal.h"
#include "store/parts/rollouts_internal.h"
#include "store/parts/store_outage.h"
#include "store/pg_value.h"

namespace velnor::store {

const Error ErrRolloutStoreFailure("rollout store failure");

namespace rollouts_internal {

// The cause survives only as text in the new message, so a caller that must tell one database
// error from another, such as a unique violation, has to test for it before calling this.
Error DBFailure(std::string_view prefix, const Error& cause) {
  // A value the database cannot hold is the caller's, not a store failure.
  if (IsStoreDataError(cause)) return types::UnstorableValue(Wrap(cause, prefix));
  return WrapWith(ErrRolloutStoreFailure, std::string(prefix) + ": " + cause.message());
}

void Audit(HybridStore& store, std::string_view action, const AuditSource& who, std::string_view target,
           std::string_view target_type, std::string_view details) {
  // Without SQLite the entry is dropped silently and the caller is not told.
  if (!store.HasSQLite()) return;
  AddAuditLog(store, action, who.actor, target, target_type, details, who.address)
      .IgnoreError("an audit entry never fails the change it records");
}

Time Now(HybridStore& store) { return store.clock().Now().UTC(); }

// ScanRollout reads these columns by position, so a new column goes into both at the same place.
// The LEFT JOIN keeps a rollout whose group row is absent, with '' as its name. Callers append
// their own WHERE.
const std::string_view kRolloutSelect =
    "SELECT r.id, r.group_id, COALESCE(g.name, ''), r.target_version, r.target_strategy, r.target_window, "
    "r.target_pinned_version, r.status, r.dry_run, r.started_at, r.completed_at, r.paused_at, r.rolled_back_at, "
    "COALESCE(r.rollback_target_version, ''), r.total_peers, r.succeeded, r.failed, r.in_progress, "
    "r.pending_count, r.skipped, r.rolled_back_count, r.created_by, r.created_at, r.updated_at "
    "FROM rollouts r LEFT JOIN update_groups g ON g.id = r.group_id";

Result<types::Rollout> ScanRollout(RowSource& row) {
  types::Rollout r;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&r.id, &r.group_id, &r.group_name, &r.target_version, &r.target_strategy,
                                     &r.target_window, &r.target_pinned_version, &r.status, &r.dry_run,
                                     &r.started_at, &r.completed_at, &r.paused_at, &r.rolled_back_at,
                                     &r.rollback_target_version, &r.total_peers, &r.succeeded, &r.failed,
                                     &r.in_progress, &r.pending_count, &r.skipped, &r.rolled_back_count,
                                     &r.created_by, &r.created_at, &r.updated_at));
  return r;
}

// The new status comes from the argument to, not from r, so r may be a copy read before the
// change. Going from "active" to "paused" gives status "rollout_paused", detail "from=active" and
// rollout_status "paused".
types::UpdateEvent RolloutStateEvent(const types::Rollout& r, std::string_view from, std::string_view to, Time at) {
  types::UpdateEvent e;
  e.status = "rollout_" + std::string(to);
  e.detail = "from=" + std::string(from);
  e.timestamp = types::UpdateEventTime(at);
  e.rollout_id = r.id;
  e.rollout_status = std::string(to);
  e.rollout_target = r.target_version;
  e.rollout_group = r.group_name;
  return e;
}

// Build this before changing the node: it notes here whether the allocation index is current, and
// Done keeps the index only in that case, so an index that was already stale is not passed off as
// current.
MemoryNodeEdit::MemoryNodeEdit(HybridStore& store) : store_(store), index_current_(AllocationIndexCurrentLocked(store)) {}

void MemoryNodeEdit::Done(HybridStore& store) {
  assert(&store == &store_);
  // The caller sets changed once the new node is in place; otherwise Done ends here and notifies
  // nobody.
  if (!changed) return;
  store.NotifyLocked();
  // Names and addresses stay as they were.
  if (index_current_) KeepAllocationIndexLocked(store);
}

std::vector<std::string> MemoryGroupPeersLocked(HybridStore& store, std::string_view group_id) {
  const auto& peers = store.MemoryLocked().update_group_peers;
  auto it = peers.find(std::string(group_id));
  // An unknown group and a group without peers look the same to the caller. What is returned is a
  // copy, usable after the lock is gone.
  if (it == peers.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

}  // namespace rollouts_internal

uint64_t RolloutChangeCount(HybridStore& store) {
  const auto& changes = store.hooks().rollout_changes;
  // A store without the hook reports 0, as if nothing had changed yet.
  return changes ? changes->Count() : 0;
}

bool ClaimRolloutWorker(HybridStore& store) {
  const auto& changes = store.hooks().rollout_changes;
  return changes && changes->ClaimWorker();
}

UpdateEventSubscription SubscribeUpdateEvents(HybridStore& store) {
  const auto& fanout = store.hooks().update_events;
  if (!fanout) return {};
  return fanout->Subscribe(kUpdateEventQueueSize);
}

void PublishUpdateEvent(HybridStore& store, types::UpdateEvent event) {
  const auto& fanout = store.hooks().update_events;
  // With nobody subscribed the event is dropped before any time is spent on stamping or allocating
  // it.
  if (!fanout || fanout->SubscriberCount() == 0) return;
  // A time set by the caller is kept; UpdateNodeAutoUpdateConfig, for one, leaves it empty and
  // gets the current time here.
  if (event.timestamp.empty()) event.timestamp = types::UpdateEventTime(rollouts_internal::Now(store));
  fanout->Publish(std::make_shared<const types::UpdateEvent>(std::move(event)));
}

}  // namespace velnor::store
