// The monitoring area's stores over the one store: the event feed and the
// notification acknowledgements of the side store (store/parts/
// monitoring_ops.h), and the stored telemetry retention.
#pragma once

#include <memory>

#include "monitoring/store.h"
#include "monitoring/telemetry_settings.h"
#include "store/hybrid_store.h"

namespace velnor::api {

class MonitoringStoreAdapter : public monitoring::Store, public monitoring::TelemetrySettingsStore {
 public:
  explicit MonitoringStoreAdapter(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}

  Result<types::NotificationAcknowledgement> AcknowledgeNotification(std::string_view notification_id,
                                                                     std::string_view actor) override;
  Result<types::NotificationAcknowledgement> DismissNotification(std::string_view notification_id,
                                                                 std::string_view actor) override;
  Result<std::map<std::string, types::NotificationAcknowledgement>> GetNotificationAcknowledgements(
      const std::vector<std::string>& notification_ids) override;
  Result<std::vector<types::MonitoringEvent>> LatestEvents(int64_t limit) override;
  Result<types::EventPage> ListEvents(std::string_view cursor, int64_t limit) override;

  Result<types::TelemetrySettings> GetTelemetrySettings() override;
  Result<types::TelemetrySettings> UpdateTelemetrySettings(int64_t retention_days) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// The sweeps the retention PUT runs over store, in order: the WAF audit
// events in PostgreSQL, those kept in memory, the WAF blocks in PostgreSQL
// and the mesh incidents. The PostgreSQL ones (which also need the WAF
// management's hooks) are left out without PostgreSQL: the side store has
// no such tables.
std::vector<monitoring::RetentionSweep> RetentionSweeps(const std::shared_ptr<store::HybridStore>& store);

}  // namespace velnor::api
