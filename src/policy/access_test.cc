// The access document over small topologies, and against a plain model of
// the rules on random ones.
#include "policy/access.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/strings.h"

namespace velnor::policy {
namespace {

using Strings = std::vector<std::string>;

types::Node MeshNode(std::string id, int n, std::string kind = "peer") {
  types::Node node;
  node.id = id;
  node.name = id;
  node.kind = std::move(kind);
  node.mesh_ip = "100.64.0." + std::to_string(n);
  node.mesh_ipv6 = "fd76:656c:6e6f::" + std::to_string(n);
  node.dns_name = id + ".velnor.mesh";
  node.e2e_public_key = id + "-key";
  return node;
}

// Gives node the IPv6 overlay (inventory and capabilities).
void RunsIPv6(types::Node& node, bool firewall = true) {
  // The NIC has to list the node's own mesh_ipv6: IPv6Twins replaces that entry with another
  // address, and the peer's IPv6 address is then expected to be empty.
  types::NodeInventory inv;
  types::NodeInventoryNetworkNIC nic;
  nic.name = "velnor0";
  nic.ip_addresses = Strings{node.mesh_ipv6 + "/128"};
  inv.network = {nic};
  node.inventory = inv;
  types::NodeStats stats;
  types::AgentCapabilities caps;
  caps.supports_ipv6_overlay = true;
  caps.supports_ipv6_dns = true;
  // Switchable apart from the other two, because IPv6Twins expects the IPv6 rules only with it but
  // the peers' IPv6 address either way.
  caps.supports_ipv6_firewall = firewall;
  stats.capabilities = caps;
  node.stats = stats;
}

// Leaves source and destination empty, so the rule goes by its groups alone; a test that wants a
// reversed rule sets the marker in source afterwards.
types::ACLRule GroupRule(std::string id, Strings src, Strings dst, bool bidirectional = false) {
  types::ACLRule r;
  r.id = std::move(id);
  r.enabled = true;
  r.source_groups = src;
  r.dest_groups = dst;
  r.protocol = "tcp";
  r.ports = "22";
  r.action = "allow";
  r.bidirectional = bidirectional;
  return r;
}

// A, B, C are mesh peers, P a platform node; team-a holds A, team-b B and C.
AccessInputs Topology() {
  // The order of the nodes matters, since the cases compare their expected lists element by
  // element.
  AccessInputs in;
  // A fixed time, which JSONForms expects back as updated_at.
  in.now = Time::Date(2026, 3, 1, 12);
  in.nodes = {MeshNode("node-a", 1), MeshNode("node-b", 2), MeshNode("node-c", 3, "core"),
              MeshNode("node-p", 9, "platform")};
  // team-all overlaps both other teams, so a rule can have node-a and node-b on its two sides at
  // once.
  in.groups = {{"team-a", {"node-a"}}, {"team-b", {"node-b", "node-c"}}, {"team-all", {"node-a", "node-b"}}};
  return in;
}

// Keeps the document's order, so comparing the result checks the order as well as the members.
Strings Allowed(const AccessDocument& d) {
  Strings out;
  for (const auto& a : d.sync.allowed_peers) out.push_back(a.id);
  return out;
}

// "peer_ip direction action policy" of each rule, in order.
Strings Rules(const AccessDocument& d) {
  // Protocol, ports and group ids are left out here; JSONForms checks those on a full document.
  Strings out;
  for (const auto& r : d.sync.peer_rules) out.push_back(r.peer_ip + " " + r.direction + " " + r.action + " " + r.policy_id);
  return out;
}

// With ip left empty the entry names only the node, and the Quarantine cases then expect the
// address to come from the node itself or the entry to be skipped.
types::QuarantineEntry Quarantined(std::string peer, std::string ip = "") {
  types::QuarantineEntry q;
  q.peer_id = std::move(peer);
  q.mesh_ip = std::move(ip);
  q.reason = "scan";
  return q;
}

// One row of a table test: edit changes a fresh Topology before the index is built, and peer is
// the node whose document is compared. Both flags default to false, so a row whose mesh stays open
// has to say so.
struct Case {
  std::string name;
  std::function<void(AccessInputs&)> edit;
  std::string peer;
  Strings allowed;
  Strings rules;
  bool open_mesh = false;
  bool quarantined = false;
};

// The document's other forms agree with Build's: the JSON written from the
// index's parts, and the allowed peers alone.
void ExpectFormsAgree(const AccessIndex& index, const std::string& peer) {
  AccessDocument d = index.Build(peer);
  // Differs from the inputs' now, so the comparison holds only if Encode writes the time it is
  // handed.
  d.sync.updated_at = Time::Date(2026, 4, 2, 3, 4, 5);
  // Starts as the opposite of the expected value, so an Encode that left the output untouched
  // would fail the check below.
  bool quarantined = !d.quarantined;
  auto text = index.Encode(peer, d.sync.updated_at, &quarantined);
  // Stops before the dereference below; a failed ASSERT returns from this helper only, and the
  // calling test goes on.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, json::Encode(d.sync).value()) << peer;
  EXPECT_EQ(quarantined, d.quarantined) << peer;
  // One flag for each node, by its position in inputs().nodes. The loop turns positions back into
  // ids, and both sides are compared as sets because the flags say nothing about the order in the
  // document.
  std::vector<bool> flags;
  EXPECT_EQ(index.AllowedPeers(peer, flags), d.quarantined) << peer;
  std::set<std::string> from_flags, from_doc;
  for (size_t i = 0; i < flags.size(); i++) {
    if (flags[i]) from_flags.insert(index.inputs().nodes[i].id);
  }
  for (const auto& a : d.sync.allowed_peers) from_doc.insert(a.id);
  EXPECT_EQ(from_flags, from_doc) << peer;
}

// Covers each node of the topology, platform ones included, and one id that no topology here
// contains.
void ExpectFormsAgree(const AccessIndex& index) {
  for (const auto& n : index.inputs().nodes) ExpectFormsAgree(index, n.id);
  ExpectFormsAgree(index, "node-unknown");
}

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Built anew for each case, so one edit can't leak into the next.
    AccessInputs in = Topology();
    c.edit(in);
    // The inputs move into the index; from here on they are read through index.inputs().
    AccessIndex index(std::move(in));
    ExpectFormsAgree(index);
    AccessDocument d = index.Build(c.peer);
    EXPECT_EQ(Allowed(d), c.allowed) << c.name;
    EXPECT_EQ(Rules(d), c.rules) << c.name;
    EXPECT_EQ(d.sync.open_mesh, c.open_mesh) << c.name;
    EXPECT_EQ(d.quarantined, c.quarantined) << c.name;
  }
}

TEST(AccessDocumentTest, GroupRules) {
  auto one_way = [](AccessInputs& in) { in.rules = {GroupRule("acl-1", {"team-a"}, {"team-b"})}; };
  auto two_way = [](AccessInputs& in) { in.rules = {GroupRule("acl-1", {"team-a"}, {"team-b"}, true)}; };
  auto reverse = [](AccessInputs& in) {
    auto r = GroupRule("acl-1", {"team-a"}, {"team-b"});
    // The marker turns the rule round: node-b in team-b now expects an outbound rule to node-a,
    // and node-a inbound ones from node-b and node-c.
    r.source = "group:reverse";
    in.rules = {r};
  };
  RunCases({
      {"one-way, source side", one_way, "node-a", {"node-b", "node-c"},
       {"100.64.0.2 outbound allow acl-1", "100.64.0.3 outbound allow acl-1"}},
      {"one-way, destination side", one_way, "node-b", {"node-a"}, {"100.64.0.1 inbound allow acl-1"}},
      {"bidirectional", two_way, "node-a", {"node-b", "node-c"},
       {"100.64.0.2 outbound allow acl-1", "100.64.0.3 outbound allow acl-1", "100.64.0.2 inbound allow acl-1",
        "100.64.0.3 inbound allow acl-1"}},
      {"reverse-only, destination side", reverse, "node-b", {"node-a"}, {"100.64.0.1 outbound allow acl-1"}},
      {"reverse-only, source side", reverse, "node-a", {"node-b", "node-c"},
       {"100.64.0.2 inbound allow acl-1", "100.64.0.3 inbound allow acl-1"}},
      {"peer in both sets", [](AccessInputs& in) { in.rules = {GroupRule("acl-1", {"team-all"}, {"team-all"})}; },
       "node-a", {"node-b"}, {"100.64.0.2 outbound allow acl-1", "100.64.0.2 inbound allow acl-1"}},
      {"duplicate key keeps the first rule",
       [](AccessInputs& in) {
         in.rules = {GroupRule("acl-1", {"team-a"}, {"peer:node-b"}), GroupRule("acl-2", {"team-a"}, {"team-b"})};
       },
       "node-a", {"node-b", "node-c"}, {"100.64.0.2 outbound allow acl-1", "100.64.0.3 outbound allow acl-2"}},
      {"deny rules still name allowed peers",
       [](AccessInputs& in) {
         auto r = GroupRule("acl-1", {"team-a"}, {"peer:node-b"});
         // In mixed case on purpose: the document is expected to carry "deny".
         r.action = "Deny";
         in.rules = {r};
       },
       "node-a", {"node-b"}, {"100.64.0.2 outbound deny acl-1"}},
      {"no rule opens the mesh", [](AccessInputs&) {}, "node-a", {"node-b", "node-c"}, {}, true},
      {"one disabled rule closes it",
       [](AccessInputs& in) {
         auto r = GroupRule("acl-1", {"team-a"}, {"team-b"});
         // A disabled rule yields no entries but still makes the rule list non-empty, so open_mesh
         // is false and nobody is allowed.
         r.enabled = false;
         in.rules = {r};
       },
       "node-a", {}, {}},
      {"platform peers are never allowed",
       [](AccessInputs& in) { in.rules = {GroupRule("acl-1", {"team-a"}, {"peer:node-p"})}; }, "node-a", {}, {}},
      {"unknown node: only the time", [](AccessInputs&) {}, "node-x", {}, {}},
  });
}

TEST(AccessDocumentTest, AddressRules) {
  auto rule = [](std::string action, std::string dst) {
    // Captures by copy, because action and dst are gone by the time RunCases calls the edit.
    return [=](AccessInputs& in) {
      types::ACLRule r;
      r.id = "acl-9";
      r.enabled = true;
      // Both group lists stay empty, so this rule goes by addresses. The source CIDR itself
      // becomes the peer_ip of the result, and as it names no node, the allowed peers stay empty.
      r.source = "10.0.0.0/8";
      r.destination = dst;
      r.protocol = "TCP";
      r.action = action;
      in.rules = {r};
    };
  };
  RunCases({
      {"allow inside the destination", rule("allow", "100.64.0.1/32"), "node-a", {}, {"10.0.0.0/8 inbound allow acl-9"}},
      {"allow outside the destination", rule("allow", "100.64.0.1/32"), "node-b", {}, {}},
      {"allow by IPv6 address", rule("allow", "fd76:656c:6e6f::2"), "node-b", {}, {"10.0.0.0/8 inbound allow acl-9"}},
      {"allow to any", rule("allow", "any"), "node-b", {}, {"10.0.0.0/8 inbound allow acl-9"}},
      {"deny protects everyone", rule("deny", "100.64.0.1/32"), "node-b", {}, {"10.0.0.0/8 inbound deny acl-9"}},
  });
}

TEST(AccessDocumentTest, Quarantine) {
  // Bidirectional, so node-a has outbound and inbound allow rules, and the expected lists show the
  // quarantine denials following them instead of replacing them.
  auto rules = [](AccessInputs& in) { in.rules = {GroupRule("acl-1", {"team-a"}, {"team-b"}, true)}; };
  RunCases({
      {"self: everyone denied, rules stay",
       [&](AccessInputs& in) {
         rules(in);
         // For the quarantined node itself the denials name the other mesh peers, .2 and .3, and
         // not the address in its own entry.
         in.quarantine = {Quarantined("node-a", "100.64.0.1")};
       },
       "node-a", {},
       {"100.64.0.2 outbound allow acl-1", "100.64.0.3 outbound allow acl-1", "100.64.0.2 inbound allow acl-1",
        "100.64.0.3 inbound allow acl-1", "100.64.0.2 inbound deny mesh-quarantine",
        "100.64.0.2 outbound deny mesh-quarantine", "100.64.0.3 inbound deny mesh-quarantine",
        "100.64.0.3 outbound deny mesh-quarantine"},
       false, true},
      {"other: dropped from the allowed peers, denied",
       [&](AccessInputs& in) {
         rules(in);
         in.quarantine = {Quarantined("node-b")};
       },
       "node-a", {"node-c"},
       {"100.64.0.2 outbound allow acl-1", "100.64.0.3 outbound allow acl-1", "100.64.0.2 inbound allow acl-1",
        "100.64.0.3 inbound allow acl-1", "100.64.0.2 inbound deny mesh-quarantine",
        "100.64.0.2 outbound deny mesh-quarantine"}},
      {"entry without address or node is skipped",
       [](AccessInputs& in) { in.quarantine = {Quarantined("node-gone")}; }, "node-a", {"node-b", "node-c"}, {}, true},
      {"entry of a platform node without address is skipped",
       [](AccessInputs& in) { in.quarantine = {Quarantined("node-p")}; }, "node-a", {"node-b", "node-c"}, {}, true},
      {"platform node: quarantine rules only",
       [&](AccessInputs& in) {
         rules(in);
         // Neither entry has an address. In the platform node's document both are expected with
         // their node's address, even node-p's own .9, whereas node-a's document skips such an
         // entry in the case above.
         in.quarantine = {Quarantined("node-b"), Quarantined("node-p")};
       },
       "node-p", {},
       {"100.64.0.2 inbound deny mesh-quarantine", "100.64.0.2 outbound deny mesh-quarantine",
        "100.64.0.9 inbound deny mesh-quarantine", "100.64.0.9 outbound deny mesh-quarantine"},
       false, true},
      {"platform node not quarantined", rules, "node-p", {}, {}, true},
  });
}

TEST(AccessDocumentTest, JSONForms) {
  AccessInputs in = Topology();
  in.rules = {GroupRule("acl-1", {"team-a"}, {"team-b"})};
  AccessIndex index(std::move(in));
  ExpectFormsAgree(index);
  // Pins the wire form for an unknown node: both lists are null, and open_mesh is left out when
  // false.
  EXPECT_EQ(json::Encode(index.Build("node-x").sync).value(),
            "{\"updated_at\":\"2026-03-01T12:00:00Z\",\"peer_rules\":null,\"allowed_peers\":null}");
  // A platform node gets an empty list of rules where the unknown node has null, and an open mesh
  // although a rule exists.
  EXPECT_EQ(json::Encode(index.Build("node-p").sync).value(),
            "{\"updated_at\":\"2026-03-01T12:00:00Z\",\"peer_rules\":[],\"allowed_peers\":null,\"open_mesh\":true}");
  // The allowed peer carries no mesh_ipv6 key, since node-a was not given the IPv6 overlay.
  EXPECT_EQ(json::Encode(index.Build("node-b").sync).value(),
            "{\"updated_at\":\"2026-03-01T12:00:00Z\",\"peer_rules\":[{\"peer_ip\":\"100.64.0.1\",\"direction\":"
            "\"inbound\",\"action\":\"allow\",\"protocol\":\"tcp\",\"ports\":\"22\",\"policy_id\":\"acl-1\","
            "\"source_group_ids\":[\"team-a\"],\"destination_group_ids\":[\"team-b\"]}],\"allowed_peers\":[{\"id\":"
            "\"node-a\",\"mesh_ip\":\"100.64.0.1\",\"dns_name\":\"node-a.velnor.mesh\",\"e2e_public_key\":\"node-a-key\"}]}");
}

TEST(AccessDocumentTest, RouterExitAccess) {
  auto exits = [](AccessInputs& in) {
    // team-a holds only node-a, so this rule pairs nobody. It is there to keep the rule list
    // non-empty: without it the mesh would be open and the peers allowed by the exit could not be
    // told apart.
    auto r = GroupRule("acl-1", {"team-a"}, {"team-a"});
    in.rules = {r};
    // Keyed by the router's node id; the value holds the gateway id, which ends up in the policy
    // id "router-lan-exit:gw-1", and the exit nodes.
    in.router_exits["node-b"] = {"gw-1", {"node-c"}};
  };
  RunCases({
      {"router side", exits, "node-b", {"node-c"}, {"100.64.0.3 outbound allow router-lan-exit:gw-1"}},
      {"exit side", exits, "node-c", {"node-b"}, {"100.64.0.2 inbound allow router-lan-exit:gw-1"}},
      {"bystander", exits, "node-a", {}, {}},
      {"exit of no known node", [](AccessInputs& in) { in.router_exits["node-b"] = {"gw-1", {"node-zz"}}; }, "node-b",
       {"node-a", "node-c"}, {}, true},
  });
}

TEST(AccessDocumentTest, IPv6Twins) {
  // Varies the capability on node-a only, the node whose document is read; node-b has it in both
  // rounds.
  for (bool firewall : {true, false}) {
    AccessInputs in = Topology();
    RunsIPv6(in.nodes[0], firewall);
    RunsIPv6(in.nodes[1]);
    in.rules = {GroupRule("acl-1", {"team-a"}, {"team-b"})};
    AccessIndex index(std::move(in));
    ExpectFormsAgree(index);
    AccessDocument d = index.Build("node-a");
    ASSERT_EQ(d.sync.allowed_peers.size(), 2u);
    EXPECT_EQ(d.sync.allowed_peers[0].mesh_ipv6, "fd76:656c:6e6f::2");
    EXPECT_EQ(d.sync.allowed_peers[1].mesh_ipv6, "") << "node-c runs no overlay";
    Strings want = {"100.64.0.2 outbound allow acl-1", "100.64.0.3 outbound allow acl-1"};
    // The IPv6 rule comes after the IPv4 ones, not beside its twin. node-c gets none in either
    // round, as it runs no overlay.
    if (firewall) want.push_back("fd76:656c:6e6f::2 outbound allow acl-1");
    EXPECT_EQ(Rules(d), want) << firewall;
  }
  // An inventory that does not list the address shows no IPv6 address.
  AccessInputs in = Topology();
  RunsIPv6(in.nodes[0]);
  RunsIPv6(in.nodes[1]);
  in.nodes[1].inventory->network[0].ip_addresses = Strings{"10.1.1.1/24"};
  in.rules = {GroupRule("acl-1", {"team-a"}, {"team-b"})};
  AccessIndex index(std::move(in));
  EXPECT_EQ(index.Build("node-a").sync.allowed_peers[0].mesh_ipv6, "");
}

TEST(AccessDocumentTest, LANRoutes) {
  auto lan = [](AccessInputs& in) {
    auto r = GroupRule("acl-5", {"team-all"}, {"resource:lanres-1"});
    // The blank after the comma is deliberate: the route is expected to hold "631" and "80", split
    // and trimmed.
    r.ports = "631, 80";
    in.rules = {r};
    types::LANResourceSummary res;
    res.id = "lanres-1";
    res.address = "192.168.1.20";
    // node-b belongs to team-all too, which makes the router one of the rule's sources.
    res.router_peer_id = "node-b";
    res.router_gateway_id = "gw-1";
    res.enabled = true;
    res.status = "active";
    in.lan_resources = {res};
  };
  // node-b is the router and a source member: one route.
  AccessInputs in = Topology();
  lan(in);
  AccessIndex index(std::move(in));
  ExpectFormsAgree(index);
  AccessDocument router = index.Build("node-b");
  ASSERT_EQ(router.sync.lan_routes.size(), 1u);
  const auto& route = router.sync.lan_routes[0];
  EXPECT_EQ(route.router_peer_ip, "100.64.0.2");
  EXPECT_EQ(Strings(route.ports.begin(), route.ports.end()), (Strings{"631", "80"}));
  // The sources are the members of team-all, the router included, IPv4 first. The IPv6 addresses
  // are listed although no node in this topology was given the overlay.
  EXPECT_EQ(Strings(route.mesh_source_cidrs.begin(), route.mesh_source_cidrs.end()),
            (Strings{"100.64.0.1/32", "100.64.0.2/32", "fd76:656c:6e6f::1/128", "fd76:656c:6e6f::2/128"}));
  // A route also connects its two ends: the router is allowed its source member, and below the
  // member is allowed the router, without any peer rule naming them.
  EXPECT_EQ(Allowed(router), Strings{"node-a"});
  AccessDocument member = index.Build("node-a");
  ASSERT_EQ(member.sync.lan_routes.size(), 1u);
  EXPECT_EQ(Allowed(member), Strings{"node-b"});
  // node-c is neither the router nor in team-all, so the route does not concern it.
  EXPECT_TRUE(index.Build("node-c").sync.lan_routes.empty());

  // Quarantined: no routes. Inactive resource or no ports: nothing routed.
  AccessInputs q = Topology();
  lan(q);
  q.quarantine = {Quarantined("node-a")};
  EXPECT_TRUE(AccessIndex(std::move(q)).Build("node-a").sync.lan_routes.empty());
  AccessInputs off = Topology();
  lan(off);
  off.lan_resources[0].status = "degraded";
  EXPECT_TRUE(AccessIndex(std::move(off)).Build("node-a").sync.lan_routes.empty());
  AccessInputs reverse = Topology();
  lan(reverse);
  // The marker alone is changed here; a LAN rule turned round is expected to route nothing.
  reverse.rules[0].source = "reverse-only";
  EXPECT_TRUE(AccessIndex(std::move(reverse)).Build("node-a").sync.lan_routes.empty());
}

// ----------------------------------------------------- the plain model

struct ModelOut {
  // Sets, so neither order nor repeats count. Policy ids are left out, because the model does not
  // track which of two equal rules the document keeps.
  std::set<std::string> allowed;
  std::set<std::string> rules;  // "ip|direction|action"
};

// The rule step and the open-mesh step written out as the rules read,
// peer by peer and rule by rule, without any index.
ModelOut Model(const AccessInputs& in, const std::string& self) {
  // Knows nothing of quarantine, router exits, LAN resources, address rules or reverse markers, so
  // only inputs without them can be compared with it.
  ModelOut out;
  std::map<std::string, const types::Node*> nodes;
  for (const auto& n : in.nodes) nodes[n.id] = &n;
  // Platform nodes and ids without a node both fail this test, which is how dangling references
  // drop out.
  auto mesh = [&](const std::string& id) {
    auto it = nodes.find(id);
    return it != nodes.end() && (it->second->kind == "peer" || it->second->kind == "core");
  };
  auto members = [&](const json::List<std::string>& refs) {
    std::set<std::string> s;
    for (const auto& r : refs) {
      if (r.starts_with("peer:")) {
        s.insert(r.substr(5));
      } else if (in.groups.contains(r)) {
        for (const auto& p : in.groups.at(r)) s.insert(p);
      }
    }
    return s;
  };
  for (const auto& rule : in.rules) {
    if (!rule.enabled) continue;
    auto src = members(rule.source_groups), dst = members(rule.dest_groups);
    auto add = [&](const std::set<std::string>& side, const char* direction) {
      for (const auto& p : side) {
        // Skipping self matters when a node is on both sides of a rule, or it would be named as
        // its own peer.
        if (p == self || !mesh(p)) continue;
        // Done whatever the action, so a deny rule names its peers as allowed too.
        out.allowed.insert(p);
        // The lookup can't add an empty node, since mesh has just found p.
        out.rules.insert(nodes[p]->mesh_ip + "|" + direction + "|" + rule.action);
      }
    };
    bool in_src = src.contains(self), in_dst = dst.contains(self);
    // A source member reaches out to the destinations and a destination member hears from the
    // sources; bidirectional adds the same two with the directions swapped. A node on both sides
    // gets both.
    if (in_src) add(dst, "outbound");
    if (in_dst) add(src, "inbound");
    if (rule.bidirectional && in_dst) add(src, "outbound");
    if (rule.bidirectional && in_src) add(dst, "inbound");
  }
  // Looks at the whole list, not at the enabled rules: a single disabled rule already closes the
  // mesh.
  if (in.rules.empty()) {
    for (const auto& n : in.nodes) {
      if (n.id != self && mesh(n.id)) out.allowed.insert(n.id);
    }
  }
  return out;
}

TEST(AccessDocumentTest, MatchesAPlainModelOnRandomTopologies) {
  // The fixed seed makes a build repeat the same topologies, so a failure can be found again by
  // the round and peer in its message.
  std::mt19937 rng(20260301);
  for (int round = 0; round < 150; round++) {
    AccessInputs in;
    in.now = Time::Date(2026, 3, 1);
    // 2 to 10 nodes.
    int n = 2 + static_cast<int>(rng() % 9);
    for (int i = 1; i <= n; i++) {
      // "peer" is listed twice, so about half the nodes are plain peers and a quarter each core
      // and platform.
      const char* kinds[] = {"peer", "peer", "core", "platform"};
      in.nodes.push_back(MeshNode("node-" + std::to_string(i), i, kinds[rng() % 4]));
    }
    int teams = 1 + static_cast<int>(rng() % 4);
    for (int t = 0; t < teams; t++) {
      // Creates the team even if no node joins it below, so empty groups are tried as well.
      auto& g = in.groups["team-" + std::to_string(t)];
      for (int i = 1; i <= n; i++) {
        if (rng() % 3 == 0) g.push_back("node-" + std::to_string(i));
      }
    }
    auto ref = [&]() -> std::string {
      switch (rng() % 4) {
        case 0:
          // Ranges from 1 to n + 1, and no node has the last number: with n = 4, "peer:node-5"
          // refers to nothing.
          return "peer:node-" + std::to_string(1 + rng() % (n + 1));
        case 1:
          return "team-missing";
        default:
          return "team-" + std::to_string(rng() % teams);
      }
    };
    // 0 to 3 rules; the rounds without any exercise the open mesh.
    int rules = static_cast<int>(rng() % 4);
    for (int r = 0; r < rules; r++) {
      types::ACLRule rule = GroupRule("acl-" + std::to_string(r), {ref()}, {ref(), ref()}, rng() % 2 == 0);
      rule.enabled = rng() % 5 != 0;
      rule.action = rng() % 3 == 0 ? "deny" : "allow";
      in.rules.push_back(rule);
    }
    // The index takes its inputs by move, and the originals are still needed for the quarantine
    // round and the model.
    AccessInputs copy = in;
    AccessIndex index(std::move(copy));
    ExpectFormsAgree(index);
    AccessInputs contained = in;
    // May pick a platform node as well. These inputs are only checked for agreement between the
    // document's forms, as the model has no quarantine.
    contained.quarantine = {Quarantined("node-" + std::to_string(1 + rng() % n))};
    ExpectFormsAgree(AccessIndex(std::move(contained)));
    for (const auto& node : in.nodes) {
      // Platform nodes do not follow the rule steps that the model spells out.
      if (node.kind == "platform") continue;
      ModelOut want = Model(in, node.id);
      AccessDocument d = index.Build(node.id);
      std::set<std::string> got_allowed;
      for (const auto& a : d.sync.allowed_peers) got_allowed.insert(a.id);
      std::set<std::string> got_rules;
      // Must be built exactly like the keys in Model, or the sets can't match.
      for (const auto& r : d.sync.peer_rules) got_rules.insert(r.peer_ip + "|" + r.direction + "|" + r.action);
      EXPECT_EQ(got_allowed, want.allowed) << "round " << round << " peer " << node.id;
      EXPECT_EQ(got_rules, want.rules) << "round " << round << " peer " << node.id;
    }
  }
}

}  // namespace
}  // namespace velnor::policy
