// Node tokens as agents meet them on the built coordinator, whose checks are
// served from memory: a token revoked, rotated, expired, or (with
// PostgreSQL) revoked by hand, by another coordinator or while the store's
// listener was away, is refused within a second; a rotated token's
// successor is accepted inside its grace window and refused after it, and
// the operator's remediation statement lets it in again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "auth/session_store.h"
#include "store/pg_pool.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kAdmin = "static-admin-0123456789";

// The seeded node tokens: secret, token id, token name.
struct Seeded {
  const char* secret;
  const char* id;
  const char* name;
};
constexpr Seeded kRotate{"nt-rotate-0123456789", "apitoken-seed-1", "node:node-7"};
constexpr Seeded kRevoke{"nt-revoke-0123456789", "apitoken-seed-2", "node:node-8"};
constexpr Seeded kExpire{"nt-expire-0123456789", "apitoken-seed-3", "node:node-9"};
constexpr Seeded kByHand{"nt-byhand-0123456789", "apitoken-seed-4", "node:node-10"};
constexpr Seeded kDeaf{"nt-deaf-0123456789", "apitoken-seed-5", "node:node-11"};
constexpr Seeded kOther{"nt-other-0123456789", "apitoken-seed-6", "node:node-12"};
constexpr Seeded kAll[] = {kRotate, kRevoke, kExpire, kByHand, kDeaf, kOther};

struct Mode {
  const char* name;
  bool pg;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class NodeTokensE2E : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam().pg) {
      VELNOR_REQUIRE_PG();
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    ASSERT_FALSE(dir_.path().empty());
    // The first start lays out the schema; the rows go in while it is
    // stopped.
    auto first = Start(dir_.File("store.db"));
    ASSERT_TRUE(first);
    Stop(*first->proc);
    // The one token that expires does so a few seconds into the test.
    expiry_ = SystemClock().Now().UTC().Add(Duration::Seconds(4));
    Seed();
    auto s = Start(dir_.File("store.db"));
    ASSERT_TRUE(s);
    serving_ = std::move(*s);
  }
  void TearDown() override {
    if (serving_.proc) Stop(*serving_.proc);
  }

  Result<Serving> Start(const std::string& store_path) {
    std::vector<std::string> args = {"--store", store_path, "--api-token", kAdmin};
    if (pgdb_) args.insert(args.end(), {"--db-url", pgdb_->url()});
    return Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
  }
  void Stop(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }

  std::string Expires(const Seeded& t) const {
    return std::string_view(t.id) == kExpire.id ? expiry_.FormatRFC3339Nano() : "0001-01-01T00:00:00Z";
  }

  void Seed() {
    if (pgdb_) {
      auto pool = pgdb_->Pool();
      auto run = [&](const std::string& sql) {
        auto r = pool->Exec(Context::Background(), sql);
        ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
      };
      run("INSERT INTO nodes (id, name, mesh_ip, dns_name, e2e_public_key, os, env, agent_version, "
          "selected_exit_node_id) VALUES ('node-7', 'seven', '100.64.0.7', 'seven.velnor.mesh', 'key-7', 'linux', "
          "'server', '1.4.2', '')");
      for (const Seeded& t : kAll) {
        run(std::string("INSERT INTO api_tokens (id, name, secret_hash, scopes, expires_at, created_by) VALUES ('") +
            t.id + "', '" + t.name + "', 'sha256:" + auth::TokenHash(t.secret) + "', '[\"heartbeat\",\"read\"]', '" +
            Expires(t) + "', 'seed')");
      }
      return;
    }
    // Without PostgreSQL the node and the tokens live in the state snapshot.
    std::string tokens;
    for (const Seeded& t : kAll) {
      tokens += std::string(tokens.empty() ? "" : ",") + "\"" + t.id + "\":{\"id\":\"" + t.id + "\",\"name\":\"" +
                t.name + "\",\"secret_hash\":\"sha256:" + auth::TokenHash(t.secret) +
                "\",\"scopes\":[\"heartbeat\",\"read\"],\"expires_at\":\"" + Expires(t) + "\"}";
    }
    std::string snap = R"({"version":1,"nodes":{"node-7":{"id":"node-7","name":"seven","mesh_ip":"100.64.0.7",)"
                       R"("dns_name":"seven.velnor.mesh","kind":"peer","e2e_public_key":"key-7"}},"api_tokens":{)" +
                       tokens + "}}";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("store.db").c_str(), &db), SQLITE_OK);
    std::string sql = "INSERT OR REPLACE INTO snapshots (id, data, version) VALUES (1, '" + snap + "', 1)";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  HttpResponse Call(const Serving& s, std::string method, std::string_view path, const std::string& token,
                    std::string body = "") {
    auto r = Fetch({.method = method,
                    .url = s.URL(path),
                    .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                    .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  // An agent's poll with its node token: the status of an unchanged DNS
  // document.
  int Poll(const std::string& token) { return Call(serving_, "GET", "/v1/dns/sync", token).status; }
  int Heartbeat(const std::string& token, HttpResponse* out = nullptr) {
    auto r = Call(serving_, "POST", "/v1/heartbeat", token, R"({"id":"node-7","e2e_public_key":"key-7"})");
    if (out) *out = r;
    return r.status;
  }
  // How long until check() answers 401, polled every 20 ms; nullopt when it
  // did not within limit.
  template <typename F>
  std::optional<Duration> RefusedWithin(F check, Duration limit = Duration::Seconds(1)) {
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      auto spent = Duration::Nanoseconds(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
      if (check() == 401) return spent;
      if (spent > limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void SQL(const std::string& sql) {
    auto r = pgdb_->Pool()->Exec(Context::Background(), sql);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-node-tokens"};
  Serving serving_;
  Time expiry_;
};

TEST_P(NodeTokensE2E, RevokedRotatedAndExpiredTokensAreRefusedWithinASecond) {
  // Every token is checked once first, so that each is served from memory.
  for (const Seeded& t : kAll) ASSERT_EQ(Poll(t.secret), 200) << t.name;
  HttpResponse first;
  ASSERT_EQ(Heartbeat(kRotate.secret, &first), 200) << first.body;

  // Revoked through the API: refused from the answer on.
  ASSERT_LT(Call(serving_, "DELETE", std::string("/v1/api-tokens/") + kRevoke.id, kAdmin).status, 300);
  EXPECT_EQ(Poll(kRevoke.secret), 401);

  // Rotated by the node itself, its successor due at once with a grace of
  // two seconds: the old token is refused from the answer on, the new one
  // accepted (with PostgreSQL, which records the rotation, as expired
  // inside its grace window).
  auto rotated = Call(serving_, "POST", "/v1/auth/node-token/rotate", kRotate.secret,
                      R"({"node_id":"node-7","rotation_interval":1,"grace_interval":2000000000})");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string successor = JSONField(rotated.body, "token");
  ASSERT_FALSE(successor.empty()) << rotated.body;
  EXPECT_EQ(Poll(kRotate.secret), 401);
  EXPECT_EQ(Poll(successor), 200);
  HttpResponse hb;
  EXPECT_EQ(Heartbeat(successor, &hb), 200) << hb.body;
  EXPECT_EQ(hb.Header("X-Node-Token-Expired"), GetParam().pg ? "1" : "");

  if (pgdb_) {
    // Revoked by a statement by hand.
    SQL(std::string("UPDATE api_tokens SET revoked_at = now() WHERE id = '") + kByHand.id + "'");
    auto by_hand = RefusedWithin([&] { return Poll(kByHand.secret); });
    EXPECT_TRUE(by_hand) << "revoked by hand, still accepted after a second";

    // Revoked while the store's listener was away: its checks go to the
    // database until it listens again.
    SQL("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
        "query LIKE 'LISTEN %'");
    SQL(std::string("UPDATE api_tokens SET revoked_at = now() WHERE id = '") + kDeaf.id + "'");
    EXPECT_TRUE(RefusedWithin([&] { return Poll(kDeaf.secret); })) << "revoked while the listener was away";

    // Revoked through another coordinator on the same database.
    TempDir other_dir{"velnor-node-tokens-other"};
    auto other = Start(other_dir.File("store.db"));
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_LT(Call(*other, "DELETE", std::string("/v1/api-tokens/") + kOther.id, kAdmin).status, 300);
    EXPECT_TRUE(RefusedWithin([&] { return Poll(kOther.secret); })) << "revoked by another coordinator";
    Stop(*other->proc);
  }

  // Expired: refused within a second of its expiry.
  Time now = SystemClock().Now().UTC();
  if (now.Before(expiry_)) std::this_thread::sleep_for(std::chrono::nanoseconds(expiry_.Sub(now).count()));
  EXPECT_TRUE(RefusedWithin([&] { return Poll(kExpire.secret); })) << "expired, still accepted after a second";

  if (pgdb_) {
    // The successor's grace ended with the two seconds; the operator's
    // remediation (the start-up audit's statement) lets the node in again.
    EXPECT_TRUE(RefusedWithin([&] { return Heartbeat(successor, &hb); })) << hb.body;
    EXPECT_NE(hb.body.find("node token expired"), std::string::npos) << hb.body;
    SQL("UPDATE nodes SET node_token_issued_at = NOW(), node_token_expires_at = NULL, node_token_grace_until = "
        "NULL WHERE id = 'node-7'");
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) {
      back = Heartbeat(successor) == 200;
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(back) << "the remediated node is still refused after a second";
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, NodeTokensE2E, ::testing::Values(Mode{"memory", false}, Mode{"postgresql", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velnor::e2e
