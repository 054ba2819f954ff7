#include "api/snapshot_mapping.h"

#include <set>

#include "base/strings.h"
#include "store/parts/nodes_integrity.h"

namespace velnor::api {

namespace {

// Raw records of another subsystem, read as their snapshot form; a record
// that does not read as one is left out.
template <typename T>
json::List<T> FromRaw(const std::vector<json::RawMessage>& raws) {
  json::List<T> out;
  for (const auto& raw : raws) {
    T v;
    if (!raw.text.empty() && json::Decode(raw.text, v)) out.push_back(std::move(v));
  }
  return out;
}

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
  if (m.empty()) m.SetNull();
}

types::PathRuleSnapshot ToPathRuleSnapshot(const types::PathProtectionRule& r) {
  types::PathRuleSnapshot s;
  s.id = r.id;
  s.path = r.path;
  s.path_match_type = r.path_match_type;
  s.mode = r.mode;
  s.password_hash = r.password_hash;
  s.pin_hash = r.pin_hash;
  s.allowed_user_ids = r.allowed_user_ids;
  s.allowed_team_ids = r.allowed_team_ids;
  s.has_password_secret = r.has_password_secret || !r.password_hash.empty();
  s.has_pin_secret = r.has_pin_secret || !r.pin_hash.empty();
  s.enabled = r.enabled;
  return s;
}

types::PathProtectionRule FromPathRuleSnapshot(const types::PathRuleSnapshot& s) {
  types::PathProtectionRule r;
  r.id = s.id;
  r.path = s.path;
  r.path_match_type = s.path_match_type;
  r.mode = s.mode;
  r.password_hash = s.password_hash;
  r.pin_hash = s.pin_hash;
  r.allowed_user_ids = s.allowed_user_ids;
  r.allowed_team_ids = s.allowed_team_ids;
  r.has_password_secret = s.has_password_secret || !s.password_hash.empty();
  r.has_pin_secret = s.has_pin_secret || !s.pin_hash.empty();
  r.enabled = s.enabled;
  return r;
}

// The members a ServiceRecord and a ServiceSnapshot share, in both
// directions.
template <typename A, typename B>
void CopyServiceFields(const A& a, B& b) {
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

types::SetupKey ExportedKey(const types::SetupKey& k) {
  types::SetupKey out = k;
  out.secret.clear();
  out.secret_hash.clear();
  out.auto_group_ids_set = false;
  return out;
}

types::APIToken ExportedToken(const types::APIToken& t) {
  types::APIToken out = t;
  out.secret.clear();
  out.secret_hash.clear();
  out.mint_rotation_seq = 0;
  return out;
}

bool SiteGatewayHoldsAnything(const types::SiteGatewaySnapshot& s) {
  return !s.gateways.empty() || !s.networks.empty() || !s.devices.empty() || !s.resources.empty() ||
         !s.pairings.empty();
}

}  // namespace

types::Snapshot StoreSnapshotToSystemSnapshot(const store::StoreSnapshot& snap) {
  types::Snapshot out;
  out.version = snap.version;
  out.setup_keys = json::List<types::SetupKey>::Empty();
  for (const auto& [id, k] : snap.setup_keys) out.setup_keys.push_back(ExportedKey(k));
  out.api_tokens = json::List<types::APIToken>::Empty();
  for (const auto& [id, t] : snap.api_tokens) out.api_tokens.push_back(ExportedToken(t));

  out.users = json::List<types::UserSnapshot>::Empty();
  for (const auto& [id, u] : snap.users) {
    types::UserSnapshot s;
    s.id = u.id;
    s.email = u.email;
    s.name = u.name;
    s.role_ids = u.role_ids;
    s.team_ids = u.team_ids;
    s.disabled = u.disabled;
    s.must_change_password = u.must_change_password;
    s.created_at = u.created_at;
    out.users.push_back(std::move(s));
  }
  out.roles = json::List<types::RoleSnapshot>::Empty();
  for (const auto& [id, r] : snap.roles) out.roles.push_back({r.id, r.name, r.description, r.permissions});
  out.teams = json::List<types::TeamSnapshot>::Empty();
  for (const auto& [id, t] : snap.teams) {
    out.teams.push_back({t.id, t.name, t.description, t.member_ids, t.peer_ids});
  }
  out.acls = json::List<types::ACLSnapshot>::Empty();
  for (const auto& [id, a] : snap.acls) {
    types::ACLSnapshot s;
    s.id = a.id;
    s.name = a.name;
    s.description = a.description;
    s.enabled = a.enabled;
    s.source = a.source;
    s.destination = a.destination;
    s.source_groups = a.source_groups;
    s.dest_groups = a.dest_groups;
    s.protocol = a.protocol;
    s.ports = a.ports;
    s.action = a.action;
    s.bidirectional = a.bidirectional;
    out.acls.push_back(std::move(s));
  }
  out.firewall_rules = json::List<types::FirewallSnapshot>::Empty();
  for (const auto& [id, f] : snap.firewall) {
    out.firewall_rules.push_back({f.id, f.name, f.direction, f.action, f.protocol, f.source, f.destination, f.ports,
                                  f.interface, f.priority, f.enabled, f.created_at, f.updated_at});
  }
  out.services = json::List<types::ServiceSnapshot>::Empty();
  for (const auto& [id, svc] : snap.services) {
    types::ServiceSnapshot s;
    CopyServiceFields(svc, s);
    auto rules = snap.service_path_rules.find(id);
    if (rules != snap.service_path_rules.end()) {
      for (const auto& r : rules->second) s.path_rules.push_back(ToPathRuleSnapshot(r));
    }
    out.services.push_back(std::move(s));
  }
  out.domains = json::List<types::DomainSnapshot>::Empty();
  for (const auto& [id, d] : snap.domains) out.domains.push_back({d.id, d.base_domain, d.type, d.verified});
  out.certificates = json::List<types::CertSnapshot>::Empty();
  for (const auto& [id, c] : snap.certs) {
    out.certificates.push_back({c.id, c.domain_id, c.domain, c.wildcard, c.expires_at});
  }
  out.nodes = json::List<types::NodeSnapshot>::Empty();
  for (const auto& [id, n] : snap.nodes) {
    out.nodes.push_back({n->id, n->name, n->mesh_ip, n->mesh_ipv6, n->dns_name, n->registered_at});
  }
  if (!snap.site_gateway.text.empty()) {
    types::SiteGatewaySnapshot sg;
    if (json::Decode(snap.site_gateway.text, sg) && SiteGatewayHoldsAnything(sg)) out.site_gateway = std::move(sg);
  }
  out.mesh_incidents = FromRaw<types::MeshIncidentSnapshot>(snap.mesh_incidents);
  for (auto& inc : out.mesh_incidents) {
    DropEmptyEvidence(inc.evidence);
    for (auto& s : inc.signals) DropEmptyEvidence(s.evidence);
    for (auto& a : inc.actions) DropEmptyEvidence(a.evidence);
  }
  out.mesh_quarantine = FromRaw<types::MeshQuarantineSnapshot>(snap.mesh_quarantine);
  return out;
}

store::StoreSnapshot SystemSnapshotToStoreSnapshot(const types::Snapshot& snap, Time now) {
  store::StoreSnapshot out;
  out.version = snap.version;
  for (const auto& k : snap.setup_keys) out.setup_keys.insert_or_assign(k.id, ExportedKey(k));
  for (const auto& t : snap.api_tokens) out.api_tokens.insert_or_assign(t.id, ExportedToken(t));
  for (const auto& s : snap.users) {
    types::User u;
    u.id = s.id;
    u.email = s.email;
    u.name = s.name;
    u.role_ids = s.role_ids;
    u.team_ids = s.team_ids;
    u.disabled = s.disabled;
    u.must_change_password = s.must_change_password;
    u.created_at = s.created_at;
    out.users.insert_or_assign(u.id, std::move(u));
  }
  for (const auto& s : snap.roles) {
    types::Role r;
    r.id = s.id;
    r.name = s.name;
    r.description = s.description;
    r.permissions = s.permissions;
    out.roles.insert_or_assign(r.id, std::move(r));
  }
  for (const auto& s : snap.teams) {
    types::Team t;
    t.id = s.id;
    t.name = s.name;
    t.description = s.description;
    t.member_ids = s.member_ids;
    t.peer_ids = s.peer_ids;
    out.teams.insert_or_assign(t.id, std::move(t));
  }
  for (const auto& s : snap.acls) {
    types::ACLRule a;
    a.id = s.id;
    a.name = s.name;
    a.description = s.description;
    a.enabled = s.enabled;
    a.source = s.source;
    a.destination = s.destination;
    a.source_groups = s.source_groups;
    a.dest_groups = s.dest_groups;
    a.protocol = s.protocol;
    a.ports = s.ports;
    a.action = s.action;
    a.bidirectional = s.bidirectional.value_or(false);
    out.acls.insert_or_assign(a.id, std::move(a));
  }
  for (const auto& s : snap.firewall_rules) {
    types::FirewallRule f{s.id,    s.name,      s.direction, s.action,   s.protocol,   s.source,    s.destination,
                          s.ports, s.interface, s.priority,  s.enabled, s.created_at, s.updated_at};
    out.firewall.insert_or_assign(f.id, std::move(f));
  }
  for (const auto& s : snap.services) {
    types::ServiceRecord r;
    CopyServiceFields(s, r);
    out.services.insert_or_assign(r.id, std::move(r));
    std::vector<types::PathProtectionRule> rules;
    for (const auto& pr : s.path_rules) rules.push_back(FromPathRuleSnapshot(pr));
    if (rules.empty()) {
      out.service_path_rules.erase(s.id);
    } else {
      out.service_path_rules.insert_or_assign(s.id, std::move(rules));
    }
  }
  for (const auto& s : snap.domains) {
    types::Domain d;
    d.id = s.id;
    d.base_domain = s.base_domain;
    d.type = s.type;
    d.verified = s.verified;
    out.domains.insert_or_assign(d.id, std::move(d));
  }
  for (const auto& s : snap.certificates) {
    types::Certificate c;
    c.id = s.id;
    c.domain_id = s.domain_id;
    c.domain = s.domain;
    c.wildcard = s.wildcard;
    c.expires_at = s.expires_at;
    out.certs.insert_or_assign(c.id, std::move(c));
  }
  for (const auto& s : snap.nodes) {
    types::Node n;
    n.id = s.id;
    n.name = s.name;
    n.mesh_ip = s.mesh_ip;
    n.mesh_ipv6 = s.mesh_ipv6;
    n.dns_name = s.dns_name;
    n.registered_at = s.registered_at;
    out.nodes.insert_or_assign(s.id, store::SharedNode(std::move(n)));
  }
  types::SiteGatewaySnapshot sg = snap.site_gateway.value_or(types::SiteGatewaySnapshot{});
  if (!snap.site_gateway) sg.updated_at = now;
  if (auto text = json::Encode(sg)) out.site_gateway.text = std::move(*text);
  out.mesh_incidents = ToRaw(snap.mesh_incidents);
  out.mesh_quarantine = ToRaw(snap.mesh_quarantine);
  return out;
}

Status ValidateSystemSnapshotNodes(const std::vector<types::NodeSnapshot>& nodes) {
  store::NodeMap seen;
  for (const auto& s : nodes) {
    std::string id(TrimSpace(s.id));
    if (id.empty()) {
      types::NodeAddressIssue issue;
      issue.type = "invalid_node_id";
      issue.value = s.id;
      return Fail(store::NodeAddressValidationError({issue}));
    }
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
  auto issues = store::NodeAddressIssuesFromMap(seen);
  if (!issues.empty()) return Fail(store::NodeAddressValidationError(issues));
  return Ok();
}

}  // namespace velnor::api
