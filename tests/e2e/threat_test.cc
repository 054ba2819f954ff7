// Mesh threat detection against the built coordinator with PostgreSQL:
// the README's lines exactly as written (six enrolled nodes, five reporters
// seeing one peer scan them, the quarantine in the access documents and in
// the side store, the delivery mark), then the observation binding, the
// per-node rate limit, and a restart that keeps the quarantine.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

// The one static credential of these tests: Start hands it to the server as an admin and
// supervisor token, and RunReadme writes it to data/api-token for the README's commands. It
// belongs to no node, so the refusal cases below also use it as a bearer that may not report
// observations.
constexpr const char* kToken = "static-threat-0123456789";

// Each test gets its own database, directory and server process. The database and directory live
// as long as the fixture, while the process can be stopped and started again, so Stop followed by
// Start is a restart on the same state. The README steps leave one JSON file per node in the
// directory, and the tests take ids, mesh addresses and tokens from there.
class ThreatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    pgdb_ = std::make_unique<store::testing::TestDatabase>();
    ASSERT_TRUE(pgdb_->ok());
    // The directory must exist before Start, which puts the side store in it; RunReadme later
    // writes the token file there too.
    ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
    Start();
  }
  void TearDown() override { Stop(); }
  void Start() {
    auto s = Serve({.args = {"--api-token", std::string("admin+supervisor:") + kToken, "--db-url", pgdb_->url(),
                             "--store", dir_.File("data/coordinator.db")}});
    // A failed assertion leaves only Start, not the test that called it. In SetUp that is enough,
    // since gtest then skips the test body.
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void Stop() {
    // TearDown runs after every test, also when SetUp failed or the test has already killed the
    // process, so having no process is a normal case here.
    if (!srv_.proc) return;
    srv_.proc->Signal(SIGTERM);
    // The exit code is part of the check: a server that crashes or fails while shutting down on
    // SIGTERM fails the test that used it.
    EXPECT_EQ(srv_.proc->Wait(), 0) << srv_.proc->Stderr();
    srv_.proc.reset();
  }
  // An empty token sends no Authorization header at all. A request that gets no response is
  // recorded as a failure and yields a default response, so callers can go straight to comparing
  // status and body.
  HttpResponse Call(std::string method, std::string_view path, std::string token, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = srv_.URL(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  // Reads one string from the node's file, for example n6.json. A document that does not parse, or
  // has no such key, gives an empty string and no failure.
  std::string Field(const std::string& node, std::string_view key) {
    auto v = json::Parse(ReadFile(dir_.File(node + ".json")));
    if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
    return std::string(v->as_object().at(key).as_string());
  }
  // The JSON is joined by hand and nothing is escaped, so the arguments must hold no quotes or
  // backslashes. With an empty node_id the field is left out altogether, which leaves the token
  // alone to say who reports.
  std::string Flow(const std::string& src, const std::string& dst, bool allowed, int port = 443,
                   const std::string& node_id = "") {
    return "{\"source_ip\":\"" + src + "\",\"dest_ip\":\"" + dst + "\",\"protocol\":\"tcp\",\"port\":" +
           std::to_string(port) + ",\"direction\":\"inbound\",\"allowed\":" + (allowed ? "true" : "false") +
           (node_id.empty() ? "" : ",\"node_id\":\"" + node_id + "\"") + "}";
  }
  std::string Batch(const std::string& flow, int n) {
    std::string b = "{\"observations\":[";
    // The comma goes before each item but the first: n = 3 gives [f,f,f]. The items are identical,
    // so only the count tells one batch from another.
    for (int i = 0; i < n; ++i) b += (i ? "," : "") + flow;
    return b + "]}";
  }
  std::string Sql(const std::string& q) {
    // The query stands in double quotes for the shell, so it may use single quotes for SQL strings
    // but no double quotes. A path such as '$.mesh_quarantine' passes unchanged because "$." is no
    // shell expansion. Results carry sqlite3's own format: columns split by "|" and a newline
    // after each row, hence comparisons with "1\n".
    std::string cmd = "sqlite3 '" + dir_.File("data/coordinator.db") + "' \"" + q + "\" >'" + dir_.File("sql.out") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << q;
    return ReadFile(dir_.File("sql.out"));
  }
  void RunReadme() {
    std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "threat");
    // An empty script would exit with 0, so the size check makes a renamed or emptied README block
    // fail here with a clear message.
    ASSERT_GT(steps.size(), 500u) << "no threat block in the README";
    steps = ReplaceAll(steps, "127.0.0.1:8080", srv_.addr);
    { std::ofstream(dir_.File("data/api-token")) << kToken; }
    { std::ofstream(dir_.File("steps.sh")) << steps; }
    // Both files above are closed at the end of their own blocks, so the shell reads them whole.
    // With -e the first failing command ends the run, and with -u an unset variable does. Standard
    // error goes into the same file, so a stray warning breaks the exact comparison below.
    std::string cmd = "cd '" + dir_.path() + "' && sh -eu steps.sh >steps.out 2>&1";
    int status = std::system(cmd.c_str());
    std::string out = ReadFile(dir_.File("steps.out"));
    ASSERT_EQ(status, 0) << out;
    std::string bad = Field("n6", "id");
    // The whole output is compared, so the order of the README's commands counts. The peer's id
    // differs in each run and is spliced in from n6.json, while its address appears as the literal
    // word BAD.
    EXPECT_EQ(out,
              "{\"port_scan_block_seconds\":900,\"port_scan_confidence\":\"high\","
              "\"lateral_spread_quarantine_seconds\":2700,\"lateral_spread_fallback_block_seconds\":900,"
              "\"lateral_spread_confidence\":\"high\"}\n"
              "port_scan\n"
              "lateral_spread\n"
              "confirmed_compromise\n"
              "denied_burst\n"
              "[{\"peer_ip\":\"BAD\",\"direction\":\"inbound\",\"action\":\"deny\"},"
              "{\"peer_ip\":\"BAD\",\"direction\":\"outbound\",\"action\":\"deny\"}]\n"
              "10\n" +
                  bad + "|mesh_confirmed_compromise|45\n"
                        "quarantined|1|4\n"
                        "1\n");
  }

  // Members are destroyed in reverse order: the server handle goes first, then the directory, then
  // the database it was using.
  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-threat"};
  Serving srv_;
};

// The incident and audit views: the README's lines after the threat ones.
TEST_F(ThreatE2E, SecurityViewsReadmeLines) {
  // The security lines act on the incident and files that the threat lines leave in the same
  // directory, so they can't run alone. A failed assertion inside RunReadme returns only from
  // RunReadme, hence the check that follows.
  RunReadme();
  if (HasFatalFailure()) return;
  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "security");
  ASSERT_GT(steps.size(), 500u) << "no security block in the README";
  steps = ReplaceAll(steps, "127.0.0.1:8080", srv_.addr);
  { std::ofstream(dir_.File("security.sh")) << steps; }
  std::string cmd = "cd '" + dir_.path() + "' && sh -eu security.sh >security.out 2>&1";
  int status = std::system(cmd.c_str());
  std::string out = ReadFile(dir_.File("security.out"));
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "{\"status\":\"quarantined\",\"signals\":4,\"actions\":[\"quarantine_peer\"]}\n"
            "mesh_confirmed_compromise\n"
            "204\n"
            "resolved 4\n"
            "201\n"
            "{\"total_events\":2,\"top_clients\":[{\"client_ip\":\"203.0.113.9/32\",\"count\":2}]}\n"
            "[{\"rule_id\":\"sqli\",\"rule_name\":\"\",\"action\":\"waf_block\",\"count\":1}]\n"
            "To clear the kernel-level nft set, run on the ingress host: nft delete element inet velnor f2b_bans { "
            "203.0.113.9 } && fail2ban-client set velnor-ingress-waf unbanip 203.0.113.9\n");
  // The release is in the feed, and the peer's documents no longer deny it.
  auto events = Call("GET", "/v1/monitoring/events", kToken);
  EXPECT_NE(events.body.find("Mesh peer quarantine released for " + Field("n6", "id") + ": drill"), std::string::npos)
      << events.body;
  auto doc = Call("GET", "/v1/acls/sync", Field("n1", "token"));
  EXPECT_EQ(doc.body.find("mesh-quarantine"), std::string::npos) << doc.body;
}

// A release answered 200 and then cut by kill -9: after the restart the
// incident and the quarantine agree (both released), and the other peers'
// documents no longer deny the peer.
TEST_F(ThreatE2E, AReleaseCutByKill9ComesBackWhole) {
  RunReadme();
  if (HasFatalFailure()) return;
  const std::string bad = Field("n6", "id");
  // The body goes through the shell inside single quotes, so each ' in it becomes '\'': close the
  // string, add an escaped quote, open it again. jq then prints the id of the quarantined incident
  // with a newline, which TrimSpace removes below.
  std::string id = ShellOutput("printf '%s' '" +
                               ReplaceAll(Call("GET", "/v1/firewall/mesh/incidents", kToken).body, "'", "'\\''") +
                               "' | jq -r '.[] | select(.status == \"quarantined\") | .id'");
  ASSERT_FALSE(TrimSpace(id).empty());
  id = std::string(TrimSpace(id));
  // The stored state holds the containment (a save runs within a second of
  // a change), as it would at any later release.
  std::string held;
  // Up to 100 tries with 100 ms between them allow about ten seconds. The inner check avoids a
  // sleep once the row is there.
  for (int i = 0; i < 100 && held != "1\n"; i++) {
    held = Sql("SELECT json_array_length(data, '$.mesh_quarantine') FROM snapshots WHERE id = 1");
    if (held != "1\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Without this the test could pass for the wrong reason: a quarantine that was never saved would
  // also be gone after the restart.
  ASSERT_EQ(held, "1\n") << "no save holds the quarantine";
  auto released = Call("POST", "/v1/firewall/mesh/incidents/" + id + "/action", kToken,
                       R"({"action":"release_quarantine","reason":"drill"})");
  ASSERT_EQ(released.status, 200) << released.body;
  // SIGKILL can't be caught, so no shutdown save can run and only what was stored by then
  // survives. Stop isn't used because it expects exit code 0; the reset below makes a later Stop
  // do nothing.
  srv_.proc->Signal(SIGKILL);
  srv_.proc->Wait();
  srv_.proc.reset();

  Start();
  auto incident = Call("GET", "/v1/firewall/mesh/incidents/" + id, kToken);
  ASSERT_EQ(incident.status, 200) << incident.body;
  EXPECT_EQ(ShellOutput("printf '%s' '" + ReplaceAll(incident.body, "'", "'\\''") + "' | jq -r .status"),
            "resolved\n");
  auto quarantine = Call("GET", "/v1/firewall/mesh/quarantine", kToken);
  EXPECT_EQ(quarantine.body.find(bad), std::string::npos) << "the release came back undone: " << quarantine.body;
  auto doc = Call("GET", "/v1/acls/sync", Field("n1", "token"));
  // The status comes first because an error body would not contain "mesh-quarantine" either.
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(doc.body.find("mesh-quarantine"), std::string::npos) << doc.body;
}

// The stages build on each other: the README run leaves n6 quarantined, n1 is then used for the
// refusals, n4 has its allowance drained so that n1's is left alone, and the restart comes last,
// when the quarantine row can be compared before and after.
TEST_F(ThreatE2E, ReadmeLinesThenBindingRateLimitAndRestart) {
  RunReadme();
  if (HasFatalFailure()) return;
  const std::string bad_id = Field("n6", "id"), bad_ip = Field("n6", "mesh_ip");
  const std::string n1 = Field("n1", "token"), n1_ip = Field("n1", "mesh_ip");
  const std::string n2_id = Field("n2", "id"), n2_ip = Field("n2", "mesh_ip"), n3_ip = Field("n3", "mesh_ip");
  const std::string n4 = Field("n4", "token"), n4_ip = Field("n4", "mesh_ip");

  // The security event of the compromise names the quarantine it caused.
  auto events = Call("GET", "/v1/monitoring/events", kToken);
  EXPECT_NE(events.body.find("executed_action=quarantine_peer"), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("\"type\":\"security.remediation_policy_updated\""), std::string::npos);

  // Binding refusals.
  struct Refusal {
    const char* name;
    std::string token, path, body;
    int status;
    std::string text;
  } refusals[] = {
      {"another node's id", n1, "/v1/firewall/mesh/observe", Flow(bad_ip, n1_ip, false, 80, n2_id), 403,
       "token not authorized for reported node_id\n"},
      {"two other nodes", n1, "/v1/firewall/mesh/observe", Flow(n2_ip, n3_ip, false), 403,
       "observation must include the authenticated node mesh IP\n"},
      {"no node token", kToken, "/v1/firewall/mesh/observe", Flow(bad_ip, n1_ip, false), 403,
       "node token required for mesh observation reporting\n"},
      {"no source", n1, "/v1/firewall/mesh/observe", Flow("", n1_ip, false), 400, "Missing source_ip\n"},
      {"over 64 KiB", n1, "/v1/firewall/mesh/observe",
       "{\"source_ip\":\"" + bad_ip + "\",\"dest_ip\":\"" + n1_ip + "\",\"policy_id\":\"" + std::string(70000, 'p') +
           "\"}",
       400, "Invalid request body\n"},
      {"batch of 65", n1, "/v1/firewall/mesh/observe:batch", Batch(Flow(bad_ip, n1_ip, true), 65), 400,
       "Too many observations in batch\n"},
      {"empty batch", n1, "/v1/firewall/mesh/observe:batch", "{\"observations\":[]}", 400, "Missing observations\n"},
      {"batch of other nodes", n1, "/v1/firewall/mesh/observe:batch", Batch(Flow(n2_ip, n3_ip, true), 2), 403,
       "observation must include the authenticated node mesh IP\n"},
  };
  // Bodies are compared in full, with their final newline. The 70000-byte policy_id passes 64 KiB
  // (65536 bytes) and gets the same text as a malformed body. Batches of 64 are accepted further
  // down, so 65 is the first count refused. A batch made only of other nodes' flows is refused
  // whole with 403, unlike the mixed one below.
  for (const auto& c : refusals) {
    auto r = Call("POST", c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  // A later batch item naming another node, or a flow between two others,
  // fails alone.
  auto mixed = Call("POST", "/v1/firewall/mesh/observe:batch", n1,
                    "{\"observations\":[" + Flow(bad_ip, n1_ip, true) + "," + Flow(bad_ip, n1_ip, true) + "," +
                        Flow(bad_ip, n1_ip, true, 443, n2_id) + "," + Flow(n2_ip, n3_ip, true) + "]}");
  // The batch answers 200 although two of its four items failed, so a reporter has to look at each
  // result. An accepted item has an events array, here empty, and a refused one has null and an
  // error.
  EXPECT_EQ(mixed.status, 200);
  EXPECT_EQ(mixed.body, "{\"results\":[{\"index\":0,\"events\":[]},{\"index\":1,\"events\":[]},{\"index\":2,"
                        "\"events\":null,\"error\":\"token not authorized for reported node_id\"},{\"index\":3,"
                        "\"events\":null,\"error\":\"observation must include the authenticated node mesh "
                        "IP\"}]}\n");

  // Rate limit: n4 has 198 of its 200 tokens and earns 50 a second, so
  // batches of 64 soon find fewer than 64 and are refused whole (the
  // limiter's own tests show a refusal takes nothing). Draining with ever
  // smaller batches leaves the bucket nearly empty however slow the
  // machine; a second later 50 singles pass.
  std::string ok_flow = Flow(bad_ip, n4_ip, true);
  HttpResponse refused;
  // Three batches use 192 of the 198 tokens and leave 6. The fourth needs 58 more, over a second's
  // worth at 50 a second, so it is normally the one refused.
  for (int i = 0; i < 50 && refused.status != 429; ++i) {
    refused = Call("POST", "/v1/firewall/mesh/observe:batch", n4, Batch(ok_flow, 64));
    ASSERT_TRUE(refused.status == 200 || refused.status == 429) << refused.status << " " << refused.body;
  }
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many mesh observations from this node\n");
  // Each size from 32 down to 1 is sent until it is refused, and the break leaves only the inner
  // loop. Once a single observation is refused, less than one token is left.
  for (int size = 32; size >= 1; size /= 2) {
    for (int i = 0; i < 50; ++i) {
      if (Call("POST", "/v1/firewall/mesh/observe:batch", n4, Batch(ok_flow, size)).status != 200) break;
    }
  }
  // 1.1 seconds at 50 a second earns 55 tokens, enough for the 50 single observations.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Call("POST", "/v1/firewall/mesh/observe", n4, ok_flow).status, 200) << "observation " << i;
  }

  // A restart keeps the quarantine with its expiry.
  std::string row = Sql("SELECT created_at, expires_at FROM mesh_quarantine");
  Stop();
  Start();
  auto doc = Call("GET", "/v1/acls/sync", n1);
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("\"peer_ip\":\"" + bad_ip + "\",\"direction\":\"inbound\",\"action\":\"deny\""),
            std::string::npos)
      << doc.body;
  // Equality of the whole result means that the restart neither renewed the expiry nor added a
  // second row.
  EXPECT_EQ(Sql("SELECT created_at, expires_at FROM mesh_quarantine"), row);
  // The quarantined node can still fetch its own document with its old token, and finds the
  // quarantine policy in it.
  auto own = Call("GET", "/v1/acls/sync", Field("n6", "token"));
  EXPECT_NE(own.body.find("\"policy_id\":\"mesh-quarantine\""), std::string::npos) << own.body;
}

}  // namespace
}  // namespace velnor::e2e
