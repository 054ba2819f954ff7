// Router site gateways against the built coordinator: a scripted router
// (python3) through pairing, approval, read by secret, claim, inventory,
// policy, status and deletion, on the side store alone and on PostgreSQL;
// the README's lines exactly as written; the exported snapshot's lists and
// their import.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kToken = "static-gw-0123456789";
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

class GatewaysE2E : public ::testing::Test {
 protected:
  void Start(bool pg) {
    if (pg && !pgdb_) {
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
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0);
    proc_.reset();
  }
  void TearDown() override { Stop(); }

  HttpResponse Call(std::string method, std::string_view path, std::string token, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = "http://" + addr_ + std::string(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }

  // A node whose agent reports route management: with PostgreSQL enrolled
  // and heartbeating through the API; on the side store alone (where
  // nothing enrols) written into the stored state while the binary is
  // stopped.
  struct Enrolled {
    std::string id, token, key;
  };
  // A node enrolled through the API and seen once by its heartbeat.
  Enrolled Enroll(const std::string& name) {
    auto key = Call("POST", "/v1/auth/device/auth-key", kToken, R"({"ttl_seconds":300})");
    EXPECT_EQ(key.status, 200) << key.body;
    auto enrolled = Call("POST", "/v1/enroll", kToken,
                         R"({"name":")" + name + R"(","e2e_public_key":"pk-)" + name +
                             R"(","os":"linux","env":"server","auth_key":")" + JSONField(key.body, "auth_key") + "\"}");
    EXPECT_EQ(enrolled.status, 201) << enrolled.body;
    Enrolled n{JSONField(enrolled.body, "id"), JSONField(enrolled.body, "token"), "pk-" + name};
    EXPECT_EQ(Beat(n).status, 200);
    return n;
  }
  HttpResponse Beat(const Enrolled& n) {
    return Call("POST", "/v1/heartbeat", n.token,
                R"({"id":")" + n.id + R"(","e2e_public_key":")" + n.key + R"(","stats":{"capabilities":{"can_manage_routes":true}}})");
  }

  std::string RouterNode(bool pg) {
    if (pg) {
      router_ = Enroll("router-peer");
      return router_.id;
    }
    Stop();
    std::string node =
        R"({"id":"node-router","name":"router-peer","mesh_ip":"100.64.0.50","dns_name":"router-peer.velnor.mesh",)"
        R"("registered_at":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z","endpoints":[],)"
        R"("e2e_public_key":"pk-1","is_exit_node":false,"can_be_exit_node":false,"selected_exit_node_id":"",)"
        R"("os":"linux","env":"server","stats":{"capabilities":{"can_manage_routes":true}}})";
    {
      std::ofstream(dir_.File("seed.sql")) << "UPDATE snapshots SET data = json_set(data, '$.nodes.\"node-router\"', json('"
                                           << node << "')) WHERE id = 1;\nSELECT changes();\n";
    }
    int st = 0;
    std::string out = ShellOutput("sqlite3 '" + dir_.File("store.db") + "' < '" + dir_.File("seed.sql") + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "1\n") << "the stored state holds no snapshot row";
    Start(false);
    return "node-router";
  }

  void RouterCycle(const std::string& node) {
    int st = 0;
    std::string out = ShellOutput("python3 '" + std::string(VELNOR_SOURCE_DIR) + "/tests/e2e/gateway_router.py' '" + addr_ +
                                "' '" + kToken + "' '" + node + "' 2>&1",
                            &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("router cycle complete"), std::string::npos) << out;
    auto events = Call("GET", "/v1/monitoring/events?limit=50", kToken);
    for (const char* type : {"network_gateway.pairing_approved", "network_gateway.pairing_claimed",
                             "network_gateway.inventory_reported", "network_gateway.status_reported",
                             "network_gateway.updated", "network_gateway.deleted"}) {
      EXPECT_NE(events.body.find(std::string("\"type\":\"") + type + "\""), std::string::npos) << type;
    }
    // No secret reaches the log.
    for (const auto& line : proc_->StdoutLines()) {
      EXPECT_EQ(line.find("router-pairing-secret-"), std::string::npos) << line;
      EXPECT_EQ(line.find("\"gw_"), std::string::npos) << line;
    }
  }

  // The exported snapshot carries the document as lists; importing it (on
  // the side store) keeps them.
  void SnapshotRoundTrip() {
    auto exported = Call("GET", "/v1/snapshot/export", kToken);
    ASSERT_EQ(exported.status, 200) << exported.body;
    std::string pairings =
        ShellOutput("printf '%s' '" + ReplaceAll(exported.body, "'", "'\\''") +
              "' | jq -c '[.snapshot.site_gateway.pairings[] | {pairing_id, router_gateway_id, status}]'");
    EXPECT_EQ(pairings,
              "[{\"pairing_id\":\"pair-home-1\",\"router_gateway_id\":\"gw-home\",\"status\":\"revoked\"},"
              "{\"pairing_id\":\"readme-1\",\"router_gateway_id\":\"gw-lab\",\"status\":\"claimed\"}]\n");
    // The live import is for the side store alone.
    if (pgdb_) return;
    auto imported = Call("POST", "/v1/snapshot/import", kToken, exported.body);
    ASSERT_EQ(imported.status, 204) << imported.body;
    auto again = Call("GET", "/v1/snapshot/export", kToken);
    std::string again_pairings =
        ShellOutput("printf '%s' '" + ReplaceAll(again.body, "'", "'\\''") +
              "' | jq -c '[.snapshot.site_gateway.pairings[] | {pairing_id, router_gateway_id, status}]'");
    EXPECT_EQ(again_pairings, pairings);
  }

  void ReadmeLines(const std::string& node) {
    std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "gateways");
    ASSERT_GT(steps.size(), 200u) << "no gateways block in the README";
    steps = ReplaceAll(steps, "127.0.0.1:8080", addr_);
    ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
    { std::ofstream(dir_.File("data/api-token")) << kToken; }
    { std::ofstream(dir_.File("data/router-node")) << node; }
    { std::ofstream(dir_.File("steps.sh")) << steps; }
    int status = 0;
    std::string out = ShellOutput("cd '" + dir_.path() + "' && sh -eu steps.sh 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "{\"pairing_id\":\"readme-1\",\"router_gateway_id\":\"gw-lab\",\"status\":\"approved\"}\n"
              "{\"desired_policy_version\":1,\"policy_hash\":"
              "\"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945\",\"resources\":[]}\n"
              "{\"id\":\"gw-lab\",\"status\":\"active\",\"network_count\":1}\n");
  }

  // The lan-resources block of the README, after the gateways block.
  void LANReadmeLines() {
    std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "lan-resources");
    ASSERT_GT(steps.size(), 200u) << "no lan-resources block in the README";
    { std::ofstream(dir_.File("lan-steps.sh")) << ReplaceAll(steps, "127.0.0.1:8080", addr_); }
    int status = 0;
    std::string out = ShellOutput("cd '" + dir_.path() + "' && sh -eu lan-steps.sh 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "{\"id\":\"lanres-1\",\"address\":\"192.168.8.10\",\"status\":\"degraded\","
              "\"status_message\":\"no access policy targets this resource\"}\n"
              "{\"status\":\"pending_router\",\"status_message\":\"awaiting router policy apply\"}\n"
              "{\"contract_version\":\"router-exit-access.v1\",\"enabled\":true,\"fail_behavior\":\"fallback_wan\"}\n"
              "{\"runtime_state\":\"degraded\",\"resources\":[\"nas\"]}\n");
  }

  Enrolled router_;
  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-gw"};
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

TEST_F(GatewaysE2E, RouterCycleOnTheSideStore) {
  Start(false);
  std::string node = RouterNode(false);
  RouterCycle(node);
  ReadmeLines(node);
  SnapshotRoundTrip();
  // The document lives in the side store's configuration table: a head,
  // and one row per entry (a gateway's record under its id).
  EXPECT_EQ(ShellOutput("sqlite3 '" + dir_.File("store.db") +
                        "' \"SELECT value FROM config WHERE key = 'site_gateway.v1.state'\" | jq -r '.layout'"),
            "rows\n");
  EXPECT_EQ(ShellOutput("sqlite3 '" + dir_.File("store.db") +
                        "' \"SELECT json_extract(value, '$.id') FROM config WHERE key GLOB "
                        "'site_gateway.v1.state/gateway/*/gateways'\""),
            "gw-lab\n");
}

TEST_F(GatewaysE2E, RouterCycleOnPostgreSQL) {
  VELNOR_REQUIRE_PG();
  Start(true);
  std::string node = RouterNode(true);
  RouterCycle(node);
  ReadmeLines(node);
  // The credential is a row of api_tokens, revoked with its gateway.
  std::string psql = "psql -X -A -t -q '" + pgdb_->url() + "' -c ";
  EXPECT_EQ(ShellOutput(psql + "\"SELECT name || ' ' || (revoked_at IS NOT NULL) FROM api_tokens WHERE name LIKE "
                         "'site-gateway:%' ORDER BY name\""),
            "site-gateway:gw-home true\nsite-gateway:gw-lab false\n");
  // With PostgreSQL too, the document lives in the side store, in rows.
  EXPECT_EQ(ShellOutput("sqlite3 '" + dir_.File("store.db") +
                        "' \"SELECT json_extract(value, '$.id') FROM config WHERE key GLOB "
                        "'site_gateway.v1.state/gateway/*/gateways'\""),
            "gw-lab\n");
  SnapshotRoundTrip();
}

// The README's LAN lines, then an exit node in the default route, a client
// allowed to the NAS, and the scripted router: the router's heartbeat
// carries its LAN exit, the peer list its exit node, and the client's
// access document the LAN route once the router applied the policy.
TEST_F(GatewaysE2E, LANResourcesAndRouterExitOnPostgreSQL) {
  VELNOR_REQUIRE_PG();
  Start(true);
  std::string node = RouterNode(true);
  ReadmeLines(node);
  LANReadmeLines();
  Enrolled exit = Enroll("exit-peer"), client = Enroll("client-peer");
  ASSERT_EQ(Call("POST", "/v1/nodes-config/" + exit.id, kToken, R"({"is_exit_node":true})").status, 200);
  auto route = Call("PUT", "/v1/exit-routes/default-internet", kToken,
                    R"({"router_peer_ids":[")" + exit.id + R"("],"strategy":"failover","enabled":true})");
  ASSERT_EQ(route.status, 200) << route.body;
  auto rule = Call("POST", "/v1/acls", kToken,
                   R"({"name":"client to nas","enabled":true,"action":"allow","bidirectional":false,"source_groups":["peer:)" + client.id +
                       R"("],"destination_groups":["resource:lanres-1"],"protocol":"tcp","ports":"443"})");
  ASSERT_LT(rule.status, 300) << rule.body;
  // Before the router applies the policy the client gets no LAN route.
  auto before = Call("GET", "/v1/acls/sync", client.token);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body.find("192.168.8.10"), std::string::npos) << before.body;

  int st = 0;
  std::string out = ShellOutput("python3 '" + std::string(VELNOR_SOURCE_DIR) + "/tests/e2e/exit_router.py' '" + addr_ +
                              "' '" + kToken + "' gw-lab '" + exit.id + "' 2>&1",
                          &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("exit router cycle complete"), std::string::npos) << out;

  auto beat = Beat(router_);
  ASSERT_EQ(beat.status, 200) << beat.body;
  std::string lan_exit = ShellOutput("printf '%s' '" + ReplaceAll(beat.body, "'", "'\\''") +
                               "' | jq -c '.router_lan_exit | {supported, ready, state, active_exit_peer_id}'");
  EXPECT_EQ(lan_exit, "{\"supported\":true,\"ready\":true,\"state\":\"ready\",\"active_exit_peer_id\":\"" +
                          exit.id + "\"}\n");
  auto other = Beat(client);
  EXPECT_EQ(ShellOutput("printf '%s' '" + ReplaceAll(other.body, "'", "'\\''") + "' | jq -c .router_lan_exit"),
            "{\"supported\":true,\"ready\":false,\"state\":\"disabled\"}\n");
  auto peers = Call("GET", "/v1/peers", kToken);
  EXPECT_EQ(ShellOutput("printf '%s' '" + ReplaceAll(peers.body, "'", "'\\''") + "' | jq -r '.[] | select(.id == \"" +
                  router_.id + "\") | .router_lan_exit_node_id'"),
            exit.id + "\n");

  auto after = Call("GET", "/v1/acls/sync", client.token);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(ShellOutput("printf '%s' '" + ReplaceAll(after.body, "'", "'\\''") +
                  "' | jq -c '[.lan_routes[] | {resource_id, router_gateway_id, destination, protocol, ports}]'"),
            "[{\"resource_id\":\"lanres-1\",\"router_gateway_id\":\"gw-lab\",\"destination\":\"192.168.8.10\","
            "\"protocol\":\"tcp\",\"ports\":[\"443\"]}]\n");
  auto listed = Call("GET", "/v1/network-resources/resources", kToken);
  EXPECT_EQ(ShellOutput("printf '%s' '" + ReplaceAll(listed.body, "'", "'\\''") + "' | jq -r '.[0].status'"), "active\n");
  auto events = Call("GET", "/v1/monitoring/events?limit=50", kToken);
  for (const char* type : {"network_resource.created", "network_gateway.exit_access_updated",
                           "network_gateway.exit_status_reported"}) {
    EXPECT_NE(events.body.find(std::string("\"type\":\"") + type + "\""), std::string::npos) << type;
  }
}

// On the side store, a credential claim answered 200 and then cut by
// kill -9: after the restart the credential works (it reached the disk
// before the claim did) and the pairing is claimed, so the router is not
// stranded with a pairing that refuses a second claim.
TEST_F(GatewaysE2E, AClaimCutByKill9KeepsItsCredential) {
  Start(false);
  std::string node = RouterNode(false);
  const std::string secret = "router-pairing-secret-kill-9-0123456789";
  std::string claim = R"({"contract_version":"site-gateway.pairing.v1","pairing_id":"kill-1","pairing_secret":")" +
                      secret + R"(","router_gateway_id":"gw-kill","linked_peer_id":")" + node +
                      R"(","expires_at":"2099-01-01T00:00:00Z"})";
  auto approved = Call("POST", "/v1/network-resources/gateway-pairings", kToken,
                       R"({"pairing_code":"vsgp_)" + Base64URLEncode(claim) + "\"}");
  ASSERT_EQ(approved.status, 201) << approved.body;
  auto claimed = Call("POST", "/v1/network-resources/gateway-pairings/kill-1/claim", secret);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto parsed = json::Parse(claimed.body);
  ASSERT_TRUE(parsed && parsed->is_object());
  std::string credential = JSONField(json::Encode(parsed->as_object().at("gateway_credential")).value_or(""), "token");
  ASSERT_FALSE(credential.empty()) << claimed.body;
  proc_->Signal(SIGKILL);
  proc_->Wait();
  proc_.reset();

  Start(false);
  auto policy = Call("GET", "/v1/network-resources/gateways/gw-kill/policy", credential);
  EXPECT_EQ(policy.status, 200) << "the credential answered before the kill is refused: " << policy.body;
  auto pairing = Call("GET", "/v1/network-resources/gateway-pairings/kill-1", secret);
  EXPECT_EQ(JSONField(pairing.body, "status"), "claimed") << pairing.body;
}

// One damaged row in each of the document's lists, and the existing
// pairing's row damaged too, while the coordinator is stopped: at the next
// start each is set aside under a key of its own and logged once by name;
// the gateway pages and every route that reads the document beside them
// (a node's access document, the peer list, exit routes, a node's
// configuration) go on; the README's lines inspect and remove the rows.
TEST_F(GatewaysE2E, ADamagedRowCostsItsOwnEntryOnly) {
  VELNOR_REQUIRE_PG();
  Start(true);
  std::string node = RouterNode(true);
  ReadmeLines(node);
  LANReadmeLines();
  Stop();
  const std::string db = dir_.File("store.db");
  std::vector<std::string> damaged = {"site_gateway.v1.state/pairings/readme-1", "site_gateway.v1.state/pairings/bad",
                                      "site_gateway.v1.state/resources/bad"};
  for (const char* list : {"gateways", "networks", "devices", "policy_statuses", "exit_access", "exit_statuses",
                           "policy_versions"}) {
    damaged.push_back(std::string("site_gateway.v1.state/gateway/gw-bad/") + list);
  }
  std::string sql;
  for (const std::string& key : damaged) {
    sql += "INSERT INTO config (key, value, updated_at) VALUES ('" + key +
           "', '{\"not\": json', datetime('now')) ON CONFLICT(key) DO UPDATE SET value = excluded.value;\n";
  }
  { std::ofstream(dir_.File("damage.sql")) << sql; }
  int st = 0;
  std::string out = ShellOutput("sqlite3 '" + db + "' < '" + dir_.File("damage.sql") + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << out;

  Start(true);
  // Noticed at the start, each row by its own name.
  std::vector<std::string> set_aside;
  for (const json::Value& l : proc_->Logs()) {
    if (LogText(l, "msg") == "site_gateway_row_set_aside") set_aside.push_back(LogText(l, "key"));
    EXPECT_NE(LogText(l, "msg"), "site_gateway_state_damaged");
  }
  std::sort(set_aside.begin(), set_aside.end());
  std::vector<std::string> want = damaged;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(set_aside, want);

  struct Case {
    std::string method, path, token, body;
  } cases[] = {
      {"GET", "/v1/network-resources", kToken, ""},
      {"GET", "/v1/network-resources/gateways/gw-lab", kToken, ""},
      {"GET", "/v1/network-resources/resources", kToken, ""},
      {"GET", "/v1/acls/sync", router_.token, ""},
      {"GET", "/v1/peers", kToken, ""},
      {"GET", "/v1/exit-routes", kToken, ""},
      {"POST", "/v1/nodes-config/" + node, kToken, R"({"is_exit_node":false})"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path << ": " << r.body.substr(0, 300);
  }
  EXPECT_NE(Call("GET", "/v1/network-resources", kToken).body.find("\"gw-lab\""), std::string::npos);
  // The damaged pairing is gone from the document.
  EXPECT_EQ(Call("GET", "/v1/network-resources/gateway-pairings/readme-1", "router-pairing-secret-readme-1234").status,
            404);

  // The README's lines, on this store: the rows with their sizes, their
  // texts, then none.
  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "site-gateway-set-aside");
  ASSERT_FALSE(steps.empty()) << "no site-gateway-set-aside block in the README";
  { std::ofstream(dir_.File("set-aside.sh")) << ReplaceAll(steps, "data/coordinator.db", db); }
  out = ShellOutput("cd '" + dir_.path() + "' && sh -eu set-aside.sh 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  if (out.ends_with('\n')) out.pop_back();
  std::vector<std::string> lines = Split(out, "\n");
  ASSERT_EQ(lines.size(), 2 * damaged.size() + 1) << out;  // keys, texts, the count
  const std::string text = "{\"not\": json";
  for (size_t i = 0; i < damaged.size(); i++) {
    EXPECT_TRUE(lines[i].starts_with("site_gateway.v1.state.damaged/")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("|" + std::to_string(text.size()))) << lines[i];
    EXPECT_EQ(lines[damaged.size() + i], text);
  }
  EXPECT_EQ(lines[2 * damaged.size()], std::to_string(damaged.size()));

  // Logged once: the next start finds nothing to set aside.
  Stop();
  Start(true);
  for (const json::Value& l : proc_->Logs()) EXPECT_NE(LogText(l, "msg"), "site_gateway_row_set_aside");
}

}  // namespace
}  // namespace velnor::e2e
