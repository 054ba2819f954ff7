// Rollouts' and update groups' part of the store: their tables in both
// databases (the side store's copies are declared and never used), the
// memory-mode groups, memberships, rollouts and rollout events (never part
// of the snapshot: without PostgreSQL they end with the process), and the
// per-store update-event fan-out. The operations are in rollouts_ops.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fanout.h"
#include "store/store_part.h"
#include "types/rollout.h"

namespace velnor::store {

// The rollout events of one rollout, in recording order, and each peer's
// latest event status (what the duplicate check of a report reads).
struct RolloutEventLog {
  std::vector<types::RolloutEvent> events;
  std::unordered_map<std::string, std::string> last_status;
};

// A stored rollout never changes: a change stores an edited copy, so a list
// takes the pointers under the store lock and copies the records after it.
using SharedRollout = std::shared_ptr<const types::Rollout>;
using RolloutMap = std::map<std::string, SharedRollout>;

struct RolloutsMemory {
  // Groups by id; stored records keep peer_count 0 (counted on reads).
  std::map<std::string, types::UpdateGroup> update_groups;
  std::map<std::string, std::set<std::string>> update_group_peers;
  RolloutMap rollouts;
  // Every rollout by creation time, oldest first, equal times in creation
  // order. Rollouts are never removed, so the entries stay valid.
  std::vector<RolloutMap::const_iterator> rollout_order;
  std::map<std::string, RolloutEventLog> rollout_events;
  int64_t rollout_events_next = 0;  // the last event id given out
};

// Counts the changes that can leave a live rollout's members without it: a
// member added, a rollout's move, a node map restored. The worker applies
// a rollout again only after the count moved (or at its full pass).
// Also marks the store's one rollout worker as started.
class RolloutChanges {
 public:
  void Bump() { count_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  // True for the first caller only.
  bool ClaimWorker() { return !worker_claimed_.exchange(true); }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> worker_claimed_{false};
};

// Per-store objects of this part, made with the store's hooks (so every
// store has its own unless the composition shares one on purpose).
struct RolloutsStoreHooks {
  std::shared_ptr<FanOut<types::UpdateEvent>> update_events = std::make_shared<FanOut<types::UpdateEvent>>();
  std::shared_ptr<RolloutChanges> rollout_changes = std::make_shared<RolloutChanges>();
};

class RolloutsPart : public StorePart {
 public:
  using Memory = RolloutsMemory;
  using Hooks = RolloutsStoreHooks;
  std::string_view name() const override { return "rollouts"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  // A restored node map may hold other rollout fields: the worker looks
  // at every live rollout again.
  void RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time now) const override
      REQUIRES(StoreMu(store));
};

}  // namespace velnor::store
