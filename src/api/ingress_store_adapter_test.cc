// Ingress publishing's store as the API object builds it: nodes, users and
// teams from the real store in both storage modes, the scope test on
// static tokens and the ingress status figures.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/ingress_status.h"
#include "api/ingress_store_adapter.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/users_store.h"
#include "store/pg_pool.h"
#include "types/store_error.h"

namespace velnor::api {
namespace {

// The parameter picks the storage mode: true for PostgreSQL, false for SQLite.
class IngressStoreTest : public ::testing::TestWithParam<bool> {};

TEST_P(IngressStoreTest, NodesUsersAndTeamsFromTheStore) {
  // Asked for only in the PostgreSQL run, so the SQLite run does not depend on a server.
  if (GetParam()) VELNOR_REQUIRE_PG();
  testing::APIFixture f(GetParam());
  Handler& h = f.Build();
  ASSERT_TRUE(h.ingressStore());
  IngressPublishingStore& is = *h.ingressStore();

  // The two nodes differ in one point: busy will report an endpoint and quiet will not, which
  // gives the loop below both forms of the endpoint list.
  auto quiet = store::EnrollWithKind(*f.store, "quiet", "key-quiet", "linux", "server", "peer");
  auto busy = store::EnrollWithKind(*f.store, "busy", "key-busy", "linux", "server", "peer");
  ASSERT_TRUE(quiet && busy);
  types::HeartbeatReport hb;
  hb.node_id = busy->id;
  hb.e2e_public_key = "key-busy";
  hb.endpoints = {"198.51.100.4:51820"};
  ASSERT_TRUE(store::UpdateHeartbeat(*f.store, hb));
  auto nodes = is.ListNodes().value();
  ASSERT_EQ(nodes.size(), 2u);
  for (const auto& n : nodes) {
    // No call above passes a mesh IPv6 address, so a filled field shows that it was derived.
    EXPECT_NE(n.mesh_ipv6, "") << n.name;
    if (n.id == quiet->id) {
      // Null is required here; an empty but present list would fail.
      EXPECT_TRUE(n.endpoints.IsNull());
    } else {
      EXPECT_EQ(std::vector<std::string>(n.endpoints.begin(), n.endpoints.end()),
                std::vector<std::string>{"198.51.100.4:51820"});
    }
  }

  f.AddUser("user-ingress", "ingress@example.test", "pw-ingress-1", "[\"read\"]");
  // Puts a PIN hash straight into the row. Without it the check for an empty hash below would hold
  // even if ListUsers passed secrets through.
  f.Exec("UPDATE users SET supervisor_pin_hash = $1 WHERE id = $2",
         {std::string("$2a$04$pinhash"), std::string("user-ingress")});
  types::Team team;
  team.name = "web";
  ASSERT_TRUE(store::UserStore(*f.store).CreateTeam(team));
  // Guards against an empty list, for which the loop's checks would all pass without running.
  bool found = false;
  std::vector<types::User> users = is.ListUsers().value();
  for (const types::User& u : users) {
    EXPECT_EQ(u.password, "") << u.id;
    EXPECT_EQ(u.supervisor_pin_hash, "") << u.id;
    EXPECT_FALSE(u.mfa_enabled);
    EXPECT_EQ(u.mfa_secret, "");
    if (u.id == "user-ingress") {
      found = true;
      EXPECT_EQ(u.email, "ingress@example.test");
      EXPECT_EQ(std::vector<std::string>(u.permissions.begin(), u.permissions.end()),
                std::vector<std::string>{"read"});
    }
  }
  EXPECT_TRUE(found);
  auto teams = is.ListTeams().value();
  // Compared with the store's own count and not with a fixed number, so teams that exist
  // beforehand do not matter. The next line relies on the new team being last in the store's
  // order.
  ASSERT_EQ(teams.size(), store::UserStore(*f.store).ListTeams().size());
  EXPECT_EQ(teams.back().name, "web");
}

INSTANTIATE_TEST_SUITE_P(Modes, IngressStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgresql" : "sqlite"; });

// A history that answers from a table and records the window asked for.
class TableHistory : public store::MetricsHistoryReader {
 public:
  Result<std::vector<store::MetricDataPoint>> QueryMetrics(const Context&, std::string_view name, Time start, Time end,
                                                           const std::map<std::string, std::string>& labels) override {
    // Recorded before the failure switches, so a failing query leaves its window too.
    windows.emplace_back(start, end);
    EXPECT_TRUE(labels.empty());
    // Tested before fail, so an outage wins when both flags are set, as they are at the end of the
    // status test. The wrapped connection error is what sets this case apart from the plain
    // failure below.
    if (outage) return Fail(Wrap(store::ErrPgConnection, "history unavailable"));
    if (fail) return Fail("history unavailable");
    std::vector<store::MetricDataPoint> out;
    for (const auto& p : points) {
      // Both ends belong to the window: a point exactly at start or at end is returned.
      if (p.name == name && !p.timestamp.Before(start) && !end.Before(p.timestamp)) out.push_back(p);
    }
    return out;
  }
  std::vector<store::MetricDataPoint> points;
  std::vector<std::pair<Time, Time>> windows;
  bool fail = false;
  bool outage = false;
};

// Goes from no history through a working, an outdated and a failing one to an unreachable one, to
// show which cases give zeros and which give an error.
TEST(IngressStatusTest, LiveCountersAndTheLastTenMinutesOfBytes) {
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  auto point = [&](std::string name, Duration ago, double v, std::string type = "counter", uint64_t count = 0) {
    store::MetricDataPoint p;
    p.name = std::move(name);
    p.timestamp = now.Add(-ago);
    p.value = v;
    p.type = std::move(type);
    p.count = count;
    return p;
  };
  Context ctx;
  std::map<std::string, double> live{{"active_connections", 7.99}, {"requests_per_second", 2.9}};

  // 7.99 and 2.9 are cut to 7 and 2, not rounded; a null history leaves both byte figures at 0.
  EXPECT_EQ(*IngressStatus(ctx, live, nullptr, now), (IngressStatusSnapshot{7, 2, 0, 0, 0}));
  EXPECT_EQ(*IngressStatus(ctx, {}, nullptr, now), IngressStatusSnapshot{});

  TableHistory h;
  h.points = {point("velnor_ingress_bandwidth_in_bytes_total", Duration::Minutes(11), 999),  // outside
              point("velnor_ingress_bandwidth_in_bytes_total", Duration::Minutes(5), 1500.7),
              point("velnor_ingress_bandwidth_in_bytes_total", Duration::Minutes(1), 2500.9),
              point("velnor_ingress_bandwidth_out_bytes_total", Duration::Minutes(2), 900, "histogram", 3)};
  // Of the two incoming points in the window the newer, 2500.9, wins and is cut to 2500. The
  // outgoing histogram gives 900 / 3 = 300.
  EXPECT_EQ(*IngressStatus(ctx, live, &h, now), (IngressStatusSnapshot{7, 2, 2500, 300, 0}));
  // One query for each direction, both over the same ten minutes.
  ASSERT_EQ(h.windows.size(), 2u);
  EXPECT_EQ(h.windows[0], std::make_pair(now.Add(-Duration::Minutes(10)), now));

  TableHistory old;
  old.points = {point("velnor_ingress_bandwidth_in_bytes_total", Duration::Minutes(20), 999)};
  // The only point is 20 minutes old, so the query succeeds with no points and the figure stays 0.
  EXPECT_EQ(*IngressStatus(ctx, {}, &old, now), IngressStatusSnapshot{});
  TableHistory down;
  down.fail = true;
  down.points = h.points;
  // A plain query failure costs only the byte figures; the live ones are still shown.
  EXPECT_EQ(*IngressStatus(ctx, live, &down, now), (IngressStatusSnapshot{7, 2, 0, 0, 0}));
  // A history whose database cannot be reached shows no zeros.
  down.outage = true;
  auto unreachable = IngressStatus(ctx, live, &down, now);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(types::IsStoreUnavailable(unreachable.error()));
}

class FixedLive : public IngressLiveView {
 public:
  // Leaves out active_connections on purpose, so the handler's answer must show 0 for it and 4 for
  // the 4.5 requests.
  std::map<std::string, double> IngressDetails(const Context&) override { return {{"requests_per_second", 4.5}}; }
};

TEST(IngressWiringTest, ScopeTestOnStaticTokensAndStatusThroughTheHandler) {
  HandlerServices s;
  s.ingress_live = std::make_shared<FixedLive>();
  testing::APIFixture f(false, s);
  // The second argument gives the token static-read the scope read, which the cases below rely on.
  Handler& h = f.Build("static-admin", "read:static-read");
  struct Case {
    std::string header, cookie, scope;
    bool want;
  };
  // Covers a token in the header and in the session cookie, a token with too little scope, a
  // scheme in lower case, which is refused, a request without credentials and an unknown token.
  for (const Case& c : std::vector<Case>{
           {"Bearer static-admin", "", "admin", true},
           {"Bearer static-read", "", "admin", false},
           {"Bearer static-read", "", "read", true},
           {"bearer static-admin", "", "admin", false},
           {"", "static-admin", "admin", true},
           {"", "", "admin", false},
           {"Bearer not-configured", "", "read", false},
       }) {
    auto r = testing::APIFixture::Req("GET", "/v1/agent/ingress/services");
    // Set only when the case has a value, so a blank case sends no header at all instead of an
    // empty one.
    if (!c.header.empty()) r.header.Set("Authorization", c.header);
    if (!c.cookie.empty()) r.header.Set("Cookie", "velnor_session=" + c.cookie);
    EXPECT_EQ(h.ingressHasScope(r, c.scope), c.want) << c.header << "|" << c.cookie << "|" << c.scope;
  }

  Context ctx;
  EXPECT_EQ(*h.ingressStatus(ctx), (IngressStatusSnapshot{0, 4, 0, 0, 0}));
  // A history set after construction is read from the next call on.
  TableHistory hist;
  store::MetricDataPoint p;
  p.name = "velnor_ingress_bandwidth_out_bytes_total";
  // Three minutes back on the fixture's clock lies inside the ten-minute window; a time from the
  // real clock might not.
  p.timestamp = f.clock.Now().UTC().Add(-Duration::Minutes(3));
  p.value = 4096;
  hist.points = {p};
  h.SetMonitoringHistory(&hist);
  EXPECT_EQ(*h.ingressStatus(ctx), (IngressStatusSnapshot{0, 4, 0, 4096, 0}));
  // The handler was given a bare pointer to hist, which is destroyed at the end of this test
  // before the fixture is, so the pointer is taken back first.
  h.SetMonitoringHistory(nullptr);
}

}  // namespace
}  // namespace velnor::api
