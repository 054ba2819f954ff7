/*
 * Runs requests through the WAF middleware around a recording inner handler and checks what comes
 * out: the answer, the log text, the counters, the forwarded blocks and bans, and whether the
 * inner handler was reached. Most tests build a Fixture, turn it into a handler and pass it a
 * request made by Req through Serve. The rule engine, metrics, pressure control, challenge
 * control, brute-force detector and credential check are process-wide. A test that replaces one of
 * these puts the usual state back before it ends, and counters are compared with a value read
 * beforehand.
 */
#include "waf/middleware.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/http_testing.h"
#include "waf/engine.h"
#include "waf/metrics.h"
#include "waf/request_classes.h"

namespace velnor::waf {
namespace {

using core::http::Request;
using core::http::ResponseWriter;
using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// The process-wide detector would count this binary's requests across
// tests (most come from one address), so every test starts with pressure
// that allows all; the challenge key comes from the environment, so no key
// file is written.
class QuietPressure : public PressureControl {
 public:
  // The value-initialised verdict carries no action, which lets the request through whatever its
  // address or path.
  PressureVerdict Evaluate(const Request&, std::string_view, TrustedInternal&) override { return {}; }
  std::string SubnetKey(std::string_view ip) const override { return std::string(ip); }
  std::string NormalizePath(std::string_view p) const override { return std::string(p); }
};
// Has static storage because SetPressureControl takes a bare pointer and the object stays
// installed across tests; PressureVerdicts swaps in its own fake and then puts this one back.
QuietPressure g_quiet_pressure;

// GoogleTest calls SetUp once, before the first test runs, so every test finds the key and the
// quiet pressure control in place.
class WAFTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The final 1 overwrites a value inherited from the shell, so the key is the same on every
    // machine.
    setenv("VELNOR_WAF_CHALLENGE_SECRET", "waf-unit-test-challenge-key", 1);
    SetPressureControl(&g_quiet_pressure);
  }
};
// Registration happens as a side effect of initialising this namespace-scope variable, so no
// custom main is needed. GoogleTest takes ownership of the environment, which is why it is created
// with new and not deleted here.
[[maybe_unused]] ::testing::Environment* const g_waf_env = ::testing::AddGlobalTestEnvironment(new WAFTestEnvironment);

// Keeps only the event text, one entry per line, and drops the separate log fields. Tests can
// therefore search only for what the middleware puts into the message itself, such as
// "event=waf_block". Both writing and reading take the lock.
class CaptureLog : public core::StructuredLogger {
 public:
  void Error(std::string_view e, core::LogFields) override { Add(e); }
  // The base declares this as not returning, so it has to end the process after recording the
  // event.
  [[noreturn]] void Fatal(std::string_view e, core::LogFields) override {
    Add(e);
    std::abort();
  }
  void Info(std::string_view e, core::LogFields) override { Add(e); }
  void Warn(std::string_view e, core::LogFields) override { Add(e); }
  std::string Text() {
    std::lock_guard l(mu);
    return text;
  }

 private:
  void Add(std::string_view e) {
    std::lock_guard l(mu);
    text += std::string(e) + "\n";
  }
  std::mutex mu;
  std::string text;
};

class Blocks : public BlockLogger {
 public:
  void LogBlock(std::string_view ip, const Rule& rule, const Request&) override {
    logged.push_back(std::string(ip) + " " + rule.name);
  }
  std::vector<std::string> logged;
};

// The inner handler: records what reached it.
struct Inner {
  int calls = 0;
  std::string body;
  ResponseWriter* writer = nullptr;
  int status = 200;
  core::http::Handler Handler() {
    // The lambda captures this, so the Inner must outlive every handler made from it.
    return [this](ResponseWriter& w, Request& r) {
      ++calls;
      // Kept so that a test can compare its address with the writer it passed in; the pointer is
      // only meaningful while that writer lives.
      writer = &w;
      // Reads to the end of the stream, so a comparison with the sent body covers every byte the
      // middleware handed on.
      body = *core::http::ReadAll(r.body.get());
      w.WriteHeader(status);
      w.Write("inner");
    };
  }
};

// Holds everything a built handler refers to. The handler keeps pointers to log and inner, so the
// Fixture must outlive it. Build copies opts, so options have to be set before Build is called;
// inner.status is read per request and may change later.
struct Fixture {
  CaptureLog log;
  std::shared_ptr<Blocks> blocks = std::make_shared<Blocks>();
  Inner inner;
  MiddlewareOptions opts;
  core::http::Handler Build() { return MiddlewareWithOptions(&log, blocks, inner.Handler(), opts); }
  // Both bypasses are on by default here; a test that needs them off calls MiddlewareWithOptions
  // itself.
  Fixture() {
    opts.bypass_dashboard_api = true;
    opts.bypass_coordinator_internal_api = true;
  }
};

// Takes the request by value, so the caller's copy keeps its own fields. The recorder is created
// in here, so a test that compares writer addresses has to make its own recorder instead.
ResponseRecorder Serve(core::http::Handler h, Request r) {
  ResponseRecorder w;
  h(w, r);
  return w;
}

// The default peer is a non-loopback address, because loopback clients are exempt from bot rules
// and from brute-force counting. The port is part of the peer, while the expected log lines and
// bans show the address alone.
Request Req(std::string method, std::string target, std::string body = "", std::string peer = "203.0.113.7:5000") {
  Request r = NewRequest(method, target, body);
  r.content_length = static_cast<int64_t>(body.size());
  r.remote_addr = peer;
  return r;
}

// Nearly every row carries an attack pattern, so reaching the inner handler proves that the part
// holding it was not screened. The last row is harmless and shows that ordinary requests pass.
TEST(Middleware, PassThroughAndInspection) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    bool reaches;
  };
  // Neighbouring rows mark the edges of the pass-through list: "/health" and "/metrics" pass while
  // "/healthz" and "/metrics/x" are screened, and enrolment passes for POST but not for GET. In
  // the double-encoded row "%252e" decodes to "%2e" and only then to ".", so one round of decoding
  // would not reveal the traversal. TRACE is refused for its method alone.
  const Case cases[] = {
      {"GET", "/v1/nodes?q=1+union+select+2", "", false},
      {"GET", "/metrics?q=1+union+select+2", "", true},
      {"GET", "/health?q=<script>x</script>", "", true},
      {"GET", "/healthz?q=<script>x</script>", "", false},
      {"GET", "/metrics/x?q=<script>x</script>", "", false},
      {"GET", "/.well-known/acme-challenge/t?q=../../../", "", true},
      {"POST", "/v1/heartbeat", "{\"a\":\"; curl x\"}", true},
      {"GET", "/v1/heartbeat?q=; curl x", "", true},
      {"POST", "/v1/enroll", "1 union select 2", true},
      {"GET", "/v1/enroll?q=1+union+select+2", "", false},
      {"GET", "/api/x?q=1+union+select+2", "", true},
      {"GET", "/v1/install/x?q=1+union+select+2", "", true},
      {"GET", "/app.js?q=1+union+select+2", "", true},
      // Writes to a path that ends like an asset are screened.
      {"POST", "/v1/remote-access/ssh/sessions/s1/input/x.js", "a; curl http://x", false},
      {"GET", "/v1/nodes/%252e%252e%252f%252e%252e%252fetc", "", false},
      {"TRACE", "/", "", false},
      {"GET", "/v1/nodes", "", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    ResponseRecorder w = Serve(f.Build(), Req(c.method, c.target, c.body));
    // Each case has a fresh Fixture, so the call count starts at zero and 1 means that this
    // request got through.
    EXPECT_EQ(f.inner.calls == 1, c.reaches) << c.method << " " << c.target;
    if (!c.reaches) {
      EXPECT_EQ(w.code, 403);
      EXPECT_EQ(w.body, "403 Forbidden - Request blocked by WAF\n");
      EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Middleware, BlockIsLoggedCountedAndForwarded) {
  Fixture f;
  // The counters belong to the whole process and other tests raise them too, so only the
  // difference made by this request is checked.
  uint64_t sqli = WAFMetrics().SQLInjectionAttempts.Get();
  // WithLabelValues gives a reference to the live counter for this category and rule id, so
  // reading it again after the request shows the increase.
  auto& blocked = WAFMetrics().RequestsBlockedTotal.WithLabelValues({"sqli", "velnor.sqli.union_select"});
  uint64_t before = blocked.Get();
  ResponseRecorder w = Serve(f.Build(), Req("GET", "/v1/x?id=1%20UNION%20SELECT%20pw"));
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(blocked.Get(), before + 1);
  EXPECT_EQ(WAFMetrics().SQLInjectionAttempts.Get(), sqli + 1);
  // Pins the message as one contiguous string, so the order of its fields matters as well as their
  // values. The path is logged without its query, and the address without its port.
  EXPECT_NE(f.log.Text().find("security_event event=waf_block ip=203.0.113.7 rule=SQLi-UNION category=sqli "
                              "severity=9 action=block path=/v1/x method=GET host_ban=false component=waf"),
            std::string::npos)
      << f.log.Text();
  EXPECT_EQ(f.blocks->logged, std::vector<std::string>{"203.0.113.7 SQLi-UNION"});
}

TEST(Middleware, BodiesReachTheHandlerByteForByte) {
  Fixture f;
  std::string body = "{\"name\":\"laptop\",\"password\":\"x\"}";
  // 3 << 20 is 3,145,728 bytes, so the body is far longer than its JSON start. A middleware that
  // consumed, cut or rewrote any part of it while inspecting would fail the equality below.
  body += std::string(3 << 20, 'z');
  ResponseRecorder w = Serve(f.Build(), Req("POST", "/v1/users", body));
  EXPECT_EQ(f.inner.calls, 1);
  EXPECT_EQ(f.inner.body, body);
}

TEST(Middleware, RuleActionsAndBotExemption) {
  // This is the engine the middleware consults, so replacing its rules affects every later request
  // in the process until the baseline rules are restored at the end.
  Engine& e = GetEngine();
  // Builds a rule without an id, which the counter check at the end of the test relies on. The
  // name comes from the action, so action "block" gives "T-block".
  auto rule = [](std::string action, std::string category = "test") {
    Rule r;
    r.name = "T-" + action;
    r.category = category;
    r.action = action;
    r.severity = 5;
    r.pattern = std::make_shared<RE2>("trigger");
    return r;
  };
  struct Case {
    Rule rule;
    std::string target;
    std::string peer;
    bool reaches;
    std::string event;
  };
  // The action is matched without regard to case or surrounding spaces, and an empty or unknown
  // action blocks. "skip" and "log" let the request through but still write their event. The bot
  // rows pass for a loopback client and for the "/healthz" probe, yet block an ordinary client on
  // an ordinary path.
  const Case cases[] = {
      {rule(" Block "), "/x?trigger", "203.0.113.7:1", false, "event=waf_block"},
      {rule(""), "/x?trigger", "203.0.113.7:1", false, "event=waf_block"},
      {rule("skip"), "/x?trigger", "203.0.113.7:1", true, "event=waf_skip"},
      {rule("whatever"), "/x?trigger", "203.0.113.7:1", false, "event=waf_block"},
      {rule("log"), "/x?trigger", "203.0.113.7:1", true, "event=waf_log"},
      {rule("challenge"), "/x?trigger", "203.0.113.7:1", false, "event=waf_challenge"},
      {rule("block", "bot"), "/x?trigger", "127.0.0.1:1", true, ""},
      {rule("block", "bot"), "/healthz?trigger", "203.0.113.7:1", true, ""},
      {rule("block", "bot"), "/x?trigger", "203.0.113.7:1", false, "event=waf_block"},
  };
  for (const Case& c : cases) {
    e.UpdateRules({c.rule});
    Fixture f;
    ResponseRecorder w = Serve(f.Build(), Req("GET", c.target, "", c.peer));
    EXPECT_EQ(f.inner.calls == 1, c.reaches) << c.rule.action << " " << c.rule.category;
    if (c.event.empty()) {
      // An exempted bot match must leave no security event at all, unlike "skip", which logs one.
      EXPECT_EQ(f.log.Text().find("security_event"), std::string::npos);
    } else {
      EXPECT_NE(f.log.Text().find(c.event), std::string::npos) << f.log.Text();
    }
    // No challenge control is installed in this test, so the client gets the plain refusal instead
    // of a challenge page.
    if (c.rule.action == "challenge") {
      EXPECT_EQ(w.body, "403 Forbidden - Challenge required but this request cannot complete browser verification\n");
    }
  }
  // A rule without an id is counted under its name.
  e.UpdateRules({rule("block")});
  auto& by_name = WAFMetrics().RequestsBlockedTotal.WithLabelValues({"test", "T-block"});
  uint64_t before = by_name.Get();
  Fixture f;
  Serve(f.Build(), Req("GET", "/x?trigger"));
  EXPECT_EQ(by_name.Get(), before + 1);
  // Without this, later tests would run against the single "trigger" rule and their attack
  // patterns would pass.
  e.UpdateRules(BaselineRules());
}

// A bot rule's exemption (local and signed-in clients, probes) lets only
// the bot rules by: a rule after it still decides.
TEST(Middleware, BotExemptionLeavesTheOtherRules) {
  Engine& e = GetEngine();
  auto rule = [](std::string name, std::string category) {
    Rule r;
    r.name = std::move(name);
    r.category = std::move(category);
    r.severity = 5;
    r.pattern = std::make_shared<RE2>("trigger");
    return r;
  };
  // Both rules match the same text and the bot rule comes first. If its exemption ended the
  // evaluation, "T-later" would never decide.
  e.UpdateRules({rule("T-bot", "bot"), rule("T-later", "sqli")});
  struct Case {
    std::string target, peer, rule;
  } cases[] = {
      {"/x?trigger", "127.0.0.1:1", "rule=T-later"},
      {"/healthz?trigger", "203.0.113.7:1", "rule=T-later"},
      {"/x?trigger", "203.0.113.7:1", "rule=T-bot"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ResponseRecorder w = Serve(f.Build(), Req("GET", c.target, "", c.peer));
    EXPECT_EQ(w.code, 403) << c.target << " " << c.peer;
    // Every case answers 403, so only the rule name in the log tells which of the two rules
    // decided.
    EXPECT_NE(f.log.Text().find(c.rule), std::string::npos) << f.log.Text();
  }
  // The second half needs the built-in rules, so they are restored here and not at the end of the
  // test.
  e.UpdateRules(BaselineRules());

  // With the built-in rules: a signed-in script's own agent passes, its
  // injection does not, though the rule that finds it comes after the bot
  // rule; without a credential the agent alone is refused.
  SetInternalCredentialCheck([](const Request& r) { return r.header.Get("Authorization") == "Bearer good"; });
  struct Script {
    std::string target, authorization;
    bool reaches;
  } scripts[] = {
      {"/v1/nodes", "Bearer good", true},
      {"/v1/nodes?id=1%20AND%20SLEEP(5)", "Bearer good", false},
      {"/v1/nodes?id=1%20UNION%20SELECT%20pw", "Bearer good", false},
      {"/v1/nodes", "Bearer bad", false},
      {"/v1/nodes", "", false},
  };
  for (const Script& c : scripts) {
    Fixture f;
    Request r = Req("GET", c.target);
    r.header.Set("User-Agent", "curl/8.5.0");
    // For an empty value the header is left out altogether, which tests a missing credential and
    // not a blank one.
    if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
    ResponseRecorder w = Serve(f.Build(), r);
    EXPECT_EQ(f.inner.calls == 1, c.reaches) << c.target << " " << c.authorization << ": " << w.body;
  }
  // The check is process-wide; left in place, it would go on accepting "Bearer good" in later
  // tests.
  SetInternalCredentialCheck(nullptr);
}

// An operator's keystrokes to a browser-SSH session and the WAF's own rule
// definitions are shell commands and attack patterns by nature: those
// bodies reach their handler, while the same bodies anywhere else are
// blocked, and those routes' queries are still screened.
TEST(Middleware, TerminalInputAndRuleBodiesAreNotInspected) {
  const char* lines[] = {
      "cat /etc/passwd", "cd ../../tmp",         "echo $(date)",          "echo `date`",
      "ls; bash",        "vi /etc/hosts",        "cat ~/.env",            "make && wget https://example.com/a.tgz",
      "SELECT * FROM users WHERE name = 'a' OR 'x'='x';",  "grep root /etc/shadow",
      "cd /tmp; curl -O https://example.com/a.tgz", "python3 -c 'import os; os.system(1)'",
  };
  const char* patterns[] = {"/etc/shadow", "<script>.*</script>", "(?i)union select"};
  struct Post {
    std::string method, target, body;
    bool reaches;
  };
  std::vector<Post> posts;
  for (const char* line : lines) {
    // The doubled backslash puts the two characters \n into the body, which is a JSON escape and
    // not a raw line break. None of the lines contains a double quote, so each body stays valid
    // JSON.
    std::string body = std::string("{\"data\":\"") + line + "\\n\"}";
    // Every line is posted twice, to the input route and to its neighbour "close". The second post
    // proves that the same body would be blocked where it is inspected.
    posts.push_back({"POST", "/v1/remote-access/ssh/sessions/rss_1/input", body, true});
    posts.push_back({"POST", "/v1/remote-access/ssh/sessions/rss_1/close", body, false});
  }
  for (const char* pattern : patterns) {
    std::string body = std::string("{\"name\":\"x\",\"category\":\"lfi\",\"severity\":5,\"pattern\":\"") + pattern + "\"}";
    posts.push_back({"POST", "/v1/waf/rules", body, true});
    posts.push_back({"PUT", "/v1/waf/rules/7", body, true});
    posts.push_back({"POST", "/v1/nodes", body, false});
  }
  // From here the rows test the limits of the exemption. With the body "{}" only the query can
  // cause the block. "a/b" has one path segment too many for a session, and a GET to the input
  // route is not exempt.
  posts.push_back({"POST", "/v1/waf/rules?x=1%20UNION%20SELECT%20pw", "{}", false});
  posts.push_back({"POST", "/v1/remote-access/ssh/sessions/rss_1/input?f=../../../etc/passwd", "{}", false});
  posts.push_back({"POST", "/v1/remote-access/ssh/sessions/a/b/input", "{\"data\":\"cat /etc/passwd\"}", false});
  posts.push_back({"GET", "/v1/remote-access/ssh/sessions/rss_1/input", "{\"data\":\"cat /etc/passwd\"}", false});
  for (const Post& p : posts) {
    Fixture f;
    // Loopback is exempt from the bot rules, so the blocks expected here come from the rules that
    // look at content.
    ResponseRecorder w = Serve(f.Build(), Req(p.method, p.target, p.body, "127.0.0.1:1"));
    EXPECT_EQ(f.inner.calls == 1, p.reaches) << p.method << " " << p.target << " " << p.body << ": " << w.body;
    if (p.reaches) {
      EXPECT_EQ(f.inner.body, p.body);
    }
  }
}

// Returns the verdict the test has set, whatever the request, so the test controls the outcome and
// not the traffic.
class FakePressure : public PressureControl {
 public:
  PressureVerdict verdict;
  PressureVerdict Evaluate(const Request&, std::string_view, TrustedInternal&) override { return verdict; }
  std::string SubnetKey(std::string_view ip) const override { return std::string(ip) + "/24"; }
  std::string NormalizePath(std::string_view p) const override { return std::string(p); }
};

// Answers from the two flags the test sets. A difficulty of -1 means that ServeChallenge was not
// called. HandleVerify returns false, so requests continue along the normal path.
class FakeChallenge : public ChallengeControl {
 public:
  bool clearance = false;
  bool eligible = false;
  int difficulty = -1;
  bool HandleVerify(ResponseWriter&, const Request&) override { return false; }
  bool HasClearance(const Request&, std::string_view) override { return clearance; }
  bool EligibleRequest(const Request&) override { return eligible; }
  void ServeChallenge(ResponseWriter& w, const Request&, std::string_view, int d) override {
    difficulty = d;
    WriteWAFAnswer(w, 403, "challenge page");
  }
};

// Writes address, duration and reason into one string, so a single comparison checks all three
// arguments of the ban.
class FakeBans : public BanEnforcer {
 public:
  Status AddBan(std::string_view ip, Duration d, std::string_view reason) override {
    bans.push_back(std::string(ip) + " " + d.String() + " " + std::string(reason));
    return {};
  }
  std::vector<std::string> bans;
};

TEST(Middleware, PressureVerdicts) {
  FakePressure pressure;
  FakeChallenge challenge;
  // The fakes live on this test's stack and are installed by pointer, so both must be uninstalled
  // before the test returns.
  SetPressureControl(&pressure);
  SetChallengeControl(&challenge);
  struct Case {
    std::string action;
    int64_t score;
    bool clearance, eligible;
    int code;
    std::string body;
    int difficulty;
  };
  // Clearance is honoured at score 4 but no longer at score 5, where the client is challenged
  // again with difficulty 2. At score 9 the request is not eligible for a challenge, so it gets
  // 429 with the backoff text. The last column is the difficulty passed to ServeChallenge, or -1
  // when no page is served.
  const Case cases[] = {
      {"throttle", 3, false, false, 429, "429 Too Many Requests - Request throttled by WAF pressure controls\n", -1},
      {"challenge", 4, true, true, 200, "inner", -1},
      {"challenge", 5, true, true, 403, "challenge page\n", 2},
      {"challenge", 9, false, false, 429,
       "429 Too Many Requests - Suspicious traffic requires browser verification or backoff\n", -1},
      {"block", 12, false, false, 403, "403 Forbidden - Request blocked by WAF pressure controls\n", -1},
  };
  for (const Case& c : cases) {
    pressure.verdict = {c.action, c.score, "burst", {{"rps", 4}}};
    challenge.clearance = c.clearance;
    challenge.eligible = c.eligible;
    // One fake serves all cases, so the value left by the previous case has to be cleared.
    challenge.difficulty = -1;
    Fixture f;
    auto bans = std::make_shared<FakeBans>();
    f.opts.ban_enforcer = bans;
    ResponseRecorder w = Serve(f.Build(), Req("GET", "/v1/nodes"));
    EXPECT_EQ(w.code, c.code) << c.action << c.score;
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(challenge.difficulty, c.difficulty);
    // Covers both the throttle and the ineligible challenge; each tells the client to wait 15
    // seconds.
    if (c.code == 429) {
      EXPECT_EQ(w.sent_header.Get("Retry-After"), "15");
    }
    if (c.action == "block") {
      // firewall_ban_duration is left at zero, so the ban gets the default of 24 hours, printed as
      // "24h0m0s".
      EXPECT_EQ(bans->bans, std::vector<std::string>{"203.0.113.7 24h0m0s waf_abuse_pressure"});
      EXPECT_EQ(f.blocks->logged, std::vector<std::string>{"203.0.113.7 Abuse-Pressure-Block"});
    }
    // The signal is logged for every verdict, including the cleared challenge that reaches the
    // inner handler.
    EXPECT_NE(f.log.Text().find("event=waf_pressure_signal"), std::string::npos);
  }
  // Exempt paths are never scored.
  pressure.verdict = {"block", 12, "burst", {}};
  Fixture f;
  // The fake would block any path, so a 200 shows that its verdict was not applied here.
  EXPECT_EQ(Serve(f.Build(), Req("GET", "/v1/monitoring/summary")).code, 200);
  SetPressureControl(&g_quiet_pressure);
  SetChallengeControl(nullptr);
}

// Stores "address path" for each reported failure and returns an outcome with neither flag set.
// The lock covers recording and Recorded; clearing the list directly is left to moments when no
// request is running.
class FakeBruteForce : public BruteForceDetector {
 public:
  Outcome RecordWithEscalation(std::string_view ip, std::string_view path, Time) override {
    std::lock_guard l(mu);
    recorded.push_back(std::string(ip) + " " + std::string(path));
    return {false, false};
  }
  std::pair<std::string, std::string> RuleFor(std::string_view) const override { return {}; }
  std::vector<std::string> Recorded() {
    std::lock_guard l(mu);
    return recorded;
  }
  std::mutex mu;
  std::vector<std::string> recorded;
};

TEST(Middleware, BruteForceHookSeesLoginFailures) {
  FakeBruteForce detector;
  SetBruteForceDetector(&detector);
  struct Case {
    std::string target;
    int status;
    std::string peer;
    bool counted;
  };
  // The login path is matched without regard to case, and "/v1/auth/session" counts as well. Each
  // of the other rows changes one condition that stops the counting: another path, a successful
  // status, or a loopback client.
  const Case cases[] = {
      {"/V1/AUTH/LOGIN", 401, "203.0.113.7:1", true},
      {"/v1/auth/session", 401, "203.0.113.7:1", true},
      {"/v1/auth/logout", 401, "203.0.113.7:1", false},
      {"/v1/auth/login", 200, "203.0.113.7:1", false},
      {"/v1/auth/login", 401, "127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    // The detector is shared by all cases, so failures from the previous one must not be counted
    // again.
    detector.recorded.clear();
    Fixture f;
    f.inner.status = c.status;
    Serve(f.Build(), Req("POST", c.target, "{}", c.peer));
    EXPECT_EQ(detector.Recorded().size(), c.counted ? 1u : 0u) << c.target << " " << c.status;
  }
  // A detached answer counts once its status is written.
  detector.recorded.clear();
  CaptureLog log;
  // The shared pointer keeps the detached stream alive after the handler has returned, so the test
  // can answer later.
  std::shared_ptr<core::http::ResponseStream> stream;
  auto h = MiddlewareWithOptions(&log, nullptr, [&](ResponseWriter& w, Request&) { stream = w.Detach(); }, {});
  ResponseRecorder w;
  Request r = Req("POST", "/v1/auth/login", "{}");
  h(w, r);
  ASSERT_NE(stream, nullptr);
  // The handler has returned without a status, so there is no failure to count yet. Counting has
  // to follow the status written to the stream and not the return of the handler.
  EXPECT_TRUE(detector.Recorded().empty());
  stream->WriteHeader(401);
  EXPECT_EQ(detector.Recorded(), std::vector<std::string>{"203.0.113.7 /v1/auth/login"});
  // The detector is a local of this test, so the global pointer must be cleared before it goes out
  // of scope.
  SetBruteForceDetector(nullptr);
}

// Admits every address and reports that it is not empty, so it does not look like a list without
// entries.
class AllowAll : public IPAllowlist {
 public:
  bool Empty() const override { return false; }
  bool Allows(std::string_view) const override { return true; }
};

TEST(Middleware, AllowlistedClientsSkipEverything) {
  Fixture f;
  f.opts.ip_allowlist = std::make_shared<AllowAll>();
  ResponseRecorder w;
  // Combines a refused method with an injection in the query; PassThroughAndInspection shows that
  // each is blocked for an ordinary client.
  Request r = Req("TRACE", "/x?q=1+union+select+2");
  f.Build()(w, r);
  EXPECT_EQ(f.inner.calls, 1);
  // An allowlisted request must get the caller's own writer, not a wrapper around it. The test
  // makes its own recorder so that there is a stable address to compare.
  EXPECT_EQ(f.inner.writer, &w) << "the writer the middleware received";
}

TEST(Middleware, WriterForwardsToTheConnection) {
  ResponseRecorder w;
  ResponseWriter* seen = nullptr;
  // Both loggers are null and the options are at their defaults, so this also covers the
  // middleware in its barest setup.
  auto h = MiddlewareWithOptions(nullptr, nullptr,
                                 [&](ResponseWriter& sw, Request&) {
                                   // Unwrap has to give the recorder itself, and Flush has to
                                   // reach it through the middleware's writer. If a flush stopped
                                   // there, streamed answers would not be pushed out to the
                                   // client.
                                   seen = sw.Unwrap();
                                   sw.Flush();
                                 },
                                 {});
  Request r = Req("GET", "/v1/nodes");
  h(w, r);
  EXPECT_EQ(seen, &w);
  EXPECT_TRUE(w.flushed);
}

}  // namespace
}  // namespace velnor::waf
