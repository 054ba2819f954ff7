// The core's own part: the snapshot's version member, the id sequences, the
// tables that hold the snapshot, and the tables of retired subsystems.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "store/store_part.h"

namespace velnor::store {

inline constexpr int64_t kSnapshotVersion = 1;

struct CoreSnapshot {
  int64_t version = 0;
};
VELNOR_JSON(CoreSnapshot, F("version", &CoreSnapshot::version));

class CorePart : public StorePart {
 public:
  using Snapshot = CoreSnapshot;
  std::string_view name() const override { return "core"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override
      REQUIRES(StoreMu(store));
  // Version 0 (an older document) becomes 1; a negative or newer version
  // refuses the document.
  Status Validate(HybridStore&, StoreSnapshot& snap) const override;
};

}  // namespace velnor::store
