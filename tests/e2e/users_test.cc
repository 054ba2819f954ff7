// Users, roles and supervisor approval as a client sees them: the built
// coordinator over loopback, with the side store alone and with PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>


#include "base/json.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

// Starts the built coordinator as a child process and drives it over HTTP, judging it by its
// answers and its log lines. The fixture keeps the storage, the process and its address; Start()
// and Stop() can be repeated within one test, so a restart sees the data of the run before. Call()
// sends requests with the static supervisor token unless given another bearer, such as a session
// from a login. One test follows an approval from refusal to success, the other the supervisor
// checks made at start-up. Both run once for each storage mode.
constexpr const char* kSupervisorToken = "static-supervisor-0123456789";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kPIN = "246810";

// Text that does not parse gives a null value rather than an error, which Field() then turns into
// an empty string.
json::Value Parsed(const std::string& body) {
  auto v = json::Parse(body);
  return v ? *v : json::Value();
}

// Returns "" when the body is not an object, the key is absent or its value is not a string, so a
// bad answer fails the caller's comparison instead of throwing.
std::string Field(const std::string& body, const char* key) {
  json::Value v = Parsed(body);
  if (!v.is_object()) return "";
  const auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

class UsersE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      VELNOR_REQUIRE_PG();
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(Start());
  }
  // Also runs after SetUp() has failed part way, when there may be no process to stop.
  void TearDown() override {
    if (proc_) Stop();
  }

  // Reports failure through its result because a fatal assertion in here would leave only this
  // function, not the test. Both the store file and the database URL stay the same from one call
  // to the next.
  bool Start() {
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-tokens",
                                     std::string("supervisor:") + kSupervisorToken};
    if (pgdb_) args.insert(args.end(), {"--db-url", pgdb_->url()});
    auto s = Serve({.args = args});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    proc_ = std::move(s->proc);
    // Taken afresh at each start, since URL() must point at the process now running.
    addr_ = s->addr;
    return true;
  }
  // Needs a running process. The exit status must be 0 after SIGTERM, and the reset keeps
  // TearDown() from stopping it twice.
  void Stop() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0);
    proc_.reset();
  }
  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }

  // A failed transfer is recorded without ending the test and yields a default response, so
  // callers still check the status.
  HttpResponse Call(std::string method, std::string_view path, std::string body = "",
                    std::string bearer = kSupervisorToken, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Authorization", "Bearer " + bearer);
    extra.emplace_back("Content-Type", "application/json");
    auto r = Fetch({.method = method, .url = URL(path), .headers = extra, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }

  // Declared before proc_ and so destroyed after it.
  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-users"};  // outlives the process that writes in it
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

TEST_P(UsersE2E, SupervisorApprovesAGatedUser) {
  // The store is still empty here, so the self-check has no supervisor to find.
  auto broken = proc_->WaitForLog("supervisor_self_check_failed");
  ASSERT_TRUE(broken);
  EXPECT_EQ(LogText(*broken, "reason"), "SUPERVISOR_USER_MISSING");

  // The supervisor, with a PIN of its own choosing, answered once.
  auto sup = Call("POST", "/v1/users",
                  std::string(R"({"email":"sup@example.com","name":"Sup","password":")") + kPassword +
                      R"(","role_ids":["supervisor"],"supervisor_pin":")" + kPIN + "\"}");
  ASSERT_EQ(sup.status, 201) << sup.body;
  EXPECT_EQ(Field(sup.body, "supervisor_pin"), kPIN);
  // A deputy may manage users, but adding one needs a supervisor's consent.
  auto role = Call("POST", "/v1/roles", R"({"name":"Deputy","permissions":["supervisor"]})");
  ASSERT_EQ(role.status, 201) << role.body;
  // The role created as "Deputy" is assigned by the id "deputy". The approval requirement is set
  // on this user, not on the role.
  auto deputy = Call("POST", "/v1/users",
                     std::string(R"({"email":"deputy@example.com","name":"Dep","password":")") + kPassword +
                         R"(","role_ids":["deputy"],"approval_required_actions":["add_user:start"]})");
  ASSERT_EQ(deputy.status, 201) << deputy.body;

  // Uses Fetch() directly because Call() would add an Authorization header.
  auto login = Fetch({.method = "POST",
                      .url = URL("/v1/auth/login"),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = std::string(R"({"email":"deputy@example.com","password":")") + kPassword + "\"}"});
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string session = Field(login->body, "token");
  // Sent three times below: refused without approval, refused with a token for another resource,
  // then accepted with 201.
  const std::string new_user = std::string(R"({"email":"new@example.com","name":"New","password":")") + kPassword + "\"}";

  auto refused = Call("POST", "/v1/users", new_user, session);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Field(refused.body, "code"), "SUPERVISOR_APPROVAL_REQUIRED");

  // The deputy's session makes the request while the PIN is the supervisor's. The action matches
  // the one gated above, and the resource is the method and path of the call to be approved.
  auto verify = Call("POST", "/v1/auth/supervisor-pin/verify",
                     std::string(R"({"pin":")") + kPIN + R"(","action":"add_user:start","resource":"POST /v1/users"})",
                     session);
  ASSERT_EQ(verify.status, 200) << verify.body;
  std::string token = Field(verify.body, "approval_token");
  ASSERT_FALSE(token.empty());
  // A token is bound to its resource.
  auto other = Call("POST", "/v1/auth/supervisor-pin/verify",
                    std::string(R"({"pin":")") + kPIN + R"(","action":"add_user:start","resource":"POST /v1/roles"})",
                    session);
  EXPECT_EQ(Call("POST", "/v1/users", new_user, session, {{"X-Supervisor-Approval", Field(other.body, "approval_token")}})
                .status,
            403);
  auto approved = Call("POST", "/v1/users", new_user, session, {{"X-Supervisor-Approval", token}});
  EXPECT_EQ(approved.status, 201) << approved.body;

  // Nothing secret in any answer or log line.
  auto list = Call("GET", "/v1/users");
  // "$2a$" is the prefix of a bcrypt hash, so a match would mean a stored hash had leaked.
  EXPECT_EQ(list.body.find("$2a$"), std::string::npos);
  for (const auto& line : proc_->StdoutLines()) {
    EXPECT_EQ(line.find(kPIN), std::string::npos) << line;
    EXPECT_EQ(line.find("$2a$"), std::string::npos) << line;
  }
}

TEST_P(UsersE2E, StartUpPromotesAndChecks) {
  auto user = Call("POST", "/v1/users",
                   std::string(R"({"email":"ops@example.com","name":"Ops","password":")") + kPassword +
                       R"(","role_ids":["Admin"]})");
  ASSERT_EQ(user.status, 201) << user.body;
  // Promotion happens at start-up, so the user must exist before the restart.
  Stop();
  ASSERT_TRUE(Start());
  auto promoted = proc_->WaitForLog("supervisor_bootstrap_promoted");
  ASSERT_TRUE(promoted);
  EXPECT_EQ(LogText(*promoted, "email"), "ops@example.com");
  EXPECT_TRUE(proc_->WaitForLog("supervisor_bootstrap_pin_created"));
  EXPECT_TRUE(proc_->WaitForLog("supervisor_self_check_ok"));
  auto after = Call("GET", "/v1/users/" + Field(user.body, "id"));
  json::Value v = Parsed(after.body);
  EXPECT_TRUE(v.as_object().at("supervisor_pin_set").as_bool());
  // Admin, which the user already had, plus the role added by the promotion.
  EXPECT_EQ(v.as_object().at("role_ids").as_array().size(), 2u);
  EXPECT_EQ(Call("GET", "/v1/roles").status, 200);

  // The next start finds the invariant holding and changes nothing.
  Stop();
  ASSERT_TRUE(Start());
  EXPECT_TRUE(proc_->WaitForLog("supervisor_self_check_ok"));
  // These are the logs of the newest process, so the earlier promotion is not among them. Waiting
  // for the self-check first keeps the loop from passing on a log that is still empty.
  for (const auto& line : proc_->Logs()) {
    EXPECT_NE(LogText(line, "msg"), "supervisor_bootstrap_promoted");
    EXPECT_NE(LogText(line, "msg"), "supervisor_pin_backfilled");
  }
}

// The parameter decides whether SetUp() creates a PostgreSQL database; the lambda turns it into a
// readable test name suffix.
INSTANTIATE_TEST_SUITE_P(Storage, UsersE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgresql" : "sqlite"; });

}  // namespace
}  // namespace velnor::e2e
