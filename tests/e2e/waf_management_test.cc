// WAF management against the built coordinator: the README's lines exactly
// as written on both store modes; with PostgreSQL the bundle across
// restarts (no row added, an operator's switch kept); and, in a network
// namespace of the test's own, an agent's block escalated into f2b_bans
// with the policy's 600 s and the event in the feed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_pool.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"

namespace velnor::e2e {
namespace {

constexpr const char* kToken = "static-wafm-0123456789";

class WAFManagementE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      VELNOR_REQUIRE_PG();
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
    Start();
  }
  void TearDown() override { Stop(); }
  void Start() {
    std::vector<std::string> args = {"--api-token", std::string("admin+supervisor:") + kToken, "--store",
                                      dir_.File("data/coordinator.db")};
    if (pgdb_) {
      args.push_back("--db-url");
      args.push_back(pgdb_->url());
    }
    auto s = Serve({.args = args});
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void Stop() {
    if (!srv_.proc) return;
    srv_.proc->Signal(SIGTERM);
    EXPECT_EQ(srv_.proc->Wait(), 0) << srv_.proc->Stderr();
    srv_.proc.reset();
  }
  HttpResponse Call(std::string method, std::string_view path, std::string body = "") {
    auto r = Fetch({.method = method,
                    .url = srv_.URL(path),
                    .headers = {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kToken}},
                    .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  std::string SQL(const std::string& q) {
    auto pool = store::PgPool::Open(pgdb_->url());
    EXPECT_TRUE(pool);
    auto r = (*pool)->Exec(Context::Background(), q);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message());
    std::string out = r && r->Rows() > 0 ? std::string(r->Text(0, 0)) : "";
    (void)(*pool)->Close();
    return out;
  }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-wafm"};
  Serving srv_;
};

TEST_P(WAFManagementE2E, ReadmeLines) {
  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "waf-rules");
  ASSERT_GT(steps.size(), 500u) << "no waf-rules block in the README";
  steps = ReplaceAll(steps, "127.0.0.1:8080", srv_.addr);
  { std::ofstream(dir_.File("data/api-token")) << kToken; }
  { std::ofstream(dir_.File("steps.sh")) << steps; }
  std::string cmd = "cd '" + dir_.path() + "' && sh -eu steps.sh >steps.out 2>&1";
  int status = std::system(cmd.c_str());
  std::string out = ReadFile(dir_.File("steps.out"));
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "scanner,recon,sqli,xss,lfi,rce,ssrf,disclosure,auth,bot,protocol,anomaly\n"
            "id\n"
            "Managed WAF rules cannot be deleted directly\n403\n"
            "{\"status\":\"success\",\"managed_rule_count\":101,\"active_rule_count\":101}\n"
            "403 Forbidden - Request blocked by WAF\n"
            "401\n"
            "201\n");
  if (pgdb_) {
    // The WAF's own block of /wp-json/users names the new rule; the agent's
    // names none.
    EXPECT_EQ(SQL("SELECT string_agg(host(client_ip) || ' ' || matched_pattern || ' ' || (rule_id IS NOT NULL)::text, "
                  "',' ORDER BY client_ip) FROM waf_blocks"),
              "127.0.0.1 No wp-json true,203.0.113.50 SQLi-OR false");
  }
}

// With PostgreSQL the bundle is reconciled at every start: a restart adds
// no row, and an operator's switch stays.
TEST_P(WAFManagementE2E, BundleAcrossRestarts) {
  if (!pgdb_) GTEST_SKIP() << "the bundle is reconciled into the table only";
  const std::string bundle = "SELECT count(*) FROM waf_rules WHERE bundle_id = 'velnor-baseline'";
  EXPECT_EQ(SQL(bundle), "101");
  std::string id = SQL("SELECT id FROM waf_rules WHERE signature_id = 'velnor.xss.script_tag'");
  EXPECT_EQ(Call("POST", "/v1/waf/rules/" + id + "/toggle", "{}").status, 204);
  SQL("UPDATE waf_rules SET action = 'log' WHERE signature_id = 'velnor.xss.data_uri'");
  Stop();
  Start();
  EXPECT_EQ(SQL(bundle), "101");
  EXPECT_EQ(SQL("SELECT enabled::text || mode FROM waf_rules WHERE signature_id = 'velnor.xss.script_tag'"),
            "falsedisabled");
  EXPECT_EQ(SQL("SELECT action FROM waf_rules WHERE signature_id = 'velnor.xss.data_uri'"), "log");
  auto reload = Call("POST", "/v1/waf/rules/reload");
  EXPECT_EQ(reload.body, "{\"status\":\"success\",\"managed_rule_count\":100,\"active_rule_count\":100}\n");
  // A script tag now passes the WAF (the handler answers 401).
  auto r = Fetch({.url = srv_.URL("/v1/nodes?q=%3Cscript%3Ex%3C/script%3E"), .headers = {{"User-Agent", "Mozilla/5.0"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401) << r->body;
}

// A rule's pattern is attack text by nature: the WAF does not screen the
// rule routes' bodies, so such rules are stored (their queries are still
// screened). A priority beyond what the stores hold is the client's error
// in both modes.
TEST_P(WAFManagementE2E, RuleBodiesAndPriorities) {
  const char* patterns[] = {"/etc/shadow", "<script>.*</script>", "(?i)union select"};
  std::string id;
  for (const char* p : patterns) {
    auto r = Call("POST", "/v1/waf/rules",
                  std::string(R"({"name":"attack text","category":"lfi","severity":5,"enabled":true,"pattern":")") + p +
                      "\"}");
    EXPECT_EQ(r.status, 201) << p << ": " << r.body;
    id = JSONField(r.body, "id");
  }
  auto put = Call("PUT", "/v1/waf/rules/" + id,
                  R"({"name":"attack text","category":"lfi","severity":6,"pattern":"cat /etc/passwd"})");
  EXPECT_EQ(put.status, 204) << put.body;
  auto listed = json::Parse(Call("GET", "/v1/waf/rules").body);
  ASSERT_TRUE(listed && listed->is_array());
  std::vector<std::string> stored;
  for (const json::Value& rule : listed->as_array()) {
    if (rule.at("name").as_string() == "attack text") stored.emplace_back(rule.at("pattern").as_string());
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"/etc/shadow", "<script>.*</script>", "cat /etc/passwd"}));
  auto query = Call("POST", "/v1/waf/rules?x=1%20UNION%20SELECT%20pw", "{}");
  EXPECT_EQ(query.status, 403);
  EXPECT_EQ(query.body, "403 Forbidden - Request blocked by WAF\n");

  for (const char* priority : {"1099511627776", "2147483648"}) {
    auto r = Call("POST", "/v1/waf/rules",
                  std::string(R"({"name":"far","category":"sqli","severity":5,"pattern":"abc","priority":)") + priority +
                      "}");
    EXPECT_EQ(r.status, 400) << priority << ": " << r.body;
    EXPECT_NE(r.body.find("Priority must be at most 2147483647"), std::string::npos) << r.body;
  }
  auto last = Call("POST", "/v1/waf/rules",
                   R"({"name":"last","category":"sqli","severity":5,"pattern":"abc","priority":2147483647})");
  EXPECT_EQ(last.status, 201) << last.body;
}

INSTANTIATE_TEST_SUITE_P(Modes, WAFManagementE2E, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Postgres" : "Memory"; });

}  // namespace
}  // namespace velnor::e2e

namespace velnor::e2e {
namespace {

// An agent's block that asks for escalation, with the host firewall ready
// in a namespace of the test's own: the address is an element of f2b_bans
// with the policy's 600 s, and the feed has the escalation.
TEST(WAFEscalationE2E, AgentBlockBecomesAHostBan) {
  auto ns = VethNamespace::Create("wafm");
  if (!ns) GTEST_SKIP() << ns.error().message();
  TempDir dir("wafm-esc");
  std::string c = CoordinatorPath();
  std::string run =
      "export VELNOR_WAF_CHALLENGE_SECRET_FILE=" + dir.File("challenge.secret") +
      " VELNOR_COORDINATOR_IDENTITY=" + dir.File("identity.json") + "\ncd " + dir.path() +
      "\nmount -t tmpfs tmpfs /etc/fail2ban\n" + c + " --store " + dir.File("store.db") +
      " --insecure-http --listen 127.0.0.1:8080 --firewall-mode nftables --api-token " + kToken +
      " >coordinator.log 2>&1 &\n"
      "timeout 30 sh -c 'until curl -s -m 2 -o /dev/null http://127.0.0.1:8080/healthz; do sleep 0.2; done'\n"
      "curl -sS --fail-with-body -w '%{http_code}\\n' http://127.0.0.1:8080/v1/waf/blocks/ingest "
      "-H 'Authorization: Bearer " + kToken + "' -H 'Content-Type: application/json' "
      "-d '{\"client_ip\":\"203.0.113.60\",\"request_uri\":\"/wp-login.php\",\"request_method\":\"GET\","
      "\"escalate_to_firewall\":true}'\n"
      "timeout 20 sh -c 'until nft list set inet velnor f2b_bans | grep -q 203.0.113.60; do sleep 0.2; done'\n"
      "nft -j list set inet velnor f2b_bans | jq -c '[.nftables[].set.elem? // empty | .[] | .elem | {val, timeout}]'\n"
      "curl -sS --fail-with-body http://127.0.0.1:8080/v1/monitoring/events -H 'Authorization: Bearer " + kToken +
      "' | jq -r '.events[] | select(.type == \"waf.block_escalation\") | .resource'\n"
      "kill $!\nwait $! || true\n";
  bool ok = false;
  std::string out = (*ns)->Run(run, &ok, 90);
  EXPECT_TRUE(ok) << out << ReadFile(dir.File("coordinator.log"));
  EXPECT_EQ(out, "201\n[{\"val\":\"203.0.113.60\",\"timeout\":600}]\n203.0.113.60\n")
      << ReadFile(dir.File("coordinator.log"));
}

}  // namespace
}  // namespace velnor::e2e
