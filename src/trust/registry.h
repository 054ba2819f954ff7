// The trust-health registry: how far the mesh has moved to the current
// certificate authorities.
//
// Agents report with each heartbeat which authority issued their mesh
// certificate, which authorities their bundle holds and which SSH CA
// rotation they pinned. The registry keeps the latest report of every node
// that has heartbeated since start (entries are never removed; nothing is
// stored), classifies each node against the current and previous mesh
// authority, builds the trust-health view, and turns conditions into
// monitoring events: nodes left on retired trust material, a grace window
// that ended with nodes still on the previous authority, silent nodes,
// setup keys running out, and direct pairs that no access rule relates.
// Alerts are remembered in memory, so a condition still true after a
// restart is reported again.
//
// Thread safety: one reader/writer lock guards the registry; every method
// may be called from any thread. The registry lock is always taken before
// any store lock and never held while a caller's function runs, except the
// agent-version function of Snapshot, which runs under the read lock (and
// may read the store: registry lock first, store lock second).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "types/agent.h"
#include "types/monitoring.h"

namespace velnor::trust {

inline constexpr std::string_view kStateCurrent = "current";
inline constexpr std::string_view kStateGrace = "grace";
inline constexpr std::string_view kStateStale = "stale";
inline constexpr std::string_view kStateUnknown = "unknown";

inline constexpr std::string_view kEventStaleNodes = "trust.stale_nodes";
inline constexpr std::string_view kEventGraceExpiry = "trust.grace_expiry_with_stale";
inline constexpr std::string_view kEventHeartbeatGap = "trust.heartbeat_gap";
inline constexpr std::string_view kEventSetupKeyExpiring = "setup_key.expiring";
inline constexpr std::string_view kEventNoActiveSetupKey = "setup_key.expired_no_active";
inline constexpr std::string_view kEventDirectPairNoPolicy = "mesh.direct_pair_no_policy";

// One setup key as the registry sees it.
struct SetupKeyHealth {
  std::string id;
  std::string name;
  std::string expires_at;  // RFC 3339, UTC, whole seconds; "" without expiry
  bool revoked = false;
  bool usable = false;
  int64_t days_remaining = 0;  // -1 without expiry
  bool in_warning_window = false;
};
VELNOR_JSON(SetupKeyHealth,
            F("id", &SetupKeyHealth::id),
            F("name", &SetupKeyHealth::name),
            F("expires_at", &SetupKeyHealth::expires_at, kOmitEmpty),
            F("revoked", &SetupKeyHealth::revoked),
            F("usable", &SetupKeyHealth::usable),
            F("days_remaining", &SetupKeyHealth::days_remaining),
            F("in_warning_window", &SetupKeyHealth::in_warning_window))

struct TrustHealthSummary {
  int64_t current = 0;
  int64_t grace = 0;
  int64_t stale = 0;
  int64_t unknown = 0;
};
VELNOR_JSON(TrustHealthSummary,
            F("current", &TrustHealthSummary::current),
            F("grace", &TrustHealthSummary::grace),
            F("stale", &TrustHealthSummary::stale),
            F("unknown", &TrustHealthSummary::unknown))

struct TrustHealthNode {
  std::string node_id;
  std::string name;
  std::string kind;
  std::string state;
  std::string cert_issuer_id;
  bool bundle_has_current_ca = false;
  int64_t sshca_pin_rotation_id = 0;
  bool sshca_pin_current = false;
  std::string reported_at;
  std::string agent_version;
};
VELNOR_JSON(TrustHealthNode,
            F("node_id", &TrustHealthNode::node_id),
            F("name", &TrustHealthNode::name),
            F("kind", &TrustHealthNode::kind, kOmitEmpty),
            F("state", &TrustHealthNode::state),
            F("cert_issuer_id", &TrustHealthNode::cert_issuer_id, kOmitEmpty),
            F("bundle_has_current_ca", &TrustHealthNode::bundle_has_current_ca),
            F("sshca_pin_rotation_id", &TrustHealthNode::sshca_pin_rotation_id),
            F("sshca_pin_current", &TrustHealthNode::sshca_pin_current),
            F("reported_at", &TrustHealthNode::reported_at, kOmitEmpty),
            F("agent_version", &TrustHealthNode::agent_version, kOmitEmpty))

// The body of the trust-health route.
struct TrustHealthResponse {
  std::string current_ca_id;
  std::string prev_ca_id;
  std::string prev_grace_until;
  int64_t sshca_rotation_id = 0;
  bool converged = false;
  TrustHealthSummary summary;
  json::List<TrustHealthNode> nodes = json::List<TrustHealthNode>::Empty();
  std::string sshca_key_id;
  int64_t ca_rotation_seq = 0;
  std::string trust_remediation_until;
  std::vector<SetupKeyHealth> setup_keys;
  bool setup_keys_empty = false;
  int64_t setup_key_days_remaining = 0;
};
VELNOR_JSON(TrustHealthResponse,
            F("current_ca_id", &TrustHealthResponse::current_ca_id, kOmitEmpty),
            F("prev_ca_id", &TrustHealthResponse::prev_ca_id, kOmitEmpty),
            F("prev_grace_until", &TrustHealthResponse::prev_grace_until, kOmitEmpty),
            F("sshca_rotation_id", &TrustHealthResponse::sshca_rotation_id),
            F("converged", &TrustHealthResponse::converged),
            F("summary", &TrustHealthResponse::summary),
            F("nodes", &TrustHealthResponse::nodes),
            F("sshca_key_id", &TrustHealthResponse::sshca_key_id, kOmitEmpty),
            F("ca_rotation_seq", &TrustHealthResponse::ca_rotation_seq),
            F("trust_remediation_until", &TrustHealthResponse::trust_remediation_until, kOmitEmpty),
            F("setup_keys", &TrustHealthResponse::setup_keys, kOmitEmpty),
            F("setup_keys_empty", &TrustHealthResponse::setup_keys_empty),
            F("setup_key_days_remaining", &TrustHealthResponse::setup_key_days_remaining))

// The latest heartbeat of one node.
struct TrustNodeReport {
  std::string node_id;
  std::optional<types::TrustHealthReport> report;  // absent: the heartbeat carried none
  Time seen_at;                                    // UTC
  std::string node_name;
  std::string kind;
};

// One setup key seen at now: revoked when revoked_at is set and before now;
// with an expiry, days_remaining is the hours to it divided by 24 (toward
// zero), usable when not revoked and the expiry is after now, in the
// warning window when usable and under 14 days remain; without one,
// days_remaining -1, usable unless revoked, never in the window. Use limits
// are not considered. Zero times mean "not set".
SetupKeyHealth ProjectSetupKeyHealth(std::string_view id, std::string_view name, Time expires_at, Time revoked_at,
                                     Time now);

// "unknown" without an entry, a report or a current CA id; "stale" when the
// bundle lacks the current CA; "current" when it also issued the
// certificate; "grace" when the previous CA (not empty) issued it and now is
// before its grace end; else "stale". Exact byte comparisons.
std::string_view ClassifyTrustNode(const TrustNodeReport* entry, std::string_view current_ca_id,
                                   std::string_view prev_ca_id, Time prev_grace_until, Time now);

// An operator event with the actor "system" and its console route
// (types::NewMonitoringEvent). The monitoring feed adds the id and the time
// when it records it.
types::MonitoringEvent NewTrustEvent(std::string_view type, std::string_view severity, std::string_view resource,
                                     std::string_view detail);

class TrustHealthRegistry {
 public:
  // clock reads now for every rule; it must outlive the registry.
  explicit TrustHealthRegistry(const Clock* clock = &SystemClock());

  // Records a heartbeat of node_id (trimmed; blank is ignored). The report
  // replaces the last one even when absent; name and kind are kept from
  // earlier heartbeats when given empty. seen_at becomes now.
  void Ingest(std::string_view node_id, const types::TrustHealthReport* report, std::string_view node_name,
              std::string_view kind);

  // The authorities the nodes are measured against (ids trimmed).
  void SetCAState(std::string_view current_ca_id, std::string_view prev_ca_id, Time prev_grace_until,
                  int64_t sshca_rotation_id);
  void SetSSHCAKeyID(std::string_view key_id);
  void SetEpochState(int64_t ca_rotation_seq, Time trust_remediation_until);
  // Replaces the setup-key list; an empty list counts as received.
  void SetSetupKeys(std::vector<SetupKeyHealth> keys);

  // The view. agent_version, when given, names a node's agent version; it
  // runs under the read lock.
  TrustHealthResponse Snapshot(const std::function<std::string(std::string_view node_id)>& agent_version = {}) const;

  // The events the conditions call for now, in order (stale nodes, grace
  // expiry, heartbeat gaps, expiring keys, no usable key), each reported
  // once per episode. The caller records them, after the lock is released.
  std::vector<types::MonitoringEvent> EvaluateAlerts();

  // A direct route between a and b (ids trimmed; blank, equal ids or no
  // sink are ignored). At most once per pair every 6 hours (armed before
  // the test), and only when related, if given, answers false for the pair
  // in byte order, sink gets "mesh.direct_pair_no_policy". related and
  // sink run without the lock.
  void ObserveDirectPair(std::string_view a, std::string_view b,
                         const std::function<bool(std::string_view low, std::string_view high)>& related,
                         const std::function<void(const types::MonitoringEvent&)>& sink);

 private:
  std::string NameLocked(const std::string& id) const;

  const Clock* clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, TrustNodeReport, std::less<>> reports_;
  std::string current_ca_id_;
  std::string prev_ca_id_;
  Time prev_grace_until_;
  int64_t sshca_rotation_ = 0;
  std::string sshca_key_id_;
  int64_t ca_rotation_seq_ = 0;
  Time trust_remediation_until_;
  std::optional<std::vector<SetupKeyHealth>> setup_keys_;
  bool last_no_active_fired_ = false;
  std::set<std::string> expiring_fired_;
  std::optional<std::set<std::string>> last_alert_stale_set_;
  bool last_grace_expiry_fired_ = false;
  std::map<std::string, Time> pair_cooldowns_;
  std::set<std::string> gap_episodes_;
};

}  // namespace velnor::trust
