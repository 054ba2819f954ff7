/*
 * Drives BootstrapTokenStore over an in-memory session store. The first test takes one store from
 * a refused creation through the hand-out to the later refusals, so its steps depend on their
 * order; the second checks that a zero lifetime creates no session.
 */
#include "auth/bootstrap.h"

#include <gtest/gtest.h>

#include "auth/memory_session_store.h"
#include "core/http_testing.h"

namespace velnor::auth {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

TEST(BootstrapTokenTest, HandedOutOnce) {
  FakeClock clock;
  MemorySessionStore sessions(&clock);
  auto create = [&](std::string_view id, const Scopes& s, Duration ttl) { return sessions.Create(id, s, ttl); };
  BootstrapTokenStore store(Duration::Hours(24));
  store.Initialize("", create);
  EXPECT_TRUE(store.State().token.empty());
  store.Initialize("user-1", create);
  std::string token = store.State().token;
  ASSERT_EQ(token.size(), 64u);
  store.Initialize("user-1", create);  // held: nothing changes
  EXPECT_EQ(store.State().token, token);
  EXPECT_EQ(sessions.Lookup("Bearer " + token)->scopes, (Scopes{"admin"}));

  ResponseRecorder get;
  auto g = NewRequest("GET", "/v1/auth/bootstrap-token");
  // The refused GET must leave the token in place, or the POST below would get 404.
  store.HandleRequest(get, g);
  EXPECT_EQ(get.code, 405);

  ResponseRecorder first;
  auto p = NewRequest("POST", "/v1/auth/bootstrap-token");
  store.HandleRequest(first, p);
  EXPECT_EQ(first.code, 200);
  // The fake clock is not moved, so now plus 24 hours is still the expiry set at creation.
  EXPECT_EQ(first.body, "{\"expires_at\":\"" + clock.Now().Add(Duration::Hours(24)).FormatRFC3339Nano() +
                            "\",\"token\":\"" + token + "\"}\n");
  EXPECT_TRUE(store.State().issued);
  EXPECT_TRUE(store.State().token.empty());

  ResponseRecorder second;
  store.HandleRequest(second, p);
  EXPECT_EQ(second.code, 404);
  EXPECT_EQ(second.body, "");

  // A new token after the hand-out is still refused.
  store.Initialize("user-1", create);
  // The hand-out emptied the token, so Initialize makes a session again; issued stays true, which
  // causes the 404 below.
  EXPECT_FALSE(store.State().token.empty());
  ResponseRecorder third;
  store.HandleRequest(third, p);
  EXPECT_EQ(third.code, 404);
}

TEST(BootstrapTokenTest, TurnedOffByAZeroLifetime) {
  MemorySessionStore sessions;
  BootstrapTokenStore store{Duration()};
  store.Initialize("user-1", [&](std::string_view id, const Scopes& s, Duration ttl) {
    return sessions.Create(id, s, ttl);
  });
  EXPECT_EQ(sessions.size(), 0u);
  ResponseRecorder w;
  auto p = NewRequest("POST", "/v1/auth/bootstrap-token");
  store.HandleRequest(w, p);
  EXPECT_EQ(w.code, 404);
}

}  // namespace
}  // namespace velnor::auth
