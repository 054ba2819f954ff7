#include "waf/pressure.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "waf/window_counter.h"

namespace velnor::waf {
namespace {

using core::http::Request;
using core::http::testing::NewRequest;

Request PressureRequest(std::string_view path, bool cookies = true, std::string_view agent = "Mozilla/5.0") {
  Request r = NewRequest("GET", "/");
  r.path = std::string(path);
  r.remote_addr = "203.0.113.7:40000";
  if (cookies) r.header.Set("Cookie", "pref=1");
  if (!agent.empty()) r.header.Set("User-Agent", agent);
  return r;
}

struct Pressure {
  FakeClock clock{Time::FromUnix(1'800'000'000)};
  PressureDetector d{&clock};
  PressureVerdict Hit(std::string_view ip, std::string_view path, bool cookies = true,
                      std::string_view agent = "Mozilla/5.0") {
    Request r = PressureRequest(path, cookies, agent);
    TrustedInternal trusted(r);
    return d.Evaluate(r, ip, trusted);
  }
  PressureVerdict Hits(int n, std::string_view ip, std::string_view path, bool cookies = true) {
    PressureVerdict v;
    for (int i = 0; i < n; ++i) v = Hit(ip, path, cookies);
    return v;
  }
};

TEST(WindowCounter, SlidesDropsOldBucketsAndSweepsIdleKeys) {
  WindowCounter c(10);
  int64_t t = 1000;
  EXPECT_EQ(c.AddAndCount("", t, {10})[0], 0);
  EXPECT_EQ(c.Size(), 0u);
  c.AddAndCount("a", t, {10});
  c.AddAndCount("a", t + 5, {10});
  EXPECT_EQ(c.Count("a", t + 5, {10, 3})[0], 2);
  EXPECT_EQ(c.Count("a", t + 5, {10, 3})[1], 1);
  EXPECT_EQ(c.Count("a", t + 10, {10})[0], 1);  // the first is 10 s old
  EXPECT_EQ(c.Count("missing", t, {10})[0], 0);
  // Counting adds nothing; a snapshot window may reach past the longest
  // window, as far as the ring holds.
  EXPECT_EQ(c.Count("a", t + 5, {10})[0], 2);
  EXPECT_EQ(c.Snapshot(60, t + 11, 10), (std::vector<PressureCount>{{"a", 2}}));
  // Buckets of 12 s and older are gone once the key is counted again.
  c.AddAndCount("a", t + 17, {10});
  EXPECT_EQ(c.Snapshot(60, t + 17, 10), (std::vector<PressureCount>{{"a", 1}}));
  // A key idle for more than 40 s goes with the next add's sweep.
  c.AddAndCount("b", t + 58, {10});
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.ActiveKeys(60, t + 58), 1);
  EXPECT_EQ(c.ActiveKeys(0, t + 58), 0);
  EXPECT_TRUE(c.Snapshot(0, t + 58, 10).empty());
  EXPECT_TRUE(c.Snapshot(60, t + 58, 0).empty());
}

TEST(WindowCounter, SnapshotOrdersByCountThenKey) {
  WindowCounter c(60);
  for (int i = 0; i < 12; ++i) {
    std::string key = "k" + std::to_string(i % 6);
    c.AddAndCount(key, 100, {60});
  }
  c.AddAndCount("z", 100, {60});
  c.AddAndCount("z", 100, {60});
  c.AddAndCount("z", 100, {60});
  auto rows = c.Snapshot(60, 100, 4);
  EXPECT_EQ(rows, (std::vector<PressureCount>{{"z", 3}, {"k0", 2}, {"k1", 2}, {"k2", 2}}));
}

TEST(PressureDetector, RequestRules) {
  // A client with cookies whose 81st request is spread over paths that
  // saw at most 40 each scores 2; more than 40 on one path make it 4; its
  // 161st request blocks whatever the score.
  Pressure p;
  p.Hits(40, "198.51.100.9", "/a");
  p.Hits(40, "198.51.100.9", "/b");
  PressureVerdict v = p.Hit("198.51.100.9", "/c");
  EXPECT_EQ(v.action, "allow");
  EXPECT_EQ(v.score, 2);
  EXPECT_EQ(v.reason, "ip burst 81/10s");
  v = p.Hit("198.51.100.9", "/a");
  EXPECT_EQ(v.action, "challenge");
  EXPECT_EQ(v.score, 4);
  EXPECT_EQ(v.reason, "ip burst 82/10s, same ip/path 41/10s");
  EXPECT_EQ(v.signals.at("ip_10s"), 82);
  EXPECT_EQ(v.signals.at("ip_path_10s"), 41);
  EXPECT_FALSE(v.signals.contains("no_cookie_path_10s"));
  v = p.Hits(78, "198.51.100.9", "/d");
  EXPECT_EQ(v.signals.at("ip_10s"), 160);
  EXPECT_NE(v.action, "block");
  v = p.Hit("198.51.100.9", "/e");
  EXPECT_EQ(v.action, "block");
  EXPECT_EQ(v.score, 2);

  // Ten seconds later the burst is gone from the 10-second windows.
  p.clock.Advance(Duration::Seconds(10));
  v = p.Hit("198.51.100.9", "/a");
  EXPECT_EQ(v.signals.at("ip_10s"), 1);
  EXPECT_EQ(v.signals.at("ip_60s"), 162);
  EXPECT_EQ(v.action, "allow");

  // The same traffic with and without cookies: three other clients share
  // the agent on one path, so same ua/path adds 2; without cookies the
  // no-cookie burst adds 1 more.
  struct Case {
    bool cookies;
    int64_t score;
    std::string action, reason;
  };
  const Case cases[] = {
      {true, 6, "throttle", "ip burst 81/10s, same ip/path 81/10s, same ua/path 171/10s"},
      {false, 7, "block",
       "ip burst 81/10s, same ip/path 81/10s, same ua/path 171/10s, no-cookie path burst 171/10s"},
  };
  for (const Case& c : cases) {
    Pressure q;
    for (const char* other : {"192.0.2.10", "198.18.0.10", "100.64.0.10"}) {
      for (int i = 0; i < 30; ++i) q.Hit(other, "/x", c.cookies);
    }
    PressureVerdict w = q.Hits(81, "203.0.113.50", "/x", c.cookies);
    EXPECT_EQ(w.score, c.score) << c.cookies;
    EXPECT_EQ(w.action, c.action) << c.cookies;
    EXPECT_EQ(w.reason, c.reason) << c.cookies;
  }
}

TEST(PressureDetector, PathSubnetAndAgentKeys) {
  Pressure p;
  // More than 180 requests from one /24 and more than 250 on one path.
  PressureVerdict v;
  for (int i = 0; i < 251; ++i) v = p.Hit("192.0.2." + std::to_string(i % 200), "/shared", true);
  EXPECT_EQ(v.signals.at("subnet_10s"), 251);
  EXPECT_EQ(v.signals.at("path_10s"), 251);
  EXPECT_EQ(v.reason, "path concentration 251/10s, subnet burst 251/10s, same ua/path 251/10s");
  EXPECT_EQ(v.score, 4);
  // Requests without an agent share "unknown"; a long agent keys by its
  // first 96 bytes.
  Pressure q;
  q.Hit("192.0.2.1", "/p", true, "");
  EXPECT_EQ(q.Hit("192.0.2.2", "/p", true, "").signals.at("ua_path_10s"), 2);
  std::string long_agent(200, 'A');
  q.Hit("192.0.2.3", "/p", true, long_agent);
  EXPECT_EQ(q.Hit("192.0.2.4", "/p", true, long_agent.substr(0, 96) + "zzz").signals.at("ua_path_10s"), 2);
  EXPECT_EQ(NormalizePressureUserAgent("  "), "unknown");
  EXPECT_EQ(NormalizePressureUserAgent(long_agent), std::string(96, 'a'));
  EXPECT_EQ(NormalizePressurePath(" /V1/Nodes "), "/v1/nodes");
  EXPECT_EQ(NormalizePressurePath("  "), "/");

  const std::pair<std::string, std::string> subnets[] = {
      {"192.0.2.7", "192.0.2.0/24"},          {" ::ffff:192.0.2.7 ", "192.0.2.0/24"},
      {"2001:db8::1", "2001:db8:0:0::/64"},  {"2001:db8:1:2:3::4", "2001:db8:1:2::/64"},
      {"2001:DB8:A::1", "2001:db8:a:0::/64"}, {"not-an-address", "unknown"},
      {"", "unknown"},                        {"192.0.2.07", "unknown"},
  };
  for (const auto& [in, want] : subnets) EXPECT_EQ(IPSubnetKey(in), want) << in;
  for (const char* a : {"127.0.0.1", " 127.9.9.9 ", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopbackIP(a)) << a;
  for (const char* a : {"128.0.0.1", "::2", "localhost", ""}) EXPECT_FALSE(IsLoopbackIP(a)) << a;
  EXPECT_EQ(PressureActionStatus("block"), 403);
  EXPECT_EQ(PressureActionStatus("throttle"), 429);
  EXPECT_EQ(PressureActionStatus("challenge"), 401);
  EXPECT_EQ(PressureActionStatus("allow"), 200);

  // A trusted-internal request is neither counted nor scored.
  Request local = PressureRequest("/x");
  local.remote_addr = "127.0.0.1:5000";
  TrustedInternal trusted(local);
  PressureVerdict t = p.d.Evaluate(local, "127.0.0.1", trusted);
  EXPECT_EQ(t.action, "allow");
  EXPECT_TRUE(t.signals.empty());
}

TEST(PressureDetector, AuthSignals) {
  struct Case {
    int failures, concurrent;
    int64_t score;
    std::string action, reason;
  };
  const Case cases[] = {
      {2, 0, 0, "allow", ""},
      {5, 0, 2, "allow", "auth failures 5/300s"},
      {10, 0, 6, "throttle", "auth failures 10/300s, auth failures 10/900s"},
      {0, 2, 3, "challenge", "concurrent admin login attempts 2/300s"},
      {0, 3, 7, "block", "concurrent admin login attempts 3/300s"},
      {3, 2, 7, "block",
       "concurrent admin login attempts 2/300s, concurrent login block correlated with failed credentials"},
  };
  for (const Case& c : cases) {
    Pressure p;
    AuthSignalResult r;
    for (int i = 0; i < c.failures; ++i) r = p.d.RecordAuthSignal(" 198.51.100.20 ", "agent", kAuthLoginFailure);
    for (int i = 0; i < c.concurrent; ++i) {
      r = p.d.RecordAuthSignal("198.51.100.20", "", kAuthConcurrentLoginBlocked);
    }
    EXPECT_EQ(r.score, c.score) << c.failures << "/" << c.concurrent;
    EXPECT_EQ(r.action, c.action) << c.failures << "/" << c.concurrent;
    EXPECT_EQ(r.reason, c.reason) << c.failures << "/" << c.concurrent;
    EXPECT_EQ(r.signals.at("auth_failure_300s"), c.failures);
    EXPECT_EQ(r.signals.at("auth_concurrent_900s"), c.concurrent);
  }
  // Failures older than 300 s still count in the 900-second window.
  Pressure p;
  for (int i = 0; i < 10; ++i) p.d.RecordAuthSignal("198.51.100.21", "", kAuthLoginFailure);
  p.clock.Advance(Duration::Seconds(300));
  AuthSignalResult later = p.d.RecordAuthSignal("198.51.100.21", "", kAuthLoginFailure);
  EXPECT_EQ(later.signals.at("auth_failure_300s"), 1);
  EXPECT_EQ(later.signals.at("auth_failure_900s"), 11);
  EXPECT_EQ(later.score, 4);
  // Loopback, an unknown kind: not counted. An empty address is "unknown".
  for (const char* a : {"127.0.0.1", "::1"}) {
    AuthSignalResult r = p.d.RecordAuthSignal(a, "", kAuthLoginFailure);
    EXPECT_EQ(r.action, "allow");
    EXPECT_TRUE(r.signals.empty());
  }
  EXPECT_TRUE(p.d.RecordAuthSignal("198.51.100.21", "", "login_success").signals.empty());
  EXPECT_EQ(p.d.RecordAuthSignal("  ", "", kAuthLoginFailure).signals.at("auth_failure_300s"), 1);
  EXPECT_EQ(p.d.RecordAuthSignal("unknown", "", kAuthLoginFailure).signals.at("auth_failure_300s"), 2);

  // The login path (trimmed, any case) adds the address's auth pressure
  // to its request score; other paths do not.
  Pressure q;
  for (int i = 0; i < 3; ++i) q.d.RecordAuthSignal("198.51.100.22", "", kAuthConcurrentLoginBlocked);
  PressureVerdict v = q.Hit("198.51.100.22", "/V1/Auth/Login ");
  EXPECT_EQ(v.score, 7);
  EXPECT_EQ(v.action, "block");
  EXPECT_EQ(v.signals.at("auth_concurrent_300s"), 3);
  EXPECT_EQ(v.reason, "concurrent admin login attempts 3/300s");
  EXPECT_FALSE(q.Hit("198.51.100.22", "/v1/auth/logout").signals.contains("auth_concurrent_300s"));
}

TEST(PressureDetector, IngestCountsAtTheEarlierOfItsTimeAndTheClock) {
  Pressure p;
  Time now = p.clock.Now();
  auto event = [&](std::string ip, Time at, std::string action = "block") {
    PressureEvent e;
    e.timestamp = at;
    e.action = std::move(action);
    e.client_ip = std::move(ip);
    e.subnet = "198.51.100.0/24";
    e.path = "/login";
    e.user_agent = "edge";
    return e;
  };
  p.Hits(5, "198.51.100.30", "/a");
  // Dated 60 s back or at the zero time: counts in no live window, and
  // leaves the live key's counts alone.
  p.d.IngestEvent(event("198.51.100.30", now.Add(Duration::Seconds(-100))));
  p.d.IngestEvent(event("198.51.100.30", Time()));
  p.d.IngestEvent(event("198.51.100.31", now.Add(Duration::Seconds(-60))));
  // Dated in the future: counted now, so it ages like any other count and
  // sweeps nothing.
  p.d.IngestEvent(event("198.51.100.32", now.Add(Duration::Seconds(1000)), "challenge"));
  p.d.IngestEvent(event("198.51.100.33", now, "unknown"));
  PressureVerdict v = p.Hit("198.51.100.30", "/a");
  EXPECT_EQ(v.signals.at("ip_60s"), 6);
  PressureSnapshot s = p.d.Snapshot();
  EXPECT_EQ(s.total_blocks, 3u);
  EXPECT_EQ(s.total_challenges, 1u);
  EXPECT_EQ(s.total_throttles, 0u);
  EXPECT_EQ(s.top_ips, (std::vector<PressureCount>{{"198.51.100.30", 6}, {"198.51.100.32", 1}, {"198.51.100.33", 1}}));
  EXPECT_EQ(s.active_ips, 3);
  // Fields are used as sent: the ingested path is not normalised.
  EXPECT_EQ(s.top_user_agents.size(), 2u);
  EXPECT_EQ(s.top_user_agents[1].key, "edge|/login");

  // 45 s on, the live key outlives its last ingested second: a key's last
  // event never moves back.
  p.clock.Advance(Duration::Seconds(45));
  p.Hit("198.51.100.40", "/b");
  EXPECT_EQ(p.Hit("198.51.100.30", "/a").signals.at("ip_60s"), 7);
  // And the future-dated event has aged out of every window.
  p.clock.Advance(Duration::Seconds(20));
  s = p.d.Snapshot();
  for (const PressureCount& c : s.top_ips) EXPECT_NE(c.key, "198.51.100.32");
}

TEST(PressureDetector, SnapshotJSON) {
  Pressure p;
  PressureSnapshot s = p.d.Snapshot();
  auto text = json::Encode(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"generated_at\":\"2027-01-15T08:00:00Z\",\"active_ips\":0,\"active_subnets\":0,\"active_paths\":0,"
            "\"active_user_agents\":0,\"total_challenges\":0,\"total_throttles\":0,\"total_blocks\":0,"
            "\"top_ips\":[],\"top_subnets\":[],\"top_paths\":[],\"top_user_agents\":[]}");
  p.Hit("192.0.2.1", "/x");
  s = p.d.Snapshot();
  EXPECT_EQ(s.active_ips, 1);
  EXPECT_EQ(s.active_subnets, 1);
  EXPECT_EQ(s.active_paths, 1);
  EXPECT_EQ(s.active_user_agents, 1);
  EXPECT_EQ(s.top_subnets, (std::vector<PressureCount>{{"192.0.2.0/24", 1}}));
  EXPECT_EQ(s.top_user_agents, (std::vector<PressureCount>{{"mozilla/5.0|/x", 1}}));

  // A pressure event's form: signals null when absent, the agent left out
  // when empty.
  PressureEvent e;
  e.timestamp = Time::FromUnix(1'800'000'000, 5);
  e.action = "block";
  e.status = 403;
  auto ev = json::Encode(e);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev,
            "{\"timestamp\":\"2027-01-15T08:00:00.000000005Z\",\"action\":\"block\",\"status\":403,"
            "\"client_ip\":\"\",\"subnet\":\"\",\"path\":\"\",\"method\":\"\",\"score\":0,\"reason\":\"\","
            "\"signals\":null}");
  PressureEvent back;
  ASSERT_TRUE(json::Decode(R"({"Client_IP":"192.0.2.9","signals":{"ip_10s":3},"timestamp":"2027-01-15T08:00:00Z"})",
                           back));
  EXPECT_EQ(back.client_ip, "192.0.2.9");
  EXPECT_EQ(back.signals.at("ip_10s"), 3);
  EXPECT_EQ(back.timestamp.Unix(), 1'800'000'000);
}

}  // namespace
}  // namespace velnor::waf
