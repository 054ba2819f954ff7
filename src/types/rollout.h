// Update groups, rollouts, their per-peer events and update events: the
// records of staged agent updates, with the rules every layer shares (the
// strategy and window forms, the rollout state machine, what an agent's
// report means for a rollout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// A named set of peers that rollouts target, with a default policy that is
// stored and shown but not taken over by rollouts.
struct UpdateGroup {
  std::string id;  // "updgrp_" and 32 lowercase hex digits
  std::string name;
  std::string description;
  std::string default_strategy;
  std::string default_window;
  std::string default_pinned_version;
  int64_t peer_count = 0;  // computed on every read
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(UpdateGroup,
            F("id", &UpdateGroup::id),
            F("name", &UpdateGroup::name),
            F("description", &UpdateGroup::description),
            F("default_strategy", &UpdateGroup::default_strategy),
            F("default_window", &UpdateGroup::default_window),
            F("default_pinned_version", &UpdateGroup::default_pinned_version),
            F("peer_count", &UpdateGroup::peer_count),
            F("created_at", &UpdateGroup::created_at),
            F("updated_at", &UpdateGroup::updated_at))

inline constexpr std::string_view kRolloutPending = "pending";
inline constexpr std::string_view kRolloutActive = "active";
inline constexpr std::string_view kRolloutPaused = "paused";
inline constexpr std::string_view kRolloutCompleted = "completed";
inline constexpr std::string_view kRolloutAborted = "aborted";
inline constexpr std::string_view kRolloutRolledBack = "rolled_back";

// One operator action: bring every peer of one group to a target version.
struct Rollout {
  std::string id;  // "roll_" and 32 lowercase hex digits
  std::string group_id;
  std::string group_name;
  std::string target_version;
  std::string target_strategy;
  std::string target_window;
  std::string target_pinned_version;
  std::string status;
  bool dry_run = false;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  std::optional<Time> paused_at;
  std::optional<Time> rolled_back_at;
  std::string rollback_target_version;
  int64_t total_peers = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t in_progress = 0;
  int64_t pending_count = 0;
  int64_t skipped = 0;
  int64_t rolled_back_count = 0;
  std::string created_by;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(Rollout,
            F("id", &Rollout::id),
            F("group_id", &Rollout::group_id),
            F("group_name", &Rollout::group_name),
            F("target_version", &Rollout::target_version),
            F("target_strategy", &Rollout::target_strategy),
            F("target_window", &Rollout::target_window),
            F("target_pinned_version", &Rollout::target_pinned_version),
            F("status", &Rollout::status),
            F("dry_run", &Rollout::dry_run),
            F("started_at", &Rollout::started_at, kOmitEmpty),
            F("completed_at", &Rollout::completed_at, kOmitEmpty),
            F("paused_at", &Rollout::paused_at, kOmitEmpty),
            F("rolled_back_at", &Rollout::rolled_back_at, kOmitEmpty),
            F("rollback_target_version", &Rollout::rollback_target_version, kOmitEmpty),
            F("total_peers", &Rollout::total_peers),
            F("succeeded", &Rollout::succeeded),
            F("failed", &Rollout::failed),
            F("in_progress", &Rollout::in_progress),
            F("pending", &Rollout::pending_count),
            F("skipped", &Rollout::skipped),
            F("rolled_back", &Rollout::rolled_back_count),
            F("created_by", &Rollout::created_by),
            F("created_at", &Rollout::created_at),
            F("updated_at", &Rollout::updated_at))

// What one peer did in one rollout.
struct RolloutEvent {
  int64_t id = 0;
  std::string rollout_id;
  std::string peer_id;
  std::string from_version;
  std::string to_version;
  std::string status;  // "success", "failed", "skipped", "rolled_back" or "in_progress"
  std::string detail;
  Time timestamp;
};
VELNOR_JSON_SHARED(RolloutEvent,
            F("id", &RolloutEvent::id),
            F("rollout_id", &RolloutEvent::rollout_id),
            F("peer_id", &RolloutEvent::peer_id),
            F("from_version", &RolloutEvent::from_version),
            F("to_version", &RolloutEvent::to_version),
            F("status", &RolloutEvent::status),
            F("detail", &RolloutEvent::detail),
            F("timestamp", &RolloutEvent::timestamp))

// A change announced to live listeners: a node's settings, an agent's
// report, or a rollout's move. The timestamp is RFC 3339 in UTC with whole
// seconds.
struct UpdateEvent {
  std::string peer_id;
  std::string from_version;
  std::string to_version;
  std::string status;
  std::string detail;
  std::string timestamp;
  std::string rollout_id;
  std::string rollout_status;
  std::string rollout_target;
  std::string rollout_group;
};
VELNOR_JSON_SHARED(UpdateEvent,
            F("peer_id", &UpdateEvent::peer_id),
            F("from_version", &UpdateEvent::from_version, kOmitEmpty),
            F("to_version", &UpdateEvent::to_version, kOmitEmpty),
            F("status", &UpdateEvent::status),
            F("detail", &UpdateEvent::detail, kOmitEmpty),
            F("timestamp", &UpdateEvent::timestamp),
            F("rollout_id", &UpdateEvent::rollout_id, kOmitEmpty),
            F("rollout_status", &UpdateEvent::rollout_status, kOmitEmpty),
            F("rollout_target", &UpdateEvent::rollout_target, kOmitEmpty),
            F("rollout_group", &UpdateEvent::rollout_group, kOmitEmpty))

// The defaults of a node row: switch off, "manual", "02:00-04:00".
inline constexpr std::string_view kDefaultAutoUpdateStrategy = "manual";
inline constexpr std::string_view kDefaultAutoUpdateWindow = "02:00-04:00";

// "manual", "staged", "immediate" or "scheduled" as given (exact case);
// anything else, the empty text included, is "manual".
std::string NormalizeAutoUpdateStrategy(std::string_view strategy);

// The window without blanks and tabs around it: empty stays empty (any
// time); "HH:MM-HH:MM" with hours 00-23 and minutes 00-59 is kept (the two
// times are not compared, so a window may cross midnight); anything else is
// "02:00-04:00".
std::string NormalizeAutoUpdateWindow(std::string_view window);

// "pending", "active" and "paused": a group has at most one such rollout.
bool IsLiveRolloutStatus(std::string_view status);
// Whether the state machine has the edge from -> to. The edges into
// "rolled_back" belong to the roll-back; every other edge to a move.
bool RolloutEdgeAllowed(std::string_view from, std::string_view to);

// prefix followed by 32 lowercase hex digits of 16 secure random bytes.
Result<std::string> NewRandomID(std::string_view prefix);

// The rollout event an agent's reported status stands for: "success",
// "failed" and "rolled_back" as they are, "skipped" for "dry_run" and every
// "skipped_..." status, "in_progress" for everything else.
std::string_view RolloutEventStatusForReport(std::string_view reported);
// "success", "failed", "skipped" and "rolled_back": a peer's last event in
// a rollout.
bool IsFinalRolloutEventStatus(std::string_view status);

// t in UTC as RFC 3339 with whole seconds (an update event's timestamp).
std::string UpdateEventTime(const Time& t);

}  // namespace velnor::types
