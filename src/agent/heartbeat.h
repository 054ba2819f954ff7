// "/v1/heartbeat": an enrolled agent reports what it is and receives its
// whole current configuration. Every effect goes through a function value
// that the composition fills once before serving (api/agent_wiring.cc);
// an absent value makes its step a no-op, except the recording one, which
// is required. The handler keeps no state; requests run concurrently.
//
// Only a node token heartbeats, and only for its own node: an operator or
// API token holding the "heartbeat" scope cannot report for a node and so
// cannot receive that node's renewed certificate and key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "auth/logger.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/http.h"
#include "types/agent.h"
#include "types/node.h"
#include "types/node_registry.h"

namespace velnor::agent {

struct HeartbeatRequest {
  std::string id;
  json::List<std::string> endpoints;
  std::string e2e_public_key;
  bool renew_cert = false;
  std::string kind;
  std::string os;
  std::string env;
  std::string agent_version;
  std::optional<types::NodeStats> stats;
  std::optional<types::NodeInventory> inventory;
  json::List<types::AgentCommandResult> command_results;
  std::optional<types::TrustHealthReport> trust_health;
  std::string host_fingerprint;
};
VELNOR_JSON(HeartbeatRequest, F("id", &HeartbeatRequest::id), F("endpoints", &HeartbeatRequest::endpoints),
            F("e2e_public_key", &HeartbeatRequest::e2e_public_key),
            F("renew_cert", &HeartbeatRequest::renew_cert, kOmitEmpty),
            F("kind", &HeartbeatRequest::kind, kOmitEmpty), F("os", &HeartbeatRequest::os, kOmitEmpty),
            F("env", &HeartbeatRequest::env, kOmitEmpty),
            F("agent_version", &HeartbeatRequest::agent_version, kOmitEmpty),
            F("stats", &HeartbeatRequest::stats, kOmitEmpty),
            F("inventory", &HeartbeatRequest::inventory, kOmitEmpty),
            F("command_results", &HeartbeatRequest::command_results, kOmitEmpty),
            F("trust_health", &HeartbeatRequest::trust_health, kOmitEmpty),
            F("host_fingerprint", &HeartbeatRequest::host_fingerprint, kOmitEmpty))

// The node record as agents see it in the heartbeat reply (times as text).
struct HeartbeatNode {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string registered_at;
  std::string last_seen;
  json::List<std::string> endpoints;
  std::string e2e_public_key;
  std::string kind;
  bool is_exit_node = false;
  bool can_be_exit_node = false;
  std::string selected_exit_node_id;
  std::string os;
  std::string env;
  std::string agent_version;
  std::shared_ptr<const types::NodeStats> stats;
  std::string host_fingerprint;
  std::string host_fingerprint_first_seen;
  std::string host_fingerprint_changed_at;
  bool auto_update_enabled = false;
  std::string auto_update_strategy;
  std::string auto_update_window;
  std::string pinned_version;
  std::string last_update_at;
  std::string last_update_status;
  std::string current_rollout_id;
  std::string current_rollout_status;
  std::string rollout_target_version;
  bool rollout_dry_run = false;
  // The stored record the view was built from, when the callback that built
  // it had one; never serialised. Later callbacks of the same heartbeat read
  // it instead of asking the store again.
  std::shared_ptr<const types::Node> stored;
  // The host fingerprint as the recording read it with its write, when it
  // did; never serialised. The handler then does not read it again.
  std::optional<types::HostFingerprint> recorded_fingerprint;
};

// The view of a stored node: times to the second, no fingerprint, update
// or rollout keys.
HeartbeatNode HeartbeatNodeView(const types::Node& node);

struct AutoUpdateAgentConfig {
  bool enabled = false;
  std::string strategy;
  std::string window;
  std::string pinned_version;
  std::string current_version;
  std::string last_update_at;
  std::string last_update_status;
  std::string current_rollout_id;
  std::string current_rollout_status;
  std::string rollout_target_version;
  bool rollout_dry_run = false;
};
VELNOR_JSON(AutoUpdateAgentConfig, F("enabled", &AutoUpdateAgentConfig::enabled),
            F("strategy", &AutoUpdateAgentConfig::strategy),
            F("window", &AutoUpdateAgentConfig::window, kOmitEmpty),
            F("pinned_version", &AutoUpdateAgentConfig::pinned_version, kOmitEmpty),
            F("current_version", &AutoUpdateAgentConfig::current_version, kOmitEmpty),
            F("last_update_at", &AutoUpdateAgentConfig::last_update_at, kOmitEmpty),
            F("last_update_status", &AutoUpdateAgentConfig::last_update_status, kOmitEmpty),
            F("current_rollout_id", &AutoUpdateAgentConfig::current_rollout_id, kOmitEmpty),
            F("current_rollout_status", &AutoUpdateAgentConfig::current_rollout_status, kOmitEmpty),
            F("rollout_target_version", &AutoUpdateAgentConfig::rollout_target_version, kOmitEmpty),
            F("rollout_dry_run", &AutoUpdateAgentConfig::rollout_dry_run, kOmitEmpty))

struct HeartbeatResponse {
  HeartbeatNode node;
  std::string mesh_ca_cert;
  std::string mesh_cert;
  std::string mesh_key;
  json::List<types::AgentCommand> commands;
  std::optional<types::RemoteSSHAgentConfig> remote_ssh;
  std::optional<types::RouterLANExitAgentConfig> router_lan_exit;
  std::optional<types::PeerExposureAgentConfig> exposure;
  bool masquerade = false;
  std::string sshca_pubkey;
  int64_t sshca_rotation_id = 0;
  std::string renew_refused_reason;
  std::optional<AutoUpdateAgentConfig> auto_update;
};

// The reply's JSON text (compact, "<", ">", "&" escaped, no line feed).
Result<std::string> EncodeHeartbeatResponse(const HeartbeatResponse& resp);

// "node identity public key mismatch" (types::ErrNodeIdentityMismatch).
using HeartbeatRecordFunc = std::function<Result<HeartbeatNode>(
    const Context& ctx, std::string_view node_id, const std::vector<std::string>& endpoints,
    std::string_view e2e_public_key, std::string_view os, std::string_view env, std::string_view agent_version,
    const std::optional<types::NodeStats>& stats, const std::optional<types::NodeInventory>& inventory)>;

struct NodeCert {
  std::string cert;
  std::string key;
  std::string ca_cert;
};

struct NodeTokenExpiry {
  Time issued_at;
  Time expires_at;
  Time grace_until;
};

struct HeartbeatHandler {
  HeartbeatRecordFunc update_heartbeat;
  std::function<Result<bool>(const Context&, std::string_view node_id, std::string_view fingerprint)>
      update_host_fingerprint;
  // current, first, changed-at.
  std::function<Result<std::tuple<std::string, std::string, Time>>(const Context&, std::string_view node_id)>
      get_host_fingerprint;
  std::function<Result<NodeTokenExpiry>(const Context&, std::string_view node_id)> check_node_token_expiry;
  // The record is the node as this heartbeat stored it, or null.
  std::function<std::optional<HeartbeatNode>(const Context&, std::string_view node_id, std::string_view kind,
                                             const types::Node* recorded)>
      update_node_kind;
  HeartbeatRecordFunc update_heartbeat_wrapper;  // used instead of update_heartbeat when set
  std::function<Result<NodeCert>(std::string_view node_id, std::string_view mesh_ip)> issue_node_cert;
  std::function<Result<NodeCert>(std::string_view node_id, std::string_view mesh_ip, std::string_view mesh_ipv6)>
      issue_node_cert_with_mesh_ipv6;
  std::function<bool()> is_ca_ready;
  std::shared_ptr<auth::Logger> logger;
  std::function<void()> metrics_heartbeat_inc;
  std::function<std::vector<types::AgentCommand>(std::string_view node_id)> command_provider;
  std::function<void(std::string_view node_id, const std::vector<types::AgentCommandResult>&)>
      command_result_handler;
  std::function<std::optional<types::RemoteSSHAgentConfig>(std::string_view node_id)> remote_ssh_config_provider;
  std::function<std::optional<types::RouterLANExitAgentConfig>(std::string_view node_id)> router_lan_exit_provider;
  std::function<std::optional<types::PeerExposureAgentConfig>(std::string_view node_id, const types::Node* recorded)>
      exposure_config_provider;
  std::function<bool()> exit_node_masquerade_provider;
  std::function<std::string()> sshca_pubkey;
  std::function<int64_t()> sshca_rotation_id;
  std::function<std::string()> get_current_mesh_ca_cert;
  std::function<std::optional<AutoUpdateAgentConfig>(std::string_view node_id, const types::Node* recorded)>
      auto_update_provider;
  std::function<void(std::string_view node_id, const types::TrustHealthReport* report, const types::Node* recorded)>
      trust_health_ingest;
  std::function<int64_t()> current_ca_rotation_seq;
  std::function<std::optional<int64_t>(std::string_view node_id)> node_token_mint_seq;
  std::function<bool()> trust_remediation_active;
  const Clock* clock = &SystemClock();

  void Handle(core::http::ResponseWriter& w, core::http::Request& r) const;
  // Why a renewal for node_id is refused ("" when it may go ahead).
  std::string renewalBlockedByEpoch(std::string_view node_id) const;
};

// The endpoints without blank and unroutable entries, in order.
std::vector<std::string> NormalizeHeartbeatEndpoints(const std::vector<std::string>& endpoints);
// One endpoint trimmed, or "" when blank or unroutable.
std::string NormalizeHeartbeatEndpoint(std::string_view endpoint);
// An address that peers cannot reach: blank host or port, unspecified,
// loopback, link-local, or in the container bridge 172.17.0.0/16.
bool EndpointHostUnroutable(std::string_view address);

}  // namespace velnor::agent
