// The users and roles API through the route table's guards, over a real
// store (the side store, and PostgreSQL under scripts/pg-test-server).
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "base/json.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;

// A body that does not parse becomes a default value, on which Text gives "". A broken answer then
// shows up as a failed comparison of the error text.
json::Value Parsed(const std::string& body) {
  auto v = json::Parse(body);
  return v ? *v : json::Value();
}

// A missing key, a value that is not a string and an empty string all give "". The tests rely on
// this to check that a PIN is absent from an answer.
std::string Text(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.as_object().find(key);
  return it == v.as_object().end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

// A missing key counts as false, so EXPECT_FALSE on it does not prove that the field was sent.
// Unlike Text, it expects v to be an object.
bool Bool(const json::Value& v, const char* key) {
  auto it = v.as_object().find(key);
  return it != v.as_object().end() && it->value().is_bool() && it->value().as_bool();
}

// A missing key and an empty array give the same empty list. Order is kept, so comparisons with it
// are order-sensitive.
std::vector<std::string> Strings(const json::Value& v, const char* key) {
  std::vector<std::string> out;
  auto it = v.as_object().find(key);
  if (it == v.as_object().end() || !it->value().is_array()) return out;
  for (const auto& e : it->value().as_array()) out.emplace_back(e.as_string());
  return out;
}

// The parameter picks the store: true runs a test on PostgreSQL, false on SQLite. Every test gets
// a new fixture, so users made in one do not count in another.
class UsersAPITest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Checked before the fixture is built, since the fixture for this mode needs the server.
    if (GetParam()) VELNOR_REQUIRE_PG();
    f_ = std::make_unique<APIFixture>(GetParam());
    // The fixture gets one admin token and two scoped ones, written as scope:token. Tests choose
    // their rights by the token they send.
    f_->Build("static-admin", "supervisor:static-sup,read:static-read");
    roles_ = Parsed(Call("GET", "/v1/roles").body);
    // Role ids belong to the store, so tests find them by role name and do not write them out.
    for (const auto& r : roles_.as_array()) role_ids_[Text(r, "name")] = Text(r, "id");
  }

  // Sends the request through the whole route table, guards included. The default token has the
  // supervisor scope, so a test that is not about access need not name one.
  Answer Call(std::string method, std::string path, std::string body = "", std::string token = "static-sup") {
    auto r = APIFixture::Req(std::move(method), std::move(path), std::move(body));
    r.header.Set("Authorization", "Bearer " + token);
    return f_->Do(std::move(r));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // creation the test goes on with the error body.
  json::Value MustCreate(const std::string& body) {
    Answer a = Call("POST", "/v1/users", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return Parsed(a.body);
  }

  std::unique_ptr<APIFixture> f_;
  json::Value roles_;
  std::map<std::string, std::string> role_ids_;
};

// Pins the order of the built-in roles as well as their sizes. Adding a permission to the first or
// third role changes the 46 or the 15 here.
TEST_P(UsersAPITest, BuiltInRolesExistAfterStart) {
  ASSERT_EQ(roles_.as_array().size(), 3u);
  EXPECT_EQ(Strings(roles_.as_array()[0], "permissions").size(), 46u);
  EXPECT_EQ(Text(roles_.as_array()[1], "name"), "Admin");
  EXPECT_EQ(Strings(roles_.as_array()[2], "permissions").size(), 15u);
}

// The blank password has eight spaces: it meets the minimum length of 8 and is refused by a
// separate check with its own message. The unknown team " Nobody " is quoted back without its
// spaces but with its capital letter.
TEST_P(UsersAPITest, CreateUsersValidatesAndNormalises) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, "invalid json"},
      {R"({"name":"A","password":"longenough"})", 400, "validation failed: email: is required"},
      {R"({"email":"nope","name":"A","password":"longenough"})", 400, "validation failed: email: invalid email format"},
      {R"({"email":"a@example.com","password":"longenough"})", 400, "validation failed: name: is required"},
      {R"({"email":"a@example.com","name":"A","password":"short"})", 400,
       "validation failed: password: must be at least 8 characters"},
      {R"({"email":"a@example.com","name":"A","password":"        "})", 400, "password is required"},
      {R"({"email":"a@example.com","name":"A","password":"longenough","team_ids":[" Nobody "]})", 400,
       "team_ids references unknown id \"Nobody\""},
      {R"({"email":"a@example.com","name":"A","password":"longenough","role_ids":["ghost"]})", 400,
       "role_ids references unknown id \"ghost\""},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/v1/users", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(Text(Parsed(a.body), "error"), c.error) << c.body;
  }

  // Names and ids in any case resolve to one canonical id each.
  std::string admin = role_ids_["Admin"];
  // Sends the Admin role twice, once by name in capitals and once by id with spaces around it, and
  // gives display_name in place of name.
  json::Value u = MustCreate(R"({"email":" Ops@Example.com ","display_name":"Ops","password":"longenough",)"
                             R"("role_ids":["ADMIN"," )" + admin + R"( "],"supervisor_pin":"123456"})");
  EXPECT_EQ(Text(u, "email"), "ops@example.com");
  EXPECT_EQ(Text(u, "name"), "Ops");
  EXPECT_EQ(Text(u, "display_name"), "Ops");
  // Two references to one role are stored as a single id.
  EXPECT_EQ(Strings(u, "role_ids"), std::vector<std::string>{admin});
  EXPECT_FALSE(Bool(u, "supervisor_pin_set"));  // no supervisor authority: the PIN is ignored
  EXPECT_EQ(Text(u, "supervisor_pin"), "");
  EXPECT_EQ(Strings(u, "team_ids"), std::vector<std::string>{});
  Answer dup = Call("POST", "/v1/users", R"({"email":"OPS@example.com","name":"B","password":"longenough"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(Text(Parsed(dup.body), "error"), "email already exists");
  // Reads need only "read"; writes need "supervisor".
  EXPECT_EQ(Call("GET", "/v1/users", "", "static-read").status, 200);
  // An empty object would fail validation with 400, so the 401 shows that the guard answers before
  // the handler reads the body. The admin token on the next line is refused too, as it lacks the
  // supervisor scope.
  EXPECT_EQ(Call("POST", "/v1/users", "{}", "static-read").status, 401);
  EXPECT_EQ(Call("POST", "/v1/users", "{}", "static-admin").status, 401);
}

// The plain PIN appears only in the answer to the call that set it. Later reads tell no more than
// that one exists.
TEST_P(UsersAPITest, SupervisorPINs) {
  // Supervisor authority comes from a direct permission here and no PIN is sent, so the server
  // makes one up.
  json::Value generated =
      MustCreate(R"({"email":"s@example.com","name":"S","password":"longenough","permissions":["supervisor"]})");
  std::string pin = Text(generated, "supervisor_pin");
  EXPECT_EQ(pin.size(), 6u);
  EXPECT_TRUE(Bool(generated, "supervisor_pin_set"));
  std::string id = Text(generated, "id");
  Answer one = Call("GET", "/v1/users/" + id);
  EXPECT_EQ(Text(Parsed(one.body), "supervisor_pin"), "");
  Answer list = Call("GET", "/v1/users");
  // The closing quote is part of the search text, so the field supervisor_pin_set, which may
  // appear, does not match.
  EXPECT_EQ(list.body.find("supervisor_pin\""), std::string::npos);
  for (const Answer* a : {&one, &list}) {
    // "$2a$" is the usual start of a bcrypt hash, so this catches a leaked hash under whatever
    // field name it has.
    EXPECT_EQ(a->body.find("$2a$"), std::string::npos);
    EXPECT_EQ(a->body.find("\"password\""), std::string::npos);
  }

  // One digit short, one digit over, and the right length with a letter. The role gives supervisor
  // authority, without which the PIN would be ignored and not checked.
  for (std::string bad : {"12345", "1234567", "12a456"}) {
    Answer a = Call("POST", "/v1/users",
                    R"({"email":"x@example.com","name":"X","password":"longenough","role_ids":["supervisor"],)"
                    R"("supervisor_pin":")" + bad + "\"}");
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(Text(Parsed(a.body), "error"), "supervisor pin must contain 6 digits");
  }
  json::Value given = MustCreate(R"({"email":"t@example.com","name":"T","password":"longenough",)"
                                 R"("role_ids":["supervisor"],"supervisor_pin":" 012345 "})");
  // Spaces are trimmed and the leading zero stays, so the PIN has to be handled as text: read as a
  // number, 012345 would lose a digit.
  EXPECT_EQ(Text(given, "supervisor_pin"), "012345");
  EXPECT_EQ(Strings(given, "role_ids"), std::vector<std::string>{role_ids_["Supervisor"]});

  // A user made supervisor later gets a PIN once; the next update keeps it.
  json::Value plain = MustCreate(R"({"email":"p@example.com","name":"P","password":"longenough"})");
  std::string pid = Text(plain, "id");
  // The role arrives by update and no PIN is sent, so this answer is the one place where the
  // generated PIN can be read.
  Answer promoted = Call("PUT", "/v1/users/" + pid, R"({"role_ids":["Supervisor"]})");
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(Text(Parsed(promoted.body), "supervisor_pin").size(), 6u);
  Answer again = Call("PUT", "/v1/users/" + pid, R"({"name":"P2"})");
  // An unrelated update neither shows the PIN nor makes a new one; the flag below confirms that it
  // is still set.
  EXPECT_EQ(Text(Parsed(again.body), "supervisor_pin"), "");
  EXPECT_TRUE(Bool(Parsed(again.body), "supervisor_pin_set"));
}

// PUT works as a partial update: a field missing from the body keeps its stored value.
TEST_P(UsersAPITest, UpdateUsersKeepsWhatTheBodyLeavesOut) {
  std::string auditor = role_ids_["Auditor"];
  // Gives every field checked below a value other than its default, so a field reset by the update
  // would be noticed.
  json::Value u = MustCreate(R"({"email":"a@example.com","name":"A","password":"longenough","role_ids":[")" + auditor +
                             R"("],"permissions":["nodes:read"],"approval_required_actions":["nodes:*"],)"
                             R"("must_change_password":true})");
  std::string id = Text(u, "id");
  Answer off = Call("PUT", "/v1/users/" + id, R"({"disabled":true})");
  ASSERT_EQ(off.status, 200) << off.body;
  json::Value v = Parsed(off.body);
  EXPECT_TRUE(Bool(v, "disabled"));
  EXPECT_EQ(Text(v, "email"), "a@example.com");
  EXPECT_EQ(Text(v, "name"), "A");
  EXPECT_EQ(Strings(v, "role_ids"), std::vector<std::string>{auditor});
  EXPECT_EQ(Strings(v, "permissions"), std::vector<std::string>{"nodes:read"});
  EXPECT_EQ(Strings(v, "approval_required_actions"), std::vector<std::string>{"nodes:*"});
  EXPECT_TRUE(Bool(v, "must_change_password"));

  // A new password clears the must-change flag whatever the body says.
  Answer pw = Call("PUT", "/v1/users/" + id, R"({"password":"brand new pw","must_change_password":true})");
  EXPECT_FALSE(Bool(Parsed(pw.body), "must_change_password"));

  MustCreate(R"({"email":"b@example.com","name":"B","password":"longenough"})");
  EXPECT_EQ(Call("PUT", "/v1/users/" + id, R"({"email":"B@example.com"})").status, 409);
  EXPECT_EQ(Call("PUT", "/v1/users/" + id, R"({"email":"A@example.com"})").status, 200);
  EXPECT_EQ(Call("PUT", "/v1/users/user-missing", R"({"name":"x"})").status, 404);
  // The item route with an empty id is a missing user, not the list.
  EXPECT_EQ(Call("GET", "/v1/users/").status, 404);
  EXPECT_EQ(Call("PATCH", "/v1/users/" + id, "{}").status, 405);
  EXPECT_EQ(Call("DELETE", "/v1/users/" + id).status, 204);
  // Deleting is not idempotent in its status: the first call gives 204, the second 404.
  EXPECT_EQ(Call("DELETE", "/v1/users/" + id).status, 404);
  EXPECT_EQ(Call("GET", "/v1/users/" + id).status, 404);
}

// Without an enabled supervisor nobody can approve gated actions: the last
// one stays.
TEST_P(UsersAPITest, TheLastSupervisorCannotBeDeleted) {
  std::string a = Text(MustCreate(R"({"email":"s1@example.com","name":"S","password":"longenough",)"
                                  R"("permissions":["supervisor"]})"), "id");
  // The call itself is made with a static supervisor token, yet the delete is refused: only stored
  // users count as remaining supervisors.
  Answer last = Call("DELETE", "/v1/users/" + a);
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body, "{\"error\":\"cannot delete the last supervisor\"}\n");
  MustCreate(R"({"email":"off@example.com","name":"O","password":"longenough","role_ids":["Supervisor"],)"
             R"("disabled":true})");
  EXPECT_EQ(Call("DELETE", "/v1/users/" + a).status, 409);  // a disabled one approves nothing
  std::string b = Text(MustCreate(R"({"email":"s2@example.com","name":"S","password":"longenough",)"
                                  R"("role_ids":["Supervisor"]})"), "id");
  // The first supervisor holds a direct permission and this one a role. Both kinds count, so the
  // first may now go and the second becomes the last.
  EXPECT_EQ(Call("DELETE", "/v1/users/" + a).status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/users/" + b).status, 409);
}

// A new password ends the user's sessions; a user changing its own keeps
// the session it did that with.
TEST_P(UsersAPITest, PasswordChangeEndsOtherSessions) {
  std::string id = Text(MustCreate(R"({"email":"u@example.com","name":"U","password":"longenough"})"), "id");
  std::string token = Text(Parsed(f_->Login("u@example.com", "longenough").body), "token");
  // Stops the test if login failed. With an empty token the 401 expected at the end would come for
  // the wrong reason.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(Call("GET", "/v1/auth/session", "", token).status, 200);
  // A rename leaves the session alone, which shows that the password is what ends it two calls
  // later.
  EXPECT_EQ(Call("PUT", "/v1/users/" + id, R"({"name":"renamed"})").status, 200);
  EXPECT_EQ(Call("GET", "/v1/auth/session", "", token).status, 200);
  // Sent with the static supervisor token, so the change comes from someone else and the user's
  // session has no claim to be kept.
  EXPECT_EQ(Call("PUT", "/v1/users/" + id, R"({"password":"another one"})").status, 200);
  EXPECT_EQ(Call("GET", "/v1/auth/session", "", token).status, 401);

  // This user needs the Supervisor role, because changing a password goes through the write guard
  // even for one's own account.
  std::string sup = Text(MustCreate(R"({"email":"self@example.com","name":"S","password":"longenough",)"
                                    R"("role_ids":["Supervisor"]})"), "id");
  std::string own = Text(Parsed(f_->Login("self@example.com", "longenough").body), "token");
  ASSERT_EQ(own.size(), 64u);
  // Sent with the user's own session token, which must still work on the next line.
  EXPECT_EQ(Call("PUT", "/v1/users/" + sup, R"({"password":"my new one"})", own).status, 200);
  EXPECT_EQ(Call("GET", "/v1/auth/session", "", own).status, 200);
}

// The cases show that permission names are case-sensitive, unlike the role names given when
// creating users, and that a name of spaces counts as missing.
TEST_P(UsersAPITest, Roles) {
  std::string many = "[";
  // Makes 1001 entries, one over the limit of 1000. They are all the same permission, so the limit
  // applies to the entries as sent, before duplicates are removed.
  for (int i = 0; i < 1001; i++) many += std::string(i ? "," : "") + "\"nodes:read\"";
  many += "]";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":"x","permissions":["nodes:execute"]})", 400,
       "validation failed: permissions: invalid permission: nodes:execute"},
      {R"({"name":"x","permissions":["NODES:READ"]})", 400,
       "validation failed: permissions: invalid permission: NODES:READ"},
      {R"({"name":"x","permissions":[]})", 400, "validation failed: permissions: must have at least one permission"},
      {R"({"name":" ","permissions":["read"]})", 400, "validation failed: name: is required"},
      {R"({"name":"x","permissions":)" + many + "}", 400, "too many permissions (max 1000)"},
      // A failed creation is reported, never a 201 with an empty role.
      {R"({"name":"Admin","permissions":["read"]})", 400, "role with this name already exists"},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/v1/roles", c.body);
    // The body with 1001 entries runs to about 13,000 characters, so a failure message shows only
    // its first 60.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(Text(Parsed(a.body), "error"), c.error);
  }
  Answer made = Call("POST", "/v1/roles", R"({"name":" ops ","description":" d ","permissions":["nodes:read"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  json::Value role = Parsed(made.body);
  EXPECT_EQ(Text(role, "name"), "ops");
  EXPECT_EQ(Text(role, "description"), "d");
  std::string id = Text(role, "id");
  // The list refused at creation is accepted here: the limit of 1000 is expected for POST only.
  EXPECT_EQ(Call("PUT", "/v1/roles/" + id, R"({"name":"ops","permissions":)" + many + "}").status, 200);
  EXPECT_EQ(Call("PUT", "/v1/roles/role-missing", R"({"name":"ops","permissions":["read"]})").status, 404);
  // The read token may fetch the role but not delete it; the 401 leaves the role in place for the
  // delete that follows.
  EXPECT_EQ(Call("GET", "/v1/roles/" + id, "", "static-read").status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/roles/" + id, "", "static-read").status, 401);
  EXPECT_EQ(Call("DELETE", "/v1/roles/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/v1/roles/" + id).status, 404);
  // HEAD is not served as a GET on this route.
  EXPECT_EQ(Call("HEAD", "/v1/roles").status, 405);
}

// Runs each test once per store and puts the store's name in the test name, so a failure shows
// which one it came from.
INSTANTIATE_TEST_SUITE_P(Modes, UsersAPITest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace velnor::api
