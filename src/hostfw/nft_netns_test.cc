// Real nft in a network namespace made by the test (never the host's own
// ruleset).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "core/log.h"
#include "hostfw/ban_sets.h"
#include "hostfw/bootstrap.h"
#include "hostfw/nftables.h"
#include "hostfw/nft_netns_test_util.h"

namespace velnor::hostfw {
namespace {

class NftNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = testing::Namespace::Create("wafpn");
    if (!ns_) GTEST_SKIP() << "no network namespaces or nft here";
    exec_ = std::make_shared<NftablesExecutor>(&logger_);
    exec_->SetCommandRunner(ns_->runner());
  }
  // nft's own JSON view of the namespace's ruleset.
  json::Value Ruleset() {
    auto out = ns_->runner()->Run(Context::Background(), "nft", std::nullopt, {"-j", "list", "ruleset"});
    EXPECT_FALSE(out.error) << out.stderr_text;
    auto v = json::Parse(out.stdout_text);
    return v ? *v : json::Value();
  }

  core::MemorySink sink_;
  core::Logger logger_{"test", &sink_};
  std::unique_ptr<testing::Namespace> ns_;
  std::shared_ptr<NftablesExecutor> exec_;
};

TEST_F(NftNetns, BaseTableBansAndListings) {
  const Context bg = Context::Background();
  NftablesConfig base = exec_->BuildBaseTable("velnor", "inet");
  ASSERT_TRUE(exec_->ApplyRuleset(bg, base));
  BanSetManager bans(&logger_, exec_);
  ASSERT_TRUE(bans.AddBan("192.0.2.20", Duration::Seconds(600), "waf"));
  ASSERT_TRUE(bans.AddBan("::ffff:192.0.2.21", Duration(), "waf"));
  ASSERT_TRUE(bans.AddBan("2001:db8::20", Duration::Hours(2), "waf"));

  // nft annotates timed elements; the listing keeps the address.
  auto raw = bans.GetSetContents("f2b_bans");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("192.0.2.20 timeout 10m expires"), std::string::npos) << *raw;
  // Timeouts reach nft to the second, a ban of years too (one count of
  // seconds that long is refused by nft).
  ASSERT_TRUE(bans.AddBan("192.0.2.22", Duration::Seconds(5400), "waf"));
  ASSERT_TRUE(bans.AddBan("192.0.2.23", Duration::Seconds(119), "waf"));
  ASSERT_TRUE(bans.AddBan("192.0.2.24", Duration::Max(), "waf"));
  raw = bans.GetSetContents("f2b_bans");
  ASSERT_TRUE(raw);
  for (std::string_view want : {"192.0.2.22 timeout 1h30m expires", "192.0.2.23 timeout 1m59s expires",
                                "192.0.2.24 timeout 106751d23h47m17s expires"}) {
    EXPECT_NE(raw->find(want), std::string::npos) << want << "\n" << *raw;
  }
  for (std::string_view ip : {"192.0.2.22", "192.0.2.23", "192.0.2.24"}) ASSERT_TRUE(bans.RemoveBan(ip));
  auto listed = bans.ListBans();
  ASSERT_TRUE(listed);
  std::vector<std::string> ips;
  for (const BanEntry& b : *listed) ips.push_back(b.ip + "@" + b.jail);
  std::sort(ips.begin(), ips.begin() + 2);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.20@f2b_bans", "192.0.2.21@f2b_bans", "2001:db8::20@f2b_bans6"}));
  EXPECT_TRUE(*bans.IsBanned("192.0.2.20"));

  ASSERT_TRUE(bans.RemoveBan("192.0.2.20"));
  ASSERT_TRUE(bans.RemoveBan("192.0.2.20"));  // not there: still success
  EXPECT_FALSE(*bans.IsBanned("192.0.2.20"));

  // Injection is refused before nft runs; nothing else appears.
  EXPECT_FALSE(exec_->AddElement(bg, "velnor", "f2b_bans", "192.0.2.20 }; add table inet x {", Duration()));
  EXPECT_FALSE(bans.AddBan("localhost", Duration(), "waf"));

  // The whole ruleset read back by nft: one table, its two sets, three
  // chains, the one element left in each set.
  json::Value rs = Ruleset();
  ASSERT_TRUE(rs.is_object());
  int tables = 0, chains = 0;
  std::map<std::string, size_t> elements;
  for (const json::Value& item : rs.at("nftables").as_array()) {
    const auto& o = item.as_object();
    if (o.contains("table")) ++tables;
    if (o.contains("chain")) ++chains;
    if (o.contains("set")) {
      const auto& set = o.at("set").as_object();
      elements[std::string(set.at("name").as_string())] =
          set.contains("elem") ? set.at("elem").as_array().size() : 0;
    }
  }
  EXPECT_EQ(tables, 1);
  EXPECT_EQ(chains, 3);
  EXPECT_EQ(elements, (std::map<std::string, size_t>{{"f2b_bans", 1}, {"f2b_bans6", 1}}));

  // Applying again replaces the table as a whole: the sets start empty.
  ASSERT_TRUE(exec_->ApplyRuleset(bg, base));
  EXPECT_TRUE(bans.ListBans()->empty());
}

TEST_F(NftNetns, MissingSetsAndConcurrentAdds) {
  const Context bg = Context::Background();
  BanSetManager bans(&logger_, exec_);
  // No table at all: listing is empty, removal succeeds, adding fails.
  EXPECT_TRUE(bans.ListBans()->empty());
  EXPECT_TRUE(bans.RemoveBan("192.0.2.1"));
  EXPECT_FALSE(*bans.IsBanned("192.0.2.1"));
  EXPECT_FALSE(bans.AddBan("192.0.2.1", Duration(), "waf"));
  // With the table but not the set, the set is made.
  ASSERT_TRUE(exec_->CreateTable(bg, "inet", "velnor"));
  ASSERT_TRUE(bans.AddBan("192.0.2.1", Duration::Seconds(30), "waf"));
  EXPECT_TRUE(*bans.IsBanned("192.0.2.1"));

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      ok += static_cast<bool>(bans.AddBan("198.51.100." + std::to_string(i + 1), Duration::Seconds(600), "waf"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(*bans.GetBanCount(), 33);
  ASSERT_TRUE(exec_->FlushTable(bg, "inet", "velnor"));
  ASSERT_TRUE(exec_->FlushTable(bg, "inet", "velnor"));
}

// The kept nft of the executor (the direct child running "nft -i").
pid_t KeptNft() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(nft)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state != 'Z') return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST_F(NftNetns, KeptNftTiesEachAnswerToItsLineAndIsReplacedWhenItDies) {
  const Context bg = Context::Background();
  // A table whose IPv6 ban set has the wrong type: IPv6 adds fail in nft.
  ASSERT_TRUE(exec_->CreateTable(bg, "inet", "odd"));
  ASSERT_TRUE(exec_->CreateSet(bg, "odd", "f2b_bans", "ipv4_addr", {"timeout"}, 0));
  ASSERT_TRUE(exec_->CreateSet(bg, "odd", "f2b_bans6", "ipv4_addr", {"timeout"}, 0));
  auto listed = [&](std::string_view set) { return *exec_->ListElements(bg, "odd", set); };

  // One script is one transaction: its good element is not added either.
  Status batch = exec_->AddElements(bg, "odd",
                                    {{"f2b_bans", "192.0.2.30", Duration::Seconds(600)},
                                     {"f2b_bans6", "2001:db8::30", Duration()},
                                     {"f2b_bans", "192.0.2.32", Duration()}});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message().rfind("failed to add elements: Error: ", 0), 0u) << batch.error().message();
  EXPECT_NE(batch.error().message().find("2001:db8::30"), std::string::npos) << batch.error().message();
  EXPECT_EQ(batch.error().message().find("velnor-end"), std::string::npos) << batch.error().message();
  // The kept nft answered (a one-off nft ends with its exit status).
  EXPECT_TRUE(batch.error().message().ends_with(": command failed")) << batch.error().message();
  EXPECT_TRUE(listed("f2b_bans").empty());
  pid_t kept = KeptNft();
  ASSERT_NE(kept, 0);
  // The same nft answers the next line on its own.
  ASSERT_TRUE(exec_->AddElement(bg, "odd", "f2b_bans", "192.0.2.31", Duration::Seconds(600)));
  EXPECT_EQ(listed("f2b_bans"), (std::vector<std::string>{"192.0.2.31"}));
  EXPECT_EQ(KeptNft(), kept);
  // It sees what other nft runs changed meanwhile: the table made anew.
  ASSERT_TRUE(exec_->FlushTable(bg, "inet", "odd"));
  EXPECT_FALSE(exec_->AddElement(bg, "odd", "f2b_bans", "192.0.2.31", Duration()));
  ASSERT_TRUE(exec_->CreateTable(bg, "inet", "odd"));
  ASSERT_TRUE(exec_->CreateSet(bg, "odd", "f2b_bans", "ipv4_addr", {"timeout"}, 0));
  ASSERT_TRUE(exec_->CreateSet(bg, "odd", "f2b_bans6", "ipv4_addr", {"timeout"}, 0));
  ASSERT_TRUE(exec_->AddElement(bg, "odd", "f2b_bans", "192.0.2.31", Duration::Seconds(600)));
  EXPECT_EQ(listed("f2b_bans"), (std::vector<std::string>{"192.0.2.31"}));
  EXPECT_EQ(KeptNft(), kept);

  // Bans that share a failed script are each tried alone: only the bad
  // one fails, with nft's text.
  BanSetManager bans(&logger_, exec_);
  bans.SetTableName("odd");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::string bad_error;
  for (int i = 0; i < 17; ++i) {
    threads.emplace_back([&, i] {
      if (i == 8) {
        Status st = bans.AddBan("2001:db8::31", Duration(), "waf");
        if (!st) bad_error = st.error().message();
        return;
      }
      ok += static_cast<bool>(bans.AddBan("198.51.100." + std::to_string(i + 1), Duration::Seconds(600), "waf"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(bad_error.rfind("failed to add ban to f2b_bans6: failed to add element to f2b_bans6: Error: ", 0), 0u)
      << bad_error;
  EXPECT_EQ(listed("f2b_bans").size(), 17u);

  // An nft that died is replaced; the add it missed still lands.
  kept = KeptNft();
  ASSERT_NE(kept, 0);
  ASSERT_EQ(kill(kept, SIGKILL), 0);
  ASSERT_TRUE(bans.AddBan("192.0.2.40", Duration::Seconds(600), "waf"));
  ASSERT_TRUE(bans.AddBan("192.0.2.41", Duration::Seconds(600), "waf"));
  EXPECT_TRUE(*bans.IsBanned("192.0.2.40"));
  EXPECT_TRUE(*bans.IsBanned("192.0.2.41"));
  pid_t fresh = KeptNft();
  EXPECT_NE(fresh, 0);
  EXPECT_NE(fresh, kept);
  ASSERT_TRUE(exec_->FlushTable(bg, "inet", "odd"));
}

TEST_F(NftNetns, BootstrapInstallsTheTable) {
  // fail2ban's client finds no server here: the deploy is degraded, the
  // host firewall still ready.
  TempFolder dir;
  HostEnv env{ns_->runner(), dir.path()};
  ASSERT_TRUE(BootstrapHostProtection(Context::Background(), &logger_, " NFTables ", env));
  bool degraded = false;
  for (const std::string& l : sink_.Lines()) degraded |= l.find("fail2ban_deploy_degraded") != std::string::npos;
  EXPECT_TRUE(degraded);
  json::Value rs = Ruleset();
  ASSERT_TRUE(rs.is_object());
  EXPECT_NE(json::Encode(rs).value_or("").find("\"f2b_check\""), std::string::npos);
  EXPECT_TRUE(BootstrapHostProtection(Context::Background(), &logger_, "iptables", env));
}

}  // namespace
}  // namespace velnor::hostfw
