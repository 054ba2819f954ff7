// The WAF's views through the route table on both storage modes: audit
// ingest bodies, the list, statistics and top-rules clamps, the ban list's
// limits, the unban's address check, block statistics, pressure and the
// ASN lookups.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "store/parts/waf_blocks_ops.h"

namespace velnor::api {
namespace {

using testing::Answer;
using testing::APIFixture;

// The engine, the detector and its clock belong to the test object, and each test gets a new one,
// so nothing fed to them reaches the next test.
class WAFViewsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (pg() && store::testing::TestServerURL().empty()) GTEST_SKIP() << "no PostgreSQL";
    HandlerServices extra;
    extra.waf_engine = &engine_;
    extra.waf_reload_pacing = wafmgmt::ReloadPacing{Duration(), Duration()};
    extra.waf_pressure = &f_pressure_;
    f_ = std::make_unique<APIFixture>(pg(), extra, false, true);
    f_->Build();
    // The start-up reload runs in the background; waiting here keeps it from overlapping the
    // test's own calls.
    f_->handler->wafManagement()->reloader().WaitIdle();
  }
  bool pg() const { return GetParam(); }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = APIFixture::Req(method, path, body);
    r.header.Set("Authorization", "Bearer static-admin");
    return f_->Do(std::move(r));
  }
  // A body that does not parse fails the test without stopping it and yields a JSON null. A caller
  // that then asks for an object or array gets an exception.
  boost::json::value JSON(const Answer& a) {
    auto v = json::Parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : boost::json::value();
  }
  // 9999 is a size no test expects, so an answer that is not an array fails the caller's
  // comparison as well.
  size_t Count(const std::string& path) {
    Answer a = Call("GET", path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    auto v = JSON(a);
    return v.is_array() ? v.as_array().size() : 9999;
  }
  // Counted back from the fixture's clock, not the system's, so the ages of events are exact in
  // the tests.
  std::string Ago(Duration d) { return f_->clock.Now().UTC().Add(-d).FormatRFC3339Nano(); }
  // A failed ASSERT_EQ leaves only this helper; the calling test goes on.
  void Ingest(const std::string& body, int want = 201) {
    Answer a = Call("POST", "/v1/waf/audit-events/ingest", body);
    ASSERT_EQ(a.status, want) << body << ": " << a.body;
  }

  waf::Engine engine_;
  // The order of these members matters: the detector is given the clock's address and the handler
  // the detector's, so each is declared before its user and destroyed after it.
  FakeClock pressure_clock_{SystemClock().Now()};
  waf::PressureDetector f_pressure_{&pressure_clock_};
  std::unique_ptr<APIFixture> f_;
};

TEST_P(WAFViewsTest, AuditIngestBodies) {
  // The cases share one store and run in order, so stored is a running total: 1 after the object,
  // 3 after the array, whose middle entry has an empty action and is skipped, and still 3 after
  // each refusal.
  struct Case {
    std::string name, body;
    int status;
    // When empty, the body is compared only for a 201, which must have none; the text of the 413
    // is left open.
    std::string answer;
    size_t stored;  // events listed afterwards
  } cases[] = {
      {"object", R"({"action":"waf_block","client_ip":" 203.0.113.7 ","vhost":"","status":403})", 201, "", 1},
      {"array", R"( [{"action":"waf_challenge"},{"action":""},{"action":"waf_log","rule_id":"r1"}])", 201, "", 3},
      {"empty array", "[]", 400, "No events in body\n", 3},
      {"no action anywhere", R"([{"host":"a"},{"action":""}])", 400, "No events inserted\n", 3},
      {"blank", " \n ", 400, "Empty body\n", 3},
      {"broken", R"({"action":)", 400, "Invalid request body\n", 3},
      {"wrong type", R"({"action":"x","status":"403"})", 400, "Invalid request body\n", 3},
      {"too large", "[" + std::string(1 << 20, ' ') + "]", 413, "", 3},
  };
  // The last body is 1,048,578 bytes, two more than 1 MiB, and otherwise a well-formed empty
  // array. Judged by content it would get the 400 of "[]", so the 413 shows that size is checked
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", "/v1/waf/audit-events/ingest", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
    if (c.status == 201) {
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(Count("/v1/waf/audit-events"), c.stored);
  }
  // Stored trimmed, empty texts left out, the time now, an id given.
  auto list = JSON(Call("GET", "/v1/waf/audit-events?action=waf_block"));
  ASSERT_EQ(list.as_array().size(), 1u);
  const auto& e = list.as_array()[0].as_object();
  EXPECT_EQ(e.at("client_ip").as_string(), "203.0.113.7");
  EXPECT_FALSE(e.contains("vhost"));
  EXPECT_EQ(e.at("status").as_int64(), 403);
  EXPECT_EQ(e.at("host_ban").as_bool(), false);
  EXPECT_FALSE(std::string(e.at("id").as_string()).empty());
  // rfind from position 0 can match only at the start, so this tests for the prefix that ids of
  // the memory store carry.
  if (!pg()) {
    EXPECT_EQ(std::string(e.at("id").as_string()).rfind("mem-", 0), 0u);
  }
  // With PostgreSQL a value the column refuses is logged and skipped.
  if (pg()) {
    // Neither row can be stored, one for its address and one for its country, so the whole ingest
    // ends in 400. Two log lines show that the first failure does not end the batch.
    Ingest(R"([{"action":"a","client_ip":"not-an-ip"},{"action":"b","country":"USA"}])", 400);
    EXPECT_EQ(store::testing::LinesWith(f_->sink, "waf_audit_event_ingest_row_failed").size(), 2u);
  }
}

TEST_P(WAFViewsTest, AuditListStatsAndTopRulesClamps) {
  // Gives three recent events: client .0 with r2 30 minutes ago, client .1 with r2 31 minutes ago,
  // and client .0 with r1 32 minutes ago. The counts below rest on this.
  for (int i = 0; i < 3; i++) {
    Ingest(R"({"action":"waf_block","vhost":"a","client_ip":"203.0.113.)" + std::to_string(i % 2) +
           R"(","rule_id":")" + (i < 2 ? "r2" : "r1") + R"(","rule_name":"R","event_at":")" +
           Ago(Duration::Minutes(30 + i)) + "\"}");
  }
  // Windows are capped at 30 days, 2,592,000 seconds. This event, 20 days old, is inside the cap
  // and the next, 40 days old, is outside, so asking for a year finds 4 of the 5.
  Ingest(R"({"action":"waf_log","rule_id":"r1","event_at":")" + Ago(Duration::Hours(24 * 20)) + "\"}");
  Ingest(R"({"action":"waf_log","rule_id":"r9","event_at":")" + Ago(Duration::Hours(24 * 40)) + "\"}");

  // A limit of 0 is raised to 1, "2abc" is read as 2 from its leading digits, and a window of "x"
  // falls back to the default. An offset of 2 leaves one of three events, and -5 counts as 0. Rule
  // r1 gives 2 over the long window: one recent event and the one 20 days old.
  const std::pair<std::string, size_t> lists[] = {
      {"", 3},
      {"?limit=0", 1},
      {"?limit=2abc", 2},
      {"?since_seconds=31536000", 4},
      {"?since_seconds=x", 3},
      {"?offset=2", 1},
      {"?offset=-5", 3},
      {"?offset=9", 0},
      {"?vhost=a", 3},
      {"?since_seconds=31536000&vhost=b", 0},
      {"?client_ip=203.0.113.1", 1},
      {"?rule_id=r1&since_seconds=31536000", 2},
  };
  for (const auto& [q, n] : lists) EXPECT_EQ(Count("/v1/waf/audit-events" + q), n) << q;
  // Text that is no address is refused, not treated as a filter that matches nothing.
  EXPECT_EQ(Call("GET", "/v1/waf/audit-events?client_ip=x'--").status, 400);
  // Newest first.
  auto newest = JSON(Call("GET", "/v1/waf/audit-events?limit=1"));
  EXPECT_EQ(newest.as_array()[0].as_object().at("client_ip").as_string(), "203.0.113.0");

  // The default window is an hour. Zero is raised to one second, in which no event lies, and a
  // year is cut to 30 days.
  struct Stat {
    std::string query;
    int64_t window, total;
  } stats[] = {{"", 3600, 3}, {"?since_seconds=0", 1, 0}, {"?since_seconds=31536000", 2592000, 4}};
  for (const auto& s : stats) {
    auto v = JSON(Call("GET", "/v1/waf/audit-events/stats" + s.query)).as_object();
    EXPECT_EQ(v.at("window_seconds").as_int64(), s.window) << s.query;
    EXPECT_EQ(v.at("total_events").as_int64(), s.total) << s.query;
    EXPECT_TRUE(v.at("by_action").is_array());
    EXPECT_TRUE(v.at("top_clients").is_array());
  }
  auto clients = JSON(Call("GET", "/v1/waf/audit-events/stats")).as_object().at("top_clients").as_array();
  ASSERT_EQ(clients.size(), 2u);
  // The database's text of the address carries its prefix length.
  std::string first(clients[0].as_object().at("client_ip").as_string());
  EXPECT_EQ(first.find("203.0.113."), 0u) << first;
  // Compared with pg(), so the suffix must be there with PostgreSQL and must be missing in memory.
  EXPECT_EQ(first.find("/32") != std::string::npos, pg()) << first;

  // These caps are tighter than those of the list: two days are cut to 86400 seconds and a limit
  // of 80 to 50. Unreadable values give the defaults. The last query finds nothing because both
  // waf_log events are older than an hour.
  struct Top {
    std::string query;
    int64_t window, limit;
    size_t rows;
  } tops[] = {{"", 3600, 10, 2},
              {"?since_seconds=172800&limit=80", 86400, 50, 2},
              {"?since_seconds=abc&limit=x", 3600, 10, 2},
              {"?limit=1", 3600, 1, 1},
              {"?action=waf_log", 3600, 10, 0}};
  for (const auto& t : tops) {
    auto v = JSON(Call("GET", "/v1/waf/audit-events/top-rules" + t.query)).as_object();
    EXPECT_EQ(v.at("window_seconds").as_int64(), t.window) << t.query;
    EXPECT_EQ(v.at("limit").as_int64(), t.limit) << t.query;
    EXPECT_EQ(v.at("top_rules").as_array().size(), t.rows) << t.query;
  }
  auto top = JSON(Call("GET", "/v1/waf/audit-events/top-rules")).as_object().at("top_rules").as_array();
  EXPECT_EQ(top[0].as_object().at("rule_id").as_string(), "r2");
  EXPECT_EQ(top[0].as_object().at("count").as_int64(), 2);
  EXPECT_EQ(top[0].as_object().at("rule_name").as_string(), "R");
}

TEST_P(WAFViewsTest, BansAndUnban) {
  Time now = f_->clock.Now().UTC();
  // 150 rows are enough to tell the default of 100 from a larger limit. The first, the only IPv6
  // address, is the oldest at 150 seconds; the last is one second old.
  for (int i = 0; i < 150; i++) {
    store::WAFBlock b;
    b.client_ip = i == 0 ? "2001:db8::1" : "198.51.100." + std::to_string(i);
    b.request_uri = "/x";
    b.request_method = "GET";
    b.blocked_at = now.Add(-Duration::Seconds(150 - i));
    b.escalate_to_firewall = true;
    ASSERT_TRUE(store::AddWAFBlock(*f_->store, b));
  }
  // A limit out of range is not clamped: 5000 gives the default 100, just as 0 and "word" do,
  // while 1000 is accepted and returns all 150.
  const std::pair<std::string, size_t> limits[] = {
      {"", 100}, {"?limit=0", 100}, {"?limit=1000", 150}, {"?limit=5000", 100}, {"?limit=word", 100}, {"?limit=7", 7}};
  for (const auto& [q, n] : limits) {
    auto v = JSON(Call("GET", "/v1/waf/bans" + q)).as_object();
    EXPECT_EQ(v.at("bans").as_array().size(), n) << q;
    EXPECT_EQ(v.at("count").as_int64(), static_cast<int64_t>(n)) << q;
    EXPECT_NE(std::string(v.at("note").as_string()).find("source of truth"), std::string::npos);
  }
  // The block list keeps the store's rule for small limits and a cap of
  // its own for large ones.
  EXPECT_EQ(Count("/v1/waf/blocks?limit=0"), 100u);
  // A negative offset starts at the first row, so none of the 150 is lost.
  EXPECT_EQ(Count("/v1/waf/blocks?limit=100000&offset=-3"), 150u);

  // The order counts. The first query, with blanks, capitals and spare zeros, is reduced to
  // 2001:db8::1 and removes its row; the second names the same address and finds 0 rows, which is
  // still a 200. An address followed by more text is refused, since the address ends up in the
  // command lines of next_steps.
  struct Case {
    std::string query;
    int status;
    std::string address;  // echoed
    int64_t rows;
  } cases[] = {
      {"?ip=%202001:DB8:0:0::0001%20", 200, "2001:db8::1", 1},
      {"?ip=2001:db8::1", 200, "2001:db8::1", 0},
      {"?ip=192.0.2.55", 200, "192.0.2.55", 0},
      {"", 400, "", 0},
      {"?ip=1.2.3.4%3Brm%20-rf%20%2F", 400, "", 0},
      {"?ip=1.2.3.4%20}%20%26%26%20id", 400, "", 0},
  };
  for (const auto& c : cases) {
    Answer a = Call("DELETE", "/v1/waf/bans/unban" + c.query);
    ASSERT_EQ(a.status, c.status) << c.query << ": " << a.body;
    if (c.status != 200) continue;
    auto v = JSON(a).as_object();
    EXPECT_EQ(v.at("unbanned").as_bool(), true);
    EXPECT_EQ(v.at("client_ip").as_string(), c.address);
    EXPECT_EQ(v.at("rows").as_int64(), c.rows) << c.query;
    EXPECT_EQ(v.at("actor").as_string(), "api_token:static");
    EXPECT_EQ(v.at("next_steps").as_string(),
              "To clear the kernel-level nft set, run on the ingress host: nft delete element inet velnor f2b_bans { " +
                  c.address + " } && fail2ban-client set velnor-ingress-waf unbanip " + c.address);
  }
  EXPECT_EQ(Call("GET", "/v1/waf/bans/unban?ip=192.0.2.55").status, 405);
  // 150 less the one row removed above; the refused calls and the GET changed nothing.
  EXPECT_EQ(JSON(Call("GET", "/v1/waf/bans?limit=1000")).as_object().at("count").as_int64(), 149);
}

TEST_P(WAFViewsTest, BlockStatsPressureAndASN) {
  auto stats = JSON(Call("GET", "/v1/waf/blocks/stats")).as_object();
  EXPECT_GT(stats.at("total_rules").as_int64(), 50);
  EXPECT_EQ(stats.at("total_blocks_24h").as_int64(), 0);
  // Null with PostgreSQL when no block counted; the memory figures list [].
  EXPECT_EQ(stats.at("top_attackers").is_null(), pg());
  EXPECT_EQ(stats.at("top_categories").is_null(), pg());
  store::WAFBlock b;
  b.client_ip = "203.0.113.60";
  b.request_uri = "/x";
  b.request_method = "GET";
  // The lookups at the end of this test depend on this number: with PostgreSQL this block makes
  // 64500 known, while 64501 stays unknown.
  b.asn = 64500;
  b.matched_pattern = "SQLi-OR";
  ASSERT_TRUE(store::AddWAFBlock(*f_->store, b));
  stats = JSON(Call("GET", "/v1/waf/blocks/stats")).as_object();
  EXPECT_EQ(stats.at("total_blocks_24h").as_int64(), 1);
  ASSERT_EQ(stats.at("top_attackers").as_array().size(), 1u);
  EXPECT_EQ(stats.at("top_attackers").as_array()[0].as_object().at("ip").as_string(), "203.0.113.60");
  // The block has a matched pattern but no rule set. PostgreSQL reports the pattern as its
  // category, the memory figures say "unknown".
  EXPECT_EQ(stats.at("top_categories").as_array()[0].as_object().at("category").as_string(),
            pg() ? "SQLi-OR" : "unknown");

  // Pressure: a fed event shows in the snapshot.
  EXPECT_EQ(Call("POST", "/v1/waf/pressure/events/ingest", R"({"client_ip":"203.0.113.70"})").body,
            "Missing required fields\n");
  EXPECT_EQ(Call("POST", "/v1/waf/pressure/events/ingest", "nope").status, 400);
  // Stamped with the detector's own clock, so the event is current for the detector whatever the
  // fixture's clock says.
  Answer in = Call("POST", "/v1/waf/pressure/events/ingest",
                   R"({"client_ip":"203.0.113.70","action":"block","score":9,"path":"/login","timestamp":")" +
                       pressure_clock_.Now().UTC().FormatRFC3339() + "\"}");
  EXPECT_EQ(in.status, 201) << in.body;
  Answer snap = Call("GET", "/v1/waf/pressure");
  EXPECT_EQ(snap.status, 200);
  EXPECT_NE(snap.body.find("203.0.113.70"), std::string::npos) << snap.body;
  // Only the fed event counts: the two refused bodies and the block put in the store above add
  // nothing.
  EXPECT_EQ(JSON(snap).as_object().at("total_blocks").as_int64(), 1);

  // ASN reputation.
  const std::pair<std::string, int> asns[] = {
      {"AS15169", 400}, {"", 404}, {"64501", pg() ? 404 : 501}, {"64500", pg() ? 200 : 501}, {"64500x", pg() ? 200 : 501}};
  for (const auto& [seg, status] : asns) {
    Answer a = Call("GET", "/v1/waf/intel/asn-reputation/" + seg);
    EXPECT_EQ(a.status, status) << seg << ": " << a.body;
    if (status == 400) {
      EXPECT_EQ(a.body, "Invalid ASN\n");
    }
    if (status == 501) {
      EXPECT_EQ(a.body, "WAF database is not available in this environment\n");
    }
    if (status == 404 && !seg.empty()) {
      EXPECT_EQ(a.body, "ASN not found\n");
    }
  }
  // Unlike the single lookup, the list answers 200 without PostgreSQL, as an empty array.
  EXPECT_EQ(Count("/v1/waf/intel/asn-reputation"), pg() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, WAFViewsTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Postgres" : "Memory"; });

}  // namespace
}  // namespace velnor::api
