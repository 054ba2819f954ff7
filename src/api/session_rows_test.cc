// The database session store on a real PostgreSQL database.
#include "api/session_rows.h"

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "base/json.h"

namespace velnor::api {
namespace {

using testing::APIFixture;

std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  auto it = v->as_object().find(key);
  return it == v->as_object().end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

TEST(PgSessionRowsTest, LoginSessionCSRFAndLogout) {
  VELNOR_REQUIRE_PG();
  APIFixture f(/*pg=*/true);
  f.AddUser("user-1", "a@example.com", "correct horse", "[\"admin\"]");
  f.Build();
  auto login = f.Login("a@example.com", "correct horse", "198.51.100.7:1");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = Field(login.body, "token");

  // The session answer shows the row's CSRF token, and an unsafe cookie
  // request carrying it passes the check.
  auto s = APIFixture::Req("GET", "/v1/auth/session");
  s.header.Set("Cookie", "velnor_session=" + token);
  auto answer = f.Do(s);
  ASSERT_EQ(answer.status, 200);
  std::string csrf = Field(answer.body, "csrf_token");
  ASSERT_EQ(csrf.size(), 64u);
  auto post = APIFixture::Req("POST", "/v1/auth/bootstrap-token");
  post.header.Set("Cookie", "velnor_session=" + token);
  post.header.Set("Origin", "http://example.com");
  EXPECT_EQ(f.Do(post).status, 403);
  post.header.Set("X-CSRF-Token", csrf);
  EXPECT_EQ(f.Do(post).status, 404);  // through the guard; no bootstrap token held

  EXPECT_EQ(f.Login("a@example.com", "correct horse", "203.0.113.4:1").status, 409);

  auto versions = APIFixture::Req("GET", "/v1/auth/session-versions");
  versions.header.Set("Authorization", "Bearer " + token);
  auto v = f.Do(versions);
  ASSERT_EQ(v.status, 200);
  EXPECT_NE(v.body.find("\"user-1\":"), std::string::npos);

  auto logout = APIFixture::Req("POST", "/v1/auth/logout");
  logout.header.Set("Cookie", "velnor_session=" + token);
  logout.header.Set("Origin", "http://example.com");
  EXPECT_EQ(f.Do(logout).status, 403);  // a cookie logout shows the CSRF token too
  logout.header.Set("X-CSRF-Token", csrf);
  EXPECT_EQ(f.Do(logout).status, 204);
  EXPECT_EQ(f.Do(s).status, 401);
  // The row stays, revoked, and no longer blocks a login elsewhere.
  EXPECT_EQ(f.Login("a@example.com", "correct horse", "203.0.113.4:1").status, 200);
}

TEST(PgSessionRowsTest, StoreOperations) {
  VELNOR_REQUIRE_PG();
  APIFixture f(/*pg=*/true);
  f.AddUser("u", "u@example.com", "pw-pw-pw-pw", "[]");
  auto rows = NewPgSessionRows(f.store->DB());
  auth::DBSessionStore store(rows);
  EXPECT_TRUE(store.Create("no-such-user", {"admin"}, auth::kSessionTTL).token.empty());  // the user must exist

  auth::CreatedSession boot = store.Create("u", {" admin ", ""}, Duration::Hours(24));
  ASSERT_FALSE(boot.token.empty());
  // Made by Create and never used: it does not block a password login.
  auth::CreatedSession a = store.CreateExclusive("u", {"read"}, auth::kSessionTTL, {"10.0.0.5", "ua", ""});
  ASSERT_FALSE(a.token.empty());
  auto found = store.Lookup("Bearer " + boot.token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->scopes, (auth::Scopes{"admin"}));
  EXPECT_LE(found->expires_at, SystemClock().Now().Add(auth::kSessionTTL));  // slid down from 24 hours
  EXPECT_TRUE(store.CreateExclusive("u", {"read"}, auth::kSessionTTL, {"10.0.0.6", "", ""}).blocked);

  auto live = store.Lookup("Bearer " + a.token);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->first_seen_ip, "10.0.0.5");
  EXPECT_EQ(live->first_seen_ua, "ua");
  EXPECT_EQ(live->csrf_token, store.CSRFTokenFor("Bearer " + a.token));
  EXPECT_EQ(live->csrf_token.size(), 64u);

  int64_t before = store.SessionVersions()["u"];
  EXPECT_TRUE(store.Delete(a.token));
  EXPECT_FALSE(store.Delete(a.token));
  EXPECT_FALSE(store.Lookup("Bearer " + a.token));
  EXPECT_EQ(store.CSRFTokenFor("Bearer " + a.token), "");
  EXPECT_GE(store.SessionVersions()["u"], before);

  // Deleting the user takes its sessions with it.
  f.Exec("DELETE FROM users WHERE id = $1", {"u"});
  EXPECT_FALSE(store.Lookup("Bearer " + boot.token));
}

}  // namespace
}  // namespace velnor::api
