// Access-policy records: ACL rules, managed firewall rules, host bans,
// quarantine entries and remediation orders, the access document a peer
// downloads, and the console's connectivity view of a node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "types/node.h"

namespace velnor::types {

// A mesh access rule between groups or addresses.
struct ACLRule {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  // Team ids or "peer:<node id>".
  json::List<std::string> source_groups;
  // Team ids, "peer:<node id>" or "resource:<LAN resource id>".
  json::List<std::string> dest_groups;
  std::string protocol;
  std::string ports;
  std::string action;
  bool bidirectional = false;
  std::string source;
  std::string destination;
  Time updated_at;
};
VELNOR_JSON_SHARED(ACLRule,
            F("id", &ACLRule::id),
            F("name", &ACLRule::name),
            F("description", &ACLRule::description, kOmitEmpty),
            F("enabled", &ACLRule::enabled),
            F("source_groups", &ACLRule::source_groups),
            F("destination_groups", &ACLRule::dest_groups),
            F("protocol", &ACLRule::protocol),
            F("ports", &ACLRule::ports),
            F("action", &ACLRule::action),
            F("bidirectional", &ACLRule::bidirectional),
            F("source", &ACLRule::source, kOmitEmpty),
            F("destination", &ACLRule::destination, kOmitEmpty),
            F("updated_at", &ACLRule::updated_at))

// A managed firewall rule that agents install.
struct FirewallRule {
  std::string id;
  std::string name;
  std::string direction;
  std::string action;
  std::string protocol;
  std::string source;
  std::string destination;
  std::string ports;
  std::string interface;
  int64_t priority = 0;
  bool enabled = false;
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(FirewallRule,
            F("id", &FirewallRule::id),
            F("name", &FirewallRule::name),
            F("direction", &FirewallRule::direction),
            F("action", &FirewallRule::action),
            F("protocol", &FirewallRule::protocol),
            F("source", &FirewallRule::source),
            F("destination", &FirewallRule::destination),
            F("ports", &FirewallRule::ports),
            F("interface", &FirewallRule::interface),
            F("priority", &FirewallRule::priority),
            F("enabled", &FirewallRule::enabled),
            F("created_at", &FirewallRule::created_at),
            F("updated_at", &FirewallRule::updated_at))

// The body of a PUT on an ACL rule: an absent key or null keeps the stored
// value. dest_groups is an older name of destination_groups.
struct ACLUpdateRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> source;
  std::optional<std::string> destination;
  std::optional<std::vector<std::string>> source_groups;
  std::optional<std::vector<std::string>> destination_groups;
  std::optional<std::vector<std::string>> dest_groups;
  std::optional<std::string> protocol;
  std::optional<std::string> ports;
  std::optional<std::string> action;
  std::optional<bool> bidirectional;
  std::optional<bool> enabled;
};
VELNOR_JSON_SHARED(ACLUpdateRequest,
            F("name", &ACLUpdateRequest::name),
            F("description", &ACLUpdateRequest::description),
            F("source", &ACLUpdateRequest::source),
            F("destination", &ACLUpdateRequest::destination),
            F("source_groups", &ACLUpdateRequest::source_groups),
            F("destination_groups", &ACLUpdateRequest::destination_groups),
            F("dest_groups", &ACLUpdateRequest::dest_groups),
            F("protocol", &ACLUpdateRequest::protocol),
            F("ports", &ACLUpdateRequest::ports),
            F("action", &ACLUpdateRequest::action),
            F("bidirectional", &ACLUpdateRequest::bidirectional),
            F("enabled", &ACLUpdateRequest::enabled))

// "/v1/acls/sync" for callers without a node token: every rule, the newest
// update among them and whether there is no rule at all.
struct ACLSyncResponse {
  Time updated_at;
  json::List<ACLRule> rules;
  bool open_mesh = false;
};
VELNOR_JSON_SHARED(ACLSyncResponse,
            F("updated_at", &ACLSyncResponse::updated_at),
            F("rules", &ACLSyncResponse::rules),
            F("open_mesh", &ACLSyncResponse::open_mesh, kOmitEmpty))

// "/v1/firewall-rules/sync": the enabled rules and the newest update of
// every rule (the zero time without any).
struct FirewallSyncResponse {
  Time updated_at;
  json::List<FirewallRule> rules;
};
VELNOR_JSON_SHARED(FirewallSyncResponse,
            F("updated_at", &FirewallSyncResponse::updated_at),
            F("rules", &FirewallSyncResponse::rules))

// The body of POST "/v1/firewall-bans".
struct FirewallBanRequest {
  std::string ip;
  int64_t duration_seconds = 0;  // 0 or less: 600
  std::string reason;            // empty: "manual"
};
VELNOR_JSON_SHARED(FirewallBanRequest,
            F("ip", &FirewallBanRequest::ip),
            F("duration_seconds", &FirewallBanRequest::duration_seconds),
            F("reason", &FirewallBanRequest::reason, kOmitEmpty))

// One element of a host ban set, as the ban manager reports it. The JSON
// keys are the field names.
struct BanEntry {
  std::string ip;
  Duration duration;  // zero when unknown
  std::string jail;   // the ban set: "f2b_bans" or "f2b_bans6"
  Time banned_at;     // the time of listing when unknown
  Time expires_at;    // zero when unknown
};
VELNOR_JSON_SHARED(BanEntry,
            F("IP", &BanEntry::ip),
            F("Duration", &BanEntry::duration),
            F("Jail", &BanEntry::jail),
            F("BannedAt", &BanEntry::banned_at),
            F("ExpiresAt", &BanEntry::expires_at))

// A contained mesh peer: every access document denies it until expires_at
// (the zero time: no expiry).
struct QuarantineEntry {
  std::string peer_id;
  std::string mesh_ip;
  std::string reason;
  Time created_at;
  Time expires_at;
  std::string source_event;
  Time delivered_at;  // the latest containment delivery; zero when none
};
VELNOR_JSON_SHARED(QuarantineEntry,
            F("peer_id", &QuarantineEntry::peer_id),
            F("mesh_ip", &QuarantineEntry::mesh_ip, kOmitEmpty),
            F("reason", &QuarantineEntry::reason),
            F("created_at", &QuarantineEntry::created_at),
            F("expires_at", &QuarantineEntry::expires_at),
            F("source_event", &QuarantineEntry::source_event, kOmitEmpty),
            F("delivered_at", &QuarantineEntry::delivered_at))

// Whom a remediation order acts on.
struct RemediationSubject {
  std::string ip;
  std::string peer_id;
  std::string node_id;
};
VELNOR_JSON_SHARED(RemediationSubject,
            F("ip", &RemediationSubject::ip, kOmitEmpty),
            F("peer_id", &RemediationSubject::peer_id, kOmitEmpty),
            F("node_id", &RemediationSubject::node_id, kOmitEmpty))

// An order of the WAF management or the mesh threat detection: ban an
// outside address or contain a mesh peer.
struct RemediationRequest {
  std::string source_domain;
  std::string action;  // "quarantine_peer", "ban_ip", "temporary_block"; others do nothing
  RemediationSubject subject;
  int64_t duration_seconds = 0;
  std::string confidence;
  std::string reason;
  std::string correlation_id;
};
VELNOR_JSON_SHARED(RemediationRequest,
            F("source_domain", &RemediationRequest::source_domain),
            F("action", &RemediationRequest::action),
            F("subject", &RemediationRequest::subject),
            F("duration_seconds", &RemediationRequest::duration_seconds, kOmitEmpty),
            F("confidence", &RemediationRequest::confidence, kOmitEmpty),
            F("reason", &RemediationRequest::reason),
            F("correlation_id", &RemediationRequest::correlation_id, kOmitEmpty))

// One mesh firewall rule of a peer's access document.
struct PeerFirewallRule {
  std::string peer_ip;
  std::string direction;
  std::string action;
  std::string protocol;
  std::string ports;
  std::string policy_id;
  // Shared with every rule its access rule yields.
  json::SharedList<std::string> source_group_ids;
  json::SharedList<std::string> dest_group_ids;
};
VELNOR_JSON_SHARED(PeerFirewallRule,
            F("peer_ip", &PeerFirewallRule::peer_ip),
            F("direction", &PeerFirewallRule::direction),
            F("action", &PeerFirewallRule::action),
            F("protocol", &PeerFirewallRule::protocol),
            F("ports", &PeerFirewallRule::ports),
            F("policy_id", &PeerFirewallRule::policy_id),
            F("source_group_ids", &PeerFirewallRule::source_group_ids, kOmitEmpty),
            F("destination_group_ids", &PeerFirewallRule::dest_group_ids, kOmitEmpty))

// A peer that the access policy lets a node reach.
struct AllowedPeer {
  std::string id;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string e2e_public_key;
};
VELNOR_JSON_SHARED(AllowedPeer,
            F("id", &AllowedPeer::id),
            F("mesh_ip", &AllowedPeer::mesh_ip),
            F("mesh_ipv6", &AllowedPeer::mesh_ipv6, kOmitEmpty),
            F("dns_name", &AllowedPeer::dns_name),
            F("e2e_public_key", &AllowedPeer::e2e_public_key))

// A route from a node to a LAN resource behind a router site gateway.
struct LANRoute {
  std::string resource_id;
  std::string router_gateway_id;
  std::string router_peer_id;
  std::string router_peer_ip;
  std::string destination;
  std::string protocol;
  json::List<std::string> ports;
  std::string policy_id;
  json::List<std::string> source_group_ids;
  json::List<std::string> mesh_source_cidrs;
};
VELNOR_JSON_SHARED(LANRoute,
            F("resource_id", &LANRoute::resource_id),
            F("router_gateway_id", &LANRoute::router_gateway_id),
            F("router_peer_id", &LANRoute::router_peer_id),
            F("router_peer_ip", &LANRoute::router_peer_ip),
            F("destination", &LANRoute::destination),
            F("protocol", &LANRoute::protocol),
            F("ports", &LANRoute::ports, kOmitEmpty),
            F("policy_id", &LANRoute::policy_id, kOmitEmpty),
            F("source_group_ids", &LANRoute::source_group_ids, kOmitEmpty),
            F("mesh_source_cidrs", &LANRoute::mesh_source_cidrs, kOmitEmpty))

// The access document of one peer, which its agent downloads. open_mesh is
// true only when no ACL rule exists at all.
struct PeerACLSync {
  Time updated_at;
  json::List<PeerFirewallRule> peer_rules;
  json::List<AllowedPeer> allowed_peers;
  json::List<LANRoute> lan_routes;
  bool open_mesh = false;
};
VELNOR_JSON_SHARED(PeerACLSync,
            F("updated_at", &PeerACLSync::updated_at),
            F("peer_rules", &PeerACLSync::peer_rules),
            F("allowed_peers", &PeerACLSync::allowed_peers),
            F("lan_routes", &PeerACLSync::lan_routes, kOmitEmpty),
            F("open_mesh", &PeerACLSync::open_mesh, kOmitEmpty))

// A group (team) in the connectivity view.
struct ConnectivityGroup {
  std::string id;
  std::string name;
  std::string description;
  json::List<std::string> peer_ids;
};
VELNOR_JSON_SHARED(ConnectivityGroup,
            F("id", &ConnectivityGroup::id),
            F("name", &ConnectivityGroup::name),
            F("description", &ConnectivityGroup::description),
            F("peer_ids", &ConnectivityGroup::peer_ids))

// A peer in the connectivity view: one flat object, the PeerStatus keys
// first, then the rule facts.
struct ConnectivityPeer {
  PeerStatus peer_status;
  json::List<std::string> directions;
  json::List<std::string> protocols;
  json::List<std::string> ports;
  json::List<std::string> policy_ids;
  bool quarantined = false;
  std::string quarantine_reason;
};
VELNOR_JSON_SHARED(ConnectivityPeer,
            Inline(&ConnectivityPeer::peer_status),
            F("directions", &ConnectivityPeer::directions, kOmitEmpty),
            F("protocols", &ConnectivityPeer::protocols, kOmitEmpty),
            F("ports", &ConnectivityPeer::ports, kOmitEmpty),
            F("policy_ids", &ConnectivityPeer::policy_ids, kOmitEmpty),
            F("quarantined", &ConnectivityPeer::quarantined, kOmitEmpty),
            F("quarantine_reason", &ConnectivityPeer::quarantine_reason, kOmitEmpty))

// The connectivity view of one node for the console.
struct NodeConnectivity {
  Time updated_at;
  json::List<ConnectivityGroup> groups;
  json::List<ConnectivityPeer> allowed_peers;
  json::List<ConnectivityPeer> quarantined_peers;
  json::List<PeerFirewallRule> peer_rules;
};
VELNOR_JSON_SHARED(NodeConnectivity,
            F("updated_at", &NodeConnectivity::updated_at),
            F("groups", &NodeConnectivity::groups),
            F("allowed_peers", &NodeConnectivity::allowed_peers),
            F("quarantined_peers", &NodeConnectivity::quarantined_peers, kOmitEmpty),
            F("peer_rules", &NodeConnectivity::peer_rules))

}  // namespace velnor::types
