/*
 * Checks the fields of incoming requests and gathers the problems as field and message pairs. Each
 * Validate works on trimmed views of its own members, leaves the request unchanged, and ends in
 * IfAny, which gives nullopt when nothing was added. Checks run on after a failure, so one answer
 * can report several fields. The word list and the domain and port helpers hold the rules that the
 * Validate methods share.
 */
#include "types/validation.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "types/ip.h"
#include "types/node.h"

namespace velnor::types {

// Keep the size equal to the number of words: a larger size would fill the rest with empty views,
// and the empty string would then pass as a permission.
const std::array<std::string_view, 46> kPermissionWords = {
    "nodes:read",         "nodes:write",          "nodes:delete",
    "users:read",         "users:write",          "users:delete",
    "roles:read",         "roles:write",          "roles:delete",
    "teams:read",         "teams:write",          "teams:delete",
    "resources:read",     "resources:write",      "resources:delete",
    "network-resources:read", "network-resources:write", "network-resources:delete",
    "remote-access:read", "remote-access:ssh",    "remote-access:delete",
    "acls:read",          "acls:write",           "acls:delete",
    "firewall:read",      "firewall:write",       "firewall:delete",
    "relays:read",        "relays:write",         "relays:delete",
    "system:read",        "system:write",         "system:delete",
    "waf:read",           "waf:write",            "waf:delete",
    "ingress:read",       "ingress:write",        "ingress:delete",
    "notifications:read", "notifications:write",  "notifications:delete",
    "read",               "write",                "admin",
    "supervisor",
};

bool IsPermissionWord(std::string_view word) {
  return std::find(kPermissionWords.begin(), kPermissionWords.end(), word) != kPermissionWords.end();
}

std::string ValidationError::Error() const { return field + ": " + message; }

// Only the first entry reaches the text, so the order of checks in a Validate method decides which
// problem is shown here.
std::string ValidationErrors::Error() const {
  if (errors.empty()) return "validation failed";
  return "validation failed: " + errors.front().Error();
}

::velnor::Error ValidationErrors::AsError() const { return ::velnor::Error(Error()); }

void ValidationErrors::Add(std::string field, std::string message) {
  errors.push_back(ValidationError{std::move(field), std::move(message)});
}

// The result lets callers chain checks: a missing value gets "is required" and skips the length or
// format check that would add a second error for the same field.
bool ValidationErrors::Required(std::string_view field, std::string_view value) {
  if (!value.empty()) return true;
  Add(std::string(field), "is required");
  return false;
}

bool ValidationErrors::MaxLength(std::string_view field, std::string_view value, size_t max) {
  if (value.size() <= max) return true;
  Add(std::string(field), fmt::format("must be {} characters or less", max));
  return false;
}

bool ValidationErrors::OneOf(std::string_view field, std::string_view value,
                             std::initializer_list<std::string_view> options) {
  if (IsOneOf(value, options)) return true;
  std::string message = "must be one of: ";
  // The options {"ns", "cname", "wildcard"} give "must be one of: ns, cname, wildcard".
  for (auto it = options.begin(); it != options.end(); ++it) {
    if (it != options.begin()) message += ", ";
    message += *it;
  }
  Add(std::string(field), std::move(message));
  return false;
}

// Moves the collected errors out, so it is callable only on an rvalue; callers write
// std::move(errs).IfAny() as their last use of the collector.
std::optional<ValidationErrors> ValidationErrors::IfAny() && {
  if (errors.empty()) return std::nullopt;
  return std::move(*this);
}

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

namespace {

// A port as the request check reads it: blanks skipped, then decimal
// digits for 1 to 65535; what follows the digits is left to the rule check,
// which refuses it ("invalid port: 80abc"). A sign is refused here, so that
// no port list with one is ever stored.
bool ParsePort(std::string_view s, int* port) {
  s = TrimSpace(s);
  int v = 0;
  size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; digits++) {
    v = v * 10 + (s[digits] - '0');
    // Testing inside the loop keeps v from overflowing on a long run of digits: v is at most 65535
    // before each step, so it never exceeds 655359.
    if (v > 65535) return false;
  }
  // Refuses input without leading digits as well as "0"; *port is written only on success.
  if (digits == 0 || v < 1) return false;
  *port = v;
  return true;
}

}  // namespace

// Accepts an IP address or a dotted name of at least two labels, so "localhost" is refused. The
// address test comes first because an address without dots would fail the label rules.
bool IsValidDomain(std::string_view domain) {
  static const RE2 kLabel("^[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?$");
  if (domain.size() > 253) return false;
  if (IP::Parse(domain)) return true;
  std::vector<std::string> parts = Split(domain, ".");
  if (parts.size() < 2) return false;
  for (const std::string& part : parts) {
    // The pattern sets no upper length, so the limit of 63 for one label is enforced here.
    if (part.empty() || part.size() > 63) return false;
    if (!RE2::FullMatch(part, kLabel)) return false;
  }
  return true;
}

bool IsValidHostname(std::string_view host) {
  return !host.empty() && host.size() < 254 && host.find("://") == std::string_view::npos && IsValidDomain(host);
}

// Takes a comma-separated list of ports and ranges, such as "80, 8000-9000", and fails as a whole
// on the first bad item.
bool IsValidPortRange(std::string_view ports) {
  if (ports.empty()) return false;
  for (const std::string& raw : Split(ports, ",")) {
    std::string_view item = TrimSpace(raw);
    if (item.find('-') == std::string_view::npos) {
      int port;
      if (!ParsePort(item, &port)) return false;
      continue;
    }
    std::vector<std::string> bounds = Split(item, "-");
    // An item such as "1-2-3" splits into three bounds and is refused.
    if (bounds.size() != 2) return false;
    int low, high;
    // ParsePort trims each bound again, so "80 - 90" is accepted with blanks around the dash.
    if (!ParsePort(bounds[0], &low) || !ParsePort(bounds[1], &high)) return false;
    // Equal bounds pass, so "80-80" is a range of one port.
    if (high < low) return false;
  }
  return true;
}

std::optional<ValidationErrors> UserRequest::Validate() const {
  static const RE2 kEmail("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$");
  ValidationErrors errs;
  std::string_view mail = TrimSpace(email);
  // An address gets at most one error: missing, malformed or, only once the format matches, too
  // long.
  if (errs.Required("email", mail)) {
    if (!RE2::FullMatch(mail, kEmail)) {
      errs.Add("email", "invalid email format");
    } else {
      errs.MaxLength("email", mail, 254);
    }
  }
  std::string_view display = TrimSpace(name);
  // A blank name falls back to display_name, but errors are still reported under "name".
  if (display.empty()) display = TrimSpace(display_name);
  if (errs.Required("name", display)) errs.MaxLength("name", display, 100);
  // An empty password passes, so a request may leave it out. The password is not trimmed, so
  // blanks count towards its length.
  if (!password.empty() && password.size() < 8) errs.Add("password", "must be at least 8 characters");
  errs.MaxLength("password", password, 128);
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> RoleRequest::Validate() const {
  ValidationErrors errs;
  std::string_view n = TrimSpace(name);
  if (errs.Required("name", n)) errs.MaxLength("name", n, 100);
  if (permissions.empty()) {
    errs.Add("permissions", "must have at least one permission");
  } else {
    for (const std::string& p : permissions) {
      // Each unknown word adds its own error, so the caller sees all of them at once.
      if (!IsPermissionWord(p)) errs.Add("permissions", "invalid permission: " + p);
    }
  }
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> TeamRequest::Validate() const {
  ValidationErrors errs;
  std::string_view n = TrimSpace(name);
  if (errs.Required("name", n)) errs.MaxLength("name", n, 100);
  // One non-empty list is enough. The message continues the field name: "member_ids: or peer_ids
  // must be provided".
  if (member_ids.empty() && peer_ids.empty()) errs.Add("member_ids", "or peer_ids must be provided");
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> DomainRequest::Validate() const {
  ValidationErrors errs;
  std::string_view base = TrimSpace(base_domain);
  if (errs.Required("base_domain", base) && !IsValidDomain(base)) errs.Add("base_domain", "invalid domain format");
  std::string_view t = TrimSpace(type);
  if (errs.Required("type", t)) errs.OneOf("type", t, {"ns", "cname", "wildcard"});
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> DomainVerifyRequest::Validate() const {
  ValidationErrors errs;
  std::string_view t = TrimSpace(token);
  if (errs.Required("token", t)) errs.MaxLength("token", t, 1000);
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> CertificateRequest::Validate() const {
  ValidationErrors errs;
  std::string_view d = TrimSpace(domain);
  if (errs.Required("domain", d) && !IsValidDomain(d)) errs.Add("domain", "invalid domain format");
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> ACLRequest::Validate() const {
  ValidationErrors errs;
  std::string_view n = TrimSpace(name);
  if (errs.Required("name", n)) errs.MaxLength("name", n, 200);
  // Either a source or a group list satisfies the rule; a source of blanks counts as absent. The
  // destination below follows the same rule.
  if (TrimSpace(source).empty() && source_groups.empty()) errs.Add("source", "or source_groups is required");
  if (TrimSpace(destination).empty() && dest_groups.empty()) {
    errs.Add("destination", "or destination_groups is required");
  }
  std::string_view proto = TrimSpace(protocol);
  // Protocol and action may be left blank here; when given, they must match an option exactly, in
  // lower case.
  if (!proto.empty() && !IsOneOf(proto, {"tcp", "udp", "icmp", "any"})) {
    errs.Add("protocol", "invalid protocol: " + std::string(proto));
  }
  std::string_view act = TrimSpace(action);
  if (!act.empty()) errs.OneOf("action", act, {"allow", "deny", "drop"});
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> FirewallRuleRequest::Validate() const {
  ValidationErrors errs;
  std::string_view n = TrimSpace(name);
  if (errs.Required("name", n)) errs.MaxLength("name", n, 200);
  std::string_view dir = TrimSpace(direction);
  if (errs.Required("direction", dir)) errs.OneOf("direction", dir, {"inbound", "outbound", "both"});
  std::string_view act = TrimSpace(action);
  if (errs.Required("action", act)) errs.OneOf("action", act, {"allow", "deny", "drop"});
  std::string_view proto = TrimSpace(protocol);
  if (!proto.empty() && !IsOneOf(proto, {"tcp", "udp", "icmp", "any", "all"})) {
    errs.Add("protocol", "invalid protocol: " + std::string(proto));
  }
  std::string_view p = TrimSpace(ports);
  // This test comes before the range check so that ports given with icmp, any or all are refused
  // even when well formed. With a blank protocol, ports are still accepted if their format is
  // valid.
  if (!p.empty() && IsOneOf(proto, {"icmp", "any", "all"})) {
    errs.Add("ports", "must be empty for icmp and all-protocol rules");
  } else if (!p.empty() && !IsValidPortRange(p)) {
    errs.Add("ports", "invalid port range (e.g., 80, 8000-9000, 80,443)");
  }
  // An absent priority passes, while an explicit 0 is an error.
  if (priority && (*priority < 1 || *priority > 65535)) errs.Add("priority", "must be between 1 and 65535");
  return std::move(errs).IfAny();
}

std::optional<ValidationErrors> ConfigUpdateRequest::Validate() const {
  ValidationErrors errs;
  errs.MaxLength("selected_exit_node_id", TrimSpace(selected_exit_node_id), 64);
  std::string_view mode = TrimSpace(exposure_mode);
  // The normalizer serves as the test here: an empty result for a non-blank mode means the mode is
  // not accepted. A blank mode skips the check.
  if (!mode.empty() && NormalizePeerExposureMode(mode).empty()) {
    errs.Add("exposure_mode", "must be one of: normal, block_public_inbound, strict_mesh_only");
  }
  return std::move(errs).IfAny();
}

}  // namespace velnor::types
