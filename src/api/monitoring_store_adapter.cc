/*
 * Forwards the monitoring area's store calls to free functions over one shared HybridStore and
 * lists the sweeps that apply a retention period. The adapter's methods hold nothing but the store
 * pointer and hand each Result on unchanged, so a store error reaches the caller as it was
 * reported. A sweep pairs its failure and completion names with a function of the current time and
 * the days to keep.
 */
#include "api/monitoring_store_adapter.h"

#include "store/parts/config_part.h"
#include "store/parts/mesh_threat_part.h"
#include "store/parts/monitoring_ops.h"
#include "store/parts/waf_audit_ops.h"
#include "store/parts/waf_blocks_ops.h"
#include "store/parts/waf_part.h"

namespace velnor::api {

Result<types::NotificationAcknowledgement> MonitoringStoreAdapter::AcknowledgeNotification(
    std::string_view notification_id, std::string_view actor) {
  return store::AcknowledgeNotification(*store_, notification_id, actor);
}

Result<types::NotificationAcknowledgement> MonitoringStoreAdapter::DismissNotification(
    std::string_view notification_id, std::string_view actor) {
  return store::DismissNotification(*store_, notification_id, actor);
}

Result<std::map<std::string, types::NotificationAcknowledgement>>
MonitoringStoreAdapter::GetNotificationAcknowledgements(const std::vector<std::string>& notification_ids) {
  return store::GetNotificationAcknowledgements(*store_, notification_ids);
}

Result<std::vector<types::MonitoringEvent>> MonitoringStoreAdapter::LatestEvents(int64_t limit) {
  return store::LatestEvents(*store_, limit);
}

Result<types::EventPage> MonitoringStoreAdapter::ListEvents(std::string_view cursor, int64_t limit) {
  return store::ListEvents(*store_, cursor, limit);
}

Result<types::TelemetrySettings> MonitoringStoreAdapter::GetTelemetrySettings() {
  // The loading form returns a Result, so a failed read can be told from stored settings.
  return store::LoadTelemetrySettings(*store_);
}

Result<types::TelemetrySettings> MonitoringStoreAdapter::UpdateTelemetrySettings(int64_t retention_days) {
  return store::UpdateTelemetrySettings(*store_, retention_days);
}

std::vector<monitoring::RetentionSweep> RetentionSweeps(const std::shared_ptr<store::HybridStore>& s) {
  std::vector<monitoring::RetentionSweep> sweeps;
  if (s->HasPostgreSQL()) {
    // Each sweep captures the shared pointer by value, which keeps the store alive for as long as
    // the sweep is held.
    sweeps.push_back({"waf_audit_events_retention_sweep_failed", "waf_audit_events_retention_sweep_complete",
                      [s](Time now, int64_t days) { return store::CleanupWAFAuditEventsPG(*s, now, days); }});
  }
  // Needed in both store modes. Its place between the two PostgreSQL sweeps is why HasPostgreSQL
  // is asked twice.
  sweeps.push_back({"", "", [s](Time now, int64_t days) -> Result<int64_t> {
                      return store::CleanupWAFAuditEventsSQLite(*s, now, days);
                    }});
  if (s->HasPostgreSQL()) {
    sweeps.push_back({"waf_blocks_retention_sweep_failed", "waf_blocks_retention_sweep_complete",
                      [s](Time now, int64_t days) { return store::CleanupWAFBlocksPG(*s, now, static_cast<int>(days)); }});
  }
  // Comes last in both modes: fourth with PostgreSQL, second without.
  sweeps.push_back({"mesh_incidents_retention_sweep_failed", "mesh_incidents_retention_sweep_complete",
                    [s](Time now, int64_t days) { return store::CleanupMeshIncidentsDB(*s, now, days); }});
  return sweeps;
}

}  // namespace velnor::api
