// The API object's wiring steps over the real store in both storage modes:
// the monitoring summary's node figures, the default groups and what the
// firewall step logs about host bans.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/api_test_util.h"
#include "store/parts/ingress_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/users_store.h"

namespace velnor::api {
namespace {

class FixedRules : public AccessRules {
 public:
  explicit FixedRules(size_t n) : n_(n) {}
  std::optional<std::vector<types::ACLRule>> ListACLs() override { return std::vector<types::ACLRule>(n_); }

 private:
  size_t n_;
};

class NodeCountsTest : public ::testing::TestWithParam<bool> {};

TEST_P(NodeCountsTest, CountsReadTheStoreAtEachCall) {
  if (GetParam()) VELNOR_REQUIRE_PG();
  testing::APIFixture f(GetParam());
  Handler& h = f.Build();
  NodeCounts base = h.nodeCounts().value();
  // Nothing enrolled and no service store: only what construction seeds
  // counts (the accounts, and the rule "Default").
  EXPECT_EQ(base.total_peers, 0);
  EXPECT_EQ(base.nodes, 0);
  EXPECT_EQ(base.offline, 0);
  EXPECT_EQ(base.acls, 1);
  EXPECT_EQ(base.services, 0);

  auto enrol = [&](std::string name, std::string kind) {
    auto n = store::EnrollWithKind(*f.store, name, "key-" + name, "linux", "server", kind);
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->id : std::string();
  };
  std::string seen = enrol("alpha", "peer");
  enrol("beta", "peer");
  enrol("gamma", "core");
  enrol("mesh-identity", "platform");
  // Enrolment counts as seen; two minutes later only a heartbeat keeps a
  // peer online.
  f.clock.Advance(Duration::Seconds(121));
  types::HeartbeatReport hb;
  hb.node_id = seen;
  hb.e2e_public_key = "key-alpha";
  auto rec = store::UpdateHeartbeat(*f.store, hb);
  ASSERT_TRUE(rec) << rec.error().message();
  types::Team team;
  team.name = "ops";
  ASSERT_TRUE(store::UserStore(*f.store).CreateTeam(team));
  types::User user;
  user.email = "counted@example.test";
  user.name = "Counted";
  ASSERT_TRUE(store::UserStore(*f.store).CreateUser(user));

  NodeCounts want = base;
  want.total_peers = 3;
  want.online = 1;
  want.offline = 2;
  want.nodes = 3;
  want.users = base.users + 1;
  want.teams = base.teams + 1;
  EXPECT_EQ(h.nodeCounts().value(), want);

  // The heartbeat too grows older than 120 s.
  f.clock.Advance(Duration::Seconds(121));
  want.online = 0;
  want.offline = 3;
  EXPECT_EQ(h.nodeCounts().value(), want);
}

TEST_P(NodeCountsTest, RulesAndServicesComeFromTheirStores) {
  if (GetParam()) VELNOR_REQUIRE_PG();
  HandlerServices s;
  s.access_rules = std::make_shared<FixedRules>(3);
  testing::APIFixture f(GetParam(), s);
  for (int i = 0; i < 2; ++i) {
    types::ServiceRecord r;
    r.name = "counted";
    r.type = "http";
    ASSERT_TRUE(store::CreateService(*f.store, r));
  }
  NodeCounts c = f.Build().nodeCounts().value();
  EXPECT_EQ(c.acls, 3);
  EXPECT_EQ(c.services, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, NodeCountsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgresql" : "sqlite"; });

class RecordingGroups : public DefaultGroups {
 public:
  explicit RecordingGroups(std::string id) : id_(std::move(id)) {}
  std::string EnsureAllGroup() override {
    ++ensured;
    return id_;
  }
  void EnsureDefaultPolicy(std::string_view id) override { policies.emplace_back(id); }
  int ensured = 0;
  std::vector<std::string> policies;

 private:
  std::string id_;
};

std::vector<bool> GroupSteps(const Handler& h) {
  std::vector<bool> out;
  for (const auto& s : h.construction()) {
    if (s.name == "default_groups") out.push_back(s.present);
  }
  return out;
}

TEST(DefaultGroupsWiringTest, SeededTwiceAndTheRuleOnlyForAGroup) {
  {
    auto groups = std::make_shared<RecordingGroups>("grp-all");
    HandlerServices s;
    s.default_groups = groups;
    testing::APIFixture f(false, s);
    Handler& h = f.Build();
    EXPECT_EQ(groups->ensured, 2);
    EXPECT_EQ(groups->policies, (std::vector<std::string>{"grp-all", "grp-all"}));
    EXPECT_EQ(GroupSteps(h), (std::vector<bool>{true, true}));
  }
  // No group could be made: no default rule either.
  auto none = std::make_shared<RecordingGroups>("");
  HandlerServices s;
  s.default_groups = none;
  testing::APIFixture f(false, s);
  Handler& h = f.Build();
  EXPECT_EQ(none->ensured, 2);
  EXPECT_TRUE(none->policies.empty());
  EXPECT_EQ(GroupSteps(h), (std::vector<bool>{false, false}));
}

// PATH holds only a folder of the test's own, with an nft script there
// when given: it appends its arguments to a file, then runs the script.
class FakeNft {
 public:
  explicit FakeNft(const std::string& script) {
    std::filesystem::create_directories(bin_);
    if (!script.empty()) {
      std::ofstream(dir_.File("bin/nft")) << "#!/bin/sh\necho \"$*\" >>" << dir_.File("calls") << "\n" << script << "\n";
      std::filesystem::permissions(dir_.File("bin/nft"), std::filesystem::perms::owner_all);
    }
    const char* path = getenv("PATH");
    saved_ = path != nullptr ? path : "";
    setenv("PATH", bin_.c_str(), 1);
  }
  ~FakeNft() { setenv("PATH", saved_.c_str(), 1); }
  std::string Calls() const {
    std::ifstream in(dir_.File("calls"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  store::testing::TempDir dir_;
  std::string bin_ = dir_.File("bin");
  std::string saved_;
};

TEST(FirewallWiringTest, LogsHowHostBansAreEnforced) {
  struct Case {
    bool ready, external;
    std::vector<std::string> want;  // the line's fields; none when no line is written
    bool nft = false;               // an nft on PATH
  };
  for (const Case& c : std::vector<Case>{
           {false, false,
            {"\"msg\":\"firewall_ban_manager_disabled\"", "\"reason\":\"host_firewall_enforcement_not_ready\"",
             "\"mode\":\"nftables\""}},
           {false, true,
            {"\"msg\":\"firewall_ban_manager_external\"",
             "\"reason\":\"host_firewall_enforced_by_external_service\"", "\"external_mode\":\"ufw\"",
             "\"direct_mode\":\"nftables\""}},
           // Ready with nft on PATH: the ban manager is built, nothing said.
           {true, true, {}, true},
           // Ready, but nft is gone since the start.
           {true, true,
            {"\"msg\":\"firewall_ban_manager_disabled\"", "\"reason\":\"nftables_unavailable_after_bootstrap\"",
             "\"mode\":\"nftables\""}},
       }) {
    FakeNft nft(c.nft ? "exit 0" : "");
    testing::APIFixture f;
    f.options.host_firewall_mode = " NFTables ";
    f.options.host_firewall_ready = c.ready;
    f.options.external_host_ban_mode = "UFW";
    f.options.external_host_ban_ready = c.external;
    f.Build();
    std::vector<std::string> lines;
    for (const auto& l : f.sink.Lines()) {
      if (l.find("firewall_ban_manager") != std::string::npos) lines.push_back(l);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.ready << c.external;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.ready << c.external;
    for (const auto& field : c.want) EXPECT_NE(lines[0].find(field), std::string::npos) << field << " in " << lines[0];
  }
}

// With host protection ready the ban routes reach nft: one element with
// its timeout in the velnor table. A refusal answers 400 with the
// manager's own words; nft's text is only logged.
TEST(FirewallWiringTest, BansReachNftWhenHostProtectionIsReady) {
  FakeNft nft(R"(case "$*" in *203.0.113.66*) echo "Error: Could not process rule: Operation not permitted" >&2; exit 1;; esac)");
  testing::APIFixture f;
  f.options.host_firewall_mode = "nftables";
  f.options.host_firewall_ready = true;
  f.Build();
  auto call = [&](std::string method, std::string path, std::string body) {
    auto r = testing::APIFixture::Req(std::move(method), std::move(path), std::move(body));
    r.header.Set("Authorization", "Bearer static-admin");
    return f.Do(std::move(r));
  };
  testing::Answer added = call("POST", "/v1/firewall-bans", R"({"ip":"203.0.113.9","duration_seconds":5400})");
  EXPECT_EQ(added.status, 201) << added.body;
  testing::Answer removed = call("DELETE", "/v1/firewall-bans/203.0.113.9", "");
  EXPECT_EQ(removed.status, 204) << removed.body;
  // This nft knows no "-i": the kept nft it was started as ends at once,
  // and the add runs in an nft of its own.
  EXPECT_EQ(nft.Calls(),
            "-i\n"
            "add element inet velnor f2b_bans { 203.0.113.9 timeout 1h30m }\n"
            "delete element inet velnor f2b_bans { 203.0.113.9 }\n");

  testing::Answer refused = call("POST", "/v1/firewall-bans", R"({"ip":"203.0.113.66"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"failed to add ban to f2b_bans\"}\n");
  bool logged = false;
  for (const auto& l : f.sink.Lines()) {
    logged = logged || (l.find("\"msg\":\"host_ban_failed\"") != std::string::npos &&
                        l.find("Operation not permitted") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// Ban sets that nft does not know list as null, not as an empty array.
TEST(FirewallWiringTest, MissingBanSetsListAsNull) {
  FakeNft nft(R"(case "$*" in "list set"*) echo "Error: No such file or directory" >&2; exit 1;; esac)");
  testing::APIFixture f;
  f.options.host_firewall_mode = "nftables";
  f.options.host_firewall_ready = true;
  f.Build();
  auto r = testing::APIFixture::Req("GET", "/v1/firewall-bans");
  r.header.Set("Authorization", "Bearer static-admin");
  testing::Answer listed = f.Do(std::move(r));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "null\n");
  EXPECT_NE(nft.Calls().find("list set inet velnor f2b_bans6"), std::string::npos) << nft.Calls();
}

}  // namespace
}  // namespace velnor::api
