// The telemetry routes through the Handler over a real store: the host
// routes with and without a collector and history, peer telemetry from a
// node's heartbeat, and the live cards.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/telemetry.h"
#include "metrics/host.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api::testing {
namespace {

// A fixed host for the collector in which every reading succeeds except the disk one, so a
// snapshot with one part missing can be checked. The odd values are picked up again by the server
// card: 12.5 and 60.4 show its rounding, 7 and 9 show which traffic counter is which.
class OneHostSource : public metrics::HostSource {
 public:
  Result<metrics::HostInfo> Host() override { return metrics::HostInfo{"box-1", "linux", "debian", "12", "6.1", 42}; }
  Result<std::vector<metrics::CPUInfoEntry>> CPUs() override { return std::vector<metrics::CPUInfoEntry>{}; }
  // 12.5 lies on a half: the card shows 13, so it rounds and does not cut off.
  Result<std::vector<double>> CPUPercent() override { return std::vector<double>{12.5}; }
  Result<metrics::VirtualMemory> Memory() override { return metrics::VirtualMemory{100, 40, 60, 60.4}; }
  // The failure does not fail the snapshot: the host route still answers 200, with storage null
  // and this text in its message, and the card shows a disk usage of 0.
  Result<metrics::DiskUsage> Usage(std::string_view) override { return Fail("no disk"); }
  Result<std::vector<metrics::NetIOCounters>> IOCounters() override {
    // The first count is the bytes sent and the second the bytes received: the card gives 9 as
    // network_rx_bytes and 7 as network_tx_bytes.
    return std::vector<metrics::NetIOCounters>{{"eth9", 7, 9, 0, 0, 0, 0}};
  }
  Result<std::vector<metrics::NetInterface>> Interfaces() override {
    metrics::NetInterface n;
    n.name = "eth9";
    n.flags = {"up"};
    return std::vector<metrics::NetInterface>{n};
  }
};

class TelemetryAPITest : public ::testing::Test {
 protected:
  void SetUp() override { f_.Build(); }
  // Sends a request without a body through the handler. An empty bearer leaves the Authorization
  // header out altogether, which is how the 401 checks ask without a token.
  Answer Call(std::string method, std::string path, std::string bearer = "static-admin") {
    auto r = APIFixture::Req(std::move(method), std::move(path), "");
    if (!bearer.empty()) r.header.Set("Authorization", "Bearer " + bearer);
    return f_.Do(std::move(r));
  }
  APIFixture f_;
};

// With neither source set, the snapshot and the export answer 501, while the history routes still
// answer 200 and mark their series unavailable.
TEST_F(TelemetryAPITest, HostRoutesWithoutCollectorOrHistory) {
  Answer host = Call("GET", "/v1/telemetry/host", "static-read");
  EXPECT_EQ(host.status, 501);
  EXPECT_EQ(host.body, "{\"error\":\"host telemetry unavailable\"}\n");
  Answer exp = Call("GET", "/v1/telemetry/export");
  EXPECT_EQ(exp.status, 501);
  // Unlike the host route's error, this body has a space after the colon and no newline at its
  // end; the 46 bytes checked below pin both.
  EXPECT_EQ(exp.body, "{\"error\": \"observability storage unavailable\"}");
  EXPECT_EQ(exp.body.size(), 46u);
  // Out of range parameters are bounded, not refused: 9000 hours become 8760, which is 365 days of
  // 24 hours, and 2 buckets become 3.
  Answer hist = Call("GET", "/v1/telemetry/host/history?hours=9000&buckets=2");
  ASSERT_EQ(hist.status, 200);
  EXPECT_NE(hist.body.find("\"range_hours\":8760,\"bucket_count\":3,"), std::string::npos) << hist.body;
  EXPECT_NE(hist.body.find("\"series_status\":\"unavailable\""), std::string::npos);
  EXPECT_NE(hist.body.find("\"series_note\":\"host history has not accumulated yet\""), std::string::npos);
  // The interface name is unescaped and its outer spaces are trimmed, so the answer names eth0
  // alone.
  Answer net = Call("GET", "/v1/telemetry/host/network/history?interface=%20eth0%20");
  EXPECT_NE(net.body.find("\"interface_name\":\"eth0\""), std::string::npos) << net.body;
  // Each route takes the method check with a good token (405, empty body) and the token check with
  // a good method (401), so neither refusal can hide the other.
  for (const char* path : {"/v1/telemetry/host", "/v1/telemetry/host/history", "/v1/telemetry/host/network/history",
                           "/v1/telemetry/export", "/v1/monitoring/summary", "/v1/monitoring/live/server"}) {
    Answer post = Call("POST", path);
    EXPECT_EQ(post.status, 405) << path;
    EXPECT_TRUE(post.body.empty()) << path;
    EXPECT_EQ(Call("GET", path, "").status, 401) << path;
  }
}

// With a collector set, the host route and the server card read the same source, and the card
// names it local-host and not a node's id.
TEST_F(TelemetryAPITest, HostSnapshotAndServerCard) {
  metrics::Collector collector(Duration::Seconds(5), std::make_shared<OneHostSource>(), "/nonexistent", f_.clock);
  f_.handler->SetHostTelemetry(&collector);
  Answer host = Call("GET", "/v1/telemetry/host", "static-read");
  ASSERT_EQ(host.status, 200) << host.body;
  EXPECT_NE(host.body.find("\"hostname\":\"box-1\""), std::string::npos);
  EXPECT_NE(host.body.find("\"storage\":null"), std::string::npos);
  EXPECT_NE(host.body.find("storage telemetry unavailable: no disk"), std::string::npos);
  Answer card = Call("GET", "/v1/monitoring/live/server");
  ASSERT_EQ(card.status, 200) << card.body;
  // Traced from the source above: 12.5 is shown as 13, 60.4 as 60, the failed disk reading as 0,
  // and the uptime of 42 passes through unchanged.
  EXPECT_NE(card.body.find("\"source_node_id\":\"local-host\",\"source_node_name\":\"box-1\",\"cpu_usage_percent\":13,"
                           "\"memory_usage_percent\":60,\"disk_usage_percent\":0,\"network_rx_bytes\":9,"
                           "\"network_tx_bytes\":7,\"uptime_seconds\":42,"),
            std::string::npos)
      << card.body;
  EXPECT_NE(card.body.find("\"note\":\"server snapshot sourced from shared local host telemetry\""), std::string::npos);
  // The collector is a local that ends before the fixture's handler does, so its address is taken
  // back here.
  f_.handler->SetHostTelemetry(nullptr);
}

// Without a collector the server card falls back to what nodes report. Of the two nodes only busy
// sends a heartbeat with stats; plain stays silent and shows what an answer without them looks
// like.
TEST_F(TelemetryAPITest, PeerTelemetryAndServerCardFromHeartbeats) {
  // No collector and no node with stats: the unavailable server card.
  Answer card = Call("GET", "/v1/monitoring/live/server");
  EXPECT_NE(card.body.find("\"note\":\"server snapshot unavailable: no server node heartbeat with stats\""),
            std::string::npos)
      << card.body;

  // The last argument sets the two apart: plain is the server node, busy a desktop. The choice of
  // the card's node at the end of the test depends on this.
  auto plain = store::Enroll(*f_.store, "plain", "", "linux", "server");
  auto busy = store::Enroll(*f_.store, "busy", "", "linux", "desktop");
  ASSERT_TRUE(plain && busy);
  types::HeartbeatReport hb;
  hb.node_id = busy->id;
  types::NodeStats stats;
  stats.cpu_usage = 33.3;
  // Taken from the fixture's clock, so the age is exactly 31 seconds in the answer, and at that
  // age the stats already count as stale.
  stats.collected_at = f_.clock.Now().Add(-Duration::Seconds(31));
  types::MeshRouteStats route;
  route.peer_id = plain->id;
  route.path = "relay";
  stats.mesh_routes = std::vector<types::MeshRouteStats>{route};
  hb.stats = stats;
  ASSERT_TRUE(store::UpdateHeartbeat(*f_.store, hb));

  Answer t = Call("GET", "/v1/nodes/" + busy->id + "/telemetry", "static-read");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_NE(t.body.find("\"cpu_usage_percent\":33.3,"), std::string::npos) << t.body;
  EXPECT_NE(t.body.find("\"age_seconds\":31,\"stale\":true"), std::string::npos) << t.body;
  // What the heartbeat did not carry is left out of the answer instead of being sent as null or
  // zero: the route has no direct time, and there are no network figures and no inventory.
  EXPECT_EQ(t.body.find("\"last_direct_at\""), std::string::npos);
  EXPECT_EQ(t.body.find("\"network\":"), std::string::npos);
  EXPECT_EQ(t.body.find("\"inventory\""), std::string::npos);
  // The note is the last key of the object and a newline closes the body, so the end is compared
  // and not just the text.
  EXPECT_TRUE(t.body.ends_with("\"note\":\"peer telemetry sourced from node heartbeat, lightweight runtime stats, "
                                "and peer device inventory\"}\n"))
      << t.body;
  // A node that has never sent stats is still a 200: the runtime part is missing, and stale is
  // false because there is nothing to be old.
  Answer p = Call("GET", "/v1/nodes/" + plain->id + "/telemetry");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.body.find("\"runtime\""), std::string::npos);
  EXPECT_NE(p.body.find("\"stale\":false"), std::string::npos) << p.body;
  // Spaces around the id are trimmed, but an extra path segment or an unknown id is a 404.
  EXPECT_EQ(Call("GET", "/v1/nodes/%20" + plain->id + "%20/telemetry").status, 200);
  EXPECT_EQ(Call("GET", "/v1/nodes/x/" + plain->id + "/telemetry").status, 404);
  EXPECT_EQ(Call("GET", "/v1/nodes/missing/telemetry").status, 404);

  // The server-environment node has no stats: the other node is chosen.
  card = Call("GET", "/v1/monitoring/live/server");
  EXPECT_NE(card.body.find("\"source_node_id\":\"" + busy->id + "\""), std::string::npos) << card.body;
  // The card rounds to a whole percent what the node's own telemetry route gives as 33.3.
  EXPECT_NE(card.body.find("\"cpu_usage_percent\":33,"), std::string::npos) << card.body;
}

// The three service cards with no history set and no node enrolled by the test. Each still
// answers, and a card that lacks its source says so in its note. Both the monitoring/live and the
// telemetry/services paths are used.
TEST_F(TelemetryAPITest, CoordinatorIngressAndRelayCards) {
  Answer c = Call("GET", "/v1/monitoring/live/coordinator");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_NE(c.body.find("\"service\":\"coordinator\",\"status\":\"healthy\",\"availability_percent\":100,"
                        "\"utilization_percent\":0,"),
            std::string::npos)
      << c.body;
  // Figures without a source are omitted, so a reader can tell an unknown value from a real 0.
  EXPECT_EQ(c.body.find("peer_availability_percent"), std::string::npos);
  EXPECT_EQ(c.body.find("throughput_per_second"), std::string::npos);  // no history
  // The gauge reads 0 although the card just answered 100, so the card's percentage is not simply
  // copied into it.
  EXPECT_EQ(f_.metrics->AvailabilityPercent.Get(), 0.0);
  EXPECT_EQ(Call("GET", "/v1/telemetry/services/coordinator").status, 200);

  Answer i = Call("GET", "/v1/monitoring/live/ingress");
  EXPECT_NE(i.body.find("\"note\":\"ingress snapshot unavailable: metrics history not configured\""),
            std::string::npos)
      << i.body;
  Answer r = Call("GET", "/v1/telemetry/services/relay");
  EXPECT_NE(r.body.find("\"note\":\"relay snapshot unavailable: no relay heartbeat yet\""), std::string::npos)
      << r.body;

  Answer s = Call("GET", "/v1/monitoring/summary", "static-read");
  ASSERT_EQ(s.status, 200) << s.body;
  // The summary can do without stored history and calls its series derived; the series route below
  // cannot, and reports unavailable.
  EXPECT_NE(s.body.find("\"series_status\":\"derived\""), std::string::npos);
  Answer series = Call("GET", "/v1/monitoring/series?service=ingress");
  EXPECT_NE(series.body.find("\"series_status\":\"unavailable\""), std::string::npos);
}

// A history whose rows the test lists.
class ListedHistory : public store::MetricsHistoryReader {
 public:
  // Both ends of the range are included and the labels are ignored. Rows come back in the order
  // they were added, so a test must add a counter's points oldest first for first and last to mean
  // what they say. A name without rows gives an empty list, not a failure.
  Result<std::vector<store::MetricDataPoint>> QueryMetrics(const Context&, std::string_view name, Time start, Time end,
                                                           const std::map<std::string, std::string>&) override {
    // Only the outgoing counter fails, so a caller meets one good read and one bad one.
    if (name == "velnor_quic_datagrams_out_total" && fail_out) return Fail("gone");
    std::vector<store::MetricDataPoint> out;
    for (const auto& p : rows[std::string(name)]) {
      if (p.timestamp >= start && p.timestamp <= end) out.push_back(p);
    }
    return out;
  }
  void Add(const std::string& name, Time at, double v, std::string type = "counter", uint64_t count = 0) {
    store::MetricDataPoint p;
    p.timestamp = at, p.name = name, p.value = v, p.type = std::move(type), p.count = count;
    rows[name].push_back(p);
  }
  std::map<std::string, std::vector<store::MetricDataPoint>> rows;
  bool fail_out = false;
};

// First the rate helper is called directly on listed rows, then the ingress card is built from
// gauges in the same history.
TEST_F(TelemetryAPITest, CardsFromHistory) {
  ListedHistory h;
  Time now = f_.clock.Now().UTC();
  h.Add("velnor_quic_datagrams_in_total", now.Add(-Duration::Minutes(5)), 100);
  h.Add("velnor_quic_datagrams_in_total", now.Add(-Duration::Minutes(1)), 50);  // restarted: rate 0
  h.Add("velnor_quic_datagrams_out_total", now.Add(-Duration::Seconds(100)), 0);
  // This point lies exactly on the end of the range and counts only because the end is included.
  h.Add("velnor_quic_datagrams_out_total", now, 1000);
  // The incoming counter falls from 100 to 50 and adds 0. The outgoing one gains 1000 in the 100
  // seconds between its points, which gives 10. Dividing by the ten minutes asked for would give
  // about 2.
  EXPECT_EQ(CounterRateFromHistory(Context(), h, "velnor_quic_datagrams_in_total", "velnor_quic_datagrams_out_total",
                                   now.Add(-Duration::Minutes(10)), now),
            10);
  // Both reads succeed but find no points, and the result is nullopt, not a rate of 0.
  EXPECT_EQ(CounterRateFromHistory(Context(), h, "x", "y", now.Add(-Duration::Minutes(10)), now), std::nullopt);
  // One failed read voids the whole rate, even though the incoming counter can still be read.
  h.fail_out = true;
  EXPECT_EQ(CounterRateFromHistory(Context(), h, "velnor_quic_datagrams_in_total", "velnor_quic_datagrams_out_total",
                                   now.Add(-Duration::Minutes(10)), now),
            std::nullopt);

  h.Add("velnor_ingress_backends_active", now.Add(-Duration::Seconds(3)), 3, "gauge");
  h.Add("velnor_ingress_backends_unhealthy", now.Add(-Duration::Seconds(3)), 1, "gauge");
  h.Add("velnor_ingress_requests_per_second", now.Add(-Duration::Seconds(3)), 7.6, "gauge");
  f_.handler->SetMonitoringHistory(&h);
  // The 3 active backends do not include the unhealthy one: 3 of 3 + 1 is 75 percent, which is
  // rated critical. The throughput rounds 7.6 to 8, while the details keep 7.6.
  Answer i = Call("GET", "/v1/monitoring/live/ingress");
  EXPECT_NE(i.body.find("\"status\":\"critical\",\"availability_percent\":75,\"utilization_percent\":0,"
                        "\"throughput_per_second\":8,"),
            std::string::npos)
      << i.body;
  EXPECT_NE(i.body.find("\"requests_per_second\":7.6"), std::string::npos);
  // The publishing area's status view reads the same card.
  EXPECT_EQ(f_.handler->services().ingress_live->IngressDetails(Context()).at("backends_active"), 3.0);
  // The history is a local too, so the handler must let go of it before the test returns.
  f_.handler->SetMonitoringHistory(nullptr);
}

}  // namespace
}  // namespace velnor::api::testing
