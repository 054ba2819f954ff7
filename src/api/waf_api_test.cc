// WAF management through the route table on both storage modes: the rules
// API (managed rows refused for edits, toggled into and out of an engine of
// the test's own, each signature once), and blocks escalated to a
// recording ban manager with the event in the feed.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "store/parts/waf_blocks_ops.h"
#include "store/parts/waf_rules_ops.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;

// An unparsable body, a non-object or an absent key gives "", so callers check for empty before
// they use the value. A member that is there but is no string makes as_string throw.
std::string Field(const std::string& body, std::string_view key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
  return std::string(v->as_object().at(key).as_string());
}

class RecordingBans : public policy::BanManager {
 public:
  Status AddBan(std::string_view ip, Duration d, std::string_view label) override {
    std::lock_guard l(mu);
    bans.push_back(std::string(ip) + " " + std::to_string(d.WholeSeconds()) + " " + std::string(label));
    return Ok();
  }
  // A recorded ban is not reported back here or by ListBans, so each escalation meets a firewall
  // without bans.
  Result<bool> IsBanned(std::string_view) override { return false; }
  Result<std::vector<types::BanEntry>> ListBans() override { return std::vector<types::BanEntry>{}; }
  Status RemoveBan(std::string_view) override { return Ok(); }
  std::mutex mu;
  std::vector<std::string> bans;
};

class WAFAPITest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so nobody uses the f_ that is
    // still null.
    if (GetParam() && store::testing::TestServerURL().empty()) GTEST_SKIP() << "no PostgreSQL";
    HandlerServices extra;
    extra.waf_engine = &engine_;
    extra.waf_reload_pacing = wafmgmt::ReloadPacing{Duration(), Duration()};
    extra.ban_manager = bans_;
    // The block path of the API object itself, not the fixture's recorder.
    extra.waf_blocks = nullptr;
    f_ = std::make_unique<APIFixture>(GetParam(), extra, false, true);
    // With this null, InitWAF installs its own WAFBlockPath, which leads to the same blocks()
    // object whose escalations the tests wait for.
    f_->services.waf_blocks = nullptr;
    // Has to be set before Build, because InitWAF copies the flag into the ingestion settings
    // once.
    f_->options.host_firewall_ready = true;
    f_->Build();
    f_->handler->wafManagement()->reloader().WaitIdle();
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = APIFixture::Req(method, path, body);
    r.header.Set("Authorization", "Bearer static-admin");
    return f_->Do(std::move(r));
  }
  // The routes address a rule by its row id, while the tests know a managed rule by its signature.
  // Gives "" when no row carries it.
  std::string IDOf(std::string_view sig) {
    std::vector<store::WAFRule> rules = *store::ListWAFRules(*f_->store);
    for (auto& r : rules) {
      if (r.signature_id == sig) return r.id;
    }
    return "";
  }
  // Counts instead of searching, so a rule loaded twice shows as 2. The engine knows a managed
  // rule by its signature and an own rule by its row id, so callers pass one or the other.
  int Runs(std::string_view id) {
    int n = 0;
    for (auto& r : engine_.Rules()) n += r.id == id;
    return n;
  }
  // Rule changes reach the engine through a background reload. Without this wait a check on
  // engine_ could still see the old rules.
  void Settle() { f_->handler->wafManagement()->reloader().WaitIdle(); }

  // Declared before f_ so that it is destroyed after it: the handler holds only a pointer to this
  // engine.
  waf::Engine engine_;
  std::shared_ptr<RecordingBans> bans_ = std::make_shared<RecordingBans>();
  std::unique_ptr<APIFixture> f_;
};

TEST_P(WAFAPITest, RulesAndEngine) {
  const size_t builtins = waf::BaselineRules().size();
  // The start-up reload: every signature once.
  EXPECT_EQ(engine_.GetRuleCount(), builtins);
  // The category is sent as " XSS " and listed below as "xss": the API trims and lowercases it.
  Answer created = Call("POST", "/v1/waf/rules",
                        R"({"name":"Block X","category":" XSS ","severity":4,"pattern":"xx+","enabled":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Field(created.body, "id");
  ASSERT_FALSE(id.empty());
  Settle();
  EXPECT_EQ(Runs(id), 1);
  Answer list = Call("GET", "/v1/waf/rules");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"category\":\"xss\""), std::string::npos);
  EXPECT_EQ(list.header.Get("Content-Type"), "application/json");
  // A managed row cannot be edited or deleted, only switched.
  std::string sig = "velnor.sqli.union_select", managed = IDOf(sig);
  ASSERT_FALSE(managed.empty());
  // A complete rule, so the refusal of the PUT below comes from the row being managed and not from
  // a missing field.
  std::string body = R"({"name":"n","category":"sqli","severity":5,"pattern":"a"})";
  EXPECT_EQ(Call("PUT", "/v1/waf/rules/" + managed, body).body, "Managed WAF rules cannot be edited directly\n");
  EXPECT_EQ(Call("DELETE", "/v1/waf/rules/" + managed).status, 403);
  // An empty object leaves enabled out, which counts as false: the rule is switched off, not
  // flipped.
  EXPECT_EQ(Call("POST", "/v1/waf/rules/" + managed + "/toggle", "{}").status, 204);
  Settle();
  EXPECT_EQ(Runs(sig), 0);
  EXPECT_EQ(Call("POST", "/v1/waf/rules/" + managed + "/toggle", R"({"enabled":true})").status, 204);
  Settle();
  EXPECT_EQ(Runs(sig), 1);
  // Own rules: update, then delete.
  Answer put = Call("PUT", "/v1/waf/rules/" + id, R"({"name":"Y","category":"xss","severity":4,"pattern":"yy"})");
  EXPECT_EQ(put.status, 204) << put.body;
  Settle();
  EXPECT_EQ(Runs(id), 0);  // enabled absent: off
  EXPECT_EQ(Call("DELETE", "/v1/waf/rules/" + id).status, 204);
  // One id that never existed and one just deleted must get the same answer in both storage modes.
  for (std::string bad : {std::string("nope"), id}) {
    EXPECT_EQ(Call("PUT", "/v1/waf/rules/" + bad, body).body, "Rule not found\n") << bad;
    EXPECT_EQ(Call("POST", "/v1/waf/rules/" + bad + "/toggle", "{}").status, 404) << bad;
  }
  // Reload now, categories, methods.
  Answer reload = Call("POST", "/v1/waf/rules/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_NE(reload.body.find("{\"status\":\"success\",\"managed_rule_count\":"), std::string::npos) << reload.body;
  Answer cats = Call("GET", "/v1/waf/categories");
  EXPECT_EQ(cats.status, 200);
  EXPECT_TRUE(cats.body.starts_with("[{\"id\":\"scanner\",\"label\":\"Scanning\",")) << cats.body;
  EXPECT_EQ(Call("DELETE", "/v1/waf/categories").status, 405);
  EXPECT_EQ(Call("GET", "/v1/waf/rules/reload").status, 405);
  EXPECT_EQ(Call("PATCH", "/v1/waf/rules").status, 405);
  EXPECT_EQ(Call("POST", "/v1/waf/rules", std::string(2 << 20, ' ')).body, "Invalid request body\n");
}

TEST_P(WAFAPITest, BlocksAreStoredAndEscalated) {
  BlockRecord b;
  b.client_ip = "203.0.113.40";
  b.rule = {.id = "velnor.scanner.paths", .name = "Scanner-Paths", .category = "scanner"};
  b.request_uri = "/.env";
  b.request_method = "GET";
  // A local block names no ban length or reason, so its ban gets 600 seconds and the label
  // waf_block. The ingested one below brings its own 3600 and "agent".
  f_->handler->HandleLocalWAFBlock(b);
  Answer in = Call("POST", "/v1/waf/blocks/ingest",
                   R"({"client_ip":"203.0.113.41","request_uri":"/a","request_method":"GET",)"
                   R"("escalate_to_firewall":true,"firewall_ban_seconds":3600,"firewall_ban_reason":"agent"})");
  EXPECT_EQ(in.status, 201) << in.body;
  f_->handler->wafManagement()->blocks().WaitEscalations();
  {
    std::lock_guard l(bans_->mu);
    // The two escalations may finish in either order, so the list is sorted before it is compared.
    std::sort(bans_->bans.begin(), bans_->bans.end());
    EXPECT_EQ(bans_->bans, (std::vector<std::string>{"203.0.113.40 600 waf_block", "203.0.113.41 3600 agent"}));
  }
  auto blocks = *store::ListWAFBlocks(*f_->store, 10, 0);
  ASSERT_EQ(blocks.size(), 2u);
  int escalations = 0;
  for (const auto& e : f_->Events()) escalations += e.type == "waf.block_escalation";
  EXPECT_EQ(escalations, 2);
  // A loopback client is stored, but the firewall refuses its ban.
  b.client_ip = "127.0.0.1";
  f_->handler->HandleLocalWAFBlock(b);
  f_->handler->wafManagement()->blocks().WaitEscalations();
  EXPECT_EQ(store::ListWAFBlocks(*f_->store, 10, 0)->size(), 3u);
  EXPECT_FALSE(store::testing::LinesWith(f_->sink, "waf_firewall_escalation_failed").empty());
}

// The parameter picks the store, false for memory and true for PostgreSQL, and names the run, as
// in Modes/WAFAPITest.RulesAndEngine/Memory.
INSTANTIATE_TEST_SUITE_P(Modes, WAFAPITest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Postgres" : "Memory"; });

}  // namespace
}  // namespace velnor::api
