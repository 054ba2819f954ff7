// Browser SSH sessions to nodes: the API bodies, the session, the stored
// policy of who may reach which node as which OS user, pinned host keys and
// the status of the coordinator's gateway key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// Session states: a session begins "starting", is "active" while its SSH
// connection is open and ends "closed", "failed" or "expired".
inline constexpr std::string_view kRemoteSSHStatusStarting = "starting";
inline constexpr std::string_view kRemoteSSHStatusActive = "active";
inline constexpr std::string_view kRemoteSSHStatusClosed = "closed";
inline constexpr std::string_view kRemoteSSHStatusFailed = "failed";
inline constexpr std::string_view kRemoteSSHStatusExpired = "expired";

// Host key pin states.
inline constexpr std::string_view kHostKeyStatusTrusted = "trusted";
inline constexpr std::string_view kHostKeyStatusApprovalRequired = "approval_required";

// Body of a request to open a browser SSH session.
struct RemoteSSHCreateRequest {
  std::string node_id;
  std::string username;        // OS user
  std::string address_family;  // "auto", "ipv4", "ipv6" or an alias
  int64_t rows = 0;
  int64_t cols = 0;
};
VELNOR_JSON_SHARED(RemoteSSHCreateRequest,
            F("node_id", &RemoteSSHCreateRequest::node_id),
            F("username", &RemoteSSHCreateRequest::username),
            F("address_family", &RemoteSSHCreateRequest::address_family, kOmitEmpty),
            F("rows", &RemoteSSHCreateRequest::rows, kOmitEmpty),
            F("cols", &RemoteSSHCreateRequest::cols, kOmitEmpty))

// Keystrokes or a terminal resize sent to a session.
struct RemoteSSHInputRequest {
  std::string data;
  int64_t rows = 0;
  int64_t cols = 0;
};
VELNOR_JSON_SHARED(RemoteSSHInputRequest,
            F("data", &RemoteSSHInputRequest::data, kOmitEmpty),
            F("rows", &RemoteSSHInputRequest::rows, kOmitEmpty),
            F("cols", &RemoteSSHInputRequest::cols, kOmitEmpty))

// Body of a request to close a session.
struct RemoteSSHCloseRequest {
  std::string reason;
};
VELNOR_JSON_SHARED(RemoteSSHCloseRequest, F("reason", &RemoteSSHCloseRequest::reason, kOmitEmpty))

// One browser SSH session.
struct RemoteSSHSession {
  std::string id;
  std::string node_id;
  std::string node_name;
  std::string username;
  std::string requested_by;
  std::string address_family;
  std::string status;  // kRemoteSSHStatus*
  std::string error;
  Time created_at;
  Time updated_at;
  Time last_activity_at;
  Time expires_at;
  std::string cert_fingerprint;  // of the short-lived SSH user certificate
  uint64_t cert_serial = 0;
  Time cert_expires_at;
  std::string cert_line;  // the certificate itself; never in JSON
};
VELNOR_JSON_SHARED(RemoteSSHSession,
            F("id", &RemoteSSHSession::id),
            F("node_id", &RemoteSSHSession::node_id),
            F("node_name", &RemoteSSHSession::node_name, kOmitEmpty),
            F("username", &RemoteSSHSession::username),
            F("requested_by", &RemoteSSHSession::requested_by, kOmitEmpty),
            F("address_family", &RemoteSSHSession::address_family, kOmitEmpty),
            F("status", &RemoteSSHSession::status),
            F("error", &RemoteSSHSession::error, kOmitEmpty),
            F("created_at", &RemoteSSHSession::created_at),
            F("updated_at", &RemoteSSHSession::updated_at),
            F("last_activity_at", &RemoteSSHSession::last_activity_at),
            F("expires_at", &RemoteSSHSession::expires_at),
            F("cert_fingerprint", &RemoteSSHSession::cert_fingerprint, kOmitEmpty),
            F("cert_serial", &RemoteSSHSession::cert_serial, kOmitEmpty),
            F("cert_expires_at", &RemoteSSHSession::cert_expires_at),
            F("cert_line", &RemoteSSHSession::cert_line, kNeverWritten))

// Reply to a session request.
struct RemoteSSHCreateResponse {
  RemoteSSHSession session;
};
VELNOR_JSON_SHARED(RemoteSSHCreateResponse, F("session", &RemoteSSHCreateResponse::session))

// The coordinator's SSH gateway key and which nodes trust it.
struct RemoteSSHGatewayKeyStatus {
  std::string public_key;  // public key line
  std::string fingerprint;
  Time created_at;
  bool rotation_required = false;
  json::List<std::string> acknowledged_node_ids;  // nodes that report the key
  json::List<std::string> pending_node_ids;       // nodes that do not yet
  json::List<std::string> unsupported_node_ids;   // agents that cannot use it
};
VELNOR_JSON_SHARED(RemoteSSHGatewayKeyStatus,
            F("public_key", &RemoteSSHGatewayKeyStatus::public_key, kOmitEmpty),
            F("fingerprint", &RemoteSSHGatewayKeyStatus::fingerprint, kOmitEmpty),
            F("created_at", &RemoteSSHGatewayKeyStatus::created_at),
            F("rotation_required", &RemoteSSHGatewayKeyStatus::rotation_required, kOmitEmpty),
            F("acknowledged_node_ids", &RemoteSSHGatewayKeyStatus::acknowledged_node_ids, kOmitEmpty),
            F("pending_node_ids", &RemoteSSHGatewayKeyStatus::pending_node_ids, kOmitEmpty),
            F("unsupported_node_ids", &RemoteSSHGatewayKeyStatus::unsupported_node_ids, kOmitEmpty))

// The pinned SSH host key of one node, with a changed key waiting for
// approval.
struct RemoteSSHHostKeyPin {
  std::string node_id;
  std::string host_key;  // host key line
  std::string fingerprint;
  Time first_seen_at;
  Time last_seen_at;
  Time approved_at;
  std::string approved_by;
  std::string pending_host_key;
  std::string pending_fingerprint;
  Time pending_at;
  std::string status;  // kHostKeyStatus*
};
VELNOR_JSON_SHARED(RemoteSSHHostKeyPin,
            F("node_id", &RemoteSSHHostKeyPin::node_id),
            F("host_key", &RemoteSSHHostKeyPin::host_key, kOmitEmpty),
            F("fingerprint", &RemoteSSHHostKeyPin::fingerprint, kOmitEmpty),
            F("first_seen_at", &RemoteSSHHostKeyPin::first_seen_at),
            F("last_seen_at", &RemoteSSHHostKeyPin::last_seen_at),
            F("approved_at", &RemoteSSHHostKeyPin::approved_at),
            F("approved_by", &RemoteSSHHostKeyPin::approved_by, kOmitEmpty),
            F("pending_host_key", &RemoteSSHHostKeyPin::pending_host_key, kOmitEmpty),
            F("pending_fingerprint", &RemoteSSHHostKeyPin::pending_fingerprint, kOmitEmpty),
            F("pending_at", &RemoteSSHHostKeyPin::pending_at),
            F("status", &RemoteSSHHostKeyPin::status, kOmitEmpty))

// Who may open browser SSH sessions to which nodes, as which OS users
// (stored in the configuration table).
struct RemoteSSHPolicy {
  bool allow_supervisor_bypass = false;
  bool require_peer_team_membership = false;  // operator must share a team with the node
  json::List<std::string> allowed_user_ids;
  json::List<std::string> allowed_team_ids;
  json::List<std::string> allowed_node_ids;  // empty for all
  json::List<std::string> disabled_node_ids;
  json::List<std::string> allowed_os_usernames;
  json::Map<json::List<std::string>> user_os_usernames;  // per user id
  json::Map<json::List<std::string>> team_os_usernames;  // per team id
  int64_t max_concurrent_sessions = 0;
  int64_t max_sessions_per_operator = 0;
  int64_t max_sessions_per_peer = 0;
  int64_t idle_timeout_seconds = 0;
  int64_t orphan_timeout_seconds = 0;  // a session whose browser went away
  bool gateway_key_rotation_required = false;
  bool root_os_username_seeded = false;  // root was added once
};
VELNOR_JSON_SHARED(RemoteSSHPolicy,
            F("allow_supervisor_bypass", &RemoteSSHPolicy::allow_supervisor_bypass),
            F("require_peer_team_membership", &RemoteSSHPolicy::require_peer_team_membership),
            F("allowed_user_ids", &RemoteSSHPolicy::allowed_user_ids, kOmitEmpty),
            F("allowed_team_ids", &RemoteSSHPolicy::allowed_team_ids, kOmitEmpty),
            F("allowed_node_ids", &RemoteSSHPolicy::allowed_node_ids, kOmitEmpty),
            F("disabled_node_ids", &RemoteSSHPolicy::disabled_node_ids, kOmitEmpty),
            F("allowed_os_usernames", &RemoteSSHPolicy::allowed_os_usernames, kOmitEmpty),
            F("user_os_usernames", &RemoteSSHPolicy::user_os_usernames, kOmitEmpty),
            F("team_os_usernames", &RemoteSSHPolicy::team_os_usernames, kOmitEmpty),
            F("max_concurrent_sessions", &RemoteSSHPolicy::max_concurrent_sessions, kOmitEmpty),
            F("max_sessions_per_operator", &RemoteSSHPolicy::max_sessions_per_operator, kOmitEmpty),
            F("max_sessions_per_peer", &RemoteSSHPolicy::max_sessions_per_peer, kOmitEmpty),
            F("idle_timeout_seconds", &RemoteSSHPolicy::idle_timeout_seconds, kOmitEmpty),
            F("orphan_timeout_seconds", &RemoteSSHPolicy::orphan_timeout_seconds, kOmitEmpty),
            F("gateway_key_rotation_required", &RemoteSSHPolicy::gateway_key_rotation_required, kOmitEmpty),
            F("root_os_username_seeded", &RemoteSSHPolicy::root_os_username_seeded, kOmitEmpty))

// The remote SSH policy as the API returns it.
struct RemoteSSHPolicyResponse {
  RemoteSSHPolicy policy;
  json::List<RemoteSSHHostKeyPin> host_keys;
  std::optional<RemoteSSHGatewayKeyStatus> gateway_key;
  json::Map<json::List<std::string>> node_usernames;  // OS user names per node
  bool require_supervisor_approval = false;
};
VELNOR_JSON_SHARED(RemoteSSHPolicyResponse,
            F("policy", &RemoteSSHPolicyResponse::policy),
            F("host_keys", &RemoteSSHPolicyResponse::host_keys, kOmitEmpty),
            F("gateway_key", &RemoteSSHPolicyResponse::gateway_key, kOmitEmpty),
            F("node_usernames", &RemoteSSHPolicyResponse::node_usernames, kOmitEmpty),
            F("require_supervisor_approval", &RemoteSSHPolicyResponse::require_supervisor_approval))

}  // namespace velnor::types
