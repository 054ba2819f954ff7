// Records exchanged with node agents: what an agent and its host can do
// (sent inside heartbeat statistics), the settings handed back in the
// heartbeat reply, the command channel and the trust-health report. Plain
// values; the agents own the vocabulary of their state words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// One named check with its outcome. AgentCompatibility holds a list of these, so a new check is a
// new entry and needs no new member.
struct AgentCompatibilityFeature {
  std::string id;
  std::string label;
  std::string status;
  std::string reason;
};
// Each row ties a JSON key to a member, and a member added to the struct needs its own row here to
// travel. Rows marked kOmitEmpty leave the key out when the member is empty, so a missing label or
// reason means the same as "". The id and status keys are written even when empty.
VELNOR_JSON_SHARED(AgentCompatibilityFeature,
            F("id", &AgentCompatibilityFeature::id),
            F("label", &AgentCompatibilityFeature::label, kOmitEmpty),
            F("status", &AgentCompatibilityFeature::status),
            F("reason", &AgentCompatibilityFeature::reason, kOmitEmpty))

struct AgentCompatibilityPath {
  std::string path;
  // The bool members get an initialiser because a default-initialised struct would otherwise hold
  // indeterminate values in them, while the strings start empty by themselves.
  bool required = false;
  bool exists = false;
  std::string status;
  std::string purpose;
};
// Neither flag is marked kOmitEmpty, so false is written out. A reader can tell a required path
// that is absent (required true, exists false) from an optional one without relying on missing
// keys.
VELNOR_JSON_SHARED(AgentCompatibilityPath,
            F("path", &AgentCompatibilityPath::path),
            F("required", &AgentCompatibilityPath::required),
            F("exists", &AgentCompatibilityPath::exists),
            F("status", &AgentCompatibilityPath::status),
            F("purpose", &AgentCompatibilityPath::purpose, kOmitEmpty))

// Router integration found on the host of a router site gateway.
struct AgentRouterCompatibility {
  // Starts as false, so a record that nobody filled in does not pass for a working integration.
  bool ok = false;
  std::string product;
  std::string router_version;
  std::string router_instance_id;
  std::string service;
  std::string mesh_integration_version;
  bool supports_site_gateway = false;
  std::string build_commit;
};
// A default record still writes ok and supports_site_gateway, both false; the descriptive strings
// appear only when they are known.
VELNOR_JSON_SHARED(AgentRouterCompatibility,
            F("ok", &AgentRouterCompatibility::ok),
            F("product", &AgentRouterCompatibility::product, kOmitEmpty),
            F("router_version", &AgentRouterCompatibility::router_version, kOmitEmpty),
            F("router_instance_id", &AgentRouterCompatibility::router_instance_id, kOmitEmpty),
            F("service", &AgentRouterCompatibility::service, kOmitEmpty),
            F("mesh_integration_version", &AgentRouterCompatibility::mesh_integration_version, kOmitEmpty),
            F("supports_site_gateway", &AgentRouterCompatibility::supports_site_gateway),
            F("build_commit", &AgentRouterCompatibility::build_commit, kOmitEmpty))

// The agent's own check of its host.
struct AgentCompatibility {
  std::string contract_version;
  // Written even when unset, since this row carries no kOmitEmpty. The same holds for the other
  // Time members in this header.
  Time checked_at;
  std::string status;
  std::string install_profile;
  std::string runtime_mode;
  std::string os_profile_id;
  std::string certification;
  std::string package_manager;
  std::string os_id;
  std::string os_id_like;
  std::string os_version_id;
  std::string os_pretty_name;
  std::string kernel;
  std::string architecture;
  // A separate flag, so the presence of systemd need not be guessed from systemd_version, whose
  // key is dropped when empty.
  bool systemd = false;
  std::string systemd_version;
  bool tun_available = false;
  // Available and usable are reported apart: true for the first with false for the second is a
  // valid report, so code that depends on working nftables should read nftables_usable.
  bool nftables_available = false;
  bool nftables_usable = false;
  // An empty optional means no router record at all, which differs from a record whose ok is
  // false. std::optional needs the complete type, so AgentRouterCompatibility has to stay declared
  // above this struct.
  std::optional<AgentRouterCompatibility> router;
  // This list and the three after it are left out of the JSON when empty. An agent with no
  // warnings and one that never mentions warnings therefore look the same to the reader.
  json::List<AgentCompatibilityPath> runtime_paths;
  json::List<AgentCompatibilityFeature> features;
  json::List<std::string> warnings;
  json::List<std::string> ineligible_reasons;
};
// The first five keys, from contract_version to runtime_mode, are present in every record, even as
// "". The operating-system details and package_manager are dropped when empty, so a reader must
// accept their absence.
VELNOR_JSON_SHARED(AgentCompatibility,
            F("contract_version", &AgentCompatibility::contract_version),
            F("checked_at", &AgentCompatibility::checked_at),
            F("status", &AgentCompatibility::status),
            F("install_profile", &AgentCompatibility::install_profile),
            F("runtime_mode", &AgentCompatibility::runtime_mode),
            F("os_profile_id", &AgentCompatibility::os_profile_id, kOmitEmpty),
            F("certification", &AgentCompatibility::certification, kOmitEmpty),
            F("package_manager", &AgentCompatibility::package_manager, kOmitEmpty),
            F("os_id", &AgentCompatibility::os_id, kOmitEmpty),
            F("os_id_like", &AgentCompatibility::os_id_like, kOmitEmpty),
            F("os_version_id", &AgentCompatibility::os_version_id, kOmitEmpty),
            F("os_pretty_name", &AgentCompatibility::os_pretty_name, kOmitEmpty),
            F("kernel", &AgentCompatibility::kernel, kOmitEmpty),
            F("architecture", &AgentCompatibility::architecture, kOmitEmpty),
            F("systemd", &AgentCompatibility::systemd),
            F("systemd_version", &AgentCompatibility::systemd_version, kOmitEmpty),
            F("tun_available", &AgentCompatibility::tun_available),
            F("nftables_available", &AgentCompatibility::nftables_available),
            F("nftables_usable", &AgentCompatibility::nftables_usable),
            F("router", &AgentCompatibility::router, kOmitEmpty),
            F("runtime_paths", &AgentCompatibility::runtime_paths, kOmitEmpty),
            F("features", &AgentCompatibility::features, kOmitEmpty),
            F("warnings", &AgentCompatibility::warnings, kOmitEmpty),
            F("ineligible_reasons", &AgentCompatibility::ineligible_reasons, kOmitEmpty))

// What an agent and its host can do; arrives inside NodeStats.
struct AgentCapabilities {
  // runtime_mode and architecture also exist in the nested AgentCompatibility. They are separate
  // members with separate keys, and this type does not compare or copy them.
  std::string runtime_mode;
  std::string os;
  std::string architecture;
  bool containerized = false;
  bool has_tun = false;
  bool can_manage_routes = false;
  bool can_manage_firewall = false;
  // IPv6 support is split into four independent flags. An agent may report the overlay as true and
  // the firewall as false, so a caller must test the flag for the feature it needs and not infer
  // one from another.
  bool supports_ipv6_overlay = false;
  bool supports_ipv6_routes = false;
  bool supports_ipv6_firewall = false;
  bool supports_ipv6_dns = false;
  std::string firewall_mode;
  bool supports_quarantine = false;
  bool supports_exit_node = false;
  bool supports_router_lan_exit = false;
  bool supports_multi_exit = false;
  std::string exit_contract_version;
  // Separate from supports_exit_node: an agent can support the role while its dataplane is not
  // ready. The state and reason strings below give the detail, and their keys are dropped when
  // empty.
  bool exit_node_dataplane_ready = false;
  std::string exit_node_dataplane_state;
  std::string exit_node_dataplane_reason;
  // Support and enablement are two questions. Supported true with enabled false describes an agent
  // that could offer remote SSH but has it switched off.
  bool supports_remote_ssh = false;
  bool remote_ssh_enabled = false;
  // 0 is the default and its key is left out, so a missing port and a port of 0 read the same.
  int64_t remote_ssh_port = 0;
  std::string remote_ssh_host_key;
  // The key of an empty list is dropped, whereas remote_ssh_gateway_key_updated_at is still
  // written, so the time can appear without fingerprints beside it.
  json::List<std::string> remote_ssh_gateway_key_fingerprints;
  Time remote_ssh_gateway_key_updated_at;
  bool supports_exposure_lockdown = false;
  json::List<std::string> exposure_eligible_modes;
  std::string exposure_ineligible_reason;
  std::string capability_warning;
  // Empty when the agent sent no check of its host. That stays distinct from a check whose fields
  // are all at their defaults.
  std::optional<AgentCompatibility> compatibility;
};
// The bool rows carry no kOmitEmpty, so a capability that is lacking is sent as an explicit false.
// Marking one of them would make "not supported" look the same as "not reported".
VELNOR_JSON_SHARED(AgentCapabilities,
            F("runtime_mode", &AgentCapabilities::runtime_mode),
            F("os", &AgentCapabilities::os),
            F("architecture", &AgentCapabilities::architecture),
            F("containerized", &AgentCapabilities::containerized),
            F("has_tun", &AgentCapabilities::has_tun),
            F("can_manage_routes", &AgentCapabilities::can_manage_routes),
            F("can_manage_firewall", &AgentCapabilities::can_manage_firewall),
            F("supports_ipv6_overlay", &AgentCapabilities::supports_ipv6_overlay),
            F("supports_ipv6_routes", &AgentCapabilities::supports_ipv6_routes),
            F("supports_ipv6_firewall", &AgentCapabilities::supports_ipv6_firewall),
            F("supports_ipv6_dns", &AgentCapabilities::supports_ipv6_dns),
            F("firewall_mode", &AgentCapabilities::firewall_mode),
            F("supports_quarantine", &AgentCapabilities::supports_quarantine),
            F("supports_exit_node", &AgentCapabilities::supports_exit_node),
            F("supports_router_lan_exit", &AgentCapabilities::supports_router_lan_exit),
            F("supports_multi_exit", &AgentCapabilities::supports_multi_exit),
            F("exit_contract_version", &AgentCapabilities::exit_contract_version, kOmitEmpty),
            F("exit_node_dataplane_ready", &AgentCapabilities::exit_node_dataplane_ready),
            F("exit_node_dataplane_state", &AgentCapabilities::exit_node_dataplane_state, kOmitEmpty),
            F("exit_node_dataplane_reason", &AgentCapabilities::exit_node_dataplane_reason, kOmitEmpty),
            F("supports_remote_ssh", &AgentCapabilities::supports_remote_ssh),
            F("remote_ssh_enabled", &AgentCapabilities::remote_ssh_enabled),
            F("remote_ssh_port", &AgentCapabilities::remote_ssh_port, kOmitEmpty),
            F("remote_ssh_host_key", &AgentCapabilities::remote_ssh_host_key, kOmitEmpty),
            F("remote_ssh_gateway_key_fingerprints", &AgentCapabilities::remote_ssh_gateway_key_fingerprints,
              kOmitEmpty),
            F("remote_ssh_gateway_key_updated_at", &AgentCapabilities::remote_ssh_gateway_key_updated_at),
            F("supports_exposure_lockdown", &AgentCapabilities::supports_exposure_lockdown),
            F("exposure_eligible_modes", &AgentCapabilities::exposure_eligible_modes, kOmitEmpty),
            F("exposure_ineligible_reason", &AgentCapabilities::exposure_ineligible_reason, kOmitEmpty),
            F("capability_warning", &AgentCapabilities::capability_warning, kOmitEmpty),
            F("compatibility", &AgentCapabilities::compatibility, kOmitEmpty))

// A command for an agent, carried in the heartbeat reply.
struct AgentCommand {
  // AgentCommandResult has the same id and type members, which lets a later report be matched to
  // the command it answers.
  std::string id;
  std::string type;
  json::List<std::string> paths;
  json::List<std::string> files;
  std::string destination;
  // The template argument is the value type; the names are the keys of a JSON object, so both
  // sides of a parameter are text and numbers have to be converted by the code that uses them.
  json::Map<std::string> params;
  Time requested_at;
};
// Only id, type and requested_at are written for a command without arguments. An agent must read
// missing paths, files, destination or params as empty and not as an error.
VELNOR_JSON_SHARED(AgentCommand,
            F("id", &AgentCommand::id),
            F("type", &AgentCommand::type),
            F("paths", &AgentCommand::paths, kOmitEmpty),
            F("files", &AgentCommand::files, kOmitEmpty),
            F("destination", &AgentCommand::destination, kOmitEmpty),
            F("params", &AgentCommand::params, kOmitEmpty),
            F("requested_at", &AgentCommand::requested_at))

// An agent's report on a command.
struct AgentCommandResult {
  std::string id;
  std::string type;
  std::string status;
  // Its key is dropped when empty while status is written regardless, so the outcome is read from
  // status and this text only explains it.
  std::string error;
  Time reported_at;
};
VELNOR_JSON_SHARED(AgentCommandResult,
            F("id", &AgentCommandResult::id),
            F("type", &AgentCommandResult::type),
            F("status", &AgentCommandResult::status),
            F("error", &AgentCommandResult::error, kOmitEmpty),
            F("reported_at", &AgentCommandResult::reported_at))

// State of a node's exposure mode, reported inside NodeStats.
struct PeerExposureStatus {
  // What was asked for and what is in force are kept apart. A node with desired_mode
  // "strict_mesh_only" and applied_mode "normal" has not yet reached its target, and state and
  // reason can say why.
  std::string desired_mode;
  std::string applied_mode;
  std::string state;
  std::string reason;
  json::List<std::string> eligible_modes;
  std::string public_interface;
  std::string mesh_interface;
  std::string strict_exit_node_id;
  // Two times, so that a fresh report (updated_at) need not change the moment at which the mode
  // took effect (applied_at).
  Time applied_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(PeerExposureStatus,
            F("desired_mode", &PeerExposureStatus::desired_mode),
            F("applied_mode", &PeerExposureStatus::applied_mode),
            F("state", &PeerExposureStatus::state),
            F("reason", &PeerExposureStatus::reason, kOmitEmpty),
            F("eligible_modes", &PeerExposureStatus::eligible_modes, kOmitEmpty),
            F("public_interface", &PeerExposureStatus::public_interface, kOmitEmpty),
            F("mesh_interface", &PeerExposureStatus::mesh_interface, kOmitEmpty),
            F("strict_exit_node_id", &PeerExposureStatus::strict_exit_node_id, kOmitEmpty),
            F("applied_at", &PeerExposureStatus::applied_at),
            F("updated_at", &PeerExposureStatus::updated_at))

// The exposure mode handed to an agent ("normal" when the node has none).
struct PeerExposureAgentConfig {
  // The member itself starts as "", not "normal", and the key is written even when empty. Whoever
  // fills this record has to set "normal" for a node without a mode.
  std::string mode;
  Time updated_at;
};
VELNOR_JSON_SHARED(PeerExposureAgentConfig,
            F("mode", &PeerExposureAgentConfig::mode),
            F("updated_at", &PeerExposureAgentConfig::updated_at))

// Browser-SSH settings handed to an agent.
struct RemoteSSHAgentConfig {
  // Off by default, so a record left unfilled does not switch browser SSH on.
  bool enabled = false;
  int64_t port = 0;
  json::List<std::string> authorized_keys;
  json::List<std::string> allowed_users;
  Time updated_at;
};
// A default record carries just enabled (false) and updated_at. Removing the last authorized key
// or allowed user makes that key vanish from the JSON, so the agent must take its absence as an
// empty list and not as "unchanged".
VELNOR_JSON_SHARED(RemoteSSHAgentConfig,
            F("enabled", &RemoteSSHAgentConfig::enabled),
            F("port", &RemoteSSHAgentConfig::port, kOmitEmpty),
            F("authorized_keys", &RemoteSSHAgentConfig::authorized_keys, kOmitEmpty),
            F("allowed_users", &RemoteSSHAgentConfig::allowed_users, kOmitEmpty),
            F("updated_at", &RemoteSSHAgentConfig::updated_at))

struct RouterLANExitTarget {
  std::string peer_id;
  std::string mesh_ipv4;
};
// Both keys are written for each target, even when a value is empty.
VELNOR_JSON_SHARED(RouterLANExitTarget,
            F("peer_id", &RouterLANExitTarget::peer_id),
            F("mesh_ipv4", &RouterLANExitTarget::mesh_ipv4))

// Router LAN exit state handed to an agent.
struct RouterLANExitAgentConfig {
  // supported and ready are independent flags, as with the exit-node fields of AgentCapabilities,
  // and both are sent even when false.
  bool supported = false;
  bool ready = false;
  std::string state;
  std::string reason;
  // 0 stands for no active policy version, and its key is dropped together with an empty
  // active_policy_hash.
  int64_t active_policy_version = 0;
  std::string active_policy_hash;
  std::string active_exit_peer_id;
  std::string active_exit_mesh_ipv4;
  // Can hold several exits, while the active_exit_ members above describe a single one. The two
  // forms are stored separately, so code that changes the active exit has to update both.
  json::List<RouterLANExitTarget> active_exits;
};
VELNOR_JSON_SHARED(RouterLANExitAgentConfig,
            F("supported", &RouterLANExitAgentConfig::supported),
            F("ready", &RouterLANExitAgentConfig::ready),
            F("state", &RouterLANExitAgentConfig::state),
            F("reason", &RouterLANExitAgentConfig::reason, kOmitEmpty),
            F("active_policy_version", &RouterLANExitAgentConfig::active_policy_version, kOmitEmpty),
            F("active_policy_hash", &RouterLANExitAgentConfig::active_policy_hash, kOmitEmpty),
            F("active_exit_peer_id", &RouterLANExitAgentConfig::active_exit_peer_id, kOmitEmpty),
            F("active_exit_mesh_ipv4", &RouterLANExitAgentConfig::active_exit_mesh_ipv4, kOmitEmpty),
            F("active_exits", &RouterLANExitAgentConfig::active_exits, kOmitEmpty))

// What an agent reports about the certificate authorities it trusts.
struct TrustHealthReport {
  std::string cert_issuer_id;
  json::List<std::string> bundle_ca_ids;
  int64_t sshca_pin_rotation_id = 0;
  // A plain integer and not a Time, with 0 for an unknown expiry. That lets its key be dropped
  // like the others in this report.
  int64_t cert_not_after_unix = 0;
};
// Every row here is marked kOmitEmpty, unlike in the other tables of this header, so a report with
// nothing to say becomes an empty JSON object. A reader must treat each key as optional.
VELNOR_JSON_SHARED(TrustHealthReport,
            F("cert_issuer_id", &TrustHealthReport::cert_issuer_id, kOmitEmpty),
            F("bundle_ca_ids", &TrustHealthReport::bundle_ca_ids, kOmitEmpty),
            F("sshca_pin_rotation_id", &TrustHealthReport::sshca_pin_rotation_id, kOmitEmpty),
            F("cert_not_after_unix", &TrustHealthReport::cert_not_after_unix, kOmitEmpty))

}  // namespace velnor::types
