// Monitoring's part of the store: the "events" member of the snapshot
// (always written empty; monitoring events live in the audit log), the
// PostgreSQL events table, notification acknowledgements, the default
// telemetry settings, and the PostgreSQL events step of the sweep.
#pragma once

#include <memory>
#include <vector>

#include "base/json.h"
#include "store/store_part.h"
#include "types/monitoring.h"

namespace velnor::store {

// Monitoring events in PostgreSQL.
class MonitoringHooks {
 public:
  virtual ~MonitoringHooks() = default;
  // Sweep step: deletes PostgreSQL events older than the retention and logs
  // its own success or failure line.
  virtual void CleanupEventsPG(HybridStore& store, int retention_days) = 0;
};

struct MonitoringSnapshot {
  std::vector<types::MonitoringEvent> events;
};
VELNOR_JSON(MonitoringSnapshot, F("events", &MonitoringSnapshot::events));

struct MonitoringStoreHooks {
  std::shared_ptr<MonitoringHooks> monitoring;
};

class MonitoringPart : public StorePart {
 public:
  using Snapshot = MonitoringSnapshot;
  using Hooks = MonitoringStoreHooks;
  std::string_view name() const override { return "monitoring"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  std::span<const SQLiteColumnGroup> SQLiteColumns() const override;
  std::span<const SQLiteStep> SQLiteAfterColumns() const override;
  std::span<const SQLiteStep> SQLiteDefaults() const override;
  std::span<const SweepStep> SweepSteps() const override;
};

}  // namespace velnor::store
