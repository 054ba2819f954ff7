// The API object's janitors, paced by manual tickers: their periods, one
// run per tick and none before, the trust refresh they drive, and the end
// at Close. Also the access-rule test of the direct-pair check.
#include <gtest/gtest.h>

#include <atomic>

#include "api/api_test_util.h"
#include "relays/relays_test_util.h"
#include "auth/device_auth.h"
#include "meshca/ca_records.h"
#include "store/parts/users_store.h"

namespace velnor::api {
namespace {

using testing::APIFixture;

class CountingDeviceAuth : public DeviceAuthorizations {
 public:
  void Cleanup() override { runs++; }
  std::atomic<int> runs{0};
};
class CountingExitRoutes : public ExitRoutePolicy {
 public:
  bool ReconcileDefaultExitRoutePolicy() override {
    runs++;
    return false;
  }
  std::atomic<int> runs{0};
};
class FixedRules : public AccessRules {
 public:
  std::optional<std::vector<types::ACLRule>> ListACLs() override { return rules; }
  std::optional<std::vector<types::ACLRule>> rules;
};

// A janitor's view of a manual ticker the test keeps: the janitor drops its
// ticker when it ends.
class SharedTicker : public metrics::Ticker {
 public:
  explicit SharedTicker(std::shared_ptr<metrics::ManualTicker> t) : t_(std::move(t)) {}
  bool Wait(const Context& ctx) override { return t_->Wait(ctx); }

 private:
  std::shared_ptr<metrics::ManualTicker> t_;
};

struct Tickers {
  std::mutex mu;
  std::vector<Duration> periods;
  std::vector<std::shared_ptr<metrics::ManualTicker>> tickers;
  JanitorTickerFactory Factory() {
    return [this](Duration period) -> std::unique_ptr<metrics::Ticker> {
      auto t = std::make_shared<metrics::ManualTicker>();
      std::lock_guard lock(mu);
      periods.push_back(period);
      tickers.push_back(t);
      return std::make_unique<SharedTicker>(t);
    };
  }
  // One tick of janitor i, and back in its wait: the task has run.
  void Run(size_t i) {
    int64_t before = tickers[i]->waits();
    tickers[i]->Tick();
    tickers[i]->AwaitWaits(before + 1);
  }
};

class JanitorsTest : public ::testing::Test {
 protected:
  JanitorsTest() : f_(false, Services(), /*with_ca=*/true) {}
  HandlerServices Services() {
    HandlerServices s;
    s.device_auth = device_;
    s.exit_routes = exits_;
    s.access_rules = rules_;
    s.janitor_tickers = tickers_.Factory();
    s.relay_store = relay_store_;
    s.relay_health_tickers = relay_tickers_.Factory();
    return s;
  }
  std::shared_ptr<CountingDeviceAuth> device_ = std::make_shared<CountingDeviceAuth>();
  std::shared_ptr<CountingExitRoutes> exits_ = std::make_shared<CountingExitRoutes>();
  std::shared_ptr<FixedRules> rules_ = std::make_shared<FixedRules>();
  std::shared_ptr<relays::testing::MemoryStore> relay_store_ = std::make_shared<relays::testing::MemoryStore>();
  Tickers tickers_;
  Tickers relay_tickers_;
  APIFixture f_;
};

TEST_F(JanitorsTest, EachTickRunsItsTaskOnceUntilClose) {
  Handler& h = f_.Build();
  ASSERT_EQ(tickers_.periods, (std::vector<Duration>{Duration::Minutes(5), Duration::Seconds(30),
                                                     Duration::Seconds(30)}));
  // Nothing runs before the first tick (a full period after start).
  for (auto& t : tickers_.tickers) t->AwaitWaits(1);
  EXPECT_EQ(device_->runs, 0);
  EXPECT_EQ(exits_->runs, 0);

  tickers_.Run(0);
  EXPECT_EQ(device_->runs, 1);
  EXPECT_EQ(exits_->runs, 0);
  tickers_.Run(1);
  tickers_.Run(1);
  EXPECT_EQ(exits_->runs, 2);
  EXPECT_EQ(device_->runs, 1);

  // The trust janitor refreshes the registry: a window opened after
  // construction shows in the registry only after its tick.
  auto records = std::dynamic_pointer_cast<meshca::CARecords>(f_.store->hooks().ca);
  ASSERT_TRUE(records);
  ASSERT_TRUE(records->SetTrustRemediationUntil(*f_.store, f_.clock.Now().Add(Duration::Hours(1))));
  EXPECT_EQ(h.trustHealth().registry().Snapshot().trust_remediation_until, "");
  tickers_.Run(2);
  EXPECT_NE(h.trustHealth().registry().Snapshot().trust_remediation_until, "");

  // After Close every janitor ends; a tick then runs nothing.
  h.Close();
  for (auto& t : tickers_.tickers) t->Tick();
  f_.handler.reset();  // joins the janitor threads
  EXPECT_EQ(device_->runs, 1);
  EXPECT_EQ(exits_->runs, 2);
}

// The relay health checker runs from the relay step on, paced like the
// janitors and ended by the same stop signal: each of its ticks is one
// check, which keeps the relay's health flag in step with its heartbeats.
TEST_F(JanitorsTest, RelayHealthChecksEachTickUntilClose) {
  types::Relay r;
  r.id = "relay-1";
  r.healthy = true;  // never seen: "unknown", which clears it
  relay_store_->relays[r.id] = r;
  auto healthy = [&] {
    std::lock_guard l(relay_store_->mu);
    return relay_store_->relays["relay-1"].healthy;
  };
  auto seen_now = [&] {
    std::lock_guard l(relay_store_->mu);
    relay_store_->relays["relay-1"].last_seen = f_.clock.Now();
  };
  Handler& h = f_.Build();
  ASSERT_EQ(relay_tickers_.periods, std::vector<Duration>{Duration::Seconds(30)});
  relay_tickers_.tickers[0]->AwaitWaits(1);
  EXPECT_TRUE(healthy());
  relay_tickers_.Run(0);
  EXPECT_FALSE(healthy());
  seen_now();
  // The janitors' ticks do not drive it.
  tickers_.Run(1);
  EXPECT_FALSE(healthy());
  relay_tickers_.Run(0);
  EXPECT_TRUE(healthy());
  h.Close();
  {
    std::lock_guard l(relay_store_->mu);
    relay_store_->relays["relay-1"].last_seen = Time();
  }
  relay_tickers_.tickers[0]->Tick();
  f_.handler.reset();
  EXPECT_TRUE(healthy());
}

TEST_F(JanitorsTest, PairRelationshipThroughTeamsAndEnabledRules) {
  Handler& h = f_.Build();
  // Without a rule store every pair counts as related.
  EXPECT_TRUE(h.trustPairHasPolicyRelationship("node-a", "node-b"));

  store::UserStore users(*f_.store);
  auto team = [&](std::string name, std::vector<std::string> peers) {
    types::Team t;
    t.name = std::move(name);
    t.peer_ids.assign(peers.begin(), peers.end());
    auto made = users.CreateTeam(t);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? made->id : std::string();
  };
  std::string ta = team("team-a", {"node-a"});
  std::string tb = team("team-b", {"node-b"});
  std::string tab = team("team-ab", {"node-a", "node-b"});
  auto rule = [](std::string src, std::string dst, bool enabled, bool bidi) {
    types::ACLRule r;
    r.source_groups.push_back(std::move(src));
    r.dest_groups.push_back(std::move(dst));
    r.enabled = enabled;
    r.bidirectional = bidi;
    r.action = "deny";  // any action relates the pair
    return r;
  };
  struct Case {
    const char* name;
    std::vector<types::ACLRule> rules;
    const char* a;
    const char* b;
    bool related;
  } cases[] = {
      {"no rules", {}, "node-a", "node-b", false},
      {"a to b", {rule(ta, tb, true, false)}, "node-a", "node-b", true},
      {"disabled", {rule(ta, tb, false, true)}, "node-a", "node-b", false},
      {"b to a one way", {rule(tb, ta, true, false)}, "node-a", "node-b", false},
      {"b to a both ways", {rule(tb, ta, true, true)}, "node-a", "node-b", true},
      {"same team, no self rule", {rule(ta, tb, true, false)}, "node-a", "node-a", false},
      {"same team, self rule", {rule(tab, tab, true, false)}, "node-a", "node-b", true},
      {"node in no team", {rule(ta, tb, true, true)}, "node-a", "node-c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules_->rules = c.rules;
    EXPECT_EQ(h.trustPairHasPolicyRelationship(c.a, c.b), c.related);
  }
}

// With nothing handed in, the device-auth janitor sweeps the
// authentication service's own device requests, by the injected clock.
class DeviceJanitorTest : public ::testing::Test {
 protected:
  DeviceJanitorTest() : f_(false, Services()) {}
  HandlerServices Services() {
    HandlerServices s;
    s.janitor_tickers = tickers_.Factory();
    return s;
  }
  Tickers tickers_;
  APIFixture f_;
};

TEST_F(DeviceJanitorTest, EachTickDropsTheExpiredRequests) {
  Handler& h = f_.Build();
  for (auto& t : tickers_.tickers) t->AwaitWaits(1);
  auth::DeviceAuthStore& devices = h.auth_service().device_auth();
  ASSERT_TRUE(devices.CreateRequest("laptop", "", "linux", "", "192.0.2.1"));
  f_.clock.Advance(auth::kDeviceCodeTTL - Duration::Seconds(1));
  ASSERT_TRUE(devices.CreateRequest("phone", "", "linux", "", "192.0.2.2"));
  f_.clock.Advance(Duration::Seconds(2));  // the laptop's request has expired
  ASSERT_EQ(devices.Size(), 2u);
  tickers_.Run(0);
  EXPECT_EQ(devices.Size(), 1u);
  ASSERT_EQ(devices.Pending().size(), 1u);
  EXPECT_EQ(devices.Pending()[0].node_name, "phone");
  f_.clock.Advance(auth::kDeviceCodeTTL);
  tickers_.Run(0);
  EXPECT_EQ(devices.Size(), 0u);
}

}  // namespace
}  // namespace velnor::api
