/*
 * Forwards the rollouts area's store calls to the store's operations on update groups, rollouts
 * and nodes. Arguments are unpacked from the area's structs, the acting user becomes an audit
 * source, and results pass through the Mapped overloads, which mark database failures as an
 * unavailable store and leave other errors alone. UpdateAutoUpdateConfig is the one method that
 * joins two store calls, a write and a read of the same node.
 */
#include "api/rollout_store_adapter.h"

#include "store/parts/nodes_ops.h"
#include "store/parts/rollouts_ops.h"

namespace velnor::api {

namespace {

// Callers can then tell an outage from a refusal: a store failure becomes ErrStoreUnavailable with
// its text kept, while any other error returns as it came and still matches by its own identity.
Error Mapped(const Error& err) {
  if (Is(err, store::ErrRolloutStoreFailure)) return WrapWith(rollouts::ErrStoreUnavailable, err.message());
  return err;
}

// The inner call picks the Error overload above, so the rule for errors stands in one place. Good
// values pass through untouched, empty lists and empty optionals included.
template <typename T>
Result<T> Mapped(Result<T> r) {
  if (!r) return Fail(Mapped(r.error()));
  return r;
}

// For operations that return no value; as a plain function it is preferred where the template
// would fit too.
Status Mapped(Status st) {
  if (!st) return Fail(Mapped(st.error()));
  return st;
}

// Filled by position, id first and then address. Operations called without an actor do not come
// through here.
store::AuditSource Who(const rollouts::Actor& a) { return store::AuditSource{a.id, a.address}; }

}  // namespace

Result<types::UpdateGroup> RolloutStoreAdapter::CreateUpdateGroup(const rollouts::GroupFields& g,
                                                                  const rollouts::Actor& who) {
  // The group's fields go by position, in the same order as in UpdateUpdateGroup; a change to the
  // store's parameter order has to be made in both.
  return Mapped(store::CreateUpdateGroup(*store_, g.name, g.description, g.default_strategy, g.default_window,
                                         g.default_pinned_version, Who(who)));
}
Result<types::UpdateGroup> RolloutStoreAdapter::GetUpdateGroup(std::string_view id) {
  return Mapped(store::GetUpdateGroup(*store_, id));
}
Result<std::vector<types::UpdateGroup>> RolloutStoreAdapter::ListUpdateGroups() {
  return Mapped(store::ListUpdateGroups(*store_));
}
Result<types::UpdateGroup> RolloutStoreAdapter::UpdateUpdateGroup(std::string_view id, const rollouts::GroupFields& g,
                                                                  const rollouts::Actor& who) {
  return Mapped(store::UpdateUpdateGroup(*store_, id, g.name, g.description, g.default_strategy, g.default_window,
                                         g.default_pinned_version, Who(who)));
}
Status RolloutStoreAdapter::DeleteUpdateGroup(std::string_view id, const rollouts::Actor& who) {
  return Mapped(store::DeleteUpdateGroup(*store_, id, Who(who)));
}
Status RolloutStoreAdapter::AddPeerToUpdateGroup(std::string_view group_id, std::string_view peer_id,
                                                 const rollouts::Actor& who) {
  return Mapped(store::AddPeerToUpdateGroup(*store_, group_id, peer_id, Who(who)));
}
Status RolloutStoreAdapter::RemovePeerFromUpdateGroup(std::string_view group_id, std::string_view peer_id,
                                                      const rollouts::Actor& who) {
  return Mapped(store::RemovePeerFromUpdateGroup(*store_, group_id, peer_id, Who(who)));
}
Result<std::vector<std::string>> RolloutStoreAdapter::ListUpdateGroupPeers(std::string_view group_id) {
  return Mapped(store::ListUpdateGroupPeers(*store_, group_id));
}

Result<types::Rollout> RolloutStoreAdapter::CreateRollout(const rollouts::RolloutFields& r,
                                                          const rollouts::Actor& who) {
  // The group is passed beside the targets, not in them. Setting the fields by name keeps the
  // similar version, strategy, window and pinned version from being swapped.
  store::RolloutTargets t;
  t.version = r.target_version;
  t.strategy = r.target_strategy;
  t.window = r.target_window;
  t.pinned_version = r.target_pinned_version;
  t.dry_run = r.dry_run;
  return Mapped(store::CreateRollout(*store_, r.group_id, t, Who(who)));
}
Result<types::Rollout> RolloutStoreAdapter::GetRollout(std::string_view id) {
  return Mapped(store::GetRollout(*store_, id));
}
Result<std::vector<types::Rollout>> RolloutStoreAdapter::ListRollouts(int64_t limit) {
  return Mapped(store::ListRollouts(*store_, limit));
}
// Three answers are possible: an error, a success with nothing inside when no rollout is active,
// or the rollout itself.
Result<std::optional<types::Rollout>> RolloutStoreAdapter::GetActiveRollout() {
  return Mapped(store::GetActiveRollout(*store_));
}
Status RolloutStoreAdapter::PauseRollout(std::string_view id, const rollouts::Actor& who) {
  return Mapped(store::PauseRollout(*store_, id, Who(who)));
}
Status RolloutStoreAdapter::ResumeRollout(std::string_view id, const rollouts::Actor& who) {
  return Mapped(store::ResumeRollout(*store_, id, Who(who)));
}
Status RolloutStoreAdapter::AbortRollout(std::string_view id, const rollouts::Actor& who) {
  return Mapped(store::AbortRollout(*store_, id, Who(who)));
}
Status RolloutStoreAdapter::RollbackRollout(std::string_view id, std::string_view version,
                                            const rollouts::Actor& who) {
  return Mapped(store::RollbackRollout(*store_, id, version, Who(who)));
}
Result<std::vector<types::RolloutEvent>> RolloutStoreAdapter::ListRolloutEvents(std::string_view id, int64_t limit) {
  return Mapped(store::ListRolloutEvents(*store_, id, limit));
}

Status RolloutStoreAdapter::TransitionRollout(std::string_view id, std::string_view to, const rollouts::Actor& who) {
  return Mapped(store::TransitionRollout(*store_, id, to, Who(who)));
}
Result<int64_t> RolloutStoreAdapter::ApplyRolloutToPeers(std::string_view id) {
  return Mapped(store::ApplyRolloutToPeers(*store_, id));
}
// A bare number with no way to fail, so there is nothing to map.
uint64_t RolloutStoreAdapter::RolloutChangeCount() { return store::RolloutChangeCount(*store_); }

Result<types::Node> RolloutStoreAdapter::UpdateAutoUpdateConfig(std::string_view node_id, bool enabled,
                                                                std::string_view strategy, std::string_view window,
                                                                std::string_view pinned_version,
                                                                const rollouts::Actor& who) {
  // The write comes first, and its failure ends the call before the node is read. Write and read
  // are two separate store calls, so the node returned may already show a later change.
  VELNOR_RETURN_IF_ERROR(
      Mapped(store::UpdateNodeAutoUpdateConfig(*store_, node_id, enabled, strategy, window, pinned_version, Who(who))));
  auto node = store::GetNode(*store_, node_id);
  // A failure of this read is reported as an outage whatever its kind, without the check Mapped
  // makes. The new settings have been written by then, so this error does not mean that the update
  // was undone.
  if (!node) return Fail(WrapWith(rollouts::ErrStoreUnavailable, node.error().message()));
  // The read worked but found no node, as when it is removed between the two calls. That is an
  // ordinary error and not an outage.
  if (!*node) return Fail(Errorf("node {} not found after update", node_id));
  // The first dereference opens the Result, the second the optional; both were checked above.
  return std::move(**node);
}
Status RolloutStoreAdapter::RecordNodeUpdateResult(std::string_view peer_id, std::string_view status,
                                                   std::string_view detail) {
  return Mapped(store::RecordNodeUpdateResult(*store_, peer_id, status, detail));
}
rollouts::UpdateEventSubscription RolloutStoreAdapter::SubscribeUpdateEvents() {
  return store::SubscribeUpdateEvents(*store_);
}

}  // namespace velnor::api
