// Supervisor approval: the gate's decisions, the PIN lockout, the PIN
// endpoints, the built-in roles and the supervisor bootstrap and repair.
#include "api/supervisor.h"

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/user_store_adapter.h"
#include "auth/identity.h"
#include "base/json.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/credentials_ops.h"

namespace velnor::api {
namespace {

using testing::APIFixture;
using Strings = std::vector<std::string>;

// The result is dereferenced unchecked, so this is for inputs known to hash.
std::string Hash(std::string_view pin) { return *auth::HashPassword(pin, 4); }

// Gives "" for invalid JSON, a body that is no object, a missing key and a value that is not a
// string. A test that expects "" therefore cannot tell these apart.
std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  auto it = v->as_object().find(key);
  return it == v->as_object().end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

// One shape for answers written directly and for those sent later through a detached stream, so
// the tests need not know which way a reply took.
struct Reply {
  int status = 0;
  std::string body;
  core::http::Header header;
  bool served = false;  // the handler behind the gate ran
};

// A store with the built-in roles, a supervisor (PIN 246810), a disabled
// supervisor (PIN 135790) and users with and without approval patterns.
class SupervisorTest : public ::testing::Test {
 protected:
  // The scheduler has to be in place before Build, which creates the handler and its built-in
  // roles. The store and the Supervisor role id can be read only after that.
  void SetUp() override {
    f_.services.delay_scheduler = [this](Duration d, std::function<void()> fn) {
      // Notes the wait and answers at once, so a delayed refusal is complete when the handler
      // returns and no test really sleeps. Answers without a wait do not come through here and
      // leave no entry.
      delays_.push_back(d.WholeSeconds());
      fn();
    };
    f_.Build("static-admin", "supervisor:static-sup");
    store_ = h().supervisor().store();
    supervisor_role_ = h().supervisor().findRoleByName("Supervisor")->id;
    // Created before the other supervisor, so this is the one that decides the invariant, and its
    // PIN keeps it intact.
    sup_ = Add("sup@example.com", {}, {supervisor_role_}, {}, "246810");
    // Made a supervisor by permission instead of by role id, and disabled, so that its correct PIN
    // can be shown to be refused.
    off_sup_ = Add("off@example.com", {"supervisor"}, {}, {}, "135790", true);
    // The blanks and the capital letter are deliberate: " Nodes:* " still has to cover
    // nodes:write.
    gated_ = Add("gated@example.com", {"nodes:read", "nodes:write"}, {}, {" Nodes:* ", "system:*"});
    plain_ = Add("plain@example.com", {"nodes:write"}, {}, {});
    // The pattern "*" would cover everything, but the gate lets a disabled user's request through,
    // which the table checks.
    off_gated_ = Add("offgated@example.com", {}, {}, {"*"}, "", true);
  }

  Handler& h() { return *f_.handler; }
  // Returns the new id, or "" after a failed expectation, so the test goes on and fails where the
  // id is used.
  std::string Add(std::string email, Strings perms, Strings roles, Strings approvals, std::string pin = "",
                  bool disabled = false) {
    types::User u;
    u.email = std::move(email);
    u.name = "N";
    u.password = Hash("password1");
    u.permissions = perms;
    u.role_ids = roles;
    u.approval_required = approvals;
    u.disabled = disabled;
    // An empty PIN means no hash at all, not the hash of an empty string.
    if (!pin.empty()) {
      u.supervisor_pin_hash = Hash(pin);
      u.supervisor_pin_at = f_.clock.Now();
    }
    auto got = store_->CreateUser(u);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? got->id : "";
  }
  static core::http::Request As(std::string actor, std::string method = "POST", std::string path = "/v1/nodes",
                                std::string body = "") {
    auto r = APIFixture::Req(std::move(method), std::move(path), std::move(body));
    // Puts the identity where the authentication layer would have left it. No credential is
    // checked, so any string can act, even one that belongs to no user.
    r.ctx = auth::WithSessionUserID(r.ctx, std::move(actor));
    return r;
  }
  static Reply Run(const core::http::Handler& handler, core::http::Request r, bool* served = nullptr) {
    core::http::testing::ResponseRecorder w;
    handler(w, r);
    Reply out;
    // A recorder has a stream only when the handler detached the response. The status and body are
    // then found there and not in the recorder's own fields.
    if (auto s = w.stream()) {
      out.status = s->status();
      out.body = s->data();
      out.header = s->header();
    } else {
      out.status = w.code;
      out.body = w.body;
      out.header = w.sent_header;
    }
    // Read after the handler has run, which is why it is passed as a pointer and not as a value.
    if (served != nullptr) out.served = *served;
    return out;
  }
  Reply Gate(const core::http::Handler& gate, bool& served, core::http::Request r) {
    // Cleared for every call, or a request let through earlier would make a blocked one look
    // served.
    served = false;
    return Run(gate, std::move(r), &served);
  }
  // A stored API token made by created_by; its id.
  std::string Minted(std::string name, std::string created_by) {
    // created_by is stored as given and may name a missing token, a deleted user or nobody, which
    // the gate tests rely on.
    auto t = store::CreateAPIToken(*f_.store, name, "at_" + name, {"read"}, Time(), created_by);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? t->id : "";
  }
  // Issues directly, with no PIN check and no "issued" event, so the event counts in the tests
  // cover only what the gate records.
  std::string Token(std::string actor, std::string action, std::string resource) {
    return h().supervisor().issueSupervisorApprovalToken(actor, action, resource, sup_)->token;
  }
  // The default caller is the static token, so calls without an actor all share one lockout budget
  // within a test.
  Reply Verify(std::string body, std::string actor = "api_token:static") {
    return Run([this](auto& w, auto& r) { h().supervisor().handleVerifySupervisorPIN(w, r); },
               As(std::move(actor), "POST", "/v1/auth/supervisor-pin/verify", std::move(body)));
  }
  // Collects the approval events from everything the fixture recorded, in the same order, so
  // back() is the latest.
  std::vector<types::MonitoringEvent> Approvals() {
    std::vector<types::MonitoringEvent> out;
    for (auto& e : f_.Events()) {
      if (e.type == "auth.supervisor_approval") out.push_back(e);
    }
    return out;
  }

  APIFixture f_;
  // Whole seconds waited for each delayed refusal, oldest first. Tests clear it before measuring a
  // new run.
  std::vector<int64_t> delays_;
  std::shared_ptr<users::Store> store_;
  std::string supervisor_role_, sup_, off_sup_, gated_, plain_, off_gated_;
};

TEST_F(SupervisorTest, GateDecisionTable) {
  bool served = false;
  // The handler behind the gate captures served by reference, so the variable must stay alive as
  // long as the gate is called.
  core::http::Handler next = [&](core::http::ResponseWriter& w, core::http::Request&) {
    served = true;
    w.WriteHeader(200);
  };
  core::http::Handler gate = h().requireSupervisorApproval("nodes:write", next);
  // Tokens act for whoever made them, also through a token that made one.
  std::string gated_token = "api_token:" + Minted("gated", gated_);
  // Two steps from the user: this token was made by the gated token, which was made by the gated
  // user. The gate has to follow both.
  std::string grand_token = "api_token:" + Minted("made by a token", gated_token);
  std::string plain_token = "api_token:" + Minted("plain", plain_);
  // A token outlives its maker's record: the gate it had is unknown.
  std::string gone_user = Add("gone@example.com", {"nodes:write"}, {}, {});
  // Minted while the maker still exists; the user is deleted on the next line, leaving a token
  // with a creator id that leads nowhere.
  std::string gone_users_token = "api_token:" + Minted("gone user's", gone_user);
  ASSERT_TRUE(store_->DeleteUser(gone_user));
  std::string gone_tokens_token = "api_token:" + Minted("gone token's", "api_token:tok-gone");
  std::string blank_creator_token = "api_token:" + Minted("no creator", "");
  // Tokens made by identities that are no user have no gate.
  std::string static_token = "api_token:" + Minted("static's", "api_token:static");
  std::string node_token = "api_token:" + Minted("node's", "system:node-token");
  std::string system_token = "api_token:" + Minted("system's", "system");
  std::string dev_token = "api_token:" + Minted("dev's", "dev-admin");
  // Valid for exactly this actor, action and resource. The cases below change one of them at a
  // time and expect a refusal.
  const std::string good = Token(gated_, "nodes:write", "POST /v1/nodes");
  // Issued six minutes back with the real key. Approvals last five minutes, so this one ran out a
  // minute ago and its age is the only thing wrong with it.
  const std::string expired = users::issueSupervisorApprovalToken(h().supervisor().supervisorApprovalSecret(),
                                                                  f_.clock.Now().Add(-Duration::Minutes(6)), gated_,
                                                                  "nodes:write", "POST /v1/nodes", sup_)
                                  ->token;
  struct Case {
    std::string name;
    std::string actor;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string mode;  // of the recorded approval, "" for none
    // Separates the two kinds of 403. A token whose maker is gone is refused under its own code,
    // and a correct PIN does not change that.
    bool unknown_creator = false;  // a 403 for a token whose maker is gone
  } cases[] = {
      {"nothing", gated_, {}, 403, ""},
      {"token", gated_, {{"X-Supervisor-Approval", good}}, 200, "token"},
      {"token, second header", gated_, {{"X-Velnor-Supervisor-Approval", " " + good + " "}}, 200, "token"},
      {"bad first, good second", gated_,
       {{"X-Supervisor-Approval", expired}, {"X-Velnor-Supervisor-Approval", good}}, 200, "token"},
      {"wrong action", gated_, {{"X-Supervisor-Approval", Token(gated_, "nodes:delete", "POST /v1/nodes")}}, 403, ""},
      {"action case", gated_, {{"X-Supervisor-Approval", Token(gated_, "Nodes:write", "POST /v1/nodes")}}, 403, ""},
      {"wrong resource", gated_, {{"X-Supervisor-Approval", Token(gated_, "nodes:write", "PUT /v1/nodes")}}, 403, ""},
      {"other actor", gated_, {{"X-Supervisor-Approval", Token(plain_, "nodes:write", "POST /v1/nodes")}}, 403, ""},
      {"expired", gated_, {{"X-Supervisor-Approval", expired}}, 403, ""},
      {"pin", gated_, {{"X-Supervisor-Pin", " 246810 "}}, 200, "pin"},
      {"pin, second header", gated_, {{"X-Velnor-Supervisor-Pin", "246810"}}, 200, "pin"},
      {"wrong pin", gated_, {{"X-Supervisor-Pin", "000000"}}, 403, ""},
      {"a disabled supervisor's pin", gated_, {{"X-Supervisor-Pin", "135790"}}, 403, ""},
      {"static token", "api_token:static", {}, 200, ""},
      {"primary token", "api_token:primary", {}, 200, ""},
      {"unknown api token", "api_token:tok-1", {}, 403, "", true},
      {"deleted user's token", gone_users_token, {}, 403, "", true},
      {"deleted user's token, pin", gone_users_token, {{"X-Supervisor-Pin", "246810"}}, 403, "", true},
      {"token made by a missing token", gone_tokens_token, {}, 403, "", true},
      {"token with no creator", blank_creator_token, {}, 403, "", true},
      {"static token's token", static_token, {}, 200, ""},
      {"node token", node_token, {}, 200, ""},
      {"coordinator's token", system_token, {}, 200, ""},
      {"dev bypass's token", dev_token, {}, 200, ""},
      {"gated user's token", gated_token, {}, 403, ""},
      {"gated user's token, pin", gated_token, {{"X-Supervisor-Pin", "246810"}}, 200, "pin"},
      {"gated user's token, user's approval", gated_token, {{"X-Supervisor-Approval", good}}, 200, "token"},
      {"token made by the gated user's token", grand_token, {}, 403, ""},
      {"ungated user's token", plain_token, {}, 200, ""},
      {"no patterns", plain_, {}, 200, ""},
      {"supervisor", sup_, {}, 200, ""},
      {"disabled gated user", off_gated_, {}, 200, ""},
      {"no user record", "dev-admin", {}, 200, ""},
  };
  // The cases run in order against one store and one lockout. The two wrong PINs of the gated user
  // stay well below the ten that lock, so they do not disturb the later PIN case.
  for (const auto& c : cases) {
    // Events pile up over the whole table, so each case compares the count before and after: one
    // more when an approval was used, none otherwise.
    size_t before = Approvals().size();
    auto r = As(c.actor);
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    Reply got = Gate(gate, served, std::move(r));
    EXPECT_EQ(got.status, c.status) << c.name << " " << got.body;
    // The status alone would not show that the inner handler stayed idle on a refusal.
    EXPECT_EQ(got.served, c.status == 200) << c.name;
    if (c.status == 403 && c.unknown_creator) {
      EXPECT_EQ(got.body,
                "{\"code\":\"TOKEN_CREATOR_UNKNOWN\",\"error\":\"the api token's creator no longer exists\","
                "\"message\":\"the api token's creator no longer exists\"}\n")
          << c.name;
    } else if (c.status == 403) {
      EXPECT_EQ(got.body,
                "{\"code\":\"SUPERVISOR_APPROVAL_REQUIRED\",\"error\":\"supervisor approval required\","
                "\"message\":\"supervisor approval required\"}\n")
          << c.name;
    }
    auto after = Approvals();
    ASSERT_EQ(after.size(), before + (c.mode.empty() ? 0 : 1)) << c.name;
    if (!c.mode.empty()) {
      // Also holds when the request came from the user's token: the approval is recorded under the
      // user, not under the token.
      EXPECT_EQ(after.back().actor, gated_);
      EXPECT_EQ(after.back().resource, "POST /v1/nodes");
      EXPECT_EQ(after.back().detail, "action=nodes:write supervisor=" + sup_ + " mode=" + c.mode) << c.name;
    }
  }
  // A blank action gates nothing.
  EXPECT_EQ(Gate(h().requireSupervisorApproval("  ", next), served, As(gated_)).status, 200);
}

TEST_F(SupervisorTest, AliasFormAndBrokenInvariant) {
  bool served = false;
  core::http::Handler next = [&](core::http::ResponseWriter& w, core::http::Request&) {
    served = true;
    w.WriteHeader(204);
  };
  // The primary action add_relay:start matches neither of the user's patterns. The alias
  // system:write falls under system:*, and that is enough to gate the route.
  core::http::Handler gate = h().requireSupervisorApprovalWithAliases("add_relay:start", {"system:write"}, next);
  auto r = As(gated_, "POST", "/v1/relays");
  EXPECT_EQ(Gate(gate, served, r).status, 403);  // system:* covers the alias
  // An approval for the alias is accepted, while the event checked below carries the primary
  // action.
  r.header.Set("X-Supervisor-Approval", Token(gated_, "system:write", "POST /v1/relays"));
  EXPECT_EQ(Gate(gate, served, r).status, 204);
  EXPECT_EQ(Approvals().back().detail, "action=add_relay:start supervisor=" + sup_ + " mode=token");

  // With the Supervisor role gone only gated users are stopped.
  ASSERT_TRUE(store_->DeleteRole(supervisor_role_));
  // 503 and not 403: the gated user cannot be approved by anybody until the role is back, and the
  // answer carries the code and message of the invariant check.
  Reply broken = Gate(gate, served, As(gated_, "POST", "/v1/relays"));
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(Field(broken.body, "code"), "SUPERVISOR_ROLE_MISSING");
  EXPECT_EQ(Field(broken.body, "message"), "supervisor role is missing from the database");
  // Shows that the broken invariant does not block users who need no approval.
  EXPECT_EQ(Gate(gate, served, As(plain_, "POST", "/v1/relays")).status, 204);
  EXPECT_EQ(Verify(R"({"pin":"246810"})").status, 403);  // no PIN passes while it is broken
}

TEST_F(SupervisorTest, LockoutSequenceAtTheVerifyRoute) {
  for (int i = 0; i < 9; i++) {
    Reply r = Verify(R"({"pin":"000000"})");
    EXPECT_EQ(r.status, 403) << i;
    EXPECT_EQ(Field(r.body, "code"), "SUPERVISOR_APPROVAL_DENIED");
  }
  // Nine failures but seven waits: the first two are answered at once, and the third to the ninth
  // wait 1, 2, 4, 8, 16, 30 and 30 seconds.
  EXPECT_EQ(delays_, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(Verify(R"({"pin":"000000"})").status, 403);  // the tenth locks, at once
  EXPECT_EQ(delays_.size(), 7u);
  // Even the right PIN is refused now, because the lock is looked at before the PIN.
  Reply locked = Verify(R"({"pin":"246810"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Field(locked.body, "code"), "SUPERVISOR_PIN_LOCKED");
  // The full fifteen minutes, since the fixture's clock has not moved after the tenth guess.
  EXPECT_EQ(locked.header.Get("Retry-After"), "900");
  // Only that caller is locked out.
  EXPECT_EQ(Verify(R"({"pin":"246810"})", plain_).status, 200);
  // 899.5 of 900 seconds have passed. The remaining half second is reported as 1, so a client does
  // not retry too early.
  f_.clock.Advance(Duration::Seconds(899) + Duration::Milliseconds(500));
  EXPECT_EQ(Verify(R"({"pin":"246810"})").header.Get("Retry-After"), "1");
  // Now 900.5 seconds after the lock, which has run out.
  f_.clock.Advance(Duration::Seconds(1));

  // Blanks around the PIN are tolerated, and an action of blanks counts as no action.
  Reply ok = Verify(R"({"pin":" 246810 ","action":"  "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true,\"supervisor_id\":\"" + sup_ + "\"}\n");
  EXPECT_TRUE(Approvals().empty());  // no action: no token, no event
  // A success clears the count: the next failure is a first one again.
  for (int i = 0; i < 7; i++) (void)Verify(R"({"pin":"000000"})");
  // Seven failures stay below the ten that lock, so the right PIN is still let through.
  ASSERT_EQ(Verify(R"({"pin":"246810"})").status, 200);
  delays_.clear();
  (void)Verify(R"({"pin":"000000"})");
  // Without the reset this would have been the eighth failure, with a wait of 30 seconds. As a
  // first failure it has none.
  EXPECT_TRUE(delays_.empty());

  // All of these are turned away before a guess is counted. The six digits in another script show
  // that only ASCII digits make a PIN, and the last body is longer than the 4096 bytes that are
  // read.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"{", 400, "INVALID_JSON"},
      {R"({"pin":12})", 400, "INVALID_JSON"},
      {R"({"pin":"12345"})", 400, "INVALID_SUPERVISOR_PIN"},
      {R"({"pin":"1234567"})", 400, "INVALID_SUPERVISOR_PIN"},
      {R"({"pin":"١٢٣٤٥٦"})", 400, "INVALID_SUPERVISOR_PIN"},
      {std::string(R"({"pin":"246810","x":")") + std::string(5000, 'a') + "\"}", 400, "INVALID_JSON"},
  };
  for (const auto& c : cases) {
    Reply r = Verify(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 30);
    EXPECT_EQ(Field(r.body, "code"), c.code);
  }
  EXPECT_EQ(Run([this](auto& w, auto& r) { h().supervisor().handleVerifySupervisorPIN(w, r); }, As("x", "GET")).status,
            405);
}

TEST_F(SupervisorTest, PINsSentWithGatedRequestsCountAgainstTheCallersLockout) {
  bool served = false;
  core::http::Handler gate = h().requireSupervisorApproval(
      "nodes:write", [&](core::http::ResponseWriter& w, core::http::Request&) { served = true; w.WriteHeader(200); });
  // Sends the PIN along with the gated request itself instead of asking the verify endpoint first.
  auto guess = [&](std::string actor, std::string pin) {
    auto r = As(std::move(actor));
    r.header.Set("X-Supervisor-Pin", pin);
    return Gate(gate, served, std::move(r));
  };
  for (int i = 0; i < 9; i++) (void)Verify(R"({"pin":"000000"})", gated_);
  // Nine at the endpoint and one here make ten, so both ways in draw on one budget. The tenth is
  // still a plain 403; the lock shows from the next request on.
  EXPECT_EQ(guess(gated_, "111111").status, 403);  // the tenth guess, through the gate
  EXPECT_EQ(Verify(R"({"pin":"246810"})", gated_).status, 429);
  Reply locked = guess(gated_, "246810");
  EXPECT_EQ(locked.status, 429);
  // A locked caller must not reach the handler, although the PIN sent is the right one.
  EXPECT_FALSE(locked.served);
  EXPECT_EQ(locked.header.Get("Retry-After"), "900");
  // The user's tokens share its budget; other callers keep theirs.
  EXPECT_EQ(guess("api_token:" + Minted("t", gated_), "246810").status, 429);
  // The static token has made no guesses here, so its budget is untouched.
  EXPECT_EQ(Verify(R"({"pin":"246810"})").status, 200);

  // Gated guesses alone reach the lock as well, with the same waits.
  f_.clock.Advance(Duration::Minutes(15));
  // Drops the waits of the nine guesses at the endpoint, so the list below holds the gate's own.
  delays_.clear();
  for (int i = 0; i < 10; i++) EXPECT_EQ(guess(gated_, "222222").status, 403);
  // The tenth of these guesses sets the lock and adds no wait, just as at the endpoint.
  EXPECT_EQ(delays_, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(guess(gated_, "246810").status, 429);
}

// The credential that guesses pays: a reader's token made by the static
// token locks itself, never its maker, and tokens minted for more guesses
// share one budget.
TEST_F(SupervisorTest, PINLockoutIsKeyedOnTheGuessingCredential) {
  std::string reader = "api_token:" + Minted("reader", "api_token:static");
  // Far more than the ten that lock. The surplus is refused as locked and must not spill over to
  // the maker's budget.
  for (int i = 0; i < 60; i++) (void)Verify(R"({"pin":"000000"})", reader);
  EXPECT_EQ(Verify(R"({"pin":"246810"})", reader).status, 429);
  // The maker still gets in: its tokens' guesses are counted on their own keys and on the key
  // shared by its tokens, not on its own.
  EXPECT_EQ(Verify(R"({"pin":"246810"})").status, 200);
  // Another token of the same maker finds the shared budget spent.
  std::string second = "api_token:" + Minted("second", "api_token:static");
  // This token has not guessed before, so only the shared key can be what stops it.
  EXPECT_EQ(Verify(R"({"pin":"246810"})", second).status, 429);
  // Somebody unrelated to the static token is not affected either.
  EXPECT_EQ(Verify(R"({"pin":"246810"})", plain_).status, 200);
  f_.clock.Advance(Duration::Minutes(15) + Duration::Seconds(1));
  // Once the shared lock has run out, the second token works again without any reset by hand.
  EXPECT_EQ(Verify(R"({"pin":"246810"})", second).status, 200);
}

TEST_F(SupervisorTest, ApprovalTokenFromTheVerifyRoute) {
  // The blanks around the resource are trimmed before the approval is issued; otherwise it would
  // not match the "POST /v1/nodes" of the gated request below.
  Reply ok = Verify(R"({"pin":"246810","action":"nodes:write","resource":" POST /v1/nodes "})", gated_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto v = *json::Parse(ok.body);
  const auto& o = v.as_object();
  EXPECT_EQ(std::string(o.at("supervisor_id").as_string()), sup_);
  // Exactly five minutes after the fixture's clock, which stands still unless a test moves it.
  EXPECT_EQ(std::string(o.at("expires_at").as_string()),
            f_.clock.Now().UTC().Add(Duration::Minutes(5)).FormatRFC3339Nano());
  auto events = Approvals();
  ASSERT_EQ(events.size(), 1u);
  // The mode "issued" marks the handing out of an approval. Its later use at the gate is recorded
  // separately with the mode "token".
  EXPECT_EQ(events[0].detail, "action=nodes:write supervisor=" + sup_ + " mode=issued");
  EXPECT_EQ(events[0].actor, gated_);

  bool served = false;
  core::http::Handler gate = h().requireSupervisorApproval(
      "nodes:write", [&](core::http::ResponseWriter& w, core::http::Request&) { served = true; w.WriteHeader(200); });
  auto r = As(gated_);
  r.header.Set("X-Supervisor-Approval", std::string(o.at("approval_token").as_string()));
  EXPECT_EQ(Gate(gate, served, r).status, 200);
  // The same approval passes a second time: it is bound to time, actor, action and resource, but
  // not to one use.
  EXPECT_EQ(Gate(gate, served, r).status, 200);  // not used up
  // One second beyond the 300 that an approval lasts.
  f_.clock.Advance(Duration::Seconds(301));
  EXPECT_EQ(Gate(gate, served, r).status, 403);
}

TEST_F(SupervisorTest, ChangeAndOwnPIN) {
  auto change = [&](std::string actor, std::string body, std::string method = "POST") {
    return Run([this](auto& w, auto& r) { h().supervisor().handleChangeSupervisorPIN(w, r); },
               As(std::move(actor), std::move(method), "/v1/auth/supervisor-pin", std::move(body)));
  };
  // Calls the own-PIN check, which leaves the stored PIN alone, so the test can compare its budget
  // with that of the change route.
  auto own = [&](std::string actor, std::string body) {
    return Run([this](auto& w, auto& r) { h().supervisor().handleVerifyOwnSupervisorPIN(w, r); },
               As(std::move(actor), "POST", "/v1/auth/supervisor-pin/current", std::move(body)));
  };
  struct Case {
    std::string actor, body;
    int status;
    std::string code;
  } cases[] = {
      {"api_token:static", R"({"current_pin":"111111","new_pin":"111111"})", 400, "SUPERVISOR_PIN_UNCHANGED"},
      {sup_, R"({"current_pin":"11111","new_pin":"222222"})", 400, "INVALID_SUPERVISOR_PIN"},
      {sup_, "[", 400, "INVALID_JSON"},
      {gated_, R"({"current_pin":"246810","new_pin":"222222"})", 403, "SUPERVISOR_REQUIRED"},
      {off_sup_, R"({"current_pin":"135790","new_pin":"222222"})", 403, "SUPERVISOR_REQUIRED"},
  };
  for (const auto& c : cases) {
    Reply r = change(c.actor, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Field(r.body, "code"), c.code) << c.body;
  }
  // Wrong current PINs at the change route spend the supervisor's own
  // budget, as at the own-PIN check: the same waits, then a lock.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(Field(change(sup_, R"({"current_pin":"000000","new_pin":"222222"})").body, "code"),
              "SUPERVISOR_PIN_DENIED");
  }
  // The list starts with these guesses, so none of the cases above led to a delayed answer or used
  // up part of this supervisor's budget.
  EXPECT_EQ(delays_, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(Field(change(sup_, R"({"current_pin":"246810","new_pin":"222222"})").body, "code"),
            "SUPERVISOR_PIN_LOCKED");
  // The lock earned at the change route also closes the own-PIN check, with the right PIN.
  EXPECT_EQ(own(sup_, R"({"current_pin":"246810"})").status, 429);
  EXPECT_EQ(Verify(R"({"pin":"246810"})").status, 200);  // approving others is another budget
  f_.clock.Advance(Duration::Minutes(15));
  // Changes the PIN by PUT, with blanks around the new value. The plain 222222 is accepted further
  // down, so the trimmed PIN is what was stored.
  Reply changed = change(sup_, R"({"current_pin":"246810","new_pin":" 222222 "})", "PUT");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "{\"ok\":true,\"supervisor_pin_set\":true,\"supervisor_pin_rotated_at\":\"" +
                              f_.clock.Now().UTC().FormatRFC3339Nano() + "\"}\n");
  EXPECT_EQ(Approvals().back().detail, "action=supervisor_pin:rotate supervisor=" + sup_ + " mode=self");
  EXPECT_EQ(Approvals().back().resource, "POST /v1/auth/supervisor-pin");
  // The old PIN stops working at once for approvals as well, since both uses read the same stored
  // hash.
  EXPECT_EQ(Verify(R"({"pin":"246810"})").status, 403);
  EXPECT_EQ(Verify(R"({"pin":"222222"})").status, 200);

  EXPECT_EQ(own(sup_, R"({"current_pin":"222222"})").body, "{\"ok\":true}\n");
  // A supervisor without a PIN is refused, and each refusal counts.
  std::string nopin = Add("nopin@example.com", {"owner"}, {}, {});
  // The permission "owner" makes this user a supervisor, so the refusal comes from the PIN
  // comparison and is counted, not from the access check.
  for (int i = 0; i < 10; i++) EXPECT_EQ(Field(own(nopin, R"({"current_pin":"222222"})").body, "code"), "SUPERVISOR_PIN_DENIED");
  Reply locked = own(nopin, R"({"current_pin":"222222"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(own(sup_, R"({"current_pin":"222222"})").status, 200);  // a key per supervisor
  // A caller who is no supervisor is turned away before any PIN is compared, even with a PIN that
  // is valid for someone else.
  EXPECT_EQ(own(gated_, R"({"current_pin":"222222"})").status, 403);
}

// The approval key's seed: the primary API token, else the store's internal
// one, else the configured secret, else a random one made at start.
TEST(ApprovalKey, NeverAConstant) {
  // Each call builds a whole handler of its own and lets it go again, so two calls behave like two
  // separate starts of the process.
  auto key = [](std::string primary, std::string internal, std::string secret) {
    auto f = std::make_unique<APIFixture>();
    f->store->SetAPIToken(internal);
    f->options.supervisor_approval_secret = secret;
    f->Build(primary, "");
    return f->handler->supervisor().supervisorApprovalSecret();
  };
  std::string random1 = key("", "", ""), random2 = key("", "", "");
  EXPECT_EQ(random1.size(), 32u);
  EXPECT_EQ(random2.size(), 32u);
  // With nothing configured each start draws its own seed, so an approval from an earlier start
  // does not validate.
  EXPECT_NE(random1, random2);  // tokens end with the process
  // Blanks around the configured secret are ignored, so a stray space does not change the key.
  EXPECT_EQ(key("", "", " s3cret "), key("", "", "s3cret"));
  EXPECT_EQ(key("", "", "s3cret"), users::supervisorApprovalKey("s3cret"));
  // The configured secret is set here as well and must lose to the store's token; on the next line
  // the primary token wins over both.
  EXPECT_EQ(key("", "internal", "s3cret"), users::supervisorApprovalKey("internal"));
  EXPECT_EQ(key("primary", "internal", "s3cret"), users::supervisorApprovalKey("primary"));
}

TEST(SupervisorJSON, CodedErrorEscapes) {
  core::http::testing::ResponseRecorder w;
  sendCoordinatorJSONError(w, 418, "a <b> & c", "X_Y");
  EXPECT_EQ(w.code, 418);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"code\":\"X_Y\",\"error\":\"a \\u003cb\\u003e \\u0026 c\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
}

TEST(SupervisorRequest, PINAndResourceFromRequests) {
  auto r = APIFixture::Req("PUT", "/v1/a%20b?x=1", R"({"pin":" 123456 ","other":1})");
  // The resource is the method and the decoded path without the query: "%20" becomes a blank and
  // "?x=1" is gone. An approval must be issued for this very text.
  EXPECT_EQ(approvalResourceForRequest(r), "PUT /v1/a b");
  r.header.Set("X-Velnor-Supervisor-Pin", " 654321 ");
  EXPECT_EQ(supervisorPINFromRequest(r), "654321");
  // With both headers present, X-Supervisor-Pin wins over the longer name.
  r.header.Set("X-Supervisor-Pin", "111111");
  EXPECT_EQ(supervisorPINFromRequest(r), "111111");
  EXPECT_EQ(sshPreflightPINFromBody(r, 32768).pin, "123456");
  // Looking for the PIN must not use up the body: the handler that runs next has to read the same
  // bytes. The same holds below for a body that is not JSON.
  auto rest = core::http::ReadAll(r.body.get());
  EXPECT_EQ(*rest, R"({"pin":" 123456 ","other":1})");
  auto bad = APIFixture::Req("POST", "/x", "not json");
  EXPECT_EQ(sshPreflightPINFromBody(bad, 32768).pin, "");
  EXPECT_EQ(*core::http::ReadAll(bad.body.get()), "not json");
}

// ------------------------------------------------------------- start-up

std::vector<std::string> RolesOf(UserStoreAdapter& s, std::string_view email) {
  auto u = s.GetUserByEmail(email);
  // An unknown user and a user without roles both give an empty list.
  return u ? std::vector<std::string>(u->role_ids.begin(), u->role_ids.end()) : std::vector<std::string>{};
}

// Only builds the value; nothing is stored. pin_hash has to be a finished hash, since it is copied
// as it is.
types::User Seed(std::string email, Strings perms = {}, Strings roles = {}, bool disabled = false,
                 std::string pin_hash = "") {
  types::User u;
  u.email = std::move(email);
  u.name = "N";
  u.password = Hash("password1");
  u.permissions = perms;
  u.role_ids = roles;
  u.disabled = disabled;
  u.supervisor_pin_hash = std::move(pin_hash);
  return u;
}

TEST(BootstrapTest, InvariantRepairAtStart) {
  // Each case seeds users, starts the handler, and then compares the log and the store.
  struct Case {
    std::string name;
    std::vector<types::User> users;
    std::string event;   // logged by the bootstrap
    std::string reason;  // "" when the check then holds
    std::function<void(UserStoreAdapter&)> check;
  };
  // Together the cases cover nobody to promote, the choice of an enabled Admin over an earlier
  // plain user, the fallback to the first disabled user, a missing PIN filled in, and a state that
  // needs no repair.
  std::vector<Case> cases = {
      {"no users", {}, "supervisor_self_check_failed", "SUPERVISOR_USER_MISSING", nullptr},
      {"an Admin is promoted",
       {Seed("a@example.com"), Seed("b@example.com", {}, {"admin", "custom"})},
       "supervisor_bootstrap_promoted",
       "",
       [](UserStoreAdapter& s) {
         std::string admin, sup;
         auto roles = s.ListRoles();
         for (const auto& r : *roles) {
           if (r.name == "Admin") admin = r.id;
           if (r.name == "Supervisor") sup = r.id;
         }
         // "admin" was stored as a name and comes back as the role's id, the Supervisor id is
         // added, and "custom", which names no role, survives.
         std::vector<std::string> want = {admin, sup, "custom"};
         std::sort(want.begin(), want.end());  // links read back by id
         EXPECT_EQ(RolesOf(s, "b@example.com"), want);
         EXPECT_TRUE(RolesOf(s, "a@example.com").empty());
         EXPECT_FALSE(s.GetUserByEmail("b@example.com")->supervisor_pin_hash.empty());
       }},
      {"only disabled users",
       {Seed("c@example.com", {}, {}, true), Seed("d@example.com", {}, {}, true)},
       "supervisor_bootstrap_promoted",
       "",
       [](UserStoreAdapter& s) {
         auto c = s.GetUserByEmail("c@example.com");
         EXPECT_TRUE(c->disabled);
         EXPECT_FALSE(c->supervisor_pin_hash.empty());
         EXPECT_TRUE(s.GetUserByEmail("d@example.com")->supervisor_pin_hash.empty());
       }},
      {"the first supervisor gets a PIN",
       {Seed("e@example.com", {"*"}), Seed("f@example.com", {"supervisor"}, {}, false, Hash("111111"))},
       "supervisor_pin_backfilled",
       "",
       [](UserStoreAdapter& s) { EXPECT_FALSE(s.GetUserByEmail("e@example.com")->supervisor_pin_hash.empty()); }},
      {"a disabled first supervisor with a PIN holds",
       {Seed("g@example.com", {"owner"}, {}, true, Hash("111111"))},
       "supervisor_self_check_ok",
       "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIFixture f;
    UserStoreAdapter s(f.store);
    // The users must exist before Build, because the bootstrap runs inside it.
    for (const auto& u : c.users) ASSERT_TRUE(s.CreateUser(u));
    f.Build();
    EXPECT_FALSE(store::testing::LinesWith(f.sink, c.event).empty());
    auto failed = store::testing::LinesWith(f.sink, "supervisor_self_check_failed");
    if (c.reason.empty()) {
      EXPECT_TRUE(failed.empty());
      EXPECT_TRUE(f.handler->supervisor().checkSupervisorInvariant().ok);
    } else {
      // Exactly one line: a start that cannot be repaired must not report the same failure twice.
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].find("\"reason\":\"" + c.reason + "\""), std::string::npos) << failed[0];
    }
    if (c.check) c.check(s);
    // Neither a PIN hash nor the bootstrap PIN is ever logged.
    auto users = s.ListUsers();
    for (const auto& u : *users) {
      // An empty hash would be found at the start of every log line and fail the check below.
      if (u.supervisor_pin_hash.empty()) continue;
      for (const auto& line : f.sink.Lines()) EXPECT_EQ(line.find(u.supervisor_pin_hash), std::string::npos);
    }
    for (const auto& line : f.sink.Lines()) EXPECT_EQ(line.find("\"pin\""), std::string::npos) << line;
  }
}

TEST(BootstrapTest, BuiltInRolesAreCreatedOrUpgraded) {
  APIFixture f;
  UserStoreAdapter s(f.store);
  // Three entries here and three for each of the eleven names in the loop make 36 permissions,
  // fewer than the 39 the Admin role has after the start.
  Strings second = {"roles:read", "users:read", "read"};
  for (std::string r : {"nodes", "teams", "resources", "network-resources", "ingress", "acls", "firewall", "relays",
                        "waf", "notifications", "system"}) {
    for (std::string v : {":delete", ":write", ":read"}) second.push_back(r + v);
  }
  types::Role admin;
  // Lower case with blanks around it, so the start must recognise the role by its normalised name
  // and not add a second Admin.
  admin.name = " admin ";
  admin.permissions = second;
  ASSERT_TRUE(s.CreateRole(admin));
  types::Role auditor;
  auditor.name = "Auditor";
  auditor.permissions = Strings{"read", "custom:read"};
  ASSERT_TRUE(s.CreateRole(auditor));
  f.Build();
  std::map<std::string, types::Role> by_name;
  auto roles = s.ListRoles();
  for (const auto& r : *roles) by_name[r.name] = r;
  // Admin, Auditor and the newly created Supervisor. Checked before the lookups below, because
  // by_name[...] would silently add an empty role for a missing name.
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["Admin"].permissions.size(), 39u);
  EXPECT_EQ(by_name["Supervisor"].permissions.size(), 46u);
  // A role of the same name as a built-in one but with permissions of its own is left alone, and
  // the log says so once.
  EXPECT_EQ(by_name["Auditor"].permissions.size(), 2u);
  EXPECT_EQ(store::testing::LinesWith(f.sink, "default_role_preserved").size(), 1u);
}

TEST(BootstrapTest, Repair) {
  APIFixture f;
  UserStoreAdapter s(f.store);
  // Disabled from the beginning. The bootstrap still promotes this user, as there is no other, and
  // the repair must not enable the account.
  ASSERT_TRUE(s.CreateUser(Seed("ops@example.com", {}, {}, true)));
  f.Build();
  SupervisorService& sup = f.handler->supervisor();
  // Takes the role away after a successful start, so that the repair has both a role to create and
  // a user to give it to.
  ASSERT_TRUE(s.DeleteRole(sup.findRoleByName("Supervisor")->id));
  EXPECT_EQ(sup.checkSupervisorInvariant().code, "SUPERVISOR_ROLE_MISSING");

  // The address is matched without regard to case or surrounding blanks.
  auto fixed = sup.RepairSupervisor(" OPS@example.com ");
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_TRUE(fixed->created_role);
  EXPECT_EQ(fixed->user_email, "ops@example.com");
  EXPECT_TRUE(users::validCoordinatorSupervisorPIN(fixed->plaintext_pin));
  EXPECT_EQ(fixed->supervisor_id, sup.findRoleByName("Supervisor")->id);
  EXPECT_EQ(fixed->regenerated_at, f.clock.Now().UTC().FormatRFC3339());
  EXPECT_TRUE(sup.checkSupervisorInvariant().ok);
  EXPECT_TRUE(s.GetUserByEmail("ops@example.com")->disabled);
  // The plaintext PIN is handed to the caller of the repair and to nobody else; it must not show
  // up in the log.
  for (const auto& line : f.sink.Lines()) EXPECT_EQ(line.find(fixed->plaintext_pin), std::string::npos);
  EXPECT_EQ(store::testing::LinesWith(f.sink, "supervisor_repair_applied").size(), 1u);

  auto missing = sup.RepairSupervisor("nobody@example.com");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrSupervisorRepairUserNotFound));
}

// A store that refuses every PIN write.
class NoPINWrites : public UserStoreAdapter {
 public:
  using UserStoreAdapter::UserStoreAdapter;
  // Reports failure the way the store does, with an empty result. Everything else still goes to
  // the real store, so roles and users can be read as usual.
  std::optional<types::User> SetSupervisorPIN(std::string_view, std::string_view, Time,
                                              const std::vector<std::string>*) override {
    return std::nullopt;
  }
};

TEST(BootstrapTest, AFailedPINWriteChangesNothing) {
  APIFixture f;
  UserStoreAdapter s(f.store);
  f.Build();  // the built-in roles, before there is anyone to promote
  // Added after Build, so the fixture's own bootstrap did not promote this user and the service
  // below finds someone to pick.
  ASSERT_TRUE(s.CreateUser(Seed("ops@example.com")));
  std::string id = s.GetUserByEmail("ops@example.com")->id;
  // A separate sink, so the lines counted below come from the second service and not from the
  // fixture's start.
  core::MemorySink sink;
  core::Logger log("coordinator", &sink, &f.clock);
  // Sets just the options that these two operations need here; the callbacks for comparing PINs,
  // delaying answers and resolving tokens stay empty.
  SupervisorOptions o;
  o.store = std::make_shared<NoPINWrites>(f.store);
  o.logger = &log;
  o.hash = [](std::string_view p) { return auth::HashPassword(p, 4); };
  o.clock = &f.clock;
  auto sup = std::make_shared<SupervisorService>(o);

  sup->initSupervisorBootstrap();
  EXPECT_EQ(store::testing::LinesWith(sink, "supervisor_pin_update_failed").size(), 1u);
  // The warning about a new PIN must not appear when the PIN was not stored.
  EXPECT_TRUE(store::testing::LinesWith(sink, "supervisor_bootstrap_pin_created").empty());
  auto failed = store::testing::LinesWith(sink, "supervisor_self_check_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The bootstrap had the promoted user in memory, but the check after it reads the store, where
  // there is still no supervisor.
  EXPECT_NE(failed[0].find("SUPERVISOR_USER_MISSING"), std::string::npos) << failed[0];

  auto repaired = sup->RepairSupervisor("ops@example.com");
  ASSERT_FALSE(repaired);
  EXPECT_TRUE(Is(repaired.error(), ErrSupervisorRepairPersistFailed));
  // The error names the user, so an operator can tell which account the failed repair was about.
  EXPECT_NE(repaired.error().message().find("(user_id=" + id + ")"), std::string::npos);
  // Read through the working adapter. Hash and roles are both still empty, which shows that the
  // promotion is not stored without the PIN.
  auto after = s.GetUser(id);
  EXPECT_TRUE(after->supervisor_pin_hash.empty());
  EXPECT_TRUE(after->role_ids.empty());
}

}  // namespace
}  // namespace velnor::api
