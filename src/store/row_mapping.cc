/*
 * Converts the store's records to and from SQL rows. The insert functions flatten a record into
 * positional arguments, and the scan functions read a row's columns in a fixed order and rebuild
 * the record, so a change in a column list's order has to be matched here. List and struct fields
 * travel as JSON text, and unset times or blank texts may travel as NULL, through small helpers
 * that undo each other. The rest is stateless conversion: side-store timestamps, mesh addresses
 * and their sequence numbers, scope checks, e-mail normalising and SET clauses built from column
 * lists.
 */
#include "store/row_mapping.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "types/addressing.h"
#include "types/unicode_lower.h"

namespace velnor::store {
namespace {

// The zero time stands for "not set" in the records, so it is stored as NULL; TimeOr turns it back
// when the row is read.
SqlValue NullableTime(const Time& t) { return t.IsZero() ? SqlValue() : SqlValue(t); }
// Trimming only decides whether the text is blank. Three spaces become NULL, but " a " is stored
// with its spaces.
SqlValue BlankToNull(const std::string& s) { return TrimSpace(s).empty() ? SqlValue() : SqlValue(s); }

// A value that cannot be encoded is written as the text "null", which FromJSONText reads back as a
// value never set. The insert therefore still gets a text and not an SQL NULL.
template <typename T>
std::string JSONText(const T& v) {
  auto r = json::Encode(v);
  return r ? *r : std::string("null");
}

// Decodes text into out; an empty text or a decoding error leaves out empty.
template <typename T>
void FromJSONText(std::string_view text, T& out) {
  // Cleared first, so that an early return or a failed decode cannot leave old contents in out.
  out = T();
  // The forms most rows hold skip the parser; each gives what decoding it
  // would: null leaves the value never set, [] and {} set and empty.
  if (text.empty() || text == "null") return;
  // Only lists and maps that offer Empty() take this shortcut; any other type goes to the parser.
  // Empty() and T() are kept apart because one means set and empty, the other never set.
  if constexpr ((json::detail::IsList<T>::value || json::detail::IsMap<T>::value) && requires { T::Empty(); }) {
    // The match is exact: "[ ]" or a "{}" meant for a list falls through to the parser.
    if (text == (json::detail::IsMap<T>::value ? "{}" : "[]")) {
      out = T::Empty();
      return;
    }
  }
  // Decoded into a temporary, so that input failing halfway leaves out empty and not partly
  // filled.
  T tmp;
  if (json::Decode(text, tmp)) out = std::move(tmp);
}

// For columns that may hold NULL: NULL, an empty text and the JSON text "null" all leave the value
// never set. Bad JSON is dropped silently by FromJSONText, so a damaged column does not fail the
// scan.
template <typename T>
void FromNullableJSON(const std::optional<std::string>& text, T& out) {
  out = T();
  if (!text || text->empty() || *text == "null") return;
  FromJSONText(*text, out);
}

// The reading side of NullableTime: NULL becomes the zero time.
Time TimeOr(const std::optional<Time>& t) { return t ? *t : Time(); }
// NULL and an empty text look the same to the record after this.
std::string TextOr(const std::optional<std::string>& s) { return s ? *s : std::string(); }

// Used when writing and when reading a node, so a mode that normalises to nothing becomes the
// normal exposure in both directions.
std::string NormalizedExposure(std::string_view mode) {
  std::string m = types::NormalizePeerExposureMode(mode);
  return m.empty() ? std::string(types::kExposureNormal) : m;
}

}  // namespace

// ------------------------------------------------------------------ nodes

SqlArgs NodeInsertArgs(const types::Node& node) {
  // Works on a copy, so the stored row gets the derived IPv6 address while the caller's node stays
  // as it was.
  types::Node n = NodeWithDerivedMeshIPv6(node);
  // The values are positional and in the same order as the columns ScanNode reads; adding a node
  // column means changing both at the same place. A blank strategy is written as "manual", but a
  // blank update window is written blank and gets its default only in ScanNode.
  return {
      n.id,
      n.name,
      n.mesh_ip,
      n.mesh_ipv6,
      n.dns_name,
      n.registered_at,
      n.last_seen,
      n.e2e_public_key,
      n.kind,
      n.is_exit_node,
      n.can_be_exit_node,
      n.selected_exit_node_id,
      NormalizedExposure(n.exposure_mode),
      n.os,
      n.env,
      n.agent_version,
      JSONText(n.stats),
      JSONText(n.inventory),
      n.auto_update_enabled,
      n.auto_update_strategy.empty() ? std::string("manual") : n.auto_update_strategy,
      n.auto_update_window,
      n.pinned_version,
      NullableTime(n.last_update_at),
      n.last_update_status,
      BlankToNull(n.current_rollout_id),
      n.current_rollout_status,
      n.rollout_target_version,
      n.rollout_dry_run,
  };
}

// Reads one node row in the order NodeInsertArgs writes it. Extra columns, such as the endpoints
// GetNodeWithEndpointsSQL appends, are not mapped here.
Result<types::Node> ScanNode(RowSource& row) {
  types::Node n;
  // Columns that may be NULL are read into optionals first and copied over once the whole row has
  // scanned.
  std::optional<std::string> ipv6, exposure, agent, stats, inventory, strategy, window, pinned, status,
      rollout_id, rollout_status, rollout_target;
  std::optional<Time> last_update;
  // A scan error returns here, before the defaults below are applied, so no half-read node reaches
  // the caller.
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&n.id, &n.name, &n.mesh_ip, &ipv6, &n.dns_name, &n.registered_at,
                                     &n.last_seen, &n.e2e_public_key, &n.kind, &n.is_exit_node,
                                     &n.can_be_exit_node, &n.selected_exit_node_id, &exposure, &n.os, &n.env,
                                     &agent, &stats, &inventory, &n.auto_update_enabled, &strategy, &window,
                                     &pinned, &last_update, &status, &rollout_id, &rollout_status,
                                     &rollout_target, &n.rollout_dry_run));
  n.mesh_ipv6 = TextOr(ipv6);
  n.exposure_mode = NormalizedExposure(TextOr(exposure));
  n.agent_version = TextOr(agent);
  FromNullableJSON(stats, n.stats);
  FromNullableJSON(inventory, n.inventory);
  n.auto_update_strategy = TextOr(strategy);
  // Rows with NULL or an empty strategy read as "manual", the same default the insert writes.
  if (n.auto_update_strategy.empty()) n.auto_update_strategy = "manual";
  n.auto_update_window = TextOr(window);
  // The default window exists only on the reading side: a node saved with a blank window comes
  // back with 02:00-04:00, and saving that node again stores the default as a real value.
  if (n.auto_update_window.empty()) n.auto_update_window = "02:00-04:00";
  n.pinned_version = TextOr(pinned);
  n.last_update_at = TimeOr(last_update);
  n.last_update_status = TextOr(status);
  n.current_rollout_id = TextOr(rollout_id);
  n.current_rollout_status = TextOr(rollout_status);
  n.rollout_target_version = TextOr(rollout_target);
  // A row without an IPv6 address gets it from its mesh IP on every read; the row itself is not
  // updated.
  return NodeWithDerivedMeshIPv6(std::move(n));
}

// ------------------------------------------------------------------ users

SqlArgs UserInsertArgs(const types::User& u) {
  // Positional, in the order ScanUser reads. An unset PIN time is stored as NULL, and the two
  // permission fields as JSON text.
  return {
      u.id,
      u.email,
      u.name,
      u.password,
      u.disabled,
      u.last_login,
      u.created_at,
      u.updated_at,
      u.must_change_password,
      u.mfa_enabled,
      u.mfa_secret,
      u.supervisor_pin_hash,
      NullableTime(u.supervisor_pin_at),
      JSONText(u.permissions),
      JSONText(u.approval_required),
  };
}

Result<types::User> ScanUser(RowSource& row) {
  types::User u;
  std::optional<Time> last_login, pin_at;
  // NULL in either JSON column leaves the field never set, which differs from a stored empty list
  // or map.
  std::optional<std::string> mfa_secret, permissions, approval;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&u.id, &u.email, &u.name, &u.password, &u.disabled, &last_login,
                                     &u.created_at, &u.updated_at, &u.must_change_password, &u.mfa_enabled,
                                     &mfa_secret, &u.supervisor_pin_hash, &pin_at, &permissions, &approval));
  u.last_login = TimeOr(last_login);
  u.supervisor_pin_at = TimeOr(pin_at);
  u.mfa_secret = TextOr(mfa_secret);
  FromNullableJSON(permissions, u.permissions);
  FromNullableJSON(approval, u.approval_required);
  return u;
}

// ------------------------------------------------------------ credentials

SqlArgs SetupKeyInsertArgs(const types::SetupKey& k) {
  // A key that was never revoked or never used has NULL in those columns. The expiry is bound as
  // it is, with no NULL for a zero time.
  return {
      k.id,          k.name,       k.secret_hash,          k.expires_at,
      k.max_uses,    k.used_count, NullableTime(k.revoked_at), JSONText(k.auto_group_ids),
      k.created_by,  k.created_at, k.updated_at,           NullableTime(k.last_used_at),
  };
}

Result<types::SetupKey> ScanSetupKey(RowSource& row) {
  types::SetupKey k;
  std::optional<Time> revoked, last_used;
  // The group list is read as a plain text and not an optional, since the insert binds a text for
  // it even when the list was never set.
  std::string groups;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&k.id, &k.name, &k.secret_hash, &k.expires_at, &k.max_uses,
                                     &k.used_count, &revoked, &groups, &k.created_by, &k.created_at,
                                     &k.updated_at, &last_used));
  k.revoked_at = TimeOr(revoked);
  k.last_used_at = TimeOr(last_used);
  FromJSONText(groups, k.auto_group_ids);
  return k;
}

SqlArgs APITokenInsertArgs(const types::APIToken& t) {
  // Same NULL rule as for setup keys: revocation and last use are NULL until they happen, while
  // the expiry is bound directly.
  return {
      t.id,          t.name,       t.secret_hash, JSONText(t.scopes),           t.expires_at,
      NullableTime(t.revoked_at),  t.created_by,  t.created_at,                 t.updated_at,
      NullableTime(t.last_used_at), t.mint_rotation_seq,
  };
}

Result<types::APIToken> ScanAPIToken(RowSource& row) {
  types::APIToken t;
  std::optional<Time> revoked, last_used;
  // The scopes arrive as JSON text. If it does not decode, the token comes back with no scopes,
  // not with an error.
  std::string scopes;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&t.id, &t.name, &t.secret_hash, &scopes, &t.expires_at, &revoked,
                                     &t.created_by, &t.created_at, &t.updated_at, &last_used,
                                     &t.mint_rotation_seq));
  t.revoked_at = TimeOr(revoked);
  t.last_used_at = TimeOr(last_used);
  FromJSONText(scopes, t.scopes);
  return t;
}

// ----------------------------------------------------------------- policy

SqlArgs ACLRuleInsertArgs(const types::ACLRule& r) {
  // The two group lists are bound as JSON text; the other fields go in as they are, in the order
  // ScanACLRule reads.
  return {
      r.id,     r.name,    r.description, r.source,   r.destination,
      r.protocol, r.ports, r.action,      r.enabled,  JSONText(r.source_groups),
      JSONText(r.dest_groups), r.bidirectional, r.updated_at,
  };
}

Result<types::ACLRule> ScanACLRule(RowSource& row) {
  types::ACLRule r;
  // Unreadable JSON here gives a rule with an empty group list, and the scan still succeeds.
  std::string src, dst;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&r.id, &r.name, &r.description, &r.source, &r.destination, &r.protocol,
                                     &r.ports, &r.action, &r.enabled, &src, &dst, &r.bidirectional,
                                     &r.updated_at));
  FromJSONText(src, r.source_groups);
  FromJSONText(dst, r.dest_groups);
  return r;
}

Result<types::FirewallRule> ScanFirewallRule(RowSource& row) {
  types::FirewallRule r;
  // No column goes through an optional or JSON, so the rule is complete once the scan succeeds.
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&r.id, &r.name, &r.direction, &r.action, &r.protocol, &r.source,
                                     &r.destination, &r.ports, &r.interface, &r.priority, &r.enabled,
                                     &r.created_at, &r.updated_at));
  return r;
}

// --------------------------------------------------------------- services

SqlArgs ServiceRecordInsertArgs(const types::ServiceRecord& s) {
  // A service without a target peer stores NULL for it and not an empty text. The
  // has_password_secret and has_pin_secret flags are not bound, because ScanServiceRecord works
  // them out from the hashes.
  return {
      s.id,
      s.name,
      s.type,
      s.public_host,
      s.path,
      s.domain_id,
      s.subdomain,
      BlankToNull(s.target_peer_id),
      s.mesh_address_family,
      s.target_ip,
      s.target_port,
      s.local_forward,
      s.protocol,
      s.protection_mode,
      s.password_hash,
      s.pin_hash,
      JSONText(s.allowed_user_ids),
      JSONText(s.allowed_team_ids),
      s.load_balance,
      JSONText(s.backends),
      s.sticky_cookie_name,
      s.dial_timeout,
      s.response_header_timeout,
      s.idle_conn_timeout,
      s.max_request_body_size,
      JSONText(s.set_request_headers),
      JSONText(s.set_response_headers),
      JSONText(s.clear_response_headers),
      s.pass_host_header,
      s.rewrite_redirects,
      s.enabled,
      s.status,
      s.status_message,
      s.status_checked,
      s.created_at,
      s.updated_at,
      JSONText(s.allowed_methods),
      JSONText(s.allowed_content_types),
      JSONText(s.suppressed_rules),
      s.rate_limit_per_second,
      s.rate_limit_burst,
      s.anomaly_enabled,
      JSONText(s.country_allowlist),
      JSONText(s.country_denylist),
  };
}

Result<types::ServiceRecord> ScanServiceRecord(RowSource& row) {
  types::ServiceRecord s;
  // The peer and the five filter lists in this line may be NULL in the table; the JSON columns on
  // the next line are read as plain texts.
  std::optional<std::string> peer, methods, content_types, suppressed, allow, deny;
  std::string users, teams, backends, set_req, set_resp, clear_resp;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(
      &s.id, &s.name, &s.type, &s.public_host, &s.path, &s.domain_id, &s.subdomain, &peer,
      &s.mesh_address_family, &s.target_ip, &s.target_port, &s.local_forward, &s.protocol, &s.protection_mode,
      &s.password_hash, &s.pin_hash, &users, &teams, &s.load_balance, &backends, &s.sticky_cookie_name,
      &s.dial_timeout, &s.response_header_timeout, &s.idle_conn_timeout, &s.max_request_body_size, &set_req,
      &set_resp, &clear_resp, &s.pass_host_header, &s.rewrite_redirects, &s.enabled, &s.status,
      &s.status_message, &s.status_checked, &s.created_at, &s.updated_at, &methods, &content_types,
      &suppressed, &s.rate_limit_per_second, &s.rate_limit_burst, &s.anomaly_enabled, &allow, &deny));
  s.target_peer_id = TextOr(peer);
  // The address family is normalised only on the way out, so the table can hold another spelling
  // than the one callers see.
  s.mesh_address_family = types::NormalizeServiceMeshAddressFamily(s.mesh_address_family);
  FromJSONText(users, s.allowed_user_ids);
  FromJSONText(teams, s.allowed_team_ids);
  FromJSONText(backends, s.backends);
  FromJSONText(set_req, s.set_request_headers);
  FromJSONText(set_resp, s.set_response_headers);
  FromJSONText(clear_resp, s.clear_response_headers);
  FromNullableJSON(methods, s.allowed_methods);
  FromNullableJSON(content_types, s.allowed_content_types);
  FromNullableJSON(suppressed, s.suppressed_rules);
  FromNullableJSON(allow, s.country_allowlist);
  FromNullableJSON(deny, s.country_denylist);
  // These flags tell a reader that a password or PIN is set without looking at the hash; they have
  // no column and follow the hash.
  s.has_password_secret = !s.password_hash.empty();
  s.has_pin_secret = !s.pin_hash.empty();
  return s;
}

SqlArgs PathRuleInsertArgs(std::string_view service_id, Time created_at, Time updated_at,
                           const types::PathProtectionRule& r) {
  // The rule does not carry its service or its times, so the caller passes them in and they are
  // bound in their column positions.
  return {
      r.id,       service_id,  r.path,    r.path_match_type, r.mode, r.password_hash, r.pin_hash,
      JSONText(r.allowed_user_ids), JSONText(r.allowed_team_ids), r.enabled, created_at, updated_at,
  };
}

// Returns the rule together with the id of its service, so that a caller reading the rules of
// several services can group them.
Result<std::pair<types::PathProtectionRule, std::string>> ScanPathRule(RowSource& row) {
  types::PathProtectionRule r;
  std::string service_id, users, teams;
  // Both times are read only to take up their columns; the returned rule leaves them out.
  Time created, updated;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&r.id, &service_id, &r.path, &r.path_match_type, &r.mode,
                                     &r.password_hash, &r.pin_hash, &users, &teams, &r.enabled, &created,
                                     &updated));
  FromJSONText(users, r.allowed_user_ids);
  FromJSONText(teams, r.allowed_team_ids);
  r.has_password_secret = !r.password_hash.empty();
  r.has_pin_secret = !r.pin_hash.empty();
  return std::make_pair(std::move(r), std::move(service_id));
}

// ---------------------------------------------------- domains, certificates

Result<types::Domain> ScanDomain(RowSource& row) {
  types::Domain d;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&d.id, &d.base_domain, &d.type, &d.verified, &d.dns_ready,
                                     &d.last_validation_at, &d.validation_error, &d.verification_token,
                                     &d.created_at, &d.updated_at));
  return d;
}

SqlArgs CertificateInsertArgs(const types::Certificate& c) {
  // Every time that may be unset becomes NULL, except expires_at, which is bound even when zero
  // and is read back directly by ScanCertificate.
  return {
      c.id,
      c.domain_id,
      c.domain,
      c.wildcard,
      c.managed_by,
      c.status,
      c.issuer,
      c.last_error,
      NullableTime(c.issued_at),
      NullableTime(c.last_renewal_at),
      NullableTime(c.next_renewal_at),
      c.expires_at,
      NullableTime(c.runtime_observed_at),
      c.runtime_status,
      c.runtime_issuer,
      c.runtime_last_error,
      NullableTime(c.runtime_issued_at),
      NullableTime(c.runtime_expires_at),
      c.runtime_mismatch,
      c.runtime_mismatch_detail,
      c.updated_at,
  };
}

Result<types::Certificate> ScanCertificate(RowSource& row) {
  types::Certificate c;
  // One optional for each time the insert may store as NULL.
  std::optional<Time> issued, renewed, next, observed, rt_issued, rt_expires;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&c.id, &c.domain_id, &c.domain, &c.wildcard, &c.managed_by, &c.status,
                                     &c.issuer, &c.last_error, &issued, &renewed, &next, &c.expires_at,
                                     &observed, &c.runtime_status, &c.runtime_issuer, &c.runtime_last_error,
                                     &rt_issued, &rt_expires, &c.runtime_mismatch, &c.runtime_mismatch_detail,
                                     &c.updated_at));
  c.issued_at = TimeOr(issued);
  c.last_renewal_at = TimeOr(renewed);
  c.next_renewal_at = TimeOr(next);
  c.runtime_observed_at = TimeOr(observed);
  c.runtime_issued_at = TimeOr(rt_issued);
  c.runtime_expires_at = TimeOr(rt_expires);
  return c;
}

// ----------------------------------------------------------------- relays

Result<types::Relay> ScanRelay(RowSource& row) {
  types::Relay r;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&r.id, &r.name, &r.public_addr, &r.http_addr, &r.region, &r.last_seen,
                                     &r.connections, &r.max_connections, &r.datagrams_ps, &r.healthy,
                                     &r.version, &r.secret, &r.is_system, &r.uptime_sec, &r.bytes_in_total,
                                     &r.bytes_out_total, &r.handshakes_total, &r.p95_ms, &r.p99_ms,
                                     &r.created_at, &r.updated_at));
  return r;
}

Result<types::RelayToken> ScanRelayToken(RowSource& row) {
  types::RelayToken t;
  // consumed_at is NULL-able and becomes the zero time; the consumed flag is a column of its own
  // and is not derived from it.
  std::optional<Time> consumed_at;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&t.id, &t.name, &t.secret_hash, &t.region, &t.max_connections,
                                     &t.expires_at, &t.consumed, &consumed_at, &t.created_at));
  t.consumed_at = TimeOr(consumed_at);
  return t;
}

// ----------------------------------------------------------- roles, teams

Result<types::Role> ScanRole(RowSource& row) {
  types::Role r;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&r.id, &r.name, &r.description, &r.created_at, &r.updated_at));
  return r;
}

SqlArgs TeamInsertArgs(const types::Team& t) {
  // Members and peers are stored as JSON text inside the team's row.
  return {t.id, t.name, t.description, JSONText(t.member_ids), JSONText(t.peer_ids), t.created_at, t.updated_at};
}

Result<types::Team> ScanTeam(RowSource& row) {
  types::Team t;
  std::string members, peers;
  VELNOR_RETURN_IF_ERROR(
      row.ScanAll(&t.id, &t.name, &t.description, &members, &peers, &t.created_at, &t.updated_at));
  FromJSONText(members, t.member_ids);
  FromJSONText(peers, t.peer_ids);
  return t;
}

// -------------------------------------------------------------------- WAF

SqlArgs WAFRuleInsertArgs(const WAFRule& r) {
  // The definition becomes NULL only when its text is empty, while the expression, signature and
  // bundle fields also become NULL when they hold only spaces. The field list is bound directly
  // and not as JSON, matching ScanTextArray on the reading side.
  return {
      r.id,
      r.name,
      r.description,
      r.pattern,
      r.category,
      r.severity,
      r.action,
      r.priority,
      r.mode,
      r.definition_json.text.empty() ? SqlValue() : SqlValue(r.definition_json.text),
      BlankToNull(r.expression),
      SqlValue(r.fields),
      r.enabled,
      r.source,
      r.managed,
      r.editable,
      r.enabled_by_default,
      BlankToNull(r.signature_id),
      BlankToNull(r.bundle_id),
      BlankToNull(r.bundle_version),
      SqlValue(r.superseded_by),
      r.created_at,
      r.updated_at,
  };
}

Result<WAFRule> ScanWAFRule(RowSource& row) {
  WAFRule r;
  // NULL in any of these comes back as an empty text, which the insert turns into NULL again.
  std::optional<std::string> definition, expression, signature, bundle, bundle_version;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&r.id, &r.name, &r.description, &r.pattern, &r.category, &r.severity,
                                     &r.action, &r.priority, &r.mode, &definition, &expression,
                                     ScanTextArray(&r.fields), &r.enabled, &r.source, &r.managed, &r.editable,
                                     &r.enabled_by_default, &signature, &bundle, &bundle_version,
                                     &r.superseded_by, &r.created_at, &r.updated_at));
  r.definition_json.text = TextOr(definition);
  r.expression = TextOr(expression);
  r.signature_id = TextOr(signature);
  r.bundle_id = TextOr(bundle);
  r.bundle_version = TextOr(bundle_version);
  return r;
}

Result<WAFBlock> ScanWAFBlock(RowSource& row) {
  WAFBlock b;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&b.id, &b.rule_id, &b.client_ip, &b.asn, &b.isp, &b.country,
                                     &b.request_uri, &b.request_method, &b.user_agent, &b.matched_pattern,
                                     &b.blocked_at, &b.escalate_to_firewall, &b.ban_expires_at, &b.ban_reason,
                                     &b.unbanned_at, &b.unbanned_by));
  return b;
}

// ----------------------------------------------------------------- events

Time ParseSideStoreTime(std::string_view s) {
  // True when the n characters from position at are all ASCII digits; a range past the end is
  // false, so no index runs over.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  // Accepts only the shape "2024-03-05 07:08:09". The length test comes first because the
  // separator tests index up to position 16. A "T" between date and time gives the zero time.
  if (s.size() < 19 || !digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2) ||
      s[10] != ' ' || !digits(11, 2) || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2)) {
    return Time();
  }
  // After the seconds only a fraction may follow: a lone dot, a zone suffix or any other character
  // gives the zero time.
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() == 20 || !digits(20, s.size() - 20)) return Time();
  }
  // The checks above look at shape only, so month 13 gets this far; a parse failure also gives the
  // zero time.
  auto r = ParseTime("2006-01-02 15:04:05", s.substr(0, 19));
  if (!r) return Time();
  int64_t nsec = 0;
  if (s.size() > 20) {
    // At most nine digits are kept and short fractions are filled with zeros on the right: ".5"
    // becomes 500000000 ns, and a tenth digit is cut, not rounded. With at most nine digits stoll
    // cannot overflow.
    std::string frac(s.substr(20, 9));
    while (frac.size() < 9) frac.push_back('0');
    nsec = std::stoll(frac);
  }
  return r->Add(Duration::Nanoseconds(nsec)).UTC();
}

Result<types::MonitoringEvent> ScanEvent(RowSource& row) {
  types::MonitoringEvent e;
  int64_t id = 0;
  std::string timestamp;
  SqlNullString details;
  // The sixth column is read and thrown away, so the query must still select it to keep details in
  // seventh place.
  VELNOR_RETURN_IF_ERROR(
      row.ScanAll(&id, &timestamp, &e.type, &e.actor, &e.resource, ScanDiscard(), &details));
  // The numeric row id becomes a text id: 42 gives "evt-42".
  e.id = fmt::format("evt-{}", id);
  e.timestamp = ParseSideStoreTime(timestamp);
  if (details.valid && !details.value.empty()) {
    std::map<std::string, std::string> m;
    // Details that do not decode as a map of texts leave the four fields empty; the event is still
    // returned.
    if (json::Decode(details.value, m)) {
      // A missing key gives an empty text and adds nothing to the map.
      auto get = [&](const char* k) {
        auto it = m.find(k);
        return it == m.end() ? std::string() : it->second;
      };
      e.severity = get("severity");
      e.detail = get("detail");
      e.route = get("route");
      e.route_label = get("route_label");
    }
  }
  return e;
}

// -------------------------------------------------------------------- DNS

Result<DNSZone> ScanDNSZone(RowSource& row) {
  DNSZone z;
  VELNOR_RETURN_IF_ERROR(
      row.ScanAll(&z.id, &z.domain, &z.enabled, &z.team_ids, &z.version, &z.created_at, &z.updated_at));
  return z;
}

Result<DNSRecord> ScanDNSRecord(RowSource& row) {
  DNSRecord r;
  VELNOR_RETURN_IF_ERROR(
      row.ScanAll(&r.id, &r.zone_id, &r.name, &r.type, &r.content, &r.ttl, &r.enabled, &r.created_at));
  return r;
}

Result<DNSForwarder> ScanDNSForwarder(RowSource& row) {
  DNSForwarder f;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&f.id, &f.domain, &f.targets, &f.via, &f.team_ids, &f.enabled, &f.version,
                                     &f.created_at, &f.updated_at));
  return f;
}

// ------------------------------------------------------------ conversions

std::string IPFromSequence(int64_t n) {
  if (n < 1 || n > 4194302) return "";
  return fmt::format("100.{}.{}.{}", 64 + n / 65536, (n / 256) % 256, n % 256);
}

// The inverse of IPFromSequence. Zero means "not a mesh address", which works because sequences
// start at 1.
int64_t SequenceFromIP(std::string_view ip) {
  // The four parts between dots, in place: this runs for every node of
  // every integrity count.
  std::string_view parts[4];
  for (int i = 0; i < 4; i++) {
    size_t dot = ip.find('.');
    // The first three parts must end at a dot and the fourth must not, so "100.64.1" and
    // "100.64.0.1.5" both give 0.
    if ((dot == std::string_view::npos) != (i == 3)) return 0;
    parts[i] = ip.substr(0, dot);
    if (dot != std::string_view::npos) ip.remove_prefix(dot + 1);
  }
  int64_t v[4];
  for (int i = 0; i < 4; i++) {
    std::string_view p = parts[static_cast<size_t>(i)];
    const char* b = p.data();
    const char* e = p.data() + p.size();
    // from_chars does not accept a leading plus sign, so one is skipped here and "+5" reads as 5.
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, v[i]);
    // The whole part has to be a number: an empty part, "1a" or an overflowing value gives 0.
    // Leading zeros pass, so "001" is 1.
    if (ec != std::errc() || ptr != e || b == e) return 0;
    if (v[i] < 0 || v[i] > 255) return 0;
  }
  // A second octet of 64 to 127 is exactly the /10 block.
  if (v[0] != 100 || v[1] < 64 || v[1] > 127) return 0;
  int64_t n = (v[1] - 64) * 65536 + v[2] * 256 + v[3];
  return (n >= 1 && n <= 4194302) ? n : 0;
}

// Takes the node by value and fills the IPv6 address only when it is blank; an address already
// present is kept, even if it does not match the mesh IP.
types::Node NodeWithDerivedMeshIPv6(types::Node n) {
  if (TrimSpace(n.mesh_ipv6).empty()) n.mesh_ipv6 = types::MeshIPv6FromMeshIP(n.mesh_ip);
  return n;
}

// One matching scope is enough; the token need not hold all the required ones. An empty
// requirement allows any token, even one without scopes.
bool ScopesAllow(const std::vector<std::string>& token_scopes, const std::vector<std::string>& required) {
  if (required.empty()) return true;
  bool supervisor = false;
  for (const auto& r : required) {
    if (TrimSpace(r) == "supervisor") supervisor = true;
  }
  for (const auto& s : token_scopes) {
    if (s == "supervisor" || s == "all" || s == "*") return true;
    // Once supervisor is among the required scopes, only "supervisor", "all" or "*" will do. A
    // token with "admin" is refused for {"nodes", "supervisor"}, and so is one with "nodes".
    if (supervisor) continue;
    if (s == "admin") return true;
    for (const auto& r : required) {
      if (s == r) return true;
    }
  }
  return false;
}

std::string NormalizeEmail(std::string_view email) { return types::ToLower(TrimSpace(email)); }

namespace {
// Splits a comma-separated column list and keeps its order, leaving out the names in skip. Names
// are compared trimmed and with case.
std::vector<std::string> KeptColumns(std::string_view columns, const std::vector<std::string>& skip) {
  std::vector<std::string> out;
  for (const auto& c : Split(columns, ",")) {
    std::string name(TrimSpace(c));
    bool skipped = false;
    for (const auto& s : skip) {
      if (TrimSpace(s) == name) skipped = true;
    }
    if (!skipped) out.push_back(std::move(name));
  }
  return out;
}
}  // namespace

// Skipped columns use up no number: "id, name, kind" with first 2 and id skipped gives "name = $2,
// kind = $3". The caller must bind its values in that order, without the skipped ones. If nothing
// is kept the result is empty, which is not a valid SET list.
std::string BuildUpdateSet(std::string_view columns, int first, const std::vector<std::string>& skip) {
  std::vector<std::string> parts;
  int k = first;
  for (const auto& c : KeptColumns(columns, skip)) parts.push_back(fmt::format("{} = ${}", c, k++));
  return Join(parts, ", ");
}

// For ON CONFLICT DO UPDATE, where EXCLUDED is the row the insert proposed. The values are already
// bound by the insert, so no parameter numbers are needed: "name" becomes "name = EXCLUDED.name".
std::string BuildExcludedUpdateSet(std::string_view columns, const std::vector<std::string>& skip) {
  std::vector<std::string> parts;
  for (const auto& c : KeptColumns(columns, skip)) parts.push_back(fmt::format("{} = EXCLUDED.{}", c, c));
  return Join(parts, ", ");
}

}  // namespace velnor::store
