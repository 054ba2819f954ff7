// The fixed column lists of the row mapping. Each list is the order of its
// entity's argument builder and scanner alike, so one list serves the
// INSERT column list, the SET clause, the upsert's conflict clause and the
// RETURNING list. Names are joined by ", ".
#pragma once

#include <string_view>

namespace velnor::store {

// The 28 names pair one for one with the values of NodeInsertArgs, so a column added, dropped or
// moved here needs the same change in the builder and in ScanNode. Two columns of the same type
// swapped on one side only would still insert and scan, with their values exchanged.
inline constexpr std::string_view kNodeColumns =
    "id, name, mesh_ip, mesh_ipv6, dns_name, registered_at, last_seen, e2e_public_key, kind, "
    "is_exit_node, can_be_exit_node, selected_exit_node_id, exposure_mode, os, env, agent_version, "
    "node_stats, node_inventory, auto_update_enabled, auto_update_strategy, auto_update_window, "
    "pinned_version, last_update_at, last_update_status, current_rollout_id, current_rollout_status, "
    "rollout_target_version, rollout_dry_run";

// The instants follow different rules: a zero last_login is stored as it is, in year 1, while a
// zero supervisor_pin_rotated_at is stored as NULL.
inline constexpr std::string_view kUserColumns =
    "id, email, name, password_hash, disabled, last_login, created_at, updated_at, "
    "must_change_password, mfa_enabled, mfa_secret, supervisor_pin_hash, supervisor_pin_rotated_at, "
    "permissions, approval_required_actions";

inline constexpr std::string_view kSetupKeyColumns =
    "id, name, secret_hash, expires_at, max_uses, used_count, revoked_at, auto_group_ids, created_by, "
    "created_at, updated_at, last_used_at";

inline constexpr std::string_view kAPITokenColumns =
    "id, name, secret_hash, scopes, expires_at, revoked_at, created_by, created_at, updated_at, "
    "last_used_at, mint_rotation_seq";

inline constexpr std::string_view kACLColumns =
    "id, name, description, source, destination, protocol, ports, action, enabled, source_groups, "
    "dest_groups, bidirectional, updated_at";

// row_mapping.h declares no argument builder for this list; ScanFirewallRule reads it, so its
// order matters to whatever selects or returns these rows.
inline constexpr std::string_view kFirewallRuleColumns =
    "id, name, direction, action, protocol, source, destination, ports, interface, priority, enabled, "
    "created_at, updated_at";

// The tests address these 44 columns by zero-based position, for example 16 for allowed_user_ids,
// 27 for clear_response_headers and 43 for country_denylist. A name inserted in the middle shifts
// those numbers as well as the builder and the scanner.
inline constexpr std::string_view kServiceColumns =
    "id, name, type, public_host, path, domain_id, subdomain, target_peer_id, mesh_address_family, "
    "target_ip, target_port, local_forward, protocol, protection_mode, password_hash, pin_hash, "
    "allowed_user_ids, allowed_team_ids, load_balance, backends, sticky_cookie_name, dial_timeout, "
    "response_header_timeout, idle_conn_timeout, max_request_body_size, set_request_headers, "
    "set_response_headers, clear_response_headers, pass_host_header, rewrite_redirects, enabled, status, "
    "status_message, status_checked, created_at, updated_at, allowed_methods, allowed_content_types, "
    "suppressed_rules, rate_limit_per_second, rate_limit_burst, anomaly_enabled, country_allowlist, "
    "country_denylist";

inline constexpr std::string_view kDomainColumns =
    "id, base_domain, type, verified, dns_ready, last_validation_at, validation_error, "
    "verification_token, created_at, updated_at";

// Zero renewal and runtime instants are stored as NULL, so a certificate that was never renewed or
// observed reads back with zero instants.
inline constexpr std::string_view kCertificateColumns =
    "id, domain_id, domain, wildcard, managed_by, status, issuer, last_error, issued_at, "
    "last_renewal_at, next_renewal_at, expires_at, runtime_observed_at, runtime_status, runtime_issuer, "
    "runtime_last_error, runtime_issued_at, runtime_expires_at, runtime_mismatch, "
    "runtime_mismatch_detail, updated_at";

// service_id travels apart from the rule: PathRuleInsertArgs takes it and both instants as
// separate arguments, and ScanPathRule returns it as the second half of its pair.
inline constexpr std::string_view kPathRuleColumns =
    "id, service_id, path, path_match_type, mode, password_hash, pin_hash, allowed_user_ids, "
    "allowed_team_ids, enabled, created_at, updated_at";

inline constexpr std::string_view kRelayColumns =
    "id, name, public_addr, http_addr, region, last_seen, connections, max_connections, datagrams_ps, "
    "healthy, version, secret, is_system, uptime_seconds, bw_in_total, bw_out_total, handshakes_total, "
    "p95_ms, p99_ms, created_at, updated_at";

inline constexpr std::string_view kRelayTokenColumns =
    "id, name, secret_hash, region, max_connections, expires_at, consumed, consumed_at, created_at";

inline constexpr std::string_view kRoleColumns = "id, name, description, created_at, updated_at";

inline constexpr std::string_view kTeamColumns =
    "id, name, description, member_ids, peer_ids, created_at, updated_at";

// fields is not JSON text like the lists of the other entities: an empty one is stored as the
// PostgreSQL array {}. An empty definition_json is stored as NULL.
inline constexpr std::string_view kWAFRuleColumns =
    "id, name, description, pattern, category, severity, action, priority, mode, definition_json, "
    "expression, fields, enabled, source, managed, editable, enabled_by_default, signature_id, "
    "bundle_id, bundle_version, superseded_by, created_at, updated_at";

inline constexpr std::string_view kWAFBlockColumns =
    "id, rule_id, client_ip, asn, isp, country, request_uri, request_method, user_agent, "
    "matched_pattern, blocked_at, escalate_to_firewall, ban_expires_at, ban_reason, unbanned_at, "
    "unbanned_by";

// The numeric id becomes the text evt-<id> in the event. Severity and detail have no column of
// their own; ScanEvent takes them out of the JSON in details.
inline constexpr std::string_view kEventColumns = "id, timestamp, action, actor, target, target_type, details";

inline constexpr std::string_view kDNSZoneColumns = "id, domain, enabled, team_ids, version, created_at, updated_at";

inline constexpr std::string_view kDNSRecordColumns = "id, zone_id, name, type, content, ttl, enabled, created_at";

inline constexpr std::string_view kDNSForwarderColumns =
    "id, domain, targets, via, team_ids, enabled, version, created_at, updated_at";

}  // namespace velnor::store
