// The store operations of staged updates: update groups and their members,
// rollouts and their state machine, the worker's steps, per-peer rollout
// events with the progress counters, the nodes' auto-update settings and
// reports, and the update-event fan-out.
//
// Every operation chooses its path by the store's mode. With PostgreSQL the
// tables update_groups, update_group_peers, rollouts, rollout_events and
// nodes hold everything and no store lock is taken; each statement runs
// under the 30-second deadline. Without it groups, memberships, rollouts
// and events live in the memory state (lost at restart) and the node fields
// in the memory node map (saved with the snapshot), all under the store
// lock.
//
// Each check and the write it guards are one step: a conditional statement
// or one transaction with PostgreSQL, one hold of the store lock without
// it. Audit entries (written only while the side store is open) and update
// events follow after the write, outside the store lock; a failed audit
// write never fails an operation. Node-record writes without PostgreSQL
// raise the change signal, so the snapshot saves them within a second.
//
// Errors: refusals carry this subsystem's own texts; a database failure is
// marked with ErrRolloutStoreFailure and its text, after the operation's
// prefix, comes from the driver (for logs, never for clients); a value the
// database cannot hold is marked types::ErrUnstorableValue instead. All
// operations are thread-safe; the caller holds no store lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fanout.h"
#include "base/time.h"
#include "store/parts/rollouts_part.h"
#include "types/node.h"
#include "types/rollout.h"

namespace velnor::store {

class HybridStore;

// The identity of a database failure (test with Is()).
extern const Error ErrRolloutStoreFailure;

// Who acted and from where, as the audit log records it.
struct AuditSource {
  std::string actor;
  std::string address;
};

// ---------------------------------------------------------- update groups

// Creates a group: the name trimmed (blank: "update group name is
// required"), strategy and window normalised, the pin as given. A name
// another group has (exact comparison) fails with "update group %q already
// exists". Audited "update_group.created". The group has peer_count 0.
Result<types::UpdateGroup> CreateUpdateGroup(HybridStore& store, std::string_view name, std::string_view description,
                                             std::string_view strategy, std::string_view window,
                                             std::string_view pinned_version, const AuditSource& who);
// "update group %s not found" for an unknown id. peer_count is counted now.
Result<types::UpdateGroup> GetUpdateGroup(HybridStore& store, std::string_view id);
// Every group with its member count, by name (byte order without
// PostgreSQL, the database's collation with it); empty is [].
Result<std::vector<types::UpdateGroup>> ListUpdateGroups(HybridStore& store);
// Replaces name (untrimmed, may be empty), description, strategy, window
// (normalised) and pin; created_at stays. "update group %s not found", or
// "update group %q already exists" for another group's name. Audited
// "update_group.updated" with the new name.
Result<types::UpdateGroup> UpdateUpdateGroup(HybridStore& store, std::string_view id, std::string_view name,
                                             std::string_view description, std::string_view strategy,
                                             std::string_view window, std::string_view pinned_version,
                                             const AuditSource& who);
// Deletes a group and its memberships. A live rollout of the group refuses
// ("update group %s has an active rollout; abort it first" without
// PostgreSQL, "update group %s has %d active rollout(s); abort them first"
// with it); with PostgreSQL finished rollouts keep their group
// (ErrUpdateGroupHasRollouts). An unknown id is no error. Audited
// "update_group.deleted" either way.
extern const Error ErrUpdateGroupHasRollouts;
Status DeleteUpdateGroup(HybridStore& store, std::string_view id, const AuditSource& who);
// Adds a member (again: no error, audited again). The group must exist
// ("update group %s not found"); with PostgreSQL the node too
// ("add peer to update group: node %s not found").
Status AddPeerToUpdateGroup(HybridStore& store, std::string_view group_id, std::string_view peer_id,
                            const AuditSource& who);
// Removes a member; a missing group or membership is no error.
Status RemovePeerFromUpdateGroup(HybridStore& store, std::string_view group_id, std::string_view peer_id,
                                 const AuditSource& who);
// Member ids: with PostgreSQL in the order they were added, without it in
// byte order. An unknown group has none.
Result<std::vector<std::string>> ListUpdateGroupPeers(HybridStore& store, std::string_view group_id);

// --------------------------------------------------------------- rollouts

struct RolloutTargets {
  std::string version;
  std::string strategy;  // normalised by the creation
  std::string window;    // normalised by the creation
  std::string pinned_version;
  bool dry_run = false;
};

// Creates a pending rollout of a group with total_peers and pending_count
// set to its member count. Errors: "rollout group_id is required",
// "rollout target_version is required", "get group for rollout: update
// group %s not found", and "group %s already has an active rollout (%s);
// abort it first" (the check and the insert are one step, so of two racing
// creations one fails so). Audited "rollout.started".
Result<types::Rollout> CreateRollout(HybridStore& store, std::string_view group_id, const RolloutTargets& targets,
                                     const AuditSource& who);
// "rollout %s not found" for an unknown id.
Result<types::Rollout> GetRollout(HybridStore& store, std::string_view id);
// The newest-created rollouts, at most limit (0 or less: 50); empty is [].
Result<std::vector<types::Rollout>> ListRollouts(HybridStore& store, int64_t limit);
// The active or paused rollout changed last, or none.
Result<std::optional<types::Rollout>> GetActiveRollout(HybridStore& store);
// A live rollout of the group, or none.
Result<std::optional<types::Rollout>> GetActiveRolloutForGroup(HybridStore& store, std::string_view group_id);

// Moves a rollout along an edge of the state machine (never into
// "rolled_back"), setting the time of the move ("active": started_at,
// "paused": paused_at, "completed" and "aborted": completed_at) and
// updated_at; the check of the current status and the write are one step.
// "aborted" also clears the rollout from the nodes that carry it. Errors:
// "rollout %s not found", "invalid rollout transition: %s -> %s". Audited
// "rollout.<to>" with "from=<previous>"; announced "rollout_<to>".
Status TransitionRollout(HybridStore& store, std::string_view id, std::string_view to, const AuditSource& who);
// Pausing a paused rollout and resuming an active one succeed and change
// nothing. Errors: "cannot pause rollout in status %s", "cannot resume
// rollout in status %s", "rollout %s is already terminal (status=%s)".
Status PauseRollout(HybridStore& store, std::string_view id, const AuditSource& who);
Status ResumeRollout(HybridStore& store, std::string_view id, const AuditSource& who);
Status AbortRollout(HybridStore& store, std::string_view id, const AuditSource& who);
// Sends an active or paused rollout's group members to version (status
// "rolled_back", strategy "immediate") and ends the rollout, in one step.
// A rolled-back rollout succeeds unchanged. Errors: "cannot rollback
// rollout in status %s", "rollback target_version is required". Audited
// "rollout.rolled_back" with "to=%s peers=%d"; announced
// "rollout_rolled_back".
Status RollbackRollout(HybridStore& store, std::string_view id, std::string_view version, const AuditSource& who);

// The worker's write: the rollout's id, status "active", target version,
// strategy and dry-run flag into its group's members, only while the
// rollout is still active (checked with the write), only where a node does
// not carry it yet, and never over another live rollout a node carries.
// Members are written in batches of batch_size (each its own check and
// write; 0: the mode's own size), so no single step holds the store lock
// or the rows for long. With PostgreSQL the batches commit without waiting
// for the disk and a last durable commit flushes them all before the
// return.
// Returns how many nodes were written (0 for a rollout that is not
// active). Errors: "rollout %s not found" (memory mode), the database
// failure.
Result<int64_t> ApplyRolloutToPeers(HybridStore& store, std::string_view id, int64_t batch_size = 0);

// The change count the worker watches (RolloutChanges).
uint64_t RolloutChangeCount(HybridStore& store);
// True for the first caller only: a store has one rollout worker.
bool ClaimRolloutWorker(HybridStore& store);

// ---------------------------------------------------------- rollout events

// Turns an agent's report into at most one event of the node's current
// rollout: none when the node names no live rollout, when its latest event
// there is final or has the same status; the check and the recording are
// one step. Reports nothing.
void AppendRolloutEventForResult(HybridStore& store, std::string_view node_id, std::string_view reported,
                                 std::string_view detail);
// Records an event and moves the rollout's counters: the status's counter
// up by one; a final status lowers pending (never below 0) and, after an
// "in_progress" of the same peer, in_progress; "in_progress" leaves
// pending alone. Fails only with PostgreSQL (the insert; a rollout or node
// that does not exist). Without PostgreSQL an event of an unknown rollout
// is kept and moves nothing. Announced with the rollout's state.
Status RecordRolloutEvent(HybridStore& store, std::string_view rollout_id, std::string_view peer_id,
                          std::string_view from_version, std::string_view to_version, std::string_view status,
                          std::string_view detail);
// A rollout's events, newest first, at most limit (0 or less: 200); an
// unknown rollout has none ([]).
Result<std::vector<types::RolloutEvent>> ListRolloutEvents(HybridStore& store, std::string_view rollout_id,
                                                           int64_t limit);

// ------------------------------------------------------ node auto-update

struct NodeAutoUpdateConfig {
  bool enabled = false;
  std::string strategy = std::string(types::kDefaultAutoUpdateStrategy);
  std::string window = std::string(types::kDefaultAutoUpdateWindow);
  std::string pinned_version;
  std::string last_update_status;
  std::optional<Time> last_update_at;
};

// Stores the switch, the normalised strategy and window and the pin.
// Without PostgreSQL an unknown node fails with "node %s not found"; with
// it an unknown node changes nothing and is no error. Audited
// "peer.auto_update.config_changed" and announced "config_changed" in both
// modes.
Status UpdateNodeAutoUpdateConfig(HybridStore& store, std::string_view node_id, bool enabled,
                                  std::string_view strategy, std::string_view window,
                                  std::string_view pinned_version, const AuditSource& who);
// The node's six settings; an unknown node gives the defaults. With
// PostgreSQL a NULL strategy or window reads as its default; a failed read
// is an error (ErrRolloutStoreFailure).
Result<NodeAutoUpdateConfig> GetNodeAutoUpdateConfig(HybridStore& store, std::string_view node_id);
// The settings as a node record carries them (what the read above gives
// for that record, so a heartbeat that holds the record reads nothing).
NodeAutoUpdateConfig AutoUpdateConfigOf(const types::Node& node);
// Records an agent's report: last_update_at now and the status as given
// (unknown node: "node %s not found" without PostgreSQL, no error with it),
// audited "peer.auto_update.result" as "agent", announced "result_<status>",
// then handed to the rollout's progress.
Status RecordNodeUpdateResult(HybridStore& store, std::string_view node_id, std::string_view status,
                              std::string_view detail);

// ------------------------------------------------------------ update events

using UpdateEventSubscription = FanOut<types::UpdateEvent>::Subscription;
inline constexpr size_t kUpdateEventQueueSize = 16;

// A subscription to the store's update events with a queue of 16.
UpdateEventSubscription SubscribeUpdateEvents(HybridStore& store);
// Announces event without waiting (an empty timestamp becomes now). The
// caller holds no store lock.
void PublishUpdateEvent(HybridStore& store, types::UpdateEvent event);

}  // namespace velnor::store
