// Relay status by heartbeat age, the choice of relays for a node, the
// rebalancer's moves and the health checker's transitions.
#include "relays/health.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "relays/relays_test_util.h"

namespace velnor::relays {
namespace {

using testing::MemoryStore;

const Time kNow = Time::Date(2026, 3, 1, 12, 0, 0);

// A relay last seen at kNow, so its status depends on how far a test moves the clock. The address
// is built from r.id because the parameter has already been moved from.
types::Relay R(std::string id, int64_t conns, int64_t max, bool healthy = true, std::string region = "eu") {
  types::Relay r;
  r.id = std::move(id);
  r.public_addr = r.id + ".example:4243";
  r.connections = conns;
  r.max_connections = max;
  r.healthy = healthy;
  r.region = std::move(region);
  r.last_seen = kNow;
  return r;
}

TEST(RelayStatusTest, ByAgeOfLastHeartbeat) {
  struct Case {
    int64_t age_sec;
    std::string want;
  } cases[] = {{0, "healthy"}, {89, "healthy"}, {90, "degraded"}, {299, "degraded"}, {300, "offline"}, {3600, "offline"}};
  for (const auto& c : cases) {
    types::Relay r;
    r.last_seen = kNow.Add(-Duration::Seconds(c.age_sec));
    EXPECT_EQ(RelayStatus(r, kNow), c.want) << c.age_sec;
  }
  // A default relay has a zero last_seen, which must not be read as a very old heartbeat.
  EXPECT_EQ(RelayStatus(types::Relay{}, kNow), "unknown");
}

TEST(AssignTest, UsableRelaysByLoadThenIDAndTheGivenPrimary) {
  // A at 0.5, B at 0.2, C unhealthy, D without capacity, E pending deletion,
  // F and G of equal load.
  std::vector<types::Relay> all = {R("a", 50, 100), R("b", 20, 100), R("c", 0, 100, false), R("d", 0, 0),
                                   R("e", 0, 100),  R("f", 30, 100), R("g", 3, 10)};
  auto usable = UsableRelays(all, [](const std::string& id) { return id == "e"; });
  std::vector<std::string> ids;
  for (const auto& r : usable) ids.push_back(r.id);
  // Loads are 0.2, 0.3, 0.3 and 0.5. F and G tie at 30 of 100 and 3 of 10, so they keep their
  // order in the input.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "f", "g", "a"}));

  auto fresh = AssignRelays(usable, std::nullopt);
  EXPECT_EQ(fresh.primary.id, "b");
  ASSERT_EQ(fresh.backups.size(), 3u);
  EXPECT_EQ(fresh.backups[0].id, "f");

  // D has no capacity and isn't in the usable list, yet stays primary; nothing is left out of the
  // backups, so all four remain.
  auto kept = AssignRelays(usable, R("d", 0, 0));
  EXPECT_EQ(kept.primary.id, "d");
  EXPECT_EQ(kept.backups.size(), 4u);

  // With neither a primary nor usable relays, the primary stays a default relay with an empty id.
  auto none = AssignRelays({}, std::nullopt);
  EXPECT_EQ(none.primary.id, "");
  EXPECT_FALSE(none.backups.IsNull());
  EXPECT_TRUE(none.backups.empty());
}

// Numbers are padded to four digits so that string order equals numeric order, which the check for
// the first moved node relies on.
std::vector<std::string> Nodes(int n, std::string prefix = "node-") {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(fmt::format("{}{:04d}", prefix, i));
  return out;
}

// The threshold at capacity 1000 is 800. At 900 connections the excess is 100, which caps the move
// for 150 nodes but not for 50; the unhealthy source has no such cap.
TEST(RebalancerTest, OverloadedAndUnhealthySourcesMoveToTheLeastLoadedOfTheirRegion) {
  struct Case {
    std::string name;
    types::Relay source;
    int nodes;
    size_t moved;
  } cases[] = {
      {"900 of 1000 with 150 nodes", R("src", 900, 1000), 150, 100},
      {"900 of 1000 with 50 nodes", R("src", 900, 1000), 50, 50},
      {"800 of 1000 is not overloaded", R("src", 800, 1000), 150, 0},
      {"unhealthy moves all", R("src", 10, 1000, false), 30, 30},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->relays["src"] = c.source;
    store->relays["t1"] = R("t1", 500, 1000);
    store->relays["t2"] = R("t2", 100, 1000);
    // Has the lowest load of all but lies in another region, so choosing by load alone would send
    // the nodes here and fail the test.
    store->relays["other"] = R("other", 0, 1000, true, "us");
    for (const auto& n : Nodes(c.nodes)) store->agents[n] = "src";
    Rebalancer rb(store, nullptr);
    rb.Rebalance();
    auto cmds = store->commands["src"];
    ASSERT_EQ(cmds.size(), c.moved) << c.name;
    // t2 at 10 % must win over t1 at 50 %.
    EXPECT_EQ(store->ListAgentsOnRelay("t2")->size(), c.moved) << c.name;
    EXPECT_EQ(store->ListAgentsOnRelay("src")->size(), static_cast<size_t>(c.nodes) - c.moved) << c.name;
    if (c.moved > 0) {
      EXPECT_EQ(cmds[0].type, "redirect");
      EXPECT_EQ(cmds[0].agent_id, "node-0000") << "in ascending node id";
      EXPECT_EQ(cmds[0].target, "t2.example:4243");
    }
  }
}

TEST(RebalancerTest, RegionsPendingDeletionAndRaisedLoads) {
  auto store = std::make_shared<MemoryStore>();
  // No healthy relay in "ap": its nodes stay.
  store->relays["ap"] = R("ap", 0, 100, false, "ap");
  // With load 0 in the same region, this relay would be as good a target as t1 if pending deletion
  // weren't considered.
  store->relays["eu-pending"] = R("eu-pending", 0, 1000);
  store->pending.insert("eu-pending");
  // Without capacity a relay is neither overloaded nor a possible target.
  store->relays["eu-zero"] = R("eu-zero", 0, 0);
  store->relays["s1"] = R("s1", 95, 100);  // 15 over
  store->relays["s2"] = R("s2", 95, 100);
  store->relays["t1"] = R("t1", 0, 100);
  store->relays["t2"] = R("t2", 10, 100);
  store->agents["ap-node"] = "ap";
  store->agents["pending-node"] = "eu-pending";
  // Exactly the excess over the threshold, 95 - 80 = 15, so each source gives up all its nodes.
  for (const auto& n : Nodes(15, "s1-")) store->agents[n] = "s1";
  for (const auto& n : Nodes(15, "s2-")) store->agents[n] = "s2";
  Rebalancer rb(store, nullptr);
  rb.Rebalance();
  EXPECT_EQ(store->agents["ap-node"], "ap");
  EXPECT_EQ(store->agents["pending-node"], "eu-pending") << "never a source";
  EXPECT_TRUE(store->ListAgentsOnRelay("eu-zero")->empty());
  // s1's 15 went to t1 (load 0); t1 at 15 % is then above t2's 10 %.
  EXPECT_EQ(store->ListAgentsOnRelay("t1")->size(), 15u);
  // If the raised load of t1 weren't taken into account, the second source would pick t1 as well
  // and leave t2 empty.
  EXPECT_EQ(store->ListAgentsOnRelay("t2")->size(), 15u);
  // Still just its own node, so nothing was moved onto it either.
  EXPECT_TRUE(store->ListAgentsOnRelay("eu-pending")->size() == 1);
}

// Time stands still until a test assigns now, so heartbeat ages are exact.
class ManualClock : public Clock {
 public:
  Time Now() const override { return now; }
  Time now = kNow;
};

TEST(HealthCheckerTest, FlagFollowsStatusAndOfflineStartsOneRebalance) {
  auto store = std::make_shared<MemoryStore>();
  // Declared before the rebalancer and the checker, which keep a pointer to it, so it is destroyed
  // after them.
  ManualClock clock;
  types::Relay r = R("r1", 0, 100);
  store->relays["r1"] = r;
  store->relays["spare"] = R("spare", 0, 100);
  store->agents["n1"] = "r1";
  auto rb = std::make_shared<Rebalancer>(store, nullptr, &clock);
  HealthChecker hc(store, nullptr, rb, &clock);

  // Runs one check at kNow plus sec. The spare's heartbeat is renewed each time so that only r1
  // ages and the spare stays a valid target. Drain waits for a rebalance the check may have
  // requested, so the expectations see its result.
  auto at_age = [&](int64_t sec) {
    clock.now = kNow.Add(Duration::Seconds(sec));
    store->relays["spare"].last_seen = clock.now;
    hc.CheckHealth();
    rb->Drain();
  };
  at_age(10);
  EXPECT_TRUE(store->relays["r1"].healthy);
  EXPECT_EQ(rb->completed(), 0);
  at_age(120);  // degraded: flag cleared, no rebalance
  EXPECT_FALSE(store->relays["r1"].healthy);
  EXPECT_EQ(rb->completed(), 0);
  EXPECT_EQ(store->agents["n1"], "r1");
  // The flag was already cleared at 120 s, so the rebalance finds r1 unhealthy and the spare as
  // its only candidate in the region.
  at_age(400);  // offline: one rebalance, which moves the node
  EXPECT_EQ(rb->completed(), 1);
  EXPECT_EQ(store->agents["n1"], "spare");
  at_age(800);  // still offline: none more
  EXPECT_EQ(rb->completed(), 1);

  // Back, then offline again: a new rebalance.
  store->relays["r1"].last_seen = kNow.Add(Duration::Seconds(900));
  // The age is 0 again, so the flag is set and the remembered status leaves offline, which makes
  // the next offline check a new transition.
  at_age(900);
  EXPECT_TRUE(store->relays["r1"].healthy);
  // Age 400 s, going straight from healthy to offline without a degraded check between. The pass
  // is counted although r1 has no nodes left to move.
  at_age(1300);
  EXPECT_EQ(rb->completed(), 2);
}

// A new checker remembers no status, so a relay already offline is treated as newly offline: its
// flag, stored as true, is cleared and one rebalance is requested.
TEST(HealthCheckerTest, AfterARestartAnOfflineRelayRebalancesOnce) {
  auto store = std::make_shared<MemoryStore>();
  ManualClock clock;
  types::Relay r = R("r1", 0, 100);
  r.last_seen = kNow.Add(-Duration::Hours(1));
  store->relays["r1"] = r;
  auto rb = std::make_shared<Rebalancer>(store, nullptr, &clock);
  HealthChecker hc(store, nullptr, rb, &clock);
  hc.CheckHealth();
  rb->Drain();
  EXPECT_FALSE(store->relays["r1"].healthy);
  EXPECT_EQ(rb->completed(), 1);
  // The second check finds offline remembered, so it requests nothing and the count stays at 1.
  hc.CheckHealth();
  rb->Drain();
  EXPECT_EQ(rb->completed(), 1);
}

}  // namespace
}  // namespace velnor::relays
