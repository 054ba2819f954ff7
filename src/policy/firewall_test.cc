// Firewall rule validation (both stages), bans and remediation orders.
#include "policy/firewall.h"

#include <gtest/gtest.h>

#include "policy/policy_test_util.h"
#include "types/addressing.h"

namespace velnor::policy {
namespace {

using Strings = std::vector<std::string>;

types::FirewallRuleRequest Req(std::function<void(types::FirewallRuleRequest&)> edit) {
  types::FirewallRuleRequest r;
  r.name = "ssh";
  r.direction = "inbound";
  r.action = "allow";
  r.protocol = "tcp";
  r.ports = "22";
  edit(r);
  return r;
}

// What the create route answers: the request check, then the rule check.
std::string Check(const types::FirewallRuleRequest& req) {
  if (auto errs = req.Validate()) return errs->Error();
  auto rule = ValidateFirewallRule(req);
  return rule ? "" : rule.error().message();
}

TEST(FirewallValidationTest, BothStages) {
  struct {
    std::string name;
    std::function<void(types::FirewallRuleRequest&)> edit;
    std::string error;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"capital direction", [](auto& r) { r.direction = "Inbound"; },
       "validation failed: direction: must be one of: inbound, outbound, both"},
      {"no name", [](auto& r) { r.name = " "; }, "validation failed: name: is required"},
      {"any with ports", [](auto& r) { r.protocol = "any"; }, "validation failed: ports: must be empty for icmp and all-protocol rules"},
      {"reversed range", [](auto& r) { r.ports = "90-80"; },
       "validation failed: ports: invalid port range (e.g., 80, 8000-9000, 80,443)"},
      {"port with trailing letters", [](auto& r) { r.ports = "80abc"; }, "invalid port: 80abc"},
      {"port with a command after it", [](auto& r) { r.ports = "22, 443;reboot"; }, "invalid port: 443;reboot"},
      {"range end with trailing text", [](auto& r) { r.ports = "80-90x"; }, "invalid port range end: 80-90x"},
      {"range start with trailing text", [](auto& r) { r.ports = "80x-90"; }, "invalid port range start: 80x-90"},
      {"signed port", [](auto& r) { r.ports = "+8080"; },
       "validation failed: ports: invalid port range (e.g., 80, 8000-9000, 80,443)"},
      {"priority 0", [](auto& r) { r.priority = 0; }, "validation failed: priority: must be between 1 and 65535"},
      {"mapped source", [](auto& r) { r.source = "::ffff:10.0.0.1"; },
       "IPv4-mapped IPv6 addresses are not allowed: ::ffff:10.0.0.1 (use plain IPv4 instead)"},
      {"mapped block", [](auto& r) { r.destination = "::FFFF:10.0.0.0/104"; },
       "IPv4-mapped IPv6 addresses are not allowed: ::FFFF:10.0.0.0/104 (use plain IPv4 instead)"},
      {"broad IPv4 block", [](auto& r) { r.source = "10.0.0.0/7"; },
       "IPv4 CIDR prefix length /7 is too broad (minimum /8)"},
      {"broad IPv6 block", [](auto& r) { r.source = "2001:db8::/15"; },
       "IPv6 CIDR prefix length /15 is too broad (minimum /16)"},
      {"host bits allowed", [](auto& r) { r.source = "10.1.2.3/8"; }, ""},
      {"catch-alls", [](auto& r) { r.source = "0.0.0.0/0"; r.destination = "any"; }, ""},
      {"ANY in capitals", [](auto& r) { r.source = "ANY"; }, "invalid address: ANY"},
      {"not an address", [](auto& r) { r.destination = "host.example"; }, "invalid address: host.example"},
      {"blank interface and drop", [](auto& r) { r.action = "drop"; r.interface = " eth0 "; }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(Req(c.edit)), c.error) << c.name;
}

TEST(FirewallValidationTest, RuleCheckAloneAndDefaults) {
  // Requests the first stage lets by, as an update would send them.
  types::FirewallRuleRequest bare;
  bare.name = " web ";
  auto r = ValidateFirewallRule(bare);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->direction, "inbound");
  EXPECT_EQ(r->action, "allow");
  EXPECT_EQ(r->protocol, "tcp");
  EXPECT_EQ(r->priority, 100);
  EXPECT_TRUE(r->enabled);
  struct {
    std::function<void(types::FirewallRuleRequest&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& x) { x.protocol = "ANY"; }, ""},
      {[](auto& x) { x.protocol = "any"; x.ports = "80"; }, "ports are not valid for protocol all"},
      {[](auto& x) { x.direction = "sideways"; }, "direction is invalid, must be inbound, outbound, or both"},
      {[](auto& x) { x.protocol = "sctp"; }, "protocol is invalid"},
      {[](auto& x) { x.action = "reject"; }, "action is invalid"},
      {[](auto& x) { x.priority = 70000; }, "priority is invalid"},
      {[](auto& x) { x.ports = "80abc"; }, "invalid port: 80abc"},
      {[](auto& x) { x.ports = "+80, 8000-9000"; }, ""},
      {[](auto& x) { x.ports = "0-80"; }, "invalid port range start: 0-80"},
      {[](auto& x) { x.ports = "90 - 80"; }, "invalid port range end: 90 - 80"},
      {[](auto& x) { x.ports = "80-90-100"; }, "invalid port range end: 80-90-100"},
  };
  for (const auto& c : cases) {
    types::FirewallRuleRequest req = bare;
    c.edit(req);
    auto got = ValidateFirewallRule(req);
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
  }
  types::FirewallRuleRequest any = bare;
  any.protocol = "Any";
  EXPECT_EQ(ValidateFirewallRule(any)->protocol, "all");
}

TEST(FirewallAddressTest, ProtectedAndMesh) {
  struct {
    std::string ip;
    bool protected_;
    bool mesh;
  } cases[] = {
      {"10.1.2.3", true, false},   {"127.0.0.1", true, false},     {"100.64.0.5", true, true},
      {"fe80::1", true, false},    {"::ffff:192.168.1.1", true, false}, {"0.0.0.0", true, false},
      {"::", true, false},         {"224.0.0.9", true, false},     {"ff05::2", true, false},
      {"fd76:656c:6e6f::7", true, true}, {"203.0.113.9", false, false}, {"2001:db8::1", false, false},
      {"255.255.255.255", true, false}, {"::ffff:255.255.255.255", true, false}, {"255.255.255.254", false, false},
  };
  for (const auto& c : cases) {
    auto ip = types::IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(IsProtectedAddress(*ip), c.protected_) << c.ip;
    EXPECT_EQ(types::IsMeshAddress(*ip), c.mesh) << c.ip;
  }
}

class NoFirewallRules : public FirewallStore {
 public:
  Result<types::FirewallRule> CreateFirewallRule(const types::FirewallRule&) override { return Fail(ErrStoreFailure); }
  Result<bool> DeleteFirewallRule(std::string_view) override { return false; }
  Result<Time> FirewallUpdatedAt() override { return Time(); }
  Result<std::optional<types::FirewallRule>> GetFirewallRule(std::string_view) override { return std::nullopt; }
  Result<std::vector<types::FirewallRule>> ListEnabledFirewallRules() override { return std::vector<types::FirewallRule>{}; }
  Result<std::vector<types::FirewallRule>> ListFirewallRules() override { return std::vector<types::FirewallRule>{}; }
  Result<std::optional<types::FirewallRule>> UpdateFirewallRule(std::string_view, const types::FirewallRule&) override {
    return std::nullopt;
  }
};

struct Recorded {
  std::string type, severity, actor, resource, detail;
};

class BansTest : public ::testing::Test {
 protected:
  std::shared_ptr<FirewallService> Make(bool with_bans = true, FirewallServiceOptions o = {}) {
    o.store = std::make_shared<NoFirewallRules>();
    if (with_bans) o.bans = bans;
    o.quarantine = quarantine;
    o.events = [this](std::string_view t, std::string_view s, std::string_view a, std::string_view r,
                      std::string_view d) {
      events.push_back({std::string(t), std::string(s), std::string(a), std::string(r), std::string(d)});
    };
    o.nodes = [](std::string_view id) -> Result<std::optional<types::Node>> {
      if (id != "node-7") return std::optional<types::Node>();
      types::Node n;
      n.id = "node-7";
      n.mesh_ip = "100.64.0.7";
      n.mesh_ipv6 = "fd76:656c:6e6f::7";
      return std::optional<types::Node>(n);
    };
    o.clock = &clock;
    auto s = FirewallService::New(std::move(o));
    EXPECT_TRUE(s);
    return *s;
  }
  types::RemediationRequest Order(std::string action, std::string ip, std::string peer, int64_t seconds = 0) {
    types::RemediationRequest r;
    r.action = std::move(action);
    r.subject.ip = std::move(ip);
    r.subject.peer_id = std::move(peer);
    r.duration_seconds = seconds;
    r.reason = "port scan";
    r.correlation_id = "inc-1";
    return r;
  }
  Duration Contained(const std::string& peer) {
    for (const auto& q : quarantine->Snapshot(clock.Now())) {
      if (q.peer_id == peer) return q.expires_at.Sub(q.created_at);
    }
    return Duration();
  }

  FakeClock clock{Time::Date(2026, 3, 1, 12)};
  std::shared_ptr<testing::RecordingBanManager> bans = std::make_shared<testing::RecordingBanManager>();
  std::shared_ptr<testing::MemoryQuarantine> quarantine = std::make_shared<testing::MemoryQuarantine>();
  std::vector<Recorded> events;
};

TEST(FirewallServiceTest, NeedsAStore) {
  auto s = FirewallService::New({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "firewall: store is nil");
}

TEST_F(BansTest, AddBanChecksAndDefaults) {
  auto s = Make();
  struct {
    std::string ip;
    std::string error;
  } refused[] = {
      {"", "ip is required"},
      {"nope", "invalid IP address: nope"},
      {"10.1.2.3", "refusing to ban protected/internal address: 10.1.2.3"},
      {"127.0.0.1", "refusing to ban protected/internal address: 127.0.0.1"},
      {"100.64.0.5", "refusing to ban protected/internal address: 100.64.0.5"},
      {"fe80::1", "refusing to ban protected/internal address: fe80::1"},
      {"::ffff:192.168.1.1", "refusing to ban protected/internal address: 192.168.1.1"},
  };
  for (const auto& c : refused) {
    Status st = s->AddBan({c.ip, 0, ""}, "user-1");
    ASSERT_FALSE(st) << c.ip;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(bans->added.empty());
  ASSERT_TRUE(s->AddBan({" 2001:DB8::1 ", 0, ""}, ""));
  ASSERT_EQ(bans->added.size(), 1u);
  EXPECT_EQ(bans->added[0].address, "2001:db8::1");
  EXPECT_EQ(bans->added[0].duration, Duration::Seconds(600));
  EXPECT_EQ(bans->added[0].label, "manual");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "firewall.ban_added");
  EXPECT_EQ(events[0].severity, "warning");
  EXPECT_EQ(events[0].actor, "system");
  EXPECT_EQ(events[0].resource, "2001:db8::1");

  // The manager's failure is returned and nothing is recorded.
  bans->fail = "nft: set f2b_bans missing";
  Status failed = s->AddBan({"203.0.113.9", 60, "abuse"}, "user-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "nft: set f2b_bans missing");
  EXPECT_EQ(events.size(), 1u);
  auto failed_list = s->ListBans();
  EXPECT_TRUE(failed_list.empty()) << "a failed listing reads as none";
  EXPECT_FALSE(failed_list.IsNull()) << "an empty list, as without a manager";
}

// Ban sets that are empty or missing answer no list at all: JSON null.
TEST_F(BansTest, EmptyBanSetsListAsNull) {
  auto s = Make();
  EXPECT_EQ(json::Encode(s->ListBans()).value_or(""), "null");
  ASSERT_TRUE(s->AddBan({"203.0.113.9", 0, ""}, ""));
  auto one = s->ListBans();
  EXPECT_FALSE(one.IsNull());
  EXPECT_EQ(one.size(), 1u);
}

// The host's own public addresses are as protected as its private ones; a
// listing that fails protects nothing more but refuses no other ban.
TEST_F(BansTest, TheHostsOwnAddressesAreNeverBanned) {
  FirewallServiceOptions o;
  bool listing_fails = false;
  o.host_addresses = [&]() -> Result<std::vector<types::IP>> {
    if (listing_fails) return Fail("getifaddrs: no");
    return std::vector<types::IP>{*types::IP::Parse("198.51.100.4"), *types::IP::Parse("2001:db8::4"),
                                  *types::IP::Parse("10.0.0.4")};
  };
  auto s = Make(true, std::move(o));
  for (const char* ip : {"198.51.100.4", "::ffff:198.51.100.4", "2001:DB8::4", "255.255.255.255"}) {
    Status st = s->AddBan({ip, 60, ""}, "user-1");
    ASSERT_FALSE(st) << ip;
    EXPECT_TRUE(st.error().message().starts_with("refusing to ban protected/internal address: ")) << ip;
  }
  EXPECT_TRUE(bans->added.empty());
  ASSERT_TRUE(s->AddBan({"198.51.100.5", 60, ""}, "user-1"));
  // A remediation order takes the same road.
  EXPECT_FALSE(s->ExecuteRemediation(Order("ban_ip", "198.51.100.4", ""), "waf"));
  listing_fails = true;
  ASSERT_TRUE(s->AddBan({"198.51.100.4", 60, ""}, "user-1"));
  EXPECT_EQ(bans->added.size(), 2u);
}

// Counts from the client become durations without overflow: past the
// longest duration they hold there.
TEST_F(BansTest, OutsideDurationsSaturate) {
  auto s = Make();
  constexpr int64_t kLimit = INT64_MAX / 1000000000;
  struct {
    int64_t seconds;
    Duration want;
  } cases[] = {
      {0, Duration::Seconds(600)},
      {-1, Duration::Seconds(600)},
      {INT64_MIN, Duration::Seconds(600)},
      {1, Duration::Seconds(1)},
      {5400, Duration::Seconds(5400)},
      {kLimit, Duration::Seconds(kLimit)},
      {kLimit + 1, Duration::Max()},
      {INT64_MAX, Duration::Max()},
  };
  for (const auto& c : cases) {
    bans->added.clear();
    ASSERT_TRUE(s->AddBan({"203.0.113.9", c.seconds, ""}, "")) << c.seconds;
    ASSERT_EQ(bans->added.size(), 1u);
    EXPECT_EQ(bans->added[0].duration, c.want) << c.seconds;
    // The same count in a containment order.
    ASSERT_TRUE(s->ExecuteRemediation(Order("quarantine_peer", "", "node-7", c.seconds), "")) << c.seconds;
    EXPECT_EQ(Contained("node-7"), c.seconds > 0 ? c.want : Duration::Seconds(1800)) << c.seconds;
  }
}

TEST_F(BansTest, WithoutABanManager) {
  auto s = Make(false);
  EXPECT_EQ(s->AddBan({}, "").error().message(), "firewall ban manager is not available");
  EXPECT_EQ(s->RemoveBan("203.0.113.9", "", "").error().message(), "firewall ban manager is not available");
  EXPECT_EQ(json::Encode(s->ListBans()).value_or(""), "[]");
  EXPECT_EQ(s->ExecuteRemediation(Order("temporary_block", "203.0.113.9", "", 3600), "").error().message(),
            "firewall ban manager is not available");
}

TEST_F(BansTest, RemoveBanRecordsTheTrimmedReason) {
  auto s = Make();
  ASSERT_TRUE(s->RemoveBan("203.0.113.9", "user-1", "  false alarm "));
  EXPECT_EQ(bans->removed, Strings{"203.0.113.9"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "firewall.ban_removed");
  EXPECT_EQ(events[0].severity, "info");
  EXPECT_EQ(events[0].detail, "false alarm");
  EXPECT_EQ(s->RemoveBan("", "", "").error().message(), "ip is required");
}

TEST_F(BansTest, RemediationOrders) {
  auto s = Make();
  // A mesh address with its peer: contained for 900 s, nothing banned.
  ASSERT_TRUE(s->ExecuteRemediation(Order("ban_ip", "100.64.0.7", "node-7"), ""));
  EXPECT_EQ(Contained("node-7"), Duration::Seconds(900));
  EXPECT_TRUE(bans->added.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mesh_firewall.peer_contained");
  EXPECT_EQ(events[0].resource, "node-7");
  // Without a peer id, or naming an address that is not the peer's.
  EXPECT_EQ(s->ExecuteRemediation(Order("ban_ip", "100.64.0.8", ""), "").error().message(),
            "peer_id is required for mesh containment of 100.64.0.8");
  EXPECT_EQ(s->ExecuteRemediation(Order("ban_ip", "100.64.0.8", "node-7"), "").error().message(),
            "mesh address 100.64.0.8 is not the address of peer node-7");
  EXPECT_FALSE(s->ExecuteRemediation(Order("quarantine_peer", "fd76:656c:6e6f::9", "node-7"), ""));
  // quarantine_peer: 1800 s by default, or as ordered; by IPv6 address too.
  ASSERT_TRUE(s->ExecuteRemediation(Order("quarantine_peer", "", "node-7"), ""));
  EXPECT_EQ(Contained("node-7"), Duration::Seconds(1800));
  ASSERT_TRUE(s->ExecuteRemediation(Order("quarantine_peer", "fd76:656c:6e6f::7", "node-7", 120), ""));
  EXPECT_EQ(Contained("node-7"), Duration::Seconds(120));
  // An outside address is banned as ordered.
  ASSERT_TRUE(s->ExecuteRemediation(Order("temporary_block", "203.0.113.9", "", 3600), ""));
  ASSERT_EQ(bans->added.size(), 1u);
  EXPECT_EQ(bans->added[0].duration, Duration::Seconds(3600));
  EXPECT_EQ(bans->added[0].label, "port scan");
  // Other actions do nothing.
  size_t before = events.size();
  EXPECT_TRUE(s->ExecuteRemediation(Order("notify", "203.0.113.9", ""), ""));
  EXPECT_EQ(events.size(), before);
  EXPECT_EQ(bans->added.size(), 1u);
}

}  // namespace
}  // namespace velnor::policy
