/*
 * Checks a service create or update request and builds the API form of a stored service.
 * ServiceRequest::Validate gathers problems in one ValidationErrors instead of stopping at the
 * first, passing the target to ValidateTarget and each path rule to ValidatePathRule. Both the
 * target checks and ParseLocalForwardTarget rest on the same two tests for local addresses and
 * local names. ServiceRecord::ToService is a separate path: it runs no checks and fills gaps in
 * older or sparse rows by deriving values from the other stored fields.
 */
#include "types/ingress_service.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/hostport.h"
#include "base/strings.h"
#include "types/ip.h"
#include "types/unicode_lower.h"

namespace velnor::types {

namespace {

bool IsPIN(std::string_view s) {
  // Function-local static, so the pattern is compiled once, on the first call, and then shared by
  // later ones.
  static const RE2 kPIN("^[0-9]{4,12}$");
  return RE2::FullMatch(s, kPIN);
}

// A decimal integer with an optional sign.
bool Atoi(std::string_view s, int64_t* out) {
  // out is written only on success, so a caller's initial value survives a failed parse.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The second empty test catches a lone sign. At most 18 digits are taken: the largest such
  // value, 999999999999999999, fits in int64_t, so the loop below cannot overflow.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// An empty source returns a default-constructed list, so a list that was set but empty loses that
// distinction in the copy.
json::List<std::string> CopyList(const json::List<std::string>& l) {
  if (l.empty()) return {};
  return json::List<std::string>(std::vector<std::string>(l.begin(), l.end()));
}

json::Map<std::string> CopyMap(const json::Map<std::string>& m) {
  json::Map<std::string> out;
  if (m.empty()) return out;
  // Reached only for a non-empty source; an empty one has already returned as an unmarked map.
  out.MarkSet();
  out.insert(m.begin(), m.end());
  return out;
}

// A blank or unknown type matches no branch and adds nothing here, because Validate has already
// reported it. The port range is also checked there, so these branches only refuse a port of 0.
void ValidateTarget(const ServiceTarget& t, ValidationErrors& errs) {
  std::string_view type = TrimSpace(t.type);
  std::string_view ip = TrimSpace(t.ip);
  std::string_view host = TrimSpace(t.host);
  if (type == "mesh_peer") {
    if (TrimSpace(t.peer_id).empty()) errs.Add("target.peer_id", "is required for mesh_peer target");
    if (t.port == 0) errs.Add("target.port", "is required for mesh_peer target");
    if (!ip.empty() && !IsSafeDirectTargetIP(ip)) {
      errs.Add("target.ip", "must be a loopback, private, or link-local address when set for mesh_peer target");
    }
    if (!host.empty()) {
      if (IP::Parse(host)) {
        if (!IsSafeDirectTargetIP(host)) {
          errs.Add("target.host",
                   "must be a loopback, private, or link-local address when set for mesh_peer target");
        }
      } else if (!IsSafeDirectTargetHost(host)) {
        errs.Add("target.host",
                 "must resolve to a local-only hostname such as localhost or *.localhost when set for mesh_peer "
                 "target");
      }
    }
  } else if (type == "direct_host") {
    if (host.empty() && ip.empty()) errs.Add("target.host", "or target.ip is required for direct_host target");
    // Text that does not parse, such as "10.0.0", gets two errors on target.ip: this one and the
    // local-address one below, since IsSafeDirectTargetIP is false for it too.
    if (!ip.empty() && !IP::Parse(ip)) errs.Add("target.ip", "must be a valid IP address");
    // A local name passes even if IsValidHostname would refuse it. A well-formed public name
    // passes this test and is then refused by the local-only test below.
    if (!host.empty() && !IsValidHostname(host) && !IsSafeDirectTargetHost(host)) {
      errs.Add("target.host", "must be a valid hostname");
    }
    if (!ip.empty() && !IsSafeDirectTargetIP(ip)) {
      errs.Add("target.ip", "must be a loopback, private, or link-local address");
    }
    if (!host.empty() && !IsSafeDirectTargetHost(host)) {
      errs.Add("target.host", "must resolve to a local-only hostname such as localhost or *.localhost");
    }
    if (t.port == 0) errs.Add("target.port", "is required for direct_host target");
  } else if (type == "local_forward") {
    std::string_view fwd = TrimSpace(t.local_forward);
    if (fwd.empty()) {
      errs.Add("target.local_forward", "is required for local_forward target");
    } else if (!ParseLocalForwardTarget(fwd)) {
      errs.Add("target.local_forward", "must be in host:port format and point to a local-only address");
    }
  }
}

void ValidatePathRule(const PathProtectionRule& r, const std::string& prefix, ValidationErrors& errs) {
  std::string_view path = TrimSpace(r.path);
  // The && depends on Required returning false for an empty path, since front() on an empty view
  // is undefined.
  if (errs.Required(prefix + ".path", path) && path.front() != '/') errs.Add(prefix + ".path", "must start with /");
  std::string_view match = TrimSpace(r.path_match_type);
  if (!match.empty()) errs.OneOf(prefix + ".path_match_type", match, {"prefix", "exact", "regex"});
  std::string_view mode = TrimSpace(r.mode);
  if (errs.Required(prefix + ".mode", mode)) {
    errs.OneOf(prefix + ".mode", mode, {"none", "session_acl", "password", "pin"});
  }
  // One non-empty list is enough; the error is filed under allowed_user_ids although either list
  // would satisfy it.
  if (mode == "session_acl" && r.allowed_user_ids.empty() && r.allowed_team_ids.empty()) {
    errs.Add(prefix + ".allowed_user_ids", "or allowed_team_ids must be provided for session_acl mode");
  }
  std::string_view password = TrimSpace(r.password_secret);
  // A password of only spaces counts as missing after trimming. has_password_secret lets an update
  // leave the password out and keep the stored one.
  if (mode == "password" && password.empty() && !r.has_password_secret) {
    errs.Add(prefix + ".password_secret", "is required for password mode");
  }
  if (mode == "pin") {
    std::string_view pin = TrimSpace(r.pin_secret);
    if (pin.empty() && !r.has_pin_secret) errs.Add(prefix + ".pin_secret", "is required for pin mode");
    if (!pin.empty() && !IsPIN(pin)) errs.Add(prefix + ".pin_secret", "must contain 4 to 12 digits");
  }
  // Sits outside the mode test, so a password sent along with mode "none" is still measured. Both
  // bounds are allowed: 8 and 128 pass, 7 and 129 do not.
  if (!password.empty() && (password.size() < 8 || password.size() > 128)) {
    errs.Add(prefix + ".password_secret", "must be between 8 and 128 characters");
  }
}

}  // namespace

std::string NormalizeServiceMeshAddressFamily(std::string_view family) {
  std::string f = ToLower(TrimSpace(family));
  // The match is on the whole word: " IPv4 " gives "ipv4", while "ip4" gives "".
  if (f == "auto" || f == "ipv4" || f == "ipv6") return f;
  return "";
}

bool IsValidServiceMeshAddressFamily(std::string_view family) {
  // The normalizer returns "" for blank and for unknown text alike, so blank has to be tested
  // first to be accepted.
  return TrimSpace(family).empty() || !NormalizeServiceMeshAddressFamily(family).empty();
}

bool IsSafeDirectTargetIP(std::string_view text) {
  std::optional<IP> ip = IP::Parse(TrimSpace(text));
  // Text that is not an address, including any hostname, gives false; callers that accept names
  // must test those with IsSafeDirectTargetHost.
  if (!ip) return false;
  return ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast() || ip->IsLinkLocalMulticast();
}

bool IsSafeDirectTargetHost(std::string_view text) {
  std::string host = ToLower(TrimSpace(text));
  // A comparison of text only; no name is looked up. The leading dot in the suffix matters:
  // "app.localhost" passes, "notlocalhost" does not.
  return host == "localhost" || host.ends_with(".localhost");
}

std::optional<LocalForwardTarget> ParseLocalForwardTarget(std::string_view text) {
  auto split = SplitHostPort(TrimSpace(text));
  if (!split) return std::nullopt;
  std::string_view host = TrimSpace(split->host);
  std::string_view port = TrimSpace(split->port);
  if (host.empty() || port.empty()) return std::nullopt;
  int64_t n = 0;
  // Atoi accepts values far beyond a port, so the range is tested separately: "70000" parses but
  // is refused here.
  if (!Atoi(port, &n) || n < 1 || n > 65535) return std::nullopt;
  if (IP::Parse(host)) {
    if (!IsSafeDirectTargetIP(host)) return std::nullopt;
  } else if (!IsSafeDirectTargetHost(host)) {
    return std::nullopt;
  }
  // host is only a view, so it is copied into a string the result owns. The copy is trimmed but
  // keeps its letter case.
  return LocalForwardTarget{std::string(host), n};
}

std::optional<ValidationErrors> ServiceRequest::Validate() {
  ValidationErrors errs;
  // Checks run on trimmed views of the members; the members themselves keep any surrounding
  // spaces, so code that uses the request afterwards must trim again.
  std::string_view n = TrimSpace(name);
  if (errs.Required("name", n)) errs.MaxLength("name", n, 200);
  std::string_view m = TrimSpace(mode);
  if (errs.Required("mode", m)) errs.OneOf("mode", m, {"http", "tcp", "udp", "tls"});
  std::string_view upstream = TrimSpace(upstream_protocol);
  if (!upstream.empty()) errs.OneOf("upstream_protocol", upstream, {"http", "https", "tcp", "udp", "tls"});
  std::string_view target_type = TrimSpace(target.type);
  if (errs.Required("target.type", target_type)) {
    errs.OneOf("target.type", target_type, {"mesh_peer", "direct_host", "local_forward"});
  }
  std::string_view family = TrimSpace(target.mesh_address_family);
  if (!family.empty() && !IsValidServiceMeshAddressFamily(family)) {
    errs.Add("target.mesh_address_family", "must be one of: auto, ipv4, ipv6");
  } else if (!family.empty() && !target_type.empty() && target_type != "mesh_peer") {
    errs.Add("target.mesh_address_family", "is only supported for mesh_peer targets");
  }
  // Zero is allowed here because a local_forward target carries its port inside its text;
  // ValidateTarget refuses 0 for the other two types.
  if (target.port < 0 || target.port > 65535) errs.Add("target.port", "must be between 0 and 65535");
  std::string_view lb = TrimSpace(load_balance);
  if (!lb.empty()) errs.OneOf("load_balance", lb, {"none", "round-robin", "least-connections", "weighted"});
  if (dial_timeout < 0) errs.Add("dial_timeout", "cannot be negative");
  if (response_header_timeout < 0) errs.Add("response_header_timeout", "cannot be negative");
  if (idle_conn_timeout < 0) errs.Add("idle_conn_timeout", "cannot be negative");
  if (max_request_body_size < -1) errs.Add("max_request_body_size", "cannot be less than -1");
  // Columns of 32 bits in both databases.
  for (auto [field, v] : {std::pair<std::string_view, int64_t>{"dial_timeout", dial_timeout},
                          {"response_header_timeout", response_header_timeout},
                          {"idle_conn_timeout", idle_conn_timeout},
                          {"rate_limit_per_second", rate_limit_per_second},
                          {"rate_limit_burst", rate_limit_burst}}) {
    // The request fields are 64 bits wide, so 3000000000 gets past the negative checks above and
    // is stopped here. A timeout of -3000000000 collects both errors.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      errs.Add(std::string(field), "must be between -2147483648 and 2147483647");
    }
  }
  for (size_t i = 0; i < backends.size(); i++) {
    const Backend& b = backends[i];
    // The index is zero-based, so a bad address in the second backend is reported as
    // "backends[1].ip".
    std::string prefix = fmt::format("backends[{}]", i);
    std::string_view ip = TrimSpace(b.ip);
    if (errs.Required(prefix + ".ip", ip) && !IP::Parse(ip)) errs.Add(prefix + ".ip", "must be a valid IP address");
    // Unlike target.port, a backend port of 0 is refused, whatever the target type.
    if (b.port < 1 || b.port > 65535) errs.Add(prefix + ".port", "must be between 1 and 65535");
    if (b.weight < 0) errs.Add(prefix + ".weight", "cannot be negative");
  }
  ValidateTarget(target, errs);
  std::string_view p = TrimSpace(path);
  if (!p.empty() && p.front() != '/') errs.Add("path", "must start with /");
  std::string_view match = TrimSpace(path_match_type);
  if (!match.empty()) errs.OneOf("path_match_type", match, {"prefix", "exact", "regex"});
  std::string_view prot = TrimSpace(protection.mode);
  // A blank service mode means "none", whereas a path rule must name its mode.
  if (prot.empty()) prot = "none";
  errs.OneOf("protection.mode", prot, {"none", "session_acl", "password", "pin"});
  if (prot == "session_acl" && protection.allowed_user_ids.empty() && protection.allowed_team_ids.empty()) {
    errs.Add("protection.allowed_user_ids", "or protection.allowed_team_ids must be provided for session_acl mode");
  }
  std::string_view password = TrimSpace(password_secret);
  std::string_view pin = TrimSpace(pin_secret);
  // Same rule as for path rules, but the plain secret sits on the request itself while the
  // keep-stored flag sits in protection.
  if (prot == "password" && password.empty() && !protection.has_password_secret) {
    errs.Add("password_secret", "is required for password mode");
  }
  if (prot == "pin" && pin.empty() && !protection.has_pin_secret) {
    errs.Add("pin_secret", "is required for pin mode");
  }
  if (!password.empty() && (password.size() < 8 || password.size() > 128)) {
    errs.Add("password_secret", "must be between 8 and 128 characters");
  }
  if (!pin.empty() && !IsPIN(pin)) errs.Add("pin_secret", "must contain 4 to 12 digits");
  // m is compared exactly, so "HTTP" or a blank mode with path rules gets this error on top of the
  // one for mode.
  if (!path_rules.empty() && m != "http") errs.Add("path_rules", "are only supported for http services");
  for (size_t i = 0; i < path_rules.size(); i++) {
    ValidatePathRule(path_rules[i], fmt::format("path_rules[{}]", i), errs);
  }
  // Must stay after the last use of upstream, which is a view into upstream_protocol and may no
  // longer be valid once that string is assigned. The default is set even when errors were found.
  if (m == "http" && upstream.empty()) upstream_protocol = "http";
  return std::move(errs).IfAny();
}

Service ServiceRecord::ToService() const {
  Service s;
  // The order decides between rows with several fields filled: a mesh peer may also have a
  // target_ip, so the peer id is tested first. A row with none of the three also reads as
  // "mesh_peer".
  if (!target_peer_id.empty()) s.target.type = "mesh_peer";
  else if (!local_forward.empty()) s.target.type = "local_forward";
  else if (!target_ip.empty()) s.target.type = "direct_host";
  else s.target.type = "mesh_peer";

  // A stored mode wins, so "none" stays "none" even with allowed users listed; the lists decide
  // only when no mode was stored.
  if (!protection_mode.empty()) s.protection.mode = protection_mode;
  else if (!allowed_user_ids.empty() || !allowed_team_ids.empty()) s.protection.mode = "session_acl";
  else s.protection.mode = "none";

  const std::string& stored_mode = !type.empty() ? type : protocol;
  std::string m = stored_mode;
  // Values not named here, such as "tcp", pass through unchanged. A row with type "https" and no
  // protocol ends with mode "http" and upstream "https".
  if (m == "tls-passthrough") m = "tls";
  else if (m == "https") m = "http";
  else if (m.empty()) m = "http";
  // An older "https" row keeps https towards the upstream while its public
  // mode reads "http".
  std::string upstream = !protocol.empty() ? protocol : stored_mode;
  if (upstream == "tls-passthrough") upstream = "tls";
  // Only happens when type and protocol are both empty; m is "http" by then, so both fields read
  // "http".
  if (upstream.empty()) upstream = m;

  s.id = id;
  s.name = name;
  s.mode = m;
  s.upstream_protocol = upstream;
  s.domain_id = domain_id;
  s.subdomain = subdomain;
  s.public_host = public_host;
  s.path = path.empty() ? "/" : path;
  // A constant, because the record has no match type of its own.
  s.path_match_type = "prefix";
  s.enabled = enabled;
  s.status = status;
  s.status_message = status_message;
  s.status_checked = status_checked;
  s.target.peer_id = target_peer_id;
  // A host name stored in target_ip also comes out in target.ip; target.host is never filled here.
  s.target.ip = target_ip;
  // A stored family outside the known three becomes "", which the JSON form then omits.
  s.target.mesh_address_family = NormalizeServiceMeshAddressFamily(mesh_address_family);
  s.target.port = target_port;
  s.target.local_forward = local_forward;
  s.protection.allowed_user_ids = CopyList(allowed_user_ids);
  s.protection.allowed_team_ids = CopyList(allowed_team_ids);
  // Taken from the hashes, not from the record's own has-flags, so the answer follows what is
  // really stored; the hashes themselves are not copied.
  s.protection.has_password_secret = !password_hash.empty();
  s.protection.has_pin_secret = !pin_hash.empty();
  s.load_balance = load_balance;
  // Same rule as CopyList, written out because that helper handles only strings: an empty list
  // leaves s.backends at its default.
  if (!backends.empty()) s.backends = json::List<Backend>(std::vector<Backend>(backends.begin(), backends.end()));
  s.sticky_cookie_name = sticky_cookie_name;
  s.dial_timeout = dial_timeout;
  s.response_header_timeout = response_header_timeout;
  s.idle_conn_timeout = idle_conn_timeout;
  s.max_request_body_size = max_request_body_size;
  s.set_request_headers = CopyMap(set_request_headers);
  s.set_response_headers = CopyMap(set_response_headers);
  s.clear_response_headers = CopyList(clear_response_headers);
  s.pass_host_header = pass_host_header;
  s.rewrite_redirects = rewrite_redirects;
  s.allowed_methods = CopyList(allowed_methods);
  s.allowed_content_types = CopyList(allowed_content_types);
  s.suppressed_rules = CopyList(suppressed_rules);
  s.country_allowlist = CopyList(country_allowlist);
  s.country_denylist = CopyList(country_denylist);
  s.rate_limit_per_second = rate_limit_per_second;
  s.rate_limit_burst = rate_limit_burst;
  s.anomaly_enabled = anomaly_enabled;
  s.created_at = created_at;
  s.updated_at = updated_at;
  return s;
}

}  // namespace velnor::types
