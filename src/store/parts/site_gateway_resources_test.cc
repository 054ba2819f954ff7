// LAN resources and router exit access on both storage modes: the request
// checks and port tokens, the derived status, soft deletion, the overview's
// state; the exit document's readiness, versioning and hash, the status
// report's degrade rules, and the lowest gateway id winning a shared peer.
#include <gtest/gtest.h>

#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_test_util.h"
#include "store/parts/policy_ops.h"
#include "store/parts/site_gateway_ops.h"
#include "store/parts/site_gateway_test_util.h"
#include "types/router_exit_rules.h"

namespace velnor::store::testing {
namespace {

// Runs LAN resource and router exit operations against a store that SetUp seeds with four nodes
// and the gateway gw-home, linked to node-1. Edit changes the shared gateway document under its
// mutex and commits it, while Doc hands back a copy to look at. A resource becomes active in a
// fixed order: create it from Request, let a rule target it with Allow, then have Report answer as
// the router would. Report copies the version and hash desired at that moment, so it has to come
// after the change it is meant to confirm. The exit tests drive UpdateRouterExitAccess and read
// the document back to follow its version and readiness.
class LANResourceOpsTest : public NodeStoreTest {
 protected:
  // The base fills the config first and the hook is added on top. Each store gets a new
  // SiteGatewayDocument, so no kept state passes from one test to the next.
  void Configure(HybridStoreConfig& config) override {
    NodeStoreTest::Configure(config);
    config.hooks.site_gateway = std::make_shared<SiteGatewayDocument>();
  }
  void TearDown() override {
    // Compares the kept document with the stored one while the store still exists, hence before
    // the base teardown. A skipped test may have no store, and a failed one may have stopped
    // halfway.
    if (!IsSkipped() && !::testing::Test::HasFailure()) ExpectKeptIsStored(store(), clock_.Now().UTC());
    NodeStoreTest::TearDown();
  }
  void SetUp() override {
    NodeStoreTest::SetUp();
    // A skip in the base SetUp only returns from the base, so without this check the seeding would
    // go on against a store that was not set up.
    if (IsSkipped()) return;
    Node("node-1", "100.64.0.9", false);  // the gateway's peer
    Node("node-2", "100.64.0.10", false);  // a client
    Node("exit-a", "100.64.0.20", true);
    Node("exit-b", "100.64.0.21", true);
    // The gateway, seen now, with one exported and one private network.
    Edit([&](SiteGatewayState& s) {
      types::RouterGateway g;
      g.id = "gw-home";
      g.name = "Home";
      g.linked_peer_id = "node-1";
      g.enabled = true;
      g.status = "active";
      // A fresh last_seen keeps the gateway from counting as stale, which would otherwise hide the
      // statuses the tests are after.
      g.last_seen = clock_.Now();
      s.gateways["gw-home"] = g;
      types::RouterGatewayNetwork lan, priv;
      lan.id = "net-lan";
      lan.cidr = "192.168.1.0/24";
      lan.exported = true;
      priv.id = "net-priv";
      priv.cidr = "10.9.0.0/24";
      s.networks["gw-home"] = std::vector<types::RouterGatewayNetwork>{lan, priv};
      types::RouterGatewayDevice d;
      d.id = "dev-nas";
      d.network_id = "net-lan";
      d.ip_addresses = std::vector<std::string>{"192.168.1.10"};
      s.devices["gw-home"] = std::vector<types::RouterGatewayDevice>{d};
    });
  }
  // Puts a node seen at the current clock time. Calling it again for a known id brings that node
  // back online after the clock has moved; in Postgres mode the old row is removed first, so the
  // new one takes its place.
  void Node(const std::string& id, const std::string& ip, bool exit) {
    if (pg()) Exec("DELETE FROM nodes WHERE id = $1", {id});
    types::Node n;
    n.id = id;
    n.name = n.dns_name = id;
    n.mesh_ip = ip;
    n.kind = "peer";
    n.is_exit_node = n.can_be_exit_node = exit;
    n.registered_at = clock_.Now();
    n.last_seen = clock_.Now();
    n.stats.emplace().capabilities.emplace().can_manage_routes = true;
    Put(n);
  }
  // Holds the mutex from opening the document to the commit, so no other writer comes between. The
  // callback must not call a store operation that takes site_gateway_mu, since std::mutex cannot
  // be locked twice by one thread. A failed ASSERT leaves only this helper, not the calling test.
  void Edit(const std::function<void(SiteGatewayState&)>& f) {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    auto doc = OpenSiteGatewayDocLocked(store(), clock_.Now().UTC());
    ASSERT_TRUE(doc);
    f(doc->state());
    ASSERT_TRUE(doc->Commit());
  }
  SiteGatewayState Doc() {
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    auto doc = OpenSiteGatewayDocLocked(store(), clock_.Now().UTC());
    EXPECT_TRUE(doc);
    // Ends the use of the document without a commit, as nothing was edited. The clone is taken
    // while the lock is still held, so the caller can read it afterwards without locking.
    doc->Unchanged();
    return CloneSiteGatewayState(doc->state(), clock_.Now());
  }
  // A request that passes the checks, from which each test changes what it needs. Name and
  // protocol stay unset so that the defaults apply.
  types::LANResourceRequest Request() {
    types::LANResourceRequest r;
    r.router_gateway_id = "gw-home";
    r.network_id = "net-lan";
    r.target_address = "192.168.1.10";
    r.ports = std::vector<std::string>{"443"};
    r.enabled = true;
    return r;
  }
  // Adds an enabled rule from node-2 to the given target on tcp 443, the port that Request opens.
  // The target is written as resource:lanres-1, for example. Returns the rule id, or an empty
  // string when the create fails.
  std::string Allow(const std::string& dest) {
    types::ACLRule rule;
    rule.name = "lan " + dest;
    rule.enabled = true;
    rule.action = "allow";
    rule.source_groups = std::vector<std::string>{"peer:node-2"};
    rule.dest_groups = std::vector<std::string>{dest};
    rule.protocol = "tcp";
    rule.ports = "443";
    auto r = CreateACL(store(), rule);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->id : "";
  }
  // Reads the desired policy and reports its own version and hash back, so the store sees a router
  // that is up to date whatever the status says. An empty rejected list leaves that field unset.
  void Report(const std::string& status, const std::vector<std::string>& rejected = {}, std::string msg = "") {
    auto p = RouterGatewayPolicy(store(), "gw-home");
    ASSERT_TRUE(p && *p);
    types::RouterGatewayStatusReport r;
    r.contract_version = "site-gateway.v1";
    r.applied_policy_version = (*p)->policy->desired_policy_version;
    r.applied_policy_hash = (*p)->policy->policy_hash;
    r.status = status;
    r.status_message = msg;
    if (!rejected.empty()) r.rejected_resource_ids = rejected;
    ASSERT_TRUE(UpdateRouterGatewayPolicyStatus(store(), "gw-home", r));
  }
  // Joins status and message with a bar so one comparison covers both. It goes through
  // GetLANResource, so the status is derived from the gateway, network and rules as they are at
  // the time of the call.
  std::string Shown(const std::string& id) {
    auto r = GetLANResource(store(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->status + "|" + (*r)->status_message : "";
  }
};

TEST_P(LANResourceOpsTest, RequestChecksAndPortTokens) {
  using R = types::LANResourceRequest;
  // In the normalised case the tokens are trimmed, the second 443 is dropped and the rest are
  // sorted as text, not as numbers: 20-22, then 443, then 80.
  struct Case {
    const char* name;
    std::function<void(R&)> change;
    const char* want;  // the refusal code, or the stored ports joined
  } cases[] = {
      {"no gateway", [](R& r) { r.router_gateway_id = "gw-x"; }, "ROUTER_GATEWAY_REQUIRED"},
      {"network case", [](R& r) { r.network_id = "NET-LAN"; }, "NETWORK_REQUIRED"},
      {"not an ip", [](R& r) { r.target_address = "nas.local"; }, "INVALID_TARGET_ADDRESS"},
      {"mesh v4 pool", [](R& r) { r.target_address = "100.64.0.7"; }, "TARGET_ADDRESS_NOT_PRIVATE"},
      {"mesh v6", [](R& r) { r.target_address = "fd76:656c:6e6f::5"; }, "TARGET_ADDRESS_IS_MESH"},
      {"outside", [](R& r) { r.target_address = "192.168.5.10"; }, "TARGET_ADDRESS_OUTSIDE_NETWORK"},
      {"zone", [](R& r) { r.target_address = "fd00::1%eth0"; }, "TARGET_ADDRESS_OUTSIDE_NETWORK"},
      {"icmp", [](R& r) { r.protocol = "ICMP"; }, "PROTOCOL_REQUIRED"},
      {"device elsewhere", [](R& r) { r.target_device_id = "dev-nas"; r.target_address = "192.168.1.11"; },
       "TARGET_DEVICE_ADDRESS_MISMATCH"},
      {"no ports", [](R& r) { r.ports = std::vector<std::string>{}; }, "PORTS_REQUIRED"},
      {"comma", [](R& r) { r.ports = std::vector<std::string>{"80,443"}; }, "INVALID_PORT"},
      {"zero", [](R& r) { r.ports = std::vector<std::string>{"0"}; }, "INVALID_PORT"},
      {"reversed", [](R& r) { r.ports = std::vector<std::string>{"90-80"}; }, "INVALID_PORT"},
      {"normalised", [](R& r) { r.ports = std::vector<std::string>{" 443 ", "80", "443", "20-22"}; }, "20-22,443,80"},
      {"device owns", [](R& r) { r.target_device_id = "dev-nas"; }, "443"},
  };
  for (const auto& c : cases) {
    // A new request for each case, so one case's change cannot leak into the next. The store is
    // shared, though, and the accepted cases leave their resources in it.
    R req = Request();
    c.change(req);
    auto r = CreateLANResource(store(), req);
    // A success yields the stored ports and a refusal its code, so the single want column serves
    // both.
    EXPECT_EQ(r ? Join(r->ports, ",") : r.error().code, c.want) << c.name;
  }
  auto blank = Request();
  blank.target_address = "";
  blank.ports = std::vector<std::string>{"22"};
  // Disabled on purpose: the address is needed even for a resource that is not switched on. The
  // port is valid, so it cannot be the cause of the refusal.
  blank.enabled = false;
  auto doc = Doc();
  // Read after the table, because its accepted cases have already moved the counter.
  int64_t before = doc.next_resource_id;
  EXPECT_FALSE(CreateLANResource(store(), blank));
  EXPECT_EQ(Doc().next_resource_id, before) << "a refused create keeps the counter";
  // Defaults: protocol tcp, the address as name, disabled when not enabled.
  auto v6 = Request();
  v6.network_id = "net-lan";
  v6.target_address = "192.168.1.20";
  v6.enabled = false;
  auto made = CreateLANResource(store(), v6);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->protocol, "tcp");
  EXPECT_EQ(made->name, "192.168.1.20");
  EXPECT_EQ(made->status, "disabled");
}

// From the export switch onwards each edit leaves the earlier one in place, so the steps also show
// which cause wins: a disabled resource comes before a missing gateway, that before a disabled
// gateway, and that before a network that is not exported.
TEST_P(LANResourceOpsTest, DerivedStatusTable) {
  auto made = CreateLANResource(store(), Request());
  ASSERT_TRUE(made);
  std::string id = made->id;
  EXPECT_EQ(id, "lanres-1");
  // The gateway is fresh and the network exported, so the missing rule is the only thing left to
  // report.
  EXPECT_EQ(Shown(id), "degraded|no access policy targets this resource");
  // The rule brings the resource into the desired policy, but the router has not yet confirmed
  // that policy, so the status moves to pending rather than active.
  Allow("resource:" + id);
  EXPECT_EQ(Shown(id), "pending_router|awaiting router policy apply");
  Report("active");
  EXPECT_EQ(Shown(id), "active|");
  // 300 s since the last report is still fresh, 301 s is not.
  Edit([&](SiteGatewayState& s) { s.gateways["gw-home"].last_seen = clock_.Now().Add(Duration::Seconds(-300)); });
  EXPECT_EQ(Shown(id), "active|");
  Edit([&](SiteGatewayState& s) { s.gateways["gw-home"].last_seen = clock_.Now().Add(Duration::Seconds(-301)); });
  EXPECT_EQ(Shown(id), "degraded|router gateway status stale");
  // Clears the staleness, so that the rejection is what the next status shows.
  Edit([&](SiteGatewayState& s) { s.gateways["gw-home"].last_seen = clock_.Now(); });
  // Rejected ids match on the whole id or on the part before a colon. lanres-1:acl-9 therefore
  // hits lanres-1, while lanres-10 must not count just because it begins the same way. The message
  // is shown trimmed.
  Report("degraded", {"lanres-10", "lanres-1:acl-9"}, " nft failed ");
  EXPECT_EQ(Shown(id), "rejected|nft failed");
  // A report that rejects the policy without naming ids or giving a message still rejects the
  // resource, with a standard text.
  Report("rejected");
  EXPECT_EQ(Shown(id), "rejected|router rejected policy");
  // Goes back to an accepted policy, so the rejection does not cover the causes tested next.
  Report("active");
  Edit([&](SiteGatewayState& s) { s.networks["gw-home"][0].exported = false; });
  EXPECT_EQ(Shown(id), "degraded|router network is not enabled for Mesh export");
  Edit([&](SiteGatewayState& s) { s.gateways["gw-home"].enabled = false; });
  EXPECT_EQ(Shown(id), "degraded|router gateway disabled");
  Edit([&](SiteGatewayState& s) { s.gateways.erase("gw-home"); });
  EXPECT_EQ(Shown(id), "degraded|router gateway not linked");
  Edit([&](SiteGatewayState& s) { s.resources[id].enabled = false; });
  EXPECT_EQ(Shown(id), "disabled|");
}

TEST_P(LANResourceOpsTest, SoftDeletionAndOverview) {
  auto a = CreateLANResource(store(), Request());
  ASSERT_TRUE(a);
  Allow("resource:" + a->id);
  Report("active");
  auto o = SiteGatewayOverview(store(), {});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->runtime_state, "active");
  EXPECT_TRUE(o->enabled);
  // Taken before the delete, which must raise the desired version: the router learns of the
  // withdrawal through a new policy.
  int64_t version = Doc().policy_versions["gw-home"];
  ASSERT_TRUE(DeleteLANResource(store(), a->id).value());
  EXPECT_GT(Doc().policy_versions["gw-home"], version);
  EXPECT_EQ(Shown(a->id), "withdraw_pending|awaiting router policy withdrawal");
  // While the withdrawal is pending the resource can be read but not changed.
  EXPECT_EQ(UpdateLANResource(store(), a->id, Request()).error().code, "LAN_RESOURCE_WITHDRAW_PENDING");
  EXPECT_TRUE(DeleteLANResource(store(), a->id).value()) << "a second delete changes nothing";
  o = SiteGatewayOverview(store(), {});
  // The only resource is now waiting for withdrawal, so the overview is neither active nor
  // enabled.
  EXPECT_EQ(o->runtime_state, "degraded");
  EXPECT_FALSE(o->enabled);
  // The gateway confirms the policy without it: the tombstone goes, the
  // counter does not come back.
  Report("active");
  // The outer result is a success holding an empty optional: a resource that is gone is not an
  // error on a read.
  EXPECT_FALSE(GetLANResource(store(), a->id).value());
  // The same request again gets the next number, so an id that a router or a rule may still know
  // is not given out twice.
  auto b = CreateLANResource(store(), Request());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "lanres-2");
  EXPECT_EQ(UpdateLANResource(store(), "lanres-9", Request()).error().code, "LAN_RESOURCE_NOT_FOUND");
}

TEST_P(LANResourceOpsTest, ExitReadinessRules) {
  // Reads the exit document, or gives an empty response when that fails, so that the checks after
  // it can run without touching an empty optional.
  auto read = [&] {
    auto d = RouterExitAccess(store(), "gw-home");
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : types::RouterExitAccessResponse{};
  };
  // Nothing has been set for this gateway yet, and the read still answers with a complete disabled
  // document at version 1.
  auto first = read();
  EXPECT_FALSE(first.enabled);
  EXPECT_EQ(first.policy_version, 1);
  // 64 hex digits are the 32 bytes of a SHA-256.
  EXPECT_EQ(first.policy_hash.size(), 64u);
  EXPECT_TRUE(first.pools.empty());
  EXPECT_EQ(first.readiness.state + "|" + first.readiness.reason, "disabled|router_exit_access_disabled");
  // Counted after the first read, whose own write of the new document must not be included.
  int64_t writes = store().sqlite_write_ops().load();
  auto second = read();
  EXPECT_EQ(second.policy_hash, first.policy_hash);
  EXPECT_EQ(store().sqlite_write_ops().load(), writes) << "a read that changes nothing writes nothing";
  // A kept document is the same as a new build, but for its times.
  clock_.Advance(Duration::Seconds(5));
  auto kept = read();
  EXPECT_EQ(kept.generated_at, clock_.Now().UTC());
  // The times move with the clock, so they are set back before the encoded documents are compared.
  // Whatever differs after that would be a real change.
  kept.generated_at = second.generated_at;
  kept.expires_at = second.expires_at;
  EXPECT_EQ(json::Encode(kept).value(), json::Encode(second).value());

  // Sends the three settings together. An empty peer asks for the automatic choice of exit.
  auto update = [&](bool enabled, std::string peer, std::string fail = "") {
    types::RouterExitAccessUpdateRequest req;
    req.enabled = enabled;
    req.default_exit_peer_id = std::move(peer);
    req.fail_behavior = std::move(fail);
    auto d = UpdateRouterExitAccess(store(), "gw-home", req);
    EXPECT_TRUE(d) << d.error().code;
    return d ? *d : types::RouterExitAccessResponse{};
  };
  auto state = [](const types::RouterExitAccessResponse& d) { return d.readiness.state + "|" + d.readiness.reason; };
  // No exit route members yet: the nodes hold the role, the route names no
  // provider.
  auto none = update(true, "");
  // Switching access on takes the version from 1 to 2, even with no exit to offer.
  EXPECT_EQ(none.policy_version, 2);
  ExitRoutePrefs prefs = LoadDefaultExitRoutePrefs(store());
  // node-1 is listed although it is the gateway's own linked peer, so the read has to drop it:
  // three ids go in and two exits come out.
  prefs.router_peer_ids = std::vector<std::string>{"exit-a", "exit-b", "node-1"};
  ASSERT_TRUE(SaveDefaultExitRoutePrefs(store(), prefs));
  auto ready = read();
  EXPECT_EQ(state(ready), "ready|");
  EXPECT_EQ(ready.default_exit_peer_id, "exit-a");
  EXPECT_EQ(ready.exits.size(), 2u) << "the linked peer is never a member";
  // The counting so far: 1 for the disabled document, 2 for switching it on, 3 because the
  // automatic exit went from none to exit-a. A plain read can thus raise the version when the
  // members change.
  EXPECT_EQ(ready.policy_version, 3) << "the automatic choice changed";
  EXPECT_EQ(types::RouterExitAccessPeerIDs(ready), std::vector<std::string>{"exit-a"});
  // Fixing exit-b replaces the automatic exit-a, which is a change of policy and makes version 4.
  auto fixed = update(true, "exit-b");
  EXPECT_EQ(fixed.policy_version, 4);
  // An unknown exit is not refused on update. The setting is kept and the document reports that it
  // cannot be met.
  EXPECT_EQ(state(update(true, "exit-z")), "no_authorized_exit|selected exit is not in the authorized pool");
  update(true, "exit-b");
  // Read only after exit-b is fixed again, since the detour through exit-z may have moved the
  // version.
  int64_t v = read().policy_version;
  // The fixed exit goes offline: unhealthy, same version.
  clock_.Advance(Duration::Seconds(121));
  // Registering these two again at the new time leaves exit-b as the only pool member not seen for
  // more than 120 s, and keeps the linked peer from being the cause.
  Node("exit-a", "100.64.0.20", true);
  Node("node-1", "100.64.0.9", false);
  auto offline = read();
  EXPECT_EQ(state(offline), "exit_unhealthy|selected exit is not healthy");
  // Health shows in the readiness but is no part of the policy, so an exit going offline gives the
  // router nothing new to apply.
  EXPECT_EQ(offline.policy_version, v);
  // Automatic again: the earliest registered usable member.
  EXPECT_EQ(update(true, "").default_exit_peer_id, "exit-a");
  auto cfg = update(true, "", " FALLBACK_WAN ");
  // The value is trimmed and put in lower case before it is checked and stored.
  EXPECT_EQ(cfg.fail_behavior, "fallback_wan");
  types::RouterExitAccessUpdateRequest bad;
  bad.fail_behavior = "open";
  EXPECT_EQ(UpdateRouterExitAccess(store(), "gw-home", bad).error().code, "INVALID_ROUTER_EXIT_FAIL_BEHAVIOR");
  int64_t same = cfg.policy_version;
  // The normalised spelling equals what is stored, so sending it again is no change.
  EXPECT_EQ(update(true, "", "fallback_wan").policy_version, same) << "the same settings keep the version";
  Edit([&](SiteGatewayState& s) { s.gateways["gw-home"].linked_peer_id = ""; });
  EXPECT_EQ(state(read()), "unsupported_agent|router gateway has no linked peer");
  Edit([&](SiteGatewayState& s) {
    s.gateways["gw-home"].linked_peer_id = "node-1";
    // The gateway's enabled flag stays true here. The status text alone switches the exit off,
    // whatever its case, and the document reads as disabled although its settings ask for exit
    // access.
    s.gateways["gw-home"].status = "Disabled";
  });
  auto off = read();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(state(off), "disabled|router gateway disabled");
  // Spaces, upper case and the closing mark go, the inner dot stays. A name made of separators
  // alone comes out empty.
  EXPECT_EQ(types::NormalizeRouterExitPoolID(" Office.Exit! "), "office.exit");
  EXPECT_EQ(types::NormalizeRouterExitPoolID("-_.-"), "");
}

TEST_P(LANResourceOpsTest, ExitStatusDegradeRules) {
  ExitRoutePrefs prefs = LoadDefaultExitRoutePrefs(store());
  prefs.router_peer_ids = std::vector<std::string>{"exit-a"};
  ASSERT_TRUE(SaveDefaultExitRoutePrefs(store(), prefs));
  types::RouterExitAccessUpdateRequest req;
  req.enabled = true;
  req.fail_behavior = "fallback_wan";
  auto d = UpdateRouterExitAccess(store(), "gw-home", req);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->readiness.state, "ready");
  // A report that matches the document in version, hash and settings, so each case fails only on
  // what it changes. The status is padded and in capitals to show that it is normalised.
  auto good = [&] {
    types::RouterExitStatusReport r;
    r.contract_version = "router-exit-status.v1";
    r.received_policy_version = r.applied_policy_version = d->policy_version;
    r.received_policy_hash = r.applied_policy_hash = d->policy_hash;
    r.policy_hash_algorithm = "mesh-sha256-router-exit-access-v1";
    r.status = " ACTIVE ";
    r.mode = "mesh_selected";
    r.fail_behavior = "fallback_wan";
    r.readiness_state = "ready";
    r.active_exit_pool_id = "exitpool-default";
    r.active_exit_peer_id = "exit-a";
    return r;
  };
  using R = types::RouterExitStatusReport;
  // Two outcomes are told apart: a malformed report is refused with a code, whereas a well-formed
  // one that contradicts the policy is stored as degraded with a reason. Five rules configured and
  // three applied is such a contradiction. A reason sent by the router is kept in place of the
  // standard text, but the readiness state is still overridden.
  struct Case {
    const char* name;
    std::function<void(R&)> change;
    const char* want;  // status|readiness|reason, or the refusal code
  } cases[] = {
      {"in order", [](R&) {}, "active|ready|"},
      {"contract", [](R& r) { r.contract_version = ""; }, "ROUTER_EXIT_STATUS_CONTRACT_REQUIRED"},
      {"mode", [](R& r) { r.mode = "sideways"; }, "INVALID_ROUTER_EXIT_MODE"},
      {"algorithm", [](R& r) { r.policy_hash_algorithm = "sha1"; }, "ROUTER_EXIT_HASH_UNSUPPORTED"},
      {"stale", [](R& r) { r.applied_policy_version = 99; }, "degraded|policy_stale|router applied stale exit access policy"},
      {"received", [](R& r) { r.received_policy_hash = "x"; }, "degraded|policy_stale|router applied stale exit access policy"},
      {"dataplane", [](R& r) { r.readiness_state = "pending"; },
       "degraded|pending|router reported active exit access without ready dataplane"},
      {"strategy", [](R& r) { r.mode = "weighted"; },
       "degraded|unsupported_strategy|router reported unsupported exit access mode"},
      {"fail omitted", [](R& r) { r.fail_behavior = ""; }, "degraded|fail_closed|router omitted exit access fail behavior"},
      {"fail differs", [](R& r) { r.fail_behavior = "fail_closed"; },
       "degraded|fail_closed|router fail behavior does not match desired exit access policy"},
      {"negative", [](R& r) { r.applied_lan_rule_count = -1; },
       "degraded|rule_rejected|router reported invalid LAN exit rule counts"},
      {"fewer", [](R& r) { r.configured_lan_rule_count = 5; r.applied_lan_rule_count = 3; },
       "degraded|rule_rejected|router applied fewer LAN exit rules than configured"},
      {"rejections", [](R& r) { r.rejections = std::vector<types::RouterExitRejection>{{"lan", "r1", "no"}}; },
       "degraded|rule_rejected|router reported exit access rejections"},
      {"own reason kept", [](R& r) { r.mode = "weighted"; r.readiness_reason = "mine"; },
       "degraded|unsupported_strategy|mine"},
      {"degraded as sent", [](R& r) { r.status = "degraded"; r.readiness_state = "exit_unhealthy"; },
       "degraded|exit_unhealthy|"},
  };
  for (const auto& c : cases) {
    R r = good();
    c.change(r);
    auto st = UpdateRouterExitStatus(store(), "gw-home", r);
    std::string got = st ? st->status + "|" + st->readiness_state + "|" + st->readiness_reason : st.error().code;
    EXPECT_EQ(got, c.want) << c.name;
    // When the store turns an active claim into degraded, it also clears the exit the router
    // named, so nobody reads it as in use. The case that was sent as degraded is left out of this
    // check.
    if (st && st->status == "degraded" && std::string(c.name) != "degraded as sent") {
      EXPECT_EQ(st->active_exit_peer_id, "") << c.name;
    }
  }
  // Forty events: the newest 32, oldest first; a repeated rejection once.
  R many = good();
  many.status = "degraded";
  // The events carry offsets of 0 to 39 seconds. Keeping the newest 32 drops 0 to 7, so the list
  // starts at 8.
  for (int i = 0; i < 40; i++) {
    many.events.push_back({"failover", "", "", "", "", clock_.Now().Add(Duration::Seconds(i))});
  }
  // Three rejections become one: the second repeats the first, and the third has only a blank as
  // its last field.
  many.rejections = std::vector<types::RouterExitRejection>{{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", " "}};
  auto st = UpdateRouterExitStatus(store(), "gw-home", many);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->events.size(), 32u);
  EXPECT_EQ(st->events.front().observed_at, clock_.Now().Add(Duration::Seconds(8)));
  EXPECT_EQ(st->rejections.size(), 1u);
  // An active report, then a settings change: shown stale in last_status.
  ASSERT_TRUE(UpdateRouterExitStatus(store(), "gw-home", good()));
  // The change raises the desired version, so the active report just stored now speaks of an older
  // policy. No new report is needed for it to show as stale.
  req.fail_behavior = "fail_closed";
  auto next = UpdateRouterExitAccess(store(), "gw-home", req);
  ASSERT_TRUE(next && next->last_status);
  EXPECT_EQ(next->last_status->status + "|" + next->last_status->readiness_state + "|" +
                next->last_status->readiness_reason,
            "degraded|policy_stale|router reported stale exit access policy");
  // The shown status carries the new desired version, not the one that was desired when the router
  // reported.
  EXPECT_EQ(next->last_status->desired_policy_version, next->policy_version);
}

TEST_P(LANResourceOpsTest, LowestGatewayIDWinsASharedPeer) {
  ExitRoutePrefs prefs = LoadDefaultExitRoutePrefs(store());
  prefs.router_peer_ids = std::vector<std::string>{"exit-a", "exit-b"};
  ASSERT_TRUE(SaveDefaultExitRoutePrefs(store(), prefs));
  Edit([&](SiteGatewayState& s) {
    // A full copy, so both gateways link to node-1. The id has to be changed along with the map
    // key.
    types::RouterGateway g = s.gateways["gw-home"];
    g.id = "gw-alpha";
    s.gateways["gw-alpha"] = g;
  });
  // gw-home is written first and gw-alpha last, each with its own exit, so the exit in the answer
  // tells which gateway won: gw-alpha sorts before gw-home.
  for (auto [gid, peer] : {std::pair{"gw-home", "exit-b"}, std::pair{"gw-alpha", "exit-a"}}) {
    types::RouterExitAccessUpdateRequest req;
    req.enabled = true;
    req.default_exit_peer_id = peer;
    ASSERT_TRUE(UpdateRouterExitAccess(store(), gid, req));
  }
  // Repeated to show that the choice stays the same from call to call.
  for (int i = 0; i < 3; i++) {
    auto cfg = RouterLANExitAgentConfig(store(), "node-1");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->active_exit_peer_id, "exit-a");
    auto active = ActiveRouterExitAccessByPeer(store());
    ASSERT_TRUE(active);
    EXPECT_EQ(active->at("node-1").router_gateway_id, "gw-alpha");
  }
  auto none = RouterLANExitAgentConfig(store(), "node-2");
  ASSERT_TRUE(none);
  // No gateway links to node-2. The exact text also shows that the unset fields are left out of
  // the JSON.
  EXPECT_EQ(json::Encode(*none).value(), R"({"supported":true,"ready":false,"state":"disabled"})");
  // The peer list shows the linked peer's router LAN exit.
  auto peers = ListPeers(store());
  ASSERT_TRUE(peers);
  for (const auto& p : *peers) {
    EXPECT_EQ(p.router_lan_exit_node_id, p.id == "node-1" ? "exit-a" : "") << p.id;
  }
}

// A kept exit-access document outlives another node's heartbeat, not a
// pool member's; the linked peers that heartbeats look up follow every
// write of the document.
TEST_P(LANResourceOpsTest, KeptExitAccessFollowsMembersAndLinks) {
  ExitRoutePrefs prefs = LoadDefaultExitRoutePrefs(store());
  prefs.router_peer_ids = std::vector<std::string>{"exit-a"};
  ASSERT_TRUE(SaveDefaultExitRoutePrefs(store(), prefs));
  types::RouterExitAccessUpdateRequest req;
  req.enabled = true;
  ASSERT_TRUE(UpdateRouterExitAccess(store(), "gw-home", req));
  // The last_seen that the document holds for its single exit. It tells whether the kept document
  // was used again or refreshed, because it moves only when the exit's data is taken in anew.
  auto exit_seen = [&] {
    auto d = RouterExitAccess(store(), "gw-home");
    EXPECT_TRUE(d && *d && (*d)->exits.size() == 1u);
    return d && *d && !(*d)->exits.empty() ? (*d)->exits.front().last_seen : Time();
  };
  Time first = exit_seen();
  EXPECT_EQ(first, Get("exit-a")->last_seen);
  clock_.Advance(Duration::Seconds(10));
  ASSERT_TRUE(Beat("node-2"));
  // node-2 is no pool member, so its heartbeat 10 s later leaves the exit's data as it was.
  EXPECT_EQ(exit_seen(), first);
  // An eligible exit's own heartbeat (one that is not would lose the role).
  ASSERT_TRUE(Beat("exit-a", {}, "", "linux", "server"));
  ASSERT_TRUE(Get("exit-a")->is_exit_node);
  // The member's own heartbeat must show up, now 10 s after the first value.
  EXPECT_EQ(exit_seen(), Get("exit-a")->last_seen);
  EXPECT_NE(exit_seen(), first);

  auto linked = [&] {
    auto l = SiteGatewayLinkedPeerIDs(store());
    EXPECT_TRUE(l);
    return l ? *l : std::set<std::string>();
  };
  EXPECT_EQ(linked(), (std::set<std::string>{"node-1"}));
  Edit([&](SiteGatewayState& s) {
    types::RouterGateway g = s.gateways["gw-home"];
    g.id = "gw-two";
    // Padded on purpose: the set of linked peers must hold the trimmed id, or a heartbeat from
    // node-2 would not be found in it.
    g.linked_peer_id = " node-2 ";
    s.gateways["gw-two"] = g;
  });
  EXPECT_EQ(linked(), (std::set<std::string>{"node-1", "node-2"}));
  ASSERT_TRUE(UpdateRouterExitAccess(store(), "gw-two", req));
  auto two = RouterLANExitAgentConfig(store(), "node-2");
  ASSERT_TRUE(two);
  // Shows that node-2 really had an exit configuration, so the disabled state after the erase is a
  // change.
  EXPECT_NE(two->state, "disabled");
  // Only the gateway is erased, not its exit settings. Losing the gateway is enough to end the
  // link and the exit.
  Edit([&](SiteGatewayState& s) { s.gateways.erase("gw-two"); });
  EXPECT_EQ(linked(), (std::set<std::string>{"node-1"}));
  two = RouterLANExitAgentConfig(store(), "node-2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->state, "disabled");
}

// A read whose refresh cannot be written still answers from what it
// refreshed, and the next read starts from the stored document.
TEST_P(LANResourceOpsTest, AFailedWriteLeavesReadsAnswered) {
  auto made = CreateLANResource(store(), Request());
  ASSERT_TRUE(made);
  // A wrong count, as there is one resource. The next read has to correct it and would want to
  // store the result.
  Edit([&](SiteGatewayState& s) { s.gateways["gw-home"].resource_count = 7; });
  auto c = HybridStore::DBContext();
  // Makes each UPDATE of the config table abort in SQLite while reads still work, which is a
  // failed write without a broken database.
  ASSERT_TRUE(store().sqlite()->Exec(c.ctx,
                                     "CREATE TRIGGER no_writes BEFORE UPDATE ON config BEGIN "
                                     "SELECT RAISE(ABORT, 'read-only'); END",
                                     {}));
  auto g = GetRouterGateway(store(), "gw-home");
  ASSERT_TRUE(g && *g);
  // The corrected count is returned even though it could not be stored.
  EXPECT_EQ((*g)->resource_count, 1);
  auto o = SiteGatewayOverview(store(), {});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->resources.size(), 1u);
  auto p = RouterGatewayPolicy(store(), "gw-home");
  ASSERT_TRUE(p && *p);
  // Unlike a read, a delete that cannot be stored must fail, since otherwise the caller would take
  // the resource as withdrawn.
  EXPECT_EQ(DeleteLANResource(store(), made->id).error().code, "SITE_GATEWAY_ERROR");
  // Lifted before the last read and before TearDown, which compares the kept document with the
  // stored one.
  ASSERT_TRUE(store().sqlite()->Exec(c.ctx, "DROP TRIGGER no_writes", {}));
  EXPECT_EQ(Shown(made->id), "degraded|no access policy targets this resource") << "the refused delete left it";
}

// Runs each test once per mode, with the mode's name in the test name.
INSTANTIATE_TEST_SUITE_P(Modes, LANResourceOpsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
