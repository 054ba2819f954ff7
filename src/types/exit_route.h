// Internet exit through mesh exit nodes: router exit access (a site
// gateway's LAN leaving through exit nodes: the operator's setting, the
// document the router downloads, its status reports) and the mesh's default
// exit route. Event kinds, rejection kinds and pool strategies come from the
// routers and are kept as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// What a router does when no exit is usable.
inline constexpr std::string_view kFailBehaviorFailClosed = "fail_closed";  // the default
// This text is a prefix of "fallback_wan_explicit", so the two must be told apart by comparing the
// whole string, not with starts_with.
inline constexpr std::string_view kFailBehaviorFallbackWAN = "fallback_wan";
inline constexpr std::string_view kFailBehaviorFallbackWANExplicit = "fallback_wan_explicit";

// The mesh's default internet route.
inline constexpr std::string_view kDefaultExitRouteID = "default-internet";
inline constexpr std::string_view kDefaultExitRouteName = "Default internet route";
// A prefix length of 0 fixes no address bits, so this covers every IPv4 destination. It says
// nothing about IPv6, whose counterpart would be "::/0".
inline constexpr std::string_view kDefaultExitRoutePrefix = "0.0.0.0/0";

// An operator's router exit setting for one gateway.
struct RouterExitAccessConfig {
  std::string router_gateway_id;
  bool enabled = false;
  // Pool and peer are separate texts, and the type allows both, one or neither to be set. Code
  // that reads the setting has to decide which one counts; the struct carries no rule for it.
  std::string default_exit_pool_id;
  std::string default_exit_peer_id;
  std::string fail_behavior;  // kFailBehavior*; empty means fail_closed
  int64_t policy_version = 0;
  // A hash can only be compared with one made by the same algorithm, so policy_hash and
  // policy_hash_algorithm must be copied and replaced together.
  std::string policy_hash;
  std::string policy_hash_algorithm;
  Time updated_at;
};
// Keys are written in the order of these entries, and the key text is separate from the member
// name. Renaming a member leaves the JSON alone, while changing a quoted key changes it for every
// reader. updated_at is not marked kOmitEmpty, so a time that was not set still appears, as
// 0001-01-01T00:00:00Z.
VELNOR_JSON_SHARED(RouterExitAccessConfig,
            F("router_gateway_id", &RouterExitAccessConfig::router_gateway_id),
            F("enabled", &RouterExitAccessConfig::enabled),
            F("default_exit_pool_id", &RouterExitAccessConfig::default_exit_pool_id, kOmitEmpty),
            F("default_exit_peer_id", &RouterExitAccessConfig::default_exit_peer_id, kOmitEmpty),
            F("fail_behavior", &RouterExitAccessConfig::fail_behavior, kOmitEmpty),
            F("policy_version", &RouterExitAccessConfig::policy_version, kOmitEmpty),
            F("policy_hash", &RouterExitAccessConfig::policy_hash, kOmitEmpty),
            F("policy_hash_algorithm", &RouterExitAccessConfig::policy_hash_algorithm, kOmitEmpty),
            F("updated_at", &RouterExitAccessConfig::updated_at))

// Body of an operator's change of router exit access.
struct RouterExitAccessUpdateRequest {
  // A plain bool cannot tell a missing key from an explicit false. A sender that only wants to
  // change the pool still has to send enabled as true, or the request reads as switched off.
  bool enabled = false;
  std::string default_exit_pool_id;
  std::string default_exit_peer_id;
  // Plain text, so the type accepts values outside the kFailBehavior constants; checking them is
  // up to the code that handles the request.
  std::string fail_behavior;
};
// The body has no gateway id, policy version, hash or update time. Those members of
// RouterExitAccessConfig therefore have to come from somewhere other than this request.
VELNOR_JSON_SHARED(RouterExitAccessUpdateRequest,
            F("enabled", &RouterExitAccessUpdateRequest::enabled),
            F("default_exit_pool_id", &RouterExitAccessUpdateRequest::default_exit_pool_id, kOmitEmpty),
            F("default_exit_peer_id", &RouterExitAccessUpdateRequest::default_exit_peer_id, kOmitEmpty),
            F("fail_behavior", &RouterExitAccessUpdateRequest::fail_behavior, kOmitEmpty))

// An event a router reports about its exits (such as a failover).
struct RouterExitEvent {
  // Kept as the router sent it, so code that switches on kind needs a branch for values it does
  // not know.
  std::string kind;
  std::string pool_id;
  // For a failover the pair gives the direction: from "peer-1" to "peer-2" means that peer-2 took
  // over. Either side may be empty and is then left out of the JSON.
  std::string from_exit_peer_id;
  std::string to_exit_peer_id;
  std::string reason;
  // Belongs to the single event, apart from the report's own reported_at, so several events in one
  // report can carry different times.
  Time observed_at;
};
VELNOR_JSON_SHARED(RouterExitEvent,
            F("kind", &RouterExitEvent::kind),
            F("pool_id", &RouterExitEvent::pool_id, kOmitEmpty),
            F("from_exit_peer_id", &RouterExitEvent::from_exit_peer_id, kOmitEmpty),
            F("to_exit_peer_id", &RouterExitEvent::to_exit_peer_id, kOmitEmpty),
            F("reason", &RouterExitEvent::reason, kOmitEmpty),
            F("observed_at", &RouterExitEvent::observed_at))

// An exit node offered to a router.
struct RouterExitPeer {
  std::string peer_id;
  std::string name;
  std::string mesh_ipv4;
  std::string mesh_ipv6;
  // online, authorized and healthy are separate flags that the struct does not tie together. A
  // peer can be online and still not authorized, so a reader must test each flag it depends on.
  bool online = false;
  std::string health;  // such as "ready" or "exit_unhealthy"
  bool authorized = false;  // the router may use it
  bool healthy = false;     // usable now
  std::string readiness_state;
  std::string readiness_reason;
  std::string agent_version;
  std::string country;
  std::string region;
  json::List<std::string> tags;
  bool supports_router_lan_egress = false;
  std::string exit_contract_version;
  // priority and weight are both 0 when not set, and neither is an optional. A reader cannot tell
  // a chosen 0 from a value that was never given.
  int64_t priority = 0;
  int64_t weight = 0;
  Time last_seen;
};
// The flags carry no kOmitEmpty, so a false is written out and readers need not guess what a
// missing key means. Addresses, place and tags are marked and disappear when empty.
VELNOR_JSON_SHARED(RouterExitPeer,
            F("peer_id", &RouterExitPeer::peer_id),
            F("name", &RouterExitPeer::name),
            F("mesh_ipv4", &RouterExitPeer::mesh_ipv4, kOmitEmpty),
            F("mesh_ipv6", &RouterExitPeer::mesh_ipv6, kOmitEmpty),
            F("online", &RouterExitPeer::online),
            F("health", &RouterExitPeer::health),
            F("authorized", &RouterExitPeer::authorized),
            F("healthy", &RouterExitPeer::healthy),
            F("readiness_state", &RouterExitPeer::readiness_state, kOmitEmpty),
            F("readiness_reason", &RouterExitPeer::readiness_reason, kOmitEmpty),
            F("agent_version", &RouterExitPeer::agent_version, kOmitEmpty),
            F("country", &RouterExitPeer::country, kOmitEmpty),
            F("region", &RouterExitPeer::region, kOmitEmpty),
            F("tags", &RouterExitPeer::tags, kOmitEmpty),
            F("supports_router_lan_egress", &RouterExitPeer::supports_router_lan_egress),
            F("exit_contract_version", &RouterExitPeer::exit_contract_version),
            F("priority", &RouterExitPeer::priority, kOmitEmpty),
            F("weight", &RouterExitPeer::weight, kOmitEmpty),
            F("last_seen", &RouterExitPeer::last_seen))

// Something a router refused in its exit policy.
struct RouterExitRejection {
  // Says what sort of thing id names. The same id text could occur under two kinds, so look a
  // rejection up by kind and id together.
  std::string kind;
  std::string id;
  std::string reason;
};
VELNOR_JSON_SHARED(RouterExitRejection,
            F("kind", &RouterExitRejection::kind),
            F("id", &RouterExitRejection::id),
            F("reason", &RouterExitRejection::reason))

// What the coordinator knows of a router's exit policy state.
struct RouterExitPolicyStatus {
  std::string router_gateway_id;
  // Three stages of one policy stand side by side: desired by the coordinator, received by the
  // router, applied by the router. With desired 7, received 7 and applied 6, the router has the
  // newest policy but still runs the one before it.
  int64_t desired_policy_version = 0;
  std::string desired_policy_hash;
  int64_t received_policy_version = 0;
  std::string received_policy_hash;
  std::string policy_hash_algorithm;
  int64_t applied_policy_version = 0;
  std::string applied_policy_hash;
  std::string status;
  std::string mode;  // "active" or "mesh_selected"
  std::string fail_behavior;
  // "disabled", "pending", "ready", "unsupported_agent", "no_authorized_exit",
  // "exit_unhealthy" or "policy_stale".
  std::string readiness_state;
  std::string readiness_reason;
  std::string active_exit_pool_id;
  std::string active_exit_peer_id;
  // Configured against applied shows how far the LAN rules got: 5 configured and 3 applied leaves
  // 2 not in force.
  int64_t configured_lan_rule_count = 0;
  int64_t applied_lan_rule_count = 0;
  json::List<RouterExitRejection> rejections;
  json::List<RouterExitEvent> events;
  // Set apart from last_reported_at because a router can go on reporting without any change of
  // state, which moves only the report time.
  Time last_transition_at;
  Time last_reported_at;
};
// desired_policy_version is written even when it is 0, while the received and applied versions are
// marked kOmitEmpty. A reader should take a missing received or applied version as 0. In
// RouterExitStatusReport the same two versions are not marked.
VELNOR_JSON_SHARED(RouterExitPolicyStatus,
            F("router_gateway_id", &RouterExitPolicyStatus::router_gateway_id),
            F("desired_policy_version", &RouterExitPolicyStatus::desired_policy_version),
            F("desired_policy_hash", &RouterExitPolicyStatus::desired_policy_hash, kOmitEmpty),
            F("received_policy_version", &RouterExitPolicyStatus::received_policy_version, kOmitEmpty),
            F("received_policy_hash", &RouterExitPolicyStatus::received_policy_hash, kOmitEmpty),
            F("policy_hash_algorithm", &RouterExitPolicyStatus::policy_hash_algorithm, kOmitEmpty),
            F("applied_policy_version", &RouterExitPolicyStatus::applied_policy_version, kOmitEmpty),
            F("applied_policy_hash", &RouterExitPolicyStatus::applied_policy_hash, kOmitEmpty),
            F("status", &RouterExitPolicyStatus::status),
            F("mode", &RouterExitPolicyStatus::mode),
            F("fail_behavior", &RouterExitPolicyStatus::fail_behavior, kOmitEmpty),
            F("readiness_state", &RouterExitPolicyStatus::readiness_state),
            F("readiness_reason", &RouterExitPolicyStatus::readiness_reason, kOmitEmpty),
            F("active_exit_pool_id", &RouterExitPolicyStatus::active_exit_pool_id, kOmitEmpty),
            F("active_exit_peer_id", &RouterExitPolicyStatus::active_exit_peer_id, kOmitEmpty),
            F("configured_lan_rule_count", &RouterExitPolicyStatus::configured_lan_rule_count, kOmitEmpty),
            F("applied_lan_rule_count", &RouterExitPolicyStatus::applied_lan_rule_count, kOmitEmpty),
            F("rejections", &RouterExitPolicyStatus::rejections, kOmitEmpty),
            F("events", &RouterExitPolicyStatus::events, kOmitEmpty),
            F("last_transition_at", &RouterExitPolicyStatus::last_transition_at),
            F("last_reported_at", &RouterExitPolicyStatus::last_reported_at))

// A pool of exit nodes for a router.
struct RouterExitPool {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string strategy;  // how a member is chosen
  // Holds ids only; the details of a member are in the RouterExitPeer with the same peer_id. The
  // type does not check that such a peer exists.
  json::List<std::string> member_peer_ids;
  // Empty when no member is active, and then left out of the JSON.
  std::string active_peer_id;
  json::List<std::string> tags;
  std::string region;
  std::string country;
  std::string health;  // such as "ready"
};
// member_peer_ids is not marked kOmitEmpty although tags is, so the key stays even for a pool
// without members. The list does not start as Empty() the way the DNSSyncResponse lists do, so
// code that builds a pool should set it if it needs "[]".
VELNOR_JSON_SHARED(RouterExitPool,
            F("id", &RouterExitPool::id),
            F("name", &RouterExitPool::name),
            F("enabled", &RouterExitPool::enabled),
            F("strategy", &RouterExitPool::strategy),
            F("member_peer_ids", &RouterExitPool::member_peer_ids),
            F("active_peer_id", &RouterExitPool::active_peer_id, kOmitEmpty),
            F("tags", &RouterExitPool::tags, kOmitEmpty),
            F("region", &RouterExitPool::region, kOmitEmpty),
            F("country", &RouterExitPool::country, kOmitEmpty),
            F("health", &RouterExitPool::health))

// Readiness of a router's exit (states as in RouterExitPolicyStatus).
struct RouterExitReadiness {
  std::string state;
  std::string reason;
  // The id and the two mesh addresses describe one selected exit and should change together, or a
  // router would pair one peer's id with another's address.
  std::string selected_exit_peer_id;
  std::string selected_exit_mesh_ipv4;
  std::string selected_exit_mesh_ipv6;
};
// Only state is written without condition. With no exit selected, the object can shrink to its
// state and perhaps a reason.
VELNOR_JSON_SHARED(RouterExitReadiness,
            F("state", &RouterExitReadiness::state),
            F("reason", &RouterExitReadiness::reason, kOmitEmpty),
            F("selected_exit_peer_id", &RouterExitReadiness::selected_exit_peer_id, kOmitEmpty),
            F("selected_exit_mesh_ipv4", &RouterExitReadiness::selected_exit_mesh_ipv4, kOmitEmpty),
            F("selected_exit_mesh_ipv6", &RouterExitReadiness::selected_exit_mesh_ipv6, kOmitEmpty))

// The exit access document a router downloads.
struct RouterExitAccessResponse {
  // Names the version of the document's format, which is a different thing from policy_version,
  // the version of its content.
  std::string contract_version;
  std::string router_gateway_id;
  std::string linked_peer_id;
  bool enabled = false;
  int64_t policy_version = 0;
  std::string policy_hash;
  std::string policy_hash_algorithm;
  // Together with expires_at this bounds the document's life, so both should be taken from one
  // clock reading when the document is built.
  Time generated_at;
  Time expires_at;  // until when the router may rely on it
  std::string fail_behavior;
  std::string default_exit_pool_id;
  std::string default_exit_peer_id;
  // pools refers to peers by id and exits holds the peers, so a router needs both lists from the
  // same document to resolve a pool's members.
  json::List<RouterExitPool> pools;
  json::List<RouterExitPeer> exits;
  // Held by value, so a readiness object is present even when nothing has filled it in; its state
  // is then an empty string.
  RouterExitReadiness readiness;
  // Without a value when there is no status to show, which keeps that case apart from a status
  // whose fields are all zero. Held by value, it needs the full definition of
  // RouterExitPolicyStatus above this struct.
  std::optional<RouterExitPolicyStatus> last_status;
};
// The default pool and peer are written here even when empty, unlike in RouterExitAccessConfig. A
// router reads "" as no default and need not handle a missing key. Only last_status is marked
// kOmitEmpty.
VELNOR_JSON_SHARED(RouterExitAccessResponse,
            F("contract_version", &RouterExitAccessResponse::contract_version),
            F("router_gateway_id", &RouterExitAccessResponse::router_gateway_id),
            F("linked_peer_id", &RouterExitAccessResponse::linked_peer_id),
            F("enabled", &RouterExitAccessResponse::enabled),
            F("policy_version", &RouterExitAccessResponse::policy_version),
            F("policy_hash", &RouterExitAccessResponse::policy_hash),
            F("policy_hash_algorithm", &RouterExitAccessResponse::policy_hash_algorithm),
            F("generated_at", &RouterExitAccessResponse::generated_at),
            F("expires_at", &RouterExitAccessResponse::expires_at),
            F("fail_behavior", &RouterExitAccessResponse::fail_behavior),
            F("default_exit_pool_id", &RouterExitAccessResponse::default_exit_pool_id),
            F("default_exit_peer_id", &RouterExitAccessResponse::default_exit_peer_id),
            F("pools", &RouterExitAccessResponse::pools),
            F("exits", &RouterExitAccessResponse::exits),
            F("readiness", &RouterExitAccessResponse::readiness),
            F("last_status", &RouterExitAccessResponse::last_status, kOmitEmpty))

// A router's report on its exit state.
struct RouterExitStatusReport {
  // The report shares most members with RouterExitPolicyStatus, but has no desired version or
  // hash, since those are the coordinator's side. A member added to one of the two usually needs a
  // matching one in the other.
  std::string contract_version;
  std::string router_gateway_id;
  std::string linked_peer_id;
  int64_t received_policy_version = 0;
  std::string received_policy_hash;
  // May trail received_policy_version while a newly downloaded policy is not yet in force.
  int64_t applied_policy_version = 0;
  std::string applied_policy_hash;
  std::string policy_hash_algorithm;
  std::string status;
  std::string mode;  // "active" or "mesh_selected"
  std::string fail_behavior;
  std::string readiness_state;
  std::string readiness_reason;
  std::string active_exit_pool_id;
  std::string active_exit_peer_id;
  std::string mesh_interface;
  int64_t configured_lan_rule_count = 0;
  int64_t applied_lan_rule_count = 0;
  // Empty when the router refused nothing, and then left out of the JSON, so a missing key means
  // no rejections rather than an incomplete report.
  json::List<RouterExitRejection> rejections;
  json::List<RouterExitEvent> events;
  Time last_transition_at;
  Time reported_at;
};
// The versions and the hash algorithm are written even when zero or empty, while the hashes are
// left out when empty. A report of version 0 without a hash can thus stand for a router that has
// no policy yet.
VELNOR_JSON_SHARED(RouterExitStatusReport,
            F("contract_version", &RouterExitStatusReport::contract_version),
            F("router_gateway_id", &RouterExitStatusReport::router_gateway_id, kOmitEmpty),
            F("linked_peer_id", &RouterExitStatusReport::linked_peer_id, kOmitEmpty),
            F("received_policy_version", &RouterExitStatusReport::received_policy_version),
            F("received_policy_hash", &RouterExitStatusReport::received_policy_hash, kOmitEmpty),
            F("applied_policy_version", &RouterExitStatusReport::applied_policy_version),
            F("applied_policy_hash", &RouterExitStatusReport::applied_policy_hash, kOmitEmpty),
            F("policy_hash_algorithm", &RouterExitStatusReport::policy_hash_algorithm),
            F("status", &RouterExitStatusReport::status),
            F("mode", &RouterExitStatusReport::mode),
            F("fail_behavior", &RouterExitStatusReport::fail_behavior),
            F("readiness_state", &RouterExitStatusReport::readiness_state),
            F("readiness_reason", &RouterExitStatusReport::readiness_reason, kOmitEmpty),
            F("active_exit_pool_id", &RouterExitStatusReport::active_exit_pool_id, kOmitEmpty),
            F("active_exit_peer_id", &RouterExitStatusReport::active_exit_peer_id, kOmitEmpty),
            F("mesh_interface", &RouterExitStatusReport::mesh_interface, kOmitEmpty),
            F("configured_lan_rule_count", &RouterExitStatusReport::configured_lan_rule_count, kOmitEmpty),
            F("applied_lan_rule_count", &RouterExitStatusReport::applied_lan_rule_count, kOmitEmpty),
            F("rejections", &RouterExitStatusReport::rejections, kOmitEmpty),
            F("events", &RouterExitStatusReport::events, kOmitEmpty),
            F("last_transition_at", &RouterExitStatusReport::last_transition_at),
            F("reported_at", &RouterExitStatusReport::reported_at))

// The mesh's default internet exit route and its state.
struct ExitRoute {
  std::string id;    // kDefaultExitRouteID
  std::string name;  // kDefaultExitRouteName
  std::string destination_prefix;  // kDefaultExitRoutePrefix
  // Peers named one by one; router_group_ids adds exit nodes through teams. The two lists are
  // separate sources, so the same peer can come in through both.
  json::List<std::string> router_peer_ids;   // chosen by the operator
  json::List<std::string> router_group_ids;  // teams whose eligible members are exit nodes
  // Maps a text key to an integer weight. With weights 3 and 1, a proportional split sends three
  // quarters to the first router and one quarter to the second.
  json::Map<int64_t> router_peer_weights;    // for "weighted"
  json::List<std::string> client_group_ids;
  json::List<std::string> client_peer_ids;
  json::List<std::string> candidate_peer_ids;
  // Holds one router, while active_router_ids can hold several, as a balanced or weighted route
  // needs. Code that updates one should update the other, or readers of the two will see different
  // routers.
  std::string active_router_id;
  json::List<std::string> active_router_ids;
  std::string strategy;  // "failover", "balanced" or "weighted"
  // enabled is the switch, and status below is the resulting state. An enabled route can still be
  // "degraded", so neither can stand in for the other.
  bool enabled = false;
  bool auto_apply = false;
  bool provider_pool_active = false;
  bool client_routing_active = false;
  bool masquerade = false;
  int64_t metric = 0;
  std::string status;  // "active", "degraded", "ready" or "disabled"
  Time updated_at;
};
// active_router_id is written even when empty, but active_router_ids and the weights are left out.
// A reader that wants the active routers must cope with the list being missing.
VELNOR_JSON_SHARED(ExitRoute,
            F("id", &ExitRoute::id),
            F("name", &ExitRoute::name),
            F("destination_prefix", &ExitRoute::destination_prefix),
            F("router_peer_ids", &ExitRoute::router_peer_ids),
            F("router_group_ids", &ExitRoute::router_group_ids),
            F("router_peer_weights", &ExitRoute::router_peer_weights, kOmitEmpty),
            F("client_group_ids", &ExitRoute::client_group_ids),
            F("client_peer_ids", &ExitRoute::client_peer_ids),
            F("candidate_peer_ids", &ExitRoute::candidate_peer_ids),
            F("active_router_id", &ExitRoute::active_router_id),
            F("active_router_ids", &ExitRoute::active_router_ids, kOmitEmpty),
            F("strategy", &ExitRoute::strategy),
            F("enabled", &ExitRoute::enabled),
            F("auto_apply", &ExitRoute::auto_apply),
            F("provider_pool_active", &ExitRoute::provider_pool_active),
            F("client_routing_active", &ExitRoute::client_routing_active),
            F("masquerade", &ExitRoute::masquerade),
            F("metric", &ExitRoute::metric),
            F("status", &ExitRoute::status),
            F("updated_at", &ExitRoute::updated_at))

// Body of an operator's change of the default exit route. The strategy is
// taken as sent; the exit-route code normalises its aliases.
struct ExitRouteUpdateRequest {
  // Each list is carried whole, with no way to say "add" or "remove" a single entry, so a sender
  // has to include the entries it wants to keep.
  json::List<std::string> router_peer_ids;
  json::List<std::string> router_group_ids;
  json::Map<int64_t> router_peer_weights;
  json::List<std::string> client_group_ids;
  std::string strategy;
  // As plain values, the flags and metric read as false and 0 when the sender leaves them out, the
  // same as if those had been sent.
  bool enabled = false;
  bool auto_apply = false;
  bool masquerade = false;
  int64_t metric = 0;
};
// client_peer_ids, candidate_peer_ids, the active routers and status are part of ExitRoute but
// have no key here, so this body cannot set them. Key names match those of ExitRoute, which lets a
// client send back the values it read.
VELNOR_JSON_SHARED(ExitRouteUpdateRequest,
            F("router_peer_ids", &ExitRouteUpdateRequest::router_peer_ids),
            F("router_group_ids", &ExitRouteUpdateRequest::router_group_ids),
            F("router_peer_weights", &ExitRouteUpdateRequest::router_peer_weights, kOmitEmpty),
            F("client_group_ids", &ExitRouteUpdateRequest::client_group_ids),
            F("strategy", &ExitRouteUpdateRequest::strategy),
            F("enabled", &ExitRouteUpdateRequest::enabled),
            F("auto_apply", &ExitRouteUpdateRequest::auto_apply),
            F("masquerade", &ExitRouteUpdateRequest::masquerade),
            F("metric", &ExitRouteUpdateRequest::metric))

}  // namespace velnor::types
