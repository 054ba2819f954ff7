// Relay records and the bodies of the relay protocol (registration,
// heartbeat, certificate renewal) that relays speak with the coordinator.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// Kind of a relay command.
using RelayCommandType = std::string;

// Moves the agent in `agent_id` to the relay at `target` (empty target: its
// relay is being removed).
inline constexpr std::string_view kRelayCommandRedirect = "redirect";

// A registered relay server (a row of the relays table).
struct Relay {
  std::string id;  // "relay-<n>"
  std::string name;
  std::string public_addr;  // host:port at which nodes reach the relay
  std::string http_addr;
  std::string region;
  Time last_seen;  // last heartbeat
  int64_t connections = 0;
  int64_t max_connections = 0;
  int64_t datagrams_ps = 0;
  bool healthy = false;  // result of the last health check
  std::string version;
  std::string secret;  // shared secret; handed over once at registration
  int64_t uptime_sec = 0;
  int64_t bytes_in_total = 0;
  int64_t bytes_out_total = 0;
  int64_t handshakes_total = 0;
  double p95_ms = 0;
  double p99_ms = 0;
  bool is_system = false;  // cannot be removed
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(Relay,
            F("id", &Relay::id),
            F("name", &Relay::name),
            F("public_addr", &Relay::public_addr),
            F("http_addr", &Relay::http_addr),
            F("region", &Relay::region),
            F("last_seen", &Relay::last_seen),
            F("connections", &Relay::connections),
            F("max_connections", &Relay::max_connections),
            F("datagrams_per_second", &Relay::datagrams_ps),
            F("healthy", &Relay::healthy),
            F("version", &Relay::version),
            F("secret", &Relay::secret, kNeverWritten),
            F("uptime_seconds", &Relay::uptime_sec),
            F("bytes_in_total", &Relay::bytes_in_total),
            F("bytes_out_total", &Relay::bytes_out_total),
            F("handshakes_total", &Relay::handshakes_total),
            F("p95_ms", &Relay::p95_ms),
            F("p99_ms", &Relay::p99_ms),
            F("is_system", &Relay::is_system),
            F("created_at", &Relay::created_at),
            F("updated_at", &Relay::updated_at))

// A one-time relay registration token.
struct RelayToken {
  std::string id;  // "rtoken-<creation time in Unix nanoseconds>"
  std::string name;
  std::string secret;       // plain token, known only right after creation
  std::string secret_hash;  // lower-case hex SHA-256 of the plain token
  std::string region;
  int64_t max_connections = 0;
  Time expires_at;
  bool consumed = false;
  Time consumed_at;
  Time created_at;
};
VELNOR_JSON_SHARED(RelayToken,
            F("id", &RelayToken::id),
            F("name", &RelayToken::name),
            F("secret", &RelayToken::secret, kNeverWritten),
            F("secret_hash", &RelayToken::secret_hash),
            F("region", &RelayToken::region),
            F("max_connections", &RelayToken::max_connections),
            F("expires_at", &RelayToken::expires_at),
            F("consumed", &RelayToken::consumed),
            F("consumed_at", &RelayToken::consumed_at),
            F("created_at", &RelayToken::created_at))

// A command queued for a relay, handed out once with its next heartbeat.
struct RelayCommand {
  RelayCommandType type;
  std::string agent_id;
  std::string target;
};
VELNOR_JSON_SHARED(RelayCommand,
            F("type", &RelayCommand::type),
            F("agent_id", &RelayCommand::agent_id),
            F("target", &RelayCommand::target))

// Activity of one node on one relay since the relay's last report.
struct RelayPeerActivity {
  std::string relay_id;
  std::string peer_node_id;
  Time first_seen;
  Time last_seen;
  int64_t total_connects = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int64_t last_latency_ms = 0;
};
VELNOR_JSON_SHARED(RelayPeerActivity,
            F("relay_id", &RelayPeerActivity::relay_id),
            F("peer_node_id", &RelayPeerActivity::peer_node_id),
            F("first_seen", &RelayPeerActivity::first_seen),
            F("last_seen", &RelayPeerActivity::last_seen),
            F("total_connects", &RelayPeerActivity::total_connects),
            F("bytes_in", &RelayPeerActivity::bytes_in),
            F("bytes_out", &RelayPeerActivity::bytes_out),
            F("last_latency_ms", &RelayPeerActivity::last_latency_ms))

// Body of a relay's heartbeat.
struct RelayHeartbeatRequest {
  std::string relay_id;
  std::string version;
  int64_t connections = 0;
  int64_t max_conn = 0;
  int64_t datagrams_ps = 0;
  int64_t uptime_sec = 0;
  std::string public_addr;
  std::string http_addr;
  json::List<RelayPeerActivity> peer_activities;
  int64_t bytes_in_total = 0;
  int64_t bytes_out_total = 0;
  int64_t handshakes_total = 0;
  double p95_ms = 0;
  double p99_ms = 0;
};
VELNOR_JSON_SHARED(RelayHeartbeatRequest,
            F("relay_id", &RelayHeartbeatRequest::relay_id),
            F("version", &RelayHeartbeatRequest::version),
            F("connections", &RelayHeartbeatRequest::connections),
            F("max_connections", &RelayHeartbeatRequest::max_conn),
            F("datagrams_per_second", &RelayHeartbeatRequest::datagrams_ps),
            F("uptime_sec", &RelayHeartbeatRequest::uptime_sec),
            F("public_addr", &RelayHeartbeatRequest::public_addr),
            F("http_addr", &RelayHeartbeatRequest::http_addr, kOmitEmpty),
            F("peer_activities", &RelayHeartbeatRequest::peer_activities, kOmitEmpty),
            F("bytes_in_total", &RelayHeartbeatRequest::bytes_in_total, kOmitEmpty),
            F("bytes_out_total", &RelayHeartbeatRequest::bytes_out_total, kOmitEmpty),
            F("handshakes_total", &RelayHeartbeatRequest::handshakes_total, kOmitEmpty),
            F("p95_ms", &RelayHeartbeatRequest::p95_ms, kOmitEmpty),
            F("p99_ms", &RelayHeartbeatRequest::p99_ms, kOmitEmpty))

// Reply to a relay's heartbeat. "commands" is always written: null when no
// list was set, [] for a set empty list.
struct RelayHeartbeatResponse {
  json::List<RelayCommand> commands;
  std::string mesh_ca_cert;  // PEM
};
VELNOR_JSON_SHARED(RelayHeartbeatResponse,
            F("commands", &RelayHeartbeatResponse::commands),
            F("mesh_ca_cert", &RelayHeartbeatResponse::mesh_ca_cert, kOmitEmpty))

// Body with which a relay registers (with a token, or again with its id).
struct RelayRegisterRequest {
  std::string token;
  std::string relay_id;
  std::string name;
  std::string public_addr;
  std::string region;
  int64_t max_connections = 0;
  std::string version;
};
VELNOR_JSON_SHARED(RelayRegisterRequest,
            F("token", &RelayRegisterRequest::token, kOmitEmpty),
            F("relay_id", &RelayRegisterRequest::relay_id, kOmitEmpty),
            F("name", &RelayRegisterRequest::name, kOmitEmpty),
            F("public_addr", &RelayRegisterRequest::public_addr),
            F("region", &RelayRegisterRequest::region),
            F("max_connections", &RelayRegisterRequest::max_connections),
            F("version", &RelayRegisterRequest::version))

// Reply to a registration; the only place the relay's secret is written.
struct RelayRegisterResponse {
  std::string relay_id;
  std::string relay_secret;
};
VELNOR_JSON_SHARED(RelayRegisterResponse,
            F("relay_id", &RelayRegisterResponse::relay_id),
            F("relay_secret", &RelayRegisterResponse::relay_secret))

// Body of a relay's certificate renewal.
struct RelayRenewCertRequest {
  std::string relay_id;
};
VELNOR_JSON_SHARED(RelayRenewCertRequest, F("relay_id", &RelayRenewCertRequest::relay_id))

// Reply to a certificate renewal; every member is PEM.
struct RelayRenewCertResponse {
  std::string ca_cert;
  std::string ca_cert_prev;  // previous authority during a rotation
  std::string cert;
  std::string key;
};
VELNOR_JSON_SHARED(RelayRenewCertResponse,
            F("ca_cert", &RelayRenewCertResponse::ca_cert),
            F("ca_cert_prev", &RelayRenewCertResponse::ca_cert_prev, kOmitEmpty),
            F("cert", &RelayRenewCertResponse::cert),
            F("key", &RelayRenewCertResponse::key))

// The relays assigned to a node: the one to use first and fall-backs in order.
struct RelayAssignResponse {
  Relay primary;
  json::List<Relay> backups;
};
VELNOR_JSON_SHARED(RelayAssignResponse,
            F("primary", &RelayAssignResponse::primary),
            F("backups", &RelayAssignResponse::backups))

}  // namespace velnor::types
