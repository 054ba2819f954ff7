#include "auth/middleware.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "auth/memory_session_store.h"
#include "core/http_testing.h"

namespace velnor::auth {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

struct Fixture {
  FakeClock clock;
  std::unique_ptr<TokenAuth> tokens = TokenAuth::New("", "read:static-read,static-admin,heartbeat:static-hb,supervisor:static-sup");
  MemorySessionStore sessions{&clock};
  std::vector<std::string> reasons;
  std::vector<std::string> anomalies;
  std::map<std::string, Scopes> user_scopes = {{"reader", {"read"}}, {"boss", {"admin"}}};
  AuthMiddleware mw{tokens.get(), &sessions, [this](std::string_view r) { reasons.emplace_back(r); }, &clock};
  std::string reader_token, boss_token, boss_csrf;
  int validations = 0;  // calls of the token validator

  Fixture() {
    mw.SetSessionScopeResolver([this](std::string_view id) {
      auto it = user_scopes.find(std::string(id));
      return it == user_scopes.end() ? Scopes{} : it->second;
    });
    mw.SetSessionAnomalyFunc(
        [this](const Session&, const core::http::Request&, std::string_view why) { anomalies.emplace_back(why); });
    mw.SetAPIValidator([this](std::string_view token, const Scopes& required) -> Result<std::optional<APIToken>> {
      ++validations;
      // A token store that cannot be read for this one.
      if (token == "store-down") return Fail("store unavailable: connection refused");
      struct Stored {
        const char* secret;
        APIToken t;
      };
      static const Stored kStored[] = {
          {"api-read", {"apitoken-1", "ci", {"read"}}},
          {"api-all", {"apitoken-2", "ops", {"all"}}},
          {"node-tok", {"apitoken-3", "node:node-7", {"heartbeat", "read"}}},
          {"node-blank", {"apitoken-4", "node:  ", {"heartbeat"}}},
      };
      for (const auto& s : kStored) {
        if (token == s.secret && TokenScopesAllow(s.t.scopes, required)) return std::optional<APIToken>(s.t);
      }
      return std::optional<APIToken>();
    });
    reader_token = sessions.CreateExclusive("reader", {"read"}, kSessionTTL, {"192.0.2.1", "ua-1", ""}).token;
    boss_token = sessions.Create("boss", {"admin"}, kSessionTTL).token;
    boss_csrf = sessions.CSRFTokenFor("Bearer " + boss_token);
  }

  struct Outcome {
    int status = 0;
    std::string body;
    bool reached = false;
    std::string identity;
    NodeIdentity node;
  };
  Outcome Run(core::http::Request r, Scopes required) {
    Outcome o;
    ResponseRecorder w;
    mw.RequireAuth(std::move(required), [&](core::http::ResponseWriter& rw, core::http::Request& req) {
      o.reached = true;
      o.identity = SessionUserID(req);
      o.node = NodeIDFromContext(req.context());
      rw.WriteHeader(200);
    })(w, r);
    o.status = w.code;
    o.body = w.body;
    return o;
  }
};

std::string Err(const char* msg) {
  return std::string("{\"error\":\"") + msg + "\",\"message\":\"" + msg + "\"}\n";
}

TEST(RequireAuthTest, CredentialKindsAndScopes) {
  Fixture f;
  struct Case {
    std::string authorization;
    std::string cookie;
    Scopes required;
    int status;
    std::string identity_or_error;  // identity when reached, else the error text
    std::vector<std::string> reasons;
  } cases[] = {
      {"Bearer static-read", "", {"read"}, 200, "api_token:static", {}},
      {"Bearer static-read", "", {"write"}, 401, "unauthorized", {"invalid_api_token"}},
      {"Bearer static-admin", "", {"write"}, 200, "api_token:static", {}},
      {"Bearer static-admin", "", {"supervisor"}, 401, "unauthorized", {"invalid_api_token"}},
      {"Bearer " + f.reader_token, "", {"read"}, 200, "reader", {}},
      {"Bearer " + f.reader_token, "", {"write"}, 403, "forbidden", {"invalid_api_token", "insufficient_scope"}},
      // A found session lacking the scope is forbidden, "supervisor" routes
      // included; a token is only recognised again by the broad list, which
      // names "supervisor", so a token lacking the scope stays unauthorised.
      {"Bearer " + f.boss_token, "", {"supervisor"}, 403, "forbidden", {"invalid_api_token", "insufficient_scope"}},
      {"Bearer api-read", "", {"supervisor"}, 401, "unauthorized", {"invalid_api_token"}},
      {"", f.reader_token, {"read"}, 200, "reader", {}},
      {"Bearer api-read", "", {"read"}, 200, "api_token:apitoken-1", {}},
      {"Bearer read+write:api-read", "", {"read"}, 200, "api_token:apitoken-1", {}},
      {"Bearer api-read", "", {"write"}, 401, "unauthorized", {"invalid_api_token"}},
      {"Bearer api-all", "", {"supervisor"}, 200, "api_token:apitoken-2", {}},
      {"Bearer node-tok", "", {"heartbeat"}, 200, "api_token:apitoken-3", {}},
      {"Bearer node-blank", "", {"heartbeat"}, 401, "invalid node token", {"invalid_node_token"}},
      {"Bearer nope", "", {"read"}, 401, "unauthorized", {"invalid_api_token"}},
      // A token the store could not look at is not a bad one: 503, and the
      // lookup's text stays out of the answer.
      {"Bearer store-down", "", {"read"}, 503, "store unavailable", {"store_unavailable"}},
      {"", "", {"read"}, 401, "unauthorized", {"missing_auth_header"}},
      // The header wins over the cookie, whatever the header holds.
      {"Basic dXNlcjpwYXNz", f.reader_token, {"read"}, 401, "unauthorized", {"missing_auth_header"}},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("GET", "/v1/x");
    if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
    if (!c.cookie.empty()) r.header.Set("Cookie", "velnor_session=" + c.cookie);
    f.reasons.clear();
    auto o = f.Run(r, c.required);
    SCOPED_TRACE(c.authorization + " cookie=" + c.cookie + " " + testing::PrintToString(c.required));
    EXPECT_EQ(o.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(o.reached);
      EXPECT_EQ(o.identity, c.identity_or_error);
    } else {
      EXPECT_FALSE(o.reached);
      EXPECT_EQ(o.body, Err(c.identity_or_error.c_str()));
    }
    EXPECT_EQ(f.reasons, c.reasons);
  }
  auto node = f.Run([&] {
    auto r = NewRequest("GET", "/v1/heartbeat");
    r.header.Set("Authorization", "Bearer node-tok");
    return r;
  }(), {"heartbeat"});
  EXPECT_EQ(node.node.node_id, "node-7");
  EXPECT_TRUE(node.node.present && node.node.valid);
  auto stat = f.Run([&] {
    auto r = NewRequest("GET", "/");
    r.header.Set("Authorization", "Bearer static-read");
    return r;
  }(), {"read"});
  EXPECT_FALSE(stat.node.present);
}

TEST(RequireAuthTest, AStoreThatCannotBeReadAsksToRetry) {
  Fixture f;
  auto r = NewRequest("POST", "/v1/heartbeat");
  r.header.Set("Authorization", "Bearer store-down");
  ResponseRecorder w;
  bool reached = false;
  f.mw.RequireAuth({"heartbeat"}, [&](core::http::ResponseWriter&, core::http::Request&) { reached = true; })(w, r);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.header().Get("Retry-After"), "5");
  // A credential that passes elsewhere still passes.
  auto ok = NewRequest("GET", "/v1/x");
  ok.header.Set("Authorization", "Bearer static-read");
  EXPECT_EQ(f.Run(ok, {"read"}).status, 200);
}

TEST(RequireAuthTest, ScopeResolverDecidesEveryRequest) {
  Fixture f;
  auto r = NewRequest("GET", "/");
  r.header.Set("Authorization", "Bearer " + f.boss_token);
  EXPECT_EQ(f.Run(r, {"write"}).status, 200);
  f.user_scopes.erase("boss");  // deleted or disabled: no scopes
  EXPECT_EQ(f.Run(r, {"write"}).status, 403);
}

TEST(RequireAuthTest, CookieSessionsOnUnsafeMethods) {
  Fixture f;
  struct Case {
    const char* method;
    const char* origin;
    const char* referer;
    bool csrf;  // send the right token
    std::string csrf_value;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "", "", true, "", 403, "csrf protection: origin mismatch"},
      {"POST", "https://evil.example", "", true, "", 403, "csrf protection: origin mismatch"},
      {"POST", "null", "", true, "", 403, "csrf protection: origin mismatch"},
      // The whole origin counts: scheme and port as well as the host.
      {"POST", "https://example.com", "", true, "", 403, "csrf protection: origin mismatch"},
      {"POST", "http://example.com:8443", "", true, "", 403, "csrf protection: origin mismatch"},
      {"POST", "http://EXAMPLE.com", "", true, "", 200, ""},
      {"POST", "http://example.com:80", "", true, "", 200, ""},
      {"POST", " ", "http://example.com/console", true, "", 200, ""},
      {"POST", " ", "http://example.com:81/console", true, "", 403, "csrf protection: origin mismatch"},
      {"POST", "http://example.com", "https://evil.example/", true, "", 200, ""},
      {"POST", "http://example.com", "", false, "", 403, "csrf protection: X-CSRF-Token missing or invalid"},
      {"POST", "http://example.com", "", false, "wrong", 403, "csrf protection: X-CSRF-Token missing or invalid"},
      {"delete", "http://example.com", "", false, "", 403, "csrf protection: X-CSRF-Token missing or invalid"},
      {"get", "", "", false, "", 200, ""},
      {"HEAD", "", "", false, "", 200, ""},
      {"options", "", "", false, "", 200, ""},
      {"TRACE", "", "", false, "", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(c.method, "/v1/x");
    r.header.Set("Cookie", "velnor_session=" + f.boss_token);
    if (*c.origin) r.header.Set("Origin", c.origin);
    if (*c.referer) r.header.Set("Referer", c.referer);
    if (c.csrf) r.header.Set("X-CSRF-Token", " " + f.boss_csrf + " ");
    if (!c.csrf_value.empty()) r.header.Set("X-CSRF-Token", c.csrf_value);
    auto o = f.Run(r, {"write"});
    SCOPED_TRACE(std::string(c.method) + " origin=" + c.origin + " referer=" + c.referer);
    EXPECT_EQ(o.status, c.status);
    if (*c.error) {
      EXPECT_EQ(o.body, Err(c.error));
    }
  }
  // Behind a TLS-terminating proxy the request's scheme is https.
  auto proxied = NewRequest("POST", "/v1/x");
  proxied.header.Set("Cookie", "velnor_session=" + f.boss_token);
  proxied.header.Set("X-Forwarded-Proto", "https");
  proxied.header.Set("Origin", "https://example.com");
  proxied.header.Set("X-CSRF-Token", f.boss_csrf);
  EXPECT_EQ(f.Run(proxied, {"write"}).status, 200);
  proxied.host = "example.com:8443";
  EXPECT_EQ(f.Run(proxied, {"write"}).status, 403);

  // The same token as a bearer header needs neither.
  auto bearer = NewRequest("POST", "/v1/x");
  bearer.header.Set("Authorization", "Bearer " + f.boss_token);
  EXPECT_EQ(f.Run(bearer, {"write"}).status, 200);
}

TEST(RequireAuthTest, SessionAnomalies) {
  Fixture f;
  auto r = NewRequest("GET", "/");
  r.header.Set("Authorization", "Bearer " + f.reader_token);
  r.remote_addr = "192.0.2.1:9999";
  r.header.Set("User-Agent", "ua-1");
  EXPECT_EQ(f.Run(r, {"read"}).status, 200);
  EXPECT_TRUE(f.anomalies.empty());
  r.remote_addr = "10.0.0.6:1";
  r.header.Set("User-Agent", "other");
  EXPECT_EQ(f.Run(r, {"read"}).status, 200);
  EXPECT_EQ(f.anomalies, (std::vector<std::string>{"ip_changed", "ua_changed"}));
  f.anomalies.clear();
  r.header.Del("User-Agent");
  f.Run(r, {"read"});
  EXPECT_EQ(f.anomalies, (std::vector<std::string>{"ip_changed"}));
  // A session stored without first-seen values reports nothing.
  f.anomalies.clear();
  auto b = NewRequest("GET", "/");
  b.header.Set("Authorization", "Bearer " + f.boss_token);
  b.header.Set("User-Agent", "x");
  f.Run(b, {"read"});
  EXPECT_TRUE(f.anomalies.empty());
}

TEST(RequireAuthTest, FailsClosedWithoutCredentialSources) {
  AuthMiddleware empty(nullptr, nullptr, nullptr);
  bool reached = false;
  ResponseRecorder w;
  auto r = NewRequest("GET", "/");
  empty.RequireAuth({"read"}, [&](core::http::ResponseWriter&, core::http::Request&) { reached = true; })(w, r);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, Err("unauthorized"));
}

TEST(RequireAuthTest, DevBypassAndSessionFromRequest) {
  Fixture f;
  auto r = NewRequest("POST", "/");
  r.remote_addr = "127.0.0.1:5555";
  setenv("VELNOR_DEV_AUTH_BYPASS", "1", 1);
  auto o = f.Run(r, {"supervisor"});
  auto s = f.mw.SessionFromRequest(r);
  unsetenv("VELNOR_DEV_AUTH_BYPASS");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.identity, "dev-admin");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, "dev-admin");
  EXPECT_EQ(s->scopes, (Scopes{"admin", "supervisor", "read", "write"}));
  EXPECT_EQ(s->expires_at, f.clock.Now().Add(Duration::Hours(12)));

  auto cookie_post = NewRequest("POST", "/");
  cookie_post.header.Set("Cookie", "velnor_session=" + f.boss_token);
  EXPECT_FALSE(f.mw.SessionFromRequest(cookie_post));  // fails the origin test
  cookie_post.header.Set("Origin", "http://example.com");
  EXPECT_TRUE(f.mw.SessionFromRequest(cookie_post));
}

// The cookie is host-only whatever the request names: a Domain cut from
// the host (or a forwarded host) would hand the session to sibling hosts,
// or be a public suffix that browsers drop.
TEST(SessionCookieTest, HostOnlyWithItsAttributes) {
  for (const char* host : {"vpn.corp.example.com", "example.co.uk:8443", "10.1.2.3"}) {
    auto r = NewRequest("POST", "/");
    r.host = host;
    r.header.Set("X-Forwarded-Host", "edge.other.org");
    ResponseRecorder w;
    SetSessionCookie(w, r, "tok", Time::Date(2026, 1, 2, 3, 4, 5), true);
    SetSessionCookie(w, r, "", Time::Date(2026, 1, 2), true);
    ClearSessionCookie(w, r, false);
    ASSERT_EQ(w.header().Values("Set-Cookie").size(), 2u);
    EXPECT_EQ(w.header().Values("Set-Cookie")[0],
              "velnor_session=tok; Path=/; Expires=Fri, 02 Jan 2026 03:04:05 GMT; HttpOnly; Secure; SameSite=Lax")
        << host;
    EXPECT_EQ(w.header().Values("Set-Cookie")[1], "velnor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax")
        << host;
  }
}

// What a handler that authenticates by itself (enrolment) is told about a
// session: the user's scopes as they are now, and the cookie checks.
TEST(CheckSessionTest, CurrentScopesAndCookieChecks) {
  Fixture f;
  using V = AuthMiddleware::SessionVerdict;
  auto run = [&](core::http::Request r) {
    return f.mw.CheckSession(r, AuthMiddleware::RequestAuthHeader(r), {"write"}).verdict;
  };
  auto bearer = NewRequest("POST", "/v1/enroll");
  bearer.header.Set("Authorization", "Bearer " + f.boss_token);
  EXPECT_EQ(run(bearer), V::kAllowed);
  f.user_scopes["boss"] = {"read"};  // demoted since the login
  EXPECT_EQ(run(bearer), V::kLacksScopes);
  f.user_scopes["boss"] = {"admin"};
  auto cookie = NewRequest("POST", "/v1/enroll");
  cookie.header.Set("Cookie", "velnor_session=" + f.boss_token);
  EXPECT_EQ(run(cookie), V::kOriginMismatch);
  cookie.header.Set("Origin", "http://example.com");
  EXPECT_EQ(run(cookie), V::kBadCSRFToken);
  cookie.header.Set("X-CSRF-Token", f.boss_csrf);
  EXPECT_EQ(run(cookie), V::kAllowed);
  auto none = NewRequest("POST", "/v1/enroll");
  none.header.Set("Authorization", "Bearer nope");
  EXPECT_EQ(run(none), V::kNone);
}

// Holds answers what a route requiring just that scope would, and counts
// nothing.
TEST(HoldsTest, PerCredentialKind) {
  Fixture f;
  struct Case {
    std::string authorization;
    const char* scope;
    bool want;
  } cases[] = {
      {"Bearer static-admin", "admin", true},       {"Bearer static-admin", "nodes:write", true},
      {"Bearer static-admin", "supervisor", false}, {"Bearer static-read", "read", true},
      {"Bearer static-read", "write", false},       {"Bearer " + f.reader_token, "read", true},
      {"Bearer " + f.reader_token, "admin", false}, {"Bearer " + f.boss_token, "system:write", true},
      {"Bearer api-read", "read", true},            {"Bearer api-read", "admin", false},
      {"Bearer api-all", "supervisor", true},       {"Bearer nope", "read", false},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("POST", "/v1/api-tokens");
    r.header.Set("Authorization", c.authorization);
    EXPECT_EQ(f.mw.Holds(r, c.scope), c.want) << c.authorization << " " << c.scope;
  }
  EXPECT_TRUE(f.reasons.empty());
}

// The WAF's trusted-internal test: every credential that authentication
// accepts, whatever its scopes, and nothing else; nothing answered, counted
// or changed.
TEST(AcceptsCredentialTest, EveryAcceptedCredentialWhateverItsScopes) {
  Fixture f;
  struct Case {
    std::string authorization;
    std::string cookie;
    bool accepted;
  } cases[] = {
      {"Bearer static-read", "", true},
      {"Bearer static-hb", "", true},
      {"Bearer static-admin", "", true},
      {"Bearer static-sup", "", true},
      {"Bearer read+write:static-read", "", true},  // an entry counts as its token
      {"Bearer " + f.reader_token, "", true},
      {"", f.reader_token, true},
      {"Bearer api-read", "", true},
      {"Bearer api-all", "", true},
      {"Bearer node-tok", "", true},
      {"Bearer node-blank", "", false},  // authentication refuses it too
      {"Bearer nope", "", false},
      {"Bearer store-down", "", false},
      {"bearer static-read", "", false},
      {"Basic dXNlcjpwYXNz", f.reader_token, false},  // the header wins, as in RequireAuth
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("GET", "/v1/nodes");
    r.remote_addr = "198.51.100.2:40000";
    if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
    if (!c.cookie.empty()) r.header.Set("Cookie", "velnor_session=" + c.cookie);
    EXPECT_EQ(f.mw.AcceptsCredential(r), c.accepted) << c.authorization << " cookie=" << c.cookie;
  }
  EXPECT_TRUE(f.reasons.empty());
  EXPECT_TRUE(f.anomalies.empty());
  // An expired session is not accepted, and is left for a lookup to retire.
  f.clock.Advance(kSessionTTL + Duration::Seconds(1));
  size_t held = f.sessions.size();
  auto r = NewRequest("GET", "/v1/nodes");
  r.header.Set("Authorization", "Bearer " + f.reader_token);
  EXPECT_FALSE(f.mw.AcceptsCredential(r));
  EXPECT_EQ(f.sessions.size(), held);
}

// Under WithCredentialMemo a request's stored token is looked up once, by
// whichever check asks first; a lookup that failed is asked again.
TEST(CredentialMemoTest, OneTokenLookupPerRequest) {
  Fixture f;
  struct Seen {
    bool accepted = false, holds_write = true;
    int status = 0;
  };
  auto serve = [&f](core::http::Request r) {
    Seen seen;
    ResponseRecorder w;
    WithCredentialMemo([&](core::http::ResponseWriter& rw, core::http::Request& req) {
      seen.accepted = f.mw.AcceptsCredential(req);
      ResponseRecorder inner;
      f.mw.RequireAuth({"read"}, [](core::http::ResponseWriter& iw, core::http::Request&) { iw.WriteHeader(200); })(
          inner, req);
      seen.status = inner.code;
      seen.holds_write = f.mw.Holds(req, "write");
      rw.WriteHeader(200);
    })(w, r);
    return seen;
  };
  auto r = NewRequest("GET", "/v1/nodes");
  r.header.Set("Authorization", "Bearer api-read");
  Seen seen = serve(r);
  EXPECT_TRUE(seen.accepted);
  EXPECT_EQ(seen.status, 200);
  EXPECT_FALSE(seen.holds_write);
  EXPECT_EQ(f.validations, 1);
  EXPECT_TRUE(f.reasons.empty());

  // Each request has its own: a second one asks again.
  serve(r);
  EXPECT_EQ(f.validations, 2);

  f.validations = 0;
  r.header.Set("Authorization", "Bearer store-down");
  seen = serve(r);
  EXPECT_FALSE(seen.accepted);
  EXPECT_EQ(seen.status, 503);
  EXPECT_EQ(f.validations, 3);
}

// A request is decided from memory only when every check it meets can be:
// a bearer credential that names no session kept elsewhere, whose token the
// kept lookup knows. That answer is then the request's lookup, so the
// decision is the one made up front, and nothing else reads the store.
TEST(AnswersAtOnceTest, OnlyCredentialsKnownFromMemory) {
  Fixture f;
  int kept_lookups = 0;
  f.mw.SetKeptAPITokenLookup([&](std::string_view token) -> std::optional<std::optional<APIToken>> {
    ++kept_lookups;
    if (token == "node-tok") return std::optional<APIToken>(APIToken{"apitoken-3", "node:node-7", {"heartbeat"}});
    if (token == "revoked-tok") return std::optional<APIToken>();  // known: refused
    return std::nullopt;                                            // only the store could tell
  });
  struct Case {
    std::string authorization, cookie;
    bool at_once;
    int status;  // what RequireAuth({"heartbeat"}) then answers
  } cases[] = {
      {"Bearer node-tok", "", true, 200},
      {"Bearer revoked-tok", "", true, 401},
      {"Bearer api-read", "", false, 401},  // known to the store only
      {"", f.reader_token, false, 403},     // a cookie's session
      {"", "", false, 401},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("GET", "/v1/dns/sync");
    if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
    if (!c.cookie.empty()) r.header.Set("Cookie", "velnor_session=" + c.cookie);
    Context ctx = r.context();
    bool at_once = f.mw.AnswersAtOnce(r, ctx);
    EXPECT_EQ(at_once, c.at_once) << c.authorization << " cookie=" << c.cookie;
    if (at_once) r.ctx = ctx;
    f.validations = 0;
    ResponseRecorder w;
    int reached = 0;
    WithCredentialMemo(f.mw.RequireAuth({"heartbeat"}, [&](core::http::ResponseWriter& rw, core::http::Request& req) {
      reached++;
      EXPECT_EQ(NodeIDFromContext(req.context()).node_id, "node-7");
      rw.WriteHeader(200);
    }))(w, r);
    EXPECT_EQ(w.code, c.status) << c.authorization << " cookie=" << c.cookie;
    EXPECT_EQ(reached, c.status == 200 ? 1 : 0);
    // Decided up front: the store's validator is never asked.
    if (at_once) {
      EXPECT_EQ(f.validations, 0) << c.authorization;
    }
  }
  EXPECT_EQ(kept_lookups, 3);  // the bearer credentials only

  // A credential shaped like a session token may name a session that only
  // a database holds.
  struct DBShaped : MemorySessionStore {
    using MemorySessionStore::MemorySessionStore;
    bool AnswersAtOnce(std::string_view) const override { return false; }
  } db_sessions{&f.clock};
  AuthMiddleware mw{f.tokens.get(), &db_sessions, nullptr, &f.clock};
  mw.SetKeptAPITokenLookup([](std::string_view) { return std::optional<std::optional<APIToken>>(std::nullopt); });
  auto r = NewRequest("GET", "/v1/dns/sync");
  r.header.Set("Authorization", "Bearer node-tok");
  Context ctx = r.context();
  EXPECT_FALSE(mw.AnswersAtOnce(r, ctx));
}

}  // namespace
}  // namespace velnor::auth
