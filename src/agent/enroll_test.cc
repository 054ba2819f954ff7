/*
 * Drives EnrollHandler::Handle with in-memory fakes and checks status, reply body, what reached
 * the enrolment transaction and which event came out. A Fixture wires one handler to those fakes;
 * a test posts a body with a credential and then reads the fixture's records: calls for
 * transaction attempts, events for emitted events, and the minter's consumed set for spent auth
 * keys. Tests steer the outcome by changing next or user_scopes between requests. Spent keys and
 * sessions last as long as the fixture, so a test either builds a new one per row or relies on
 * what earlier requests left behind.
 */
#include "agent/enroll.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "auth/identity.h"
#include "auth/memory_session_store.h"
#include "auth/middleware.h"
#include "core/http_testing.h"
#include "types/node_registry.h"

namespace velnor::agent {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;
using types::AuthKeyError;
using types::AuthKeyErrorKind;

// Checking and spending are separate here: ValidateAuthKey looks at the key's text and never at
// consumed. A spent key therefore still validates and is refused later, in ConsumeAuthKey, which
// is the path AKeySpentMeanwhileIsTheKeysRefusal needs.
class FakeMinter : public auth::AuthKeyMinter {
 public:
  Status ConsumeAuthKey(std::string_view key, std::string_view) override {
    // Lookup and insert share one lock, so of two callers with the same key just one succeeds.
    std::lock_guard lock(mu);
    if (consumed.contains(std::string(key))) {
      return Fail(AuthKeyError(AuthKeyErrorKind::kConsumed, "auth_key already consumed"));
    }
    consumed.insert(std::string(key));
    return Ok();
  }
  Result<types::MintedAuthKey> MintAuthKey(std::string_view, Duration, std::string_view, std::string_view) override {
    return Fail("unused");
  }
  Result<types::MintedAuthKey> ValidateAuthKey(std::string_view key) override {
    // The two special keys are tested before the prefix, since both begin with "ak_" and would
    // otherwise pass as valid.
    if (key == "ak_EXPIRED") return Fail(AuthKeyError(AuthKeyErrorKind::kExpired, "auth_key expired"));
    if (key == "ak_DOWN") return Fail(AuthKeyError(AuthKeyErrorKind::kInternal, "query auth_keys: secret detail"));
    if (!key.starts_with("ak_")) return Fail(AuthKeyError(AuthKeyErrorKind::kInvalid, "invalid auth_key"));
    types::MintedAuthKey k;
    k.key = "digest";
    return k;
  }
  std::mutex mu;
  std::set<std::string> consumed;
};

EnrollResult Result_(std::string id, std::string name) {
  EnrollResult r;
  r.node_id = std::move(id);
  r.node_name = std::move(name);
  r.mesh_ip = "100.64.0.1";
  // Built from r.node_name because name has been moved from by now.
  r.dns_name = r.node_name + ".velnor.mesh";
  r.kind = "peer";
  r.token = "nt_x";
  return r;
}

auth::SetupKey Key(std::string id) {
  auth::SetupKey k;
  k.id = std::move(id);
  return k;
}

// What one run of the enroll function received. actor is the session user ID found in the context,
// not the actor text of the emitted event.
struct Call {
  std::string kind, setup_key_id, actor;
  bool enroll_token = false;
};

// The handler holds raw pointers to tokens and mw, and its lambdas capture this, so a Fixture must
// stay where it was built: a copy would still work on the first one's members. mw is declared
// after sessions because it is built with its address.
struct Fixture {
  EnrollHandler h;
  std::shared_ptr<FakeMinter> minter = std::make_shared<FakeMinter>();
  std::unique_ptr<auth::TokenAuth> tokens = auth::TokenAuth::New("static-admin", "");
  auth::MemorySessionStore sessions;
  std::map<std::string, auth::Scopes> user_scopes = {{"user-5", {"write"}}};
  auth::AuthMiddleware mw{nullptr, &sessions, nullptr};
  std::vector<Call> calls;
  std::vector<std::string> events;
  // What the enroll function answers; a test replaces it to get another node or a failure.
  Result<EnrollResult> next = Result_("node-1", "n1");

  Fixture() {
    h.auth_key_minter = minter;
    h.token_auth = tokens.get();
    // Looks the user up again at each call, so a change to user_scopes counts for the next
    // request. An unknown user gets empty scopes.
    mw.SetSessionScopeResolver([this](std::string_view id) {
      auto it = user_scopes.find(std::string(id));
      return it == user_scopes.end() ? auth::Scopes{} : it->second;
    });
    h.sessions = &mw;
    h.validate_api_token = [](std::string_view t, const auth::Scopes&) -> std::optional<auth::APIToken> {
      if (t == "api-token") return auth::APIToken{"apitoken-3", "ops", {}};
      return std::nullopt;
    };
    h.validate_enroll_token = [](std::string_view t) -> std::optional<auth::SetupKey> {
      // The two lookups return different key IDs, 7 here and 9 below, so a test can tell which one
      // accepted the credential.
      if (t == "et_good") return Key("setupkey-7");
      return std::nullopt;
    };
    h.validate_token = [](std::string_view t) -> std::optional<auth::SetupKey> {
      if (t == "sk_good") return Key("setupkey-9");
      return std::nullopt;
    };
    h.emit_event = [this](std::string_view type, std::string_view, std::string_view actor, std::string_view,
                          std::string_view) { events.push_back(std::string(type) + " " + std::string(actor)); };
    // As the transaction does: the key is spent in the commit that makes
    // the node, so a refused or failed enrolment spends nothing.
    h.enroll = [this](const Context& ctx, std::string_view, std::string_view, std::string_view, std::string_view,
                      std::string_view kind, std::string_view setup_key_id, bool used_enroll_token, bool,
                      std::string_view auth_key) -> Result<EnrollResult> {
      // Recorded before the outcome is decided, so calls counts attempts, failed ones included.
      calls.push_back({std::string(kind), std::string(setup_key_id), auth::SessionUserID(ctx), used_enroll_token});
      // A prepared failure returns before the key is touched, which leaves it unspent.
      if (!next || auth_key.empty()) return next;
      if (Status st = minter->ConsumeAuthKey(auth_key, next->node_id); !st) return Fail(st.error());
      return next;
    };
  }

  ResponseRecorder Post(std::string body, std::string authorization) {
    auto r = NewRequest("POST", "/v1/enroll", std::move(body));
    // An empty argument sends no Authorization header at all, rather than an empty one.
    if (!authorization.empty()) r.header.Set("Authorization", authorization);
    ResponseRecorder w;
    h.Handle(w, r);
    return w;
  }
};

// The rows pin down the kind rule as well as the credentials: a setup key or enroll token gets 403
// for "core" and "System", while the static and API tokens may enrol "core" and "platform". The
// lower-case "bearer" row expects 401, so the scheme's case matters.
TEST(EnrollHandlerTest, CredentialChainAndKindCheck) {
  struct Case {
    std::string auth, kind;
    int status;
    std::string actor, setup_key;
  } cases[] = {
      {"Bearer static-admin", "core", 201, "api_token", ""},
      {"Bearer api-token", "platform", 201, "api_token:apitoken-3", ""},
      {"Bearer et_good", "", 201, "enroll_token", "setupkey-7"},
      {"Bearer sk_good", "peer", 201, "setup_key:setupkey-9", "setupkey-9"},
      {"Bearer sk_good", "System", 403, "", ""},
      {"Bearer et_good", "core", 403, "", ""},
      {"bearer sk_good", "", 401, "", ""},
      {"Bearer nothing", "", 401, "", ""},
      {"", "", 401, "", ""},
  };
  for (const Case& c : cases) {
    // A new fixture per row keeps ak_1 unspent and the call and event counts at zero.
    Fixture f;
    auto w = f.Post(R"({"name":"n1","auth_key":"ak_1","kind":")" + c.kind + "\"}", c.auth);
    EXPECT_EQ(w.code, c.status) << c.auth << " " << c.kind << " " << w.body;
    if (c.status == 403) {
      EXPECT_NE(w.body.find("setup keys cannot enroll platform identities"), std::string::npos);
    }
    // A refused caller must not have reached the transaction.
    if (c.status != 201) {
      EXPECT_TRUE(f.calls.empty());
      continue;
    }
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].setup_key_id, c.setup_key);
    // The enroll token and the setup key both yield a setup key ID, so this flag is what tells the
    // transaction which of them was used.
    EXPECT_EQ(f.calls[0].enroll_token, c.actor == "enroll_token");
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0], "node.enrolled " + c.actor);
  }
}

TEST(EnrollHandlerTest, SessionCredentialSetsTheIdentityAndCookieNeedsSameOrigin) {
  Fixture f;
  auto s = f.sessions.CreateWithMetadata("user-5", {"write"}, Duration::Hours(1), {});
  auto w = f.Post(R"({"auth_key":"ak_1"})", "Bearer " + s.token);
  EXPECT_EQ(w.code, 201);
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].actor, "user-5");

  // A cookie shows the origin and the CSRF token, as on every unsafe route.
  struct Case {
    const char* origin;
    bool csrf;
    int status;
    const char* body;
  } cases[] = {
      {"", true, 403,
       "{\"error\":\"csrf protection: origin mismatch\",\"message\":\"csrf protection: origin mismatch\"}\n"},
      {"http://example.com", false, 403,
       "{\"error\":\"csrf protection: X-CSRF-Token missing or invalid\",\"message\":\"csrf protection: X-CSRF-Token "
       "missing or invalid\"}\n"},
      {"http://example.com", true, 201, ""},
  };
  // The rows share one session and the key ak_2. The last row can reach 201 only if the two
  // refused requests before it did not spend that key.
  for (const auto& c : cases) {
    auto r = NewRequest("POST", "/v1/enroll", R"({"auth_key":"ak_2"})");
    r.header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + s.token);
    if (*c.origin) r.header.Set("Origin", c.origin);
    // The CSRF token is derived from the session's "Bearer " form even though the request itself
    // carries a cookie.
    if (c.csrf) r.header.Set("X-CSRF-Token", f.sessions.CSRFTokenFor("Bearer " + s.token));
    ResponseRecorder cookie;
    f.h.Handle(cookie, r);
    EXPECT_EQ(cookie.code, c.status) << c.origin << " " << cookie.body;
    if (*c.body) {
      EXPECT_EQ(cookie.body, c.body);
    }
  }
}

// The scopes that count are the user's now, not those written at login.
TEST(EnrollHandlerTest, SessionScopesAreResolvedPerRequest) {
  // The session is created with "write" and is never rewritten; just the resolver's answer
  // changes. The same ak_1 serves all three posts because the first two are refused before the
  // transaction, hence a single call at the end.
  Fixture f;
  auto s = f.sessions.CreateWithMetadata("user-5", {"write"}, Duration::Hours(1), {});
  f.user_scopes["user-5"] = {"read"};  // demoted
  EXPECT_EQ(f.Post(R"({"auth_key":"ak_1"})", "Bearer " + s.token).code, 401);
  f.user_scopes.erase("user-5");  // disabled or deleted
  EXPECT_EQ(f.Post(R"({"auth_key":"ak_1"})", "Bearer " + s.token).code, 401);
  f.user_scopes["user-5"] = {"enroll"};
  EXPECT_EQ(f.Post(R"({"auth_key":"ak_1"})", "Bearer " + s.token).code, 201);
  EXPECT_EQ(f.calls.size(), 1u);
}

// A missing key is answered in JSON, a key the minter refuses in plain text. For ak_DOWN the
// minter's message holds internal detail, and the expected body shows none of it.
TEST(EnrollHandlerTest, AuthKeyAnswers) {
  struct Case {
    std::string key;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "{\"error\":\"auth_key is required\"}\n"},
      {"bad", 400, "invalid auth_key\n"},
      {"ak_EXPIRED", 403, "auth_key expired\n"},
      {"ak_DOWN", 500, "server error\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto w = f.Post(R"({"auth_key":")" + c.key + "\"}", "Bearer static-admin");
    EXPECT_EQ(w.code, c.status) << c.key;
    EXPECT_EQ(w.body, c.body) << c.key;
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(EnrollHandlerTest, AKeySpentMeanwhileIsTheKeysRefusal) {
  Fixture f;
  EXPECT_EQ(f.Post(R"({"auth_key":"ak_1"})", "Bearer static-admin").code, 201);
  // A different node for the second request, so that the refusal can come from the spent key
  // alone. The event count stays at 1.
  f.next = Result_("node-2", "n2");
  auto again = f.Post(R"({"auth_key":"ak_1"})", "Bearer static-admin");
  EXPECT_EQ(again.code, 403);
  EXPECT_EQ(again.body, "auth_key already consumed\n");
  EXPECT_EQ(f.events.size(), 1u);
}

// Known refusals keep their own text and status, whereas unmarked errors, such as the one naming a
// database address, become "enrollment failed".
TEST(EnrollHandlerTest, ServerFailuresAreGeneric) {
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {EnrollRefusal("platform identities cannot serve as exit nodes"), 400,
       "{\"error\":\"platform identities cannot serve as exit nodes\"}\n"},
      {Error(types::ErrMeshIPExhausted), 400, "{\"error\":\"mesh ip subnet exhausted\"}\n"},
      {Error(types::ErrE2EPublicKeyInUse), 409, "{\"error\":\"e2e_public_key is already held by another node\"}\n"},
      {Error("node token creation failed"), 500, "{\"error\":\"enrollment failed\"}\n"},
      {Wrap(Error("pq: connection refused at 10.0.0.9"), "enroll node"), 500, "{\"error\":\"enrollment failed\"}\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.next = Fail(c.err);
    auto w = f.Post(R"({"auth_key":"ak_1"})", "Bearer static-admin");
    EXPECT_EQ(w.code, c.status) << c.err.message();
    EXPECT_EQ(w.body, c.body);
    EXPECT_TRUE(f.minter->consumed.empty()) << "a failed enrolment leaves the key usable";
  }
}

TEST(EnrollHandlerTest, MethodAndBody) {
  Fixture f;
  auto r = NewRequest("GET", "/v1/enroll");
  ResponseRecorder get;
  f.h.Handle(get, r);
  EXPECT_EQ(get.code, 405);
  EXPECT_TRUE(get.body.empty());
  EXPECT_EQ(f.Post("{", "Bearer static-admin").code, 400);
  // The value alone is 1048576 bytes; with the 9 bytes before it and 2 after, the body is 1048587.
  // Cut at the limit, it ends inside the string and cannot be decoded.
  std::string huge = R"({"name":")" + std::string(kMaxAgentBodyBytes, 'a') + "\"}";
  EXPECT_EQ(f.Post(huge, "Bearer static-admin").body, "{\"error\":\"invalid json\"}\n");
}

}  // namespace
}  // namespace velnor::agent
