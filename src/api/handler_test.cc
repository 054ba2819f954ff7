/*
 * Exercises the API handler from the outside, covering construction, sessions, tokens, audit and
 * login pressure. A typical test creates a fixture, puts users or tokens into its store, calls
 * Build, and then sends requests through Do or Login. Results are read from the response and from
 * what the fixture collects on the side: log lines, metrics, WAF audit events, WAF blocks and
 * monitoring events. Some tests skip the routes and call handler methods or helper types directly.
 * Time comes from the fixture's clock, so expiry and waiting periods are tested without sleeping.
 */
#include "api/handler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/api_test_util.h"
#include "api/store_services.h"
#include "auth/session_store.h"
#include "base/json.h"
#include "store/hybrid_store_state.h"

namespace velnor::api {
namespace {

using testing::APIFixture;

// Gives the empty string for unparsable JSON, a body that is not an object, a missing key and a
// value that is not a string. A caller that needs a real value therefore checks the response
// status first or lets a later request fail.
std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  auto it = v->as_object().find(key);
  return it == v->as_object().end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

TEST(HandlerTest, ConstructionNormalisesItsInputs) {
  APIFixture f;
  HandlerOptions opts;
  opts.host_firewall_mode = " NFTables ";
  opts.external_host_ban_mode = "Fail2Ban_NFTables ";
  // The relay list is trimmed and blank entries are dropped, but order and duplicates stay, so
  // five inputs become r1, r2, r1. The two mode strings are both trimmed and lowercased.
  auto h = NewHandlerWithOptions(f.store, "  tok  ", " read:x ", {" r1 ", "", "  ", "r2", "r1"}, nullptr, nullptr,
                                 Duration(), opts, f.services);
  EXPECT_EQ(h->primary_token(), "tok");
  EXPECT_EQ(h->relays(), (std::vector<std::string>{"r1", "r2", "r1"}));
  EXPECT_EQ(h->host_firewall_mode(), "nftables");
  EXPECT_EQ(h->external_host_ban_mode(), "fail2ban_nftables");
  EXPECT_EQ(h->metrics(), nullptr);
  // The trimmed primary token is a static token; the list is kept as given.
  ASSERT_NE(h->auth_service().token_auth(), nullptr);
  EXPECT_NE(h->auth_service().token_auth()->ScopesOf("tok"), nullptr);
  // The entry " read:x " is trimmed and split at the colon: the scope stands before it and the
  // token after it, so the lookup key is "x".
  EXPECT_EQ(*h->auth_service().token_auth()->ScopesOf("x"), (auth::Scopes{"read"}));

  core::http::testing::ResponseRecorder w;
  h->sendError(w, 404, "no such <thing>");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"no such \\u003cthing\\u003e\"}\n");

  auto r = APIFixture::Req("GET", "/");
  r.ctx = auth::WithSessionUserID(r.ctx, "user-9");
  EXPECT_EQ(h->sessionUserID(r), "user-9");
  // The stop signal is checked on both sides of Close, which shows that Close fires it and that
  // construction does not.
  EXPECT_FALSE(h->stop()->Fired());
  h->Close();
  EXPECT_TRUE(h->stop()->Fired());
}

// The development bypass, when on at start, is said where operators look.
TEST(HandlerTest, DevAuthBypassWarnsAtStart) {
  for (bool on : {false, true}) {
    APIFixture f;
    // The variable has to be set before Build, since the warning is logged at start. The leading
    // space shows that the value is trimmed before it is tested.
    if (on) setenv("VELNOR_DEV_AUTH_BYPASS", " yes", 1);
    f.Build("static-admin", "");
    // The environment belongs to the whole process, so the variable is removed at once to keep it
    // out of later tests. The warning is already in the sink by then.
    unsetenv("VELNOR_DEV_AUTH_BYPASS");
    bool warned = false;
    for (const auto& l : f.sink.Lines()) {
      warned = warned || (l.find("\"msg\":\"dev_auth_bypass_enabled\"") != std::string::npos &&
                          l.find("\"level\":\"warn\"") != std::string::npos);
    }
    EXPECT_EQ(warned, on);
  }
}

TEST(HandlerTest, SessionGuardFailsClosedWithoutAnAuthenticationService) {
  bool reached = false;
  auto guard = RequireSession(nullptr, [&](core::http::ResponseWriter&, core::http::Request&) { reached = true; });
  core::http::testing::ResponseRecorder w;
  auto r = APIFixture::Req("GET", "/v1/auth/session");
  // A bearer token is supplied so that the refusal cannot be put down to a missing header. With a
  // null service the guard must answer 401 and must not call the wrapped handler.
  r.header.Set("Authorization", "Bearer " + std::string(64, 'a'));
  guard(w, r);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, "{\"code\":\"UNAUTHORIZED\",\"error\":\"unauthorized\",\"message\":\"unauthorized\"}\n");
}

TEST(HandlerTest, LoginSessionAndRoutesInMemoryMode) {
  APIFixture f;
  f.AddUser("user-1", "Ops@Example.com", "correct horse", "[\"nodes:read\"]");
  f.Build();
  auto login = f.Login("ops@example.com", "correct horse");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = Field(login.body, "token");
  // The last login is written to the store and shown.
  auto v = *json::Parse(login.body);
  EXPECT_EQ(v.as_object().at("user").as_object().at("last_login").as_string(), f.clock.Now().FormatRFC3339Nano());

  auto session = APIFixture::Req("GET", "/v1/auth/session");
  // The same token is accepted from the session cookie here and as a bearer token further down.
  session.header.Set("Cookie", "velnor_session=" + token);
  auto s = f.Do(session);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(Field(s.body, "csrf_token").size(), 64u);

  // Without a session the guard answers with the coded error.
  auto none = f.Do(APIFixture::Req("GET", "/v1/auth/session"));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "{\"code\":\"UNAUTHORIZED\",\"error\":\"unauthorized\",\"message\":\"unauthorized\"}\n");

  // "nodes:read" grants the global "read" scope.
  auto versions = APIFixture::Req("GET", "/v1/auth/session-versions");
  versions.header.Set("Authorization", "Bearer " + token);
  EXPECT_EQ(f.Do(versions).status, 200);

  // A disabled user loses its open session at the next request.
  f.Exec("UPDATE users SET disabled = $1 WHERE id = $2", {true, "user-1"});
  // Both requests carry the same token, one in the header and one in the cookie. Neither gets
  // through once the row is disabled, but the statuses differ: 403 here and 401 on the session
  // route.
  EXPECT_EQ(f.Do(versions).status, 403);
  EXPECT_EQ(f.Do(session).status, 401);

  auto logout = APIFixture::Req("POST", "/v1/auth/logout");
  logout.header.Set("Authorization", "Bearer " + token);
  // The session route has just refused this token, yet logout still answers 204, so a client can
  // log out without holding a usable session.
  EXPECT_EQ(f.Do(logout).status, 204);

  // Failures are counted by reason.
  EXPECT_EQ(f.Login("ghost@example.com", "x").status, 401);
  EXPECT_EQ(f.metrics->AuthFailuresTotal.Get({{"reason", "user_not_found"}}), 1u);
  EXPECT_GE(f.metrics->AuthFailuresTotal.Get({{"reason", "insufficient_scope"}}), 1u);
}

// A token is issued only when the administrator exists, is enabled and the lifetime is not zero.
// Each of the last three cases breaks one of these conditions and expects 404.
TEST(HandlerTest, BootstrapTokenForTheDefaultAdministrator) {
  struct Case {
    bool user;
    bool disabled;
    Duration ttl;
    bool want_token;
  } cases[] = {
      {true, false, Duration::Hours(24), true},
      {true, true, Duration::Hours(24), false},
      {false, false, Duration::Hours(24), false},
      {true, false, Duration(), false},
  };
  for (const auto& c : cases) {
    APIFixture f;
    if (c.user) f.AddUser("admin-1", "admin@velnor.local", "pw-pw-pw-pw", "[]", c.disabled);
    f.Build("static-admin", "", c.ttl);
    auto post = APIFixture::Req("POST", "/v1/auth/bootstrap-token");
    post.header.Set("Authorization", "Bearer static-admin");
    auto first = f.Do(post);
    if (!c.want_token) {
      EXPECT_EQ(first.status, 404);
      continue;
    }
    ASSERT_EQ(first.status, 200);
    std::string token = Field(first.body, "token");
    // The token is handed out once: a second POST to the same handler answers 404, just as if
    // there were nothing to issue.
    EXPECT_EQ(f.Do(post).status, 404);
    auto get = APIFixture::Req("GET", "/v1/auth/bootstrap-token");
    get.header.Set("Authorization", "Bearer static-admin");
    EXPECT_EQ(f.Do(get).status, 405);
    // The token is an "admin" session of the administrator.
    auto s = APIFixture::Req("GET", "/v1/auth/session");
    s.header.Set("Authorization", "Bearer " + token);
    auto answer = f.Do(s);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(json::Parse(answer.body)->as_object().at("user").as_object().at("id").as_string(), "admin-1");
  }
  // Guarded by "admin": a read token is refused.
  APIFixture f;
  f.Build();
  auto post = APIFixture::Req("POST", "/v1/auth/bootstrap-token");
  post.header.Set("Authorization", "Bearer static-read");
  EXPECT_EQ(f.Do(post).status, 401);
}

TEST(HandlerTest, StoredAndNodeTokens) {
  APIFixture f;
  auto put = [&](std::string id, std::string name, std::string secret, json::List<std::string> scopes, Time revoked,
                 Time expires) {
    types::APIToken t;
    t.id = id;
    t.name = name;
    // The record holds the prefixed hash, not the secret, so the requests below must present the
    // plain secret for the lookup to match.
    t.secret_hash = "sha256:" + auth::TokenHash(secret);
    t.scopes = std::move(scopes);
    t.revoked_at = revoked;
    t.expires_at = expires;
    // The guard lives until the lambda returns and so covers the write through MemoryLocked().
    auto lock = f.store->LockSQLiteFallback(true);
    f.store->MemoryLocked().api_tokens[id] = t;
  };
  put("apitoken-1", "ci", "ci-secret", {"read"}, Time(), Time());
  put("apitoken-2", "node:node-7", "node-secret", {"heartbeat", "read"}, Time(), Time());
  // A default Time means "not set". This record is revoked at the current time, and the next one
  // expired one second ago; both hold "admin", so their 401 comes from the dates and not from a
  // lack of scope.
  put("apitoken-3", "old", "old-secret", {"admin"}, f.clock.Now(), Time());
  put("apitoken-4", "gone", "gone-secret", {"admin"}, Time(), f.clock.Now().Add(-Duration::Seconds(1)));
  f.Build("primary-secret", "");
  struct Case {
    const char* token;
    int status;
    // Rows without a path use this one. It lets the node token appear twice, with 200 on an
    // agents' route and 403 here, while revoked, expired and unknown tokens get 401.
    const char* path = "/v1/auth/session-versions";
  } cases[] = {{"ci-secret", 200},
               // A node token is an agent's: it reaches the agents' routes
               // only.
               {"node-secret", 200, "/v1/system/sshca-pubkey"},
               {"node-secret", 403},
               {"old-secret", 401},
               {"gone-secret", 401},
               {"primary-secret", 200},
               {"nope", 401}};
  for (const auto& c : cases) {
    auto r = APIFixture::Req("GET", c.path);
    r.header.Set("Authorization", std::string("Bearer ") + c.token);
    EXPECT_EQ(f.Do(r).status, c.status) << c.token << " " << c.path;
  }
  // The stored token validator answers the store's record by its own rule.
  StoreAPITokens tokens(f.store);
  EXPECT_EQ(tokens.ValidateAPIToken("node-secret", {"heartbeat"})->name, "node:node-7");
  // A valid token that lacks the required scope gives an empty result, so the caller gets no
  // record to work with.
  EXPECT_FALSE(tokens.ValidateAPIToken("ci-secret", {"write"}));
  // The store's own primary token answers as "primary".
  auto primary = tokens.ValidateAPIToken("internal-token", {"write"});
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->id, "primary");
  EXPECT_FALSE(tokens.ValidateAPIToken("internal-token", {"supervisor"}));
}

// An anomaly is recorded but does not refuse the request: each request below still answers 200.
TEST(HandlerTest, SessionAnomaliesGoToTheWAFAuditLog) {
  APIFixture f;
  f.AddUser("user-1", "a@example.com", "correct horse", "[\"admin\"]");
  f.Build();
  std::string token = Field(f.Login("a@example.com", "correct horse", "198.51.100.7:1").body, "token");
  auto r = APIFixture::Req("GET", "/v1/auth/session-versions");
  r.header.Set("Authorization", "Bearer " + token);
  r.remote_addr = "203.0.113.50:9";
  r.header.Set("User-Agent", "other-agent");
  EXPECT_EQ(f.Do(r).status, 200);
  auto events = f.audit->events();
  ASSERT_EQ(events.size(), 1u);  // the login sent no User-Agent: only the address changed
  EXPECT_EQ(events[0].action, "session_anomaly");
  EXPECT_EQ(events[0].reason, "ip_changed");
  EXPECT_EQ(events[0].client_ip, "203.0.113.50");
  EXPECT_EQ(events[0].rule_id, "velnor.auth.session_anomaly");
  EXPECT_EQ(events[0].rule_name, "SessionAnomaly");
  EXPECT_EQ(events[0].path, "/v1/auth/session-versions");
  EXPECT_EQ(events[0].host, "example.com");

  r.remote_addr = "127.0.0.1:9";  // the coordinator's own host
  EXPECT_EQ(f.Do(r).status, 200);
  // The loopback address also differs from the login address, but the count stays at one because
  // such requests are skipped.
  EXPECT_EQ(f.audit->events().size(), 1u);

  // From here the audit insert fails. The request must still succeed, and the failure must show up
  // in the log.
  f.audit->FailWith("disk full");
  r.remote_addr = "203.0.113.51:9";
  EXPECT_EQ(f.Do(r).status, 200);
  bool logged = false;
  for (const auto& l : f.sink.Lines()) logged = logged || l.find("session_anomaly_insert_failed") != std::string::npos;
  EXPECT_TRUE(logged);

  EXPECT_TRUE(ShouldSkipSessionAnomalyForLoopback(APIFixture::Req("GET", "/")) == false);
  for (const char* a : {"127.0.0.1:5555", "[::1]:80"}) {
    auto q = APIFixture::Req("GET", "/");
    q.remote_addr = a;
    EXPECT_TRUE(ShouldSkipSessionAnomalyForLoopback(q)) << a;
  }
  // Only loopback addresses are skipped. A private address does not count, the name "localhost" is
  // not treated as one, and an empty address is not skipped either.
  for (const char* a : {"10.0.0.1:80", "localhost:80", ""}) {
    auto q = APIFixture::Req("GET", "/");
    q.remote_addr = a;
    EXPECT_FALSE(ShouldSkipSessionAnomalyForLoopback(q)) << a;
  }
}

TEST(HandlerTest, FailedLoginsReachThePressureDetectorAndEscalate) {
  APIFixture f;
  f.AddUser("user-1", "a@example.com", "correct horse", "[\"admin\"]");
  Handler& h = f.Build();
  EXPECT_EQ(f.Login("a@example.com", "wrong").status, 401);
  EXPECT_TRUE(f.blocks->blocks().empty());  // "allow"

  // With the failed login above, three failures and two refused
  // concurrent logins of the address score 7: "block", escalated to a WAF
  // block at most once per 10 minutes.
  auth::AuthSecuritySignal s{"login_failure", "", "a@example.com", " 198.51.100.7 ", " agent "};
  h.handleAuthSecuritySignal(s);
  h.handleAuthSecuritySignal(s);
  s.kind = "concurrent_login_blocked";
  h.handleAuthSecuritySignal(s);
  // At this point there are three failures and one refused concurrent login, which is still below
  // the blocking level. The next signal crosses it.
  EXPECT_TRUE(f.blocks->blocks().empty());
  h.handleAuthSecuritySignal(s);
  ASSERT_EQ(f.blocks->blocks().size(), 1u);
  h.handleAuthSecuritySignal(s);
  EXPECT_EQ(f.blocks->blocks().size(), 1u);
  f.clock.Advance(Duration::Minutes(10));
  // Exactly ten minutes is enough for a new escalation. Of these three signals only one adds a
  // block, because the waiting period starts again with it, and the total is two.
  for (int i = 0; i < 3; ++i) h.handleAuthSecuritySignal(s);
  auto blocks = f.blocks->blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].client_ip, "198.51.100.7");
  EXPECT_EQ(blocks[1].rule.id, "velnor-auth-abuse-pressure");
  EXPECT_EQ(blocks[1].rule.name, "Auth-Abuse-Pressure");
  EXPECT_EQ(blocks[1].rule.severity, 9);
  EXPECT_EQ(blocks[1].request_uri, "/v1/auth/login");
  EXPECT_EQ(blocks[1].request_method, "POST");
  EXPECT_EQ(blocks[1].user_agent, "agent");

  // Signals without an address or of another kind reach nobody.
  h.handleAuthSecuritySignal({"login_failure", "", "", "  ", ""});
  h.handleAuthSecuritySignal({"login_success", "", "", "198.51.100.8", ""});
  // RecordAuthSignal counts its own call, so a result of 1 proves that nothing was recorded
  // before. The key "unknown" is checked to show that a blank address is not filed under a
  // substitute name.
  EXPECT_EQ(f.pressure.RecordAuthSignal("unknown", "", "login_failure").signals.at("auth_failure_300s"), 1);
  EXPECT_EQ(f.pressure.RecordAuthSignal("198.51.100.8", "", "login_failure").signals.at("auth_failure_300s"), 1);

  // Old escalations are forgotten at the next test of any address.
  Time now = f.clock.Now();
  // A true answer also records the time for that address. Nine minutes later the same address is
  // refused, since 9 is less than 10, while another address has its own record and passes.
  EXPECT_TRUE(h.shouldEscalateAuthWAF("192.0.2.9", now));
  EXPECT_FALSE(h.shouldEscalateAuthWAF("192.0.2.9", now.Add(Duration::Minutes(9))));
  EXPECT_TRUE(h.shouldEscalateAuthWAF("192.0.2.10", now.Add(Duration::Minutes(25))));
  EXPECT_TRUE(h.shouldEscalateAuthWAF("192.0.2.9", now.Add(Duration::Minutes(25))));
}

// The audit log is the store's (its memory ring is bounded); the block
// path is WAF management's own.
TEST(HandlerTest, ProductionAuditLogIsTheStores) {
  HandlerServices s = DefaultServices(nullptr, {});
  EXPECT_EQ(s.waf_blocks, nullptr);
  // The cast gives null for any other type and for an empty pointer, so this checks both that an
  // audit log is set and which class it is.
  EXPECT_NE(dynamic_cast<StoreWAFAudit*>(s.waf_audit.get()), nullptr);
}

TEST(HandlerTest, ConcurrentLoginRecordsAMonitoringEvent) {
  APIFixture f;
  f.AddUser("user-1", "a@example.com", "correct horse", "[\"admin\"]");
  f.Build();
  ASSERT_EQ(f.Login("a@example.com", "correct horse", "198.51.100.7:1").status, 200);
  // The password is correct both times. The 409 comes from the session still open from the first
  // address.
  auto second = f.Login("a@example.com", "correct horse", "203.0.113.4:1");
  EXPECT_EQ(second.status, 409);
  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "auth.concurrent_login_blocked");
  EXPECT_EQ(events[0].severity, "warning");
  EXPECT_EQ(events[0].actor, "user-1");
  // The security-event line keeps its event name through the log adapter.
  bool line = false;
  for (const auto& l : f.sink.Lines()) {
    line = line || l.find("security_event event=auth_concurrent_login_blocked ip=203.0.113.4 ") != std::string::npos;
  }
  EXPECT_TRUE(line);
}

}  // namespace
}  // namespace velnor::api
