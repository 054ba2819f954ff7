/*
 * Calls the node-token handlers directly, with no server, router or middleware in between. Each
 * case builds a service through NewAuthService, replaces create_api_token with a lambda that
 * either accepts the mint or fails it, and puts the caller's identity into the request context by
 * hand. The recorder then holds the status and body to compare. One test follows how policy and
 * request combine into expiry and grace times; the other follows where the text of a failed mint
 * ends up.
 */
#include "auth/node_token.h"

#include <gtest/gtest.h>

#include "auth/service.h"
#include "core/http_testing.h"

namespace velnor::auth {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// A node asks for its own token's rotation: under the server's policy it
// may shorten its token's life, never lengthen it.
TEST(NodeTokenRotateTest, AskedIntervalsAreCappedByTheServersPolicy) {
  FakeClock clock(Time::Date(2026, 3, 1, 12, 0, 0));
  struct Case {
    Duration policy, policy_grace;  // the server's
    Duration rotation, grace;       // the node's
    // Both are offsets from now, so the grace end includes the expiry: a 24 h life with 1 h of
    // grace ends at 25 h. When the expiry is zero, the grace value is not compared.
    Duration want_expiry, want_grace_end;  // from now; zero: none
  } cases[] = {
      {Duration::Hours(24), Duration::Hours(1), Duration::Hours(24 * 3650), Duration::Hours(24 * 365),
       Duration::Hours(24), Duration::Hours(25)},
      {Duration::Hours(24), Duration::Hours(1), Duration::Hours(2), Duration::Minutes(30), Duration::Hours(2),
       Duration::Hours(2) + Duration::Minutes(30)},
      {Duration::Hours(24), Duration::Hours(1), Duration(), Duration(), Duration::Hours(24), Duration::Hours(25)},
      // Without a policy the node's own values stand.
      {Duration(), Duration(), Duration::Hours(48), Duration::Hours(3), Duration::Hours(48), Duration::Hours(51)},
      {Duration(), Duration(), Duration(), Duration::Hours(3), Duration(), Duration()},
  };
  for (const auto& c : cases) {
    AuthServiceConfig cfg;
    cfg.clock = &clock;
    cfg.node_token_rotation_interval = c.policy;
    cfg.node_token_grace_interval = c.policy_grace;
    auto svc = *NewAuthService(cfg);
    std::vector<std::string> names;
    // Accepts every mint without a store and keeps the name, so the test can check that one
    // rotation mints exactly one token, named after the node.
    svc->create_api_token = [&](std::string_view name, std::string_view, const Scopes&, Time, std::string_view) {
      names.emplace_back(name);
      return Ok();
    };
    // The intervals travel as the plain integer of Duration's count(), the same unit the handler
    // has to decode.
    auto r = NewRequest("POST", "/v1/auth/node-token/rotate",
                        R"({"node_id":"node-7","rotation_interval":)" + std::to_string(c.rotation.count()) +
                            R"(,"grace_interval":)" + std::to_string(c.grace.count()) + "}");
    // No middleware runs here, so the context must already carry the user and node ids. The node
    // id equals the node_id in the body.
    r.ctx = WithAuthNodeID(WithSessionUserID(r.ctx, "api_token:apitoken-1"), "node-7");
    ResponseRecorder w;
    svc->node_token_handlers().HandleNodeTokenRotate(w, r);
    SCOPED_TRACE(c.rotation.String() + " " + c.grace.String() + " under " + c.policy.String());
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(names, (std::vector<std::string>{"node:node-7"}));
    NodeTokenResponse got;
    ASSERT_TRUE(json::Decode(w.body, got));
    // In the last case the node asks for 3 h of grace but no rotation, and no policy supplies one.
    // The token then has no expiry, and leaving here avoids reading the empty optionals below.
    if (c.want_expiry == Duration()) {
      EXPECT_FALSE(got.expires_at);
      continue;
    }
    ASSERT_TRUE(got.expires_at && got.grace_until);
    EXPECT_EQ(got.expires_at->Sub(clock.Now()), c.want_expiry);
    EXPECT_EQ(got.grace_until->Sub(clock.Now()), c.want_grace_end);
  }
}


// Records the events logged, so a test sees where a cause went.
class EventLog : public Logger {
 public:
  // Keeps the event name and drops the fields. Info and Warn keep nothing, so the comparison with
  // events covers errors alone.
  void Error(std::string_view event, core::LogFields) override { events.emplace_back(event); }
  void Info(std::string_view, core::LogFields) override {}
  void Warn(std::string_view, core::LogFields) override {}
  std::vector<std::string> events;
};

// A failing store's text goes to the log; the caller sees a fixed answer.
TEST(NodeTokenTest, AFailedMintAnswersAFixedText) {
  constexpr std::string_view kCause = "pq: could not connect to server at 10.9.8.7:5432";
  struct Case {
    const char* path;
    const char* body;  // the expected answer's body
    const char* event;
  } cases[] = {
      {"/v1/auth/node-token", "{\"error\":\"token creation failed\"}\n", "node_token_create_failed"},
      {"/v1/auth/node-token/rotate", "{\"error\":\"token rotation failed\"}\n", "node_token_rotate_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto log = std::make_shared<EventLog>();
    AuthServiceConfig cfg;
    cfg.logger = log;
    auto svc = *NewAuthService(cfg);
    svc->create_api_token = [&](std::string_view, std::string_view, const Scopes&, Time, std::string_view) {
      return Status(Fail(std::string(kCause)));
    };
    auto r = NewRequest("POST", c.path, R"({"node_id":"node-7"})");
    r.ctx = WithAuthNodeID(WithSessionUserID(r.ctx, "api_token:apitoken-1"), "node-7");
    ResponseRecorder w;
    // The path in the request routes nothing in this test; the handler is picked here by its
    // suffix.
    if (std::string_view(c.path).ends_with("/rotate")) svc->node_token_handlers().HandleNodeTokenRotate(w, r);
    else svc->node_token_handlers().HandleNodeToken(w, r);
    EXPECT_EQ(w.code, 500);
    // Compares the whole body, so even a cause appended to the fixed text would fail the test.
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(log->events, (std::vector<std::string>{c.event}));
  }
}

}  // namespace
}  // namespace velnor::auth
