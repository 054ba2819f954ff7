// Request records of the user, role, team, domain, certificate, ACL,
// firewall and node-configuration APIs, and their field checks.
//
// Validate() collects every problem in the order the checks run and returns
// them as one ValidationErrors, or nullopt when the request is valid. Handlers
// answer a failure with HTTP 400 and ValidationErrors::Error(), which names
// the first problem only. Validate() never changes the record and is safe to
// call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velnor::types {

// One problem: the JSON key or dotted path of the field and what is wrong.
struct ValidationError {
  std::string field;
  std::string message;

  // "<field>: <message>".
  std::string Error() const;
};
VELNOR_JSON_SHARED(ValidationError,
            F("field", &ValidationError::field),
            F("message", &ValidationError::message))

struct ValidationErrors {
  json::List<ValidationError> errors;

  // "validation failed", or "validation failed: " + the first problem.
  std::string Error() const;
  // Error() as an error value.
  ::velnor::Error AsError() const;
  void Add(std::string field, std::string message);

  // Rule helpers shared by the request checks: each adds field's problem
  // when value fails the rule and returns whether it passed, so that rules
  // chain ("if (errs.Required(f, v)) errs.MaxLength(f, v, 100);").
  //
  // "is required" when value is empty.
  bool Required(std::string_view field, std::string_view value);
  // "must be <max> characters or less" when value is longer than max bytes.
  bool MaxLength(std::string_view field, std::string_view value, size_t max);
  // "must be one of: a, b, c" (the options in their order) when value is
  // none of options, compared exactly.
  bool OneOf(std::string_view field, std::string_view value, std::initializer_list<std::string_view> options);
  // UnstorableText's problem when value is a text no store can hold.
  bool Storable(std::string_view field, std::string_view value, size_t max = 0);

  // nullopt when nothing was added, else these errors: what Validate returns.
  std::optional<ValidationErrors> IfAny() &&;
};
VELNOR_JSON_SHARED(ValidationErrors, F("errors", &ValidationErrors::errors))

// Why no store can hold value as a text, or "" when every store can:
// "must not contain NUL characters" (PostgreSQL refuses them), "must be
// valid UTF-8" (its databases are), or "must be <max> characters or less"
// (a column's size or an index entry's; max 0: any length).
std::string UnstorableText(std::string_view value, size_t max = 0);

// The first text in v, keys included, that holds a NUL character or bytes
// that are not UTF-8, as the problem of its path ("target.host",
// "backends[1].ip"); nullopt when there is none. For bodies whose every
// text goes to the store: the decoder would pass a NUL on and turn bad
// bytes into U+FFFD silently.
std::optional<ValidationError> FindUnstorableText(const json::Value& v);

// What DecodeStoredBody found.
enum class StoredBody { kOk, kInvalid, kUnstorable };

// Parses the first JSON value of body and decodes it into out, as
// json::Decode does, unless a text in it is one no store can hold
// (kUnstorable, the problem in *problem). kInvalid: not JSON of T's shape.
template <typename T>
StoredBody DecodeStoredBody(std::string_view body, T& out, ValidationError* problem) {
  auto v = json::Parse(body);
  if (!v) return StoredBody::kInvalid;
  if (auto bad = FindUnstorableText(*v)) {
    *problem = std::move(*bad);
    return StoredBody::kUnstorable;
  }
  return json::FromValue(*v, out) ? StoredBody::kOk : StoredBody::kInvalid;
}

// value with NUL and every byte that is not part of a UTF-8 character
// written as %XX: for texts taken from the wire that must be kept, not
// refused (the path and headers of a blocked request).
std::string EscapeUnstorableBytes(std::string_view value);

// True when value is one of options, compared exactly.
bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> options);

// The 46 permission words a role may hold, compared exactly.
extern const std::array<std::string_view, 46> kPermissionWords;
bool IsPermissionWord(std::string_view word);

// Field checks shared by the request records (inputs as given, not trimmed).
//
// A name of at most 253 bytes that is an IP address, or two or more
// point-separated labels of 1 to 63 ASCII letters, digits and inner hyphens.
bool IsValidDomain(std::string_view domain);
// Non-empty, under 254 bytes, without "://", and IsValidDomain.
bool IsValidHostname(std::string_view host);
// A comma-separated list of ports ("80") and ranges ("8000-9000"), items
// trimmed; every port 1 to 65535 in ASCII digits only, ranges ascending.
bool IsValidPortRange(std::string_view ports);

struct UserRequest {
  std::string email;
  std::string name;
  std::string display_name;  // used when name is empty
  json::List<std::string> permissions;
  json::List<std::string> approval_required;
  json::List<std::string> role_ids;
  json::List<std::string> team_ids;
  bool disabled = false;
  std::string password;
  std::optional<bool> must_change_password;
  std::string supervisor_pin;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(UserRequest,
            F("email", &UserRequest::email),
            F("name", &UserRequest::name),
            F("display_name", &UserRequest::display_name),
            F("permissions", &UserRequest::permissions),
            F("approval_required_actions", &UserRequest::approval_required),
            F("role_ids", &UserRequest::role_ids),
            F("team_ids", &UserRequest::team_ids),
            F("disabled", &UserRequest::disabled),
            F("password", &UserRequest::password),
            F("must_change_password", &UserRequest::must_change_password),
            F("supervisor_pin", &UserRequest::supervisor_pin, kOmitEmpty))

struct RoleRequest {
  std::string name;
  std::string description;
  json::List<std::string> permissions;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(RoleRequest,
            F("name", &RoleRequest::name),
            F("description", &RoleRequest::description),
            F("permissions", &RoleRequest::permissions))

struct TeamRequest {
  std::string name;
  std::string description;
  json::List<std::string> member_ids;  // user ids
  json::List<std::string> peer_ids;    // node ids

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(TeamRequest,
            F("name", &TeamRequest::name),
            F("description", &TeamRequest::description),
            F("member_ids", &TeamRequest::member_ids),
            F("peer_ids", &TeamRequest::peer_ids))

// A base domain for publishing; type is "ns", "cname" or "wildcard".
struct DomainRequest {
  std::string base_domain;
  std::string type;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(DomainRequest,
            F("base_domain", &DomainRequest::base_domain),
            F("type", &DomainRequest::type))

struct DomainVerifyRequest {
  std::string token;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(DomainVerifyRequest, F("token", &DomainVerifyRequest::token))

// A certificate record of a publishing domain; times are RFC 3339 texts.
struct CertificateRequest {
  std::string domain;
  std::string domain_id;
  bool wildcard = false;
  std::string managed_by;
  std::string status;
  std::string issuer;
  std::string last_error;
  std::string issued_at;
  std::string last_renewal_at;
  std::string next_renewal_at;
  std::string expires_at;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(CertificateRequest,
            F("domain", &CertificateRequest::domain),
            F("domain_id", &CertificateRequest::domain_id),
            F("wildcard", &CertificateRequest::wildcard),
            F("managed_by", &CertificateRequest::managed_by, kOmitEmpty),
            F("status", &CertificateRequest::status, kOmitEmpty),
            F("issuer", &CertificateRequest::issuer, kOmitEmpty),
            F("last_error", &CertificateRequest::last_error, kOmitEmpty),
            F("issued_at", &CertificateRequest::issued_at, kOmitEmpty),
            F("last_renewal_at", &CertificateRequest::last_renewal_at, kOmitEmpty),
            F("next_renewal_at", &CertificateRequest::next_renewal_at, kOmitEmpty),
            F("expires_at", &CertificateRequest::expires_at))

struct ACLRequest {
  std::string name;
  std::string description;
  std::string source;
  std::string destination;
  json::List<std::string> source_groups;
  json::List<std::string> dest_groups;
  std::string protocol;
  std::string ports;
  std::string action;
  std::optional<bool> bidirectional;
  std::optional<bool> enabled;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(ACLRequest,
            F("name", &ACLRequest::name),
            F("description", &ACLRequest::description),
            F("source", &ACLRequest::source),
            F("destination", &ACLRequest::destination),
            F("source_groups", &ACLRequest::source_groups),
            F("destination_groups", &ACLRequest::dest_groups),
            F("protocol", &ACLRequest::protocol),
            F("ports", &ACLRequest::ports),
            F("action", &ACLRequest::action),
            F("bidirectional", &ACLRequest::bidirectional),
            F("enabled", &ACLRequest::enabled))

struct FirewallRuleRequest {
  std::string name;
  std::string direction;
  std::string action;
  std::string protocol;
  std::string source;
  std::string destination;
  std::string ports;
  std::string interface;
  std::optional<int64_t> priority;
  std::optional<bool> enabled;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(FirewallRuleRequest,
            F("name", &FirewallRuleRequest::name),
            F("direction", &FirewallRuleRequest::direction),
            F("action", &FirewallRuleRequest::action),
            F("protocol", &FirewallRuleRequest::protocol),
            F("source", &FirewallRuleRequest::source),
            F("destination", &FirewallRuleRequest::destination),
            F("ports", &FirewallRuleRequest::ports),
            F("interface", &FirewallRuleRequest::interface),
            F("priority", &FirewallRuleRequest::priority),
            F("enabled", &FirewallRuleRequest::enabled))

// A node's exit and exposure settings.
struct ConfigUpdateRequest {
  bool is_exit_node = false;
  std::string selected_exit_node_id;
  std::string exposure_mode;

  std::optional<ValidationErrors> Validate() const;
};
VELNOR_JSON_SHARED(ConfigUpdateRequest,
            F("is_exit_node", &ConfigUpdateRequest::is_exit_node),
            F("selected_exit_node_id", &ConfigUpdateRequest::selected_exit_node_id),
            F("exposure_mode", &ConfigUpdateRequest::exposure_mode, kOmitEmpty))

}  // namespace velnor::types
