// Mesh DNS and the default exit route against the built coordinator: the
// README's lines exactly as written, on the side store alone and on
// PostgreSQL, with the stored rows read back through sqlite3, psql and jq;
// and a node token's sync cut to its teams.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kToken = "static-dns-0123456789";
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

const char* kWant =
    "{\"name\":\"www\",\"type\":\"A\",\"ttl\":30}\n"
    "{\"domain\":\"lab.example\",\"via\":\"direct\",\"targets\":\"[\\\"10.0.0.53:53\\\"]\"}\n"
    "{\"version\":3,\"full\":true,\"zones\":[{\"domain\":\"corp.example\",\"records\":[\"www\"]}],"
    "\"forwarders\":[\"lab.example\"]}\n"
    "{\"version\":3,\"full\":false,\"zones\":[],\"forwarders\":[],\"tombstones\":[]}\n"
    "{\"id\":\"default-internet\",\"strategy\":\"failover\",\"status\":\"disabled\"}\n";

class DNSE2E : public ::testing::Test {
 protected:
  void Start(bool pg) {
    if (pg) {
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-token",
                                     std::string("admin+supervisor:") + kToken};
    if (pgdb_) args.insert(args.end(), {"--db-url", pgdb_->url()});
    auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(s) << s.error().message();
    proc_ = std::move(s->proc);
    addr_ = s->addr;
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(), 0);
    }
  }
  void ReadmeLines() {
    std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "dns");
    ASSERT_GT(steps.size(), 200u) << "no dns block in the README";
    steps = ReplaceAll(steps, "127.0.0.1:8080", addr_);
    ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
    { std::ofstream(dir_.File("data/api-token")) << kToken; }
    { std::ofstream(dir_.File("steps.sh")) << steps; }
    int status = 0;
    std::string out = ShellOutput("cd '" + dir_.path() + "' && sh -eu steps.sh 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, kWant);
  }
  HttpResponse Call(std::string method, std::string_view path, std::string token, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = "http://" + addr_ + std::string(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-dns"};
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

TEST_F(DNSE2E, ReadmeLinesOnTheSideStore) {
  Start(false);
  ReadmeLines();
  EXPECT_EQ(ShellOutput("sqlite3 '" + dir_.File("store.db") + "' \"SELECT domain || ' ' || version FROM dns_zones\""),
            "corp.example 2\n");
  EXPECT_EQ(ShellOutput("sqlite3 -json '" + dir_.File("store.db") +
                "' \"SELECT name, type, content, ttl FROM dns_records\" | jq -c '.[]'"),
            "{\"name\":\"www\",\"type\":\"A\",\"content\":\"10.0.0.10\",\"ttl\":30}\n");
  // A failed input gets its message; the event feed records the changes.
  auto bad = Call("POST", "/v1/dns-zones", kToken, R"({"domain":"peer.velnor.mesh"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"velnor.mesh is system-owned (peer MagicDNS), not a custom zone\"}\n");
  auto events = Call("GET", "/v1/monitoring/events?limit=10", kToken);
  EXPECT_NE(events.body.find("\"type\":\"dns.zone.created\""), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("\"actor\":\"api_token:static\""), std::string::npos) << events.body;
}

TEST_F(DNSE2E, ReadmeLinesOnPostgreSQLAndTeamsCutANodesSync) {
  VELNOR_REQUIRE_PG();
  Start(true);
  ReadmeLines();
  std::string psql = "psql -X -A -t -q '" + pgdb_->url() + "' -c ";
  EXPECT_EQ(ShellOutput(psql + "\"SELECT domain || ' ' || version FROM dns_zones\""), "corp.example 2\n");
  EXPECT_EQ(ShellOutput(psql + "\"SELECT json_agg(json_build_object('domain', domain, 'via', via)) FROM dns_forwarders\" | jq -c '.[]'"),
            "{\"domain\":\"lab.example\",\"via\":\"direct\"}\n");

  // A node of team A sees the zones of every node and of A, never B's.
  auto key = Call("POST", "/v1/auth/device/auth-key", kToken, R"({"ttl_seconds":300})");
  ASSERT_EQ(key.status, 200) << key.body;
  auto enrolled = Call("POST", "/v1/enroll", kToken,
                       R"({"name":"web","e2e_public_key":"pk-1","os":"linux","env":"server","auth_key":")" +
                           JSONField(key.body, "auth_key") + "\"}");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string node = JSONField(enrolled.body, "id");
  std::string node_token = JSONField(enrolled.body, "token");
  auto a = Call("POST", "/v1/teams", kToken, R"({"name":"team-a","peer_ids":[")" + node + "\"]}");
  ASSERT_EQ(a.status, 201) << a.body;
  auto b = Call("POST", "/v1/teams", kToken, R"({"name":"team-b"})");
  ASSERT_EQ(b.status, 201) << b.body;
  ASSERT_EQ(Call("POST", "/v1/dns-zones", kToken, R"({"domain":"a.example","team_ids":[")" + JSONField(a.body, "id") + "\"]}")
                .status,
            201);
  ASSERT_EQ(Call("POST", "/v1/dns-zones", kToken, R"({"domain":"b.example","team_ids":[")" + JSONField(b.body, "id") + "\"]}")
                .status,
            201);
  auto mine = Call("GET", "/v1/dns/sync", node_token);
  ASSERT_EQ(mine.status, 200) << mine.body;
  std::ofstream(dir_.File("mine.json")) << mine.body;
  EXPECT_EQ(ShellOutput("jq -c '[.zones[].domain]' '" + dir_.File("mine.json") + "'"), "[\"a.example\",\"corp.example\"]\n");
  auto all = Call("GET", "/v1/dns/sync", kToken);
  std::ofstream(dir_.File("all.json")) << all.body;
  EXPECT_EQ(ShellOutput("jq -c '[.zones[].domain]' '" + dir_.File("all.json") + "'"),
            "[\"a.example\",\"b.example\",\"corp.example\"]\n");
  // The node's heartbeat carries the route's masquerade flag (on by default).
  auto hb = Call("POST", "/v1/heartbeat", node_token, R"({"id":")" + node + R"(","e2e_public_key":"pk-1"})");
  EXPECT_NE(hb.body.find("\"masquerade\":true"), std::string::npos) << hb.body;
  // A node token does not reach the operators' zone routes.
  EXPECT_EQ(Call("POST", "/v1/dns-zones", node_token, R"({"domain":"x.example"})").status, 401);
}

}  // namespace
}  // namespace velnor::e2e
