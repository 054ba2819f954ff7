// The monitoring routes through the Handler over a real store: what the
// event function records shows in the feed, acknowledgements join in, the
// telemetry setting is guarded, stored and swept with.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/monitoring_store_adapter.h"
#include "store/parts/config_part.h"

namespace velnor::api::testing {
namespace {

// Each test gets a freshly built Handler over its own fixture; requests go through the fixture's
// Do, so the route guards answer as well as the monitoring handlers.
class MonitoringAPITest : public ::testing::Test {
 protected:
  void SetUp() override { f_.Build(); }

  // The default bearer is the admin token; an empty one sends no Authorization header at all,
  // which makes a request without credentials.
  Answer Call(std::string method, std::string path, std::string body = "", std::string bearer = "static-admin") {
    auto r = APIFixture::Req(std::move(method), std::move(path), std::move(body));
    if (!bearer.empty()) r.header.Set("Authorization", "Bearer " + bearer);
    return f_.Do(std::move(r));
  }
  // Turned away by the route's guard for want of the write scope.
  static bool Refused(const Answer& a) { return a.status == 401 || a.status == 403; }
  // Searches what the sink holds so far, so an absent line proves something only after the request
  // that could have logged it.
  bool Logged(std::string_view what) {
    for (const auto& line : f_.sink.Lines()) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  }

  APIFixture f_;
};

TEST_F(MonitoringAPITest, RecordedEventsReachTheFeed) {
  const types::EventFunc& record = f_.handler->eventFunc();
  // Recording order fixes the ids the rest of the test relies on: this event becomes evt-1 and the
  // critical one evt-2.
  record("relay.registered", "info", "system", "relay-1", "Relay registered in region eu");
  record("mesh.port_scan", "critical", "system", "node-4", "");

  Answer feed = Call("GET", "/v1/monitoring/events", "", "static-read");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_NE(feed.body.find("\"route\":\"#/relays?relay=relay-1\""), std::string::npos) << feed.body;
  EXPECT_NE(feed.body.find("\"next_cursor\":\"evt-2\""), std::string::npos) << feed.body;

  // A notification id is the event id behind its feed's prefix. The body names no actor, so the
  // acknowledged_by checked below comes from the token.
  Answer ack = Call("POST", "/v1/notifications/ack", R"({"notification_ids":["monitoring-event:evt-2"]})");
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_NE(ack.body.find("\"acknowledged_by\":\"api_token:static\""), std::string::npos) << ack.body;
  // Reading on from evt-1 still yields evt-2, the acknowledged event.
  feed = Call("GET", "/v1/monitoring/events?cursor=evt-1");
  EXPECT_NE(feed.body.find("\"acknowledged\":true"), std::string::npos) << feed.body;
  Answer intel = Call("GET", "/v1/intelligence/events");
  EXPECT_EQ(intel.body.find("\"acknowledged\":true"), std::string::npos) << "each feed has its own state";

  Answer status = Call("GET", "/v1/intelligence/status");
  EXPECT_NE(status.body.find("\"status\":\"degraded\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"compliance_score\":88"), std::string::npos) << status.body;

  EXPECT_EQ(Call("GET", "/v1/monitoring/events", "", "").status, 401);
  EXPECT_TRUE(Refused(Call("POST", "/v1/notifications/clear", "{}", "static-read")));
  EXPECT_EQ(Call("GET", "/v1/monitoring/summary").status, 200);
}

TEST_F(MonitoringAPITest, TelemetrySetting) {
  EXPECT_EQ(Call("GET", "/v1/settings/telemetry", "", "static-read").body, "{\"retention_days\":30}\n");
  EXPECT_TRUE(Refused(Call("PUT", "/v1/settings/telemetry", R"({"retention_days":3})", "static-read")));
  // The same DELETE with the admin token gets 405 below, so the guard refuses before the method is
  // judged.
  EXPECT_TRUE(Refused(Call("DELETE", "/v1/settings/telemetry", "", "static-read"))) << "permission first";
  Answer del = Call("DELETE", "/v1/settings/telemetry");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.body, "");

  Answer put = Call("PUT", "/v1/settings/telemetry", R"({"retention_days":3})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"retention_days\":3}\n");
  // Read from the store itself, since an answer could echo the input without keeping it.
  EXPECT_EQ(store::GetTelemetrySettings(*f_.store).retention_days, 3);
  // Without PostgreSQL the sweeps of its tables are not tried at all.
  EXPECT_FALSE(Logged("waf_audit_events_retention_sweep_failed"));
  EXPECT_FALSE(Logged("waf_blocks_retention_sweep_failed"));
  // The WAF audit events in memory and the mesh incidents remain; with PostgreSQL the list has
  // four entries.
  EXPECT_EQ(RetentionSweeps(f_.store).size(), 2u);
}

}  // namespace
}  // namespace velnor::api::testing
