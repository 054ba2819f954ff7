// The ingress configuration document that ingress agents pull, its summary
// and the agents' per-node feed, built from records already read (one read
// of each kind per request, never one per service); and the API view of a
// service with its runtime and readiness status and its protection summary.
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "ingress/settings.h"
#include "types/domain.h"
#include "types/ingress_service.h"
#include "types/node.h"

namespace velnor::ingress {

// One route entry: a service, or one enabled path rule of it.
struct IngressResource {
  std::string id;
  std::string bridge_service_id;
  std::string name;
  std::string public_host;
  std::string path;
  std::string path_match_type;
  std::string target_ip;
  int64_t target_port = 0;
  std::string target_peer_id;
  std::string mesh_address_family;
  std::string local_forward;
  std::string type;
  std::string protocol;
  bool pass_host_header = false;
  bool rewrite_redirects = false;
  std::string protection_mode;
  std::string password_hash;
  std::string pin_hash;
  json::List<std::string> allowed_user_ids;
  json::List<std::string> allowed_team_ids;
  std::string load_balance;
  json::List<types::Backend> backends;
  std::string sticky_cookie_name;
  int64_t dial_timeout = 0;
  int64_t response_header_timeout = 0;
  int64_t idle_conn_timeout = 0;
  int64_t max_request_body_size = 0;
  json::Map<std::string> set_request_headers;
  json::Map<std::string> set_response_headers;
  json::List<std::string> clear_response_headers;
  Time updated_at;
  json::List<std::string> allowed_methods;  // null when none
  json::List<std::string> allowed_content_types;
  json::List<std::string> suppressed_rules;
  int64_t rate_limit_per_second = 0;
  int64_t rate_limit_burst = 0;
  bool anomaly_enabled = false;
  json::List<std::string> country_allowlist;
  json::List<std::string> country_denylist;
};
VELNOR_JSON(IngressResource,
            F("id", &IngressResource::id),
            F("bridge_service_id", &IngressResource::bridge_service_id, kOmitEmpty),
            F("name", &IngressResource::name),
            F("public_host", &IngressResource::public_host),
            F("path", &IngressResource::path),
            F("path_match_type", &IngressResource::path_match_type, kOmitEmpty),
            F("target_ip", &IngressResource::target_ip),
            F("target_port", &IngressResource::target_port),
            F("target_peer_id", &IngressResource::target_peer_id),
            F("mesh_address_family", &IngressResource::mesh_address_family, kOmitEmpty),
            F("local_forward", &IngressResource::local_forward),
            F("type", &IngressResource::type),
            F("protocol", &IngressResource::protocol),
            F("pass_host_header", &IngressResource::pass_host_header),
            F("rewrite_redirects", &IngressResource::rewrite_redirects),
            F("protection_mode", &IngressResource::protection_mode),
            F("password_hash", &IngressResource::password_hash, kOmitEmpty),
            F("pin_hash", &IngressResource::pin_hash, kOmitEmpty),
            F("allowed_user_ids", &IngressResource::allowed_user_ids),
            F("allowed_team_ids", &IngressResource::allowed_team_ids),
            F("load_balance", &IngressResource::load_balance, kOmitEmpty),
            F("backends", &IngressResource::backends, kOmitEmpty),
            F("sticky_cookie_name", &IngressResource::sticky_cookie_name, kOmitEmpty),
            F("dial_timeout", &IngressResource::dial_timeout, kOmitEmpty),
            F("response_header_timeout", &IngressResource::response_header_timeout, kOmitEmpty),
            F("idle_conn_timeout", &IngressResource::idle_conn_timeout, kOmitEmpty),
            F("max_request_body_size", &IngressResource::max_request_body_size, kOmitEmpty),
            F("set_request_headers", &IngressResource::set_request_headers, kOmitEmpty),
            F("set_response_headers", &IngressResource::set_response_headers, kOmitEmpty),
            F("clear_response_headers", &IngressResource::clear_response_headers, kOmitEmpty),
            F("updated_at", &IngressResource::updated_at),
            F("allowed_methods", &IngressResource::allowed_methods),
            F("allowed_content_types", &IngressResource::allowed_content_types),
            F("suppressed_rules", &IngressResource::suppressed_rules),
            F("rate_limit_per_second", &IngressResource::rate_limit_per_second),
            F("rate_limit_burst", &IngressResource::rate_limit_burst),
            F("anomaly_enabled", &IngressResource::anomaly_enabled),
            F("country_allowlist", &IngressResource::country_allowlist),
            F("country_denylist", &IngressResource::country_denylist))

struct IngressConfigResponse {
  Time updated_at;
  json::List<IngressResource> services = json::List<IngressResource>::Empty();
  json::List<std::string> public_addresses;
  std::string acme_challenge_type;
  std::string cert_watch_interval;
  bool cert_hot_reload_enabled = false;
  bool acme_eab_configured = false;
};
VELNOR_JSON(IngressConfigResponse,
            F("updated_at", &IngressConfigResponse::updated_at),
            F("services", &IngressConfigResponse::services),
            F("public_addresses", &IngressConfigResponse::public_addresses, kOmitEmpty),
            F("acme_challenge_type", &IngressConfigResponse::acme_challenge_type, kOmitEmpty),
            F("cert_watch_interval", &IngressConfigResponse::cert_watch_interval, kOmitEmpty),
            F("cert_hot_reload_enabled", &IngressConfigResponse::cert_hot_reload_enabled),
            F("acme_eab_configured", &IngressConfigResponse::acme_eab_configured))

struct Endpoint {
  std::string host;
  int64_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

using NodeIndex = std::map<std::string, types::Node, std::less<>>;
using RulesByService = std::map<std::string, std::vector<types::PathProtectionRule>, std::less<>>;

// "host:port" ("[v6]:port"), host and port trimmed and non-empty, port 1 to
// 65535 in decimal; nullopt otherwise.
std::optional<Endpoint> ParseLocalForwardEndpoint(std::string_view text);
// The node's address for the family: "auto" IPv4 else IPv6, "ipv6" the
// usable IPv6 only, anything else IPv4; "" when none fits.
std::string ResolveMeshPeerAddress(std::string_view family, const types::Node& n);
// Full document: local forward, else the target peer's address (no
// fall-back to the stored IP), else the target IP.
std::optional<Endpoint> ResolveIngressEndpoint(const NodeIndex& nodes, const types::ServiceRecord& s);
// Agent feed: local forward, else the target IP, else the peer's address,
// else "127.0.0.1"; no target only without peer and IP.
std::optional<Endpoint> ResolveAgentIngressEndpoint(const NodeIndex& nodes, const types::ServiceRecord& s);
// The service's entry and one per enabled rule; none when the resolver
// finds no target. agent: the feed's resolver and stripping.
std::vector<IngressResource> BuildIngressResources(const NodeIndex& nodes,
                                                   const std::vector<types::PathProtectionRule>& rules,
                                                   const types::ServiceRecord& s, bool agent);

// What one document is built from.
struct DocumentInputs {
  std::vector<types::ServiceRecord> services;  // in store order
  NodeIndex nodes;
  std::map<std::string, types::Domain, std::less<>> domains;  // by id
  RulesByService rules;
};
// GET "/v1/ingress/config": enabled services with a public host whose
// domain (if any) is ready, with the settings fields.
IngressConfigResponse BuildIngressConfigDocument(const DocumentInputs& in, const IngressConfig& cfg,
                                                 std::string_view public_addresses_setting);
// The same from inputs the caller gives up: their texts and lists move
// into the entries instead of being copied (in.services is left emptied).
IngressConfigResponse BuildIngressConfigDocument(DocumentInputs&& in, const IngressConfig& cfg,
                                                 std::string_view public_addresses_setting);
// The settings fields alone.
IngressConfigResponse BuildIngressConfigSummary(const IngressConfig& cfg, std::string_view public_addresses_setting);
// The agent feed of the given services (a node's, or all): enabled, a
// published host's domain ready; mesh targets left for the agent.
IngressConfigResponse BuildAgentFeed(const DocumentInputs& in);
IngressConfigResponse BuildAgentFeed(DocumentInputs&& in);

// Runtime status words as the console reads them.
void NormalizeServiceRuntimeStatus(types::Service* s);
// The API view: the record's view, its rules, the runtime status and the
// pending-domain or pending-certificate overlay (domain: the service's
// domain when it names one that exists).
types::Service BuildServiceResponse(const types::ServiceRecord& r, const std::vector<types::PathProtectionRule>& rules,
                                    const types::Domain* domain, const std::vector<types::Certificate>& certs,
                                    Time now);
// "mode=... password=... pin=... users=[...] teams=[...] rules=[...]",
// independent of list and rule order.
std::string ProtectionSummary(const std::vector<types::PathProtectionRule>& rules, const types::ServiceRecord& s);

}  // namespace velnor::ingress
