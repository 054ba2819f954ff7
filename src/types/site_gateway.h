// Router site gateways: a router that joins its LAN to the mesh through a
// linked mesh peer. The gateway with its LAN networks and devices, the
// reports a router sends, the policy document it downloads and the LAN
// resources published through it. Router-side vocabularies (profiles, trust
// states, products) are kept as the routers send them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// The refusal of a site-gateway operation: the answer's status, an upper
// snake case code and the message.
struct SiteGatewayOpError {
  // 500 stands until a rule sets its own status; the validators in site_gateway_rules.cc refuse
  // with 400, since there the input is at fault.
  int status = 500;
  // Separate codes tell apart refusals that share a status: INVALID_TARGET_ADDRESS and
  // TARGET_ADDRESS_IS_MESH both answer 400.
  std::string code;
  std::string message;
};

// A router site gateway.
struct RouterGateway {
  // RouterGatewayIDForClaim derives such an id from a pairing claim: lower-case ASCII letters,
  // digits, '-', '.' and '_', at most 64 characters, with no separator at either end.
  std::string id;
  std::string name;           // reported by the router unless overridden
  std::string name_override;  // set by an operator
  std::string linked_peer_id;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string router_product;
  std::string router_version;
  std::string router_instance_id;
  std::string integration_version;
  std::string mesh_integration_version;
  std::string build_commit;
  // False outranks whatever the router reports: NormalizeRouterGatewayStatus then answers
  // "disabled" without reading the reported status.
  bool enabled = false;
  // NormalizeRouterGatewayStatus can yield "disabled", "pending", "stale", "active", "degraded" or
  // "rejected". A blank report on an enabled gateway becomes "pending".
  std::string status;  // a new gateway is "pending"
  std::string status_message;
  // The desired pair names the policy meant for the router and the applied pair the one it reports
  // as in force. Compare the two pairs to see whether the router has caught up.
  int64_t desired_policy_version = 0;
  std::string desired_policy_hash;
  // Starts at 0 and carries kOmitEmpty in this type's JSON, unlike the desired version, so a
  // reader must treat a missing applied version as 0.
  int64_t applied_policy_version = 0;
  std::string applied_policy_hash;
  // The struct holds no lists to count, so whoever fills it must set these three numbers; nothing
  // here recomputes them.
  int64_t network_count = 0;
  int64_t device_count = 0;
  int64_t resource_count = 0;
  Time last_seen;
  Time updated_at;
};
// The strings are the wire keys and stand apart from the member names, so renaming a member is
// harmless while changing a string changes the JSON. A new member stays out of the JSON until it
// gets an entry here.
VELNOR_JSON_SHARED(RouterGateway,
            F("id", &RouterGateway::id),
            F("name", &RouterGateway::name),
            F("name_override", &RouterGateway::name_override, kOmitEmpty),
            F("linked_peer_id", &RouterGateway::linked_peer_id, kOmitEmpty),
            F("mesh_ip", &RouterGateway::mesh_ip, kOmitEmpty),
            F("mesh_ipv6", &RouterGateway::mesh_ipv6, kOmitEmpty),
            F("router_product", &RouterGateway::router_product, kOmitEmpty),
            F("router_version", &RouterGateway::router_version, kOmitEmpty),
            F("router_instance_id", &RouterGateway::router_instance_id, kOmitEmpty),
            F("integration_version", &RouterGateway::integration_version, kOmitEmpty),
            F("mesh_integration_version", &RouterGateway::mesh_integration_version, kOmitEmpty),
            F("build_commit", &RouterGateway::build_commit, kOmitEmpty),
            F("enabled", &RouterGateway::enabled),
            F("status", &RouterGateway::status),
            F("status_message", &RouterGateway::status_message, kOmitEmpty),
            F("desired_policy_version", &RouterGateway::desired_policy_version),
            F("desired_policy_hash", &RouterGateway::desired_policy_hash, kOmitEmpty),
            F("applied_policy_version", &RouterGateway::applied_policy_version, kOmitEmpty),
            F("applied_policy_hash", &RouterGateway::applied_policy_hash, kOmitEmpty),
            F("network_count", &RouterGateway::network_count),
            F("device_count", &RouterGateway::device_count),
            F("resource_count", &RouterGateway::resource_count),
            F("last_seen", &RouterGateway::last_seen),
            F("updated_at", &RouterGateway::updated_at))

// One LAN network of a gateway.
struct RouterGatewayNetwork {
  // When the router sends none, NormalizeGatewayNetworks derives "net-" and 12 hex digits from the
  // gateway id and the normalized CIDR, so the same network keeps its id from report to report. Of
  // entries with equal ids the first one stays.
  std::string id;
  // Overwritten with the reporting gateway's id during normalization, so a value in the router's
  // report has no effect there.
  std::string router_gateway_id;
  // Falls back to the CIDR when empty, and is the key the normalized list is sorted by, without
  // regard to case.
  std::string name;
  std::string cidr;
  std::string interface;
  std::string vlan_id;
  // NormalizeGatewayNetworks passes this through unchecked, as it does the interface and the VLAN
  // id, so code that reads it must cope with unknown values.
  std::string profile;
  bool exported = false;  // offered to the mesh
  // Becomes "ready" in normalization when the router gives none.
  std::string status;
  // A zero time is replaced by the time handed to NormalizeGatewayNetworks; a time the router sent
  // is kept.
  Time updated_at;
};
VELNOR_JSON_SHARED(RouterGatewayNetwork,
            F("id", &RouterGatewayNetwork::id),
            F("router_gateway_id", &RouterGatewayNetwork::router_gateway_id),
            F("name", &RouterGatewayNetwork::name),
            F("cidr", &RouterGatewayNetwork::cidr),
            F("interface", &RouterGatewayNetwork::interface, kOmitEmpty),
            F("vlan_id", &RouterGatewayNetwork::vlan_id, kOmitEmpty),
            F("profile", &RouterGatewayNetwork::profile, kOmitEmpty),
            F("exported", &RouterGatewayNetwork::exported),
            F("status", &RouterGatewayNetwork::status, kOmitEmpty),
            F("updated_at", &RouterGatewayNetwork::updated_at))

// One LAN device of a gateway.
struct RouterGatewayDevice {
  // When the router sends none, it is derived from the gateway, the network and the device's
  // address list. A device without its own id therefore gets a different one once its addresses,
  // or just their order, change.
  std::string id;
  std::string router_gateway_id;
  // Must equal the id of a network in the list given to NormalizeGatewayDevices; a device with an
  // empty or unknown one is dropped without an error.
  std::string network_id;
  std::string hostname;
  // Trimmed but not checked for form, and not part of the derived id.
  std::string mac_address;
  // Normalization keeps the private addresses outside the mesh ranges, in canonical text, without
  // duplicates and in the order sent. A device left with no address is dropped.
  json::List<std::string> ip_addresses;
  std::string trust_state;
  // Becomes "observed" in normalization when the router gives none.
  std::string status;
  Time last_seen;
};
VELNOR_JSON_SHARED(RouterGatewayDevice,
            F("id", &RouterGatewayDevice::id),
            F("router_gateway_id", &RouterGatewayDevice::router_gateway_id),
            F("network_id", &RouterGatewayDevice::network_id),
            F("hostname", &RouterGatewayDevice::hostname, kOmitEmpty),
            F("mac_address", &RouterGatewayDevice::mac_address, kOmitEmpty),
            F("ip_addresses", &RouterGatewayDevice::ip_addresses, kOmitEmpty),
            F("trust_state", &RouterGatewayDevice::trust_state, kOmitEmpty),
            F("status", &RouterGatewayDevice::status, kOmitEmpty),
            F("last_seen", &RouterGatewayDevice::last_seen))

// The LAN inventory a router sends.
struct RouterGatewayInventoryReport {
  std::string contract_version;
  std::string router_gateway_id;
  std::string name;
  std::string linked_peer_id;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string product;
  std::string router_version;
  std::string router_instance_id;
  std::string integration_version;
  std::string mesh_integration_version;
  std::string build_commit;
  bool enabled = false;
  std::string status;
  std::string status_message;
  // Normalize these before the devices, which are matched against the resulting network ids. One
  // invalid CIDR refuses the whole list, so the caller gets an error and no partial result.
  json::List<RouterGatewayNetwork> networks;
  // Treated more leniently than the networks: a device that does not fit is skipped and the others
  // are kept.
  json::List<RouterGatewayDevice> devices;
  Time reported_at;
};
VELNOR_JSON_SHARED(RouterGatewayInventoryReport,
            F("contract_version", &RouterGatewayInventoryReport::contract_version, kOmitEmpty),
            F("router_gateway_id", &RouterGatewayInventoryReport::router_gateway_id),
            F("name", &RouterGatewayInventoryReport::name),
            F("linked_peer_id", &RouterGatewayInventoryReport::linked_peer_id, kOmitEmpty),
            F("mesh_ip", &RouterGatewayInventoryReport::mesh_ip, kOmitEmpty),
            F("mesh_ipv6", &RouterGatewayInventoryReport::mesh_ipv6, kOmitEmpty),
            F("product", &RouterGatewayInventoryReport::product, kOmitEmpty),
            F("router_version", &RouterGatewayInventoryReport::router_version, kOmitEmpty),
            F("router_instance_id", &RouterGatewayInventoryReport::router_instance_id, kOmitEmpty),
            F("integration_version", &RouterGatewayInventoryReport::integration_version, kOmitEmpty),
            F("mesh_integration_version", &RouterGatewayInventoryReport::mesh_integration_version, kOmitEmpty),
            F("build_commit", &RouterGatewayInventoryReport::build_commit, kOmitEmpty),
            F("enabled", &RouterGatewayInventoryReport::enabled),
            F("status", &RouterGatewayInventoryReport::status, kOmitEmpty),
            F("status_message", &RouterGatewayInventoryReport::status_message, kOmitEmpty),
            F("networks", &RouterGatewayInventoryReport::networks, kOmitEmpty),
            F("devices", &RouterGatewayInventoryReport::devices, kOmitEmpty),
            F("reported_at", &RouterGatewayInventoryReport::reported_at))

// Reply to an inventory report: the gateway as stored after it.
struct RouterGatewayInventoryResponse {
  // Nested under the key "gateway" instead of being the reply itself, which leaves room for
  // further top-level keys.
  RouterGateway gateway;
};
VELNOR_JSON_SHARED(RouterGatewayInventoryResponse, F("gateway", &RouterGatewayInventoryResponse::gateway))

// Reply carrying one gateway.
struct RouterGatewayResponse {
  RouterGateway gateway;
};
VELNOR_JSON_SHARED(RouterGatewayResponse, F("gateway", &RouterGatewayResponse::gateway))

// Body of an operator's change of a gateway.
struct RouterGatewayUpdateRequest {
  // The only thing this body can change. It has no kOmitEmpty, so an empty name is still written
  // as a member.
  std::string name;
};
VELNOR_JSON_SHARED(RouterGatewayUpdateRequest, F("name", &RouterGatewayUpdateRequest::name))

// A router's report on applying its policy.
struct RouterGatewayStatusReport {
  std::string contract_version;
  std::string router_gateway_id;
  // Unlike in RouterGateway, this has no kOmitEmpty, so a report that names version 0 says so
  // explicitly.
  int64_t applied_policy_version = 0;
  std::string applied_policy_hash;
  std::string product;
  std::string router_version;
  std::string router_instance_id;
  std::string integration_version;
  std::string mesh_integration_version;
  std::string build_commit;
  // NormalizePolicyApplyStatus takes "stale", "active", "pending", "degraded" and "rejected",
  // ignoring case and surrounding space. An empty or other value is refused with 400.
  std::string status;  // as the router reports it ("active", "degraded", "rejected", ...)
  std::string status_message;
  // An entry is either a resource id or "resource:rule", the two forms RouterPolicyResourceID
  // makes. Match with SiteGatewayResourceRejected, since plain equality would miss the second
  // form.
  json::List<std::string> rejected_resource_ids;
  Time reported_at;
};
VELNOR_JSON_SHARED(RouterGatewayStatusReport,
            F("contract_version", &RouterGatewayStatusReport::contract_version, kOmitEmpty),
            F("router_gateway_id", &RouterGatewayStatusReport::router_gateway_id, kOmitEmpty),
            F("applied_policy_version", &RouterGatewayStatusReport::applied_policy_version),
            F("applied_policy_hash", &RouterGatewayStatusReport::applied_policy_hash, kOmitEmpty),
            F("product", &RouterGatewayStatusReport::product, kOmitEmpty),
            F("router_version", &RouterGatewayStatusReport::router_version, kOmitEmpty),
            F("router_instance_id", &RouterGatewayStatusReport::router_instance_id, kOmitEmpty),
            F("integration_version", &RouterGatewayStatusReport::integration_version, kOmitEmpty),
            F("mesh_integration_version", &RouterGatewayStatusReport::mesh_integration_version, kOmitEmpty),
            F("build_commit", &RouterGatewayStatusReport::build_commit, kOmitEmpty),
            F("status", &RouterGatewayStatusReport::status),
            F("status_message", &RouterGatewayStatusReport::status_message, kOmitEmpty),
            F("rejected_resource_ids", &RouterGatewayStatusReport::rejected_resource_ids, kOmitEmpty),
            F("reported_at", &RouterGatewayStatusReport::reported_at))

// One LAN resource in a gateway's policy.
struct RouterGatewayPolicyResource {
  // RouterPolicyResourceID makes this the plain resource id, or "resource:rule" when a resource
  // needs several entries, which keeps them distinct within one policy.
  std::string id;
  std::string name;
  std::string network_id;
  std::string target_address;
  std::string target_device_id;
  std::string protocol;
  json::List<std::string> ports;
  json::List<std::string> allowed_group_ids;  // team ids
  json::List<std::string> mesh_source_cidrs;
  bool enabled = false;
};
// HashRouterGatewayPolicy hashes this encoding, so a change to a key, the order of the entries or
// an omit flag changes the hash of policies whose content stayed the same.
VELNOR_JSON_SHARED(RouterGatewayPolicyResource,
            F("id", &RouterGatewayPolicyResource::id),
            F("name", &RouterGatewayPolicyResource::name),
            F("network_id", &RouterGatewayPolicyResource::network_id),
            F("target_address", &RouterGatewayPolicyResource::target_address),
            F("target_device_id", &RouterGatewayPolicyResource::target_device_id, kOmitEmpty),
            F("protocol", &RouterGatewayPolicyResource::protocol),
            F("ports", &RouterGatewayPolicyResource::ports),
            F("allowed_group_ids", &RouterGatewayPolicyResource::allowed_group_ids, kOmitEmpty),
            F("mesh_source_cidrs", &RouterGatewayPolicyResource::mesh_source_cidrs, kOmitEmpty),
            F("enabled", &RouterGatewayPolicyResource::enabled))

// The policy document a router downloads.
struct RouterGatewayPolicyResponse {
  std::string contract_version;
  std::string router_gateway_id;
  int64_t desired_policy_version = 0;
  // HashRouterGatewayPolicy covers the resource list alone, so a rebuild with a new version or
  // time but the same resources in the same order gives the same hash.
  std::string policy_hash;
  std::string policy_hash_algorithm;
  json::List<RouterGatewayPolicyResource> resources;
  // Has to stay the last member in the JSON below. RouterGatewayPolicyEncodedHead cuts the text at
  // this key, and a member placed after it would be lost from answers built on the kept head.
  Time generated_at;
};
VELNOR_JSON_SHARED(RouterGatewayPolicyResponse,
            F("contract_version", &RouterGatewayPolicyResponse::contract_version),
            F("router_gateway_id", &RouterGatewayPolicyResponse::router_gateway_id),
            F("desired_policy_version", &RouterGatewayPolicyResponse::desired_policy_version),
            F("policy_hash", &RouterGatewayPolicyResponse::policy_hash),
            F("policy_hash_algorithm", &RouterGatewayPolicyResponse::policy_hash_algorithm),
            F("resources", &RouterGatewayPolicyResponse::resources),
            F("generated_at", &RouterGatewayPolicyResponse::generated_at))

// A policy answer that shares the kept policy instead of copying it. The
// kept policy's own generated_at is its build's; the answer's is `at`.
struct RouterGatewayPolicyAnswer {
  // Must not be null, as Copy dereferences it without a check. It is const because several answers
  // can share one policy; take a Copy to change anything.
  std::shared_ptr<const RouterGatewayPolicyResponse> policy;
  // The policy's JSON up to its last member, generated_at: an answer is this,
  // its time and the closing brace. Empty when not kept.
  std::shared_ptr<const std::string> encoded_head;
  // Replaces the kept policy's generated_at in both Copy and EncodeJSON, so one kept policy can
  // serve answers given at different times.
  Time at;

  // The policy as answered, for callers that keep or change it.
  RouterGatewayPolicyResponse Copy() const;
  // The answer's JSON, byte for byte json::Encode(Copy()).
  Result<std::string> EncodeJSON() const;
};
// The kept head of EncodeJSON for p; empty when p's encoding fails.
std::string RouterGatewayPolicyEncodedHead(const RouterGatewayPolicyResponse& p);

// What the coordinator knows of a gateway's policy state.
struct RouterGatewayPolicyStatus {
  std::string router_gateway_id;
  int64_t desired_policy_version = 0;
  std::string desired_policy_hash;
  int64_t applied_policy_version = 0;
  std::string applied_policy_hash;
  std::string status;
  std::string status_message;
  // Uses the same two entry forms as the status report, a resource id or "resource:rule".
  json::List<std::string> rejected_resource_ids;
  Time last_reported_at;
};
// The applied version and hash carry kOmitEmpty while the desired version does not, so a gateway
// that has applied nothing can show only its desired version.
VELNOR_JSON_SHARED(RouterGatewayPolicyStatus,
            F("router_gateway_id", &RouterGatewayPolicyStatus::router_gateway_id),
            F("desired_policy_version", &RouterGatewayPolicyStatus::desired_policy_version),
            F("desired_policy_hash", &RouterGatewayPolicyStatus::desired_policy_hash, kOmitEmpty),
            F("applied_policy_version", &RouterGatewayPolicyStatus::applied_policy_version, kOmitEmpty),
            F("applied_policy_hash", &RouterGatewayPolicyStatus::applied_policy_hash, kOmitEmpty),
            F("status", &RouterGatewayPolicyStatus::status),
            F("status_message", &RouterGatewayPolicyStatus::status_message, kOmitEmpty),
            F("rejected_resource_ids", &RouterGatewayPolicyStatus::rejected_resource_ids, kOmitEmpty),
            F("last_reported_at", &RouterGatewayPolicyStatus::last_reported_at))

// Body of the create and update calls for a LAN resource.
struct LANResourceRequest {
  std::string name;
  std::string router_gateway_id;
  std::string network_id;
  // ValidateLANResourceAddress requires a private address outside the mesh ranges and inside the
  // selected network's CIDR, and returns its canonical text.
  std::string target_address;
  std::string target_device_id;
  // NormalizeLANResourceProtocol reads an empty value as "tcp", accepts "udp", "http" and "https"
  // too, and answers an empty string for the rest.
  std::string protocol;
  json::List<std::string> ports;
  bool enabled = false;
};
VELNOR_JSON_SHARED(LANResourceRequest,
            F("name", &LANResourceRequest::name),
            F("router_gateway_id", &LANResourceRequest::router_gateway_id),
            F("network_id", &LANResourceRequest::network_id),
            F("target_address", &LANResourceRequest::target_address),
            F("target_device_id", &LANResourceRequest::target_device_id, kOmitEmpty),
            F("protocol", &LANResourceRequest::protocol),
            F("ports", &LANResourceRequest::ports),
            F("enabled", &LANResourceRequest::enabled))

// A LAN resource reachable through a gateway.
struct LANResourceSummary {
  std::string id;
  std::string name;
  std::string network_id;
  // Called target_address in the request and in the policy entry; only this summary uses the short
  // key "address".
  std::string address;
  json::List<std::string> ports;
  std::string protocol;
  std::string router_peer_id;  // node id of the gateway's mesh peer
  std::string router_gateway_id;
  std::string router_gateway_name;
  std::string target_device_id;
  json::List<std::string> allowed_group_ids;
  json::List<std::string> policy_ids;  // ACL rules that allow it
  bool enabled = false;
  // "pending_router", "active", "degraded", "rejected", "disabled" or
  // "withdraw_pending".
  std::string status;
  std::string status_message;
  Time deleted_at;  // set once a withdrawn resource is deleted
  Time updated_at;
};
// deleted_at has no kOmitEmpty, so the key is written for live resources as well; readers must
// look at its value, not at its presence.
VELNOR_JSON_SHARED(LANResourceSummary,
            F("id", &LANResourceSummary::id),
            F("name", &LANResourceSummary::name),
            F("network_id", &LANResourceSummary::network_id),
            F("address", &LANResourceSummary::address),
            F("ports", &LANResourceSummary::ports, kOmitEmpty),
            F("protocol", &LANResourceSummary::protocol, kOmitEmpty),
            F("router_peer_id", &LANResourceSummary::router_peer_id),
            F("router_gateway_id", &LANResourceSummary::router_gateway_id, kOmitEmpty),
            F("router_gateway_name", &LANResourceSummary::router_gateway_name, kOmitEmpty),
            F("target_device_id", &LANResourceSummary::target_device_id, kOmitEmpty),
            F("allowed_group_ids", &LANResourceSummary::allowed_group_ids, kOmitEmpty),
            F("policy_ids", &LANResourceSummary::policy_ids, kOmitEmpty),
            F("enabled", &LANResourceSummary::enabled),
            F("status", &LANResourceSummary::status),
            F("status_message", &LANResourceSummary::status_message, kOmitEmpty),
            F("deleted_at", &LANResourceSummary::deleted_at),
            F("updated_at", &LANResourceSummary::updated_at))

// Reply carrying one LAN resource.
struct LANResourceResponse {
  LANResourceSummary resource;
};
VELNOR_JSON_SHARED(LANResourceResponse, F("resource", &LANResourceResponse::resource))

// A peer that could serve as a router gateway.
struct LANRouterCandidate {
  std::string peer_id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  // This flag and the two below start false, so a candidate claims no ability until the code that
  // builds it has established one.
  bool online = false;
  bool can_manage_routes = false;
  bool can_manage_firewall = false;
};
VELNOR_JSON_SHARED(LANRouterCandidate,
            F("peer_id", &LANRouterCandidate::peer_id),
            F("name", &LANRouterCandidate::name),
            F("mesh_ip", &LANRouterCandidate::mesh_ip, kOmitEmpty),
            F("mesh_ipv6", &LANRouterCandidate::mesh_ipv6, kOmitEmpty),
            F("online", &LANRouterCandidate::online),
            F("can_manage_routes", &LANRouterCandidate::can_manage_routes),
            F("can_manage_firewall", &LANRouterCandidate::can_manage_firewall))

// The network-resources overview for the console.
struct LANResourcesOverview {
  bool enabled = false;
  // Starts as an empty string, which is none of these states, so each builder must set it;
  // EmptyLANResourcesOverview uses "disabled".
  std::string runtime_state;  // "ready", "active", "degraded" or "disabled"
  std::string ingress_peer_private_target_policy;
  // This list and the four after it carry no kOmitEmpty, so their keys appear even without
  // content. EmptyLANResourcesOverview assigns List::Empty() explicitly instead of leaving them
  // default-constructed.
  json::List<LANResourceSummary> resources;
  // Filled even in the otherwise empty overview, so the console can offer peers before any gateway
  // exists.
  json::List<LANRouterCandidate> router_candidates;
  json::List<RouterGateway> gateways;
  json::List<RouterGatewayNetwork> networks;
  json::List<RouterGatewayDevice> devices;
  Time updated_at;  // when it was built
};
VELNOR_JSON_SHARED(LANResourcesOverview,
            F("enabled", &LANResourcesOverview::enabled),
            F("runtime_state", &LANResourcesOverview::runtime_state),
            F("ingress_peer_private_target_policy", &LANResourcesOverview::ingress_peer_private_target_policy),
            F("resources", &LANResourcesOverview::resources),
            F("router_candidates", &LANResourcesOverview::router_candidates),
            F("gateways", &LANResourcesOverview::gateways),
            F("networks", &LANResourcesOverview::networks),
            F("devices", &LANResourcesOverview::devices),
            F("updated_at", &LANResourcesOverview::updated_at))

}  // namespace velnor::types
