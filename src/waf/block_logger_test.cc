/*
 * Checks the path of a block from LogBlock through the queue and workers to the callback, and the
 * reputation data put into its record. Most tests use a fake clock, so that intervals pass only
 * when the test says so, and collect records in a Sink. Workers run on real threads, so a test
 * calls Drain before it reads what they delivered. The last two tests start no logger: they build
 * records directly and check which rules qualify for the firewall.
 */
#include "waf/block_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/http_testing.h"
#include "waf/middleware.h"
#include "waf/testing_mmdb.h"

namespace velnor::waf {
namespace {

using core::http::Request;

// The URL carries a query so that the tests can see it left out of the record's request_uri.
Request Req(std::string peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r = core::http::testing::NewRequest("GET", "/v1/nodes?q=x");
  r.remote_addr = peer;
  r.header.Set("User-Agent", "probe/1");
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

Rule Named(std::string name, std::string category = "sqli") {
  Rule r;
  // Must come before the next line, which moves name away.
  r.id = "id." + name;
  r.name = std::move(name);
  r.category = std::move(category);
  r.action = "block";
  return r;
}

// Collects records from several workers at once, hence the mutex. Func captures this, so a Sink
// must outlive its logger; the tests declare it first, and locals are destroyed in reverse order.
struct Sink {
  std::mutex mu;
  std::vector<BlockRecord> records;
  CallbackBlockFunc Func() {
    return [this](const BlockRecord& b) {
      std::lock_guard l(mu);
      records.push_back(b);
    };
  }
  std::vector<BlockRecord> Get() {
    std::lock_guard l(mu);
    return records;
  }
};

BlockLoggerOptions Opts(const Clock* clock) {
  BlockLoggerOptions o;
  o.clock = clock;
  // A zero period starts no evictor thread, so entries go only when a test calls PurgeStale.
  o.eviction_period = Duration();
  return o;
}

TEST(BlockLogger, OneRecordPerClientPerInterval) {
  FakeClock clock;
  Sink sink;
  auto logger = NewCallbackBlockLogger(Duration::Seconds(5), sink.Func(), Opts(&clock));
  Request r = Req("203.0.113.9:4000");
  // A pressure block, then within the interval a rule block: only the first.
  logger->LogBlock("203.0.113.9", PressureBlockRule("burst"), r);
  clock.Advance(Duration::Seconds(4));
  logger->LogBlock("203.0.113.9", Named("union"), r);
  logger->LogBlock("203.0.113.10", Named("union"), r);
  clock.Advance(Duration::Seconds(2));  // 6 s after the first
  // Forwarded because 6 s have passed since the block at 0 s. The one held back at 4 s did not
  // renew the stored time; had it done so, only 2 s would have passed and this block would be
  // lost.
  logger->LogBlock("203.0.113.9", Named("script"), r);
  logger->Drain();
  auto got = sink.Get();
  ASSERT_EQ(got.size(), 3u);
  // A multiset, since the workers may deliver the three records in any order.
  std::multiset<std::string> seen;
  for (const BlockRecord& b : got) seen.insert(b.client_ip + " " + b.rule.name);
  EXPECT_EQ(seen, (std::multiset<std::string>{"203.0.113.9 Abuse-Pressure-Block", "203.0.113.10 union",
                                              "203.0.113.9 script"}));
  for (const BlockRecord& b : got) {
    EXPECT_EQ(b.request_uri, "/v1/nodes");
    EXPECT_EQ(b.request_method, "GET");
    EXPECT_EQ(b.user_agent, "probe/1");
  }

  // Without an interval every block is forwarded; without a callback there
  // is no logger.
  Sink all;
  // The clock stands still here, so the gap between blocks is 0; that is not less than an interval
  // of 0, and all three pass.
  auto every = NewCallbackBlockLogger(Duration(), all.Func(), Opts(&clock));
  for (int i = 0; i < 3; ++i) every->LogBlock("203.0.113.9", Named("x"), r);
  every->Drain();
  EXPECT_EQ(all.Get().size(), 3u);
  EXPECT_EQ(NewCallbackBlockLogger(Duration::Seconds(5), nullptr), nullptr);
}

TEST(BlockLogger, EvictionForgetsEntriesOlderThanTwoIntervals) {
  FakeClock clock;
  Sink sink;
  auto logger = NewCallbackBlockLogger(Duration::Seconds(5), sink.Func(), Opts(&clock));
  Request r = Req("203.0.113.9:4000");
  logger->LogBlock("198.51.100.1", Named("a"), r);
  clock.Advance(Duration::Seconds(7));
  logger->LogBlock("198.51.100.2", Named("a"), r);
  clock.Advance(Duration::Seconds(4));  // 11 s and 4 s old
  // The limit is twice the interval, 10 s: the entry of 11 s goes and the one of 4 s stays, until
  // 7 s more make it 11 s old too.
  logger->PurgeStale();
  EXPECT_EQ(logger->Tracked(), 1u);
  clock.Advance(Duration::Seconds(7));
  logger->PurgeStale();
  EXPECT_EQ(logger->Tracked(), 0u);
}

TEST(BlockLogger, BoundedQueueDropsAndCounts) {
  // The callback holds every worker until released: two workers, room for
  // three queued records, so of ten distinct clients five are dropped.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, done{0};
  BlockLoggerOptions o;
  o.workers = 2;
  o.queue_capacity = 3;
  o.eviction_period = Duration();
  auto logger = NewCallbackBlockLogger(
      Duration::Seconds(5),
      [&](const BlockRecord&) {
        started.fetch_add(1);
        std::unique_lock l(mu);
        // The predicate also lets through the records still queued at release: their callbacks
        // start later and find release already true.
        cv.wait(l, [&] { return release; });
        done.fetch_add(1);
      },
      o);
  Request r = Req("203.0.113.9:4000");
  for (int i = 0; i < 2; ++i) logger->LogBlock("192.0.2." + std::to_string(i), Named("a"), r);
  while (started.load() < 2) std::this_thread::yield();
  // Sent only once both workers are inside the callback, which makes the count exact: the queue is
  // empty, so clients 2 to 4 fill its three places and 5 to 9 are dropped.
  for (int i = 2; i < 10; ++i) logger->LogBlock("192.0.2." + std::to_string(i), Named("a"), r);
  EXPECT_EQ(logger->Dropped(), 5u);
  {
    // Set under mu, so that a worker cannot test the predicate, miss the change and then sleep
    // through the notification.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  logger->Drain();
  // Two records held by the workers plus three from the queue.
  EXPECT_EQ(done.load(), 5);

  // A throwing callback costs nothing but its record.
  std::atomic<int> calls{0};
  // A zero interval lets both blocks of the same client through. Drain returns only when no worker
  // is counted as busy, so it would hang if a throw skipped that bookkeeping.
  auto throwing = NewCallbackBlockLogger(
      Duration(),
      [&](const BlockRecord&) {
        calls.fetch_add(1);
        throw std::runtime_error("store down");
      },
      o);
  throwing->LogBlock("192.0.2.1", Named("a"), r);
  throwing->LogBlock("192.0.2.1", Named("a"), r);
  throwing->Drain();
  EXPECT_EQ(calls.load(), 2);
}

// Blocks that come in bursts, with pauses shorter and longer than a
// worker waits for more before it sleeps: every record is handed on once,
// by whichever worker took it.
TEST(BlockLogger, BurstsAreHandedOnWhole) {
  Sink sink;
  FakeClock clock;
  BlockLoggerOptions o = Opts(&clock);
  o.workers = 4;
  auto logger = NewCallbackBlockLogger(Duration::Seconds(5), sink.Func(), o);
  Request r = Req("203.0.113.9:4000");
  // In microseconds, around the 2 ms that a worker lingers: 100 and 500 end within it, 5000 and
  // 20000 outlast it and let workers fall asleep.
  const int pauses_us[] = {0, 500, 5000, 0, 100, 20000};
  int n = 0;
  for (int pause : pauses_us) {
    for (int i = 0; i < 150; ++i, ++n) {
      logger->LogBlock("198.51." + std::to_string(n / 250) + "." + std::to_string(n % 250), Named("a"), r);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
  }
  logger->Drain();
  std::set<std::string> clients;
  for (const BlockRecord& b : sink.Get()) clients.insert(b.client_ip);
  EXPECT_EQ(sink.Get().size(), static_cast<size_t>(n));
  // The total alone would miss one record lost and another delivered twice; the distinct clients
  // show that.
  EXPECT_EQ(clients.size(), static_cast<size_t>(n));
  EXPECT_EQ(logger->Dropped(), 0u);
}

TEST(BlockLogger, ReputationMetadata) {
  TestMMDB db;
  ASSERT_TRUE(db.ok());
  auto resolver = Resolver::Open(db.asn(), db.country());
  ASSERT_TRUE(resolver);
  // One request and the metadata expected from it: peer decides whether the headers count,
  // client_ip is what the resolver looks up.
  struct Case {
    std::string peer;
    std::string client_ip;
    std::vector<std::pair<std::string, std::string>> headers;
    bool with_resolver;
    std::optional<int64_t> asn;
    std::optional<std::string> isp, country;
  };
  const std::string fwd = "127.0.0.2:4000";  // a listed proxy: loopback by default
  const Case cases[] = {
      // A trusted forwarder's headers, trimmed and upper-cased.
      {fwd, "198.51.100.7", {{"X-Velnor-ASN", " 64999 "}, {"X-Velnor-ISP", " Front ISP "}, {"X-Velnor-Country", " nl "}},
       true, 64999, "Front ISP", "NL"},
      {fwd, "198.51.100.7", {{"CF-IPCountry", "ch"}}, false, std::nullopt, std::nullopt, "CH"},
      // Zero, negative or no number: the resolver's ASN.
      {fwd, "198.51.100.7", {{"X-Velnor-ASN", "0"}}, true, 64500, "Example Net", "FR"},
      {fwd, "198.51.100.7", {{"X-Velnor-ASN", "-5"}}, true, 64500, "Example Net", "FR"},
      {fwd, "198.51.100.7", {{"X-Velnor-ASN", "AS13335"}, {"X-Velnor-Country", "US"}}, true, 64500, "Example Net",
       "US"},
      {fwd, "198.51.100.7", {{"X-Velnor-ASN", "0"}}, false, std::nullopt, std::nullopt, std::nullopt},
      // From any other peer the headers are ignored, a private one included.
      {"10.0.0.2:4000", "198.51.100.7", {{"X-Velnor-Country", "US"}, {"X-Velnor-ASN", "64999"}}, true, 64500,
       "Example Net", "FR"},
      {"203.0.113.9:4000", "198.51.100.7", {{"X-Velnor-Country", "US"}, {"X-Velnor-ASN", "64999"}}, true, 64500,
       "Example Net", "FR"},
      {"203.0.113.9:4000", "203.0.113.9", {{"X-Velnor-Country", "US"}}, true, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The resolver is shared by the whole process, so each case installs its own choice, and the
    // loop is followed by a reset that keeps it from later tests.
    SetResolver(c.with_resolver ? *resolver : nullptr);
    Request r = Req(c.peer, c.headers);
    BlockRecord b = NewBlockRecord(c.client_ip, &r, Named("x"));
    EXPECT_EQ(b.asn, c.asn) << c.peer << " " << c.client_ip;
    EXPECT_EQ(b.isp, c.isp) << c.peer << " " << c.client_ip;
    EXPECT_EQ(b.country, c.country) << c.peer << " " << c.client_ip;
  }
  SetResolver(nullptr);
  // Without a request only the address and the rule are filled in.
  BlockRecord bare = NewBlockRecord("192.0.2.1", nullptr, Named("x"));
  EXPECT_EQ(bare.client_ip, "192.0.2.1");
  EXPECT_EQ(bare.rule.name, "x");
  EXPECT_TRUE(bare.request_uri.empty());
  EXPECT_FALSE(bare.country.has_value());
}

TEST(BlockLogger, EscalationTest) {
  struct Case {
    std::string id, category;
    bool want;
  };
  // Either the id or the category is enough. Blanks and case do not matter, but the whole word
  // must match: "scanners" is not "scanner".
  const Case cases[] = {{"", " Scanner ", true},
                        {"VELNOR-AUTH-ABUSE-PRESSURE", "auth", true},
                        {" velnor-auth-abuse-pressure ", "", true},
                        {"", "abuse", true},
                        {"velnor.sqli.union", "sqli", false},
                        {"", "scanners", false}};
  for (const Case& c : cases) {
    Rule r;
    r.id = c.id;
    r.category = c.category;
    EXPECT_EQ(ShouldEscalateRuleToFirewall(r), c.want) << c.id << "/" << c.category;
  }
  EXPECT_TRUE(ShouldEscalateRuleToFirewall(PressureBlockRule("x")));
}

}  // namespace
}  // namespace velnor::waf
