// What operators send to the monitoring area, cut from the fuzz data at NUL
// bytes: a method, a route, a query and a body for the event feed, the
// intelligence views, the acknowledgements and the retention setting, over
// a small memory store that fails on some ids. Checks that no answer is a
// 5xx other than the store's own 503 and the failed writes' 500.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_http.h"
#include "monitoring/handlers.h"
#include "monitoring/telemetry_settings.h"

namespace {

using namespace velnor;
using namespace velnor::monitoring;

class MemoryStore : public Store, public TelemetrySettingsStore {
 public:
  MemoryStore() {
    for (int i = 1; i <= 5; ++i) {
      types::MonitoringEvent e;
      e.id = "evt-" + std::to_string(i);
      e.type = i % 2 ? "node.enrolled" : "relay.offline";
      e.severity = i % 2 ? "info" : "critical";
      e.resource = "node-" + std::to_string(i);
      events_.push_back(e);
    }
  }
  Result<types::NotificationAcknowledgement> AcknowledgeNotification(std::string_view id,
                                                                     std::string_view actor) override {
    if (id.starts_with("fail")) return Fail("write failed");
    auto& a = acks_[std::string(id)];
    a.notification_id = std::string(id);
    a.acknowledged_by = std::string(actor);
    return a;
  }
  Result<types::NotificationAcknowledgement> DismissNotification(std::string_view id,
                                                                 std::string_view actor) override {
    auto a = AcknowledgeNotification(id, actor);
    if (a) acks_[std::string(id)].dismissed_by = std::string(actor);
    return a;
  }
  Result<std::map<std::string, types::NotificationAcknowledgement>> GetNotificationAcknowledgements(
      const std::vector<std::string>& ids) override {
    std::map<std::string, types::NotificationAcknowledgement> out;
    for (const std::string& id : ids) {
      if (auto it = acks_.find(id); it != acks_.end()) out.emplace(id, it->second);
    }
    return out;
  }
  Result<std::vector<types::MonitoringEvent>> LatestEvents(int64_t) override { return events_; }
  Result<types::EventPage> ListEvents(std::string_view cursor, int64_t) override {
    if (cursor == "outage") return Fail("store unavailable");
    return types::EventPage{"evt-5", events_};
  }
  Result<types::TelemetrySettings> GetTelemetrySettings() override { return settings_; }
  Result<types::TelemetrySettings> UpdateTelemetrySettings(int64_t days) override {
    settings_.retention_days = days < 1 ? 1 : days > 365 ? 365 : days;
    return settings_;
  }

 private:
  std::vector<types::MonitoringEvent> events_;
  std::map<std::string, types::NotificationAcknowledgement> acks_;
  types::TelemetrySettings settings_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> p = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  static auto* store = new std::shared_ptr<MemoryStore>(std::make_shared<MemoryStore>());
  static auto* handlers = new Handlers(NewHandlers({*store, nullptr, nullptr}));
  static auto* settings = new core::http::Handler(NewTelemetrySettingsHandler({*store, nullptr, {}, nullptr, nullptr}));
  core::http::Request r;
  r.method = p[0];
  r.raw_query = p[2];
  r.body = std::make_shared<fuzz::StringBody>(p[3]);
  const core::http::Handler* routes[] = {&handlers->Events,        &handlers->NotificationsAck, &handlers->NotificationsClear,
                                         &handlers->IntStatus,     &handlers->IntEvents,        &handlers->IntIncidents,
                                         &handlers->IntCompliance, settings};
  const core::http::Handler& h = *routes[static_cast<unsigned char>(p[1].empty() ? 0 : p[1][0]) % std::size(routes)];
  r.path = "/" + p[1];
  fuzz::StatusRecorder w;
  h(w, r);
  // The store's outage is a 503 and a refused write a 500; input never is
  // anything else of the 5xx.
  if (w.code >= 500 && w.code != 503 && w.code != 500) std::abort();
  return 0;
}
