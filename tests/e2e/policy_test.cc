// Access policy against the built coordinator with PostgreSQL: the
// README's lines exactly as written, then what a store that can no longer
// be read answers, and the seeding across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

// The bare token is what Call sends as bearer and what the first test writes to data/api-token;
// Start puts "admin+supervisor:" in front of it, which the server takes as part of its option and
// no request carries.
constexpr const char* kToken = "static-policy-0123456789";

// The database and the directory belong to the fixture and not to the process, so a Stop followed
// by a Start brings up a second coordinator on the same data. The seeding test is built on that.
class PolicyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    pgdb_ = std::make_unique<store::testing::TestDatabase>();
    ASSERT_TRUE(pgdb_->ok());
    Start();
  }
  void TearDown() override { Stop(); }
  void Start() {
    // As scripts/run hands the token of data/api-token over.
    auto s = Serve({.args = {"--api-token", std::string("admin+supervisor:") + kToken, "--db-url", pgdb_->url(),
                             "--store", dir_.File("store.db")}});
    // A fatal assertion leaves just this helper. Within SetUp, gtest then skips the test body.
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void Stop() {
    // Makes Stop repeatable: TearDown calls it again after a test that has stopped the process by
    // itself, and after a Start that failed.
    if (!srv_.proc) return;
    srv_.proc->Signal(SIGTERM);
    // Every stop is a check as well, since SIGTERM has to end the coordinator with status 0.
    EXPECT_EQ(srv_.proc->Wait(), 0) << srv_.proc->Stderr();
    srv_.proc.reset();
  }
  HttpResponse Call(std::string method, std::string_view path, std::string token = kToken, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    // An empty token leaves the header out altogether, so the request goes out unauthenticated.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = srv_.URL(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A transport failure is recorded above and answered with an empty response, so the caller's
    // own comparisons still run.
    return r ? *r : HttpResponse{};
  }
  // Works on PostgreSQL directly, behind the running coordinator, to break what it relies on.
  void Exec(const std::string& sql) {
    auto pool = pgdb_->Pool();
    auto r = pool->Exec(Context::Background(), sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  Serving srv_;
  TempDir dir_{"velnor-policy"};
};

TEST_F(PolicyE2E, ReadmeLinesThenAnUnreadableStore) {
  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "policy");
  // An empty block would run as an empty script and end with status 0; this reports the missing
  // block first.
  ASSERT_GT(steps.size(), 500u) << "no policy block in the README";
  steps = ReplaceAll(steps, "127.0.0.1:8080", srv_.addr);
  ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
  { std::ofstream(dir_.File("data/api-token")) << kToken; }
  { std::ofstream(dir_.File("steps.sh")) << steps; }
  // With -e the first failing command ends the script and with -u an unset variable does. Standard
  // error goes into steps.out too, so a stray message breaks the exact comparison below.
  std::string cmd = "cd '" + dir_.path() + "' && sh -eu steps.sh >steps.out 2>&1";
  int status = std::system(cmd.c_str());
  std::string out = ReadFile(dir_.File("steps.out"));
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "{\"peers\":[\"web.velnor.mesh\"],\"rules\":[\"outbound\",\"inbound\"]}\n"
            "{\"name\":\"web\",\"peer_ids\":[\"node-1\"]}\n"
            "{\"name\":\"web to db\",\"destination_groups\":[\"peer:node-2\"]}\n"
            "{\"peers\":[\"web.velnor.mesh\"],\"rules\":[{\"direction\":\"inbound\",\"protocol\":\"tcp\",\"ports\":\"5432\"}]}\n"
            "[\"db.velnor.mesh\"]\n"
            "{\"name\":\"ssh\",\"priority\":100,\"enabled\":true}\n"
            "[\"ssh\"]\n"
            "{\"error\":\"firewall ban manager is not available\"}\n");
  // Every change of the firewall rules is a monitoring event.
  auto events = Call("GET", "/v1/monitoring/events");
  EXPECT_NE(events.body.find("\"type\":\"firewall.rule_created\""), std::string::npos) << events.body;

  // The rules can no longer be read: no document, peer list or rule list
  // reads as an open or empty policy. A write wakes the access documents.
  std::string db_token = std::string(TrimSpace(ReadFile(dir_.File("db.json"))));
  // The steps just run left db.json behind; its token is the bearer for the three routes below
  // that are not asked with kToken.
  auto token = json::Parse(db_token);
  ASSERT_TRUE(token && token->is_object());
  db_token = std::string(token->as_object().at("token").as_string());
  Exec("DROP TABLE acls CASCADE");
  Exec("DROP TABLE firewall_rules CASCADE");
  // This write has to succeed with both tables gone. It shows that the database still answers, so
  // the 503s below come from the dropped tables and not from a lost connection.
  ASSERT_EQ(Call("POST", "/v1/teams", kToken, R"({"name":"ops"})").status, 201);
  for (const auto& [path, who] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/acls/sync", db_token},
           {"/v1/peers", db_token},
           {"/v1/acls", kToken},
           {"/v1/firewall-rules", kToken},
           {"/v1/firewall-rules/sync", db_token}}) {
    auto r = Call("GET", path, who);
    EXPECT_EQ(r.status, 503) << path << ": " << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"store unavailable\"}\n") << path;
  }
}

TEST_F(PolicyE2E, DefaultRuleIsSeededOnceAndAgainWhenEveryRuleIsGone) {
  // A new database already holds one rule. Its id is kept to tell this row from a later one of the
  // same name.
  auto rules = Call("GET", "/v1/acls");
  ASSERT_EQ(rules.status, 200);
  auto parsed = json::Parse(rules.body);
  ASSERT_TRUE(parsed && parsed->is_array());
  ASSERT_EQ(parsed->as_array().size(), 1u) << rules.body;
  std::string id(parsed->as_array()[0].as_object().at("id").as_string());
  // A second start finds the group and the rule.
  Stop();
  Start();
  rules = Call("GET", "/v1/acls");
  // Seeding on each start without looking would give 2 here.
  EXPECT_EQ(json::Parse(rules.body)->as_array().size(), 1u) << rules.body;
  auto teams = Call("GET", "/v1/teams");
  EXPECT_EQ(json::Parse(teams.body)->as_array().size(), 1u) << teams.body;
  // With every rule deleted the next start seeds the default again.
  ASSERT_EQ(Call("DELETE", "/v1/acls/" + id).status, 204);
  Stop();
  Start();
  rules = Call("GET", "/v1/acls");
  auto again = json::Parse(rules.body);
  ASSERT_EQ(again->as_array().size(), 1u) << rules.body;
  // A new id under the old name shows that a row was created and the deleted one did not come
  // back.
  EXPECT_NE(std::string(again->as_array()[0].as_object().at("id").as_string()), id);
  EXPECT_EQ(std::string(again->as_array()[0].as_object().at("name").as_string()), "Default");
}

}  // namespace
}  // namespace velnor::e2e
