// What the rollouts area needs of the store: update groups, rollouts and
// their events, the worker's steps, the nodes' auto-update settings and
// reports, and the update-event fan-out. The API composition implements it
// over the one store.
//
// Errors: refusals carry their own texts (as the handlers pass them on);
// a failure of the database is marked ErrStoreUnavailable, and its text is
// never shown to clients. Every method is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fanout.h"
#include "types/node.h"
#include "types/rollout.h"

namespace velnor::rollouts {

// The identity of a store outage (test with Is()).
extern const Error ErrStoreUnavailable;

// Who acted and from where, for the audit log.
struct Actor {
  std::string id;
  std::string address;
};

// The fields of a group as the API sends them.
struct GroupFields {
  std::string name;
  std::string description;
  std::string default_strategy;
  std::string default_window;
  std::string default_pinned_version;
};

struct RolloutFields {
  std::string group_id;
  std::string target_version;
  std::string target_strategy;
  std::string target_window;
  std::string target_pinned_version;
  bool dry_run = false;
};

using UpdateEventSubscription = FanOut<types::UpdateEvent>::Subscription;

class Store {
 public:
  virtual ~Store() = default;

  // --- update groups
  virtual Result<types::UpdateGroup> CreateUpdateGroup(const GroupFields& g, const Actor& who) = 0;
  virtual Result<types::UpdateGroup> GetUpdateGroup(std::string_view id) = 0;
  virtual Result<std::vector<types::UpdateGroup>> ListUpdateGroups() = 0;
  virtual Result<types::UpdateGroup> UpdateUpdateGroup(std::string_view id, const GroupFields& g,
                                                       const Actor& who) = 0;
  virtual Status DeleteUpdateGroup(std::string_view id, const Actor& who) = 0;
  virtual Status AddPeerToUpdateGroup(std::string_view group_id, std::string_view peer_id, const Actor& who) = 0;
  virtual Status RemovePeerFromUpdateGroup(std::string_view group_id, std::string_view peer_id,
                                           const Actor& who) = 0;
  virtual Result<std::vector<std::string>> ListUpdateGroupPeers(std::string_view group_id) = 0;

  // --- rollouts
  virtual Result<types::Rollout> CreateRollout(const RolloutFields& r, const Actor& who) = 0;
  virtual Result<types::Rollout> GetRollout(std::string_view id) = 0;
  virtual Result<std::vector<types::Rollout>> ListRollouts(int64_t limit) = 0;
  virtual Result<std::optional<types::Rollout>> GetActiveRollout() = 0;
  virtual Status PauseRollout(std::string_view id, const Actor& who) = 0;
  virtual Status ResumeRollout(std::string_view id, const Actor& who) = 0;
  virtual Status AbortRollout(std::string_view id, const Actor& who) = 0;
  virtual Status RollbackRollout(std::string_view id, std::string_view version, const Actor& who) = 0;
  virtual Result<std::vector<types::RolloutEvent>> ListRolloutEvents(std::string_view id, int64_t limit) = 0;

  // --- the worker's steps
  virtual Status TransitionRollout(std::string_view id, std::string_view to, const Actor& who) = 0;
  // How many nodes were written.
  virtual Result<int64_t> ApplyRolloutToPeers(std::string_view id) = 0;
  // Moves after every change that can leave a live rollout's members
  // without it.
  virtual uint64_t RolloutChangeCount() = 0;

  // --- nodes
  // The node as read back after the change; "node %s not found" for an
  // unknown node (also when it cannot be read back).
  virtual Result<types::Node> UpdateAutoUpdateConfig(std::string_view node_id, bool enabled,
                                                     std::string_view strategy, std::string_view window,
                                                     std::string_view pinned_version, const Actor& who) = 0;
  // "node %s not found" for an unknown node.
  virtual Status RecordNodeUpdateResult(std::string_view peer_id, std::string_view status,
                                        std::string_view detail) = 0;
  // A queue of 16 events; ending the subscription closes it.
  virtual UpdateEventSubscription SubscribeUpdateEvents() = 0;
};

}  // namespace velnor::rollouts
