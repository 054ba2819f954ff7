// The default exit route: its pure rules (hash vectors, strategies,
// usability), the stored preferences, apply with its refusals and its
// roll-back, reconcile, refresh, failover and the one node writer, in both
// storage modes.
#include "store/parts/exit_route_ops.h"

#include <gtest/gtest.h>

#include <mutex>

#include "store/parts/config_part.h"
#include "store/parts/nodes_test_util.h"
#include "store/parts/site_gateway_state.h"
#include "store/parts/users_store.h"

namespace velnor::store::testing {
namespace {

// No agent version and no stats are set, which the usability rule accepts, so such a node counts
// as usable for as long as its last_seen is fresh.
types::Node Exit(std::string id, Time seen, Time registered) {
  types::Node n;
  n.id = std::move(id);
  n.kind = "peer";
  n.can_be_exit_node = true;
  n.is_exit_node = true;
  n.last_seen = seen;
  n.registered_at = registered;
  return n;
}

TEST(ExitRouteRules, HashVectorsAndStrategies) {
  EXPECT_EQ(StableExitRouteHash("abc"), 440920331u);
  EXPECT_EQ(StableExitRouteHash(" abc "), 440920331u);
  // These three pairs are the ones the strategies below compare for client node-3: node-1 hashes
  // highest (614826485), then node-2 (564493628), then node-4 (530938390).
  EXPECT_EQ(StableExitRouteHash("node-3|node-1"), 614826485u);
  EXPECT_EQ(StableExitRouteHash("node-3|node-2"), 564493628u);
  EXPECT_EQ(StableExitRouteHash("node-3|node-4"), 530938390u);

  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  std::vector<types::Node> nodes = {Exit("node-1", now, now), Exit("node-2", now, now), Exit("node-4", now, now)};
  std::set<std::string> routers = {"node-1", "node-2", "node-4"};
  ExitRoutePrefs p;
  p.strategy = "balanced";
  // Balanced takes the router whose "client|router" pair hashes highest, here node-1. Each router
  // scores independently of the others, so dropping node-4 cannot move a client that was on
  // node-1.
  EXPECT_EQ(SelectExitRouterForClient("node-3", nodes, routers, p, now), "node-1");
  // Removing a router the client does not use leaves its choice.
  EXPECT_EQ(SelectExitRouterForClient("node-3", nodes, {"node-1", "node-2"}, p, now), "node-1");
  p.strategy = "weighted";
  // node-4 gets no weight on purpose. It has the lowest hash of the three and still wins, so a
  // missing entry neither counts as zero nor drops the router from the choice.
  p.router_peer_weights["node-1"] = 1;
  p.router_peer_weights["node-2"] = 2;
  EXPECT_EQ(SelectExitRouterForClient("node-3", nodes, routers, p, now), "node-4");
  // Failover: the earliest registered, the first in list order on a tie.
  p.strategy = "failover";
  EXPECT_EQ(SelectExitRouterForClient("node-3", nodes, routers, p, now), "node-1");
  // Five seconds earlier than the other two is enough to make node-4 the failover choice, although
  // it stands last in the list.
  nodes[2].registered_at = now.Add(Duration::Seconds(-5));
  EXPECT_EQ(ChooseActiveExitRouter(nodes, routers, now), "node-4");
  EXPECT_EQ(UsableExitRouterIDs(nodes, routers, now), (std::vector<std::string>{"node-1", "node-2", "node-4"}));

  // The selector hashes "client|" once and continues over each id: the
  // same choice as hashing every whole pair, also where trimming the pair
  // reaches into an id or a client made of spaces.
  std::vector<std::string> odd = {"r1", "r2 ", " r3", "r4\u3000", "\u3000", "  ", "r\u00e97"};
  std::vector<types::Node> odd_nodes;
  for (const auto& id : odd) odd_nodes.push_back(Exit(id, now, now));
  std::set<std::string> odd_routers(odd.begin(), odd.end());
  p.strategy = "balanced";
  // The clients put spaces before, after or in place of the name, and the byte 0xff alone is not
  // valid UTF-8. Leading spaces of the client go when the pair is trimmed, but a space before the
  // "|" stays and changes the hash.
  for (std::string client : {"c1", " c2", "c3 ", "\u3000c4", "   ", "", "c\xff"}) {
    std::string want;
    uint32_t best = 0;
    // The set gives the ids in sorted order and only a strictly greater hash replaces the best, so
    // on equal hashes the first id in that order wins. Equal hashes do arise: an id made only of
    // spaces is trimmed away, leaving just "c1|".
    for (const auto& id : odd_routers) {
      uint32_t h = StableExitRouteHash(client + "|" + id);
      if (want.empty() || h > best) want = id, best = h;
    }
    // The answer is the id exactly as the node carries it, outer spaces included; trimming affects
    // only what is hashed.
    EXPECT_EQ(SelectExitRouterForClient(client, odd_nodes, odd_routers, p, now), want) << "client " << client;
  }

  // An empty name means the default, while an unknown one gives "". That difference lets apply
  // refuse "zigzag" and lets loading fall back to failover.
  struct Name {
    std::string in, want;
  } names[] = {{"", "failover"}, {" Failover ", "failover"}, {"LOAD-BALANCED", "balanced"}, {"balance", "balanced"},
               {"load_balance", "balanced"}, {"weighted", "weighted"}, {"random", ""}};
  for (const auto& c : names) EXPECT_EQ(NormalizeExitRouteStrategy(c.in), c.want) << c.in;

  json::Map<int64_t> w;
  w["a"] = -5;
  w[" b "] = 0;
  w["c"] = 7;
  w["d"] = 5000;
  w["outside"] = 3;
  // "outside" is dropped because it is not among the ids, and " b " is matched after trimming, so
  // four of the five entries remain. The values -5 and 0 rise to 1, 7 stays, and 5000 falls to
  // 1000.
  auto norm = NormalizeExitRouteWeights(w, {"a", "b", "c", "d"});
  EXPECT_EQ(norm.size(), 4u);
  EXPECT_EQ(norm["a"], 1);
  EXPECT_EQ(norm["b"], 1);
  EXPECT_EQ(norm["c"], 7);
  EXPECT_EQ(norm["d"], 1000);
  // With no ids nothing can remain, and the result is null rather than an empty object.
  EXPECT_TRUE(NormalizeExitRouteWeights(w, {}).IsNull());
}

TEST(ExitRouteRules, Usability) {
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  // ago is how long before now the node was last seen, so a negative value lies in the future.
  // Without plane the stats stay unset, which is not the same as stats that report an empty state.
  auto with = [&](Duration ago, std::string version, std::optional<std::pair<std::string, bool>> plane) {
    types::Node n = Exit("n", now.Add(-ago), now);
    n.agent_version = std::move(version);
    if (plane) {
      types::NodeStats st;
      st.capabilities.emplace();
      st.capabilities->exit_node_dataplane_state = plane->first;
      st.capabilities->exit_node_dataplane_ready = plane->second;
      n.stats = st;
    }
    return n;
  };
  // The age limit includes 120 s. A node that states a version must also report capabilities.
  // "ready" is matched trimmed and in any case but needs its flag, "unknown" and an empty state
  // pass without the flag, and "degraded" fails even with it.
  struct Case {
    types::Node node;
    bool want;
    const char* what;
  } cases[] = {
      {with(Duration::Seconds(120), "", std::nullopt), true, "seen 120 s ago"},
      {with(Duration::Seconds(121), "", std::nullopt), false, "seen 121 s ago"},
      {with(Duration::Seconds(-30), "", std::nullopt), true, "seen in the future"},
      {with(Duration(), "1.0", std::nullopt), false, "a version without capabilities"},
      {with(Duration(), "1.0", std::make_pair("ready", false)), false, "ready without the flag"},
      {with(Duration(), "1.0", std::make_pair(" READY ", true)), true, "ready with the flag"},
      {with(Duration(), "1.0", std::make_pair("unknown", false)), true, "unknown"},
      {with(Duration(), "1.0", std::make_pair("", false)), true, "empty state"},
      {with(Duration(), "1.0", std::make_pair("degraded", true)), false, "degraded"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableExitRouter(now, c.node), c.want) << c.what;
  // The zero time stands for a node that was never seen; it must not pass as fresh even though the
  // exit role is set.
  types::Node never = Exit("n", Time(), now);
  EXPECT_FALSE(IsUsableExitRouter(now, never));
  types::Node core = Exit("n", now, now);
  // The kind alone rules this node out: it is fresh, eligible and holds the role.
  core.kind = "core";
  EXPECT_FALSE(IsUsableExitRouter(now, core));
}

// Fixture for the tests that need a store. They run once per storage mode and share one test
// clock, so a node ages only when a test advances that clock.
class ExitRouteStoreTest : public NodeStoreTest {
 protected:
  Time Now() { return clock_.Now().UTC(); }
  // n sets both the last part of the address, so it must fit an IPv4 octet, and the registration
  // time, n seconds from now. Among exit nodes a lower n therefore registered earlier and is
  // preferred by the failover strategy. exit sets eligibility and role together.
  types::Node Peer(std::string id, int n, bool exit = false) {
    types::Node node;
    node.id = id;
    node.name = id;
    node.kind = "peer";
    node.mesh_ip = "100.64.0." + std::to_string(n);
    node.dns_name = id;
    node.registered_at = Now().Add(Duration::Seconds(n));
    node.last_seen = Now();
    node.can_be_exit_node = exit;
    node.is_exit_node = exit;
    Put(node);
    return node;
  }
  // Returns the id of the new team, since the route's client groups are matched by team id and not
  // by name. A failure is recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string Team(std::string name, std::vector<std::string> peers) {
    types::Team t;
    t.name = std::move(name);
    t.peer_ids = peers;
    auto created = UserStore(store()).CreateTeam(t);
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->id : "";
  }
  // A missing node reads as "<missing>", so it cannot be mistaken for a node that has no exit
  // selected.
  std::string Selected(const std::string& id) {
    auto n = Get(id);
    return n ? n->selected_exit_node_id : "<missing>";
  }
  // A request that turns the route on; each test then varies a single part of it. It sets no
  // auto-apply, which follows from the client groups.
  types::ExitRouteUpdateRequest Enabled(std::vector<std::string> providers, std::vector<std::string> clients,
                                        std::string strategy = "failover") {
    types::ExitRouteUpdateRequest r;
    r.enabled = true;
    r.router_peer_ids = providers;
    r.client_group_ids = clients;
    r.strategy = std::move(strategy);
    r.masquerade = true;
    return r;
  }
};

TEST_P(ExitRouteStoreTest, StoredPreferencesAreRepairedOnLoad) {
  auto p = LoadDefaultExitRoutePrefs(store());
  EXPECT_EQ(p.metric, 100);
  EXPECT_EQ(p.strategy, "failover");
  EXPECT_EQ(p.masquerade, std::optional<bool>(true));
  EXPECT_FALSE(p.auto_apply);
  // Each damaged field is repaired by itself: metric 0 becomes 100 while its strategy is kept, and
  // an unknown strategy becomes failover while metric 7 is kept. Only text that is not JSON loses
  // everything.
  struct Case {
    std::string stored;
    int64_t metric;
    std::string strategy;
  } cases[] = {{"{}", 100, "failover"},
               {R"({"metric":0,"strategy":"LOAD-BALANCED"})", 100, "balanced"},
               {R"({"metric":7,"strategy":"zigzag"})", 7, "failover"},
               {"not json", 100, "failover"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SetSQLiteConfig(store(), kExitRoutePrefsKey, c.stored));
    p = LoadDefaultExitRoutePrefs(store());
    EXPECT_EQ(p.metric, c.metric) << c.stored;
    EXPECT_EQ(p.strategy, c.strategy) << c.stored;
    EXPECT_EQ(p.masquerade, std::optional<bool>(true)) << c.stored;
  }
  // The last case left "not json" in the store, so this view is built from the defaults, and with
  // no nodes at all it is disabled.
  auto view = DefaultExitRoute(store());
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->status, "disabled");
  // One exit node is enough for "ready" and is offered as a candidate, though no provider pool has
  // been configured.
  Peer("node-1", 1, true);
  view = DefaultExitRoute(store());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, "ready");
  EXPECT_EQ(view->candidate_peer_ids, (std::vector<std::string>{"node-1"}));
}

TEST_P(ExitRouteStoreTest, ApplyRefusalsChangeNothing) {
  Peer("node-1", 1, true);
  Peer("node-2", 2);
  auto eligible = Peer("node-3", 3);
  {
    // Eligible but without the exit-node role.
    eligible.can_be_exit_node = true;
    // The local copy has no effect until it is written. Both branches leave node-3 eligible but
    // without the role, which gives the refusal that is separate from the one for node-2, a node
    // that is not eligible at all.
    if (pg()) Exec("UPDATE nodes SET can_be_exit_node = true WHERE id = 'node-3'");
    else Put(eligible);
  }
  std::string clients = Team("clients", {"node-2"});
  struct Case {
    types::ExitRouteUpdateRequest req;
    std::string want;
  } cases[] = {
      {Enabled({"node-3"}, {clients}), "provider pool peer node-3 must have the exit-node role enabled before joining "
                                       "the provider pool"},
      {Enabled({"node-2"}, {clients}), "provider pool peer node-2 cannot serve as an exit node"},
      {Enabled({"node-9"}, {clients}), "provider pool exit node node-9 was not found"},
      {Enabled({}, {clients}), "at least one exit node is required when route is enabled"},
      {Enabled({"node-1"}, {"team-nope"}), "exit-route client group team-nope was not found"},
      {Enabled({"node-1"}, {clients}, "zigzag"), "exit route strategy must be one of: failover, balanced, weighted"},
  };
  // Each request is wrong in one respect only, so the exact text shows which check refused it.
  for (const auto& c : cases) {
    auto r = ApplyDefaultExitRoute(store(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Nothing earlier in this test stores the key, so its absence after the loop covers all six
  // refusals at once.
  EXPECT_EQ(GetSQLiteConfig(store(), kExitRoutePrefsKey), std::nullopt);
  EXPECT_EQ(Selected("node-2"), "");
}

TEST_P(ExitRouteStoreTest, ApplySelectsClientsAndDisableClears) {
  Peer("node-1", 1, true);
  Peer("node-2", 2);
  Peer("node-4", 4);
  std::string clients = Team("clients", {"node-2"});
  auto r = ApplyDefaultExitRoute(store(), Enabled({"node-1"}, {clients}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "active");
  // Auto-apply was not asked for; it comes on because the request names a client group.
  EXPECT_TRUE(r->auto_apply);
  EXPECT_TRUE(r->client_routing_active);
  EXPECT_EQ(Selected("node-2"), "node-1");
  EXPECT_EQ(Selected("node-4"), "");
  EXPECT_EQ(r->client_peer_ids, (std::vector<std::string>{"node-2"}));
  auto stored = GetSQLiteConfig(store(), kExitRoutePrefsKey);
  ASSERT_TRUE(stored);
  // The text is compared whole: the fields follow the order of the VELNOR_JSON list, and the empty
  // router_group_ids and router_peer_weights are left out.
  EXPECT_EQ(*stored, "{\"auto_apply\":true,\"masquerade\":true,\"metric\":100,\"strategy\":\"failover\","
                     "\"router_peer_ids\":[\"node-1\"],\"client_group_ids\":[\"" + clients + "\"]}");

  // Without client groups auto-apply is off and selections go.
  auto no_clients = Enabled({"node-1"}, {});
  no_clients.client_group_ids = json::List<std::string>::Empty();
  // An absent masquerade reads as true, so an explicit false has to come back as false instead of
  // falling to the default.
  no_clients.masquerade = false;
  r = ApplyDefaultExitRoute(store(), no_clients);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->auto_apply);
  EXPECT_FALSE(r->masquerade);
  EXPECT_EQ(Selected("node-2"), "");

  types::ExitRouteUpdateRequest off;
  off.enabled = false;
  r = ApplyDefaultExitRoute(store(), off);
  ASSERT_TRUE(r);
  // Loaded afresh to show that turning the route off also empties the stored pool and client
  // groups, so a later reconcile has nothing to bring back.
  auto p = LoadDefaultExitRoutePrefs(store());
  EXPECT_TRUE(p.router_peer_ids.empty());
  EXPECT_TRUE(p.client_group_ids.empty());
  EXPECT_EQ(p.strategy, "failover");
  EXPECT_TRUE(r->status == "ready" || r->status == "disabled") << r->status;
}

// Without auto-apply the failover moves only the clients of the exit node
// that lost its role, each to the strategy's pick among the pool's other
// exit nodes (or to none); a failover for an exit node nobody selected
// writes nothing and logs nothing.
TEST_P(ExitRouteStoreTest, FailoverWithoutAutoApplyMovesOnlyTheOldNodesClients) {
  Peer("node-1", 1, true);
  Peer("node-2", 2);
  Peer("node-3", 3, true);
  Peer("node-4", 4);
  Peer("node-5", 5);
  // A pool without client groups leaves auto-apply off, so the failover has to move clients itself
  // instead of handing over to reconcile.
  auto pool = Enabled({"node-1", "node-3"}, {});
  pool.client_group_ids = json::List<std::string>::Empty();
  auto applied = ApplyDefaultExitRoute(store(), pool);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_FALSE(applied->auto_apply);
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(
      store(), {{"node-2", "node-1", std::nullopt}, {"node-4", "node-3", std::nullopt}, {"node-5", "node-1", std::nullopt}}));

  // The counter covers every kind of change, so an equal value afterwards proves that the call
  // wrote nothing at all.
  auto changes = store().ChangeCount(HybridStore::kAllChanges);
  HandleExitNodeFailover(store(), "node-9");
  EXPECT_EQ(store().ChangeCount(HybridStore::kAllChanges), changes) << "nobody selected node-9";

  // The role is taken away before the call because the failover deals with a node that has already
  // lost it. The pool's remaining exit node is node-3, so node-2 and node-5 move there and node-4
  // is already on it.
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(store(), {{"node-1", "", false}}));
  HandleExitNodeFailover(store(), "node-1");
  EXPECT_EQ(Selected("node-2"), "node-3");
  EXPECT_EQ(Selected("node-5"), "node-3");
  EXPECT_EQ(Selected("node-4"), "node-3");

  // The last exit node of the pool goes: its clients are left without one.
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(store(), {{"node-3", "", false}}));
  HandleExitNodeFailover(store(), "node-3");
  for (const char* id : {"node-2", "node-4", "node-5"}) EXPECT_EQ(Selected(id), "") << id;
  // Being left without an exit node is a valid outcome and must not be logged as a failure.
  EXPECT_TRUE(LinesWith(sink_, "exit_node_failover_failed").empty());
}

TEST_P(ExitRouteStoreTest, FailedSaveRollsTheNodesBack) {
  Peer("node-1", 1, true);
  Peer("node-2", 2);
  std::string clients = Team("clients", {"node-2"});
  auto c = HybridStore::DBContext();
  // The trigger makes SQLite refuse just this one config key, so the node changes go through and
  // only the later save of the preferences fails. Apply must then undo the selection it gave
  // node-2.
  ASSERT_TRUE(store().sqlite()->Exec(c.ctx, "CREATE TRIGGER refuse_prefs BEFORE INSERT ON config WHEN "
                                            "NEW.key = 'exit_route.default' BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto r = ApplyDefaultExitRoute(store(), Enabled({"node-1"}, {clients}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("save exit route preferences: ")) << r.error().message();
  // The mark lets a caller tell a broken store from a refusal whose text is meant for the
  // operator.
  EXPECT_TRUE(Is(r.error(), ErrExitRouteStoreFailure));
  EXPECT_EQ(Selected("node-2"), "");
}

TEST_P(ExitRouteStoreTest, ReconcileRefreshAndFailover) {
  Peer("node-1", 1, true);
  Peer("node-2", 2);
  Peer("node-3", 3, true);
  Peer("node-5", 5);
  std::string clients = Team("clients", {"node-2"});
  EXPECT_FALSE(ReconcileDefaultExitRoutePolicy(store()));  // auto-apply off
  // Both providers are usable, and node-1 registered two seconds before node-3, so the failover
  // strategy gives it to node-2.
  ASSERT_TRUE(ApplyDefaultExitRoute(store(), Enabled({"node-1", "node-3"}, {clients})));
  EXPECT_EQ(Selected("node-2"), "node-1");

  // A non-client that chose an exit node itself loses it on refresh.
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(store(), {{"node-5", "node-1", std::nullopt}}));
  // The selection goes although allow_auto_apply is false: with the route's auto-apply on, a node
  // outside the client groups may not keep an exit node.
  auto refreshed = RefreshNodeExitRouteAssignment(store(), "node-5", false);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->selected_exit_node_id, "");

  // The failover moves node-1's clients to node-3.
  HandleExitNodeFailover(store(), "node-1");
  EXPECT_EQ(Selected("node-2"), "node-1");  // auto-apply on: reconcile keeps the usable choice
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(store(), {{"node-1", "", false}}));
  HandleExitNodeFailover(store(), "node-1");
  EXPECT_EQ(Selected("node-2"), "node-3");

  // A gateway's peer loses its exit role and selection in a reconcile.
  {
    // The write needs this mutex held, and the block ends before the reconcile below, which takes
    // the site-gateway mutex itself and must be called without it.
    std::lock_guard<std::mutex> l(store().site_gateway_mu());
    SiteGatewayState s = EmptySiteGatewayState(Now());
    types::RouterGateway g;
    g.id = "gw-1";
    // The spaces check that the linked id is trimmed before it is compared with node ids.
    g.linked_peer_id = " node-3 ";
    s.gateways["gw-1"] = g;
    ASSERT_TRUE(WriteSiteGatewayStateLocked(store(), s));
  }
  EXPECT_TRUE(ReconcileDefaultExitRoutePolicy(store()));
  auto n3 = Get("node-3");
  ASSERT_TRUE(n3);
  EXPECT_FALSE(n3->is_exit_node);
  // node-1 lost its role earlier and node-3 has just lost its own, so no router is left for
  // node-2.
  EXPECT_EQ(Selected("node-2"), "");
  auto view = DefaultExitRoute(store());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->router_peer_ids.empty());
  EXPECT_TRUE(std::find(view->candidate_peer_ids.begin(), view->candidate_peer_ids.end(), "node-3") ==
              view->candidate_peer_ids.end());
}

// Reconcile keeps choices between runs while their inputs stay: each step
// changes one input, and every client must hold the fresh choice.
TEST_P(ExitRouteStoreTest, ReconcileFollowsEveryChangeOfTheChoiceInputs) {
  std::vector<std::string> exits = {"node-01", "node-02", "node-03"}, clients;
  for (size_t i = 0; i < exits.size(); i++) Peer(exits[i], static_cast<int>(i) + 1, true);
  // Thirty clients, node-10 to node-39, spread over three exits, so that each change below moves
  // at least one of them and reconcile reports true.
  for (int i = 10; i < 40; i++) clients.push_back(Peer("node-" + std::to_string(i), i).id);
  std::string team = Team("clients", clients);
  ASSERT_TRUE(ApplyDefaultExitRoute(store(), Enabled(exits, {team}, "balanced")));
  // Works out the expected choice from freshly read nodes, teams and preferences with the pure
  // functions, which keep nothing between calls. The linked set is empty because this test has no
  // gateway. clients is captured by reference, so a client added later is checked too.
  auto check = [&](const std::string& step) {
    auto nodes = ListNodes(store());
    auto teams = UserStore(store()).ReadTeams();
    ASSERT_TRUE(nodes && teams) << step;
    auto prefs = LoadDefaultExitRoutePrefs(store());
    auto routers = ExitRouteRouterSetForPrefs(*teams, *nodes, {}, prefs);
    for (const auto& id : clients) {
      EXPECT_EQ(Selected(id), SelectExitRouterForClient(id, *nodes, routers, prefs, Now())) << step << " " << id;
    }
  };
  // Apply has already written these selections, so there is nothing to change and the answer is
  // false.
  EXPECT_FALSE(ReconcileDefaultExitRoutePolicy(store()));
  check("balanced");
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(store(), {{"node-02", "", false}}));
  EXPECT_TRUE(ReconcileDefaultExitRoutePolicy(store()));
  check("node-02 without the role");
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(store(), {{"node-02", "", true}}));
  EXPECT_TRUE(ReconcileDefaultExitRoutePolicy(store()));
  check("node-02 back");
  auto prefs = LoadDefaultExitRoutePrefs(store());
  prefs.strategy = "weighted";
  prefs.router_peer_weights["node-03"] = 1000;
  // Saving directly bypasses apply, so the selections stay as they were until the reconcile. The
  // save raises the preferences generation, by which a change of the preferences can be noticed.
  ASSERT_TRUE(SaveDefaultExitRoutePrefs(store(), prefs));
  EXPECT_TRUE(ReconcileDefaultExitRoutePolicy(store()));
  check("weighted");
  prefs.router_peer_weights["node-03"] = 1;
  ASSERT_TRUE(SaveDefaultExitRoutePrefs(store(), prefs));
  EXPECT_TRUE(ReconcileDefaultExitRoutePolicy(store()));
  check("weights changed");
  // A new client is chosen for, the others keep theirs.
  clients.push_back(Peer("node-99", 99).id);
  types::Team t;
  t.name = "clients";
  t.peer_ids = clients;
  // The team is replaced under its old id, the one the stored client groups name, so only its
  // membership changes and not the preferences.
  auto replaced = UserStore(store()).ReplaceTeam(team, t);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_TRUE(ReconcileDefaultExitRoutePolicy(store()));
  check("new client");
}

TEST_P(ExitRouteStoreTest, RefreshWithoutAutoApplyDropsAnOfflineExit) {
  Peer("node-1", 1, true);
  Peer("node-2", 2, true);
  Peer("node-4", 4);
  ASSERT_TRUE(ApplyDefaultExitRoute(store(), Enabled({"node-1", "node-2"}, {})));
  // With no client groups auto-apply is off, so this stands for a choice made for the node itself,
  // which a refresh keeps while the exit node is usable.
  ASSERT_TRUE(ApplyExitRouteNodeUpdates(store(), {{"node-4", "node-1", std::nullopt}}));
  EXPECT_EQ(RefreshNodeExitRouteAssignment(store(), "node-4", false)->selected_exit_node_id, "node-1");
  // One second past the 120 s limit. Nothing renews last_seen after Peer sets it, so node-1 now
  // counts as offline.
  clock_.Advance(Duration::Seconds(121));
  auto refreshed = RefreshNodeExitRouteAssignment(store(), "node-4", true);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->selected_exit_node_id, "");  // never replaced by another router
}

TEST_P(ExitRouteStoreTest, OneMissingNodeWritesNone) {
  Peer("node-1", 1);
  Peer("node-2", 2);
  // The missing node stands between two present ones, so writing node by node would already have
  // changed node-1 when the failure shows.
  auto st = ApplyExitRouteNodeUpdates(
      store(), {{"node-1", "x", std::nullopt}, {"node-9", "x", std::nullopt}, {"node-2", "x", std::nullopt}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to update peer node-9");
  EXPECT_EQ(Selected("node-1"), "");
  EXPECT_EQ(Selected("node-2"), "");
}

TEST_P(ExitRouteStoreTest, TranslationNeverRepointsACurrentNode) {
  if (!pg()) GTEST_SKIP() << "ids are translated with PostgreSQL only";
  Peer("node-1", 1, true);
  Peer("node-7", 7, true);
  // The snapshot knew node-1 by the name that node-7 now has, and a node
  // gone since (node-old) by node-7's name too.
  auto c = HybridStore::DBContext();
  ASSERT_TRUE(store().sqlite()->Exec(
      c.ctx, "INSERT INTO snapshots (id, data) VALUES (1, $1) ON CONFLICT(id) DO UPDATE SET data = excluded.data",
      {std::string(R"({"nodes":{"node-1":{"name":"node-7"},"node-old":{"name":"node-7"}}})")}));
  // node-1 names a current node and stays as it is. node-old names none, so its snapshot name
  // leads to the current node-7. Were node-1 translated as well, both entries would become node-7
  // and the pool would shrink to one provider.
  ASSERT_TRUE(SetSQLiteConfig(store(), kExitRoutePrefsKey, R"({"router_peer_ids":["node-1","node-old"]})"));
  auto p = LoadDefaultExitRoutePrefs(store());
  EXPECT_EQ(std::vector<std::string>(p.router_peer_ids), (std::vector<std::string>{"node-1", "node-7"}));
}

// The preferences tests reach the SQLite side store in both modes; what differs is where the nodes
// are kept.
INSTANTIATE_TEST_SUITE_P(Modes, ExitRouteStoreTest, ::testing::Values(Mode::kMemory, Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
