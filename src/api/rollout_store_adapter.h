// The rollouts area's store (rollouts/store.h) over the one HybridStore:
// each method is the store operation of the same name
// (store/parts/rollouts_ops.h), its database failures marked
// rollouts::ErrStoreUnavailable.
#pragma once

#include <memory>

#include "rollouts/store.h"
#include "store/hybrid_store.h"

namespace velnor::api {

// Holds no rollout state of its own, so several adapters over one store see the same data. A new
// method that returns a Result or Status should pass it through Mapped in the source file, or its
// database failures will reach the rollouts area without the mark.
class RolloutStoreAdapter : public rollouts::Store {
 public:
  // The store must not be null: the methods dereference it without a check.
  explicit RolloutStoreAdapter(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}

  // Methods with a who parameter hand the actor's id and address to the store as the audit source;
  // reads have none.
  Result<types::UpdateGroup> CreateUpdateGroup(const rollouts::GroupFields& g, const rollouts::Actor& who) override;
  Result<types::UpdateGroup> GetUpdateGroup(std::string_view id) override;
  Result<std::vector<types::UpdateGroup>> ListUpdateGroups() override;
  Result<types::UpdateGroup> UpdateUpdateGroup(std::string_view id, const rollouts::GroupFields& g,
                                               const rollouts::Actor& who) override;
  Status DeleteUpdateGroup(std::string_view id, const rollouts::Actor& who) override;
  Status AddPeerToUpdateGroup(std::string_view group_id, std::string_view peer_id,
                              const rollouts::Actor& who) override;
  Status RemovePeerFromUpdateGroup(std::string_view group_id, std::string_view peer_id,
                                   const rollouts::Actor& who) override;
  Result<std::vector<std::string>> ListUpdateGroupPeers(std::string_view group_id) override;

  Result<types::Rollout> CreateRollout(const rollouts::RolloutFields& r, const rollouts::Actor& who) override;
  Result<types::Rollout> GetRollout(std::string_view id) override;
  Result<std::vector<types::Rollout>> ListRollouts(int64_t limit) override;
  // An empty optional means that no rollout is active; a failure is reported separately through
  // the Result.
  Result<std::optional<types::Rollout>> GetActiveRollout() override;
  Status PauseRollout(std::string_view id, const rollouts::Actor& who) override;
  Status ResumeRollout(std::string_view id, const rollouts::Actor& who) override;
  Status AbortRollout(std::string_view id, const rollouts::Actor& who) override;
  Status RollbackRollout(std::string_view id, std::string_view version, const rollouts::Actor& who) override;
  Result<std::vector<types::RolloutEvent>> ListRolloutEvents(std::string_view id, int64_t limit) override;

  Status TransitionRollout(std::string_view id, std::string_view to, const rollouts::Actor& who) override;
  // Takes no actor although it acts on peers, so nobody is named to the store for it. The same
  // holds for RecordNodeUpdateResult.
  Result<int64_t> ApplyRolloutToPeers(std::string_view id) override;
  uint64_t RolloutChangeCount() override;

  // Returns the node as read back after the write. An error can therefore also come from that
  // read, with the settings already stored.
  Result<types::Node> UpdateAutoUpdateConfig(std::string_view node_id, bool enabled, std::string_view strategy,
                                             std::string_view window, std::string_view pinned_version,
                                             const rollouts::Actor& who) override;
  Status RecordNodeUpdateResult(std::string_view peer_id, std::string_view status, std::string_view detail) override;
  rollouts::UpdateEventSubscription SubscribeUpdateEvents() override;

 private:
  // Shared ownership keeps the store alive for as long as the adapter exists.
  std::shared_ptr<store::HybridStore> store_;
};

}  // namespace velnor::api
