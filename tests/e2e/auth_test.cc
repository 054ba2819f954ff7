// Authentication as a client sees it: the built coordinator over loopback
// with a cookie jar, users and stored tokens written into a real SQLite file
// or a real PostgreSQL database before it starts. Every case runs in both
// storage modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>

#include "auth/password.h"
#include "auth/session_store.h"
#include "base/json.h"
#include "base/strings.h"
#include "store/pg_pool.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

// Starts the coordinator, stops it, writes users and tokens straight into its storage, starts it
// again, then checks statuses, exact bodies, cookies and log lines over HTTP. The fixture's SetUp
// does this for each test, so sessions, lockouts and the one bootstrap token do not carry over
// from one test to the next. Requests go through Call, which sends a jar's cookies and stores
// those that come back; Login adds the client address. The seeded hashes are computed from the
// constants below, so a changed secret stays in step on both sides.
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kStaticAdmin = "static-admin-0123456789";
// Given to the process on its command line with the scope "read", whereas the stored tokens below
// reach it only as hashes in its storage.
constexpr const char* kStaticRead = "static-read-0123456789";
constexpr const char* kStoredRead = "stored-read-0123456789";
constexpr const char* kNodeToken = "node-token-0123456789";
constexpr const char* kPassword = "correct horse battery";

// The cookies a browser would keep for the coordinator's origin.
class CookieJar {
 public:
  // Keeps only name and value and ignores Path, Domain and Secure, so a jar is fit for one origin
  // only.
  void Take(const HttpResponse& r) {
    for (const auto& [name, value] : r.headers) {
      // HTTP header names carry no case, so a differently spelt "set-cookie" must match too.
      if (!EqualFoldAscii(name, "Set-Cookie")) continue;
      std::string_view v = value;
      std::string_view pair = v.substr(0, v.find(';'));
      // Splits at the first '=', so a value may hold more of them: "a=b=c; HttpOnly" is cut to
      // "a=b=c" above and gives the key "a" and the value "b=c".
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(TrimSpace(pair.substr(0, eq)));
      std::string val(TrimSpace(pair.substr(eq + 1)));
      // An empty value or Max-Age=0 is how a server deletes a cookie; without this branch the jar
      // would still hold the session after a logout.
      if (val.empty() || value.find("Max-Age=0") != std::string::npos) {
        cookies_.erase(key);
      } else {
        cookies_[key] = val;
      }
    }
  }
  std::string Header() const {
    std::string out;
    // The separator goes before each pair but the first: a=1 and b=2 give "a=1; b=2". An empty jar
    // gives "", which Call takes as no Cookie header.
    for (const auto& [k, v] : cookies_) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }
  // "" means absent. Take never stores an empty value, so the two cannot be confused, and the
  // logout test relies on that.
  std::string Get(const std::string& k) const {
    auto it = cookies_.find(k);
    return it == cookies_.end() ? "" : it->second;
  }

 private:
  std::map<std::string, std::string> cookies_;
};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct Mode {
  const char* name;
  bool pg;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in Mode's namespace;
// failures then print the mode's name instead of its bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class AuthE2E : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam().pg) {
      VELNOR_REQUIRE_PG();
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    ASSERT_FALSE(dir_.path().empty());
    // The first start lays out the schema; the rows go in while it is
    // stopped, and the second start finds the administrator.
    ASSERT_TRUE(Start());
    Stop();
    SeedUsersAndTokens();
    ASSERT_TRUE(Start());
  }
  void TearDown() override {
    // SetUp can end before a process exists, and TearDown still runs then.
    if (proc_) Stop();
  }

  // Both starts use the same store and tokens, so the second opens what the first laid out and the
  // seeding filled. It returns bool because a fatal assertion needs a void function; SetUp asserts
  // on the result instead.
  bool Start() {
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-token", kStaticAdmin, "--api-tokens",
                                     std::string("read:") + kStaticRead};
    if (pgdb_) args.insert(args.end(), {"--db-url", pgdb_->url()});
    auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    proc_ = std::move(s->proc);
    // Taken anew at each start, so that URLs and Origin headers follow the process now running.
    addr_ = s->addr;
    return true;
  }
  void Stop() {
    // Each stop also checks for a clean exit on SIGTERM. Clearing proc_ afterwards keeps TearDown
    // from signalling a process that has already been waited for.
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0);
    proc_.reset();
  }

  void SeedUsersAndTokens() {
    // One hash serves all three users, so kPassword logs in each of them.
    std::string admin = *auth::HashPassword(kPassword, 4);
    struct U {
      const char* id;
      const char* email;
      const char* perms;
    } users[] = {{"user-admin", "admin@velnor.local", "[\"admin\"]"},
                 {"user-ops", "ops@example.com", "[\"admin\"]"},
                 {"user-reader", "reader@example.com", "[\"nodes:read\"]"}};
    std::vector<std::string> sql;
    for (const auto& u : users) {
      // The same statement runs on SQLite and PostgreSQL, so it must stay in SQL both accept.
      // Values are pasted in unescaped and must not contain a single quote.
      sql.push_back(std::string("INSERT INTO users (id, email, name, password_hash, permissions) VALUES ('") + u.id +
                    "', '" + u.email + "', 'User', '" + admin + "', '" + u.perms + "')");
    }
    // Storage gets the prefixed hash, never the token itself; the tests present the plain token.
    std::string read_hash = "sha256:" + auth::TokenHash(kStoredRead);
    std::string node_hash = "sha256:" + auth::TokenHash(kNodeToken);
    if (pgdb_) {
      // The tests expect these tokens to be accepted, so the year-one expires_at must not be read
      // as an expiry that has passed.
      sql.push_back("INSERT INTO api_tokens (id, name, secret_hash, scopes, expires_at, created_by) VALUES ('apitoken-1', 'ci', '" +
                    read_hash + "', '[\"read\"]', '0001-01-01T00:00:00Z', 'seed')");
      sql.push_back(
          "INSERT INTO api_tokens (id, name, secret_hash, scopes, expires_at, created_by) VALUES ('apitoken-2', "
          "'node:node-7', '" +
          node_hash + "', '[\"heartbeat\",\"read\"]', '0001-01-01T00:00:00Z', 'seed')");
      auto pool = pgdb_->Pool();
      for (const auto& s : sql) {
        auto r = pool->Exec(Context(), s);
        ASSERT_TRUE(r) << r.error().message() << "\n" << s;
      }
      // With PostgreSQL both users and tokens go there, and the SQLite file stays as the process
      // left it.
      return;
    }
    // Without PostgreSQL stored tokens live in the state snapshot.
    std::string snap = R"({"version":1,"api_tokens":{"apitoken-1":{"id":"apitoken-1","name":"ci","secret_hash":")" +
                       read_hash + R"(","scopes":["read"]},"apitoken-2":{"id":"apitoken-2","name":"node:node-7",)" +
                       R"("secret_hash":")" + node_hash + R"(","scopes":["heartbeat","read"]}}})";
    // OR REPLACE because the first start may already have written row 1, which a plain INSERT
    // would collide with.
    sql.push_back("INSERT OR REPLACE INTO snapshots (id, data, version) VALUES (1, '" + snap + "', 1)");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("store.db").c_str(), &db), SQLITE_OK);
    for (const auto& s : sql) {
      char* err = nullptr;
      // EXPECT rather than ASSERT, so that a failing statement still reaches the free and the
      // close below.
      EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << s;
      // SQLite allocates the message, so it is released here, after it has been printed; on
      // success it is null and the call does nothing.
      sqlite3_free(err);
    }
    sqlite3_close(db);
  }

  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }

  // One request; with a jar its cookies go along and come back in it.
  HttpResponse Call(std::string method, std::string_view path, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body = "", CookieJar* jar = nullptr) {
    if (jar && !jar->Header().empty()) headers.emplace_back("Cookie", jar->Header());
    auto r = Fetch({.method = method, .url = URL(path), .headers = headers, .body = body});
    // A request without an answer is recorded as a failure and gives a default response, so the
    // caller carries on and its own status check fails as well.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    // Cookies are taken whatever the status, as a browser would.
    if (jar) jar->Take(*r);
    return *r;
  }
  // A login from client (sent as the forwarding header a local proxy adds).
  HttpResponse Login(const std::string& email, const std::string& password, const std::string& client,
                     CookieJar* jar = nullptr) {
    // The arguments go into the JSON unescaped, so they must not hold quotes or backslashes. The
    // connection itself comes from loopback; the header is what makes two logins look like two
    // clients.
    return Call("POST", "/v1/auth/login", {{"Content-Type", "application/json"}, {"X-Forwarded-For", client}},
                "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}", jar);
  }

  // Null in memory mode, which Start and SeedUsersAndTokens use as the mode switch. Declared
  // before proc_, so it is destroyed after it.
  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-auth"};  // outlives the process that writes in it
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

// The whole body, newline included: Err("forbidden") is
// {"error":"forbidden","message":"forbidden"} and a line break. Answers that carry a "code" field
// are spelt out in the tests instead.
std::string Err(const char* m) { return std::string("{\"error\":\"") + m + "\",\"message\":\"" + m + "\"}\n"; }

// Pins which refusal each kind of credential gets: a static or stored token short of the scope
// gets 401, a session or a node token 403. The node token holds "read" just as the stored one
// does, yet is refused on the operator route, so the scope alone does not decide.
TEST_P(AuthE2E, CredentialKindsAndScopes) {
  CookieJar reader;
  ASSERT_EQ(Login("reader@example.com", kPassword, "203.0.113.20", &reader).status, 200);
  std::string reader_token = reader.Get("velnor_session");
  // Stops here if no session came back; the table below would otherwise send an empty bearer and
  // fail for a misleading reason.
  ASSERT_EQ(reader_token.size(), 64u);

  struct Case {
    const char* what;
    std::string authorization;
    std::string method;
    std::string path;
    int status;
    std::string body;  // "" to skip
  } cases[] = {
      {"nothing", "", "GET", "/v1/auth/session-versions", 401, Err("unauthorized")},
      {"unknown token", "Bearer nope", "GET", "/v1/auth/session-versions", 401, Err("unauthorized")},
      {"static read", std::string("Bearer ") + kStaticRead, "GET", "/v1/auth/session-versions", 200, ""},
      {"static read, admin route", std::string("Bearer ") + kStaticRead, "POST", "/v1/auth/bootstrap-token", 401,
       Err("unauthorized")},
      {"stored read", std::string("Bearer ") + kStoredRead, "GET", "/v1/auth/session-versions", 200, ""},
      {"stored read, admin route", std::string("Bearer ") + kStoredRead, "POST", "/v1/auth/bootstrap-token", 401,
       Err("unauthorized")},
      {"node token, agent route", std::string("Bearer ") + kNodeToken, "GET", "/v1/system/sshca-pubkey", 200, ""},
      {"node token, operator route", std::string("Bearer ") + kNodeToken, "GET", "/v1/auth/session-versions", 403,
       Err("forbidden")},
      {"session, read route", "Bearer " + reader_token, "GET", "/v1/auth/session-versions", 200, ""},
      {"session, admin route", "Bearer " + reader_token, "POST", "/v1/auth/bootstrap-token", 403, Err("forbidden")},
      {"basic scheme", "Basic dXNlcjpwYXNz", "GET", "/v1/auth/session-versions", 401, Err("unauthorized")},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // The first row must send no Authorization header at all, which is not the same as an empty
    // one.
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    auto r = Call(c.method, c.path, h);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
  // The session answer needs a session; tokens do not count.
  auto s = Call("GET", "/v1/auth/session", {{"Authorization", std::string("Bearer ") + kStaticAdmin}});
  // The static admin token is valid elsewhere, so this 401 is about the kind of credential, not
  // its rights.
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(s.body, "{\"code\":\"UNAUTHORIZED\",\"error\":\"unauthorized\",\"message\":\"unauthorized\"}\n");
}

// The user is an administrator, so the refusals here come from the CSRF checks and not from
// missing rights. The first three rows lack the token too and still get the origin message, which
// fixes the order: origin first, then token.
TEST_P(AuthE2E, CookieSessionsNeedTheOriginAndTheCSRFToken) {
  CookieJar jar;
  auto login = Login("ops@example.com", kPassword, "203.0.113.30", &jar);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.Header("Set-Cookie").find("HttpOnly; SameSite=Lax"), std::string::npos);
  // The body and the cookie carry the same token; the last check uses the body's copy once the jar
  // has been emptied.
  EXPECT_EQ(JSONField(login.body, "token"), jar.Get("velnor_session"));

  auto session = Call("GET", "/v1/auth/session", {}, "", &jar);
  ASSERT_EQ(session.status, 200);
  std::string csrf = JSONField(session.body, "csrf_token");
  ASSERT_EQ(csrf.size(), 64u);  // also with PostgreSQL

  std::string origin = "http://" + addr_;
  // Only the last row may succeed, because the route hands out its token once and a second
  // accepted call would get 404. That row also shows that a Referer with a path can stand in for
  // Origin.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{}, 403, Err("csrf protection: origin mismatch")},
      {{{"Origin", "https://evil.example"}}, 403, Err("csrf protection: origin mismatch")},
      {{{"Referer", "http://evil.example/x"}}, 403, Err("csrf protection: origin mismatch")},
      {{{"Origin", origin}}, 403, Err("csrf protection: X-CSRF-Token missing or invalid")},
      {{{"Origin", origin}, {"X-CSRF-Token", "wrong"}}, 403, Err("csrf protection: X-CSRF-Token missing or invalid")},
      {{{"Referer", origin + "/console"}, {"X-CSRF-Token", csrf}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v1/auth/bootstrap-token", c.headers, "", &jar);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Safe methods need neither.
  EXPECT_EQ(Call("GET", "/v1/auth/session-versions", {}, "", &jar).status, 200);

  // Logout with the cookie, like every unsafe cookie request, shows the
  // CSRF token; it clears the cookie and the session is gone.
  EXPECT_EQ(Call("POST", "/v1/auth/logout", {{"Origin", origin}}, "", &jar).status, 403);
  // The refused logout just before must have left the session alive, or this one could not answer
  // 204.
  auto out = Call("POST", "/v1/auth/logout", {{"Origin", origin}, {"X-CSRF-Token", csrf}}, "", &jar);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(jar.Get("velnor_session"), "");
  // Sent as a bearer because the jar is now empty: the session has ended on the server, not just
  // in the browser.
  EXPECT_EQ(Call("GET", "/v1/auth/session", {{"Authorization", "Bearer " + JSONField(login.body, "token")}}).status, 401);
}

TEST_P(AuthE2E, BootstrapTokenOnceThenNotFound) {
  auto first = Call("POST", "/v1/auth/bootstrap-token", {{"Authorization", std::string("Bearer ") + kStaticAdmin}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::string token = JSONField(first.body, "token");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_FALSE(JSONField(first.body, "expires_at").empty());
  auto again = Call("POST", "/v1/auth/bootstrap-token", {{"Authorization", std::string("Bearer ") + kStaticAdmin}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "");
  // The wrong method still gets 405 after the token is spent, so the 404 above belongs to POST
  // alone.
  EXPECT_EQ(Call("GET", "/v1/auth/bootstrap-token", {{"Authorization", std::string("Bearer ") + kStaticAdmin}}).status,
            405);
  // The token is the administrator's session.
  auto s = Call("GET", "/v1/auth/session", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(s.status, 200);
  // user-ops has the same permissions, so this shows which of the two administrators the token
  // stands for.
  EXPECT_NE(s.body.find("\"id\":\"user-admin\""), std::string::npos);
  // The token never appears in the log.
  for (const auto& line : proc_->StdoutLines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// Four wrong passwords, then the right one: the fifth attempt gets 429 although its password is
// correct, so the lock is checked ahead of a successful login.
TEST_P(AuthE2E, ThrottleDelaysThenLocks) {
  std::vector<int> statuses;
  for (int i = 0; i < 5; i++) {
    statuses.push_back(Login("reader@example.com", i == 4 ? kPassword : "wrong", "203.0.113.40").status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 429}));
  // The lock's line is written before the 429 goes out, and every earlier
  // line before it, but the test reads the log on its own thread: once the
  // lock's line is in, so are the ones before it.
  ASSERT_TRUE(proc_->WaitForLog("account_locked"));
  std::vector<std::string> delays;
  for (const auto& l : proc_->Logs()) {
    if (LogText(l, "msg") == "login_progressive_delay") delays.push_back(LogText(l, "delay"));
  }
  // Four failures leave just two delay lines, 1s and then 2s; the other two log none.
  EXPECT_EQ(delays, (std::vector<std::string>{"1s", "2s"}));
  // The lock holds for that client in every letter case of the e-mail;
  // the owner on another address logs in.
  auto again = Login("READER@example.com", kPassword, "203.0.113.40");
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body, "{\"error\":\"account temporarily locked. Try again later\"}\n");
  EXPECT_EQ(Login("reader@example.com", kPassword, "198.51.100.41").status, 200);
  // The failures reached the log as security events.
  int events = 0;
  for (const auto& l : proc_->Logs()) {
    // rfind with position 0 tests for a prefix, so more text may follow the component.
    if (LogText(l, "msg").rfind("security_event event=auth_failure ip=203.0.113.40 user=reader@example.com "
                                "reason=invalid_password component=coordinator", 0) == 0) {
      events++;
    }
  }
  // Four, not six: the two attempts refused with 429 are not logged as invalid passwords.
  EXPECT_EQ(events, 4);
}

// The client address decides: .50 may replace its own session, while .51 is turned away until that
// session is logged out. The logout sends a bearer token and so needs no Origin or CSRF token,
// unlike one with a cookie.
TEST_P(AuthE2E, OneSessionPerUser) {
  CookieJar a;
  ASSERT_EQ(Login("ops@example.com", kPassword, "203.0.113.50", &a).status, 200);
  // A new login from the same address replaces the session.
  CookieJar a2;
  ASSERT_EQ(Login("ops@example.com", kPassword, "203.0.113.50", &a2).status, 200);
  // The first jar still holds its cookie, so the 401 shows the old session was dropped on the
  // server.
  EXPECT_EQ(Call("GET", "/v1/auth/session", {}, "", &a).status, 401);
  auto other = Login("ops@example.com", kPassword, "203.0.113.51");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "{\"code\":\"ACTIVE_SESSION\",\"message\":\"another active session exists for this user\"}\n");
  // A refused login must not hand out a session along with its 409.
  EXPECT_EQ(other.Header("Set-Cookie"), "");
  // After logout the other address may log in.
  EXPECT_EQ(Call("POST", "/v1/auth/logout", {{"Authorization", "Bearer " + a2.Get("velnor_session")}}).status, 204);
  EXPECT_EQ(Login("ops@example.com", kPassword, "203.0.113.51").status, 200);
}

// The generator names the cases by mode, for example Storage/AuthE2E.OneSessionPerUser/memory, so
// a filter can pick one storage.
INSTANTIATE_TEST_SUITE_P(Storage, AuthE2E, ::testing::Values(Mode{"memory", false}, Mode{"postgresql", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velnor::e2e
