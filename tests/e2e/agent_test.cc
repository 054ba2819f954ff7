// The agent protocol as an agent sees it: the built coordinator over
// loopback with a real PostgreSQL (auth keys live only there), enrolling
// nodes, heartbeating, rotating node tokens and going through the device
// flow.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kAdmin = "static-admin-0123456789";

class AgentE2E : public ::testing::Test {
 protected:
  void Start(bool pg) {
    // A restart keeps the database.
    if (pg && !pgdb_) {
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    ASSERT_FALSE(dir_.path().empty());
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-token", kAdmin};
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

  HttpResponse Call(std::string method, std::string_view path, std::string token, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = "http://" + addr_ + std::string(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  std::string MintKey() {
    auto r = Call("POST", "/v1/auth/device/auth-key", kAdmin, R"({"ttl_seconds":300})");
    EXPECT_EQ(r.status, 200) << r.body;
    return JSONField(r.body, "auth_key");
  }
  // Every node holds an end-to-end key of its own: "pk-1" unless e2e_key says otherwise.
  HttpResponse Enroll(const std::string& cred, const std::string& key, const std::string& extra = "",
                      const std::string& e2e_key = "pk-1") {
    return Call("POST", "/v1/enroll", cred,
                R"({"name":"web","e2e_public_key":")" + e2e_key + R"(","os":"linux","env":"server","auth_key":")" +
                    key + "\"" + extra + "}");
  }
  HttpResponse Heartbeat(const std::string& token, const std::string& id, const std::string& key = "pk-1") {
    return Call("POST", "/v1/heartbeat", token,
                R"({"id":")" + id + R"(","e2e_public_key":")" + key + R"(","endpoints":["203.0.113.5:51820"]})");
  }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-agent"};  // outlives the process that writes in it
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

// Auth keys live in PostgreSQL alone: without it there is nothing to
// enrol with, which is not a server fault.
TEST_F(AgentE2E, WithoutPostgreSQLEnrolmentAnswers501) {
  Start(false);
  auto r = Enroll(kAdmin, "ak_ANYTHING00000000");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "auth keys require PostgreSQL\n");
  auto minted = Call("POST", "/v1/auth/device/auth-key", kAdmin);
  EXPECT_EQ(minted.status, 501);
  EXPECT_EQ(minted.body, "auth keys require PostgreSQL\n");
}

TEST_F(AgentE2E, EnrolHeartbeatAndTheKeyIsOneTime) {
  VELNOR_REQUIRE_PG();
  Start(true);
  std::string key = MintKey();
  auto enrolled = Enroll(kAdmin, key, R"(,"kind":"core")");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string id = JSONField(enrolled.body, "id");
  std::string token = JSONField(enrolled.body, "token");
  EXPECT_EQ(JSONField(enrolled.body, "kind"), "core");
  EXPECT_EQ(token.size(), 51u);
  EXPECT_NE(JSONField(enrolled.body, "mesh_cert").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(JSONField(enrolled.body, "mesh_ca_cert").find("BEGIN CERTIFICATE"), std::string::npos);

  auto reused = Enroll(kAdmin, key);
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.body, "auth_key already consumed\n");

  auto hb = Heartbeat(token, id);
  ASSERT_EQ(hb.status, 200) << hb.body;
  EXPECT_EQ(JSONField(hb.body, "id"), id);
  EXPECT_NE(hb.body.find("\"endpoints\":[\"203.0.113.5:51820\"]"), std::string::npos);
  EXPECT_NE(hb.body.find("\"auto_update\":{"), std::string::npos);
  EXPECT_NE(hb.body.find("\"masquerade\":true"), std::string::npos);  // the default route masquerades

  auto wrong_key = Heartbeat(token, id, "pk-2");
  EXPECT_EQ(wrong_key.status, 403);
  EXPECT_EQ(JSONField(wrong_key.body, "error"), "node identity public key mismatch");
  EXPECT_EQ(Heartbeat(kAdmin, id).status, 403) << "only the node's own token heartbeats";

  // The kind it was enrolled with stays, whatever a heartbeat reports.
  auto kind = Call("POST", "/v1/heartbeat", token, R"({"id":")" + id + R"(","kind":"platform"})");
  EXPECT_EQ(JSONField(kind.body, "kind"), "core");
}

TEST_F(AgentE2E, HostFingerprintAndIdentityThroughHeartbeats) {
  VELNOR_REQUIRE_PG();
  Start(true);
  auto enrolled = Enroll(kAdmin, MintKey());
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string id = JSONField(enrolled.body, "id");
  std::string token = JSONField(enrolled.body, "token");
  auto beat = [&](const std::string& extra) {
    return Call("POST", "/v1/heartbeat", token, R"({"id":")" + id + R"(","e2e_public_key":"pk-1")" + extra + "}");
  };
  EXPECT_EQ(JSONField(beat("").body, "host_fingerprint"), "") << "none reported yet";

  auto first = beat(R"(,"host_fingerprint":" fp-1 ")");
  EXPECT_EQ(JSONField(first.body, "host_fingerprint"), "fp-1");
  EXPECT_EQ(JSONField(first.body, "host_fingerprint_first_seen"), "fp-1");
  std::string first_change = JSONField(first.body, "host_fingerprint_changed_at");
  EXPECT_FALSE(first_change.empty());

  auto moved = beat(R"(,"host_fingerprint":"fp-2")");
  EXPECT_EQ(JSONField(moved.body, "host_fingerprint"), "fp-2");
  EXPECT_EQ(JSONField(moved.body, "host_fingerprint_first_seen"), "fp-1");
  std::string change = JSONField(moved.body, "host_fingerprint_changed_at");
  EXPECT_GT(change, first_change);

  // The same fingerprint again, or none, changes nothing and still shows it.
  for (const char* extra : {R"(,"host_fingerprint":"fp-2")", ""}) {
    auto same = beat(extra);
    EXPECT_EQ(JSONField(same.body, "host_fingerprint"), "fp-2") << extra;
    EXPECT_EQ(JSONField(same.body, "host_fingerprint_changed_at"), change) << extra;
  }

  // With an inventory the identity is judged on the record read first; the
  // wrong key is refused either way and nothing is written.
  std::string inventory = R"(,"inventory":{"host":{"hostname":"web"}})";
  EXPECT_EQ(beat(inventory).status, 200);
  auto wrong = Call("POST", "/v1/heartbeat", token,
                    R"({"id":")" + id + R"(","e2e_public_key":"pk-9")" + inventory + "}");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(JSONField(wrong.body, "error"), "node identity public key mismatch");
  EXPECT_EQ(JSONField(beat("").body, "e2e_public_key"), "pk-1");
}

TEST_F(AgentE2E, TwoRacingEnrolmentsWithOneKeyOneWins) {
  VELNOR_REQUIRE_PG();
  Start(true);
  std::string key = MintKey();
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = Enroll(kAdmin, key, "", "pk-race-" + std::to_string(i));
      if (r.status == 201) ++created;
      if (r.status == 403 && r.body == "auth_key already consumed\n") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  // The coordinator's own platform node aside.
  auto nodes = pgdb_->Pool()->Exec(Context(), "SELECT count(*) FROM nodes WHERE kind <> 'platform'");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->Text(0, 0), "1") << "the losing enrolment leaves no node behind";
}

// Setup keys come from their own API; an enroll token is minted for one.
// Both enrol peers only, and every enrolment still spends an auth key.
TEST_F(AgentE2E, EnrolBySetupKeyAndEnrollTokenPeersOnly) {
  VELNOR_REQUIRE_PG();
  Start(true);
  auto key = Call("POST", "/v1/setup-keys", kAdmin, R"({"name":"edge"})");
  ASSERT_EQ(key.status, 201) << key.body;
  std::string setup_key = JSONField(key.body, "token");
  auto et = Call("POST", "/v1/setup-keys/" + JSONField(key.body, "id") + "/enroll-token", kAdmin);
  ASSERT_EQ(et.status, 200) << et.body;
  std::string enroll_token = JSONField(et.body, "token");

  struct Case {
    const char* what;
    std::string cred;
    const char* kind;
    int status;
    const char* error;
  } cases[] = {
      {"setup key", setup_key, "", 201, ""},
      {"setup key, platform kind", setup_key, "core", 403, "setup keys cannot enroll platform identities"},
      {"enroll token", enroll_token, "", 201, ""},
      {"enroll token, platform kind", enroll_token, "platform", 403, "setup keys cannot enroll platform identities"},
      {"unknown setup key", "sk_00000000000000000000000000000000", "", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string extra = *c.kind ? std::string(R"(,"kind":")") + c.kind + "\"" : "";
    std::string e2e_key = std::string("pk-") + c.what;
    auto r = Enroll(c.cred, MintKey(), extra, e2e_key);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_EQ(JSONField(r.body, "error"), c.error);
      continue;
    }
    EXPECT_EQ(JSONField(r.body, "kind"), "peer");
    auto hb = Heartbeat(JSONField(r.body, "token"), JSONField(r.body, "id"), e2e_key);
    EXPECT_EQ(hb.status, 200) << hb.body;
  }
  auto shown = Call("GET", "/v1/setup-keys/" + JSONField(key.body, "id"), kAdmin);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_NE(shown.body.find("\"used_count\":2"), std::string::npos) << shown.body;
}

// A one-use setup key admits exactly one of two enrolments at once, each
// with an auth key of its own; the other leaves no node behind.
TEST_F(AgentE2E, OneUseSetupKeyAdmitsOneOfTwoRacingEnrolments) {
  VELNOR_REQUIRE_PG();
  Start(true);
  auto key = Call("POST", "/v1/setup-keys", kAdmin, R"({"name":"once","max_uses":1})");
  ASSERT_EQ(key.status, 201) << key.body;
  std::string setup_key = JSONField(key.body, "token");
  std::string auth_keys[2] = {MintKey(), MintKey()};
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = Enroll(setup_key, auth_keys[i], "", "pk-once-" + std::to_string(i));
      if (r.status == 201) ++created;
      // The loser either saw the key spent at lookup or lost the count.
      if ((r.status == 401 && JSONField(r.body, "error") == "unauthorized") ||
          (r.status == 400 && JSONField(r.body, "error") == "setup key is no longer available")) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  auto nodes = pgdb_->Pool()->Exec(Context(), "SELECT count(*) FROM nodes WHERE kind <> 'platform'");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->Text(0, 0), "1");
  EXPECT_EQ(Enroll(setup_key, MintKey(), "", "pk-once-2").status, 401) << "the spent key enrols no more";
}

// A key another node holds is refused before anything is made, so the
// state stays one that the next start takes; a state that holds such a
// pair all the same (written behind the store's back) starts and stays
// ready (one node must not take the coordinator out of service), and the
// log and the integrity view name it.
TEST_F(AgentE2E, AKeyAnotherNodeHoldsIsRefusedAndRestartsServe) {
  VELNOR_REQUIRE_PG();
  Start(true);
  ASSERT_EQ(Enroll(kAdmin, MintKey(), "", "pk-held").status, 201);
  std::string spare = MintKey();
  auto dup = Enroll(kAdmin, spare, "", " pk-held ");
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(JSONField(dup.body, "error"), "e2e_public_key is already held by another node");
  auto count = [&] {
    auto r = pgdb_->Pool()->Exec(Context(), "SELECT count(*) FROM nodes WHERE kind <> 'platform'");
    return r ? std::string(r->Text(0, 0)) : std::string("?");
  };
  EXPECT_EQ(count(), "1") << "no node made";
  EXPECT_EQ(Enroll(kAdmin, spare, "", "pk-other").status, 201) << "the refused enrolment kept its auth key";

  auto restart = [&] {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0);
    proc_.reset();
    Start(true);
  };
  restart();
  EXPECT_EQ(Call("GET", "/readyz", "").status, 200);

  auto r = pgdb_->Pool()->Exec(Context(), "UPDATE nodes SET e2e_public_key = 'pk-held' WHERE e2e_public_key = 'pk-other'");
  ASSERT_TRUE(r) << r.error().message();
  restart();
  EXPECT_EQ(Call("GET", "/readyz", "").status, 200);
  EXPECT_TRUE(proc_->WaitForLog("node_address_integrity_failed").has_value());
  auto integrity = Call("GET", "/v1/system/integrity", kAdmin);
  EXPECT_NE(integrity.body.find("duplicate_e2e_public_key"), std::string::npos) << integrity.body;
}

// A node enrolled without a key cannot take one another node holds by
// heartbeat: refused as enrolment refuses it (409), so no node can make a
// pair the integrity view would report. A key of its own it may take.
TEST_F(AgentE2E, AHeartbeatCannotTakeAKeyAnotherNodeHolds) {
  VELNOR_REQUIRE_PG();
  Start(true);
  ASSERT_EQ(Enroll(kAdmin, MintKey(), "", "pk-held").status, 201);
  auto blank = Enroll(kAdmin, MintKey(), "", "");
  ASSERT_EQ(blank.status, 201) << blank.body;
  std::string id = JSONField(blank.body, "id"), token = JSONField(blank.body, "token");
  auto taken = Heartbeat(token, id, " pk-held ");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(JSONField(taken.body, "error"), "e2e_public_key is already held by another node");
  auto stored = pgdb_->Pool()->Exec(Context(), "SELECT COALESCE(e2e_public_key, '') FROM nodes WHERE id = $1", {id});
  ASSERT_TRUE(stored && stored->Rows() == 1);
  EXPECT_EQ(stored->Text(0, 0), "") << "nothing written";
  EXPECT_EQ(Heartbeat(token, id, "pk-own").status, 200);
  EXPECT_EQ(Heartbeat(token, id, "pk-held").status, 403) << "its own key is stored now";
  auto integrity = Call("GET", "/v1/system/integrity", kAdmin);
  EXPECT_EQ(integrity.body.find("duplicate_e2e_public_key\""), std::string::npos) << integrity.body;
}

// A setup key's groups are added after the commit. When that fails the
// enrolment stands (node, token, spent keys) and the failure is logged:
// deleting the node then would leave its one-time auth key spent for a node
// that is gone.
TEST_F(AgentE2E, AGroupFailureAfterTheCommitKeepsTheEnrolment) {
  VELNOR_REQUIRE_PG();
  Start(true);
  auto team = Call("POST", "/v1/teams", kAdmin, R"({"name":"edge"})");
  ASSERT_EQ(team.status, 201) << team.body;
  auto created = Call("POST", "/v1/setup-keys", kAdmin,
                      R"({"name":"grouped","auto_group_ids":[")" + JSONField(team.body, "id") + R"("]})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto pool = pgdb_->Pool();
  auto sql = [&](const std::string& q) {
    auto r = pool->Exec(Context(), q);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message());
    return r && r->Rows() > 0 ? std::string(r->Text(0, 0)) : std::string();
  };
  sql("CREATE FUNCTION refuse_in_test() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused in test'; END $$ "
      "LANGUAGE plpgsql");
  sql("CREATE TRIGGER refuse_groups BEFORE INSERT ON group_peers FOR EACH ROW EXECUTE FUNCTION refuse_in_test()");
  auto enrolled = Enroll(JSONField(created.body, "token"), MintKey(), "", "pk-grouped");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string id = JSONField(enrolled.body, "id");
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(sql("SELECT consumed_by_node FROM auth_keys"), id);
  EXPECT_EQ(sql("SELECT used_count FROM setup_keys"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM group_peers WHERE peer_id = '" + id + "'"), "0");
  EXPECT_TRUE(proc_->WaitForLog("enroll_auto_group_failed").has_value());
  EXPECT_EQ(Heartbeat(JSONField(enrolled.body, "token"), id, "pk-grouped").status, 200);
}

// The metrics round counts the stored peers: two enrolled nodes, each
// after its heartbeat, show in the gauges.
TEST_F(AgentE2E, ThePeerGaugesCountTwoHeartbeatingNodes) {
  VELNOR_REQUIRE_PG();
  Start(true);
  for (std::string key : {"pk-g1", "pk-g2"}) {
    auto e = Enroll(kAdmin, MintKey(), "", key);
    ASSERT_EQ(e.status, 201) << e.body;
    EXPECT_EQ(Heartbeat(JSONField(e.body, "token"), JSONField(e.body, "id"), key).status, 200);
  }
  // The round runs on its own ticker: wait for one after the heartbeats.
  std::string body;
  for (int i = 0; i < 240 && body.find("\nvelnor_peers_total 2\n") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    body = Call("GET", "/metrics", kAdmin).body;
  }
  EXPECT_NE(body.find("\nvelnor_peers_total 2\n"), std::string::npos) << body.substr(0, 2000);
  EXPECT_NE(body.find("\nvelnor_peers_online 2\n"), std::string::npos);
  EXPECT_NE(body.find("\nvelnor_peers_offline 0\n"), std::string::npos);
}

// The node, its token, the setup key's use and the auth key's consumption
// commit together: a failure between them (the token's insert refused by a
// trigger) leaves none of them, and the same keys enrol once it is gone.
TEST_F(AgentE2E, AFailureInsideTheEnrolmentLeavesNothing) {
  VELNOR_REQUIRE_PG();
  Start(true);
  auto created = Call("POST", "/v1/setup-keys", kAdmin, R"({"name":"once","max_uses":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string setup_key = JSONField(created.body, "token");
  std::string key = MintKey();
  auto pool = pgdb_->Pool();
  auto sql = [&](const std::string& q) {
    auto r = pool->Exec(Context(), q);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message());
    return r && r->Rows() > 0 ? std::string(r->Text(0, 0)) : std::string();
  };
  sql("CREATE FUNCTION refuse_in_test() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused in test'; END $$ "
      "LANGUAGE plpgsql");
  sql("CREATE TRIGGER refuse_tokens BEFORE INSERT ON api_tokens FOR EACH ROW EXECUTE FUNCTION refuse_in_test()");
  auto failed = Enroll(setup_key, key, "", "pk-whole");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"enrollment failed\"}\n");
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE kind <> 'platform'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM api_tokens WHERE name LIKE 'node:%'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM auth_keys WHERE consumed_at IS NOT NULL"), "0");
  EXPECT_EQ(sql("SELECT used_count FROM setup_keys"), "0");

  sql("DROP TRIGGER refuse_tokens ON api_tokens");
  auto enrolled = Enroll(setup_key, key, "", "pk-whole");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string id = JSONField(enrolled.body, "id");
  EXPECT_EQ(sql("SELECT count(*) FROM api_tokens WHERE name = 'node:" + id + "' AND revoked_at IS NULL"), "1");
  EXPECT_EQ(sql("SELECT consumed_by_node FROM auth_keys"), id);
  EXPECT_EQ(sql("SELECT used_count FROM setup_keys"), "1");
  EXPECT_EQ(Heartbeat(JSONField(enrolled.body, "token"), id, "pk-whole").status, 200);
}

TEST_F(AgentE2E, NodeTokenExpiryHeadersAndRotation) {
  VELNOR_REQUIRE_PG();
  Start(true);
  auto enrolled = Enroll(kAdmin, MintKey());
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  std::string id = JSONField(enrolled.body, "id");
  std::string first = JSONField(enrolled.body, "token");

  // Rotation due at once, an hour of grace: heartbeats go on, with headers.
  auto soft = Call("POST", "/v1/auth/node-token/rotate", first,
                   R"({"node_id":")" + id + R"(","rotation_interval":1,"grace_interval":3600000000000})");
  ASSERT_EQ(soft.status, 200) << soft.body;
  std::string second = JSONField(soft.body, "token");
  EXPECT_EQ(Heartbeat(first, id).status, 401) << "the rotated-away token is revoked";
  auto within = Heartbeat(second, id);
  EXPECT_EQ(within.status, 200);
  EXPECT_EQ(within.Header("X-Node-Token-Expired"), "1");
  EXPECT_EQ(within.Header("Retry-After"), "300");
  // The database keeps microseconds; the answer had nanoseconds.
  EXPECT_EQ(within.Header("X-Node-Token-Expires-At").substr(0, 19), JSONField(soft.body, "expires_at").substr(0, 19));

  // No grace left: the heartbeat is refused until the token is replaced.
  auto hard = Call("POST", "/v1/auth/node-token/rotate", second,
                   R"({"node_id":")" + id + R"(","rotation_interval":1,"grace_interval":1})");
  ASSERT_EQ(hard.status, 200);
  std::string third = JSONField(hard.body, "token");
  auto expired = Heartbeat(third, id);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.Header("Retry-After"), "60");
  EXPECT_EQ(JSONField(expired.body, "error"), "node token expired; rotate via /v1/auth/node-token");
  auto fresh = Call("POST", "/v1/auth/node-token", kAdmin, R"({"node_id":")" + id + "\"}");
  ASSERT_EQ(fresh.status, 200);
  auto again = Heartbeat(JSONField(fresh.body, "token"), id);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.Header("X-Node-Token-Expired").size());
}

TEST_F(AgentE2E, DeviceFlowToOneCollection) {
  VELNOR_REQUIRE_PG();
  Start(true);
  auto req = Call("POST", "/v1/auth/device", "", R"({"node_name":"laptop","os":"linux"})");
  ASSERT_EQ(req.status, 200) << req.body;
  std::string poll = R"({"device_code":")" + JSONField(req.body, "device_code") + "\"}";
  EXPECT_EQ(JSONField(Call("POST", "/v1/auth/device/poll", "", poll).body, "error"), "authorization_pending");
  auto approved = Call("POST", "/v1/auth/device/approve", kAdmin,
                       R"({"user_code":")" + JSONField(req.body, "user_code") + R"(","auth_key":")" + MintKey() + "\"}");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto collected = Call("POST", "/v1/auth/device/poll", "", poll);
  ASSERT_EQ(collected.status, 200);
  EXPECT_EQ(JSONField(collected.body, "id"), JSONField(approved.body, "node_id"));
  EXPECT_EQ(Heartbeat(JSONField(collected.body, "token"), JSONField(collected.body, "id"), "").status, 200);
  auto after = Call("POST", "/v1/auth/device/poll", "", poll);
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(JSONField(after.body, "error"), "expired_token");
}

}  // namespace
}  // namespace velnor::e2e
