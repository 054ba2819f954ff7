// The site-gateway operations on both storage modes: the ordered approval
// refusals, approving and claiming twice, gateway tokens, inventory
// reports, the policy with its version and hash, apply reports, deletion
// (tokens first), the policy context and reference resolution, and the
// snapshot mapping.
#include "store/parts/site_gateway_ops.h"

#include <gtest/gtest.h>

#include "store/hybrid_store_lock.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_test_util.h"
#include "store/parts/policy_ops.h"
#include "store/parts/site_gateway_part.h"
#include "store/parts/site_gateway_test_util.h"
#include "store/parts/users_store.h"
#include "store/snapshot.h"

namespace velnor::store::testing {
namespace {

// The secret is 31 characters long, above the 23 that the approval test sees refused. Every
// pairing the fixture claims uses it, so pair-1 and pair-2 differ by id alone.
constexpr const char* kSecret = "pairing-secret-0123456789abcdef";

// Runs each test against a store with three nodes and an empty site-gateway document, in both
// storage modes. The helpers share literal ids (node-1, gw-home, pair-1 and one network id) and
// build on each other: Approve creates the gateway that ClaimToken, Report and PutResource rely
// on, and a resource reaches the policy only once an inventory report has exported its network and
// a rule targets it. Time moves through clock_, which the expiry and last-seen checks depend on.
class SiteGatewayOpsTest : public NodeStoreTest {
 protected:
  // The base settings go first, then the document hook is added, with a new document for each
  // configured store so that nothing kept carries over between tests.
  void Configure(HybridStoreConfig& config) override {
    NodeStoreTest::Configure(config);
    config.hooks.site_gateway = std::make_shared<SiteGatewayDocument>();
  }
  // The check that the kept state equals the stored one needs a live store, so it runs before the
  // base tears it down. After a failure it is left out, so that a half-finished test does not add
  // follow-on errors.
  void TearDown() override {
    if (!IsSkipped() && !::testing::Test::HasFailure()) ExpectKeptIsStored(store(), clock_.Now().UTC());
    NodeStoreTest::TearDown();
  }
  // Each node has a role: node-1 can route and is the gateway's linked peer, node-2 is the client
  // that rules name as a source, and node-3 has no route capability, for the refusals.
  void SetUp() override {
    NodeStoreTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before the store is used.
    if (IsSkipped()) return;
    types::Node n;
    n.id = "node-1";
    n.name = n.dns_name = "edge";
    n.mesh_ip = "100.64.0.9";
    n.mesh_ipv6 = "fd76:656c:6e6f::9";
    // This alone makes CanRoute true, since can_be_exit_node is not set; both optionals must be
    // filled before the flag can be reached.
    n.stats.emplace().capabilities.emplace().can_manage_routes = true;
    Put(n);
    types::Node client;
    client.id = "node-2";
    client.name = client.dns_name = "laptop";
    // Only the IPv4 address is given, yet the policy test expects node-2 to have the source
    // fd76:656c:6e6f::a/128 as well; the final a is hexadecimal for the 10 that ends this address.
    client.mesh_ip = "100.64.0.10";
    Put(client);
    types::Node plain;
    plain.id = "node-3";
    plain.name = plain.dns_name = "plain";
    plain.mesh_ip = "100.64.0.11";
    Put(plain);
  }
  // A claim that passes every approval check. The mesh addresses and the interface stay blank,
  // which approval accepts; they are compared only in the cases that fill them in.
  types::RouterGatewayPairingClaim Claim(std::string id = "pair-1") {
    types::RouterGatewayPairingClaim c;
    c.contract_version = "site-gateway.pairing.v1";
    c.pairing_id = std::move(id);
    c.pairing_secret = kSecret;
    c.router_gateway_id = "gw-home";
    c.linked_peer_id = "node-1";
    // One hour from the test clock: a test that advances further than this finds the pairing
    // expired.
    c.expires_at = clock_.Now().Add(Duration::Hours(1));
    return c;
  }
  // Builds a new but equal claim on every call, so a second call with the clock unmoved is a
  // repeated approval. On refusal it records the failure and returns an empty pairing; the error
  // is read only then, because the streamed message is evaluated only when the expectation fails.
  types::RouterGatewayPairing Approve() {
    auto p = ApproveRouterGatewayPairing(store(), "alice", Claim());
    EXPECT_TRUE(p) << p.error().code;
    return p ? *p : types::RouterGatewayPairing{};
  }
  // Needs an approved pair-1 and works once per test, because claiming moves the pairing out of
  // "approved". The operation returns the pairing and the token; only the token is passed on.
  types::APIToken ClaimToken(std::string secret = "gw_credential-1") {
    auto c = ClaimRouterGatewayPairingCredential(store(), "pair-1", kSecret, secret, "router_pairing:pair-1");
    EXPECT_TRUE(c) << c.error().code;
    return c ? c->second : types::APIToken{};
  }
  types::RouterGatewayInventoryReport Report() {
    types::RouterGatewayInventoryReport r;
    r.contract_version = "site-gateway.v1";
    r.router_gateway_id = "gw-home";
    r.linked_peer_id = "node-1";
    r.enabled = true;
    r.status = "active";
    types::RouterGatewayNetwork n;
    // The network is reported without an id. The device below and PutResource name it by the
    // literal net-ec768169b3c4, which has to be the id the store gives this network; otherwise the
    // resources would not count as lying on an exported network and the policy would stay empty.
    n.cidr = "192.168.1.0/24";
    n.exported = true;
    r.networks = std::vector<types::RouterGatewayNetwork>{n};
    types::RouterGatewayDevice d;
    d.network_id = "net-ec768169b3c4";
    d.hostname = "nas";
    d.ip_addresses = std::vector<std::string>{"192.168.1.10"};
    r.devices = std::vector<types::RouterGatewayDevice>{d};
    return r;
  }
  // Adds a LAN resource straight into the document (their own operations
  // come with the LAN resources).
  void PutResource(const std::string& id, const std::string& name, bool deleted = false) {
    // The mutex is held from the read of the document to its commit, so no other change is lost in
    // between. It is not recursive: a caller must not hold it already.
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    auto doc = OpenSiteGatewayDocLocked(store(), clock_.Now().UTC());
    // A failed assertion returns from this helper only; the calling test carries on and fails at
    // its later checks.
    ASSERT_TRUE(doc);
    types::LANResourceSummary r;
    r.id = id;
    r.name = name;
    r.network_id = "net-ec768169b3c4";
    r.address = "192.168.1.10";
    r.router_gateway_id = "gw-home";
    r.router_peer_id = "node-1";
    r.enabled = true;
    // A deletion time makes the resource a tombstone: it stays in the document but is no longer
    // live for the policy or for references.
    if (deleted) r.deleted_at = clock_.Now();
    doc->state().resources[id] = r;
    // This write bypasses the resource operations, which raise the version themselves, so the
    // counter has to be raised by hand to match the changed resources.
    BumpGatewayPolicyVersionLocked(doc->state(), "gw-home");
    ASSERT_TRUE(doc->Commit());
  }
  // The new rule's id.
  std::string AllowRule(const std::string& name, const std::string& source, const std::string& dest,
                        const std::string& protocol = "tcp", const std::string& ports = "443, 80 80") {
    types::ACLRule rule;
    rule.name = name;
    rule.enabled = true;
    rule.action = "allow";
    rule.source_groups = std::vector<std::string>{source};
    rule.dest_groups = std::vector<std::string>{dest};
    rule.protocol = protocol;
    // The default text mixes a comma with spaces and repeats a port: "443, 80 80" comes out in the
    // policy as the two entries 443 and 80.
    rule.ports = ports;
    auto r = CreateACL(store(), rule);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->id : "";
  }
  std::string Code(const types::SiteGatewayOpError& e) { return e.code; }
};

// Several cases break two things at once, so the code that comes back shows which check runs
// first. A wrong contract hides a bad pairing id, a bad id hides a short secret, a missing expiry
// hides a blank peer, and an IPv4 mismatch hides an IPv6 one.
TEST_P(SiteGatewayOpsTest, ApprovalRefusalsInOrder) {
  // Every change is applied to a fresh valid claim, so no case affects the next; "ok" stands for
  // an approval, which none of the listed cases may reach.
  auto with = [&](auto change) {
    auto c = Claim();
    change(c);
    auto r = ApproveRouterGatewayPairing(store(), "alice", c);
    return r ? std::string("ok") : r.error().code;
  };
  using C = types::RouterGatewayPairingClaim;
  // The 23-character secret is padded to 25 with spaces, so it is refused only if the length is
  // taken after trimming.
  struct Case {
    const char* name;
    std::function<void(C&)> change;
    const char* code;
  } cases[] = {
      {"contract", [](C& c) { c.contract_version = "site-gateway.v1"; c.pairing_id = "a/b"; },
       "SITE_GATEWAY_PAIRING_CONTRACT_REQUIRED"},
      {"pairing id before secret", [](C& c) { c.pairing_id = "a/b"; c.pairing_secret = "short"; },
       "PAIRING_ID_INVALID"},
      {"pairing id too long", [](C& c) { c.pairing_id = std::string(97, 'p'); }, "PAIRING_ID_INVALID"},
      {"secret of 23", [](C& c) { c.pairing_secret = " " + std::string(23, 's') + " "; }, "PAIRING_SECRET_INVALID"},
      {"no expiry", [](C& c) { c.expires_at = Time(); c.linked_peer_id = ""; }, "PAIRING_EXPIRED"},
      {"peer blank", [](C& c) { c.linked_peer_id = " "; }, "ROUTER_GATEWAY_PEER_REQUIRED"},
      {"peer unknown", [](C& c) { c.linked_peer_id = "node-9"; }, "ROUTER_GATEWAY_PEER_NOT_FOUND"},
      {"no route capability", [](C& c) { c.linked_peer_id = "node-3"; }, "ROUTER_GATEWAY_ROUTE_REQUIRED"},
      {"ipv4 mismatch", [](C& c) { c.mesh_ipv4 = "100.64.0.99"; c.mesh_ipv6 = "fd76::1"; },
       "ROUTER_GATEWAY_MESH_IP_MISMATCH"},
      {"ipv6 mismatch", [](C& c) { c.mesh_ipv6 = "fd76:656c:6e6f::99"; }, "ROUTER_GATEWAY_MESH_IPV6_MISMATCH"},
      {"interface", [](C& c) { c.mesh_interface = "wg 0"; }, "MESH_INTERFACE_INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.code) << c.name;
  // The accepted side of the limits: an id of 96 characters passes where 97 was refused, and the
  // mesh address matches node-1 once its spaces are trimmed.
  EXPECT_EQ(with([](C& c) { c.pairing_id = std::string(96, 'p'); c.mesh_ipv4 = " 100.64.0.9 "; }), "ok");
}

TEST_P(SiteGatewayOpsTest, ApproveTwiceThenClaimTwice) {
  auto first = Approve();
  EXPECT_EQ(first.status, "approved");
  EXPECT_EQ(first.router_gateway_id, "gw-home");
  EXPECT_EQ(first.name, "edge");
  EXPECT_EQ(first.pairing_secret_hash, types::HashRouterGatewayPairingSecret(kSecret));
  // The clock does not advance between the two approvals, so an equal updated_at alone would not
  // rule out a rewrite; the write counter does.
  int64_t writes = store().sqlite_write_ops().load();
  auto again = Approve();
  EXPECT_EQ(again.updated_at, first.updated_at);
  EXPECT_EQ(store().sqlite_write_ops().load(), writes) << "a repeated approval writes nothing";
  auto other = Claim();
  // Thirty characters pass the length check, so the refusal comes from pair-1 already being bound
  // to another secret.
  other.pairing_secret = std::string(30, 'z');
  EXPECT_EQ(ApproveRouterGatewayPairing(store(), "alice", other).error().code, "PAIRING_ID_ALREADY_USED");
  // A second pairing for the same gateway and peer is allowed while the first is open; it is
  // claimed at the end of the test to replace the first credential.
  auto rebind = Claim("pair-2");
  rebind.linked_peer_id = "node-1";
  rebind.router_gateway_id = "gw-home";
  EXPECT_TRUE(ApproveRouterGatewayPairing(store(), "alice", rebind));

  EXPECT_EQ(GetRouterGatewayPairingForSecret(store(), "pair-1", "wrong").error().code, "PAIRING_SECRET_FORBIDDEN");
  EXPECT_EQ(GetRouterGatewayPairingForSecret(store(), "nope", kSecret).error().code, "PAIRING_NOT_FOUND");
  auto token = ClaimToken();
  EXPECT_EQ(token.name, "site-gateway:gw-home");
  EXPECT_EQ(token.scopes, types::RouterGatewayCredentialScopes());
  // A zero time means that the token does not expire.
  EXPECT_TRUE(token.expires_at.IsZero());
  // A credential can be claimed only once: pair-1 is now "claimed", so even the right secret is
  // refused.
  auto second = ClaimRouterGatewayPairingCredential(store(), "pair-1", kSecret, "gw_credential-2", "x");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "PAIRING_NOT_APPROVED");
  auto read = GetRouterGatewayPairingForSecret(store(), "pair-1", kSecret);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "claimed");
  EXPECT_EQ(read->credential_token_id, token.id);
  EXPECT_TRUE(ActiveRouterGatewayCredentialExists(store(), "gw-home"));
  EXPECT_FALSE(ActiveRouterGatewayCredentialExists(store(), "gw-other"));

  // The second pairing's claim revokes the first credential.
  auto rotated = ClaimRouterGatewayPairingCredential(store(), "pair-2", kSecret, "gw_credential-3", "x");
  ASSERT_TRUE(rotated);
  // The value() call unwraps the store's answer; what is tested is the optional token inside,
  // which is empty for a revoked credential.
  EXPECT_FALSE(CheckAPITokenExactScope(store(), "gw_credential-1", "mesh:gateway:policy:read").value());
  EXPECT_TRUE(CheckAPITokenExactScope(store(), "gw_credential-3", "mesh:gateway:policy:read").value());
}

// The claim lasts one hour and the clock moves two. The holder of the secret can still read the
// pairing and sees why it ended, but can no longer claim it, as its status is not "approved".
TEST_P(SiteGatewayOpsTest, ExpiredPairing) {
  Approve();
  clock_.Advance(Duration::Hours(2));
  auto read = GetRouterGatewayPairingForSecret(store(), "pair-1", kSecret);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "expired");
  EXPECT_EQ(read->status_message, "pairing claim expired");
  EXPECT_EQ(ClaimRouterGatewayPairingCredential(store(), "pair-1", kSecret, "gw_x", "x").error().code,
            "PAIRING_NOT_APPROVED");
}

TEST_P(SiteGatewayOpsTest, GatewayTokenScopes) {
  Approve();
  ClaimToken();
  // Only names bound to a gateway may be refused here, because the first call expects exactly
  // that; any other refused creation fails the test at once.
  auto make = [&](std::string name, std::string secret, std::vector<std::string> scopes, Time expires = Time()) {
    auto t = CreateAPITokenWith(store(), name, secret, scopes, false, expires, "test");
    EXPECT_TRUE(t || name.starts_with("site-gateway:")) << name;
    return t;
  };
  EXPECT_FALSE(make("site-gateway:gw-home", "with-admin", {"mesh:gateway:policy:read", "admin"}))
      << "a gateway-bound name takes only gateway scopes";
  // An unbound name may mix gateway scopes with admin at creation. The table below then shows that
  // the exact-scope check still does not accept this token for a gateway scope.
  ASSERT_TRUE(make("ops", "unbound-admin", {"mesh:gateway:policy:read", "admin"}));
  ASSERT_TRUE(make("ops2", "expired", {"mesh:gateway:policy:read"}, clock_.Now().Add(-Duration::Minutes(1))));
  auto revoked = make("ops3", "revoked", {"mesh:gateway:policy:read"});
  // The update carries only a revocation time, which is enough to make the token count as revoked.
  types::APIToken rv;
  rv.revoked_at = clock_.Now();
  ASSERT_TRUE(UpdateAPIToken(store(), revoked->id, rv));
  struct Case {
    const char* secret;
    const char* scope;
    bool ok;
  } cases[] = {
      {"gw_credential-1", "mesh:gateway:policy:read", true},
      {"gw_credential-1", "mesh:gateway:status:write", true},
      {"gw_credential-1", "admin", false},
      {"unbound-admin", "mesh:gateway:policy:read", false},
      {"expired", "mesh:gateway:policy:read", false},
      {"revoked", "mesh:gateway:policy:read", false},
      {"nothing", "mesh:gateway:policy:read", false},
  };
  for (const auto& c : cases) {
    auto t = CheckAPITokenExactScope(store(), c.secret, c.scope);
    // Two outcomes are kept apart: a store that cannot answer stops the test, while a secret with
    // no acceptable token is a normal answer holding an empty optional.
    ASSERT_TRUE(t) << c.secret;
    EXPECT_EQ(t->has_value(), c.ok) << c.secret << " " << c.scope;
  }
}

// An inventory report cannot create a gateway: before the pairing is approved it is refused, and
// the same report is accepted afterwards.
TEST_P(SiteGatewayOpsTest, InventoryReports) {
  auto before = UpsertRouterGatewayInventory(store(), Report());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, "ROUTER_GATEWAY_NOT_REGISTERED");
  Approve();
  auto r = Report();
  r.reported_at = clock_.Now().Add(Duration::Hours(3));  // a clock that runs ahead
  auto g = UpsertRouterGatewayInventory(store(), r);
  ASSERT_TRUE(g) << g.error().code;
  EXPECT_EQ(g->status, "active");
  EXPECT_EQ(g->network_count, 1);
  EXPECT_EQ(g->device_count, 1);
  // The report leaves the mesh address blank, so this value comes from the linked node-1.
  EXPECT_EQ(g->mesh_ip, "100.64.0.9");
  EXPECT_EQ(g->last_seen, clock_.Now().UTC()) << "the earlier of report and receipt";

  // Unlike a refused report, one that returns "ok" has changed the stored gateway, so the checks
  // after such a call depend on its place in the sequence.
  auto refuse = [&](auto change) {
    auto rr = Report();
    change(rr);
    auto res = UpsertRouterGatewayInventory(store(), rr);
    return res ? std::string("ok") : res.error().code;
  };
  using R = types::RouterGatewayInventoryReport;
  EXPECT_EQ(refuse([](R& x) { x.contract_version = ""; }), "SITE_GATEWAY_CONTRACT_VERSION_REQUIRED");
  EXPECT_EQ(refuse([](R& x) { x.linked_peer_id = "node-2"; }), "ROUTER_GATEWAY_ROUTE_REQUIRED");
  EXPECT_EQ(refuse([](R& x) { x.status = "offline"; }), "INVALID_ROUTER_GATEWAY_STATUS");
  EXPECT_EQ(refuse([](R& x) { x.networks[0].cidr = "10.0.0.0/8"; }), "ROUTER_GATEWAY_NETWORK_TOO_BROAD");
  EXPECT_EQ(refuse([](R& x) { x.mesh_ip = "100.64.0.1"; }), "ROUTER_GATEWAY_MESH_IP_MISMATCH");
  // The report still says "active"; the enabled flag overrides it, and the gateway reads back as
  // "disabled" below.
  EXPECT_EQ(refuse([](R& x) { x.enabled = false; }), "ok");
  auto shown = GetRouterGateway(store(), "gw-home");
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->status, "disabled");

  // Rename wins over the router's name from then on.
  ASSERT_TRUE(UpdateRouterGateway(store(), "gw-home", "Home"));
  EXPECT_EQ(refuse([](R& x) { x.name = "OpenWrt"; }), "ok");
  EXPECT_EQ((*GetRouterGateway(store(), "gw-home"))->name, "Home");
  EXPECT_EQ(UpdateRouterGateway(store(), "gw-home", std::string(129, 'n')).error().code,
            "ROUTER_GATEWAY_NAME_TOO_LONG");
  // The character takes two bytes, so the name is 256 bytes but 128 code points. It passes where
  // 129 single-byte letters were refused, which shows that the limit counts code points.
  std::string wide;
  for (int i = 0; i < 128; i++) wide += "\xc3\xa9";
  EXPECT_TRUE(UpdateRouterGateway(store(), "gw-home", wide));
  EXPECT_EQ(UpdateRouterGateway(store(), "gw-nope", "x").error().code, "ROUTER_GATEWAY_NOT_FOUND");
}

// A kept answer holds only while the gateway's entries do: a report that
// stops exporting the network empties the next fetch, and exporting it
// again brings the entry back.
TEST_P(SiteGatewayOpsTest, KeptAnswerFollowsTheGatewaysEntries) {
  Approve();
  ASSERT_TRUE(UpsertRouterGatewayInventory(store(), Report()));
  PutResource("lanres-1", "nas");
  // Without a rule that targets it the resource would have no entry at all, since the policy holds
  // one entry per targeting rule.
  AllowRule("acl-1", "peer:node-2", "resource:lanres-1");
  auto one = RouterGatewayPolicy(store(), "gw-home");
  ASSERT_TRUE(one && *one);
  ASSERT_EQ((*one)->policy->resources.size(), 1u);
  auto hidden = Report();
  // Resource and rule stay as they are; only the exported flag changes, so an answer kept from the
  // first fetch would wrongly still list the entry.
  hidden.networks[0].exported = false;
  ASSERT_TRUE(UpsertRouterGatewayInventory(store(), hidden));
  auto none = RouterGatewayPolicy(store(), "gw-home");
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->policy->resources.empty());
  ASSERT_TRUE(UpsertRouterGatewayInventory(store(), Report()));
  auto back = RouterGatewayPolicy(store(), "gw-home");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->policy->resources.size(), 1u);
}

TEST_P(SiteGatewayOpsTest, PolicyVersionsHashesAndApplyReports) {
  Approve();
  ASSERT_TRUE(UpsertRouterGatewayInventory(store(), Report()));
  auto empty = RouterGatewayPolicy(store(), "gw-home");
  ASSERT_TRUE(empty && *empty);
  // No change has raised the counter yet; the answer gives at least 1, so a router never sees
  // version 0.
  EXPECT_EQ((*empty)->policy->desired_policy_version, 1);
  // The hash of an empty policy is pinned to a literal, so a change in how the content is encoded
  // or hashed shows up here. Routers report the hash back, and a different one would turn their
  // reports "degraded".
  EXPECT_EQ((*empty)->policy->policy_hash, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_TRUE((*empty)->policy->resources.empty());

  PutResource("lanres-1", "nas");
  // The reference is written in another case and with spaces around the id, and must still target
  // lanres-1.
  std::string acl1 = AllowRule("acl-1", "peer:node-2", "RESOURCE: lanres-1 ");
  auto one = RouterGatewayPolicy(store(), "gw-home");
  ASSERT_TRUE(one && *one);
  ASSERT_EQ((*one)->policy->resources.size(), 1u);
  const auto& e = (*one)->policy->resources[0];
  // With a single targeting rule the entry keeps the bare resource id; once a second rule exists,
  // both entries become the resource id, a colon and the rule id, as checked below.
  EXPECT_EQ(e.id, "lanres-1");
  EXPECT_EQ(e.ports, (std::vector<std::string>{"443", "80"}));
  // The source is node-2 as host prefixes, /32 for IPv4 and /128 for IPv6, in sorted order.
  EXPECT_EQ(e.mesh_source_cidrs, (std::vector<std::string>{"100.64.0.10/32", "fd76:656c:6e6f::a/128"}));
  int64_t v1 = (*one)->policy->desired_policy_version;
  // An answer shares the kept policy; its JSON is the copy's, with its own time.
  EXPECT_EQ(*(*one)->EncodeJSON(), *json::Encode((*one)->Copy()));
  EXPECT_EQ((*one)->Copy().generated_at, (*one)->at);

  int64_t writes = store().sqlite_write_ops().load();
  auto same = RouterGatewayPolicy(store(), "gw-home");
  EXPECT_EQ((*same)->policy->policy_hash, (*one)->policy->policy_hash);
  EXPECT_EQ(store().sqlite_write_ops().load(), writes) << "a fetch that changes nothing writes nothing";

  // The port text is no valid port, but ICMP has none, so it is dropped and the entry's ports
  // encode as null instead of spoiling the rule.
  std::string acl2 = AllowRule("acl-2", "peer:node-1", "resource:lanres-1", "icmp", "abc");
  auto two = RouterGatewayPolicy(store(), "gw-home");
  ASSERT_EQ((*two)->policy->resources.size(), 2u);
  EXPECT_EQ((*two)->policy->resources[0].id, "lanres-1:" + acl1);
  EXPECT_EQ((*two)->policy->resources[1].id, "lanres-1:" + acl2);
  EXPECT_TRUE((*two)->policy->resources[1].ports.IsNull());
  // Adding a rule does not touch the gateway's counter. The fetch notices that the content changed
  // under an unchanged version and raises it by exactly one.
  EXPECT_EQ((*two)->policy->desired_policy_version, v1 + 1);

  types::RouterGatewayStatusReport report;
  report.contract_version = "site-gateway.v1";
  // The status is accepted in any case and with stray spaces; the version and hash below belong to
  // the first policy, which the second rule has since replaced.
  report.status = "ACTIVE ";
  report.applied_policy_version = v1;
  report.applied_policy_hash = (*one)->policy->policy_hash;
  auto stale = UpdateRouterGatewayPolicyStatus(store(), "gw-home", report);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, "degraded");
  EXPECT_EQ(stale->status_message, "router applied stale policy");

  PutResource("lanres-2", "old", true);
  // Adding the tombstone raised the version, so the current version and hash are fetched again;
  // reporting the older pair would be stored as "degraded" and leave the tombstone in place.
  auto three = RouterGatewayPolicy(store(), "gw-home");
  report.applied_policy_version = (*three)->policy->desired_policy_version;
  report.applied_policy_hash = (*three)->policy->policy_hash;
  report.product = "";
  auto active = UpdateRouterGatewayPolicyStatus(store(), "gw-home", report);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->status, "active");
  {
    // The read requires the mutex, and the block releases it before the next reports, which take
    // the same mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    auto s = ReadSiteGatewayStateLocked(store(), clock_.Now().UTC());
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->resources.contains("lanres-2")) << "a matching active report drops tombstones";
    EXPECT_TRUE(s->resources.contains("lanres-1"));
  }
  auto refuse = [&](auto change) {
    auto rr = report;
    change(rr);
    auto res = UpdateRouterGatewayPolicyStatus(store(), "gw-home", rr);
    return res ? std::string("ok") : res.error().code;
  };
  using S = types::RouterGatewayStatusReport;
  // The gateway id in the body may be left blank, as in the reports above, but one that differs
  // from the path's is refused.
  EXPECT_EQ(refuse([](S& x) { x.router_gateway_id = "gw-x"; }), "ROUTER_GATEWAY_ID_MISMATCH");
  EXPECT_EQ(refuse([](S& x) { x.contract_version = ""; }), "SITE_GATEWAY_CONTRACT_VERSION_REQUIRED");
  EXPECT_EQ(refuse([](S& x) { x.status = "ok"; }), "INVALID_ROUTER_GATEWAY_STATUS");
  EXPECT_EQ(UpdateRouterGatewayPolicyStatus(store(), "gw-x", report).error().code, "ROUTER_GATEWAY_NOT_FOUND");
}

TEST_P(SiteGatewayOpsTest, PolicyContextAndResolution) {
  types::Team team;
  team.name = "Ops";
  team.peer_ids = std::vector<std::string>{"node-2"};
  auto t = UserStore(store()).CreateTeam(team);
  ASSERT_TRUE(t) << t.error().message();
  types::Team shadow;
  // This team has no members. If its name won over the first team's id, acl-2 would resolve to no
  // source prefixes and drop out of the result.
  shadow.name = t->id;  // a name equal to the first team's id
  auto t2 = UserStore(store()).CreateTeam(shadow);
  ASSERT_TRUE(t2) << t2.error().message();
  std::string acl1 = AllowRule("acl-1", "OPS", "resource:lanres-1");
  std::string acl2 = AllowRule("acl-2", t->id, "resource:lanres-1");
  // This rule and the next must give nothing: an address is not a subject key of the context, and
  // "any" is not one of the three protocols a resource rule can have.
  AllowRule("acl-3", "10.0.0.1", "resource:lanres-1");
  AllowRule("acl-4", "peer:node-2", "resource:lanres-1", "any", "");
  auto ctx = NewSiteGatewayPolicyContext(store());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->PolicyIDsForResource(" lanres-1 "), (std::vector<std::string>{acl1, acl2}))
      << "the team id wins over the equal name";
  // The groups are returned as the rules write them, "OPS" and not "Ops", although matching
  // ignores case.
  EXPECT_EQ(ctx->SourceGroupsForResource("lanres-1"), (std::vector<std::string>{"OPS", t->id}));

  Approve();
  PutResource("lanres-1", "printer");
  PutResource("lanres-2", "shared");
  PutResource("lanres-3", "shared");
  PutResource("lanres-4", "gone", true);
  // A failed lookup is an error, while a reference that names no single live resource is a normal
  // empty answer, shown here as "-".
  auto resolve = [&](std::string ref) {
    auto r = ResolveLANResourcePolicyReference(store(), ref);
    EXPECT_TRUE(r);
    return r && *r ? **r : std::string("-");
  };
  EXPECT_EQ(resolve("resource:LANRES-1"), "lanres-1");
  EXPECT_EQ(resolve("PRINTER"), "lanres-1");
  EXPECT_EQ(resolve("shared"), "-") << "a name two resources share is ambiguous";
  EXPECT_EQ(resolve("gone"), "-");
  EXPECT_EQ(resolve(" "), "-");
}

TEST_P(SiteGatewayOpsTest, DeleteRevokesFirst) {
  Approve();
  ClaimToken();
  // The second name form for a gateway's token. Deletion must revoke both forms before it removes
  // the gateway, so one token of each exists here.
  auto router = CreateAPITokenWith(store(), "router-gateway:gw-home", "router-secret", {"mesh:gateway:status:write"},
                                   false, Time(), "ops");
  ASSERT_TRUE(router);
  auto removed = DeleteRouterGateway(store(), "gw-home");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(CheckAPITokenExactScope(store(), "gw_credential-1", "mesh:gateway:policy:read").value());
  EXPECT_FALSE(CheckAPITokenExactScope(store(), "router-secret", "mesh:gateway:status:write").value());
  // The pairing outlives its gateway, so a router that still holds the secret can learn that it
  // was disconnected.
  auto p = GetRouterGatewayPairingForSecret(store(), "pair-1", kSecret);
  EXPECT_EQ(p->status, "revoked");
  EXPECT_EQ(p->status_message, "router gateway disconnected");
  // Deleting again is not an error: the answer is a plain false, just as reading the missing
  // gateway gives an empty optional.
  EXPECT_FALSE(*DeleteRouterGateway(store(), "gw-home"));
  EXPECT_FALSE(*GetRouterGateway(store(), "gw-home"));
}

TEST_P(SiteGatewayOpsTest, SnapshotMappingRoundTrip) {
  Time now = clock_.Now().UTC();
  SiteGatewayState s = EmptySiteGatewayState(now);
  for (auto [id, name] : {std::pair{"gw-b", "beta"}, {"gw-a", "Alpha"}, {"gw-c", "alpha2"}}) {
    types::RouterGateway g;
    g.id = id;
    g.name = name;
    s.gateways[id] = g;
  }
  // Networks sort by gateway id first, then by name without regard to case: iot of gw-0 leads, and
  // guest comes before LAN, which a byte-wise order would reverse.
  for (auto [gid, name] : {std::pair{"gw-1", "LAN"}, {"gw-1", "guest"}, {"gw-0", "iot"}}) {
    types::RouterGatewayNetwork n;
    n.router_gateway_id = gid;
    n.name = name;
    s.networks[gid].push_back(n);
  }
  s.policy_versions["gw-a"] = 7;
  auto snap = SiteGatewayStateToSnapshot(s, now);
  ASSERT_TRUE(snap);
  std::vector<std::string> names, nets;
  for (const auto& g : snap->gateways) names.push_back(g.name);
  for (const auto& n : snap->networks) nets.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  EXPECT_EQ(nets, (std::vector<std::string>{"iot", "guest", "LAN"}));

  // Exit settings alone do not make a snapshot; without a gateway, network, device, resource or
  // pairing the mapping returns nothing.
  SiteGatewayState only_exit = EmptySiteGatewayState(now);
  only_exit.exit_access["gw-1"].router_gateway_id = "gw-1";
  EXPECT_FALSE(SiteGatewayStateToSnapshot(only_exit, now));

  types::SiteGatewaySnapshot in = *snap;
  // Index 0 is gw-a, since Alpha sorts first. Its padded id must come back trimmed, both as map
  // key and in the record, while the blank gateway added below is dropped, leaving three.
  in.gateways[0].id = " gw-a ";
  types::RouterGateway blank;
  blank.id = "  ";
  in.gateways.push_back(blank);
  types::LANResourceSummary r1, r2;
  r1.id = "lanres-1";
  r1.name = "first";
  // Equal to r1's id after trimming, so both land on one key and the later record is kept.
  r2.id = " lanres-1";
  r2.name = "second";
  in.resources = std::vector<types::LANResourceSummary>{r1, r2};
  // Zero is no usable counter and is raised to 1 on import; likewise the zero update time below
  // becomes the given now.
  in.next_resource_id = 0;
  in.updated_at = Time();
  SiteGatewayState back = SiteGatewaySnapshotToState(in, now);
  EXPECT_TRUE(back.gateways.contains("gw-a"));
  EXPECT_EQ(back.gateways["gw-a"].id, "gw-a");
  EXPECT_EQ(back.gateways.size(), 3u);
  EXPECT_EQ(back.resources["lanres-1"].name, "second") << "a later duplicate wins";
  EXPECT_EQ(back.next_resource_id, 1);
  EXPECT_EQ(back.updated_at, now);
  EXPECT_EQ(back.policy_versions["gw-a"], 7);
  EXPECT_EQ(back.networks["gw-1"].size(), 2u);
  SiteGatewayState none = SiteGatewaySnapshotToState(std::nullopt, now);
  EXPECT_TRUE(none.gateways.empty());
  EXPECT_EQ(none.updated_at, now);
}

// A snapshot carries the stored document as every kind of write leaves it,
// though its encoding is kept between writes.
TEST_P(SiteGatewayOpsTest, SnapshotCarriesTheDocumentAfterEachWrite) {
  // Reads the document under its mutex and encodes it as the reference text; the lock is gone on
  // return, so an export can follow.
  auto stored = [&] {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    auto s = ReadSiteGatewayStateLocked(store(), clock_.Now().UTC());
    EXPECT_TRUE(s);
    return s ? json::Encode(*s).value_or("") : std::string();
  };
  auto exported = [&] {
    auto snap = ExportSnapshot(store());
    EXPECT_TRUE(snap);
    return snap ? snap->site_gateway.text : std::string();
  };
  Approve();
  std::string first = exported();
  EXPECT_EQ(first, stored());
  EXPECT_EQ(exported(), first);
  ASSERT_TRUE(UpsertRouterGatewayInventory(store(), Report()));
  std::string second = exported();
  EXPECT_NE(second, first);
  EXPECT_EQ(second, stored());
  // The next report is identical to the last one, so the moved clock is what makes the stored
  // document differ.
  clock_.Advance(Duration::Seconds(1));
  ASSERT_TRUE(UpsertRouterGatewayInventory(store(), Report()));
  EXPECT_EQ(exported(), stored());
  std::string third = stored();
  EXPECT_NE(third, second);
  // A replaced side store (a backup restore) is read again.
  auto c = HybridStore::DBContext();
  // Deletes the device rows behind the document's back, as a restore would. The hook call that
  // follows tells the document that its kept state no longer holds; only then are the rows read
  // again.
  ASSERT_TRUE(store().sqlite()->Exec(c.ctx, "DELETE FROM config WHERE key LIKE 'site_gateway.v1.state/gateway/%/devices'"));
  store().hooks().site_gateway->SideStoreReplaced();
  EXPECT_EQ(exported(), stored());
  EXPECT_NE(stored(), third);
  // The rows are read with the lock held and encoded after it: a write in
  // between does not reach the copy.
  std::string before = stored();
  SiteGatewayPart part;
  StoreSnapshot copy;
  {
    // The copy needs the store lock, and the block ends it before the next report, whose document
    // write takes that lock itself.
    StoreWriteLock lock(store().mu());
    part.CopyLocked(store(), copy, HybridStore::DBContext().ctx, clock_.Now().UTC());
  }
  clock_.Advance(Duration::Seconds(1));
  ASSERT_TRUE(UpsertRouterGatewayInventory(store(), Report()));
  // The encoding happens only now, after a newer write, yet must give the text from before it: the
  // copy holds its own rows and does not look at the store again.
  part.FinishCopy(copy);
  EXPECT_EQ(copy.site_gateway.text, before);
  EXPECT_NE(stored(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, SiteGatewayOpsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
