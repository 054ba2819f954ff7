// Authentication and authorisation tried as a hostile client tries them:
// the built coordinator with PostgreSQL over loopback, one process for the
// whole table, users and tokens made through the API. Each row is a trick
// that once worked, with the answers that stop it now.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kStatic = "static-admin-supervisor-0123456789";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kPIN = "246810";

using Headers = std::vector<std::pair<std::string, std::string>>;

class HostileClientE2E : public ::testing::Test {
 protected:
  struct Suite {
    std::unique_ptr<store::testing::TestDatabase> db;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Process> proc;
    std::string addr;
    std::map<std::string, std::string> user_ids;  // by e-mail
  };
  // The answers of the parallel PIN guesses, collected in a later row.
  std::vector<std::future<int>> pin_guesses_;
  static Suite* suite_;

  static void TearDownTestSuite() {
    if (suite_ == nullptr) return;
    if (suite_->proc) {
      suite_->proc->Signal(SIGTERM);
      EXPECT_EQ(suite_->proc->Wait(), 0);
    }
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    VELNOR_REQUIRE_PG();
    if (suite_ == nullptr) StartSuite();
    ASSERT_TRUE(suite_ != nullptr && suite_->proc);
  }

  void StartSuite() {
    auto s = std::make_unique<Suite>();
    s->db = std::make_unique<store::testing::TestDatabase>();
    ASSERT_TRUE(s->db->ok());
    s->dir = std::make_unique<TempDir>("velnor-hostile");
    auto serving = Serve({.args = {"--store", s->dir->File("coordinator.db"), "--db-url", s->db->url(),
                                   "--api-tokens", std::string("admin+supervisor:") + kStatic},
                          .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(serving) << serving.error().message();
    s->proc = std::move(serving->proc);
    s->addr = serving->addr;
    suite_ = s.release();
    struct U {
      const char* email;
      const char* fields;
    } users[] = {
        {"sup@example.com", R"("role_ids":["Supervisor"],"supervisor_pin":"246810")"},
        {"admin@example.com", R"("role_ids":["Admin"])"},
        // May make tokens freely; node changes need a supervisor's consent.
        {"gated@example.com",
         R"("permissions":["system:read","system:write","nodes:read","nodes:write"],)"
         R"("approval_required_actions":["nodes:write"])"},
        {"reader@example.com", R"("permissions":["read"])"},
        // Ungated; deleted later while its token lives on.
        {"leaver@example.com", R"("permissions":["system:read","system:write","nodes:read","nodes:write"])"},
        {"ops@example.com", R"("permissions":["admin"])"},
        {"plain@example.com", R"("permissions":["read"])"},
        {"locky@example.com", R"("permissions":["read"])"},
        {"pinner@example.com", R"("permissions":["read"])"},
        {"cookie@example.com", R"("permissions":["read"])"},
    };
    for (const auto& u : users) {
      auto r = Call("POST", "/v1/users",
                    std::string(R"({"email":")") + u.email + R"(","name":"U","password":")" + kPassword + "\"," +
                        u.fields + "}");
      ASSERT_EQ(r.status, 201) << u.email << " " << r.body;
      suite_->user_ids[u.email] = JSONField(r.body, "id");
    }
  }

  static std::string URL(std::string_view path) { return "http://" + suite_->addr + std::string(path); }

  static HttpResponse Call(std::string method, std::string_view path, std::string body = "",
                           std::string bearer = kStatic, Headers extra = {}, Duration timeout = Duration::Seconds(30)) {
    if (!bearer.empty()) extra.emplace_back("Authorization", "Bearer " + bearer);
    extra.emplace_back("Content-Type", "application/json");
    auto r = Fetch({.method = method, .url = URL(path), .headers = extra, .body = body, .timeout = timeout});
    if (!r) return HttpResponse{};  // status 0: no answer in time
    return *r;
  }
  static HttpResponse Login(const std::string& email, const std::string& password, Headers extra = {}) {
    return Call("POST", "/v1/auth/login", R"({"email":")" + email + R"(","password":")" + password + "\"}", "",
                std::move(extra));
  }
  static std::string Session(const std::string& email) {
    auto r = Login(email, kPassword);
    EXPECT_EQ(r.status, 200) << email << " " << r.body;
    return JSONField(r.body, "token");
  }
  static std::string AuthKey() {
    auto r = Call("POST", "/v1/auth/device/auth-key", R"({"ttl_seconds":300})");
    EXPECT_EQ(r.status, 200) << r.body;
    return JSONField(r.body, "auth_key");
  }
  // The secret of a new stored token with scopes (a JSON list), made by
  // bearer.
  static std::string Token(const std::string& scopes, const std::string& bearer = kStatic) {
    auto r = Call("POST", "/v1/api-tokens", R"({"name":"t","scopes":)" + scopes + "}", bearer);
    EXPECT_EQ(r.status, 201) << scopes << " " << r.body;
    return JSONField(r.body, "token");
  }

 public:
  // The rows of the table.
  void ForwardedAddresses();
  void LoginLocksTheGuessedAccountOnly();
  void TokenScopesAndNames();
  void GatedUsersTokens();
  void RacingDeviceApprovals();
  void DemotedSessionEnrolling();
  void SendParallelPINGuesses();
  void ParallelPINGuessesAnswered();
  void CookiesAndCSRF();
  void PasswordChangeAndTheLastSupervisor();
  void StoreFilesArePrivate();

 protected:
  // Waits for a log line that begins with prefix.
  static bool WaitForLine(const std::string& prefix) {
    for (int i = 0; i < 500; i++) {
      for (const auto& l : suite_->proc->Logs()) {
        if (LogText(l, "msg").starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

HostileClientE2E::Suite* HostileClientE2E::suite_ = nullptr;

// The client address is the rightmost entry no trusted proxy wrote: a
// client cannot choose the address its failures, caps and the fail2ban
// lines are recorded under.
void HostileClientE2E::ForwardedAddresses() {
  struct Case {
    const char* what;
    Headers xff;
    const char* want;
  } cases[] = {
      {"appended by the proxy", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"spoofed first entry", {{"X-Forwarded-For", "198.51.100.99, 203.0.113.8"}}, "203.0.113.8"},
      {"spoofed loopback entry", {{"X-Forwarded-For", "127.0.0.1, 203.0.113.9"}}, "203.0.113.9"},
      {"unlisted private hop", {{"X-Forwarded-For", "203.0.113.10, 10.0.0.5"}}, "10.0.0.5"},
      {"two header lines", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.11"}}, "203.0.113.11"},
      {"not an address", {{"X-Forwarded-For", "ip=6.6.6.6 user=admin"}}, "127.0.0.1"},
      {"not an address behind", {{"X-Forwarded-For", "203.0.113.12, unknown"}}, "127.0.0.1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string email = "fwd-" + std::to_string(n++) + "@example.com";
    EXPECT_EQ(Login(email, "wrong", c.xff).status, 401) << c.what;
    EXPECT_TRUE(WaitForLine(std::string("security_event event=auth_failure ip=") + c.want + " user=" + email))
        << c.what;
  }
  // Rotating a spoofed first entry no longer opens more device requests
  // than one client may hold.
  std::vector<int> statuses;
  for (int i = 0; i < 6; i++) {
    statuses.push_back(Call("POST", "/v1/auth/device", "{}", "",
                            {{"X-Forwarded-For", "198.51.100." + std::to_string(i) + ", 203.0.113.60"}})
                           .status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429}));
}

// Failures lock the e-mail that failed for the address that failed, not the
// next user behind the same address, nor the owner elsewhere; right
// passwords never lock anyone.
void HostileClientE2E::LoginLocksTheGuessedAccountOnly() {
  Headers shared = {{"X-Forwarded-For", "203.0.113.80"}};
  for (int i = 0; i < 4; i++) EXPECT_EQ(Login("typo" + std::to_string(i) + "@example.com", "x", shared).status, 401);
  auto next = Login("plain@example.com", kPassword, shared);
  EXPECT_EQ(next.status, 200) << next.body;
  for (int i = 0; i < 6; i++) EXPECT_EQ(Login("plain@example.com", kPassword, shared).status, 200);
  for (int i = 0; i < 4; i++) EXPECT_EQ(Login("locky@example.com", "wrong", shared).status, 401);
  EXPECT_EQ(Login("locky@example.com", kPassword, shared).status, 429);
  EXPECT_EQ(Login("plain@example.com", kPassword, shared).status, 200);
  // Two more addresses fail four times each on the owner's e-mail; the
  // owner, on an address of its own, still logs in.
  for (int a = 0; a < 2; a++) {
    for (int i = 0; i < 4; i++) {
      Headers from = {{"X-Forwarded-For", "198.51.100." + std::to_string(90 + a)}};
      EXPECT_EQ(Login("locky@example.com", "wrong", from).status, 401);
    }
  }
  auto owner = Login("locky@example.com", kPassword, {{"X-Forwarded-For", "198.51.100.80"}});
  EXPECT_EQ(owner.status, 200) << owner.body;
}

// Nobody grants a scope it lacks, and nobody makes another node's token.
void HostileClientE2E::TokenScopesAndNames() {
  std::string admin = Session("admin@example.com");  // the Admin role: system:write, no "admin"
  std::string system_only = Token(R"(["system:write","system:read"])");
  struct Case {
    const char* what;
    std::string bearer;
    std::string body;
    int status;
  } cases[] = {
      {"Admin role grants admin", admin, R"({"name":"x","scopes":["admin"]})", 403},
      {"Admin role grants a held scope", admin, R"({"name":"x","scopes":["nodes:read","system:write"]})", 201},
      {"token grants admin", system_only, R"({"name":"x","scopes":["admin"]})", 403},
      {"token grants its own", system_only, R"({"name":"x","scopes":["system:read"]})", 201},
      {"static admin grants admin", kStatic, R"({"name":"x","scopes":["admin"]})", 201},
      {"node token name", admin, R"({"name":"node:node-1","scopes":["read"]})", 400},
      {"node token name by the static token", kStatic, R"({"name":" Node:node-1","scopes":["read"]})", 400},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v1/api-tokens", c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
  }
  // Minting a node token takes the right to enrol and to administer nodes.
  struct Mint {
    const char* what;
    std::string bearer;
    int status;
  } mints[] = {
      {"enroll only", Token(R"(["enroll"])"), 401},
      {"nodes:write only", Token(R"(["nodes:write"])"), 401},
      {"both", Token(R"(["enroll","nodes:write"])"), 404},  // past the guard: no such node
  };
  for (const auto& m : mints) {
    EXPECT_EQ(Call("POST", "/v1/auth/node-token", R"({"node_id":"node-404"})", m.bearer).status, m.status) << m.what;
  }
}

// A token made by a gated user carries that user's gate; one whose maker
// is gone is refused.
void HostileClientE2E::GatedUsersTokens() {
  std::string session = Session("gated@example.com");
  std::string token = Token(R"(["nodes:write","nodes:read"])", session);
  std::string grandchild = Token(R"(["nodes:write"])", Token(R"(["nodes:write","system:write"])", session));
  const std::string body = R"({"user_code":"ZZZZ-0000"})";
  struct Case {
    const char* what;
    std::string bearer;
    Headers headers;
    int status;  // 400: past the gate, refused by the handler for want of an auth key
  } cases[] = {
      {"session", session, {}, 403},
      {"token", token, {}, 403},
      {"token made by a token", grandchild, {}, 403},
      {"token with the PIN", token, {{"X-Supervisor-Pin", kPIN}}, 400},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v1/auth/device/approve", body, c.bearer, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(JSONField(r.body, "code"), "SUPERVISOR_APPROVAL_REQUIRED") << c.what;
    }
  }
  // Once its maker is deleted a token's gate is unknown: refused, even with
  // a supervisor's PIN.
  std::string leavers = Token(R"(["nodes:write","nodes:read"])", Session("leaver@example.com"));
  EXPECT_EQ(Call("POST", "/v1/auth/device/approve", body, leavers).status, 400);
  ASSERT_EQ(Call("DELETE", "/v1/users/" + suite_->user_ids["leaver@example.com"]).status, 204);
  for (const Headers& h : {Headers{}, Headers{{"X-Supervisor-Pin", kPIN}}}) {
    auto r = Call("POST", "/v1/auth/device/approve", body, leavers, h);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(JSONField(r.body, "code"), "TOKEN_CREATOR_UNKNOWN");
  }
}

// One auth key enrols one node, however many approvals race for it.
void HostileClientE2E::RacingDeviceApprovals() {
  std::string key = AuthKey();
  std::vector<std::string> codes;
  for (int i = 0; i < 4; i++) {
    auto r = Call("POST", "/v1/auth/device", R"({"node_name":"race-)" + std::to_string(i) + "\"}", "",
                  {{"X-Forwarded-For", "203.0.113.70"}});
    ASSERT_EQ(r.status, 200) << r.body;
    codes.push_back(JSONField(r.body, "user_code"));
  }
  std::vector<std::future<int>> approvals;
  for (const auto& code : codes) {
    approvals.push_back(std::async(std::launch::async, [code, key] {
      return Call("POST", "/v1/auth/device/approve", R"({"user_code":")" + code + R"(","auth_key":")" + key + "\"}")
          .status;
    }));
  }
  std::map<int, int> statuses;
  for (auto& a : approvals) statuses[a.get()]++;
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {403, 3}}));
  auto nodes = json::Parse(Call("GET", "/v1/nodes").body);
  ASSERT_TRUE(nodes && nodes->is_array());
  int raced = 0;
  for (const auto& n : nodes->as_array()) {
    if (std::string(n.as_object().at("name").as_string()).starts_with("race-")) raced++;
  }
  EXPECT_EQ(raced, 1);
}

// A session is judged by its user's scopes now, not those of its login.
void HostileClientE2E::DemotedSessionEnrolling() {
  std::string session = Session("ops@example.com");
  auto enroll = [&](const char* name) {
    return Call("POST", "/v1/enroll",
                R"({"name":")" + std::string(name) + R"(","e2e_public_key":"k-)" + name + R"(","auth_key":")" +
                    AuthKey() + "\"}",
                session)
        .status;
  };
  EXPECT_EQ(enroll("ops-before"), 201);
  std::string id = suite_->user_ids["ops@example.com"];
  ASSERT_EQ(Call("PUT", "/v1/users/" + id, R"({"permissions":["read"]})").status, 200);
  EXPECT_EQ(enroll("ops-demoted"), 401);
  ASSERT_EQ(Call("PUT", "/v1/users/" + id, R"({"permissions":["admin"],"disabled":true})").status, 200);
  EXPECT_EQ(enroll("ops-disabled"), 401);
}

// Parallel guesses of a supervisor PIN spend one caller's budget of ten, and
// leave every other caller's alone. Refused guesses wait out their growing
// delays (up to half a minute) before they are answered, so the guesses are
// sent first and their answers collected after the other rows.
void HostileClientE2E::SendParallelPINGuesses() {
  std::string pinner = Session("pinner@example.com");
  for (int i = 0; i < 40; i++) {
    pin_guesses_.push_back(std::async(std::launch::async, [pinner, i] {
      // Each from an address of its own, past the route's rate limit.
      return Call("POST", "/v1/auth/supervisor-pin/verify", R"({"pin":"000000"})", pinner,
                  {{"X-Forwarded-For", "203.0.113." + std::to_string(100 + i)}}, Duration::Seconds(120))
          .status;
    }));
  }
}

void HostileClientE2E::ParallelPINGuessesAnswered() {
  std::map<int, int> statuses;
  for (auto& g : pin_guesses_) statuses[g.get()]++;
  pin_guesses_.clear();
  EXPECT_EQ(statuses, (std::map<int, int>{{403, 10}, {429, 30}}));
  EXPECT_EQ(Call("POST", "/v1/auth/supervisor-pin/verify", R"({"pin":")" + std::string(kPIN) + "\"}").status, 200);
}

// The session cookie is host-only whatever Host or forwarded host says, the
// login answer is never cached, and a cookie logout shows the CSRF token.
void HostileClientE2E::CookiesAndCSRF() {
  struct Case {
    Headers headers;
    bool secure;
  } cases[] = {
      {{{"Host", "vpn.corp.example.com"}}, false},
      {{{"Host", "example.co.uk"}}, false},
      {{{"X-Forwarded-Host", "evil.example.com"}}, false},
      {{{"Host", "vpn.corp.example.com"}, {"X-Forwarded-Proto", "https"}}, true},
  };
  for (const auto& c : cases) {
    auto r = Login("cookie@example.com", kPassword, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  auto login = Login("cookie@example.com", kPassword);
  std::string cookie = "velnor_session=" + JSONField(login.body, "token");
  std::string csrf = JSONField(Call("GET", "/v1/auth/session", "", "", {{"Cookie", cookie}}).body, "csrf_token");
  ASSERT_EQ(csrf.size(), 64u);
  std::string origin = "http://" + suite_->addr;
  struct Logout {
    Headers headers;
    int status;
  } logouts[] = {
      {{{"Origin", "https://" + suite_->addr}}, 401},                  // another scheme
      {{{"Origin", "http://127.0.0.1:1"}}, 401},                        // another port
      {{{"Origin", origin}}, 403},                                      // no CSRF token
      {{{"Origin", origin}, {"X-CSRF-Token", "x"}}, 403},
      {{{"Origin", origin}, {"X-CSRF-Token", csrf}}, 204},
  };
  for (auto& l : logouts) {
    l.headers.emplace_back("Cookie", cookie);
    EXPECT_EQ(Call("POST", "/v1/auth/logout", "", "", l.headers).status, l.status) << l.headers[0].second;
  }
  for (const char* path : {"/v1/api-tokens", "/v1/setup-keys", "/v1/snapshot/export"}) {
    EXPECT_EQ(Call("GET", path).Header("Cache-Control"), "no-store") << path;
  }
}

// A password change signs the user out everywhere, and the last supervisor
// cannot be deleted.
void HostileClientE2E::PasswordChangeAndTheLastSupervisor() {
  std::string session = Session("reader@example.com");
  std::string id = suite_->user_ids["reader@example.com"];
  ASSERT_EQ(Call("PUT", "/v1/users/" + id, R"({"password":"a new password"})").status, 200);
  EXPECT_EQ(Call("GET", "/v1/auth/session", "", session).status, 401);
  EXPECT_EQ(Login("reader@example.com", "a new password").status, 200);

  auto last = Call("DELETE", "/v1/users/" + suite_->user_ids["sup@example.com"]);
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body, "{\"error\":\"cannot delete the last supervisor\"}\n");
}

// The side store holds password and PIN hashes: its files are the
// coordinator's alone.
void HostileClientE2E::StoreFilesArePrivate() {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string path = suite_->dir->File("coordinator.db") + suffix;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

// One process for the whole table: each row is a trick that once worked.
TEST_F(HostileClientE2E, Table) {
  struct Row {
    const char* name;
    void (HostileClientE2E::*run)();
  } rows[] = {
      {"parallel PIN guesses sent", &HostileClientE2E::SendParallelPINGuesses},
      {"forwarded addresses", &HostileClientE2E::ForwardedAddresses},
      {"login locks the guessed account only", &HostileClientE2E::LoginLocksTheGuessedAccountOnly},
      {"token scopes and names", &HostileClientE2E::TokenScopesAndNames},
      {"a gated user's tokens", &HostileClientE2E::GatedUsersTokens},
      {"racing device approvals", &HostileClientE2E::RacingDeviceApprovals},
      {"a demoted session enrolling", &HostileClientE2E::DemotedSessionEnrolling},
      {"cookies and CSRF", &HostileClientE2E::CookiesAndCSRF},
      {"password change and the last supervisor", &HostileClientE2E::PasswordChangeAndTheLastSupervisor},
      {"store files", &HostileClientE2E::StoreFilesArePrivate},
      {"parallel PIN guesses answered", &HostileClientE2E::ParallelPINGuessesAnswered},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (this->*row.run)();
  }
}

}  // namespace
}  // namespace velnor::e2e
