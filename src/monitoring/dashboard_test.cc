/*
 * Tests the dashboard handlers by calling them directly with recorded requests, then the pure
 * rules on their own. The fixture joins a fake clock, an in-memory event store, a real metrics
 * registry and a fake card provider into DashboardOptions; tests set these up, call Make and read
 * the JSON reply through Get. Several tests change a fake after Make to show that the next request
 * sees the change. The expected numbers follow from the weights in BuildSummarySeries.
 */
#include "monitoring/dashboard.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/http_testing.h"
#include "metrics/family.h"
#include "metrics/metric.h"

namespace velnor::monitoring {
namespace {

// The fake clock starts here and no test moves it, so event ages are exact and the 12 hour edge
// can be tested to the nanosecond.
const Time kClockStart = Time::Date(2026, 3, 1, 12);

// Serves the events a test adds and notes the limit of each read. The dashboard needs only
// LatestEvents, so the other methods just fail.
class EventStore : public Store {
 public:
  Result<types::NotificationAcknowledgement> AcknowledgeNotification(std::string_view, std::string_view) override {
    return Fail("unused");
  }
  Result<types::NotificationAcknowledgement> DismissNotification(std::string_view, std::string_view) override {
    return Fail("unused");
  }
  Result<std::map<std::string, types::NotificationAcknowledgement>> GetNotificationAcknowledgements(
      const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<std::vector<types::MonitoringEvent>> LatestEvents(int64_t limit) override {
    // Noted before the failure check, so failed reads are recorded too. The limit is not applied
    // to the events returned.
    limits.push_back(limit);
    if (fail) return Fail("disk I/O error");
    return events;
  }
  Result<types::EventPage> ListEvents(std::string_view, int64_t) override { return Fail("unused"); }
  // A negative ago puts the event after the clock's start, that is, in the future.
  void Add(std::string severity, Duration ago) {
    types::MonitoringEvent e;
    e.severity = std::move(severity);
    e.timestamp = kClockStart.Add(-ago);
    events.push_back(e);
  }
  std::vector<types::MonitoringEvent> events;
  std::vector<int64_t> limits;
  bool fail = false;
};

// Availability rows over the last 12 hours: enough for a history answer.
class OneGaugeHistory : public HistoryReader {
 public:
  Status Scan(const Context&, std::string_view name, Time start, Time, const Labels&,
              const std::function<Status(const HistoryPoint&)>& sink) override {
    // Other metrics succeed without points, so only availability has data and the overall status
    // comes out as "partial".
    if (name != "velnor_availability_percent") return Ok();
    // Eleven hours after the start of a 12 hour range falls in the last of 12 hourly buckets,
    // index 11.
    return sink(HistoryPoint{start.Add(Duration::Hours(11)), 88, 0, false});
  }
};

class LiveCards : public LiveProvider {
 public:
  Result<LiveServerResponse> ServerSnapshot(const Context&) override {
    if (fail) return Fail("boom");
    LiveServerResponse r;
    // Set to 0 rather than left empty, to check that kOmitEmpty drops only an absent value.
    r.cpu_usage_percent = 0;
    return r;
  }
  Result<LiveServiceResponse> ServiceSnapshot(const Context&, std::string_view service) override {
    if (fail) return Fail("boom");
    LiveServiceResponse r;
    r.service = std::string(service);
    return r;
  }
  bool fail = false;
};

// A body that is not JSON fails the test but still returns a null value, so the helper never
// dereferences a failed parse.
json::Value Body(const core::http::testing::ResponseRecorder& w) {
  auto v = json::Parse(w.body);
  EXPECT_TRUE(v) << w.body;
  return v ? *v : json::Value();
}

std::vector<int64_t> Ints(const json::Value& list) {
  std::vector<int64_t> out;
  for (const auto& v : list.as_array()) out.push_back(v.to_number<int64_t>());
  return out;
}

// The counts and history callbacks read the fixture's members at each request, so a test may
// change those after Make. store_ and live_ are copied as pointers: changes to the objects are
// seen, a new pointer is not.
class DashboardTest : public ::testing::Test {
 protected:
  DashboardHandlers Make() {
    DashboardOptions o;
    o.store = store_;
    // The registry and the clock are passed as raw pointers; the fixture owns them and outlives
    // the handlers, which are locals of the tests.
    o.registry = &registry_;
    o.counts = [this]() -> Result<NodeCounts> {
      if (counts_down_) return Fail(Error("store unavailable"));
      return counts_;
    };
    o.history = [this]() -> std::shared_ptr<HistoryReader> { return history_; };
    o.live = live_;
    o.clock = &clock_;
    return NewDashboardHandlers(std::move(o));
  }
  // Error replies must carry a JSON body as well, since Body parses whatever comes back. A 405 has
  // an empty body, so those cases use a recorder of their own.
  json::Value Get(const core::http::Handler& h, std::string target, int want = 200) {
    core::http::testing::ResponseRecorder w;
    core::http::Request r = core::http::testing::NewRequest("GET", target);
    h(w, r);
    EXPECT_EQ(w.code, want) << target << " " << w.body;
    return Body(w);
  }

  FakeClock clock_{kClockStart};
  std::shared_ptr<EventStore> store_ = std::make_shared<EventStore>();
  metrics::MetricsRegistry registry_{"coordinator"};
  NodeCounts counts_;
  bool counts_down_ = false;
  std::shared_ptr<HistoryReader> history_;
  std::shared_ptr<LiveCards> live_ = std::make_shared<LiveCards>();
};

TEST_F(DashboardTest, SummaryDerivedFromEventsAndRegistry) {
  // By position: 3 peers, 2 online, 1 offline, then nodes to teams. 2 of 3 online gives the base
  // availability of 67.
  counts_ = {3, 2, 1, 4, 5, 6, 7, 8};
  metrics::Counter in{"velnor_quic_datagrams_in_total", "in"}, out{"velnor_quic_datagrams_out_total", "out"};
  // Registered by address and increased afterwards, so the metrics must stay alive while the
  // handlers read the registry.
  ASSERT_TRUE(registry_.Register(&in));
  ASSERT_TRUE(registry_.Register(&out));
  in.Add(100), out.Add(20);
  metrics::HistogramVec lat{"velnor_heartbeat_latency_seconds", "lat", {"component", "status"}};
  ASSERT_TRUE(registry_.Register(&lat));
  // Two label sets with one observation each: (0.010 + 0.030) / 2 is 0.020 s, the 20 ms expected
  // below.
  lat.WithLabelValues({"agent", "ok"}).Observe(0.010);
  lat.WithLabelValues({"agent", "error"}).Observe(0.030);
  store_->Add("critical", Duration::Minutes(5));
  // The blank and the capital check that severities are trimmed and lowercased. With the event
  // above, bucket 11 holds two critical ones.
  store_->Add(" Critical", Duration::Minutes(50));
  store_->Add("warn", Duration::Minutes(1));  // counts in no formula
  store_->Add("warning", Duration::Hours(12));  // exactly 12 hours: bucket 0
  store_->Add("error", Duration::Hours(12) + Duration::Nanoseconds(1));  // nowhere
  store_->Add("error", -Duration::Seconds(1));  // in the future: nowhere
  DashboardHandlers h = Make();

  json::Value v = Get(h.Summary, "/v1/monitoring/summary");
  // One request reads the store once.
  EXPECT_EQ(store_->limits, (std::vector<int64_t>{240}));
  EXPECT_EQ(v.at("totals").at("peers").as_int64(), 3);
  EXPECT_EQ(v.at("totals").at("teams").as_int64(), 8);
  EXPECT_EQ(v.at("quality").at("availability_percent").as_int64(), 67);
  EXPECT_EQ(v.at("traffic").at("datagrams_in").as_int64(), 100);
  EXPECT_EQ(v.at("series_status").as_string(), "derived");
  EXPECT_EQ(v.at("series_note").as_string(), "series derived from recent coordinator events and live native counters");
  auto avail = Ints(v.at("series").at("availability"));
  ASSERT_EQ(avail.size(), 12u);
  // Two critical events at 15 points each.
  EXPECT_EQ(avail[11], 67 - 30);
  // One warning costs 3 points. Had the error that is a nanosecond too old been counted here,
  // another 8 would be gone.
  EXPECT_EQ(avail[0], 67 - 3);
  // A bucket without events shows the plain base.
  EXPECT_EQ(avail[5], 67);
  EXPECT_EQ(Ints(v.at("series").at("latency"))[11], 20 + 80);  // the mean over both children, in ms
  // Two critical events at 4.0 each.
  EXPECT_EQ(v.at("series").at("loss").as_array()[11].to_number<double>(), 8);
  // The base of 10 plus two critical events at 24 each.
  EXPECT_EQ(Ints(v.at("series").at("throughput"))[11], 10 + 48);  // 120 / 12
  // No pool or queue gauges are registered, so the base is 0 and two critical events add 8 each.
  EXPECT_EQ(Ints(v.at("series").at("utilization"))[11], 16);
  EXPECT_EQ(v.at("series_validity").at("loss").as_array().size(), 12u);
  EXPECT_TRUE(v.at("series_validity").at("loss").as_array()[0].as_bool());

  // A store that cannot be read: 503, not an empty series.
  store_->fail = true;
  Get(h.Summary, "/v1/monitoring/summary", 503);
  // Nor figures of zero when the node counts cannot be read.
  store_->fail = false;
  counts_down_ = true;
  Get(h.Summary, "/v1/monitoring/summary", 503);
  // With no history set, the coordinator's series takes the derived path, which needs the node
  // counts as well.
  Get(h.Series, "/v1/monitoring/series", 503);
}

TEST_F(DashboardTest, SummaryWithoutInputs) {
  // Default options: no store, registry, counts, history or provider, and the system clock.
  DashboardHandlers h = NewDashboardHandlers({});
  json::Value v = Get(h.Summary, "/v1/monitoring/summary");
  EXPECT_TRUE(v.at("traffic").at("datagrams_in").is_null());
  EXPECT_TRUE(v.at("traffic").at("datagrams_out").is_null());
  EXPECT_EQ(v.at("quality").at("availability_percent").as_int64(), 0);
  // No peers give a base of 0 and there are no events to count, which leaves 12 zeros.
  EXPECT_EQ(Ints(v.at("series").at("availability")), std::vector<int64_t>(12));
  Get(h.ServerLive, "/v1/monitoring/live/server", 501);
  core::http::testing::ResponseRecorder w;
  core::http::Request post = core::http::testing::NewRequest("POST", "/v1/monitoring/summary");
  h.Summary(w, post);
  EXPECT_EQ(w.code, 405);
  EXPECT_TRUE(w.body.empty());
}

// With a history reader both views take their series from it, and the note says so.
TEST_F(DashboardTest, SummaryAndSeriesFromHistory) {
  history_ = std::make_shared<OneGaugeHistory>();
  DashboardHandlers h = Make();
  json::Value v = Get(h.Summary, "/v1/monitoring/summary");
  EXPECT_EQ(v.at("series_status").as_string(), "partial");
  EXPECT_EQ(v.at("series_note").as_string(), "series sourced from PostgreSQL-backed native metrics history");
  EXPECT_EQ(Ints(v.at("series").at("availability"))[11], 88);
  EXPECT_TRUE(store_->limits.empty());  // no events needed
  // Unlike the derived series, the history follows the requested bucket count: 6 points here.
  v = Get(h.Series, "/v1/monitoring/series?hours=12&buckets=6");
  EXPECT_EQ(v.at("series_note").as_string(),
            "series sourced from PostgreSQL-backed native metrics history for coordinator");
  EXPECT_EQ(Ints(v.at("series").at("availability")).size(), 6u);
}

TEST_F(DashboardTest, SeriesParametersAndFallbacks) {
  // 1 of 8 online is 12.5 percent and checks that halves round up to 13.
  counts_.total_peers = 8;
  counts_.online = 1;
  DashboardHandlers h = Make();
  struct Case {
    std::string query;
    int64_t hours, buckets;
    std::string service;
  };
  // Covers the defaults, both clamping limits, text that is no number, an empty value and service
  // names. "+24" gives 24 whether the plus arrives as a sign or decoded to a blank, since QueryInt
  // accepts both.
  const Case cases[] = {
      {"", 12, 12, "coordinator"},          {"?hours=0&buckets=1", 1, 3, "coordinator"},
      {"?hours=1000&buckets=500", 168, 96, "coordinator"}, {"?hours=abc&buckets=", 12, 12, "coordinator"},
      {"?service=%20Relay%20", 12, 12, "relay"},            {"?service=nope", 12, 12, "coordinator"},
      {"?hours=-5&buckets=+24", 1, 24, "coordinator"},
  };
  for (const Case& c : cases) {
    json::Value v = Get(h.Series, "/v1/monitoring/series" + c.query);
    EXPECT_EQ(v.at("range_hours").as_int64(), c.hours) << c.query;
    EXPECT_EQ(v.at("bucket_count").as_int64(), c.buckets) << c.query;
    EXPECT_EQ(v.at("service").as_string(), c.service) << c.query;
  }
  // The coordinator without history: 12 derived buckets whatever was asked,
  // from the peers' online share (13 of 100).
  json::Value v = Get(h.Series, "/v1/monitoring/series?buckets=48");
  EXPECT_EQ(v.at("bucket_count").as_int64(), 48);
  EXPECT_EQ(v.at("series_status").as_string(), "derived");
  EXPECT_EQ(Ints(v.at("series").at("availability")), std::vector<int64_t>(12, 13));
  // Another service without history: unavailable, as many zeros as asked.
  v = Get(h.Series, "/v1/monitoring/series?service=relay&buckets=24");
  EXPECT_EQ(v.at("series_status").as_string(), "unavailable");
  EXPECT_EQ(Ints(v.at("series").at("throughput")), std::vector<int64_t>(24));
  EXPECT_EQ(v.at("series_validity").at("latency").as_array().size(), 24u);
  // The false flags mark the zeros above as missing data rather than measured values.
  EXPECT_FALSE(v.at("series_validity").at("latency").as_array()[0].as_bool());
  EXPECT_EQ(v.at("series_note").as_string(),
            "series unavailable because this service has no persisted historical metrics in coordinator telemetry");
}

TEST_F(DashboardTest, LiveCards) {
  DashboardHandlers h = Make();
  json::Value v = Get(h.ServerLive, "/v1/monitoring/live/server");
  EXPECT_EQ(v.at("cpu_usage_percent").as_int64(), 0);  // present though 0
  EXPECT_EQ(Get(h.RelayLive, "/v1/monitoring/live/relay").at("service").as_string(), "relay");
  core::http::testing::ResponseRecorder head;
  // Only the exact method "GET" is accepted, so HEAD is refused too.
  core::http::Request r = core::http::testing::NewRequest("HEAD", "/v1/monitoring/live/relay");
  h.RelayLive(head, r);
  EXPECT_EQ(head.code, 405);
  // "boom" is not a store outage, so the cards answer 500 rather than 503, with a fixed message
  // that leaves out the provider's own text.
  live_->fail = true;
  // The path plays no part here: the handler is called directly, without routing.
  EXPECT_EQ(Get(h.ServerLive, "/x", 500).at("error").as_string(), "failed to build live server snapshot");
  EXPECT_EQ(Get(h.IngressLive, "/x", 500).at("error").as_string(), "failed to build live service snapshot");
}

TEST(DashboardRules, StatusesFreshnessAndUtilization) {
  struct Case {
    int64_t v;
    const char* by_util;
    const char* by_avail;
  };
  // Values on and just below the limits. 85 is "degraded" on both scales, while 97 is "critical"
  // as utilization and "healthy" as availability.
  const Case cases[] = {{84, "healthy", "critical"}, {85, "degraded", "degraded"}, {94, "degraded", "degraded"},
                        {95, "critical", "degraded"}, {97, "critical", "healthy"}, {0, "healthy", "unknown"}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFromUtilization(c.v), c.by_util) << c.v;
    EXPECT_EQ(StatusFromAvailability(c.v), c.by_avail) << c.v;
  }
  Time now = kClockStart;
  // Exactly at the default bound of 30 seconds is still fresh; one second more is stale.
  EXPECT_FALSE(LiveFreshnessFrom(now.Add(-Duration::Seconds(30)), now).stale);
  EXPECT_TRUE(LiveFreshnessFrom(now.Add(-Duration::Seconds(31)), now).stale);
  EXPECT_EQ(LiveFreshnessFrom(now.Add(Duration::Seconds(5)), now).age_seconds, 0);
  LiveFreshness zero = LiveFreshnessFrom(Time(), now);
  EXPECT_TRUE(zero.stale);
  EXPECT_TRUE(zero.collected_at.IsZero());
  // Without a maximum the pool counts as 0, and a queue of 3 gives 3 * 5.
  EXPECT_EQ(UtilizationPercent(0, 0, 3), 15);
  EXPECT_EQ(UtilizationPercent(10, 20, 15), 75);
  // 50 of 20 would be 250 percent and is cut to 100.
  EXPECT_EQ(UtilizationPercent(50, 20, 0), 100);
  EXPECT_EQ(PeerAvailability({3, 2}), 67);
  EXPECT_EQ(PeerAvailability({8, 1}), 13);
  EXPECT_EQ(PeerAvailability({}), 0);
}

}  // namespace
}  // namespace velnor::monitoring
