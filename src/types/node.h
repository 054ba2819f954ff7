// Records of a mesh node: the registry's Node, the peer-list entry
// PeerStatus, the statistics and device inventory an agent reports, and the
// rename request; plus the normalisers of the node vocabularies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "types/agent.h"

namespace velnor::types {

// Node kinds.
inline constexpr std::string_view kNodeKindPeer = "peer";
// Together with "peer" this is a kind that IsOperatorManagedNodeKind accepts. NormalizeNodeKind
// never falls back to it: a misspelt "cor" becomes "peer".
inline constexpr std::string_view kNodeKindCore = "core";
// Canonical form of both "platform" and "system", and the one normalised kind that is not
// operator-managed.
inline constexpr std::string_view kNodeKindPlatform = "platform";

// Exposure modes.
inline constexpr std::string_view kExposureNormal = "normal";
// Compare against this only after NormalizePeerExposureMode, because the same mode may arrive
// under three other spellings, such as "inbound_lockdown".
inline constexpr std::string_view kExposureBlockPublicInbound = "block_public_inbound";
// The short forms "strict" and "mesh_only" are accepted as input but are turned into this text, so
// code that compares modes needs to know just one spelling.
inline constexpr std::string_view kExposureStrictMeshOnly = "strict_mesh_only";

// Trims and lower-cases kind; "core" stays, "platform" and "system" give
// "platform", everything else (the empty text included) gives "peer".
std::string NormalizeNodeKind(std::string_view kind);
// True when the normalised kind is "core" or "peer".
bool IsOperatorManagedNodeKind(std::string_view kind);
// "" and "auto" give "auto"; "4", "ip4", "ipv4" give "ipv4"; "6", "ip6",
// "ipv6" give "ipv6"; anything else the empty text (invalid). Input trimmed
// and lower-cased first.
std::string NormalizeRemoteSSHAddressFamily(std::string_view family);
// "" and "normal" give "normal"; "strict", "mesh_only", "strict_mesh_only"
// give "strict_mesh_only"; "block-inbound", "inbound_lockdown",
// "block_public_inbound", "public_inbound_block" give
// "block_public_inbound"; anything else the empty text (invalid).
std::string NormalizePeerExposureMode(std::string_view mode);

// Counters of one network interface, carried in NodeStats::network.
struct NodeNetworkStats {
  std::string name;
  // Free text next to the plain is_up flag. The text may be missing from the JSON, while is_up is
  // always written, so a reader can rely on the flag being there.
  std::string oper_state;
  bool is_up = false;
  // The counters are 64 bits wide because a 32-bit byte count would wrap after 4,294,967,295
  // bytes, about 4 GiB.
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_errors = 0;
  uint64_t tx_errors = 0;
  uint64_t drops_in = 0;
  uint64_t drops_out = 0;
};
// The strings are the JSON keys and the order here is the order of output. Renaming a member
// leaves the JSON alone, but changing a string changes what readers must look for. The byte
// counters lack kOmitEmpty and so are written even at zero; the error and drop counters are left
// out when empty.
VELNOR_JSON_SHARED(NodeNetworkStats,
            F("name", &NodeNetworkStats::name),
            F("oper_state", &NodeNetworkStats::oper_state, kOmitEmpty),
            F("is_up", &NodeNetworkStats::is_up),
            F("rx_bytes", &NodeNetworkStats::rx_bytes),
            F("tx_bytes", &NodeNetworkStats::tx_bytes),
            F("rx_errors", &NodeNetworkStats::rx_errors, kOmitEmpty),
            F("tx_errors", &NodeNetworkStats::tx_errors, kOmitEmpty),
            F("drops_in", &NodeNetworkStats::drops_in, kOmitEmpty),
            F("drops_out", &NodeNetworkStats::drops_out, kOmitEmpty))

// How a node reaches one peer: directly or through a relay.
struct MeshRouteStats {
  std::string peer_id;
  std::string mesh_ip;
  // Written even when empty, unlike the endpoint texts that follow, so an entry always has a path
  // key to read.
  std::string path;
  // Kept apart from the direct and relay endpoints, so an entry can carry all three at once; any
  // that is empty is left out of the JSON.
  std::string current_endpoint;
  std::string direct_endpoint;
  std::string relay_endpoint;
  std::string fallback_reason;
  // Direct and relay traffic have separate sets of the same four counters, so the share of each
  // way can be compared: 300 relay bytes in beside 700 direct bytes in can be shown as 30 percent
  // relayed.
  uint64_t direct_datagrams_in = 0;
  uint64_t direct_datagrams_out = 0;
  uint64_t direct_bytes_in = 0;
  uint64_t direct_bytes_out = 0;
  uint64_t relay_datagrams_in = 0;
  uint64_t relay_datagrams_out = 0;
  uint64_t relay_bytes_in = 0;
  uint64_t relay_bytes_out = 0;
  // Has no relay counterpart; this record counts failures for the direct way only.
  uint64_t direct_failures = 0;
  // These three times are optional, so an event that has not happened is simply absent. This
  // differs from the plain Time fields of NodeStats, where a reader has to recognise the zero
  // time.
  std::optional<Time> last_path_change_at;
  std::optional<Time> last_direct_at;
  std::optional<Time> last_relay_at;
};
// The peer, its mesh address and the path form the fixed part of each entry. The rest is marked
// kOmitEmpty, which keeps a long route list short when many peers have little to report.
VELNOR_JSON_SHARED(MeshRouteStats,
            F("peer_id", &MeshRouteStats::peer_id),
            F("mesh_ip", &MeshRouteStats::mesh_ip),
            F("path", &MeshRouteStats::path),
            F("current_endpoint", &MeshRouteStats::current_endpoint, kOmitEmpty),
            F("direct_endpoint", &MeshRouteStats::direct_endpoint, kOmitEmpty),
            F("relay_endpoint", &MeshRouteStats::relay_endpoint, kOmitEmpty),
            F("fallback_reason", &MeshRouteStats::fallback_reason, kOmitEmpty),
            F("direct_datagrams_in", &MeshRouteStats::direct_datagrams_in, kOmitEmpty),
            F("direct_datagrams_out", &MeshRouteStats::direct_datagrams_out, kOmitEmpty),
            F("direct_bytes_in", &MeshRouteStats::direct_bytes_in, kOmitEmpty),
            F("direct_bytes_out", &MeshRouteStats::direct_bytes_out, kOmitEmpty),
            F("relay_datagrams_in", &MeshRouteStats::relay_datagrams_in, kOmitEmpty),
            F("relay_datagrams_out", &MeshRouteStats::relay_datagrams_out, kOmitEmpty),
            F("relay_bytes_in", &MeshRouteStats::relay_bytes_in, kOmitEmpty),
            F("relay_bytes_out", &MeshRouteStats::relay_bytes_out, kOmitEmpty),
            F("direct_failures", &MeshRouteStats::direct_failures, kOmitEmpty),
            F("last_path_change_at", &MeshRouteStats::last_path_change_at, kOmitEmpty),
            F("last_direct_at", &MeshRouteStats::last_direct_at, kOmitEmpty),
            F("last_relay_at", &MeshRouteStats::last_relay_at, kOmitEmpty))

// Runtime statistics that an agent sends with each heartbeat.
struct NodeStats {
  double cpu_usage = 0;
  double memory_usage = 0;
  double disk_usage = 0;
  uint64_t network_rx_bytes = 0;
  uint64_t network_tx_bytes = 0;
  // One entry per reported interface; the totals network_rx_bytes and network_tx_bytes are
  // separate fields and are not computed from this list here.
  json::List<NodeNetworkStats> network;
  json::List<MeshRouteStats> mesh_routes;
  uint64_t uptime_seconds = 0;
  // A plain Time without kOmitEmpty: when unset it is still written, as "0001-01-01T00:00:00Z".
  // Readers must test for the zero time and not for a missing key.
  Time process_started_at;
  std::string package_version;
  std::string package_manager;
  // Read this flag before the reason and the time. The time key is written in either case, so its
  // presence does not mean that a restart is due.
  bool restart_required = false;
  std::string restart_required_reason;
  Time restart_required_at;
  Time collected_at;
  // No value means that the report carried no capabilities, which is not the same as a present
  // record whose settings are all at their defaults. Code should check for a value before it reads
  // one; the same holds for exposure.
  std::optional<AgentCapabilities> capabilities;
  std::optional<PeerExposureStatus> exposure;
};
// The usage figures, totals, uptime and three times are written in every report, zero or not. The
// lists, package texts, restart flag and reason, capabilities and exposure appear only when they
// hold something.
VELNOR_JSON_SHARED(NodeStats,
            F("cpu_usage", &NodeStats::cpu_usage),
            F("memory_usage", &NodeStats::memory_usage),
            F("disk_usage", &NodeStats::disk_usage),
            F("network_rx_bytes", &NodeStats::network_rx_bytes),
            F("network_tx_bytes", &NodeStats::network_tx_bytes),
            F("network", &NodeStats::network, kOmitEmpty),
            F("mesh_routes", &NodeStats::mesh_routes, kOmitEmpty),
            F("uptime_seconds", &NodeStats::uptime_seconds),
            F("process_started_at", &NodeStats::process_started_at),
            F("package_version", &NodeStats::package_version, kOmitEmpty),
            F("package_manager", &NodeStats::package_manager, kOmitEmpty),
            F("restart_required", &NodeStats::restart_required, kOmitEmpty),
            F("restart_required_reason", &NodeStats::restart_required_reason, kOmitEmpty),
            F("restart_required_at", &NodeStats::restart_required_at),
            F("collected_at", &NodeStats::collected_at),
            F("capabilities", &NodeStats::capabilities, kOmitEmpty),
            F("exposure", &NodeStats::exposure, kOmitEmpty))

struct NodeInventoryHost {
  // All host facts are texts and none is marked kOmitEmpty, so an unknown fact reaches readers as
  // an empty string under its usual key.
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string kernel;
  std::string architecture;
  std::string platform;
};
VELNOR_JSON_SHARED(NodeInventoryHost,
            F("hostname", &NodeInventoryHost::hostname),
            F("os", &NodeInventoryHost::os),
            F("os_version", &NodeInventoryHost::os_version),
            F("kernel", &NodeInventoryHost::kernel),
            F("architecture", &NodeInventoryHost::architecture),
            F("platform", &NodeInventoryHost::platform))

struct NodeInventoryCPU {
  std::string model;
  std::string vendor;
  // Zero is the starting value of the numeric facts and is written to the JSON like any other
  // number, so a reader cannot tell an unreported core count from a reported 0.
  int64_t cores = 0;
  int64_t threads = 0;
  double frequency_mhz = 0;
  int64_t cache_size_kb = 0;
};
// Every key is always present, which gives readers a fixed shape whether or not the agent could
// fill it in.
VELNOR_JSON_SHARED(NodeInventoryCPU,
            F("model", &NodeInventoryCPU::model),
            F("vendor", &NodeInventoryCPU::vendor),
            F("cores", &NodeInventoryCPU::cores),
            F("threads", &NodeInventoryCPU::threads),
            F("frequency_mhz", &NodeInventoryCPU::frequency_mhz),
            F("cache_size_kb", &NodeInventoryCPU::cache_size_kb))

struct NodeInventoryMemory {
  // Total size in bytes, not in the larger units people usually quote: 16 GiB is 17179869184, well
  // beyond 32 bits.
  uint64_t total_bytes = 0;
  std::string type;
  int64_t speed_mhz = 0;
  int64_t modules = 0;
  std::string manufacturer;
};
VELNOR_JSON_SHARED(NodeInventoryMemory,
            F("total_bytes", &NodeInventoryMemory::total_bytes),
            F("type", &NodeInventoryMemory::type),
            F("speed_mhz", &NodeInventoryMemory::speed_mhz),
            F("modules", &NodeInventoryMemory::modules),
            F("manufacturer", &NodeInventoryMemory::manufacturer))

// Storage facts of the root file system.
struct NodeInventoryStorage {
  std::string root_path;
  std::string type;
  std::string filesystem;
  // The three sizes are stored side by side and none is derived from the others here. File systems
  // may reserve blocks, so used plus free need not equal the total.
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t free_bytes = 0;
};
VELNOR_JSON_SHARED(NodeInventoryStorage,
            F("root_path", &NodeInventoryStorage::root_path),
            F("type", &NodeInventoryStorage::type),
            F("filesystem", &NodeInventoryStorage::filesystem),
            F("total_bytes", &NodeInventoryStorage::total_bytes),
            F("used_bytes", &NodeInventoryStorage::used_bytes),
            F("free_bytes", &NodeInventoryStorage::free_bytes))

struct NodeInventoryNetworkNIC {
  std::string name;
  std::string mac_address;
  // Each entry a plain address or one with a prefix length.
  json::List<std::string> ip_addresses;
  // Signed and zero by default, as is the speed; both are written even when they were not filled
  // in.
  int64_t mtu = 0;
  int64_t speed_mbps = 0;
  // As in NodeNetworkStats, the text may be left out of the JSON while is_up is always there.
  std::string oper_state;
  bool is_up = false;
  std::string kind;
  bool is_physical = false;
};
// Interfaces without an address, a state text or a kind lose those keys, so a reader must accept
// entries of differing shape within one list.
VELNOR_JSON_SHARED(NodeInventoryNetworkNIC,
            F("name", &NodeInventoryNetworkNIC::name),
            F("mac_address", &NodeInventoryNetworkNIC::mac_address),
            F("ip_addresses", &NodeInventoryNetworkNIC::ip_addresses, kOmitEmpty),
            F("mtu", &NodeInventoryNetworkNIC::mtu),
            F("speed_mbps", &NodeInventoryNetworkNIC::speed_mbps),
            F("oper_state", &NodeInventoryNetworkNIC::oper_state, kOmitEmpty),
            F("is_up", &NodeInventoryNetworkNIC::is_up),
            F("kind", &NodeInventoryNetworkNIC::kind, kOmitEmpty),
            F("is_physical", &NodeInventoryNetworkNIC::is_physical, kOmitEmpty))

// The device inventory an agent reports.
struct NodeInventory {
  // The inventory has its own collection time, apart from NodeStats::collected_at, so the ages of
  // the two reports have to be judged separately.
  Time collected_at;
  NodeInventoryHost host;
  NodeInventoryCPU cpu;
  NodeInventoryMemory memory;
  NodeInventoryStorage storage;
  json::List<NodeInventoryNetworkNIC> network;
};
// The four hardware parts are held by value and written as nested objects even when blank. Only
// the interface list can be missing from the output.
VELNOR_JSON_SHARED(NodeInventory,
            F("collected_at", &NodeInventory::collected_at),
            F("host", &NodeInventory::host),
            F("cpu", &NodeInventory::cpu),
            F("memory", &NodeInventory::memory),
            F("storage", &NodeInventory::storage),
            F("network", &NodeInventory::network, kOmitEmpty))

// A mesh node as the registry stores it.
struct Node {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  Time registered_at;
  // Input for PeerStatusAt. The zero time means the node was never heard from and gives "unknown";
  // it must not be replaced by the registration time, or a node that never connected would read as
  // "online" and then "offline".
  Time last_seen;
  json::List<std::string> endpoints;
  std::string e2e_public_key;
  // May be empty, in which case the key is left out of the JSON. NormalizeNodeKind reads the empty
  // text as "peer", so pass the value through it before comparing.
  std::string kind;
  bool is_exit_node = false;
  // A separate flag from is_exit_node, so being able to act as an exit node and being one can be
  // recorded independently. Both are always written.
  bool can_be_exit_node = false;
  std::string selected_exit_node_id;
  // May be empty too; NormalizePeerExposureMode turns that into "normal". An unknown text gives an
  // empty result instead, so check the result and not just the input.
  std::string exposure_mode;
  std::string os;
  std::string env;
  std::string agent_version;
  // Boxed: most nodes of a large store carry neither (enrolled or imported
  // and not heard from since), and inline they were most of a node's size.
  Boxed<NodeStats> stats;
  // Boxed like the statistics and possibly absent, so check that it is present before reading it.
  Boxed<NodeInventory> inventory;
  bool auto_update_enabled = false;
  std::string auto_update_strategy;
  std::string auto_update_window;
  std::string pinned_version;
  // Written even when no update took place, then as the zero time, whereas last_update_status is
  // left out when empty.
  Time last_update_at;
  std::string last_update_status;
  // The rollout id, status and target version are left out of the JSON while empty, but
  // rollout_dry_run is always written. A dry-run key set to false therefore does not show that a
  // rollout exists; look at the id.
  std::string current_rollout_id;
  std::string current_rollout_status;
  std::string rollout_target_version;
  bool rollout_dry_run = false;
};
// Identity, times, endpoints and the update settings are always written, while the kind, exposure
// mode, statistics, inventory and rollout texts may be missing. A new field needs a line here as
// well as a member, otherwise it does not reach the JSON.
VELNOR_JSON_SHARED(Node,
            F("id", &Node::id),
            F("name", &Node::name),
            F("mesh_ip", &Node::mesh_ip),
            F("mesh_ipv6", &Node::mesh_ipv6, kOmitEmpty),
            F("dns_name", &Node::dns_name),
            F("registered_at", &Node::registered_at),
            F("last_seen", &Node::last_seen),
            F("endpoints", &Node::endpoints),
            F("e2e_public_key", &Node::e2e_public_key),
            F("kind", &Node::kind, kOmitEmpty),
            F("is_exit_node", &Node::is_exit_node),
            F("can_be_exit_node", &Node::can_be_exit_node),
            F("selected_exit_node_id", &Node::selected_exit_node_id),
            F("exposure_mode", &Node::exposure_mode, kOmitEmpty),
            F("os", &Node::os),
            F("env", &Node::env),
            F("agent_version", &Node::agent_version, kOmitEmpty),
            F("stats", &Node::stats, kOmitEmpty),
            F("inventory", &Node::inventory, kOmitEmpty),
            F("auto_update_enabled", &Node::auto_update_enabled),
            F("auto_update_strategy", &Node::auto_update_strategy),
            F("auto_update_window", &Node::auto_update_window),
            F("pinned_version", &Node::pinned_version),
            F("last_update_at", &Node::last_update_at),
            F("last_update_status", &Node::last_update_status, kOmitEmpty),
            F("current_rollout_id", &Node::current_rollout_id, kOmitEmpty),
            F("current_rollout_status", &Node::current_rollout_status, kOmitEmpty),
            F("rollout_target_version", &Node::rollout_target_version, kOmitEmpty),
            F("rollout_dry_run", &Node::rollout_dry_run))

// A peer-list entry's status at now: "unknown" for a node never seen,
// "online" while its last heartbeat is at most 120 seconds old (a time in
// the future included), else "offline". Only time turns "online" into
// "offline", never back.
std::string_view PeerStatusAt(Time last_seen, Time now);
// The last instant at which an entry last seen at last_seen reads "online".
Time PeerOnlineUntil(Time last_seen);

// One entry of a peer list.
struct PeerStatus {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;
  std::string dns_name;
  std::string kind;
  Time last_seen;
  // Holds for one moment only. For an entry that reads "online", PeerOnlineUntil(last_seen) tells
  // how long that stays true without a new heartbeat, so a cached list should not be kept past the
  // earliest such instant.
  std::string status;  // "online", "offline" or "unknown"
  json::List<std::string> endpoints;
  std::string e2e_public_key;
  std::string agent_version;
  std::string selected_exit_node_id;
  // The single id and the list below are independent fields with their own keys. Nothing in this
  // record derives one from the other, so code that fills the entry has to set both consistently.
  std::string router_lan_exit_node_id;
  json::List<std::string> router_lan_exit_node_ids;
  // The flag, the issue types and the conflicting peers belong together. All three are marked
  // kOmitEmpty, so an entry without an address problem carries none of these keys.
  bool address_issue = false;
  json::List<std::string> address_issue_types;
  json::List<std::string> conflicting_peer_ids;
};
// Statistics, inventory and update state of Node have no place here, which keeps a list of many
// peers small. The status is sent with the last_seen it is based on, so a client can show the age
// as well.
VELNOR_JSON_SHARED(PeerStatus,
            F("id", &PeerStatus::id),
            F("name", &PeerStatus::name),
            F("mesh_ip", &PeerStatus::mesh_ip),
            F("mesh_ipv6", &PeerStatus::mesh_ipv6, kOmitEmpty),
            F("dns_name", &PeerStatus::dns_name),
            F("kind", &PeerStatus::kind, kOmitEmpty),
            F("last_seen", &PeerStatus::last_seen),
            F("status", &PeerStatus::status),
            F("endpoints", &PeerStatus::endpoints),
            F("e2e_public_key", &PeerStatus::e2e_public_key),
            F("agent_version", &PeerStatus::agent_version, kOmitEmpty),
            F("selected_exit_node_id", &PeerStatus::selected_exit_node_id, kOmitEmpty),
            F("router_lan_exit_node_id", &PeerStatus::router_lan_exit_node_id, kOmitEmpty),
            F("router_lan_exit_node_ids", &PeerStatus::router_lan_exit_node_ids, kOmitEmpty),
            F("address_issue", &PeerStatus::address_issue, kOmitEmpty),
            F("address_issue_types", &PeerStatus::address_issue_types, kOmitEmpty),
            F("conflicting_peer_ids", &PeerStatus::conflicting_peer_ids, kOmitEmpty))

// Body of a node rename; dns_name is a bare label or a label and
// ".velnor.mesh" (see NormalizePeerDNSNameInput).
struct NodeMetadataUpdateRequest {
  // Both members are plain strings, so after decoding, a name sent as "" and a name not sent look
  // the same.
  std::string name;
  std::string dns_name;
};
// Neither key is marked kOmitEmpty; an encoded request shows both, even when one is empty.
VELNOR_JSON_SHARED(NodeMetadataUpdateRequest,
            F("name", &NodeMetadataUpdateRequest::name),
            F("dns_name", &NodeMetadataUpdateRequest::dns_name))

}  // namespace velnor::types
