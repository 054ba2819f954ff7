// The per-peer access document: which peers a node may reach, the firewall
// rules it installs towards them, the LAN routes it routes or serves, and
// whether no policy exists at all.
//
// Documents are built from inputs gathered first (AccessInputs: nodes,
// memberships, rules, LAN resources, router exit access, quarantine), so
// the build itself is pure: AccessIndex prepares one set of inputs once and
// then builds any number of documents from it, from any thread. The one
// write a build implies (a quarantined peer's containment was delivered) is
// the caller's, after the build (AccessDocument::quarantined).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/node.h"
#include "types/policy.h"
#include "types/site_gateway.h"

namespace velnor::policy {

// A router gateway's exit access that is enabled and ready: the router's
// LAN traffic leaves through these exit peers.
struct RouterExitGrant {
  std::string router_gateway_id;
  std::vector<std::string> exit_peer_ids;  // sorted, unique
};

// Everything one build reads, as read at one time.
struct AccessInputs {
  Time now;
  std::vector<types::Node> nodes;
  // Team id -> its peers (group_peers, or the team's own list).
  std::map<std::string, std::vector<std::string>> groups;
  // Every rule, disabled ones included, ascending by id.
  std::vector<types::ACLRule> rules;
  // The LAN resources of the site-gateway overview (any status).
  std::vector<types::LANResourceSummary> lan_resources;
  // Active router exit access by router peer id.
  std::map<std::string, RouterExitGrant> router_exits;
  // The quarantine entries active at now, newest first.
  std::vector<types::QuarantineEntry> quarantine;
};

struct AccessDocument {
  types::PeerACLSync sync;
  // The requesting peer is quarantined: its containment is delivered with
  // this document.
  bool quarantined = false;
};

// Whether a node runs the IPv6 overlay: a mesh IPv6 address its inventory
// lists and the agent capability "supports_ipv6_overlay".
bool NodeSupportsIPv6Overlay(const types::Node& node);
// The peer's mesh IPv6 address as viewer may see it: when both run the
// overlay and viewer reports "supports_ipv6_dns"; else "".
std::string VisiblePeerMeshIPv6(const types::Node& viewer, const types::Node& peer);

// What a document's firewall rule holds besides its peer address, and the
// rule's JSON after its "peer_ip" member; an index makes one per rule
// shape.
struct RuleTemplate {
  std::string direction, action, protocol, ports, policy_id;
  json::SharedList<std::string> source_groups, dest_groups;
  std::string json_tail;
};

class AccessIndex {
 public:
  explicit AccessIndex(AccessInputs inputs);
  AccessIndex(const AccessIndex&) = delete;
  AccessIndex& operator=(const AccessIndex&) = delete;

  // The document of peer_id. A node that is not registered gets only the
  // time; a platform node only the quarantine rules.
  AccessDocument Build(std::string_view peer_id) const;
  // The allowed peers of that document alone, without building it: out
  // gets one flag per entry of inputs().nodes. Returns whether the document
  // is a quarantined peer's (whose containment it delivers).
  bool AllowedPeers(std::string_view peer_id, std::vector<bool>& out) const;
  // The document's compact JSON with updated_at in place of the time of the
  // inputs, as json::Encode of Build's document gives it, written from
  // parts encoded once per index instead of through the records. Sets
  // *quarantined as Build's document says.
  Result<std::string> Encode(std::string_view peer_id, Time updated_at, bool* quarantined) const;

  const AccessInputs& inputs() const { return in_; }
  // The node with id, or nullptr.
  const types::Node* Node(std::string_view id) const;

 private:
  struct Side {
    std::vector<const types::Node*> peers;  // known mesh peers, ascending id
    std::unordered_set<std::string_view> ids;  // every resolved id
  };
  struct PreparedRule {
    const types::ACLRule* rule;
    RuleTemplate address, inbound, outbound;
    Side source;
    Side destination;
    bool reverse_only = false;
    bool reverse = false;
    std::string action;
    std::string protocol;
    json::SharedList<std::string> source_groups, dest_groups;
    // LAN routes: the resources referenced, the converted protocol and
    // ports, and the source prefixes (empty: the rule routes nothing).
    std::vector<const types::LANResourceSummary*> lan_targets;
    std::string lan_protocol;
    std::vector<std::string> lan_ports;
    std::vector<std::string> lan_source_cidrs;
  };

  struct Assembly;

  bool IsMeshPeer(std::string_view id) const;
  bool IsQuarantined(std::string_view id) const;
  template <typename Visitor>
  void Walk(const types::Node& self, Visitor& v) const;
  // A mesh peer's rules, routes and allowed peers, as Build and Encode
  // write them.
  void Assemble(const types::Node& self, Assembly& out) const;
  static void Prepare(RuleTemplate& t);
  Side Resolve(const json::List<std::string>& refs) const;
  AccessDocument PlatformDocument(const types::Node& self) const;

  AccessInputs in_;
  std::unordered_map<std::string_view, const types::Node*> nodes_;
  std::vector<const types::Node*> mesh_peers_;  // ascending id
  std::unordered_set<std::string_view> quarantined_;
  std::vector<PreparedRule> rules_;  // enabled ones, in list order
  std::unordered_map<std::string_view, const types::LANResourceSummary*> lan_;
  // Mesh peers running the IPv6 overlay with an IPv6 address, by mesh IPv4.
  std::unordered_map<std::string_view, const types::Node*> ipv6_by_ipv4_;
  // Every node address numbered, and each node's IPv4 and IPv6 numbers (in
  // node order): a document's rules are deduplicated per number.
  std::unordered_map<std::string_view, uint32_t> slot_of_;
  std::vector<uint32_t> slot4_, slot6_;
  // Per node (in node order): NodeSupportsIPv6Overlay.
  std::vector<bool> overlay_;
  // Per node (in node order): its allowed-peer entry without a mesh IPv6
  // address, encoded.
  std::vector<std::string> allowed_json_;
  // The fixed rules: the two quarantine rules, and each router gateway's
  // two exit rules (outbound, inbound) by gateway id.
  RuleTemplate quarantine_in_, quarantine_out_;
  std::unordered_map<std::string, std::pair<RuleTemplate, RuleTemplate>> exit_rules_;
};

}  // namespace velnor::policy
