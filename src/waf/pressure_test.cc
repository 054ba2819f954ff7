#include "waf/pressure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/strings.h"
#include "core/http_testing.h"
#include "types/ip.h"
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

// The counter as the plain reading of its contract: per key a map of
// second to count and the last-seen second, every idle key dropped by the
// first add of a later second. The real counter must answer every call
// exactly as this one does.
class ModelCounter {
 public:
  explicit ModelCounter(int max_window) : max_(max_window), ring_(max_window + 2) {}
  WindowCounts AddAndCount(const std::string& key, int64_t now, std::initializer_list<int> windows) {
    if (key.empty()) return {};
    Entry& e = Touch(key, now);
    Record(e, now);
    e.last_seen = std::max(e.last_seen, now);
    WindowCounts out = Sums(e, now, windows);
    Sweep(now);
    return out;
  }
  void AddAt(const std::string& key, int64_t at, int64_t now) {
    if (key.empty()) return;
    at = std::min(at, now);
    if (at > now - ring_) {
      Entry& e = Touch(key, at);
      Record(e, at);
      e.last_seen = std::max(e.last_seen, at);
    }
    Sweep(now);
  }
  WindowCounts Count(const std::string& key, int64_t now, std::initializer_list<int> windows) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? WindowCounts{} : Sums(it->second, now, windows);
  }
  std::vector<PressureCount> Snapshot(int window, int64_t now, int limit) const {
    std::vector<PressureCount> rows;
    if (window < 1 || limit < 1) return rows;
    for (const auto& [k, e] : entries_) {
      if (int64_t n = Sum(e, now, window); n > 0) rows.push_back({k, n});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
    return rows;
  }
  int64_t ActiveKeys(int window, int64_t now) const {
    if (window < 1) return 0;
    int64_t n = 0;
    for (const auto& kv : entries_) n += Sum(kv.second, now, window) > 0;
    return n;
  }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    int64_t head = 0, last_seen = 0;
    std::map<int64_t, int64_t> buckets;
  };
  Entry& Touch(const std::string& key, int64_t at) {
    auto [it, fresh] = entries_.try_emplace(key);
    if (fresh) it->second.head = it->second.last_seen = at;
    return it->second;
  }
  void Record(Entry& e, int64_t at) const {
    if (at > e.head) {
      e.head = at;
      std::erase_if(e.buckets, [&](const auto& b) { return b.first <= at - ring_; });
    } else if (at <= e.head - ring_) {
      return;
    }
    ++e.buckets[at];
  }
  int64_t Sum(const Entry& e, int64_t now, int window) const {
    if (window < 1) return 0;
    int64_t lo = std::max(e.head - ring_, now - window), n = 0;
    for (const auto& [sec, c] : e.buckets) n += sec > lo && sec <= e.head ? c : 0;
    return n;
  }
  WindowCounts Sums(const Entry& e, int64_t now, std::initializer_list<int> windows) const {
    WindowCounts out;
    size_t i = 0;
    for (int w : windows) {
      if (i == 2) break;
      out.n[i++] = Sum(e, now, std::min(w, max_));
    }
    return out;
  }
  void Sweep(int64_t now) {
    if (now <= last_sweep_) return;
    last_sweep_ = now;
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.last_seen < now - (max_ + 30); });
  }

  const int max_, ring_;
  int64_t last_sweep_ = INT64_MIN;
  std::map<std::string, Entry> entries_;
};

// Thousands of keys (so every shard grows and rebuilds, and swept keys
// are reclaimed), a clock that mostly steps by a second or two but also
// leaps past the idle cutoff and falls back, ingested events from the
// past and the future: every answer equals the model's. Busy keys have
// events in nearly every second, so they outgrow their pairs, take the
// ring, and leave it again after a leap or a sweep.
TEST(WindowCounter, AnswersAsTheModelDoes) {
  for (int max_window : {10, 60, 900}) {
    WindowCounter c(max_window);
    ModelCounter m(max_window);
    std::mt19937_64 rng(max_window);
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    int64_t now = 1'000'000;
    for (int step = 0; step < 60000; ++step) {
      int64_t r = pick(1000);
      if (r < 300) {
        now += pick(3);
      } else if (r == 300) {
        now += max_window + 25 + pick(20);
      } else if (r == 301) {
        now -= pick(80);
      }
      // Two busy keys, a few hot ones, many cold ones, and now and then a
      // long key.
      int64_t kind = pick(8);
      std::string key = kind < 2   ? "busy" + std::to_string(pick(2))
                        : kind < 4 ? "hot" + std::to_string(pick(8))
                                   : "k" + std::to_string(pick(3000));
      if (pick(500) == 0) key = std::string(300, 'x') + key;
      int64_t op = pick(100);
      if (op < 70) {
        WindowCounts a = c.AddAndCount(key, now, {10, max_window});
        WindowCounts b = m.AddAndCount(key, now, {10, max_window});
        ASSERT_EQ(a.n, b.n) << "add " << key << " at step " << step;
      } else if (op < 80) {
        int64_t at = now - max_window - 5 + pick(max_window + 15);
        c.AddAt(key, at, now);
        m.AddAt(key, at, now);
      } else if (op < 97) {
        int w = static_cast<int>(pick(max_window + 3)) - 1;
        ASSERT_EQ(c.Count(key, now, {w, 3}).n, m.Count(key, now, {w, 3}).n) << "count " << key << " at " << step;
      } else if (op < 98) {
        ASSERT_EQ(c.Snapshot(60, now, 10), m.Snapshot(60, now, 10)) << "snapshot at step " << step;
      } else if (op < 99) {
        ASSERT_EQ(c.ActiveKeys(60, now), m.ActiveKeys(60, now)) << "active at step " << step;
      } else {
        ASSERT_EQ(c.Size(), m.Size()) << "size at step " << step;
      }
    }
    ASSERT_EQ(c.Snapshot(60, now, 100000), m.Snapshot(60, now, 100000));
    // Swept keys give their memory back as later adds go on, even when
    // they all fall in one shard: after a long pause, one key pressed for
    // a while leaves none of the others held.
    EXPECT_GE(c.Held(), c.Size());
    EXPECT_GT(c.Held(), 1u);
    now += std::max(200, max_window + 40);
    for (int i = 0; i < 2000; ++i) c.AddAndCount("alive", now + i / 10, {10});
    EXPECT_EQ(c.Size(), 1u);
    EXPECT_EQ(c.Held(), 1u);
  }
}

// Keys of every length around what fits within a table slot (the key, its
// header and a pair or more), each pressed in more and more seconds so it
// leaves its slot for more pairs and the ring, then left idle until its
// counts are gone and pressed again, so it comes back: every count and
// snapshot as the model's.
TEST(WindowCounter, KeysInAndOutOfTheirSlots) {
  for (int max_window : {10, 60, 900}) {
    WindowCounter c(max_window);
    ModelCounter m(max_window);
    std::vector<std::string> keys;
    for (size_t n = 1; n <= 64; ++n) keys.push_back(std::string(n - 1, 'a' + static_cast<char>(n % 26)) + "#");
    int64_t now = 2'000'000;
    // Seconds with events per key: 1, 2, ... up to past the most pairs.
    for (int64_t busy = 1; busy <= 20; busy += 3) {
      for (int64_t s = 0; s < busy; ++s, ++now) {
        for (const std::string& k : keys) {
          for (int64_t i = 0; i <= s % 3; ++i) {
            ASSERT_EQ(c.AddAndCount(k, now, {1, max_window}).n, m.AddAndCount(k, now, {1, max_window}).n)
                << k.size() << " " << busy << " " << s;
          }
        }
      }
      for (const std::string& k : keys) {
        ASSERT_EQ(c.Count(k, now, {5, max_window}).n, m.Count(k, now, {5, max_window}).n) << k.size();
      }
      ASSERT_EQ(c.Snapshot(max_window, now, 100), m.Snapshot(max_window, now, 100));
      // Past the ring (counts gone, keys kept) or, every other time, past
      // the idle cutoff (keys swept).
      now += busy % 2 == 1 ? max_window + 3 : max_window + 31;
      for (const std::string& k : keys) {
        ASSERT_EQ(c.Count(k, now, {max_window, 1}).n, m.Count(k, now, {max_window, 1}).n) << k.size();
      }
    }
    ASSERT_EQ(c.Size(), m.Size());
  }
}

// A second's count past what a compact key holds, in each kind of
// counter: the key takes the ring with all its counts, and, once they are
// gone, a fresh start counts as before.
TEST(WindowCounter, CountsPastTheWidthOfAPair) {
  for (int max_window : {10, 60, 900}) {
    WindowCounter c(max_window);
    ModelCounter m(max_window);
    const int64_t t = 7000;
    for (int64_t s = t - 5; s < t; ++s) {
      c.AddAndCount("k", s, {max_window});
      m.AddAndCount("k", s, {max_window});
    }
    for (int i = 0; i < 70000; ++i) c.AddAndCount("k", t, {1, max_window});
    for (int i = 0; i < 70000; ++i) m.AddAndCount("k", t, {1, max_window});
    EXPECT_EQ(c.AddAndCount("k", t, {1, max_window}).n, m.AddAndCount("k", t, {1, max_window}).n) << max_window;
    EXPECT_EQ(c.Count("k", t, {1, max_window}).n, (std::array<int64_t, 2>{70001, 70006})) << max_window;
    for (int64_t s : {t + 3, t + 1, t + max_window, t + max_window + 3, t + 2 * max_window + 5}) {
      ASSERT_EQ(c.AddAndCount("k", s, {3, max_window}).n, m.AddAndCount("k", s, {3, max_window}).n)
          << max_window << " " << s;
      ASSERT_EQ(c.Snapshot(max_window, s, 10), m.Snapshot(max_window, s, 10)) << max_window << " " << s;
    }
  }
}

// At each window's edge: an event counts for exactly `window` seconds; a
// key idle for the counter's longest window plus 30 seconds is dropped by
// the next add of another key, and one idle a second less stays with its
// counts.
TEST(WindowCounter, WindowEdgesAndIdleKeys) {
  WindowCounter c(60);
  const int64_t t = 5000;
  c.AddAndCount("edge", t, {10, 60});
  EXPECT_EQ(c.Count("edge", t + 9, {10, 60}).n, (std::array<int64_t, 2>{1, 1}));
  EXPECT_EQ(c.Count("edge", t + 10, {10, 60}).n, (std::array<int64_t, 2>{0, 1}));
  EXPECT_EQ(c.Count("edge", t + 59, {10, 60}).n, (std::array<int64_t, 2>{0, 1}));
  EXPECT_EQ(c.Count("edge", t + 60, {10, 60}).n, (std::array<int64_t, 2>{0, 0}));
  c.AddAndCount("stays", t + 1, {60});
  c.AddAndCount("other", t + 90, {60});
  EXPECT_EQ(c.Size(), 3u);  // "edge" is 90 s idle, not more
  c.AddAndCount("other", t + 91, {60});
  EXPECT_EQ(c.Size(), 2u);  // now it is
  EXPECT_EQ(c.Count("edge", t + 91, {60})[0], 0);
  // Back after its sweep a key starts from nothing; this add's sweep
  // takes "stays", now 91 s idle.
  EXPECT_EQ(c.AddAndCount("edge", t + 92, {60})[0], 1);
  EXPECT_EQ(c.Size(), 2u);
  // A clock that fell back: a key written after the last sweep stays, old
  // as its second is, until a later second's sweep.
  EXPECT_EQ(c.AddAndCount("late", t + 1, {60})[0], 1);
  EXPECT_EQ(c.Count("late", t + 1, {60})[0], 1);
  EXPECT_EQ(c.Size(), 3u);
  c.AddAndCount("other", t + 93, {60});
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.Count("late", t + 1, {60})[0], 0);
}

// The detector as its plain reading, over model counters and the
// normalisations done with heap strings.
struct ModelDetector {
  ModelCounter ip{60}, subnet{10}, path{10}, ip_path{10}, ua_path{10}, no_cookie{10}, failure{900},
      concurrent{900};
  uint64_t challenges = 0, throttles = 0, blocks = 0;

  static std::string Subnet(std::string_view address) {
    auto ip = types::IP::Parse(TrimSpace(address));
    if (!ip) return "unknown";
    if (ip->Is4()) return fmt::format("{}.{}.{}.0/24", ip->V4()[0], ip->V4()[1], ip->V4()[2]);
    const auto& b = ip->bytes();
    return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5],
                       (b[6] << 8) | b[7]);
  }
  static std::string Action(int64_t score, bool flood) {
    if (flood || score >= 7) return "block";
    if (score == 6) return "throttle";
    return score >= 3 ? "challenge" : "allow";
  }
  void Total(const std::string& action) {
    challenges += action == "challenge";
    throttles += action == "throttle";
    blocks += action == "block";
  }
  void Auth(const std::string& ip_key, int64_t now, PressureVerdict& v, std::vector<std::string>& reasons) {
    WindowCounts c = concurrent.Count(ip_key, now, {300, 900}), f = failure.Count(ip_key, now, {300, 900});
    v.signals["auth_concurrent_300s"] = c[0];
    v.signals["auth_concurrent_900s"] = c[1];
    v.signals["auth_failure_300s"] = f[0];
    v.signals["auth_failure_900s"] = f[1];
    if (c[0] >= 2) v.score += 3, reasons.push_back(fmt::format("concurrent admin login attempts {}/300s", c[0]));
    if (c[0] >= 3) v.score += 4;
    if (f[0] >= 5) v.score += 2, reasons.push_back(fmt::format("auth failures {}/300s", f[0]));
    if (f[1] >= 10) v.score += 4, reasons.push_back(fmt::format("auth failures {}/900s", f[1]));
    if (c[0] >= 2 && f[0] >= 3) {
      v.score += 4;
      reasons.push_back("concurrent login block correlated with failed credentials");
    }
  }
  PressureVerdict Evaluate(const Request& r, const std::string& client_ip, int64_t now) {
    PressureVerdict v;
    std::string p = NormalizePressurePath(r.path), sn = Subnet(client_ip),
                agent = NormalizePressureUserAgent(r.header.Get("User-Agent"));
    const auto& cookies = r.header.Values("Cookie");
    bool has_cookies = !cookies.empty() && !TrimSpace(cookies.front()).empty();
    WindowCounts i = ip.AddAndCount(client_ip, now, {10, 60});
    int64_t s10 = subnet.AddAndCount(sn, now, {10})[0], p10 = path.AddAndCount(p, now, {10})[0],
            ip10 = ip_path.AddAndCount(client_ip + "|" + p, now, {10})[0],
            ua10 = ua_path.AddAndCount(agent + "|" + p, now, {10})[0],
            nc10 = has_cookies ? 0 : no_cookie.AddAndCount(p, now, {10})[0];
    v.signals = {{"ip_10s", i[0]},     {"ip_60s", i[1]},   {"subnet_10s", s10},
                 {"path_10s", p10},    {"ip_path_10s", ip10}, {"ua_path_10s", ua10}};
    if (!has_cookies) v.signals["no_cookie_path_10s"] = nc10;
    std::vector<std::string> reasons;
    auto rule = [&](bool fires, int points, std::string text) {
      if (fires) v.score += points, reasons.push_back(std::move(text));
    };
    rule(i[0] > 80, 2, fmt::format("ip burst {}/10s", i[0]));
    rule(i[1] > 400, 2, fmt::format("ip sustained {}/60s", i[1]));
    rule(ip10 > 40, 2, fmt::format("same ip/path {}/10s", ip10));
    rule(p10 > 250, 1, fmt::format("path concentration {}/10s", p10));
    rule(s10 > 180, 1, fmt::format("subnet burst {}/10s", s10));
    rule(ua10 > 120, 2, fmt::format("same ua/path {}/10s", ua10));
    rule(!has_cookies && nc10 > 80, 1, fmt::format("no-cookie path burst {}/10s", nc10));
    if (p == "/v1/auth/login") Auth(client_ip, now, v, reasons);
    v.reason = Join(reasons, ", ");
    v.action = Action(v.score, i[0] > 160);
    if (v.action != "allow") Total(v.action);
    return v;
  }
  PressureVerdict Signal(const std::string& client_ip, std::string_view kind, int64_t now) {
    PressureVerdict v;
    std::string ip_key(TrimSpace(client_ip));
    if (ip_key.empty()) ip_key = "unknown";
    if (IsLoopbackIP(ip_key)) return v;
    if (kind == kAuthLoginFailure) {
      failure.AddAndCount(ip_key, now, {300, 900});
    } else if (kind == kAuthConcurrentLoginBlocked) {
      concurrent.AddAndCount(ip_key, now, {300, 900});
    } else {
      return v;
    }
    std::vector<std::string> reasons;
    Auth(ip_key, now, v, reasons);
    v.reason = Join(reasons, ", ");
    v.action = Action(v.score, false);
    if (v.action != "allow") Total(v.action);
    return v;
  }
};

// Bursts from a few clients among many, odd paths, agents, cookies and
// addresses (long texts past any stack buffer, Unicode blanks, IPv6, text
// that is no address, nothing at all), failed logins on the side: every
// verdict and snapshot equals the model's. A second detector screens the
// same requests: the same verdicts, scores and snapshots, the signals
// left out exactly when nothing scored.
TEST(PressureDetector, VerdictsAsTheModelGives) {
  Pressure p;
  ModelDetector m;
  PressureDetector screened(&p.clock);
  std::mt19937_64 rng(7);
  auto pick = [&](uint64_t n) { return rng() % n; };
  const std::string long_path = "/V1/" + std::string(400, 'P');
  const std::vector<std::string> paths = {"/v1/nodes", "/V1/Nodes ", "/v1/auth/login", " /V1/AUTH/LOGIN",
                                          "", "  ", "\u00a0/x\u2003", long_path, "/a|b"};
  const std::vector<std::string> agents = {"Mozilla/5.0", "", "  CURL/8 ", std::string(200, 'Z'),
                                           std::string(95, 'a') + "\u00e9", "x|/v1/nodes"};
  const std::vector<std::string> cookies = {"", "pref=1", "  "};
  std::vector<std::string> hot = {"203.0.113.5", "2001:db8:1:2::9", "not-an-address", "", "203.0.113.6|/x"};
  for (int step = 0; step < 30000; ++step) {
    if (pick(200) == 0) p.clock.Advance(Duration::Seconds(static_cast<int64_t>(pick(15))));
    if (pick(2000) == 0) p.clock.Advance(Duration::Seconds(45));
    int64_t now = p.clock.Now().Unix();
    std::string ip = pick(3) != 0 ? hot[pick(hot.size())]
                                  : fmt::format("198.51.{}.{}", pick(4), pick(250));
    if (pick(40) == 0) {
      const char* kind = pick(3) == 0 ? "concurrent_login_blocked" : pick(2) == 0 ? "login_failure" : "other";
      PressureVerdict a = p.d.RecordAuthSignal(ip, "agent", kind), b = m.Signal(ip, kind, now);
      screened.RecordAuthSignal(ip, "agent", kind);
      ASSERT_EQ(a.action, b.action) << step;
      ASSERT_EQ(a.score, b.score) << step;
      ASSERT_EQ(a.reason, b.reason) << step;
      ASSERT_EQ(a.signals, b.signals) << step;
      continue;
    }
    Request r = NewRequest("GET", "/");
    r.path = paths[pick(paths.size())];
    r.remote_addr = "198.18.0.1:40000";
    if (std::string a = agents[pick(agents.size())]; !a.empty() || pick(2) == 0) r.header.Set("User-Agent", a);
    if (size_t k = pick(cookies.size() + 1); k < cookies.size()) r.header.Set("Cookie", cookies[k]);
    TrustedInternal trusted(r);
    PressureVerdict a = p.d.Evaluate(r, ip, trusted), b = m.Evaluate(r, ip, now);
    ASSERT_EQ(a.action, b.action) << step << " " << ip << " " << r.path;
    ASSERT_EQ(a.score, b.score) << step;
    ASSERT_EQ(a.reason, b.reason) << step;
    ASSERT_EQ(a.signals, b.signals) << step;
    TrustedInternal screened_trust(r);
    PressureVerdict c = screened.Screen(r, ip, screened_trust);
    ASSERT_EQ(c.action, a.action) << step;
    ASSERT_EQ(c.score, a.score) << step;
    ASSERT_EQ(c.reason, a.reason) << step;
    ASSERT_EQ(c.signals, a.score > 0 ? a.signals : json::Map<int64_t>()) << step;
    if (step % 1000 == 0) {
      PressureSnapshot s = p.d.Snapshot();
      ASSERT_EQ(*json::Encode(screened.Snapshot()), *json::Encode(s)) << step;
      ASSERT_EQ(s.top_ips, m.ip.Snapshot(60, now, 10)) << step;
      ASSERT_EQ(s.top_subnets, m.subnet.Snapshot(60, now, 10)) << step;
      ASSERT_EQ(s.top_paths, m.path.Snapshot(60, now, 10)) << step;
      ASSERT_EQ(s.top_user_agents, m.ua_path.Snapshot(60, now, 10)) << step;
      ASSERT_EQ(s.active_ips, m.ip.ActiveKeys(60, now)) << step;
      ASSERT_EQ(s.active_user_agents, m.ua_path.ActiveKeys(60, now)) << step;
      ASSERT_EQ(s.total_blocks, m.blocks) << step;
      ASSERT_EQ(s.total_throttles, m.throttles) << step;
      ASSERT_EQ(s.total_challenges, m.challenges) << step;
    }
  }
  PressureSnapshot s = p.d.Snapshot();
  EXPECT_GT(s.total_blocks, 0u);
  EXPECT_GT(s.total_challenges, 0u);
}

// One client goes idle while another keeps pressing: the idle client's
// subnet, path and agent keys leave the snapshot once 40 s have passed,
// its address (kept 90 s) still counts when it comes back, and the busy
// client's counts are untouched throughout.
TEST(PressureDetector, IdleKeysLeaveWhileOthersStay) {
  Pressure p;
  for (int i = 0; i < 5; ++i) p.Hit("192.0.2.1", "/idle", true, "Idle/1");
  for (int s = 1; s <= 41; ++s) {
    p.clock.Advance(Duration::Seconds(1));
    PressureVerdict v = p.Hit("198.51.100.1", "/busy", true, "Busy/1");
    ASSERT_EQ(v.signals.at("ip_10s"), std::min(s, 10)) << s;
    ASSERT_EQ(v.signals.at("ip_60s"), s) << s;
  }
  PressureSnapshot snap = p.d.Snapshot();
  EXPECT_EQ(snap.top_subnets, (std::vector<PressureCount>{{"198.51.100.0/24", 12}}));
  EXPECT_EQ(snap.top_paths, (std::vector<PressureCount>{{"/busy", 12}}));
  EXPECT_EQ(snap.top_user_agents, (std::vector<PressureCount>{{"busy/1|/busy", 12}}));
  EXPECT_EQ(snap.top_ips, (std::vector<PressureCount>{{"198.51.100.1", 41}, {"192.0.2.1", 5}}));
  EXPECT_EQ(snap.active_subnets, 1);
  PressureVerdict back = p.Hit("192.0.2.1", "/idle", true, "Idle/1");
  EXPECT_EQ(back.signals.at("ip_60s"), 6);
  EXPECT_EQ(back.signals.at("ip_10s"), 1);
  EXPECT_EQ(back.signals.at("subnet_10s"), 1);
  EXPECT_EQ(back.signals.at("ip_path_10s"), 1);
}

}  // namespace
}  // namespace velnor::waf
