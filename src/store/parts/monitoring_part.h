// Monitoring's part of the store: the "events" member of the snapshot
// (always written empty; monitoring events live in the audit log), the
// PostgreSQL events table, notification acknowledgements, the index that
// finds events among the audit rows, the default telemetry settings, and
// the PostgreSQL events step of the sweep. The operations on events and
// acknowledgements are in monitoring_ops.h.
#pragma once

#include <vector>

#include "base/json.h"
#include "store/store_part.h"
#include "types/monitoring.h"

namespace velnor::store {

struct MonitoringSnapshot {
  std::vector<types::MonitoringEvent> events;
};
VELNOR_JSON(MonitoringSnapshot, F("events", &MonitoringSnapshot::events));

class MonitoringPart : public StorePart {
 public:
  using Snapshot = MonitoringSnapshot;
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
