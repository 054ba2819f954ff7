/*
 * Turns one gathered set of policy inputs into a per-peer access document, or into just the flags
 * of which peers are allowed. The AccessIndex constructor resolves groups, numbers addresses and
 * encodes the repeated JSON parts; after that the index is only read. For a mesh peer, Walk runs
 * over the prepared rules and router exits and reports to a visitor: AllowedPeers records flags
 * only, while Assemble fills a DocumentBuilder that drops duplicates, then adds quarantine denies
 * and IPv6 twins. Build copies the result into records and Encode writes the same content straight
 * to JSON, so a change to one needs the matching change in the other.
 */
#include "policy/access.h"

#include <algorithm>

#include "base/strings.h"
#include "policy/acl.h"
#include "types/addressing.h"
#include "types/ip.h"
#include "types/lan_policy.h"
#include "types/unicode_lower.h"

namespace velnor::policy {
namespace {

// Policy id carried by the deny rules that contain quarantined peers. No ACL rule stands behind
// it.
constexpr std::string_view kQuarantinePolicy = "mesh-quarantine";
// Prefix only: the constructor appends the router gateway id, so each gateway's exit rules get
// their own policy id.
constexpr std::string_view kRouterExitPolicy = "router-lan-exit:";

// Both the stats and the capabilities inside them may be absent; either gap gives nullptr, which
// callers treat as "supports nothing". The pointer refers into the node and lives no longer than
// it does.
const types::AgentCapabilities* Capabilities(const types::Node& n) {
  if (!n.stats || !n.stats->capabilities) return nullptr;
  return &*n.stats->capabilities;
}

bool IsMeshKind(const types::Node& n) {
  std::string kind = types::NormalizeNodeKind(n.kind);
  return kind == "core" || kind == "peer";
}

// Whether an address-based allow rule's destination covers node: a blank
// or catch-all destination covers every peer, else one of the node's mesh
// addresses must lie in it.
bool DestinationCovers(std::string_view destination, const types::Node& node) {
  // Trimming comes first so that a destination of spaces counts as blank and covers everyone.
  destination = TrimSpace(destination);
  if (destination.empty() || destination == "any" || destination == "*" || destination == "0.0.0.0/0" ||
      destination == "::/0") {
    return true;
  }
  // Tests one address against the destination read as a prefix. Anything that does not parse
  // counts as not covered, so a malformed destination opens nothing.
  auto within = [&](std::string_view address) {
    auto ip = types::IP::Parse(TrimSpace(address));
    if (!ip) return false;
    size_t slash = destination.find('/');
    // Without a slash, find gives npos and substr takes the whole text; bits then keeps its full
    // width of 32 or 128, so a bare address matches only itself.
    auto net = types::IP::Parse(destination.substr(0, slash));
    // Families never match each other, which also lets the length limit and the bit offset below
    // be chosen from the node's address alone.
    if (!net || net->Is4() != ip->Is4()) return false;
    int bits = ip->Is4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      std::string_view len = destination.substr(slash + 1);
      // At most three characters, all digits: this keeps std::stoi from throwing on text or
      // overflow, and refuses signs and spaces.
      if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      bits = std::stoi(std::string(len));
      if (bits > (ip->Is4() ? 32 : 128)) return false;
    }
    // IPv4 lives in the last four bytes of the 16-byte form.
    int offset = ip->Is4() ? 96 : 0;
    // Compares the prefix bit by bit, highest bit of each byte first. For an IPv4 /16, i runs from
    // 0 to 15, so bits 96 to 111 are compared, which are bytes 12 and 13. A length of 0 compares
    // nothing and covers the whole family.
    for (int i = 0; i < bits; i++) {
      int bit = offset + i;
      uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
      if ((ip->bytes()[bit / 8] & mask) != (net->bytes()[bit / 8] & mask)) return false;
    }
    return true;
  };
  // One matching family is enough. A node without an IPv6 address simply fails the second test,
  // because blank text does not parse.
  return within(node.mesh_ip) || within(node.mesh_ipv6);
}

// Builds a finished record for PlatformDocument, which does not go through DocumentBuilder. Ports
// and group ids stay at their defaults.
types::PeerFirewallRule FixedRule(std::string peer_ip, std::string_view direction, std::string_view action,
                                  std::string policy_id) {
  types::PeerFirewallRule r;
  r.peer_ip = std::move(peer_ip);
  r.direction = std::string(direction);
  r.action = std::string(action);
  r.protocol = "any";
  r.policy_id = std::move(policy_id);
  return r;
}

// The rules and routes of one document, each kept once by its key. A rule's
// key is its peer address and four fields; the addresses are numbered once
// per index (slots), so a rule is checked only against the few already made
// for its address, and made only when new: the default rule meets every
// peer from both of its sides, and half of what it names is already in. A
// rule is its address and the index's template of the rest, so that making
// one copies nothing.
class DocumentBuilder {
 public:
  // Holds a view and a pointer, so neither the address text nor the template may move or die while
  // the builder is in use. Both belong to the index, which does not change after construction.
  struct Rule {
    std::string_view peer_ip;  // kept by the index's inputs
    const RuleTemplate* t;
  };

  // nodes: the index's node list, which every node pointer points into;
  // slots: the index's numbering of node addresses.
  DocumentBuilder(const std::vector<types::Node>& nodes, const std::unordered_map<std::string_view, uint32_t>& slots)
      : nodes_(nodes.data()), allowed_(nodes.size()), slot_of_(slots), head_(slots.size(), kNone) {}

  // The slot of an address that may be no node's.
  uint32_t SlotOf(std::string_view address) {
    // The index's shared numbering is tried first and never written here, so documents can be
    // built side by side. Unknown addresses are numbered on from the end of head_: with 6 slots
    // known, the first stranger gets slot 6 and head_ grows to 7.
    if (auto it = slot_of_.find(address); it != slot_of_.end()) return it->second;
    auto [it, added] = extra_.emplace(std::string(address), static_cast<uint32_t>(head_.size()));
    if (added) head_.push_back(kNone);
    return it->second;
  }

  // Walks the chain of rules already made for this slot and returns if one has the same direction,
  // action, protocol and ports. Policy id and groups are not compared, so of two equal rules the
  // earlier stays and its policy id is the one delivered. The slot must be the one that numbers
  // peer_ip, since the address itself is not compared.
  void AddRule(uint32_t slot, std::string_view peer_ip, const RuleTemplate& t) {
    for (uint32_t i = head_[slot]; i != kNone; i = next_[i]) {
      const RuleTemplate* o = rules_[i].t;
      // The same template means the same four fields, so the pointer test spares the string
      // compares in the commonest repeat.
      if (o == &t || (o->direction == t.direction && o->action == t.action && o->protocol == t.protocol &&
                      o->ports == t.ports)) {
        return;
      }
    }
    rules_.push_back({peer_ip, &t});
    // next_ grows in step with rules_, and the new rule becomes the head of its chain. If rules 0
    // and 2 share slot 5, then head_[5] is 2, next_[2] is 0 and next_[0] is kNone.
    next_.push_back(head_[slot]);
    head_[slot] = static_cast<uint32_t>(rules_.size() - 1);
  }
  // Group ids and source prefixes are not part of the key, so a second route that differs only in
  // those is dropped and the first one stands.
  void AddRoute(const types::LANRoute& route) {
    std::string key = route.resource_id + "|" + route.router_gateway_id + "|" + route.router_peer_id + "|" +
                      route.router_peer_ip + "|" + route.destination + "|" + route.protocol + "|" +
                      Join(route.ports, ",") + "|" + route.policy_id;
    if (!route_keys_.insert(std::move(key)).second) return;
    routes_.push_back(route);
  }
  // The pointer difference is the node's position in the list, so n must point into the index's
  // own node vector, never at a copy.
  void Allow(const types::Node* n) { allowed_[n - nodes_] = true; }
  bool Allowed(const types::Node* n) const { return allowed_[n - nodes_]; }
  const std::vector<Rule>& rules() const { return rules_; }
  // Handed out mutable because Assemble clears the routes of a quarantined peer and Build moves
  // them out.
  std::vector<types::LANRoute>& routes() { return routes_; }

 private:
  // Marks the end of a chain and an empty slot; it can never be a real rule position in practice.
  static constexpr uint32_t kNone = UINT32_MAX;

  const types::Node* nodes_;
  std::vector<bool> allowed_;
  const std::unordered_map<std::string_view, uint32_t>& slot_of_;
  // Owns its strings, unlike slot_of_, because these addresses are numbered for this one document
  // only.
  std::unordered_map<std::string, uint32_t> extra_;
  std::vector<Rule> rules_;
  // Per slot its last rule, per rule the one before it of the same slot.
  std::vector<uint32_t> head_, next_;
  std::vector<types::LANRoute> routes_;
  std::unordered_set<std::string> route_keys_;
};

// Copies a rule out into a record that no longer depends on the index. The template's json_tail is
// left behind, as only Encode uses it.
types::PeerFirewallRule Materialize(const DocumentBuilder::Rule& r) {
  types::PeerFirewallRule out;
  out.peer_ip = std::string(r.peer_ip);
  out.direction = r.t->direction;
  out.action = r.t->action;
  out.protocol = r.t->protocol;
  out.ports = r.t->ports;
  out.policy_id = r.t->policy_id;
  out.source_group_ids = r.t->source_groups;
  out.dest_group_ids = r.t->dest_groups;
  return out;
}

// Leaves the group lists and json_tail empty. The caller sets the groups, if there are any, and
// then runs Prepare.
RuleTemplate Template(std::string_view direction, std::string_view action, std::string_view protocol,
                      std::string_view ports, std::string_view policy_id) {
  RuleTemplate t;
  t.direction = std::string(direction);
  t.action = std::string(action);
  t.protocol = std::string(protocol);
  t.ports = std::string(ports);
  t.policy_id = std::string(policy_id);
  return t;
}

}  // namespace

bool NodeSupportsIPv6Overlay(const types::Node& node) {
  std::string_view ip6 = TrimSpace(node.mesh_ipv6);
  if (ip6.empty()) return false;
  // An address on the node alone is not enough: the inventory has to list the same trimmed
  // address, and the capability below has to be reported as well.
  if (!types::NodeInventoryHasMeshIPv6Address(node.inventory ? &*node.inventory : nullptr, ip6)) return false;
  const auto* caps = Capabilities(node);
  return caps != nullptr && caps->supports_ipv6_overlay;
}

namespace {

// VisiblePeerMeshIPv6 once the two nodes' overlay support is known (an
// index knows it of every node).
std::string VisibleMeshIPv6(const types::Node& viewer, bool viewer_overlay, const types::Node& peer,
                            bool peer_overlay) {
  // The conditions are uneven: the viewer needs the DNS capability on top of the overlay, the peer
  // only the overlay. Two nodes may therefore see each other differently.
  const auto* caps = Capabilities(viewer);
  if (!viewer_overlay || caps == nullptr || !caps->supports_ipv6_dns || !peer_overlay) return "";
  return std::string(TrimSpace(peer.mesh_ipv6));
}

}  // namespace

std::string VisiblePeerMeshIPv6(const types::Node& viewer, const types::Node& peer) {
  return VisibleMeshIPv6(viewer, NodeSupportsIPv6Overlay(viewer), peer, NodeSupportsIPv6Overlay(peer));
}

// Order matters here. in_ is moved into place first because nearly every member holds views or
// pointers into it; overlay_ is filled before ipv6_by_ipv4_, and nodes_, quarantined_ and lan_
// before the rules are resolved. The groups, nodes and rules in in_ must not change afterwards.
AccessIndex::AccessIndex(AccessInputs inputs) : in_(std::move(inputs)) {
  // emplace keeps the first entry, so if two nodes carried one id, lookups would find the earlier
  // in the list.
  for (const auto& n : in_.nodes) nodes_.emplace(n.id, &n);
  // Nodes that share an address share its slot, as they share a rule key.
  auto number = [&](std::string_view address) {
    // A new address gets the current size as its number and a known one keeps its own. Nodes with
    // addresses A and blank, then B and blank, get slots 0 and 1, then 2 and 1.
    return slot_of_.emplace(address, static_cast<uint32_t>(slot_of_.size())).first->second;
  };
  overlay_.reserve(in_.nodes.size());
  for (const auto& n : in_.nodes) overlay_.push_back(NodeSupportsIPv6Overlay(n));
  slot4_.reserve(in_.nodes.size());
  slot6_.reserve(in_.nodes.size());
  for (const auto& n : in_.nodes) {
    slot4_.push_back(number(n.mesh_ip));
    slot6_.push_back(number(n.mesh_ipv6));
  }
  for (const auto& n : in_.nodes) {
    if (IsMeshKind(n)) mesh_peers_.push_back(&n);
  }
  // This order carries through to the allowed peers of each document, so equal inputs give equal
  // output.
  std::sort(mesh_peers_.begin(), mesh_peers_.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  for (const auto& q : in_.quarantine) {
    // An entry without a peer id still counts, but only through its address when the deny rules
    // are made.
    if (!q.peer_id.empty()) quarantined_.insert(q.peer_id);
  }
  for (const auto* n : mesh_peers_) {
    // Only peers that run the overlay enter the map, so the twin step in Assemble needs no check
    // of the peer. If several share an IPv4 address, the one with the lowest id is kept.
    if (!TrimSpace(n->mesh_ip).empty() && !TrimSpace(n->mesh_ipv6).empty() && overlay_[n - in_.nodes.data()]) {
      ipv6_by_ipv4_.emplace(n->mesh_ip, n);
    }
  }
  for (const auto& r : in_.lan_resources) {
    // Filtering here means that a rule naming a disabled, inactive or incomplete resource finds
    // nothing in lan_ and yields no route.
    if (r.enabled && r.status == "active" && !TrimSpace(r.id).empty() && !TrimSpace(r.address).empty() &&
        !TrimSpace(r.router_peer_id).empty()) {
      lan_.emplace(r.id, &r);
    }
  }

  for (const auto& rule : in_.rules) {
    // A disabled rule is not prepared, yet it stays in in_.rules, so a list made up of disabled
    // rules alone does not open the mesh.
    if (!rule.enabled) continue;
    PreparedRule p;
    p.rule = &rule;
    p.source = Resolve(rule.source_groups);
    p.destination = Resolve(rule.dest_groups);
    p.reverse_only = ACLReverseOnly(rule);
    // A reverse-only rule must set this too: Walk skips its forward half and would otherwise
    // produce nothing for it.
    p.reverse = rule.bidirectional || p.reverse_only;
    p.action = types::ToLower(rule.action);
    p.protocol = types::ToLower(rule.protocol);
    p.source_groups = rule.source_groups;
    p.dest_groups = rule.dest_groups;
    // Only an allow rule with a forward direction can route to LAN resources. With no usable
    // resource the whole conversion is skipped.
    if (!p.reverse_only && types::ToLower(TrimSpace(rule.action)) == "allow" && !lan_.empty()) {
      std::vector<std::string> refs(rule.dest_groups.begin(), rule.dest_groups.end());
      std::vector<std::string> ids = types::LANResourcePolicyDestinations(refs);
      auto converted = types::LANResourcePolicyProtocolPorts(rule.protocol, rule.ports);
      std::vector<std::string> cidrs;
      for (const auto* peer : p.source.peers) {
        // A quarantined source contributes no prefix, so routers are not told to accept its
        // traffic.
        if (IsQuarantined(peer->id)) continue;
        for (auto& c : types::MeshSourceCIDRsForNode(*peer)) cidrs.push_back(std::move(c));
      }
      cidrs = types::DedupeTrimmedSortedStrings(cidrs);
      // Resources, a convertible protocol and at least one source prefix are all required. If one
      // is lacking, lan_targets stays empty and the LAN loop in Walk does nothing for this rule.
      if (!ids.empty() && converted && !cidrs.empty()) {
        for (const auto& id : ids) {
          auto it = lan_.find(id);
          if (it != lan_.end()) p.lan_targets.push_back(it->second);
        }
        p.lan_protocol = converted->protocol;
        p.lan_ports = std::move(converted->ports);
        p.lan_source_cidrs = std::move(cidrs);
      }
    }
    rules_.push_back(std::move(p));
  }
  // rules_ has its final size from here on. Documents keep pointers to the templates inside its
  // elements, so nothing may be added to it later.
  for (PreparedRule& p : rules_) {
    const types::ACLRule& rule = *p.rule;
    // An address-based rule is installed inbound only and names no groups, hence a template of its
    // own.
    p.address = Template("inbound", p.action, p.protocol, rule.ports, rule.id);
    for (auto [t, direction] : {std::pair{&p.inbound, "inbound"}, std::pair{&p.outbound, "outbound"}}) {
      *t = Template(direction, p.action, p.protocol, rule.ports, rule.id);
      t->source_groups = p.source_groups;
      t->dest_groups = p.dest_groups;
    }
    // Prepare encodes the template as it stands, so it comes after the group lists are set.
    Prepare(p.address);
    Prepare(p.inbound);
    Prepare(p.outbound);
  }
  quarantine_in_ = Template("inbound", "deny", "any", "", kQuarantinePolicy);
  quarantine_out_ = Template("outbound", "deny", "any", "", kQuarantinePolicy);
  Prepare(quarantine_in_);
  Prepare(quarantine_out_);
  for (const auto& [router, grant] : in_.router_exits) {
    // Grants that name the same gateway share one pair of templates, since nothing in them depends
    // on the router peer.
    auto [it, added] = exit_rules_.try_emplace(grant.router_gateway_id);
    if (!added) continue;
    std::string policy = std::string(kRouterExitPolicy) + grant.router_gateway_id;
    it->second.first = Template("outbound", "allow", "any", "", policy);
    it->second.second = Template("inbound", "allow", "any", "", policy);
    Prepare(it->second.first);
    Prepare(it->second.second);
  }
  allowed_json_.reserve(in_.nodes.size());
  for (const auto& n : in_.nodes) {
    std::string out;
    json::Writer w(&out);
    // Encoded with a blank mesh IPv6 address, the form every viewer gets who may not see that
    // address. Encode can then append the text unchanged.
    json::Write(w, types::AllowedPeer{n.id, n.mesh_ip, "", n.dns_name, n.e2e_public_key});
    allowed_json_.push_back(std::move(out));
  }
}

// Encodes a whole record with a blank address and keeps what follows it, so the tail has the same
// form as the record's own encoding. Changing any other field of t afterwards leaves json_tail
// stale.
void AccessIndex::Prepare(RuleTemplate& t) {
  types::PeerFirewallRule r;
  r.direction = t.direction;
  r.action = t.action;
  r.protocol = t.protocol;
  r.ports = t.ports;
  r.policy_id = t.policy_id;
  r.source_group_ids = t.source_groups;
  r.dest_group_ids = t.dest_groups;
  std::string full;
  json::Writer w(&full);
  json::Write(w, r);
  // What follows the empty address: the rule's JSON is the address's and
  // this.
  constexpr std::string_view kHead = R"({"peer_ip":"")";
  // Cuts off the 13 characters of kHead. This relies on peer_ip being the record's first member
  // and being written even when blank; the tail keeps the closing brace.
  t.json_tail = full.substr(kHead.size());
}

const types::Node* AccessIndex::Node(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

bool AccessIndex::IsMeshPeer(std::string_view id) const {
  const auto* n = Node(id);
  return n != nullptr && IsMeshKind(*n);
}

bool AccessIndex::IsQuarantined(std::string_view id) const { return quarantined_.contains(id); }

// A reference is either "peer:" with a node id or the key of a group; blank and unknown ones are
// dropped. With a group "t" of a and b, the references "peer:b" and "t" give the ids b and a once
// each, and the peers a, b in id order.
AccessIndex::Side AccessIndex::Resolve(const json::List<std::string>& refs) const {
  Side side;
  std::vector<std::string_view> ids;
  auto add = [&](std::string_view id) {
    // The id's storage must outlive the index: node ids come from the
    // nodes, group members from the inputs.
    if (side.ids.insert(id).second) ids.push_back(id);
  };
  for (const auto& raw : refs) {
    std::string_view ref = TrimSpace(raw);
    if (ref.empty()) continue;
    if (ref.starts_with("peer:")) {
      std::string_view id = TrimSpace(ref.substr(5));
      // Only known ids can be named by a view into the inputs.
      if (const auto* n = Node(id)) add(n->id);
      continue;
    }
    auto g = in_.groups.find(std::string(ref));
    if (g == in_.groups.end()) continue;
    for (const auto& peer : g->second) {
      if (const auto* n = Node(peer)) add(n->id);
    }
  }
  for (std::string_view id : ids) {
    // ids keeps nodes of every kind, but peers only those of a mesh kind, so platform nodes never
    // become the target of a peer rule.
    if (const auto* n = Node(id); n != nullptr && IsMeshKind(*n)) side.peers.push_back(n);
  }
  std::sort(side.peers.begin(), side.peers.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  return side;
}

// Lists two deny rules per quarantine entry that has an address, in entry order and without
// removing repeats. Allowed peers and LAN routes are left unset.
AccessDocument AccessIndex::PlatformDocument(const types::Node& self) const {
  AccessDocument doc;
  doc.sync.updated_at = in_.now;
  doc.quarantined = IsQuarantined(self.id);
  // An empty list rather than an unset one: the document says that there are no rules even when
  // nothing is quarantined.
  doc.sync.peer_rules = json::List<types::PeerFirewallRule>::Empty();
  for (const auto& q : in_.quarantine) {
    std::string address(TrimSpace(q.mesh_ip));
    if (address.empty()) {
      // The entry's own address wins; the node's present address is used only when the entry has
      // none.
      if (const auto* n = Node(q.peer_id)) address = n->mesh_ip;
    }
    if (address.empty()) continue;
    doc.sync.peer_rules.push_back(FixedRule(address, "inbound", "deny", std::string(kQuarantinePolicy)));
    doc.sync.peer_rules.push_back(FixedRule(address, "outbound", "deny", std::string(kQuarantinePolicy)));
  }
  doc.sync.open_mesh = !doc.quarantined;
  return doc;
}

// The rule, LAN and router-exit steps of a mesh peer's document, in
// document order. The visitor hears each peer that joins the allowed set
// (Allow), and, when it wants them (Rules()), each address rule, peer
// rule, LAN route and router exit rule.
template <typename Visitor>
void AccessIndex::Walk(const types::Node& self, Visitor& v) const {
  // The caller must pass a mesh node that lies in the index's own list, because self is recognised
  // by comparing pointers. Order is part of the result: the builder keeps the first of equal
  // rules.
  const std::string_view me = self.id;
  for (const auto& p : rules_) {
    const types::ACLRule& rule = *p.rule;
    // Without groups on either side the rule works by address. It adds nobody to the allowed set,
    // only a firewall rule.
    if (rule.source_groups.empty() && rule.dest_groups.empty()) {
      if (rule.source.empty() && rule.destination.empty()) continue;
      // An address-based allow rule opens its source only towards the
      // peers inside its destination; a deny rule protects every peer.
      if (p.action == "allow" && !DestinationCovers(rule.destination, self)) continue;
      if constexpr (Visitor::Rules()) v.AddressRule(p);
      continue;
    }
    bool in_source = p.source.ids.contains(me);
    bool in_destination = p.destination.ids.contains(me);
    // Peers join whatever the rule's action is; the action itself travels in the firewall rule.
    // Self is skipped, as it may stand on both sides.
    auto towards = [&](const Side& side, std::string_view direction) {
      for (const auto* peer : side.peers) {
        if (peer == &self) continue;
        v.Allow(peer);
        if constexpr (Visitor::Rules()) v.PeerRule(p, peer, direction);
      }
    };
    // Each end gets its own half. With a in the source and b in the destination, a gets outbound
    // to b and b gets inbound from a. A bidirectional rule adds inbound from b for a and outbound
    // to a for b; a reverse-only rule gives just that second pair.
    if (!p.reverse_only && in_source) towards(p.destination, "outbound");
    if (!p.reverse_only && in_destination) towards(p.source, "inbound");
    if (p.reverse && in_destination) towards(p.source, "outbound");
    if (p.reverse && in_source) towards(p.destination, "inbound");

    for (const auto* resource : p.lan_targets) {
      const types::Node* router = Node(resource->router_peer_id);
      // The route carries the router's mesh IPv4 address, so a router without one cannot serve the
      // resource.
      if (router == nullptr || !IsMeshKind(*router) || TrimSpace(router->mesh_ip).empty()) continue;
      if (in_source && router != &self) v.Allow(router);
      // The router needs its clients in the allowed set just as they need the router, so the
      // source peers are added here when self is that router.
      if (router == &self) {
        for (const auto* peer : p.source.peers) {
          if (peer != &self && !IsQuarantined(peer->id)) v.Allow(peer);
        }
      }
      if constexpr (Visitor::Rules()) {
        // Only the source peers and the router itself get the route; being in the rule's
        // destination is not enough.
        if (!in_source && router != &self) continue;
        types::LANRoute route;
        route.resource_id = resource->id;
        route.router_gateway_id = resource->router_gateway_id;
        route.router_peer_id = router->id;
        route.router_peer_ip = router->mesh_ip;
        route.destination = resource->address;
        route.protocol = p.lan_protocol;
        route.ports = p.lan_ports;
        route.policy_id = rule.id;
        route.source_group_ids = rule.source_groups;
        route.mesh_source_cidrs = p.lan_source_cidrs;
        // Once for the source side, once more for the router: the route
        // key keeps one.
        if (in_source) v.Route(route);
        if (router == &self) v.Route(route);
      }
    }
  }

  // Router exit access.
  for (const auto& [router_id, grant] : in_.router_exits) {
    const types::Node* router = Node(router_id);
    if (router == nullptr) continue;
    for (const auto& exit_id : grant.exit_peer_ids) {
      const types::Node* exit = Node(exit_id);
      if (exit == nullptr) continue;
      // The router opens outbound to the exit peer and the exit peer opens inbound from the
      // router. Other nodes skip the grant.
      if (router == &self) {
        v.Allow(exit);
        if constexpr (Visitor::Rules()) v.ExitRule(grant, exit, "outbound");
      }
      if (exit == &self) {
        v.Allow(router);
        if constexpr (Visitor::Rules()) v.ExitRule(grant, router, "inbound");
      }
    }
  }
}

namespace {

// Collects the allowed set only.
struct AllowedVisitor {
  // With false here, if constexpr removes the rule and route calls from Walk, so this visitor
  // needs no such methods and no route is built just to be thrown away.
  static constexpr bool Rules() { return false; }
  const types::Node* base;
  std::vector<bool>& allowed;
  void Allow(const types::Node* n) { allowed[n - base] = true; }
};

}  // namespace

bool AccessIndex::AllowedPeers(std::string_view peer_id, std::vector<bool>& out) const {
  // Cleared before any return, so an unknown, platform or quarantined peer leaves every flag
  // false.
  out.assign(in_.nodes.size(), false);
  const types::Node* self = Node(peer_id);
  if (self == nullptr) return false;
  if (!IsMeshKind(*self)) return IsQuarantined(self->id);
  if (IsQuarantined(self->id)) return true;
  // Walk's marks go into a separate vector because they may include quarantined peers; only what
  // passes the test below reaches out.
  std::vector<bool> allow(in_.nodes.size(), false);
  AllowedVisitor v{in_.nodes.data(), allow};
  Walk(*self, v);
  bool open = in_.rules.empty();
  for (const auto* peer : mesh_peers_) {
    size_t at = peer - in_.nodes.data();
    // Must stay the same test as the one in Assemble, or the flags and the document would
    // disagree.
    if (peer != self && (open || allow[at]) && !IsQuarantined(peer->id)) out[at] = true;
  }
  return false;
}

// A mesh peer's document before it is written: rules and routes in order,
// the allowed peers in id order.
struct AccessIndex::Assembly {
  // The builder keeps a reference to the index's slot map and a pointer to its nodes, so an
  // Assembly must not outlive the index.
  explicit Assembly(const AccessIndex& x) : b(x.in_.nodes, x.slot_of_) {}
  DocumentBuilder b;
  bool quarantined = false;
  bool open = false;
  bool self_overlay = false;
  // Stays empty when self is quarantined, even if rules or an open mesh marked peers in the
  // builder.
  std::vector<const types::Node*> allowed;
};

// The steps run in a fixed order: rules and exits, the open mesh, quarantine, then the IPv6 twins.
// The twins come last so that they also cover the quarantine denies.
void AccessIndex::Assemble(const types::Node& self, Assembly& a) const {
  DocumentBuilder& b = a.b;
  const types::Node* base = in_.nodes.data();
  a.self_overlay = overlay_[&self - base];

  // The rules, in list order, then router exit access.
  struct RuleVisitor {
    static constexpr bool Rules() { return true; }
    const AccessIndex& x;
    DocumentBuilder& b;
    void Allow(const types::Node* n) { b.Allow(n); }
    // The source is free text from the rule and may be no node's address, so its slot has to be
    // looked up; peer rules take theirs straight from slot4_.
    void AddressRule(const PreparedRule& p) { b.AddRule(b.SlotOf(p.rule->source), p.rule->source, p.address); }
    void PeerRule(const PreparedRule& p, const types::Node* peer, std::string_view direction) {
      b.AddRule(x.slot4_[peer - x.in_.nodes.data()], peer->mesh_ip, direction == "inbound" ? p.inbound : p.outbound);
    }
    void Route(const types::LANRoute& route) { b.AddRoute(route); }
    void ExitRule(const RouterExitGrant& grant, const types::Node* peer, std::string_view direction) {
      // at() finds an entry because the constructor made one for the gateway of each grant.
      const auto& exit = x.exit_rules_.at(grant.router_gateway_id);
      b.AddRule(x.slot4_[peer - x.in_.nodes.data()], peer->mesh_ip, direction == "outbound" ? exit.first : exit.second);
    }
  } visitor{*this, b};
  Walk(self, visitor);

  // No rule at all: the mesh is open.
  a.open = in_.rules.empty();
  if (a.open) {
    // This marks self and quarantined peers as well; the loop that fills a.allowed leaves them
    // out.
    for (const auto* peer : mesh_peers_) b.Allow(peer);
  }

  a.quarantined = IsQuarantined(self.id);
  // Goes through AddRule like the rest, so two quarantine entries for one address give one pair of
  // denies.
  auto fixed = [&](uint32_t slot, std::string_view address) {
    b.AddRule(slot, address, quarantine_in_);
    b.AddRule(slot, address, quarantine_out_);
  };
  if (a.quarantined) {
    // Every peer is denied both ways, and nothing is routed.
    b.routes().clear();
    for (const auto* peer : mesh_peers_) {
      if (peer == &self || TrimSpace(peer->mesh_ip).empty()) continue;
      fixed(slot4_[peer - base], peer->mesh_ip);
    }
  } else {
    for (const auto* peer : mesh_peers_) {
      if (peer != &self && b.Allowed(peer) && !IsQuarantined(peer->id)) a.allowed.push_back(peer);
    }
    for (const auto& q : in_.quarantine) {
      std::string_view address = TrimSpace(q.mesh_ip);
      if (address.empty()) {
        if (const auto* n = Node(q.peer_id)) {
          // Reached only when the entry has no address of its own: a platform node's address is
          // then not used.
          if (!IsMeshKind(*n)) continue;
          address = n->mesh_ip;
        }
      }
      if (address.empty()) continue;
      fixed(b.SlotOf(address), address);
    }
  }

  // The IPv6 twins of every rule towards a peer that runs the overlay.
  const auto* caps = Capabilities(self);
  if (a.self_overlay && caps != nullptr && caps->supports_ipv6_dns && caps->supports_ipv6_firewall) {
    // The count is taken before the loop because AddRule appends to the same list. Without it the
    // loop would also visit the twins it has just made.
    size_t n = b.rules().size();
    for (size_t i = 0; i < n; i++) {
      // A copy, not a reference: AddRule may reallocate the vector that this rule lives in.
      DocumentBuilder::Rule r = b.rules()[i];
      if (r.peer_ip.find(':') != std::string_view::npos) continue;
      // A rule for a range or for an address outside the mesh finds no owner here and gets no
      // twin.
      auto it = ipv6_by_ipv4_.find(r.peer_ip);
      if (it == ipv6_by_ipv4_.end()) continue;
      const types::Node* owner = it->second;
      // The twin shares the template and differs in address alone, so rule 0 for a peer's IPv4
      // slot yields a second rule with the same policy id in its IPv6 slot.
      b.AddRule(slot6_[owner - base], owner->mesh_ipv6, *r.t);
    }
  }
}

AccessDocument AccessIndex::Build(std::string_view peer_id) const {
  AccessDocument doc;
  doc.sync.updated_at = in_.now;
  const types::Node* self = Node(peer_id);
  if (self == nullptr) return doc;
  if (!IsMeshKind(*self)) return PlatformDocument(*self);
  Assembly a(*this);
  Assemble(*self, a);
  doc.quarantined = a.quarantined;
  // Set even if nobody is allowed, so that the list encodes as empty instead of null; Encode
  // writes an empty array in the same case.
  doc.sync.allowed_peers = json::List<types::AllowedPeer>::Empty();
  for (const auto* peer : a.allowed) {
    doc.sync.allowed_peers.push_back(
        {peer->id, peer->mesh_ip,
         VisibleMeshIPv6(*self, a.self_overlay, *peer, overlay_[peer - in_.nodes.data()]), peer->dns_name,
         peer->e2e_public_key});
  }
  // With no rules the field stays unset, which matches the null that Encode writes.
  if (!a.b.rules().empty()) {
    std::vector<types::PeerFirewallRule> rules;
    rules.reserve(a.b.rules().size());
    for (const auto& r : a.b.rules()) rules.push_back(Materialize(r));
    doc.sync.peer_rules = json::List<types::PeerFirewallRule>(std::move(rules));
  }
  // Moves the routes out of the builder, so nothing may read them from it after this.
  if (!a.b.routes().empty()) doc.sync.lan_routes = json::List<types::LANRoute>(std::move(a.b.routes()));
  doc.sync.open_mesh = a.open;
  return doc;
}

Result<std::string> AccessIndex::Encode(std::string_view peer_id, Time updated_at, bool* quarantined) const {
  const types::Node* self = Node(peer_id);
  if (self == nullptr || !IsMeshKind(*self)) {
    // Small documents: the records' own encoding.
    AccessDocument doc = Build(peer_id);
    doc.sync.updated_at = updated_at;
    if (quarantined != nullptr) *quarantined = doc.quarantined;
    return json::Encode(doc.sync);
  }
  Assembly a(*this);
  Assemble(*self, a);
  if (quarantined != nullptr) *quarantined = a.quarantined;
  const types::Node* base = in_.nodes.data();
  std::string out;
  json::Writer w(&out);
  // The fields of types::PeerACLSync, in its order.
  w.BeginObject();
  w.PlainKey("updated_at");
  json::Write(w, updated_at);
  w.PlainKey("peer_rules");
  if (a.b.rules().empty()) {
    w.Null();
  } else {
    size_t size = 0;
    // The 16 covers the opening text with its colon (11 characters), two quotes and a comma, 14 in
    // all. It is only a size hint; escaped characters merely cause another allocation.
    for (const auto& r : a.b.rules()) size += r.peer_ip.size() + r.t->json_tail.size() + 16;
    out.reserve(out.size() + size + a.allowed.size() * 128);
    w.BeginArray();
    bool first = true;
    for (const auto& r : a.b.rules()) {
      // Elements are appended to the output directly, past the writer, so the loop has to place
      // the commas itself.
      if (!first) out.push_back(',');
      first = false;
      out.append(R"({"peer_ip":)");
      json::AppendQuoted(out, r.peer_ip);
      // The tail brings the remaining members and the closing brace, which completes the object
      // opened two steps before.
      out.append(r.t->json_tail);
    }
    w.EndArray();
  }
  w.PlainKey("allowed_peers");
  w.BeginArray();
  bool first = true;
  for (const auto* peer : a.allowed) {
    if (!first) out.push_back(',');
    first = false;
    std::string v6 = VisibleMeshIPv6(*self, a.self_overlay, *peer, overlay_[peer - base]);
    if (v6.empty()) {
      // The prepared entry has no mesh IPv6 address, so it fits only when this viewer may not see
      // one.
      out.append(allowed_json_[peer - base]);
    } else {
      // A writer of its own, since w does not know of the elements appended so far; the comma has
      // already been written.
      json::Writer entry(&out);
      json::Write(entry, types::AllowedPeer{peer->id, peer->mesh_ip, std::move(v6), peer->dns_name, peer->e2e_public_key});
    }
  }
  w.EndArray();
  // Left out when empty, as open_mesh is when false, to give the same text as the record's own
  // encoding.
  if (!a.b.routes().empty()) {
    w.PlainKey("lan_routes");
    w.BeginArray();
    for (const auto& route : a.b.routes()) json::Write(w, route);
    w.EndArray();
  }
  if (a.open) {
    w.PlainKey("open_mesh");
    w.Bool(true);
  }
  w.EndObject();
  if (!w.ok()) return Fail("access document cannot be encoded");
  return out;
}

}  // namespace velnor::policy
