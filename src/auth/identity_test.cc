/*
 * Pins the shared request rules: scope matching, unsafe methods, client addresses, context
 * identities, the secure-request test, the development bypass and the error bodies. The rules with
 * many cases run through tables whose failure message names the row. Requests and responses are
 * in-memory ones from the http testing helpers. The bypass test changes the process environment
 * and restores it at its end.
 */
#include "auth/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/http_testing.h"

namespace velnor::auth {
namespace {

using core::http::testing::NewRequest;

// Rows are chosen where two steps of the rule compete: admin against a supervisor requirement, or
// a matching "read" beside one. Both must be refused, which fails if the admin or exact match is
// moved ahead.
TEST(ScopeRuleTest, Table) {
  struct Case {
    Scopes held, required;
    bool want;
  } cases[] = {
      {{"admin"}, {"write"}, true},
      {{"admin"}, {"supervisor"}, false},
      {{"supervisor"}, {"supervisor"}, true},
      {{"supervisor"}, {}, true},
      {{"read", "admin"}, {"read", "supervisor"}, false},
      {{"read"}, {" supervisor "}, false},
      {{"read"}, {"read"}, true},
      {{"read"}, {" read"}, false},  // held scopes match as written
      {{"read"}, {"write"}, false},
      {{"read"}, {}, false},
      {{"admin"}, {}, true},
      {{"", "x"}, {""}, false},
      {{}, {"read"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeListAllows(c.held, c.required), c.want)
        << testing::PrintToString(c.held) << " / " << testing::PrintToString(c.required);
  }
}

TEST(IdentityTest, UnsafeMethods) {
  for (const char* m : {"GET", "get", "HEAD", "Options", "trace"}) EXPECT_FALSE(IsUnsafeMethod(m)) << m;
  // The empty and the unlisted method count as unsafe, because the function lists the harmless
  // ones and rejects the rest.
  for (const char* m : {"POST", "put", "DELETE", "PATCH", "", "CONNECT"}) EXPECT_TRUE(IsUnsafeMethod(m)) << m;
}

TEST(IdentityTest, ClientKeyTrustsForwardingOnlyFromListedProxies) {
  struct Case {
    const char* peer;
    const char* xff;
    const char* want;
  } cases[] = {
      // Private and link-local peers are not listed by default.
      {"10.0.0.2:5000", "203.0.113.9, 10.0.0.1", "10.0.0.2"},
      {"127.0.0.1:5000", " 203.0.113.9", "203.0.113.9"},
      {"[fe80::1]:5000", "203.0.113.9", "fe80::1"},
      {"198.51.100.7:5000", "203.0.113.9", "198.51.100.7"},
      {"[::ffff:192.0.2.1]:443", "", "192.0.2.1"},
      {"127.0.0.1:5000", "198.51.100.1, 203.0.113.9", "203.0.113.9"},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("POST", "/v1/auth/login");
    r.remote_addr = c.peer;
    if (*c.xff) r.header.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(ClientKey(r), c.want) << c.peer << " " << c.xff;
  }
}

TEST(IdentityTest, ContextValues) {
  auto r = NewRequest("GET", "/");
  EXPECT_EQ(SessionUserID(r), "");
  EXPECT_FALSE(NodeIDFromContext(r.context()).present);
  EXPECT_TRUE(NodeIDFromContext(r.context()).valid);

  // A key of the same name but another identity finds nothing.
  static const ContextKey<std::string> kOther("session_user_id");
  EXPECT_EQ(SessionUserID(r.context().WithValue(kOther, std::string("x"))), "");

  // The padding around the node id shows the difference between the two readers: the node id comes
  // back trimmed, the user id as stored.
  Context ctx = WithAuthNodeID(WithSessionUserID(r.context(), "api_token:apitoken-1"), " node-7 ");
  EXPECT_EQ(SessionUserID(ctx), "api_token:apitoken-1");
  NodeIdentity n = NodeIDFromContext(ctx);
  EXPECT_EQ(n.node_id, "node-7");
  EXPECT_TRUE(n.present);
  EXPECT_TRUE(n.valid);
  // Two spaces trim to nothing, so the id is present yet invalid, unlike the untouched context
  // above, which is absent yet valid.
  NodeIdentity blank = NodeIDFromContext(WithAuthNodeID(Context(), "  "));
  EXPECT_TRUE(blank.present);
  EXPECT_FALSE(blank.valid);
}

TEST(IdentityTest, SecureRequest) {
  auto r = NewRequest("POST", "/");
  EXPECT_FALSE(IsSecureRequest(r));
  r.header.Set("X-Forwarded-Proto", " HTTPS ");
  EXPECT_TRUE(IsSecureRequest(r));
  auto f = NewRequest("POST", "/");
  f.header.Set("Forwarded", "for=1.2.3.4;Proto=HTTPS");
  EXPECT_TRUE(IsSecureRequest(f));
}

TEST(IdentityTest, DevBypassOnlyForLoopbackPeers) {
  auto r = NewRequest("GET", "/");
  r.remote_addr = "127.0.0.1:5555";
  // Expects the variable to be unset when the test starts; a loopback peer alone must not be
  // enough.
  EXPECT_FALSE(IsLocalDevAuthBypass(r));
  setenv("VELNOR_DEV_AUTH_BYPASS", " YES ", 1);
  EXPECT_TRUE(IsLocalDevAuthBypass(r));
  r.remote_addr = "[::1]:80";
  EXPECT_TRUE(IsLocalDevAuthBypass(r));
  // The forwarded loopback address must not help: the bypass looks at the socket peer, which is
  // now remote.
  r.remote_addr = "10.0.0.1:80";
  r.header.Set("X-Forwarded-For", "127.0.0.1");
  EXPECT_FALSE(IsLocalDevAuthBypass(r));
  // The environment is shared by the whole process, so the bypass would otherwise stay on for
  // tests that run later.
  unsetenv("VELNOR_DEV_AUTH_BYPASS");
}

TEST(IdentityTest, ErrorBodies) {
  core::http::testing::ResponseRecorder w;
  SendJSONError(w, 403, "csrf protection: origin mismatch");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"error\":\"csrf protection: origin mismatch\",\"message\":\"csrf protection: origin mismatch\"}\n");
  core::http::testing::ResponseRecorder e;
  SendError(e, 404, "a <b>");
  EXPECT_EQ(e.body, "{\"error\":\"a \\u003cb\\u003e\"}\n");
}

}  // namespace
}  // namespace velnor::auth
