// The exported state of the system, as the snapshot export call writes it
// and the import call reads it (version kSnapshotVersion). Distinct from the
// store's internal state snapshot: it carries trimmed copies of the records
// (users without password or PIN hashes, nodes with identity and addresses
// only), the secret hashes of published services and path rules, and whole
// setup keys and API tokens. Record lists keep the never-set/empty
// distinction (null versus []).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "types/addressing.h"
#include "types/exit_route.h"
#include "types/ingress_service.h"
#include "types/pairing.h"
#include "types/site_gateway.h"
#include "types/users.h"

namespace velnor::types {

// A user, without any password or PIN hash.
struct UserSnapshot {
  std::string id;
  std::string email;
  std::string name;
  // Without kOmitEmpty below, a never-set list shows as null and an empty one as [].
  json::List<std::string> role_ids;
  // Membership is also held from the other side, in TeamSnapshot's member_ids. Nothing in these
  // types keeps the two in step, so code that edits a snapshot has to change both.
  json::List<std::string> team_ids;
  bool disabled = false;
  bool must_change_password = false;
  Time created_at;
};
// Each entry ties a JSON key to a member. The key is part of the exported format, so changing it
// affects snapshots already written, while a C++ member can be renamed freely. A new member needs
// its own entry here, or it is neither exported nor imported. The list takes member pointers and
// so has to follow the complete struct.
VELNOR_JSON_SHARED(UserSnapshot,
            F("id", &UserSnapshot::id),
            F("email", &UserSnapshot::email),
            F("name", &UserSnapshot::name),
            F("role_ids", &UserSnapshot::role_ids),
            F("team_ids", &UserSnapshot::team_ids),
            F("disabled", &UserSnapshot::disabled),
            F("must_change_password", &UserSnapshot::must_change_password),
            F("created_at", &UserSnapshot::created_at))

struct RoleSnapshot {
  std::string id;
  std::string name;
  std::string description;
  // Held as plain strings; this type does not check that a permission is a known one.
  json::List<std::string> permissions;
};
VELNOR_JSON_SHARED(RoleSnapshot,
            F("id", &RoleSnapshot::id),
            F("name", &RoleSnapshot::name),
            F("description", &RoleSnapshot::description),
            F("permissions", &RoleSnapshot::permissions))

struct TeamSnapshot {
  std::string id;
  std::string name;
  std::string description;
  // The counterpart of UserSnapshot's team_ids.
  json::List<std::string> member_ids;  // user ids
  json::List<std::string> peer_ids;    // node ids
};
VELNOR_JSON_SHARED(TeamSnapshot,
            F("id", &TeamSnapshot::id),
            F("name", &TeamSnapshot::name),
            F("description", &TeamSnapshot::description),
            F("member_ids", &TeamSnapshot::member_ids),
            F("peer_ids", &TeamSnapshot::peer_ids))

// An ACL rule. The destination subjects go under "dest_groups" here, and an
// unrecorded direction is written as null.
struct ACLSnapshot {
  std::string id;
  std::string name;
  std::string description;
  // A default-constructed rule is disabled, so a rule takes effect only when something sets this.
  bool enabled = false;
  std::string source;
  std::string destination;
  json::List<std::string> source_groups;
  // The key keeps this short name; the import reads the list under "dest_groups" and no other key.
  json::List<std::string> dest_groups;
  std::string protocol;
  std::string ports;
  std::string action;
  // Three states: true, false and not recorded. Reading it as a plain bool would merge the last
  // two, so test has_value() first.
  std::optional<bool> bidirectional;
};
// bidirectional carries no kOmitEmpty, which is why the unrecorded state appears as null instead
// of a missing key.
VELNOR_JSON_SHARED(ACLSnapshot,
            F("id", &ACLSnapshot::id),
            F("name", &ACLSnapshot::name),
            F("description", &ACLSnapshot::description),
            F("enabled", &ACLSnapshot::enabled),
            F("source", &ACLSnapshot::source),
            F("destination", &ACLSnapshot::destination),
            F("source_groups", &ACLSnapshot::source_groups),
            F("dest_groups", &ACLSnapshot::dest_groups),
            F("protocol", &ACLSnapshot::protocol),
            F("ports", &ACLSnapshot::ports),
            F("action", &ACLSnapshot::action),
            F("bidirectional", &ACLSnapshot::bidirectional))

struct FirewallSnapshot {
  std::string id;
  std::string name;
  std::string direction;
  std::string action;
  std::string protocol;
  std::string source;
  std::string destination;
  std::string ports;
  // A valid C++ name, but the Windows COM headers define a macro called interface, which would
  // break this member if they were included first.
  std::string interface;
  // Signed, so negative priorities can be represented. Two rules may share a value, and this type
  // records no way to order them.
  int64_t priority = 0;
  bool enabled = false;
  Time created_at;
  Time updated_at;
};
// No entry here is marked kOmitEmpty, so blank strings and a priority of 0 stay visible in the
// export.
VELNOR_JSON_SHARED(FirewallSnapshot,
            F("id", &FirewallSnapshot::id),
            F("name", &FirewallSnapshot::name),
            F("direction", &FirewallSnapshot::direction),
            F("action", &FirewallSnapshot::action),
            F("protocol", &FirewallSnapshot::protocol),
            F("source", &FirewallSnapshot::source),
            F("destination", &FirewallSnapshot::destination),
            F("ports", &FirewallSnapshot::ports),
            F("interface", &FirewallSnapshot::interface),
            F("priority", &FirewallSnapshot::priority),
            F("enabled", &FirewallSnapshot::enabled),
            F("created_at", &FirewallSnapshot::created_at),
            F("updated_at", &FirewallSnapshot::updated_at))

// A path rule of a published service, with its secret hashes.
struct PathRuleSnapshot {
  std::string id;
  std::string path;
  std::string path_match_type;
  std::string mode;  // protection mode
  // The stored hash travels with the export, so a snapshot needs the same care as the store
  // itself.
  std::string password_hash;
  std::string pin_hash;
  json::List<std::string> allowed_user_ids;
  json::List<std::string> allowed_team_ids;
  // Kept separately from the hash. The type does not tie the two together, so a change to one must
  // be matched in the other: a cleared password_hash with the flag still true would claim a secret
  // that isn't there.
  bool has_password_secret = false;
  bool has_pin_secret = false;
  bool enabled = false;
};
// The two has_ flags are marked kOmitEmpty, so false shows as a missing key, while enabled is not
// marked and false is written out. path and mode are likewise written when blank.
VELNOR_JSON_SHARED(PathRuleSnapshot,
            F("id", &PathRuleSnapshot::id, kOmitEmpty),
            F("path", &PathRuleSnapshot::path),
            F("path_match_type", &PathRuleSnapshot::path_match_type, kOmitEmpty),
            F("mode", &PathRuleSnapshot::mode),
            F("password_hash", &PathRuleSnapshot::password_hash, kOmitEmpty),
            F("pin_hash", &PathRuleSnapshot::pin_hash, kOmitEmpty),
            F("allowed_user_ids", &PathRuleSnapshot::allowed_user_ids, kOmitEmpty),
            F("allowed_team_ids", &PathRuleSnapshot::allowed_team_ids, kOmitEmpty),
            F("has_password_secret", &PathRuleSnapshot::has_password_secret, kOmitEmpty),
            F("has_pin_secret", &PathRuleSnapshot::has_pin_secret, kOmitEmpty),
            F("enabled", &PathRuleSnapshot::enabled))

// A published service (as ServiceRecord) with its secret hashes and path
// rules.
struct ServiceSnapshot {
  // The id that other records can use to refer to the service; the path rules need no such link
  // because they are nested inside it.
  std::string id;
  std::string name;
  std::string type;  // stored mode
  std::string public_host;
  std::string path;
  std::string domain_id;
  std::string subdomain;
  std::string target_peer_id;
  std::string mesh_address_family;
  std::string target_ip;
  // Wider than a port number needs, and the type sets no range: a value such as 70000 fits here,
  // so any limit to 65535 has to be applied by the code that uses it.
  int64_t target_port = 0;
  std::string local_forward;
  std::string protocol;
  std::string protection_mode;
  // Service-wide hashes; each path rule carries its own pair alongside its own mode.
  std::string password_hash;
  std::string pin_hash;
  bool has_password_secret = false;
  bool has_pin_secret = false;
  json::List<std::string> allowed_user_ids;
  json::List<std::string> allowed_team_ids;
  // Nested by value, so PathRuleSnapshot and its JSON list come earlier in the header.
  json::List<PathRuleSnapshot> path_rules;
  std::string load_balance;
  json::List<Backend> backends;
  std::string sticky_cookie_name;
  // The timeouts are bare integers and neither the type nor the keys name a unit. Keep to the unit
  // of the service record when filling them; a 0 is left out of the JSON.
  int64_t dial_timeout = 0;
  int64_t response_header_timeout = 0;
  int64_t idle_conn_timeout = 0;
  int64_t max_request_body_size = 0;
  // Header maps are keyed by name, so one name holds one value; the list of headers to clear needs
  // names only.
  json::Map<std::string> set_request_headers;
  json::Map<std::string> set_response_headers;
  json::List<std::string> clear_response_headers;
  bool pass_host_header = false;
  bool rewrite_redirects = false;
  bool enabled = false;
  std::string status;
  std::string status_message;
  // A time without kOmitEmpty, unlike status and status_message, so it is present even for a
  // service whose status is blank.
  Time status_checked;
  Time created_at;
  Time updated_at;
};
// target_port is written even when 0, although target_ip beside it is left out when blank, so a 0
// here does not mean that an address was given. The three booleans from pass_host_header to
// enabled are also written when false. The entries follow the order of the members; keeping them
// side by side makes a forgotten field easy to spot.
VELNOR_JSON_SHARED(ServiceSnapshot,
            F("id", &ServiceSnapshot::id),
            F("name", &ServiceSnapshot::name),
            F("type", &ServiceSnapshot::type),
            F("public_host", &ServiceSnapshot::public_host),
            F("path", &ServiceSnapshot::path),
            F("domain_id", &ServiceSnapshot::domain_id),
            F("subdomain", &ServiceSnapshot::subdomain),
            F("target_peer_id", &ServiceSnapshot::target_peer_id),
            F("mesh_address_family", &ServiceSnapshot::mesh_address_family, kOmitEmpty),
            F("target_ip", &ServiceSnapshot::target_ip, kOmitEmpty),
            F("target_port", &ServiceSnapshot::target_port),
            F("local_forward", &ServiceSnapshot::local_forward, kOmitEmpty),
            F("protocol", &ServiceSnapshot::protocol),
            F("protection_mode", &ServiceSnapshot::protection_mode, kOmitEmpty),
            F("password_hash", &ServiceSnapshot::password_hash, kOmitEmpty),
            F("pin_hash", &ServiceSnapshot::pin_hash, kOmitEmpty),
            F("has_password_secret", &ServiceSnapshot::has_password_secret, kOmitEmpty),
            F("has_pin_secret", &ServiceSnapshot::has_pin_secret, kOmitEmpty),
            F("allowed_user_ids", &ServiceSnapshot::allowed_user_ids, kOmitEmpty),
            F("allowed_team_ids", &ServiceSnapshot::allowed_team_ids, kOmitEmpty),
            F("path_rules", &ServiceSnapshot::path_rules, kOmitEmpty),
            F("load_balance", &ServiceSnapshot::load_balance, kOmitEmpty),
            F("backends", &ServiceSnapshot::backends, kOmitEmpty),
            F("sticky_cookie_name", &ServiceSnapshot::sticky_cookie_name, kOmitEmpty),
            F("dial_timeout", &ServiceSnapshot::dial_timeout, kOmitEmpty),
            F("response_header_timeout", &ServiceSnapshot::response_header_timeout, kOmitEmpty),
            F("idle_conn_timeout", &ServiceSnapshot::idle_conn_timeout, kOmitEmpty),
            F("max_request_body_size", &ServiceSnapshot::max_request_body_size, kOmitEmpty),
            F("set_request_headers", &ServiceSnapshot::set_request_headers, kOmitEmpty),
            F("set_response_headers", &ServiceSnapshot::set_response_headers, kOmitEmpty),
            F("clear_response_headers", &ServiceSnapshot::clear_response_headers, kOmitEmpty),
            F("pass_host_header", &ServiceSnapshot::pass_host_header),
            F("rewrite_redirects", &ServiceSnapshot::rewrite_redirects),
            F("enabled", &ServiceSnapshot::enabled),
            F("status", &ServiceSnapshot::status, kOmitEmpty),
            F("status_message", &ServiceSnapshot::status_message, kOmitEmpty),
            F("status_checked", &ServiceSnapshot::status_checked),
            F("created_at", &ServiceSnapshot::created_at),
            F("updated_at", &ServiceSnapshot::updated_at))

struct DomainSnapshot {
  std::string id;
  std::string base_domain;
  std::string type;  // "ns", "cname" or "wildcard"
  // False unless set, so a record built without this field counts as unverified.
  bool verified = false;
};
VELNOR_JSON_SHARED(DomainSnapshot,
            F("id", &DomainSnapshot::id),
            F("base_domain", &DomainSnapshot::base_domain),
            F("type", &DomainSnapshot::type),
            F("verified", &DomainSnapshot::verified))

struct CertSnapshot {
  // Describes a certificate but holds neither the certificate itself nor its private key, so a
  // snapshot alone can't restore a working one.
  std::string id;
  std::string domain_id;
  std::string domain;
  bool wildcard = false;
  // Carries no kOmitEmpty, so an unset time is still written.
  Time expires_at;
};
VELNOR_JSON_SHARED(CertSnapshot,
            F("id", &CertSnapshot::id),
            F("domain_id", &CertSnapshot::domain_id),
            F("domain", &CertSnapshot::domain),
            F("wildcard", &CertSnapshot::wildcard),
            F("expires_at", &CertSnapshot::expires_at))

// A node: identity and addresses only.
struct NodeSnapshot {
  std::string id;
  std::string name;
  std::string mesh_ip;
  // Left out of the JSON when blank, while mesh_ip is written even then. A reader has to accept a
  // node without this key.
  std::string mesh_ipv6;
  std::string dns_name;
  Time registered_at;
};
VELNOR_JSON_SHARED(NodeSnapshot,
            F("id", &NodeSnapshot::id),
            F("name", &NodeSnapshot::name),
            F("mesh_ip", &NodeSnapshot::mesh_ip),
            F("mesh_ipv6", &NodeSnapshot::mesh_ipv6, kOmitEmpty),
            F("dns_name", &NodeSnapshot::dns_name),
            F("registered_at", &NodeSnapshot::registered_at))

// The whole site-gateway state.
struct SiteGatewaySnapshot {
  // These lists hold the record types of the included headers directly, not trimmed copies as for
  // users and nodes. A change to the JSON of one of those records therefore changes the snapshot
  // format too.
  json::List<RouterGateway> gateways;
  json::List<RouterGatewayNetwork> networks;
  json::List<RouterGatewayDevice> devices;
  json::List<LANResourceSummary> resources;
  // The stored record type, with its secret hash and creator members, not the public
  // RouterGatewayPairingResponse that drops both.
  json::List<RouterGatewayPairing> pairings;
  json::List<RouterGatewayPolicyStatus> policy_statuses;
  json::List<RouterExitAccessConfig> exit_access;
  json::List<RouterExitPolicyStatus> exit_statuses;
  // Kept apart from the gateways, so the keys have to match their ids. A gateway without an entry
  // has no recorded version.
  json::Map<int64_t> policy_versions;  // current policy version per gateway id
  // The counter can't be rebuilt from the resources, since those with the highest numbers may have
  // been deleted. With 1 and 2 left and the counter at 6, counting on from the list would give 3
  // and reuse an old id.
  int64_t next_resource_id = 0;        // next number for LAN resource ids
  Time updated_at;
};
// updated_at is the one entry without kOmitEmpty, so a state with nothing in it still encodes to
// an object with that key.
VELNOR_JSON_SHARED(SiteGatewaySnapshot,
            F("gateways", &SiteGatewaySnapshot::gateways, kOmitEmpty),
            F("networks", &SiteGatewaySnapshot::networks, kOmitEmpty),
            F("devices", &SiteGatewaySnapshot::devices, kOmitEmpty),
            F("resources", &SiteGatewaySnapshot::resources, kOmitEmpty),
            F("pairings", &SiteGatewaySnapshot::pairings, kOmitEmpty),
            F("policy_statuses", &SiteGatewaySnapshot::policy_statuses, kOmitEmpty),
            F("exit_access", &SiteGatewaySnapshot::exit_access, kOmitEmpty),
            F("exit_statuses", &SiteGatewaySnapshot::exit_statuses, kOmitEmpty),
            F("policy_versions", &SiteGatewaySnapshot::policy_versions, kOmitEmpty),
            F("next_resource_id", &SiteGatewaySnapshot::next_resource_id, kOmitEmpty),
            F("updated_at", &SiteGatewaySnapshot::updated_at))

// One detection signal of a mesh incident.
struct MeshIncidentSignalSnapshot {
  std::string id;
  // Repeats the id of the incident the signal is nested in. Nothing here enforces that the two
  // agree, so code that gives an incident a new id must rewrite it here as well.
  std::string incident_id;
  std::string event_id;  // source event
  std::string entity_key;
  std::string node_id;
  std::string peer_id;
  std::string source_ip;
  std::string kind;
  std::string severity;
  std::string confidence;
  std::string suggested_action;
  // Whole seconds; 0 is left out of the JSON, so a reader can't tell it from a value never set.
  int64_t suggested_duration_seconds = 0;
  // Signed, so the type allows a signal to lower a score as well as raise it.
  int64_t score_delta = 0;
  int64_t count = 0;  // observations merged into it
  // The unique_ counts stand beside count and not inside it: five observations of one port would
  // be count 5 with unique_ports 1.
  int64_t unique_ports = 0;
  int64_t unique_targets = 0;
  int64_t unique_policies = 0;
  int64_t unique_contexts = 0;
  json::Map<std::string> evidence;
  Time observed_at;
};
// score_delta and count are written even when 0, whereas the unique_ counts disappear at 0. A
// missing unique_ key therefore reads as zero, not as a format error.
VELNOR_JSON_SHARED(MeshIncidentSignalSnapshot,
            F("id", &MeshIncidentSignalSnapshot::id),
            F("incident_id", &MeshIncidentSignalSnapshot::incident_id, kOmitEmpty),
            F("event_id", &MeshIncidentSignalSnapshot::event_id, kOmitEmpty),
            F("entity_key", &MeshIncidentSignalSnapshot::entity_key, kOmitEmpty),
            F("node_id", &MeshIncidentSignalSnapshot::node_id, kOmitEmpty),
            F("peer_id", &MeshIncidentSignalSnapshot::peer_id, kOmitEmpty),
            F("source_ip", &MeshIncidentSignalSnapshot::source_ip, kOmitEmpty),
            F("kind", &MeshIncidentSignalSnapshot::kind),
            F("severity", &MeshIncidentSignalSnapshot::severity, kOmitEmpty),
            F("confidence", &MeshIncidentSignalSnapshot::confidence, kOmitEmpty),
            F("suggested_action", &MeshIncidentSignalSnapshot::suggested_action, kOmitEmpty),
            F("suggested_duration_seconds", &MeshIncidentSignalSnapshot::suggested_duration_seconds, kOmitEmpty),
            F("score_delta", &MeshIncidentSignalSnapshot::score_delta),
            F("count", &MeshIncidentSignalSnapshot::count),
            F("unique_ports", &MeshIncidentSignalSnapshot::unique_ports, kOmitEmpty),
            F("unique_targets", &MeshIncidentSignalSnapshot::unique_targets, kOmitEmpty),
            F("unique_policies", &MeshIncidentSignalSnapshot::unique_policies, kOmitEmpty),
            F("unique_contexts", &MeshIncidentSignalSnapshot::unique_contexts, kOmitEmpty),
            F("evidence", &MeshIncidentSignalSnapshot::evidence, kOmitEmpty),
            F("observed_at", &MeshIncidentSignalSnapshot::observed_at))

// One action taken on a mesh incident.
struct MeshIncidentActionSnapshot {
  std::string id;
  // Written without kOmitEmpty, unlike the same key of a signal, so it shows up even when blank.
  std::string incident_id;
  std::string action;
  std::string status;
  std::string actor;
  std::string reason;
  // Left out of the JSON when blank, so its presence there means that some error text was
  // recorded.
  std::string error;
  json::Map<std::string> evidence;
  Time created_at;
  // Separate from created_at, so an action can be recorded before it is carried out. Both times
  // lack kOmitEmpty, and an unset one still appears; check the value, not the presence of the key.
  Time executed_at;
};
VELNOR_JSON_SHARED(MeshIncidentActionSnapshot,
            F("id", &MeshIncidentActionSnapshot::id),
            F("incident_id", &MeshIncidentActionSnapshot::incident_id),
            F("action", &MeshIncidentActionSnapshot::action),
            F("status", &MeshIncidentActionSnapshot::status),
            F("actor", &MeshIncidentActionSnapshot::actor),
            F("reason", &MeshIncidentActionSnapshot::reason, kOmitEmpty),
            F("error", &MeshIncidentActionSnapshot::error, kOmitEmpty),
            F("evidence", &MeshIncidentActionSnapshot::evidence, kOmitEmpty),
            F("created_at", &MeshIncidentActionSnapshot::created_at),
            F("executed_at", &MeshIncidentActionSnapshot::executed_at))

// A mesh threat incident with its signals and actions.
struct MeshIncidentSnapshot {
  std::string id;
  std::string entity_key;  // peer, node or address the incident is about
  std::string node_id;     // reporting node
  std::string peer_id;
  std::string source_ip;
  std::string severity;
  std::string status;
  int64_t score = 0;
  // Stored on its own and not derived from the length of signals. One signal can stand for several
  // observations through its count, so don't assume that these numbers agree.
  int64_t signal_count = 0;
  std::string title;
  std::string summary;
  std::string suggested_action;
  int64_t suggested_duration_seconds = 0;
  std::string confidence;
  std::string last_signal_kind;
  // The three flags are independent, so an attempt without success can be recorded: eligible and
  // attempted true, actioned false. They are written even when false.
  bool auto_action_eligible = false;
  bool auto_action_attempted = false;
  bool auto_actioned = false;
  Time first_seen;
  Time last_seen;
  Time updated_at;
  json::Map<std::string> evidence;
  // Signals and actions are nested by value, which is why their types come first. Removing an
  // incident from a snapshot removes its whole history with it.
  json::List<MeshIncidentSignalSnapshot> signals;
  json::List<MeshIncidentActionSnapshot> actions;
};
// A blank node_id, peer_id or source_ip is left out, while entity_key is written even when blank,
// so entity_key is the one to read for what the incident concerns.
VELNOR_JSON_SHARED(MeshIncidentSnapshot,
            F("id", &MeshIncidentSnapshot::id),
            F("entity_key", &MeshIncidentSnapshot::entity_key),
            F("node_id", &MeshIncidentSnapshot::node_id, kOmitEmpty),
            F("peer_id", &MeshIncidentSnapshot::peer_id, kOmitEmpty),
            F("source_ip", &MeshIncidentSnapshot::source_ip, kOmitEmpty),
            F("severity", &MeshIncidentSnapshot::severity),
            F("status", &MeshIncidentSnapshot::status),
            F("score", &MeshIncidentSnapshot::score),
            F("signal_count", &MeshIncidentSnapshot::signal_count),
            F("title", &MeshIncidentSnapshot::title),
            F("summary", &MeshIncidentSnapshot::summary),
            F("suggested_action", &MeshIncidentSnapshot::suggested_action, kOmitEmpty),
            F("suggested_duration_seconds", &MeshIncidentSnapshot::suggested_duration_seconds, kOmitEmpty),
            F("confidence", &MeshIncidentSnapshot::confidence, kOmitEmpty),
            F("last_signal_kind", &MeshIncidentSnapshot::last_signal_kind, kOmitEmpty),
            F("auto_action_eligible", &MeshIncidentSnapshot::auto_action_eligible),
            F("auto_action_attempted", &MeshIncidentSnapshot::auto_action_attempted),
            F("auto_actioned", &MeshIncidentSnapshot::auto_actioned),
            F("first_seen", &MeshIncidentSnapshot::first_seen),
            F("last_seen", &MeshIncidentSnapshot::last_seen),
            F("updated_at", &MeshIncidentSnapshot::updated_at),
            F("evidence", &MeshIncidentSnapshot::evidence, kOmitEmpty),
            F("signals", &MeshIncidentSnapshot::signals, kOmitEmpty),
            F("actions", &MeshIncidentSnapshot::actions, kOmitEmpty))

// A quarantined peer.
struct MeshQuarantineSnapshot {
  // Identifies the entry, as there is no separate id. It is written even when blank, while mesh_ip
  // is left out then.
  std::string peer_id;
  std::string mesh_ip;
  std::string reason;
  Time created_at;
  // Written even when unset, so a reader has to examine the value before treating it as a
  // deadline.
  Time expires_at;
  std::string source_event;  // event that caused it
};
VELNOR_JSON_SHARED(MeshQuarantineSnapshot,
            F("peer_id", &MeshQuarantineSnapshot::peer_id),
            F("mesh_ip", &MeshQuarantineSnapshot::mesh_ip, kOmitEmpty),
            F("reason", &MeshQuarantineSnapshot::reason),
            F("created_at", &MeshQuarantineSnapshot::created_at),
            F("expires_at", &MeshQuarantineSnapshot::expires_at),
            F("source_event", &MeshQuarantineSnapshot::source_event, kOmitEmpty))

// The exported state of the system. `version` is kSnapshotVersion in what
// export writes; a default-constructed snapshot has 0.
struct Snapshot {
  // The 0 lets a snapshot that was never filled in be told from an exported one, provided that
  // whoever builds it sets the version explicitly.
  int64_t version = 0;
  // These two lists use the full record types, not snapshot copies, so a field added to SetupKey
  // or APIToken and its JSON also reaches the export.
  json::List<SetupKey> setup_keys;
  json::List<APIToken> api_tokens;
  json::List<UserSnapshot> users;
  json::List<RoleSnapshot> roles;
  json::List<TeamSnapshot> teams;
  json::List<ACLSnapshot> acls;
  json::List<FirewallSnapshot> firewall_rules;
  json::List<ServiceSnapshot> services;
  json::List<DomainSnapshot> domains;
  json::List<CertSnapshot> certificates;
  json::List<NodeSnapshot> nodes;
  // An empty optional means that no site gateway state was recorded, which differs from a recorded
  // state whose lists are empty. Test it before use; dereferencing an empty one is undefined
  // behaviour.
  std::optional<SiteGatewaySnapshot> site_gateway;
  json::List<MeshIncidentSnapshot> mesh_incidents;
  json::List<MeshQuarantineSnapshot> mesh_quarantine;
};
// The lists from setup_keys to nodes have no kOmitEmpty, so their keys are present in the output
// even when never set, as null. The last three entries are left out when empty, and a reader must
// accept a snapshot without them. A new section needs both a member above and an entry here.
VELNOR_JSON_SHARED(Snapshot,
            F("version", &Snapshot::version),
            F("setup_keys", &Snapshot::setup_keys),
            F("api_tokens", &Snapshot::api_tokens),
            F("users", &Snapshot::users),
            F("roles", &Snapshot::roles),
            F("teams", &Snapshot::teams),
            F("acls", &Snapshot::acls),
            F("firewall_rules", &Snapshot::firewall_rules),
            F("services", &Snapshot::services),
            F("domains", &Snapshot::domains),
            F("certificates", &Snapshot::certificates),
            F("nodes", &Snapshot::nodes),
            F("site_gateway", &Snapshot::site_gateway, kOmitEmpty),
            F("mesh_incidents", &Snapshot::mesh_incidents, kOmitEmpty),
            F("mesh_quarantine", &Snapshot::mesh_quarantine, kOmitEmpty))

}  // namespace velnor::types
