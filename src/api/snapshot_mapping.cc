/*
 * Converts the store's id-keyed maps into the lists of a system snapshot and back, and checks a
 * snapshot's node list. Export walks each map and copies record by record; import copies the other
 * way and keys the results by id again. Both directions go through the same field-copy helpers, so
 * a member added to one of them travels both ways. Setup keys and API tokens lose their secrets in
 * either direction, while password and PIN hashes of services and path rules are carried along.
 * Neither conversion calls the node check, so a caller that wants it must run it separately.
 */
#include "api/snapshot_mapping.h"

#include <concepts>
#include <set>

#include "base/strings.h"
#include "store/parts/nodes_integrity.h"
#include "store/parts/site_gateway_ops.h"

namespace velnor::api {

namespace {

// Raw records of another subsystem, read as their snapshot form; a record
// that does not read as one is left out.
template <typename T>
json::List<T> FromRaw(const std::vector<json::RawMessage>& raws) {
  json::List<T> out;
  for (const auto& raw : raws) {
    // A fresh value for each record keeps members set by a failed decode from leaking into the
    // next one.
    T v;
    if (!raw.text.empty() && json::Decode(raw.text, v)) out.push_back(std::move(v));
  }
  return out;
}

// The reverse of FromRaw: order is kept, and an entry that cannot be encoded is dropped.
template <typename T>
std::vector<json::RawMessage> ToRaw(const json::List<T>& list) {
  std::vector<json::RawMessage> out;
  for (const auto& v : list) {
    auto text = json::Encode(v);
    if (text) out.push_back(json::RawMessage{std::move(*text)});
  }
  return out;
}

// Evidence maps without entries are left out.
void DropEmptyEvidence(json::Map<std::string>& m) {
  // Nulling the map makes an empty one come out the same as one that was never set.
  if (m.empty()) m.SetNull();
}

// The members a stored record and its snapshot form share, one overload
// per kind, each serving both directions (PairOf<A, B, X, Y>: A and B are X and
// Y in either order).
template <typename A, typename B, typename X, typename Y>
concept PairOf = (std::same_as<A, X> && std::same_as<B, Y>) || (std::same_as<A, Y> && std::same_as<B, X>);

// The flags hold if the source says so or carries a hash: a false flag with a hash present becomes
// true, and a true flag with an empty hash stays true. A source without the hash can therefore
// still report that a secret exists.
template <typename A, typename B>
  requires PairOf<A, B, types::PathProtectionRule, types::PathRuleSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.path = a.path;
  b.path_match_type = a.path_match_type;
  b.mode = a.mode;
  b.password_hash = a.password_hash;
  b.pin_hash = a.pin_hash;
  b.allowed_user_ids = a.allowed_user_ids;
  b.allowed_team_ids = a.allowed_team_ids;
  b.has_password_secret = a.has_password_secret || !a.password_hash.empty();
  b.has_pin_secret = a.has_pin_secret || !a.pin_hash.empty();
  b.enabled = a.enabled;
}

// Overwrites just the members named here; whatever else the target type holds stays as it was,
// which is the default for the blank records made by ToList and PutAll.
template <typename A, typename B>
  requires PairOf<A, B, types::User, types::UserSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.email = a.email;
  b.name = a.name;
  b.role_ids = a.role_ids;
  b.team_ids = a.team_ids;
  b.disabled = a.disabled;
  b.must_change_password = a.must_change_password;
  b.created_at = a.created_at;
}

template <typename A, typename B>
  requires PairOf<A, B, types::Role, types::RoleSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.name = a.name;
  b.description = a.description;
  b.permissions = a.permissions;
}

template <typename A, typename B>
  requires PairOf<A, B, types::Team, types::TeamSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.name = a.name;
  b.description = a.description;
  b.member_ids = a.member_ids;
  b.peer_ids = a.peer_ids;
}

// All but bidirectional, which the snapshot may leave unset.
template <typename A, typename B>
  requires PairOf<A, B, types::ACLRule, types::ACLSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.name = a.name;
  b.description = a.description;
  b.enabled = a.enabled;
  b.source = a.source;
  b.destination = a.destination;
  b.source_groups = a.source_groups;
  b.dest_groups = a.dest_groups;
  b.protocol = a.protocol;
  b.ports = a.ports;
  b.action = a.action;
}

template <typename A, typename B>
  requires PairOf<A, B, types::Domain, types::DomainSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.base_domain = a.base_domain;
  b.type = a.type;
  b.verified = a.verified;
}

template <typename A, typename B>
  requires PairOf<A, B, types::Certificate, types::CertSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.domain_id = a.domain_id;
  b.domain = a.domain;
  b.wildcard = a.wildcard;
  b.expires_at = a.expires_at;
}

// NodeFromSnapshot relies on this short list: a member of types::Node that is not named here
// survives from the held node.
template <typename A, typename B>
  requires PairOf<A, B, types::Node, types::NodeSnapshot>
void CopyFields(const A& a, B& b) {
  b.id = a.id;
  b.name = a.name;
  b.mesh_ip = a.mesh_ip;
  b.mesh_ipv6 = a.mesh_ipv6;
  b.dns_name = a.dns_name;
  b.registered_at = a.registered_at;
}

// The snapshot forms of the records of an id-keyed map, in its order.
template <typename S, typename M>
json::List<S> ToList(const M& records) {
  // Starting from List::Empty() makes a map without records give a list explicitly set to empty,
  // not a default-constructed one.
  auto out = json::List<S>::Empty();
  for (const auto& [id, r] : records) {
    S s;
    CopyFields(r, s);
    out.push_back(std::move(s));
  }
  return out;
}

// The records of snapshot entries, keyed by id (a later entry wins).
template <typename R, typename L, typename M>
void PutAll(const L& entries, M& records) {
  for (const auto& s : entries) {
    // Each record starts blank, so members the snapshot form does not carry get their defaults and
    // nothing passes from one entry to the next.
    R r;
    CopyFields(s, r);
    records.insert_or_assign(r.id, std::move(r));
  }
}

// The members a ServiceRecord and a ServiceSnapshot share, in both
// directions.
template <typename A, typename B>
void CopyServiceFields(const A& a, B& b) {
  // Path rules are not copied here: the store keeps them in a separate map keyed by service id, so
  // both conversions handle them next to this call.
  b.id = a.id;
  b.name = a.name;
  b.type = a.type;
  b.public_host = a.public_host;
  b.path = a.path;
  b.domain_id = a.domain_id;
  b.subdomain = a.subdomain;
  b.target_peer_id = a.target_peer_id;
  b.mesh_address_family = a.mesh_address_family;
  b.target_ip = a.target_ip;
  b.target_port = a.target_port;
  b.local_forward = a.local_forward;
  b.protocol = a.protocol;
  b.protection_mode = a.protection_mode;
  b.password_hash = a.password_hash;
  b.pin_hash = a.pin_hash;
  // Same rule as for path rules: a hash alone is enough to set the flag, and a set flag survives
  // an empty hash.
  b.has_password_secret = a.has_password_secret || !a.password_hash.empty();
  b.has_pin_secret = a.has_pin_secret || !a.pin_hash.empty();
  b.allowed_user_ids = a.allowed_user_ids;
  b.allowed_team_ids = a.allowed_team_ids;
  b.load_balance = a.load_balance;
  b.backends = a.backends;
  b.sticky_cookie_name = a.sticky_cookie_name;
  b.dial_timeout = a.dial_timeout;
  b.response_header_timeout = a.response_header_timeout;
  b.idle_conn_timeout = a.idle_conn_timeout;
  b.max_request_body_size = a.max_request_body_size;
  b.set_request_headers = a.set_request_headers;
  b.set_response_headers = a.set_response_headers;
  // Runs after the copy and on the target, so an empty header map is null in both the snapshot and
  // the stored record.
  if (b.set_request_headers.empty()) b.set_request_headers.SetNull();
  if (b.set_response_headers.empty()) b.set_response_headers.SetNull();
  b.clear_response_headers = a.clear_response_headers;
  b.pass_host_header = a.pass_host_header;
  b.rewrite_redirects = a.rewrite_redirects;
  b.enabled = a.enabled;
  b.status = a.status;
  b.status_message = a.status_message;
  b.status_checked = a.status_checked;
  b.created_at = a.created_at;
  b.updated_at = a.updated_at;
}

// Works on a copy, so the stored key keeps its secret. Import calls this too, which means a key
// read from a snapshot arrives without secret or hash even if the snapshot held them.
types::SetupKey ExportedKey(const types::SetupKey& k) {
  types::SetupKey out = k;
  out.secret.clear();
  out.secret_hash.clear();
  out.auto_group_ids_set = false;
  return out;
}

// Like ExportedKey, used in both directions; it also resets mint_rotation_seq to 0.
types::APIToken ExportedToken(const types::APIToken& t) {
  types::APIToken out = t;
  out.secret.clear();
  out.secret_hash.clear();
  out.mint_rotation_seq = 0;
  return out;
}

}  // namespace

// Lists follow the iteration order of the store's maps. Parts that cannot be decoded, such as a
// raw incident or the site gateway document, are left out without failing the export.
types::Snapshot StoreSnapshotToSystemSnapshot(const store::StoreSnapshot& snap) {
  types::Snapshot out;
  out.version = snap.version;
  out.setup_keys = json::List<types::SetupKey>::Empty();
  for (const auto& [id, k] : snap.setup_keys) out.setup_keys.push_back(ExportedKey(k));
  out.api_tokens = json::List<types::APIToken>::Empty();
  for (const auto& [id, t] : snap.api_tokens) out.api_tokens.push_back(ExportedToken(t));

  out.users = ToList<types::UserSnapshot>(snap.users);
  out.roles = ToList<types::RoleSnapshot>(snap.roles);
  out.teams = ToList<types::TeamSnapshot>(snap.teams);
  out.acls = json::List<types::ACLSnapshot>::Empty();
  // Written out because CopyFields skips bidirectional. Export sets it from the rule, so a false
  // value is not mistaken for an unset one.
  for (const auto& [id, a] : snap.acls) {
    types::ACLSnapshot s;
    CopyFields(a, s);
    s.bidirectional = a.bidirectional;
    out.acls.push_back(std::move(s));
  }
  out.firewall_rules = json::List<types::FirewallSnapshot>::Empty();
  for (const auto& [id, f] : snap.firewall) {
    // Filled by position: the order has to match the member order of FirewallSnapshot, and
    // swapping two members of the same type would still compile.
    out.firewall_rules.push_back({f.id, f.name, f.direction, f.action, f.protocol, f.source, f.destination, f.ports,
                                  f.interface, f.priority, f.enabled, f.created_at, f.updated_at});
  }
  out.services = json::List<types::ServiceSnapshot>::Empty();
  for (const auto& [id, svc] : snap.services) {
    types::ServiceSnapshot s;
    CopyServiceFields(svc, s);
    auto rules = snap.service_path_rules.find(id);
    if (rules != snap.service_path_rules.end()) {
      // emplace_back returns the new element, which CopyFields then fills in place.
      for (const auto& r : rules->second) CopyFields(r, s.path_rules.emplace_back());
    }
    out.services.push_back(std::move(s));
  }
  out.domains = ToList<types::DomainSnapshot>(snap.domains);
  out.certificates = ToList<types::CertSnapshot>(snap.certs);
  out.nodes = json::List<types::NodeSnapshot>::Empty();
  // The map holds nodes through pointers, dereferenced here without a check, so each entry must be
  // non-null.
  for (const auto& [id, n] : snap.nodes) CopyFields(*n, out.nodes.emplace_back());
  if (!snap.site_gateway.text.empty()) {
    // One reading of the clock serves both the empty state and the conversion, so the two cannot
    // disagree about the time.
    Time now = SystemClock().Now().UTC();
    store::SiteGatewayState doc = store::EmptySiteGatewayState(now);
    if (json::Decode(snap.site_gateway.text, doc)) out.site_gateway = store::SiteGatewayStateToSnapshot(doc, now);
  }
  out.mesh_incidents = FromRaw<types::MeshIncidentSnapshot>(snap.mesh_incidents);
  // Evidence sits at three levels: on the incident, on its signals and on its actions. Each needs
  // the same treatment, or empty maps would remain at the level left out.
  for (auto& inc : out.mesh_incidents) {
    DropEmptyEvidence(inc.evidence);
    for (auto& s : inc.signals) DropEmptyEvidence(s.evidence);
    for (auto& a : inc.actions) DropEmptyEvidence(a.evidence);
  }
  out.mesh_quarantine = FromRaw<types::MeshQuarantineSnapshot>(snap.mesh_quarantine);
  return out;
}

// The reverse of the export. Where two entries of a map-backed list share an id, the later one
// replaces the earlier. now is used for the site gateway state alone.
store::StoreSnapshot SystemSnapshotToStoreSnapshot(const types::Snapshot& snap, Time now) {
  store::StoreSnapshot out;
  out.version = snap.version;
  for (const auto& k : snap.setup_keys) out.setup_keys.insert_or_assign(k.id, ExportedKey(k));
  for (const auto& t : snap.api_tokens) out.api_tokens.insert_or_assign(t.id, ExportedToken(t));
  PutAll<types::User>(snap.users, out.users);
  PutAll<types::Role>(snap.roles, out.roles);
  PutAll<types::Team>(snap.teams, out.teams);
  for (const auto& s : snap.acls) {
    types::ACLRule a;
    CopyFields(s, a);
    // A snapshot that leaves bidirectional unset yields a one-way rule, and a later export then
    // shows an explicit false.
    a.bidirectional = s.bidirectional.value_or(false);
    out.acls.insert_or_assign(a.id, std::move(a));
  }
  for (const auto& s : snap.firewall_rules) {
    // Positional again, so the order has to follow the members of types::FirewallRule.
    types::FirewallRule f{s.id,    s.name,      s.direction, s.action,   s.protocol,   s.source,    s.destination,
                          s.ports, s.interface, s.priority,  s.enabled, s.created_at, s.updated_at};
    out.firewall.insert_or_assign(f.id, std::move(f));
  }
  for (const auto& s : snap.services) {
    types::ServiceRecord r;
    CopyServiceFields(s, r);
    out.services.insert_or_assign(r.id, std::move(r));
    std::vector<types::PathProtectionRule> rules;
    for (const auto& pr : s.path_rules) CopyFields(pr, rules.emplace_back());
    if (rules.empty()) {
      // Matters for repeated ids: if service "a" comes first with two path rules and again with
      // none, the second record replaces the first, and without the erase it would keep the two
      // old rules.
      out.service_path_rules.erase(s.id);
    } else {
      out.service_path_rules.insert_or_assign(s.id, std::move(rules));
    }
  }
  PutAll<types::Domain>(snap.domains, out.domains);
  PutAll<types::Certificate>(snap.certificates, out.certs);
  // With no held node to start from, members that a snapshot does not carry take their defaults.
  for (const auto& s : snap.nodes) out.nodes.insert_or_assign(s.id, store::SharedNode(NodeFromSnapshot(s, nullptr)));
  // Runs whatever the snapshot's site gateway holds, so the store gets a document even for an
  // unset one. If encoding fails, the text stays empty, which the export reads as no document.
  store::SiteGatewayState sg = store::SiteGatewaySnapshotToState(snap.site_gateway, now);
  if (auto text = json::Encode(sg)) out.site_gateway.text = std::move(*text);
  out.mesh_incidents = ToRaw(snap.mesh_incidents);
  out.mesh_quarantine = ToRaw(snap.mesh_quarantine);
  return out;
}

// With a held node, starts from a copy of it and overwrites the shared members, also with empty
// ones: a blank mesh_ip in the snapshot clears the held address in the result. The held node
// itself is not changed, and null means a blank start.
types::Node NodeFromSnapshot(const types::NodeSnapshot& s, const types::Node* held) {
  types::Node n = held != nullptr ? *held : types::Node{};
  CopyFields(s, n);
  return n;
}

// Stops at the first blank or repeated id, and looks at addresses only once all ids have passed.
// Address issues are then reported together in one error. An empty list goes through the same
// steps with an empty map.
Status ValidateSystemSnapshotNodes(const std::vector<types::NodeSnapshot>& nodes) {
  store::NodeMap seen;
  for (const auto& s : nodes) {
    // Ids are compared without surrounding space, so " n1 " and "n1" count as duplicates and an id
    // of spaces alone counts as blank.
    std::string id(TrimSpace(s.id));
    if (id.empty()) {
      types::NodeAddressIssue issue;
      issue.type = "invalid_node_id";
      // Reports the id as it was given, since the trimmed form is empty at this point.
      issue.value = s.id;
      return Fail(store::NodeAddressValidationError({issue}));
    }
    // Has to come before the emplace below, which would silently ignore a second node with the
    // same id and hide it from the address check.
    if (seen.contains(id)) {
      types::NodeAddressIssue issue;
      issue.type = "duplicate_node_id";
      issue.value = id;
      issue.node_ids = std::vector<std::string>{id};
      return Fail(store::NodeAddressValidationError({issue}));
    }
    types::Node n;
    n.id = id;
    n.name = s.name;
    n.mesh_ip = s.mesh_ip;
    n.mesh_ipv6 = s.mesh_ipv6;
    n.dns_name = s.dns_name;
    seen.emplace(id, store::SharedNode(std::move(n)));
  }
  // Needs the complete map, because a clash between two nodes shows only when both are in it.
  auto issues = store::NodeAddressIssuesFromMap(seen);
  if (!issues.empty()) return Fail(store::NodeAddressValidationError(issues));
  return Ok();
}

}  // namespace velnor::api
