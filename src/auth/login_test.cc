// Login, session, session-versions and logout, driven through the handlers
// with a fake clock, an inline hashing pool and delays that the test fires.
#include <gtest/gtest.h>

#include <deque>

#include "auth/handlers.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/service.h"
#include "base/json.h"
#include "core/http_testing.h"
#include "core/log.h"

namespace velnor::auth {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// Stands in for the hashing pool and runs each task inside Submit, so a password check has
// finished by the time the handler returns. Two flags change that: full refuses the task, and hold
// queues it until RunHeld.
class InlineRunner : public TaskRunner {
 public:
  bool Submit(std::function<void()> task) override {
    // Counted before the full check, so submitted is the number of checks asked for, refused ones
    // included. Tests read it to prove that an attempt never reached the pool.
    submitted++;
    if (full) return false;
    if (hold) {
      held.push_back(std::move(task));
    } else {
      task();
    }
    return true;
  }
  // Runs the tasks kept while hold was set.
  void RunHeld() {
    // Cleared before the loop so that a task which submits another runs it inline. With hold still
    // set, the push_back would grow held while the loop is iterating over it.
    hold = false;
    for (auto& t : held) t();
    held.clear();
  }
  int submitted = 0;
  bool full = false;
  bool hold = false;  // keep tasks for RunHeld, as a busy pool would
  std::vector<std::function<void()>> held;
};

// Passes each call to a real core logger that writes to a memory sink, so tests see the lines as
// they are formatted for output, default fields included.
class TestLog : public Logger {
 public:
  TestLog() : inner_("coordinator", &sink_) {}
  void Error(std::string_view e, core::LogFields f) override { inner_.Error(e, f); }
  void Info(std::string_view e, core::LogFields f) override { inner_.Info(e, f); }
  void Warn(std::string_view e, core::LogFields f) override { inner_.Warn(e, f); }
  std::vector<json::Value> Lines() {
    std::vector<json::Value> out;
    // Parse is dereferenced unchecked, so this relies on every logged line being valid JSON.
    for (const auto& l : sink_.Lines()) out.push_back(*json::Parse(l));
    return out;
  }
  // Messages of the lines so far, then cleared.
  std::vector<std::string> TakeMessages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.emplace_back(l.as_object().at("msg").as_string());
    sink_.Clear();
    return out;
  }

 private:
  // Declared before inner_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the sink outlives the logger.
  core::MemorySink sink_;
  core::Logger inner_;
};

// A snapshot of one reply, taken by Fixture::From, that reads the same whether the handler
// answered directly or through a detached stream. It does not follow later changes; take a new one
// after firing a delay.
struct Answer {
  int status = 0;
  std::string body;
  core::http::Header header;
  bool detached = false;
  bool done = true;  // false while a delay is pending
};

// One service with all its collaborators replaced by state that the test can read. The service's
// callbacks capture this, so a Fixture must stay where it was built and not be copied or moved.
// Members that others point into come first: clock before throttle, and svc last so that it is
// released before what its callbacks use.
struct Fixture {
  FakeClock clock;
  // A throttle of its own instead of LoginThrottle::Default(), so failures counted in one test
  // cannot delay or lock logins in the next.
  LoginThrottle throttle{&clock};
  std::shared_ptr<InlineRunner> runner = std::make_shared<InlineRunner>();
  // Every delay ever scheduled, with its callback. Entries are not removed after firing, so Login
  // compares sizes to see whether its own request added one.
  std::vector<std::pair<Duration, std::function<void()>>> delays;
  std::shared_ptr<TestLog> log = std::make_shared<TestLog>();
  std::vector<AuthSecuritySignal> signals;
  std::vector<std::string> events;
  std::vector<std::string> reasons;
  std::map<std::string, User> users;  // by normalised e-mail
  std::shared_ptr<AuthService> svc;

  Fixture() {
    AuthServiceConfig cfg;
    cfg.api_token = "static";
    cfg.logger = log;
    cfg.clock = &clock;
    cfg.throttle = &throttle;
    cfg.hash_runner = runner;
    // Nothing fires on its own: the callback waits here until a test calls it, which lets a test
    // look at the answer while the delay is still pending.
    cfg.delay_scheduler = [this](Duration d, std::function<void()> fn) { delays.emplace_back(d, std::move(fn)); };
    cfg.metrics_recorder = [this](std::string_view r) { reasons.emplace_back(r); };
    cfg.user_scopes_func = [](const User& u) { return u.permissions; };
    svc = *NewAuthService(std::move(cfg));
    svc->get_user = [this](std::string_view email) -> std::optional<User> {
      // Looks up under the same normalised key that AddUser stores, so spaces and letter case in
      // the typed e-mail make no difference.
      auto it = users.find(NormalizeEmail(email));
      if (it == users.end()) return std::nullopt;
      return it->second;
    };
    svc->get_user_by_id = [this](std::string_view id) -> std::optional<User> {
      // The map is keyed by e-mail, so finding an id takes a scan.
      for (auto& [e, u] : users) {
        if (u.id == id) return u;
      }
      return std::nullopt;
    };
    svc->set_user_last_login = [this](std::string_view id, Time t) -> std::optional<User> {
      for (auto& [e, u] : users) {
        if (u.id == id) {
          // Changes the stored user and returns a copy of the changed one; the login test expects
          // the new last_login in the answer.
          u.last_login = t;
          return u;
        }
      }
      return std::nullopt;
    };
    svc->auth_security_signal = [this](const AuthSecuritySignal& s) { signals.push_back(s); };
    svc->add_event = [this](std::string_view type, std::string_view, std::string_view, std::string_view,
                            std::string_view detail) { events.push_back(std::string(type) + ": " + std::string(detail)); };
    // A low cost keeps the tests quick; the check reads the cost from the hash.
    AddUser("user-1", "Admin@Example.com", "correct horse", {"admin"});
  }

  void AddUser(const std::string& id, const std::string& email, const std::string& password, Scopes perms,
               bool disabled = false) {
    User u;
    u.id = id;
    u.email = email;
    u.name = "Name " + id;
    u.password = *HashPassword(password, 4);
    u.permissions = std::move(perms);
    u.disabled = disabled;
    users[NormalizeEmail(email)] = u;
  }

  static Answer From(ResponseRecorder& w) {
    Answer a;
    // A stream exists once the handler has detached the answer from the request. Status, body and
    // headers are then read from the stream, and the answer is complete only when the stream is
    // closed.
    if (auto s = w.stream()) {
      a.detached = true;
      a.done = s->Closed();
      a.status = s->status();
      a.body = s->data();
      a.header = s->header();
    } else {
      a.status = w.code;
      a.body = w.body;
      a.header = w.sent_header;
    }
    return a;
  }

  // The peer carries a port, as a real connection does. Tests change the port between attempts to
  // show that limits follow the address alone.
  core::http::Request LoginRequest(const std::string& body, const std::string& peer = "198.51.100.7:4000") {
    auto r = NewRequest("POST", "/v1/auth/login", body);
    r.remote_addr = peer;
    r.header.Set("User-Agent", "test-agent");
    return r;
  }

  // Logs in; fires a pending delay at once (after checking it), as the
  // timer would.
  Answer Login(const std::string& email, const std::string& password, const std::string& peer = "198.51.100.7:4000",
               Duration* delay = nullptr) {
    std::string body;
    json::Writer jw(&body);
    jw.BeginObject();
    json::WriteMember(jw, "email", email);
    json::WriteMember(jw, "password", password);
    jw.EndObject();
    auto r = LoginRequest(body, peer);
    auto w = std::make_shared<ResponseRecorder>();
    // Remembered because delays keeps its old entries: only growth past this size means that this
    // request was delayed.
    size_t before = delays.size();
    svc->handlers().HandleLogin(*w, r);
    // Zeroed first, so a caller sees Duration() both for an attempt admitted at once and for one
    // refused without waiting.
    if (delay) *delay = Duration();
    if (delays.size() > before) {
      // The answer must still be open here; a reply sent before the delay fires would make the
      // delay worthless against guessing.
      EXPECT_FALSE(From(*w).done);
      if (delay) *delay = delays.back().first;
      delays.back().second();
    }
    return From(*w);
  }
};

// Gives an empty string for a missing key as well as for a value that is not a string, so
// comparing with "" cannot tell these apart.
std::string Text(const json::Value& v, const char* key) {
  const auto& o = v.as_object();
  auto it = o.find(key);
  return it == o.end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

TEST(LoginTest, SuccessSessionAndLogout) {
  Fixture f;
  Answer a = f.Login("  admin@example.COM ", "correct horse");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.detached);  // the password was checked off the request thread
  auto v = *json::Parse(a.body);
  std::string token = Text(v, "token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(Text(v, "expires_at"), f.clock.Now().Add(kSessionTTL).FormatRFC3339Nano());
  const auto& user = v.as_object().at("user").as_object();
  EXPECT_EQ(user.at("id").as_string(), "user-1");
  EXPECT_EQ(user.at("display_name").as_string(), "Name user-1");
  EXPECT_TRUE(user.at("role_ids").as_array().empty());
  // AddUser sets no rotation time, and the unset time is written out as this text instead of being
  // left out.
  EXPECT_EQ(user.at("supervisor_pin_rotated_at").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(user.at("last_login").as_string(), f.clock.Now().FormatRFC3339Nano());
  EXPECT_FALSE(user.contains("password"));
  EXPECT_EQ(v.as_object().at("scopes").as_array().size(), 1u);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  // rfind with position 0 can match only at the start, so this is a prefix test; the expiry date
  // after it is left unchecked.
  EXPECT_EQ(a.header.Get("Set-Cookie").rfind("velnor_session=" + token + "; Path=/; Expires=", 0), 0u);
  auto msgs = f.log->TakeMessages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "login_success"), msgs.end());

  // The session answer carries the CSRF token that unsafe cookie requests
  // must send.
  auto sr = NewRequest("GET", "/v1/auth/session");
  sr.header.Set("Cookie", "velnor_session=" + token);
  ResponseRecorder sw;
  f.svc->handlers().HandleSession(sw, sr);
  ASSERT_EQ(sw.code, 200);
  auto sv = *json::Parse(sw.body);
  // The request came with a cookie, yet the expected token is computed from the "Bearer " form:
  // the CSRF token depends on the session token, not on how it was sent.
  EXPECT_EQ(Text(sv, "csrf_token"), f.svc->sessions()->CSRFTokenFor("Bearer " + token));
  EXPECT_EQ(sv.as_object().at("user").as_object().at("email").as_string(), "Admin@Example.com");

  ResponseRecorder vw;
  auto vr = NewRequest("GET", "/v1/auth/session-versions");
  f.svc->handlers().HandleSessionVersions(vw, vr);
  EXPECT_EQ(vw.body.rfind("{\"user-1\":", 0), 0u) << vw.body;
  ResponseRecorder vp;
  auto vpr = NewRequest("POST", "/v1/auth/session-versions");
  f.svc->handlers().HandleSessionVersions(vp, vpr);
  EXPECT_EQ(vp.code, 405);

  // Logout with the cookie clears it; a second logout finds nothing.
  auto lr = NewRequest("POST", "/v1/auth/logout");
  lr.header.Set("Cookie", "velnor_session=" + token);
  ResponseRecorder lw;
  f.svc->handlers().HandleLogout(lw, lr);
  EXPECT_EQ(lw.code, 204);
  EXPECT_EQ(lw.sent_header.Get("Set-Cookie").rfind("velnor_session=; Path=/", 0), 0u);
  ResponseRecorder lw2;
  // Sends the same request again. Its cookie names a session that the first logout ended, hence
  // 401 with an empty body.
  f.svc->handlers().HandleLogout(lw2, lr);
  EXPECT_EQ(lw2.code, 401);
  EXPECT_EQ(lw2.body, "");
  ResponseRecorder sw2;
  // Replays the earlier session request to show that logout ended the session on the server and
  // did not merely clear the browser's cookie.
  f.svc->handlers().HandleSession(sw2, sr);
  EXPECT_EQ(sw2.code, 401);
}

TEST(LoginTest, BearerLogoutLeavesCookiesAlone) {
  Fixture f;
  std::string token = Text(*json::Parse(f.Login("admin@example.com", "correct horse").body), "token");
  auto lr = NewRequest("POST", "/v1/auth/logout");
  lr.header.Set("Authorization", "Bearer " + token);
  ResponseRecorder lw;
  f.svc->handlers().HandleLogout(lw, lr);
  EXPECT_EQ(lw.code, 204);
  EXPECT_FALSE(lw.sent_header.Has("Set-Cookie"));
}

TEST(LoginTest, RefusedInputs) {
  Fixture f;
  // The first five bodies are refused before any password check: empty, wrongly typed, 2 MiB long
  // though well formed, an e-mail without an at sign, and an empty password. The sixth carries an
  // unknown field, which is tolerated, and fails only because the user does not exist.
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"", 400, "invalid json"},
      {"{\"email\": 5, \"password\": \"x\"}", 400, "invalid json"},
      {"{\"email\": \"a@b\", \"password\": \"" + std::string(2 << 20, 'x') + "\"}", 400, "invalid json"},
      {"{\"email\": \"nobody\", \"password\": \"x\"}", 400, "invalid credentials"},
      {"{\"email\": \"a@b\", \"password\": \"\"}", 400, "invalid credentials"},
      {"{\"email\": \"ghost@example.com\", \"password\": \"x\", \"extra\": 1}", 401, "invalid credentials"},
  };
  for (const auto& c : cases) {
    auto r = f.LoginRequest(c.body, "203.0.113.1:1");
    ResponseRecorder w;
    f.svc->handlers().HandleLogin(w, r);
    Answer a = Fixture::From(w);
    // Cut to 60 characters so that a failure of the 2 MiB case does not print the whole body.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.body, std::string("{\"error\":\"") + c.error + "\"}\n");
  }
  auto get = NewRequest("GET", "/v1/auth/login");
  ResponseRecorder gw;
  f.svc->handlers().HandleLogin(gw, get);
  EXPECT_EQ(gw.code, 405);
  // An unknown e-mail costs a password check like a known one.
  EXPECT_EQ(f.runner->submitted, 1);
}

TEST(LoginTest, FailuresSignalAndWriteSecurityEvents) {
  Fixture f;
  // The password is right, so only the disabled flag can cause the refusal. It is reported as
  // user_not_found with no user id, just like an account that does not exist.
  f.AddUser("user-2", "off@example.com", "pw-pw-pw", {"admin"}, /*disabled=*/true);
  Answer disabled = f.Login("off@example.com", "pw-pw-pw", "198.51.100.1:1");
  EXPECT_EQ(disabled.status, 401);
  ASSERT_EQ(f.signals.size(), 1u);
  EXPECT_EQ(f.signals[0].kind, "login_failure");
  EXPECT_EQ(f.signals[0].user_id, "");
  EXPECT_EQ(f.signals[0].client_ip, "198.51.100.1");
  EXPECT_EQ(f.reasons, (std::vector<std::string>{"user_not_found"}));

  // A password longer than bcrypt reads is refused, not cut to 72 bytes.
  f.AddUser("user-3", "long@example.com", std::string(72, 'p'), {"admin"});
  // 77 bytes whose first 72 are exactly the stored password. bcrypt ignores what follows byte 72,
  // so without a length check this login would succeed.
  Answer longer = f.Login("long@example.com", std::string(72, 'p') + "extra", "198.51.100.2:1");
  EXPECT_EQ(longer.status, 401);
  EXPECT_EQ(f.reasons.back(), "invalid_password");
  EXPECT_EQ(f.signals.back().user_id, "user-3");
  EXPECT_EQ(f.Login("long@example.com", std::string(72, 'p'), "198.51.100.2:1").status, 200);

  // Client text cannot add fields or a second address to the line that
  // fail2ban reads.
  f.log->TakeMessages();
  // The e-mail tries to smuggle in an ip field. The space becomes %20 and the equals sign %3D, so
  // the text stays one value and the real address is the only ip in the line.
  Answer evil = f.Login("x@y ip=203.0.113.5", "wrong", "198.51.100.3:1");
  EXPECT_EQ(evil.status, 401);
  std::string line;
  for (const auto& l : f.log->Lines()) {
    std::string msg(l.as_object().at("msg").as_string());
    if (msg.rfind("security_event ", 0) == 0) {
      line = msg;
      EXPECT_EQ(l.as_object().at("level").as_string(), "warn");
    }
  }
  EXPECT_EQ(line,
            "security_event event=auth_failure ip=198.51.100.3 user=x@y%20ip%3D203.0.113.5 reason=user_not_found "
            "component=coordinator");
}

// Follows one address failing on one e-mail. Attempts 1 and 2 pass at once, the third waits 1
// second and the fourth 2; the fourth failure locks the pair, so the fifth gets 429 with no delay
// scheduled and no task submitted.
TEST(LoginTest, ThrottleDelaysThenLocks) {
  Fixture f;
  std::vector<Duration> delays;
  std::vector<int> statuses;
  for (int i = 0; i < 5; i++) {
    Duration d;
    // The fifth is refused even with the right password, unchecked.
    statuses.push_back(f.Login("admin@example.com", i == 4 ? "correct horse" : "bad", "198.51.100.7:1", &d).status);
    delays.push_back(d);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 429}));
  EXPECT_EQ(delays, (std::vector<Duration>{Duration(), Duration(), Duration::Seconds(1), Duration::Seconds(2),
                                           Duration()}));
  EXPECT_EQ(f.runner->submitted, 4);
  auto lines = f.log->Lines();
  std::vector<std::string> delay_texts;
  for (const auto& l : lines) {
    if (l.as_object().at("msg").as_string() == "login_progressive_delay") delay_texts.push_back(Text(l, "delay"));
  }
  EXPECT_EQ(delay_texts, (std::vector<std::string>{"1s", "2s"}));

  // The lock holds for the guessing address in every letter case of the
  // e-mail, and attempts against it do not count; the owner on another
  // address only waits the e-mail's short delay.
  EXPECT_EQ(f.Login("ADMIN@example.com", "correct horse", "198.51.100.7:2").status, 429);
  EXPECT_EQ(f.Login(" admin@EXAMPLE.com", "correct horse", "198.51.100.7:3").status, 429);
  // One second past the lock. The e-mail's four failures are then older than the quiet time as
  // well, so this login is not even delayed.
  f.clock.Advance(LoginThrottle::kLockout + Duration::Seconds(1));
  EXPECT_EQ(f.Login("admin@example.com", "correct horse", "198.51.100.7:1").status, 200);
}

TEST(LoginTest, TheOwnerElsewhereOnlyWaits) {
  Fixture f;
  for (int i = 0; i < 4; i++) EXPECT_EQ(f.Login("admin@example.com", "bad", "198.51.100.7:1").status, 401);
  EXPECT_EQ(f.Login("admin@example.com", "correct horse", "198.51.100.7:2").status, 429);
  Duration d;
  EXPECT_EQ(f.Login("admin@example.com", "correct horse", "203.0.113.8:1", &d).status, 200);
  // The e-mail holds four failures, so this is its fifth attempt and waits the longest delay, 2
  // seconds. The lock belongs to the other address's pair and does not apply here.
  EXPECT_EQ(d, LoginThrottle::kMaxDelay);
}

// Failures from other addresses never lock the owner out, however many
// addresses fail; those addresses are locked on the e-mail themselves.
TEST(LoginTest, OthersFailuresNeverLockTheOwnerOut) {
  Fixture f;
  // Four failures from each of four addresses put 16 on the e-mail and lock each pair, while each
  // address stays well under its own limit of 20.
  for (int a = 1; a <= 4; a++) {
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(f.Login("admin@example.com", "bad", "203.0.113." + std::to_string(a) + ":1").status, 401) << a;
    }
  }
  Duration d;
  Answer owner = f.Login("admin@example.com", "correct horse", "198.51.100.7:1", &d);
  EXPECT_EQ(owner.status, 200) << owner.body;
  EXPECT_LE(d, LoginThrottle::kMaxDelay);
  for (int a = 1; a <= 4; a++) {
    // The owner's success cleared the e-mail's failures but not the locks on the other pairs, so
    // even the right password is refused from these addresses.
    EXPECT_EQ(f.Login("admin@example.com", "correct horse", "203.0.113." + std::to_string(a) + ":2").status, 429);
  }
}

// Failures count against the e-mail that failed from the address that
// failed, never against its neighbours behind one address, and right
// passwords never count.
TEST(LoginTest, ThrottleCountsPerEmail) {
  FakeClock clock;
  LoginThrottle t(&clock);
  const std::string here = "198.51.100.7";
  // Settles only what Begin allowed. A refused attempt took no place, so settling it would give
  // back a place held by another attempt.
  auto attempt = [&](std::string_view email, LoginOutcome outcome, const std::string& from = "198.51.100.7") {
    LoginDecision d = t.Begin(email, from);
    if (d.allowed) t.Settle(email, from, outcome);
    return d;
  };
  for (int i = 0; i < 3; i++) EXPECT_TRUE(attempt("a@x", LoginOutcome::kFailed).allowed);
  EXPECT_EQ(attempt("b@x", LoginOutcome::kSucceeded).delay, Duration());
  EXPECT_EQ(attempt("a@x", LoginOutcome::kFailed).delay, Duration::Seconds(2));
  EXPECT_TRUE(t.Begin("A@X", here).locked);
  // The clock has not moved since the lock was set, so the whole 15 minutes remain.
  EXPECT_EQ(t.Begin(" a@x", here).delay, LoginThrottle::kLockout);
  // Elsewhere the e-mail is only slowed.
  LoginDecision elsewhere = attempt("a@x", LoginOutcome::kSucceeded, "203.0.113.1");
  EXPECT_TRUE(elsewhere.allowed);
  // Four failures on the e-mail make this its fifth attempt, hence 2 seconds. Its success then
  // clears the e-mail's count.
  EXPECT_EQ(elsewhere.delay, Duration::Seconds(2));
  EXPECT_TRUE(attempt("b@x", LoginOutcome::kFailed).allowed);
  for (int i = 0; i < 20; i++) {
    LoginDecision d = attempt("c@x", LoginOutcome::kSucceeded);
    ASSERT_TRUE(d.allowed);
    EXPECT_EQ(d.delay, Duration());
  }
  // A success clears the failures; sixteen quiet minutes do too.
  attempt("d@x", LoginOutcome::kFailed);
  attempt("d@x", LoginOutcome::kFailed);
  // The delay is decided in Begin, before the outcome is known: two failures make this the third
  // attempt, so it waits 1 second although it succeeds. The next attempt starts from zero.
  EXPECT_EQ(attempt("d@x", LoginOutcome::kSucceeded).delay, Duration::Seconds(1));
  EXPECT_EQ(attempt("d@x", LoginOutcome::kFailed).delay, Duration());
  attempt("d@x", LoginOutcome::kFailed);
  // d@x has two failures again, so a third attempt now would wait 1 second. After 16 minutes, more
  // than the 15 of quiet time, the entry counts as fresh and the delay is zero.
  clock.Advance(Duration::Minutes(16));
  EXPECT_EQ(attempt("d@x", LoginOutcome::kFailed).delay, Duration());
}

// An attempt holds its place until its outcome is known: parallel guesses
// are admitted no faster than serial ones.
TEST(LoginTest, ThrottleCountsAttemptsInProgress) {
  FakeClock clock;
  LoginThrottle t(&clock);
  const std::string from = "198.51.100.7";
  std::vector<Duration> delays;
  // Nothing is settled here, so the counts rise through in_progress alone and give the same delays
  // as four serial failures.
  for (int i = 0; i < 4; i++) {
    LoginDecision d = t.Begin("p@x", from);
    ASSERT_TRUE(d.allowed);
    delays.push_back(d.delay);
  }
  EXPECT_EQ(delays, (std::vector<Duration>{Duration(), Duration(), Duration::Seconds(1), Duration::Seconds(2)}));
  // Zero failures plus four in progress plus this one makes 5, over the limit of 4.
  LoginDecision busy = t.Begin("p@x", from);
  EXPECT_FALSE(busy.allowed);
  EXPECT_EQ(busy.delay, Duration());  // no lock: only the attempts in progress
  // Abandoning gives the place back without adding a failure, so exactly one more attempt fits.
  t.Settle("p@x", from, LoginOutcome::kAbandoned);
  EXPECT_TRUE(t.Begin("p@x", from).allowed);
  for (int i = 0; i < 4; i++) t.Settle("p@x", from, LoginOutcome::kFailed);
  EXPECT_EQ(t.Begin("p@x", from).delay, LoginThrottle::kLockout);
  EXPECT_TRUE(t.Begin("p@x", "203.0.113.1").allowed);
}

// One address trying a few passwords on many accounts is locked as an
// address; its neighbours' accounts stay open to other addresses.
TEST(LoginTest, ThrottleLocksAnAddressThatFailsOnManyAccounts) {
  FakeClock clock;
  LoginThrottle t(&clock);
  const std::string sprayer = "203.0.113.66";
  // Each e-mail is new, so no pair gets beyond one failure and only the address's count grows. The
  // twentieth attempt is still allowed, since 19 + 1 does not exceed 20; its failure sets the
  // lock.
  for (int i = 0; i < LoginThrottle::kAddressLockingFailure; i++) {
    std::string email = "user" + std::to_string(i) + "@x";
    ASSERT_TRUE(t.Begin(email, sprayer).allowed) << i;
    t.Settle(email, sprayer, LoginOutcome::kFailed);
  }
  LoginDecision next = t.Begin("someone@x", sprayer);
  EXPECT_FALSE(next.allowed);
  EXPECT_EQ(next.delay, LoginThrottle::kLockout);
  EXPECT_TRUE(t.Begin("someone@x", "198.51.100.7").allowed);
  // Successes on its own account in between clear nothing of the
  // address's count.
  clock.Advance(LoginThrottle::kLockout + Duration::Seconds(1));
  // Alternates a success on its own account with a failure on another. If a success cleared the
  // address's count, it would never pass 1 and the address could go on for ever.
  for (int i = 0; i < LoginThrottle::kAddressLockingFailure; i++) {
    ASSERT_TRUE(t.Begin("own@x", sprayer).allowed) << i;
    t.Settle("own@x", sprayer, LoginOutcome::kSucceeded);
    std::string email = "other" + std::to_string(i) + "@x";
    ASSERT_TRUE(t.Begin(email, sprayer).allowed) << i;
    t.Settle(email, sprayer, LoginOutcome::kFailed);
  }
  // own@x has no failures itself; the refusal comes from the address's lock.
  EXPECT_FALSE(t.Begin("own@x", sprayer).allowed);
}

TEST(LoginTest, ParallelGuessesAreCheckedAtMostFourTimes) {
  Fixture f;
  // Held tasks keep the attempts undecided, so all twelve requests arrive before any failure has
  // been counted. Only places in progress can stop the later ones.
  f.runner->hold = true;
  std::vector<std::shared_ptr<ResponseRecorder>> answers;
  for (int i = 0; i < 12; i++) {
    auto r = f.LoginRequest(R"({"email":"admin@example.com","password":"bad"})");
    answers.push_back(std::make_shared<ResponseRecorder>());
    f.svc->handlers().HandleLogin(*answers.back(), r);
  }
  // The third and fourth attempts are waiting on delays. Firing these while hold is still set
  // queues their checks beside the first two, so all four are pending together when RunHeld
  // starts.
  for (auto& [d, fn] : f.delays) fn();
  f.runner->RunHeld();
  int refused = 0, failed = 0;
  for (auto& w : answers) {
    Answer a = Fixture::From(*w);
    if (a.status == 429) refused++;
    if (a.status == 401) failed++;
  }
  EXPECT_EQ(failed, 4);
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(f.runner->submitted, 4);
  EXPECT_EQ(f.Login("admin@example.com", "correct horse").status, 429);  // four failures lock
}

TEST(LoginTest, ThrottleSweepsWhatCanNoLongerMatter) {
  FakeClock clock;
  LoginThrottle t(&clock);
  for (int i = 0; i < 1000; i++) {
    std::string e = "user" + std::to_string(i) + "@x";
    std::string from = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    t.Begin(e, from);
    t.Settle(e, from, LoginOutcome::kFailed);
  }
  for (int i = 0; i < 4; i++) {
    t.Begin("locked@x", "10.9.9.9");
    t.Settle("locked@x", "10.9.9.9", LoginOutcome::kFailed);
  }
  EXPECT_EQ(t.entries(), 3003u);  // each address, e-mail and pair
  clock.Advance(LoginThrottle::kLockout + Duration::Seconds(1));
  // Begin sweeps before it adds its own entries. All the older failures have passed the quiet time
  // and the lock has run out, so only the address, e-mail and pair of this attempt remain.
  t.Begin("z@x", "10.1.1.1");
  EXPECT_EQ(t.entries(), 3u);
}

TEST(LoginTest, SecondSessionOfAUser) {
  Fixture f;
  ASSERT_EQ(f.Login("admin@example.com", "correct horse", "10.0.0.5:1").status, 200);
  // From the same address the new login replaces the old session.
  ASSERT_EQ(f.Login("admin@example.com", "correct horse", "10.0.0.5:2").status, 200);
  Answer other = f.Login("admin@example.com", "correct horse", "198.51.100.9:1");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "{\"code\":\"ACTIVE_SESSION\",\"message\":\"another active session exists for this user\"}\n");
  EXPECT_FALSE(other.header.Has("Set-Cookie"));
  ASSERT_FALSE(f.signals.empty());
  EXPECT_EQ(f.signals.back().kind, "concurrent_login_blocked");
  // The stored spelling, not the lower-case text that the client typed.
  EXPECT_EQ(f.signals.back().email, "Admin@Example.com");
  // Exactly one event: neither the first login nor the replacement from the same address added
  // any.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0],
            "auth.concurrent_login_blocked: Valid credentials were presented while an admin session was already "
            "active from 198.51.100.9");
  EXPECT_EQ(f.reasons.back(), "active_session_exists");
}

TEST(LoginTest, FullHashingPoolAnswersBusy) {
  Fixture f;
  // Submit now returns false, so the password is never checked; the client is told to retry
  // instead of being told that its credentials are wrong.
  f.runner->full = true;
  Answer a = f.Login("admin@example.com", "correct horse");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header.Get("Retry-After"), "1");
}

TEST(LoginTest, DevBypassSession) {
  Fixture f;
  // The environment belongs to the whole process, so the variable must be unset again before
  // another test runs.
  setenv("VELNOR_DEV_AUTH_BYPASS", "true", 1);
  auto r = NewRequest("GET", "/v1/auth/session");
  r.remote_addr = "127.0.0.1:1";
  ResponseRecorder w;
  f.svc->handlers().HandleSession(w, r);
  ResponseRecorder lw;
  auto lr = NewRequest("POST", "/v1/auth/logout");
  lr.remote_addr = "127.0.0.1:1";
  f.svc->handlers().HandleLogout(lw, lr);
  // Done before the assertions: a failed ASSERT returns from the test at once and would otherwise
  // leave the bypass on for later tests.
  unsetenv("VELNOR_DEV_AUTH_BYPASS");
  ASSERT_EQ(w.code, 200);
  // Copied on purpose with auto: the parsed value is a temporary that ends with this statement,
  // and a reference into it would dangle.
  auto user = json::Parse(w.body)->as_object().at("user").as_object();
  EXPECT_EQ(user.at("id").as_string(), "dev-admin");
  EXPECT_EQ(user.at("role_ids").as_array().size(), 1u);
  EXPECT_TRUE(user.at("team_ids").as_array().empty());
  EXPECT_EQ(lw.code, 204);
}

TEST(AuthServiceTest, ConstructionAndCallbacks) {
  AuthServiceConfig cfg;
  // A negative lifetime is not kept; the service falls back to 24 hours. With no API token
  // configured there is no token_auth either, and the enrolment secret is a 64-character string.
  cfg.enroll_token_ttl = Duration::Seconds(-1);
  auto svc = *NewAuthService(cfg);
  EXPECT_EQ(svc->token_auth(), nullptr);
  EXPECT_EQ(svc->enroll_token_secret().size(), 64u);
  EXPECT_EQ(svc->enroll_token_ttl(), Duration::Hours(24));
  svc->get_user = [](std::string_view) { return std::optional<User>(); };
  svc->set_user_last_login = [](std::string_view, Time) { return std::optional<User>(); };
  svc->compute_user_scopes = [](const User&) { return Scopes{}; };
  // Only the first missing callback is named, so supplying get_user_by_id moves the message on to
  // get_node.
  EXPECT_EQ(svc->ValidateCallbacks().error().message(), "GetUserByIDFunc is required");
  svc->get_user_by_id = [](std::string_view) { return std::optional<User>(); };
  EXPECT_EQ(svc->ValidateCallbacks().error().message(), "GetNodeFunc is required");
  svc->get_node = [](std::string_view) { return false; };
  // Passes although add_event and auth_security_signal are unset, so those two are optional.
  EXPECT_TRUE(svc->ValidateCallbacks());

  AuthServiceConfig with_token;
  with_token.api_token = "primary";
  // A configured API token serves as the enrolment secret itself.
  EXPECT_EQ((*NewAuthService(with_token))->enroll_token_secret(), "primary");
}

}  // namespace
}  // namespace velnor::auth
