// Published services: the create/update request, the stored record and the
// API form, with the request's checks and the conversion from the stored
// form. A service maps a public host and path, served by the ingress agents,
// to a port on a mesh peer, a local-only host next to the ingress agent, or a
// host:port forward on the ingress agent's own host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/time.h"
#include "types/validation.h"

namespace velnor::types {

struct ServiceTarget {
  std::string type;  // "mesh_peer", "direct_host" or "local_forward"
  std::string peer_id;
  std::string ip;
  std::string host;
  std::string mesh_address_family;  // "auto", "ipv4", "ipv6" (mesh_peer only)
  int64_t port = 0;
  std::string local_forward;  // host:port on the ingress agent's host
};
VELNOR_JSON_SHARED(ServiceTarget,
            F("type", &ServiceTarget::type),
            F("peer_id", &ServiceTarget::peer_id, kOmitEmpty),
            F("ip", &ServiceTarget::ip, kOmitEmpty),
            F("host", &ServiceTarget::host, kOmitEmpty),
            F("mesh_address_family", &ServiceTarget::mesh_address_family, kOmitEmpty),
            F("port", &ServiceTarget::port),
            F("local_forward", &ServiceTarget::local_forward, kOmitEmpty))

struct ServiceProtection {
  std::string mode;  // "none", "session_acl", "password", "pin"; "" is "none"
  json::List<std::string> allowed_user_ids;
  json::List<std::string> allowed_team_ids;
  // Output: a secret is stored. Input: keep the stored secret.
  bool has_password_secret = false;
  bool has_pin_secret = false;
  bool clear = false;  // input only: drop the stored protection
};
VELNOR_JSON_SHARED(ServiceProtection,
            F("mode", &ServiceProtection::mode),
            F("allowed_user_ids", &ServiceProtection::allowed_user_ids, kOmitEmpty),
            F("allowed_team_ids", &ServiceProtection::allowed_team_ids, kOmitEmpty),
            F("has_password_secret", &ServiceProtection::has_password_secret, kOmitEmpty),
            F("has_pin_secret", &ServiceProtection::has_pin_secret, kOmitEmpty),
            F("clear", &ServiceProtection::clear, kOmitEmpty))

// Protection of one path of an http service. The plain secrets arrive in
// requests only; the hashes are kept in memory and rows, never in JSON.
struct PathProtectionRule {
  std::string id;
  std::string path;
  std::string path_match_type;
  std::string mode;
  std::string password_secret;
  std::string pin_secret;
  std::string password_hash;
  std::string pin_hash;
  json::List<std::string> allowed_user_ids;
  json::List<std::string> allowed_team_ids;
  bool has_password_secret = false;
  bool has_pin_secret = false;
  bool enabled = false;
};
VELNOR_JSON_SHARED(PathProtectionRule,
            F("id", &PathProtectionRule::id, kOmitEmpty),
            F("path", &PathProtectionRule::path),
            F("path_match_type", &PathProtectionRule::path_match_type, kOmitEmpty),
            F("mode", &PathProtectionRule::mode),
            F("password_secret", &PathProtectionRule::password_secret, kOmitEmpty),
            F("pin_secret", &PathProtectionRule::pin_secret, kOmitEmpty),
            F("password_hash", &PathProtectionRule::password_hash, kNeverWritten),
            F("pin_hash", &PathProtectionRule::pin_hash, kNeverWritten),
            F("allowed_user_ids", &PathProtectionRule::allowed_user_ids, kOmitEmpty),
            F("allowed_team_ids", &PathProtectionRule::allowed_team_ids, kOmitEmpty),
            F("has_password_secret", &PathProtectionRule::has_password_secret, kOmitEmpty),
            F("has_pin_secret", &PathProtectionRule::has_pin_secret, kOmitEmpty),
            F("enabled", &PathProtectionRule::enabled))

// One upstream of a load-balanced service.
struct Backend {
  std::string ip;
  int64_t port = 0;
  int64_t weight = 0;
  bool healthy = false;
};
VELNOR_JSON_SHARED(Backend,
            F("ip", &Backend::ip),
            F("port", &Backend::port),
            F("weight", &Backend::weight),
            F("healthy", &Backend::healthy))

// Body of the create and update calls.
struct ServiceRequest {
  std::string name;
  std::string mode;  // "http", "tcp", "udp", "tls"
  std::string upstream_protocol;
  std::string domain_id;
  std::string subdomain;
  bool is_apex = false;
  std::string public_host;
  std::string path;
  std::string path_match_type;
  bool enabled = false;
  ServiceTarget target;
  ServiceProtection protection;
  std::string password_secret;
  std::string pin_secret;
  json::List<PathProtectionRule> path_rules;
  std::string load_balance;
  json::List<Backend> backends;
  std::string sticky_cookie_name;
  int64_t dial_timeout = 0;
  int64_t response_header_timeout = 0;
  int64_t idle_conn_timeout = 0;
  int64_t max_request_body_size = 0;
  json::Map<std::string> set_request_headers;
  json::Map<std::string> set_response_headers;
  json::List<std::string> clear_response_headers;
  bool pass_host_header = false;
  bool rewrite_redirects = false;
  json::List<std::string> allowed_methods;
  json::List<std::string> allowed_content_types;
  json::List<std::string> suppressed_rules;
  int64_t rate_limit_per_second = 0;
  int64_t rate_limit_burst = 0;
  bool anomaly_enabled = false;
  json::List<std::string> country_allowlist;
  json::List<std::string> country_denylist;

  // Every problem in check order, or nullopt. Also sets upstream_protocol to
  // "http" for an http service that names none, so it changes the request:
  // not safe to call from two threads on one request.
  std::optional<ValidationErrors> Validate();
};
VELNOR_JSON_SHARED(ServiceRequest,
            F("name", &ServiceRequest::name),
            F("mode", &ServiceRequest::mode),
            F("upstream_protocol", &ServiceRequest::upstream_protocol, kOmitEmpty),
            F("domain_id", &ServiceRequest::domain_id, kOmitEmpty),
            F("subdomain", &ServiceRequest::subdomain, kOmitEmpty),
            F("is_apex", &ServiceRequest::is_apex, kOmitEmpty),
            F("public_host", &ServiceRequest::public_host, kOmitEmpty),
            F("path", &ServiceRequest::path, kOmitEmpty),
            F("path_match_type", &ServiceRequest::path_match_type, kOmitEmpty),
            F("enabled", &ServiceRequest::enabled),
            F("target", &ServiceRequest::target),
            F("protection", &ServiceRequest::protection),
            F("password_secret", &ServiceRequest::password_secret, kOmitEmpty),
            F("pin_secret", &ServiceRequest::pin_secret, kOmitEmpty),
            F("path_rules", &ServiceRequest::path_rules, kOmitEmpty),
            F("load_balance", &ServiceRequest::load_balance, kOmitEmpty),
            F("backends", &ServiceRequest::backends, kOmitEmpty),
            F("sticky_cookie_name", &ServiceRequest::sticky_cookie_name, kOmitEmpty),
            F("dial_timeout", &ServiceRequest::dial_timeout, kOmitEmpty),
            F("response_header_timeout", &ServiceRequest::response_header_timeout, kOmitEmpty),
            F("idle_conn_timeout", &ServiceRequest::idle_conn_timeout, kOmitEmpty),
            F("max_request_body_size", &ServiceRequest::max_request_body_size, kOmitEmpty),
            F("set_request_headers", &ServiceRequest::set_request_headers, kOmitEmpty),
            F("set_response_headers", &ServiceRequest::set_response_headers, kOmitEmpty),
            F("clear_response_headers", &ServiceRequest::clear_response_headers, kOmitEmpty),
            F("pass_host_header", &ServiceRequest::pass_host_header),
            F("rewrite_redirects", &ServiceRequest::rewrite_redirects),
            F("allowed_methods", &ServiceRequest::allowed_methods, kOmitEmpty),
            F("allowed_content_types", &ServiceRequest::allowed_content_types, kOmitEmpty),
            F("suppressed_rules", &ServiceRequest::suppressed_rules, kOmitEmpty),
            F("rate_limit_per_second", &ServiceRequest::rate_limit_per_second, kOmitEmpty),
            F("rate_limit_burst", &ServiceRequest::rate_limit_burst, kOmitEmpty),
            F("anomaly_enabled", &ServiceRequest::anomaly_enabled),
            F("country_allowlist", &ServiceRequest::country_allowlist, kOmitEmpty),
            F("country_denylist", &ServiceRequest::country_denylist, kOmitEmpty))

// A published service as the API returns it.
struct Service {
  std::string id;
  std::string name;
  std::string mode;
  std::string upstream_protocol;
  std::string domain_id;
  std::string subdomain;
  std::string public_host;
  std::string path;
  std::string path_match_type;
  bool enabled = false;
  std::string status;
  std::string status_message;
  Time status_checked;
  ServiceTarget target;
  ServiceProtection protection;
  json::List<PathProtectionRule> path_rules;
  std::string load_balance;
  json::List<Backend> backends;
  std::string sticky_cookie_name;
  int64_t dial_timeout = 0;
  int64_t response_header_timeout = 0;
  int64_t idle_conn_timeout = 0;
  int64_t max_request_body_size = 0;
  json::Map<std::string> set_request_headers;
  json::Map<std::string> set_response_headers;
  json::List<std::string> clear_response_headers;
  bool pass_host_header = false;
  bool rewrite_redirects = false;
  json::List<std::string> allowed_methods;
  json::List<std::string> allowed_content_types;
  json::List<std::string> suppressed_rules;
  int64_t rate_limit_per_second = 0;
  int64_t rate_limit_burst = 0;
  bool anomaly_enabled = false;
  json::List<std::string> country_allowlist;
  json::List<std::string> country_denylist;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(Service,
            F("id", &Service::id),
            F("name", &Service::name),
            F("mode", &Service::mode),
            F("upstream_protocol", &Service::upstream_protocol, kOmitEmpty),
            F("domain_id", &Service::domain_id, kOmitEmpty),
            F("subdomain", &Service::subdomain, kOmitEmpty),
            F("public_host", &Service::public_host, kOmitEmpty),
            F("path", &Service::path),
            F("path_match_type", &Service::path_match_type, kOmitEmpty),
            F("enabled", &Service::enabled),
            F("status", &Service::status),
            F("status_message", &Service::status_message, kOmitEmpty),
            F("status_checked", &Service::status_checked),
            F("target", &Service::target),
            F("protection", &Service::protection),
            F("path_rules", &Service::path_rules, kOmitEmpty),
            F("load_balance", &Service::load_balance, kOmitEmpty),
            F("backends", &Service::backends, kOmitEmpty),
            F("sticky_cookie_name", &Service::sticky_cookie_name, kOmitEmpty),
            F("dial_timeout", &Service::dial_timeout, kOmitEmpty),
            F("response_header_timeout", &Service::response_header_timeout, kOmitEmpty),
            F("idle_conn_timeout", &Service::idle_conn_timeout, kOmitEmpty),
            F("max_request_body_size", &Service::max_request_body_size, kOmitEmpty),
            F("set_request_headers", &Service::set_request_headers, kOmitEmpty),
            F("set_response_headers", &Service::set_response_headers, kOmitEmpty),
            F("clear_response_headers", &Service::clear_response_headers, kOmitEmpty),
            F("pass_host_header", &Service::pass_host_header),
            F("rewrite_redirects", &Service::rewrite_redirects),
            F("allowed_methods", &Service::allowed_methods, kOmitEmpty),
            F("allowed_content_types", &Service::allowed_content_types, kOmitEmpty),
            F("suppressed_rules", &Service::suppressed_rules, kOmitEmpty),
            F("rate_limit_per_second", &Service::rate_limit_per_second, kOmitEmpty),
            F("rate_limit_burst", &Service::rate_limit_burst, kOmitEmpty),
            F("anomaly_enabled", &Service::anomaly_enabled),
            F("country_allowlist", &Service::country_allowlist, kOmitEmpty),
            F("country_denylist", &Service::country_denylist, kOmitEmpty),
            F("created_at", &Service::created_at),
            F("updated_at", &Service::updated_at))

// The stored form of a published service (a services row; the services of
// the state snapshot).
struct ServiceRecord {
  std::string id;
  std::string name;
  std::string type;  // "http", "tcp", "udp", "tls-passthrough"; older rows "https"
  std::string public_host;
  std::string path;
  std::string domain_id;
  std::string subdomain;
  std::string target_peer_id;
  std::string mesh_address_family;
  std::string target_ip;  // or the target host name when no IP was given
  int64_t target_port = 0;
  std::string local_forward;
  std::string protocol;  // upstream protocol, lower case
  std::string protection_mode;
  std::string password_hash;
  std::string pin_hash;
  bool has_password_secret = false;
  bool has_pin_secret = false;
  json::List<std::string> allowed_user_ids;
  json::List<std::string> allowed_team_ids;
  std::string load_balance;
  json::List<Backend> backends;
  std::string sticky_cookie_name;
  int64_t dial_timeout = 0;
  int64_t response_header_timeout = 0;
  int64_t idle_conn_timeout = 0;
  int64_t max_request_body_size = 0;
  json::Map<std::string> set_request_headers;
  json::Map<std::string> set_response_headers;
  json::List<std::string> clear_response_headers;
  bool pass_host_header = false;
  bool rewrite_redirects = false;
  bool enabled = false;
  std::string status;
  std::string status_message;
  Time status_checked;
  Time created_at;
  Time updated_at;
  json::List<std::string> allowed_methods;
  json::List<std::string> allowed_content_types;
  json::List<std::string> suppressed_rules;
  int64_t rate_limit_per_second = 0;
  int64_t rate_limit_burst = 0;
  bool anomaly_enabled = false;
  json::List<std::string> country_allowlist;
  json::List<std::string> country_denylist;

  // The API form: target type, protection mode, mode and upstream protocol
  // derived from the stored fields, path "/" when none is stored, secrets
  // shown only as the has-flags. Lists and maps are copies; empty ones
  // become never-set. path_rules is left empty for the caller to fill.
  Service ToService() const;
};
VELNOR_JSON_SHARED(ServiceRecord,
            F("id", &ServiceRecord::id),
            F("name", &ServiceRecord::name),
            F("type", &ServiceRecord::type),
            F("public_host", &ServiceRecord::public_host),
            F("path", &ServiceRecord::path),
            F("domain_id", &ServiceRecord::domain_id),
            F("subdomain", &ServiceRecord::subdomain),
            F("target_peer_id", &ServiceRecord::target_peer_id),
            F("mesh_address_family", &ServiceRecord::mesh_address_family, kOmitEmpty),
            F("target_ip", &ServiceRecord::target_ip),
            F("target_port", &ServiceRecord::target_port),
            F("local_forward", &ServiceRecord::local_forward),
            F("protocol", &ServiceRecord::protocol),
            F("protection_mode", &ServiceRecord::protection_mode),
            F("password_hash", &ServiceRecord::password_hash, kNeverWritten),
            F("pin_hash", &ServiceRecord::pin_hash, kNeverWritten),
            F("has_password_secret", &ServiceRecord::has_password_secret, kOmitEmpty),
            F("has_pin_secret", &ServiceRecord::has_pin_secret, kOmitEmpty),
            F("allowed_user_ids", &ServiceRecord::allowed_user_ids),
            F("allowed_team_ids", &ServiceRecord::allowed_team_ids),
            F("load_balance", &ServiceRecord::load_balance, kOmitEmpty),
            F("backends", &ServiceRecord::backends, kOmitEmpty),
            F("sticky_cookie_name", &ServiceRecord::sticky_cookie_name, kOmitEmpty),
            F("dial_timeout", &ServiceRecord::dial_timeout, kOmitEmpty),
            F("response_header_timeout", &ServiceRecord::response_header_timeout, kOmitEmpty),
            F("idle_conn_timeout", &ServiceRecord::idle_conn_timeout, kOmitEmpty),
            F("max_request_body_size", &ServiceRecord::max_request_body_size, kOmitEmpty),
            F("set_request_headers", &ServiceRecord::set_request_headers, kOmitEmpty),
            F("set_response_headers", &ServiceRecord::set_response_headers, kOmitEmpty),
            F("clear_response_headers", &ServiceRecord::clear_response_headers, kOmitEmpty),
            F("pass_host_header", &ServiceRecord::pass_host_header),
            F("rewrite_redirects", &ServiceRecord::rewrite_redirects),
            F("enabled", &ServiceRecord::enabled),
            F("status", &ServiceRecord::status),
            F("status_message", &ServiceRecord::status_message),
            F("status_checked", &ServiceRecord::status_checked),
            F("created_at", &ServiceRecord::created_at),
            F("updated_at", &ServiceRecord::updated_at),
            F("allowed_methods", &ServiceRecord::allowed_methods, kOmitEmpty),
            F("allowed_content_types", &ServiceRecord::allowed_content_types, kOmitEmpty),
            F("suppressed_rules", &ServiceRecord::suppressed_rules, kOmitEmpty),
            F("rate_limit_per_second", &ServiceRecord::rate_limit_per_second, kOmitEmpty),
            F("rate_limit_burst", &ServiceRecord::rate_limit_burst, kOmitEmpty),
            F("anomaly_enabled", &ServiceRecord::anomaly_enabled),
            F("country_allowlist", &ServiceRecord::country_allowlist, kOmitEmpty),
            F("country_denylist", &ServiceRecord::country_denylist, kOmitEmpty))

// The narration memory of one published service's runtime status (table
// ingress_runtime_event_state; no JSON form).
struct IngressRuntimeEventState {
  std::string resource_id;
  std::string last_bucket;  // "" after a narrated return to active
  Time last_emitted_at;     // zero when unset
  Time last_transition;
  Time maintenance_at;  // zero when unset
  bool operator==(const IngressRuntimeEventState&) const = default;
};

// Trimmed and lower-cased: "auto", "ipv4" or "ipv6", else "".
std::string NormalizeServiceMeshAddressFamily(std::string_view family);
// True for a blank family or one NormalizeServiceMeshAddressFamily knows.
bool IsValidServiceMeshAddressFamily(std::string_view family);
// True when the trimmed text is a loopback, private, link-local unicast or
// link-local multicast address (IPv4-mapped forms as their IPv4 address).
bool IsSafeDirectTargetIP(std::string_view ip);
// True when the trimmed, lower-cased text is "localhost" or ends with
// ".localhost".
bool IsSafeDirectTargetHost(std::string_view host);

struct LocalForwardTarget {
  std::string host;
  int64_t port = 0;
};
// Splits "host:port" ("[v6]:port" for IPv6) of a local_forward target; the
// host must be a safe direct-target address or name and the port 1 to 65535.
// nullopt for anything else.
std::optional<LocalForwardTarget> ParseLocalForwardTarget(std::string_view text);

}  // namespace velnor::types
