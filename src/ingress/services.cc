/*
 * Turns an operator's service request into a record and path rules that are ready to store,
 * refusing the request with a readable text at the first rule it breaks. BuildServiceRecord
 * normalises the fields, derives the public host from the domain, checks the target and applies
 * the protection last; NormalizePathRules does the matching work for protected paths. Both take
 * what is already stored, so an update can leave out a secret and keep its hash. Store errors are
 * passed on unchanged, which lets the caller tell them from refusals. The code keeps no state
 * between calls.
 */
#include "ingress/services.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/hostport.h"
#include "base/strings.h"
#include "ingress/domains.h"
#include "types/addressing.h"

namespace velnor::ingress {
namespace {

// For IPv4 the first four bits must be 1110, which is 224 to 239: 239 & 0xf0 is 0xe0, while 240 &
// 0xf0 is 0xf0. For IPv6 the first byte must be 0xff.
bool IsMulticast(const types::IP& ip) {
  if (ip.Is4()) return (ip.V4()[0] & 0xf0) == 0xe0;
  return ip.bytes()[0] == 0xff;
}

bool IsUnspecified(const types::IP& ip) {
  if (ip.Is4()) return ip.V4() == types::IP::Bytes4{};
  return ip.bytes() == types::IP::Bytes16{};
}

bool InMeshPool(const types::IP& ip) {
  if (!ip.Is4()) return false;
  types::IP::Bytes4 b = ip.V4();
  return b[0] == 100 && (b[1] & 0xc0) == 64;
}

std::vector<std::string> Copy(const json::List<std::string>& l) { return std::vector<std::string>(l.begin(), l.end()); }

// An oversized secret, a missing hash function and a failed hash all give the same text. The
// pointer is tested before the function behind it, so tools without a hasher fail here instead of
// crashing.
Result<std::string> HashOf(const ProtectionTools& tools, std::string_view secret) {
  if (secret.size() > kMaxSecretBytes || tools.hash == nullptr || !*tools.hash) {
    return Fail("failed to hash protection secret");
  }
  auto h = (*tools.hash)(secret);
  if (!h) return Fail("failed to hash protection secret");
  return *h;
}

bool IsStoreFailure(const Error& e) { return Is(e, ErrStoreUnavailable); }

// The first mesh-peer check that fails, or nothing.
Status ValidatePeerHostPrivateTarget(std::string_view text, const types::Node& n) {
  std::string_view t = TrimSpace(text);
  // The target ip is optional for a mesh peer, so blank passes. Otherwise the order decides which
  // text the operator sees: not an address, then not an allowed range, then not an address of this
  // host.
  if (t.empty()) return Ok();
  auto ip = ParseInventoryIPValue(t);
  if (!ip) return Fail("peer private target ip must be an IP address");
  if (!IsAllowedPeerHostPrivateIP(*ip)) return Fail("peer private target ip must be a private non-mesh host address");
  if (!PeerInventoryOwnsIP(*ip, n)) {
    return Fail(
        "peer private target ip must belong to the selected peer host; LAN resources must be configured through "
        "Networks");
  }
  return Ok();
}

// Checks that the peer exists and has a mesh address of the wanted family, then checks the
// optional private target. A failed GetNode is returned as it is and not turned into "not found".
Status ValidateMeshPeerTarget(Store& store, std::string_view peer_id, std::string_view family,
                              std::string_view target_ip) {
  std::string id(TrimSpace(peer_id));
  if (id.empty()) return Fail("target peer id is empty");
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::Node> found, store.GetNode(id));
  if (!found) return Fail("target peer was not found");
  const types::Node* node = &*found;
  bool v4 = !TrimSpace(node->mesh_ip).empty();
  bool v6 = !ActiveMeshIPv6(*node).empty();
  std::string f = types::NormalizeServiceMeshAddressFamily(family);
  // "auto" is content with either family, "ipv6" needs an active IPv6 address, and any other value
  // is treated as IPv4. A peer with only mesh_ip set passes "auto" and fails "ipv6".
  if (f == "auto") {
    if (!v4 && !v6) return Fail("target peer has no mesh ip");
  } else if (f == "ipv6") {
    if (!v6) return Fail("target peer has no active mesh ipv6");
  } else if (!v4) {
    return Fail("target peer has no mesh ip");
  }
  return ValidatePeerHostPrivateTarget(target_ip, *node);
}

// Decides whether a request that says nothing about protection keeps what the service has. A
// service with a stored pin hash, updated with a blank mode, no lists and no secrets, stays on
// "pin"; only the clear flag lets such a request take the protection off. The old protection must
// also be complete: a "pin" mode without a hash is not kept.
bool ShouldPreserveExistingProtection(std::string_view mode, const std::vector<std::string>& users,
                                      const std::vector<std::string>& teams, const types::ServiceRecord* existing,
                                      std::string_view password, std::string_view pin, bool clear) {
  if (existing == nullptr || clear) return false;
  if (mode != "none" || !users.empty() || !teams.empty()) return false;
  if (!TrimSpace(password).empty() || !TrimSpace(pin).empty()) return false;
  std::string em = NormalizeProtectionMode(existing->protection_mode);
  if (em == "pin") return !TrimSpace(existing->pin_hash).empty();
  if (em == "password") return !TrimSpace(existing->password_hash).empty();
  if (em == "session_acl") return !existing->allowed_user_ids.empty() || !existing->allowed_team_ids.empty();
  return false;
}

// Fills the protection fields of r for one mode and empties those that belong to the other modes,
// so a record never carries a leftover hash or access list. On failure r may be half filled and
// must be dropped, as BuildServiceRecord does.
Status ApplyProtectionConfig(const ProtectionTools& tools, std::string mode, std::vector<std::string> users,
                             std::vector<std::string> teams, const types::ServiceRecord* existing,
                             types::ServiceRecord& r, std::string_view password, std::string_view pin, bool clear) {
  if (mode.empty()) mode = "none";
  if (ShouldPreserveExistingProtection(mode, users, teams, existing, password, pin, clear)) {
    mode = NormalizeProtectionMode(existing->protection_mode);
    users = Copy(existing->allowed_user_ids);
    teams = Copy(existing->allowed_team_ids);
  }
  r.protection_mode = mode;
  r.allowed_user_ids = users;
  r.allowed_team_ids = teams;
  // Starting from the stored hashes is what makes a secret optional on update: in "pin" mode a
  // blank pin leaves the old hash in place and passes the check below, while a new service has an
  // empty hash and is refused.
  r.password_hash = existing != nullptr ? existing->password_hash : "";
  r.pin_hash = existing != nullptr ? existing->pin_hash : "";
  std::string_view pw = TrimSpace(password);
  std::string_view p = TrimSpace(pin);
  if (mode == "pin") {
    r.allowed_user_ids = {};
    r.allowed_team_ids = {};
    r.password_hash.clear();
    if (!p.empty()) {
      if (!IsPIN(p)) return Fail("pin must contain 4 to 12 digits");
      VELNOR_ASSIGN_OR_RETURN(r.pin_hash, HashOf(tools, p));
    }
    if (TrimSpace(r.pin_hash).empty()) return Fail("pin is required for pin protection mode");
  } else if (mode == "none") {
    r.allowed_user_ids = {};
    r.allowed_team_ids = {};
    r.password_hash.clear();
    r.pin_hash.clear();
  } else if (mode == "password") {
    r.allowed_user_ids = {};
    r.allowed_team_ids = {};
    r.pin_hash.clear();
    if (!pw.empty()) {
      // The limits apply to the trimmed text and count bytes, so a character that takes several
      // bytes in UTF-8 counts more than once.
      if (pw.size() < 8 || pw.size() > 128) return Fail("password must be between 8 and 128 characters");
      VELNOR_ASSIGN_OR_RETURN(r.password_hash, HashOf(tools, pw));
    }
    if (TrimSpace(r.password_hash).empty()) return Fail("password is required for password protection mode");
  } else if (mode == "session_acl") {
    if (r.allowed_user_ids.empty() && r.allowed_team_ids.empty()) {
      return Fail("allowed users or teams are required for session_acl mode");
    }
    r.password_hash.clear();
    r.pin_hash.clear();
  } else {
    return Fail("protection mode is invalid");
  }
  // Set after the branches, because each of them may clear or replace the hashes that these flags
  // describe.
  r.has_password_secret = !r.password_hash.empty();
  r.has_pin_secret = !r.pin_hash.empty();
  return Ok();
}

Status ApplyServiceProtection(const ProtectionTools& tools, const types::ServiceRecord* existing,
                              const types::ServiceRequest& req, types::ServiceRecord& r) {
  std::string mode = NormalizeProtectionMode(req.protection.mode);
  std::vector<std::string> users = Copy(req.protection.allowed_user_ids);
  std::vector<std::string> teams = Copy(req.protection.allowed_team_ids);
  // References are resolved only for "session_acl", as the other modes drop the lists. Lists that
  // ApplyProtectionConfig keeps from the stored record are not looked up again.
  if (mode == "session_acl") {
    VELNOR_ASSIGN_OR_RETURN(auto refs, NormalizeAccessReferences(tools.references, users, teams));
    users = std::move(refs.first);
    teams = std::move(refs.second);
  }
  return ApplyProtectionConfig(tools, mode, std::move(users), std::move(teams), existing, r, req.password_secret,
                               req.pin_secret, req.protection.clear);
}

using RefMap = std::map<std::string, std::string, std::less<>>;

// Replaces each value by the id it stands for; the keys of refs must be lower-case. If a user with
// id "u1" is listed both by id and by e-mail, both resolve to "u1" and it is kept once. Blanks are
// skipped, but a single unknown value fails the whole list.
Result<std::vector<std::string>> NormalizeKnownReferences(const std::vector<std::string>& values, const RefMap& refs,
                                                          std::string_view field) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string_view t = TrimSpace(v);
    if (t.empty()) continue;
    auto it = refs.find(AsciiLower(t));
    if (it == refs.end()) return Fail(std::string(field) + " references unknown id " + Quote(t));
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return EqualFoldAscii(o, it->second); });
    if (!seen) out.push_back(it->second);
  }
  return out;
}

// Used when there is no directory to check against. Values are trimmed and repeats dropped without
// regard to case, keeping the first spelling: "Ann", " ann", "" gives just "Ann".
std::vector<std::string> NormalizeRawReferences(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t(TrimSpace(v));
    if (t.empty()) continue;
    if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return EqualFoldAscii(o, t); })) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

// Resolves the path segment by segment. "/a/./b/../c/" collects a and b, drops b at "..", adds c
// and gives "/a/c", so the trailing slash is lost. A ".." at the root is ignored, and blank input
// gives "/". Query, fragment and inner white space are refused.
Result<std::string> NormalizeResourcePath(std::string_view path) {
  std::string_view t = TrimSpace(path);
  if (t.empty()) return std::string("/");
  if (t.find_first_of("?# \t\r\n") != std::string_view::npos) return Fail("path is invalid");
  std::vector<std::string> parts;
  for (const std::string& seg : Split(t, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  return "/" + Join(parts, "/");
}

// Empty is valid and means no subdomain. Several labels are allowed, so "a.b" passes, while
// "a..b", "-a" and "*" fail. Upper-case letters fail too, which is why BuildPublicHost normalises
// first.
bool IsValidSubdomain(std::string_view subdomain) {
  if (subdomain.empty()) return true;
  for (const std::string& label : Split(subdomain, ".")) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// The domain type decides what a blank subdomain means. For base "example.com", "ns" and "cname"
// give the base itself, while "wildcard" gives "*.example.com" unless is_apex is set. With "app"
// the result is "app.example.com", except for "cname", which refuses subdomains.
Result<std::string> BuildPublicHost(std::string_view subdomain, bool is_apex, const types::Domain& d) {
  std::string base = NormalizeDomain(d.base_domain);
  if (!IsValidDomainName(base)) return Fail("domain is invalid");
  std::string sub = NormalizeDomain(subdomain);
  if (!IsValidSubdomain(sub)) return Fail("subdomain is invalid");
  if (d.type == "ns") return sub.empty() ? base : sub + "." + base;
  if (d.type == "cname") {
    if (sub.empty()) return base;
    return Fail("cname domains do not support subdomains");
  }
  if (d.type == "wildcard") {
    if (!sub.empty()) return sub + "." + base;
    return is_apex ? base : "*." + base;
  }
  return Fail("domain type is invalid");
}

std::optional<types::IP> ParseInventoryIPValue(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return std::nullopt;
  if (auto hp = SplitHostPort(t)) t = hp->host;
  if (t.starts_with('[')) t.erase(0, 1);
  if (t.ends_with(']')) t.pop_back();
  if (size_t pct = t.rfind('%'); pct != std::string::npos) t.resize(pct);
  if (auto ip = types::IP::Parse(t)) return ip;
  if (t.find('/') != std::string::npos) return types::IP::ParseCIDRAddress(t);
  return std::nullopt;
}

std::string CanonicalInventoryIP(const types::IP& ip) { return ip.String(); }

// Mesh addresses are refused before IsPrivate is asked, so a mesh address that also counts as
// private still fails. What remains must be in a private range; public addresses fail at the last
// line.
bool IsAllowedPeerHostPrivateIP(const types::IP& ip) {
  if (IsUnspecified(ip) || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() ||
      IsMulticast(ip)) {
    return false;
  }
  if (InMeshPool(ip) || types::IsMeshIPv6(ip)) return false;
  return ip.IsPrivate();
}

// Both sides are parsed and written in canonical form before they are compared, so different
// spellings of one IPv6 address match. Entries that do not parse are skipped, and a node without
// inventory owns nothing.
bool PeerInventoryOwnsIP(const types::IP& ip, const types::Node& n) {
  std::string want = CanonicalInventoryIP(ip);
  if (want.empty() || !n.inventory) return false;
  for (const auto& nic : n.inventory->network) {
    for (const std::string& a : nic.ip_addresses) {
      auto have = ParseInventoryIPValue(a);
      if (have && CanonicalInventoryIP(*have) == want) return true;
    }
  }
  return false;
}

// Having mesh_ipv6 set is not enough: the node must report support for the IPv6 overlay, and its
// inventory must show the address. If one of these is missing the result is empty, which
// ValidateMeshPeerTarget reads as no IPv6.
std::string ActiveMeshIPv6(const types::Node& n) {
  std::string v6(TrimSpace(n.mesh_ipv6));
  if (v6.empty() || !n.stats || !n.stats->capabilities || !n.stats->capabilities->supports_ipv6_overlay) return "";
  if (!types::NodeInventoryHasMeshIPv6Address(n.inventory ? &*n.inventory : nullptr, v6)) return "";
  return v6;
}

std::string NormalizeProtectionMode(std::string_view mode) {
  std::string_view t = TrimSpace(mode);
  if (t.empty()) return "none";
  return std::string(t);
}

bool IsPIN(std::string_view s) {
  if (s.size() < 4 || s.size() > 12) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns users first, teams second. Without a directory the values are only cleaned; with one,
// each must match a known id or name, or for users an e-mail, and comes back as the id. Matching
// ignores case because both the keys and the lookup are lower-cased. An error from either list
// call is passed on.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> NormalizeAccessReferences(
    AccessReferences* references, const std::vector<std::string>& users, const std::vector<std::string>& teams) {
  if (references == nullptr) return std::make_pair(NormalizeRawReferences(users), NormalizeRawReferences(teams));
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::User> all_users, references->ListUsers());
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::Team> all_teams, references->ListTeams());
  RefMap user_refs, team_refs;
  for (const types::User& u : all_users) {
    std::string id(TrimSpace(u.id));
    if (id.empty()) continue;
    user_refs[AsciiLower(id)] = id;
    if (std::string e = AsciiLower(TrimSpace(u.email)); !e.empty()) user_refs[e] = id;
    if (std::string n = AsciiLower(TrimSpace(u.name)); !n.empty()) user_refs[n] = id;
  }
  for (const types::Team& t : all_teams) {
    std::string id(TrimSpace(t.id));
    if (id.empty()) continue;
    team_refs[AsciiLower(id)] = id;
    if (std::string n = AsciiLower(TrimSpace(t.name)); !n.empty()) team_refs[n] = id;
  }
  VELNOR_ASSIGN_OR_RETURN(auto u, NormalizeKnownReferences(users, user_refs, "allowed_user_ids"));
  VELNOR_ASSIGN_OR_RETURN(auto t, NormalizeKnownReferences(teams, team_refs, "allowed_team_ids"));
  return std::make_pair(std::move(u), std::move(t));
}

// Builds the whole record from the request; existing is null for a new service. From an existing
// record it carries over id, status and creation time, and falls back to it for address family,
// apex host and protection. Nothing is written to the store here.
Result<types::ServiceRecord> BuildServiceRecord(Store& store, const ProtectionTools& tools,
                                                const types::ServiceRecord* existing,
                                                const types::ServiceRequest& req, Time now) {
  types::ServiceRecord r;
  std::string mode = AsciiLower(TrimSpace(req.mode));
  // The mode sets the type and, when no upstream protocol is given, the protocol too. "tls" gives
  // type "tls-passthrough" with protocol "tls"; blank gives "http" for both.
  r.type = mode == "tls" ? "tls-passthrough" : mode.empty() ? "http" : mode;
  r.path = std::string(TrimSpace(req.path));
  if (r.path.empty()) r.path = "/";
  r.name = std::string(TrimSpace(req.name));
  r.domain_id = std::string(TrimSpace(req.domain_id));
  r.subdomain = std::string(TrimSpace(req.subdomain));
  r.load_balance = std::string(TrimSpace(req.load_balance));
  r.sticky_cookie_name = std::string(TrimSpace(req.sticky_cookie_name));
  r.local_forward = std::string(TrimSpace(req.target.local_forward));
  r.target_peer_id = std::string(TrimSpace(req.target.peer_id));
  r.public_host = NormalizeDomain(req.public_host);
  r.target_ip = std::string(TrimSpace(req.target.ip));
  if (r.target_ip.empty()) r.target_ip = std::string(TrimSpace(req.target.host));
  r.mesh_address_family = types::NormalizeServiceMeshAddressFamily(req.target.mesh_address_family);
  // A blank family on update means "leave as it is", so the stored value wins over the default
  // that normalising a blank would give.
  if (TrimSpace(req.target.mesh_address_family).empty() && existing != nullptr) {
    r.mesh_address_family = types::NormalizeServiceMeshAddressFamily(existing->mesh_address_family);
  }
  r.target_port = req.target.port;
  r.protocol = AsciiLower(TrimSpace(req.upstream_protocol));
  r.protection_mode = std::string(TrimSpace(req.protection.mode));
  r.allowed_user_ids = req.protection.allowed_user_ids;
  r.allowed_team_ids = req.protection.allowed_team_ids;
  r.backends = req.backends;
  r.clear_response_headers = req.clear_response_headers;
  r.set_request_headers = req.set_request_headers;
  r.set_response_headers = req.set_response_headers;
  r.dial_timeout = req.dial_timeout;
  r.response_header_timeout = req.response_header_timeout;
  r.idle_conn_timeout = req.idle_conn_timeout;
  r.max_request_body_size = req.max_request_body_size;
  r.pass_host_header = req.pass_host_header;
  r.rewrite_redirects = req.rewrite_redirects;
  r.enabled = req.enabled;
  if (existing != nullptr) {
    r.id = existing->id;
    r.status = existing->status;
    r.status_message = existing->status_message;
    r.status_checked = existing->status_checked;
    r.created_at = existing->created_at;
    r.updated_at = now;
  }
  VELNOR_ASSIGN_OR_RETURN(r.path, NormalizeResourcePath(r.path));
  if (r.protocol.empty()) r.protocol = mode.empty() ? "http" : mode;

  if (!r.domain_id.empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::optional<types::Domain> d, store.GetDomain(r.domain_id));
    if (!d) return Fail("domain is not found");
    if (auto refused = EnsureDomainCanPublish(r.enabled, *d)) return Fail(*refused);
    std::string sub(TrimSpace(r.subdomain));
    // Keeps a service on the bare domain when an update does not repeat is_apex. With a stored
    // host "example.com" on a wildcard domain and no subdomain before or now, BuildPublicHost
    // would otherwise move it to "*.example.com".
    bool keep_apex = existing != nullptr && !req.is_apex && TrimSpace(existing->subdomain).empty() && sub.empty() &&
                     !NormalizeDomain(existing->public_host).empty() &&
                     NormalizeDomain(existing->public_host) == NormalizeDomain(d->base_domain);
    if (keep_apex) {
      r.public_host = existing->public_host;
    } else {
      VELNOR_ASSIGN_OR_RETURN(r.public_host, BuildPublicHost(sub, req.is_apex, *d));
    }
  }
  // Runs after the domain step, because that step may fill public_host. A service with neither
  // domain nor host may use other protocols, such as "tcp".
  if ((!r.domain_id.empty() || !r.public_host.empty()) && r.protocol != "http" && r.protocol != "https" &&
      r.protocol != "tls") {
    return Fail("public services require http, https, or tls protocol");
  }
  std::string_view target = TrimSpace(req.target.type);
  if (target == "direct_host") {
    if (TrimSpace(r.target_ip).empty()) return Fail("target ip or host is empty");
    // Peer and family mean nothing for this target, so values sent along with it are not stored.
    r.target_peer_id.clear();
    r.mesh_address_family.clear();
  } else if (target == "local_forward") {
    if (TrimSpace(r.local_forward).empty()) return Fail("local forward is empty");
    r.target_peer_id.clear();
    r.mesh_address_family.clear();
  } else if (target == "mesh_peer") {
    if (TrimSpace(r.target_peer_id).empty()) return Fail("target peer id is empty");
    VELNOR_RETURN_IF_ERROR(ValidateMeshPeerTarget(store, r.target_peer_id, r.mesh_address_family, r.target_ip));
  } else {
    return Fail("target type is invalid");
  }
  // Comes last and replaces the mode and access lists copied from the request above with the
  // checked ones. The costly hashing is thus reached only when the other checks have passed.
  VELNOR_RETURN_IF_ERROR(ApplyServiceProtection(tools, existing, req, r));
  return r;
}

// Returns the full new set of rules, in request order; stored rules serve only as a source of ids
// and hashes. Rules with a blank path are skipped, and the first rule that fails ends the call
// with its path in the text.
Result<std::vector<types::PathProtectionRule>> NormalizePathRules(
    const ProtectionTools& tools, const std::vector<types::PathProtectionRule>& requested,
    const std::vector<types::PathProtectionRule>& stored) {
  std::vector<types::PathProtectionRule> out;
  std::map<std::string, const types::PathProtectionRule*, std::less<>> by_id;
  for (const auto& s : stored) {
    if (!s.id.empty()) by_id[s.id] = &s;
  }
  std::set<std::string, std::less<>> used;
  for (const types::PathProtectionRule& req : requested) {
    std::string path(TrimSpace(req.path));
    if (path.empty()) continue;
    if (!path.starts_with('/')) path = "/" + path;
    types::PathProtectionRule r;
    r.id = std::string(TrimSpace(req.id));
    r.path = path;
    r.path_match_type = std::string(TrimSpace(req.path_match_type));
    if (r.path_match_type.empty()) r.path_match_type = "prefix";
    r.mode = NormalizeProtectionMode(req.mode);
    r.allowed_user_ids = json::List<std::string>(Copy(req.allowed_user_ids));
    r.allowed_team_ids = json::List<std::string>(Copy(req.allowed_team_ids));
    r.enabled = req.enabled;
    auto prev = r.id.empty() ? by_id.end() : by_id.find(r.id);
    // An id of another service's rule would fail the whole write; a new
    // rule gets an id of its own instead.
    if (prev == by_id.end() || used.contains(r.id)) r.id.clear();
    // The id survives only if it belongs to this service and was not used earlier in the request.
    // If two rules send "r1", the first keeps it with its hashes; the second starts without
    // either, so in "pin" mode it must bring its own pin.
    if (!r.id.empty()) {
      used.insert(r.id);
      r.password_hash = prev->second->password_hash;
      r.pin_hash = prev->second->pin_hash;
    }
    std::string_view pw = TrimSpace(req.password_secret);
    std::string_view pin = TrimSpace(req.pin_secret);
    if (r.mode == "pin") {
      r.allowed_user_ids = {};
      r.allowed_team_ids = {};
      r.password_hash.clear();
      if (!pin.empty()) {
        if (!IsPIN(pin)) return Fail("pin must contain 4 to 12 digits for protected path " + path);
        VELNOR_ASSIGN_OR_RETURN(r.pin_hash, HashOf(tools, pin));
      }
      if (TrimSpace(r.pin_hash).empty()) return Fail("pin is required for protected path " + path);
    } else if (r.mode == "none") {
      r.allowed_user_ids = {};
      r.allowed_team_ids = {};
      r.password_hash.clear();
      r.pin_hash.clear();
    } else if (r.mode == "password") {
      r.allowed_user_ids = {};
      r.allowed_team_ids = {};
      r.pin_hash.clear();
      if (!pw.empty()) {
        VELNOR_ASSIGN_OR_RETURN(r.password_hash, HashOf(tools, pw));
      }
      if (TrimSpace(r.password_hash).empty()) return Fail("password is required for protected path " + path);
    } else if (r.mode == "session_acl") {
      auto refs = NormalizeAccessReferences(tools.references, Copy(r.allowed_user_ids), Copy(r.allowed_team_ids));
      if (!refs) {
        // A store failure must keep its error kind, because the caller picks the answer by it.
        // Other errors get the path added, so the operator can see which rule is meant.
        if (IsStoreFailure(refs.error())) return Fail(refs.error());
        return Fail("protected path " + path + ": " + refs.error().message());
      }
      if (refs->first.empty() && refs->second.empty()) {
        return Fail("allowed users or teams are required for protected path " + path);
      }
      r.allowed_user_ids = json::List<std::string>(std::move(refs->first));
      r.allowed_team_ids = json::List<std::string>(std::move(refs->second));
      r.password_hash.clear();
      r.pin_hash.clear();
    } else {
      r.mode = "none";
      r.allowed_user_ids = {};
      r.allowed_team_ids = {};
      r.password_hash.clear();
      r.pin_hash.clear();
    }
    r.has_password_secret = !r.password_hash.empty();
    r.has_pin_secret = !r.pin_hash.empty();
    out.push_back(std::move(r));
  }
  return out;
}

// Tells the handler whether the write may hash. It trims secrets just as the builders do, so false
// means HashOf will not be called. True can be too careful, for instance for a pin sent with mode
// "none".
bool RequestHasSecrets(const types::ServiceRequest& req) {
  if (!TrimSpace(req.password_secret).empty() || !TrimSpace(req.pin_secret).empty()) return true;
  return std::any_of(req.path_rules.begin(), req.path_rules.end(), [](const types::PathProtectionRule& r) {
    return !TrimSpace(r.password_secret).empty() || !TrimSpace(r.pin_secret).empty();
  });
}

bool IsSystemIngressService(const types::ServiceRecord& r) {
  if (TrimSpace(r.name) != "Velnor Dashboard") return false;
  if (!TrimSpace(r.target_peer_id).empty() || !TrimSpace(r.local_forward).empty() || r.target_port != 8080) {
    return false;
  }
  std::string host = AsciiLower(TrimSpace(r.target_ip));
  if (host == "localhost") return true;
  auto ip = types::IP::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace velnor::ingress
