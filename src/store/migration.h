// Moving the side store's own data (the mesh CA row, the settings and the
// saved snapshots) between stores, and the data-migration status kept in
// the settings.
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/json.h"

namespace velnor::store {

class HybridStore;

// Sections, each present only when it could be read:
//   "mesh_ca":   {"cert": text, "key": text}  (the key as stored, wrapped)
//   "config":    {key: value, ...}
//   "snapshots": [{"id": int, "data": text, "version": int, "created_at": text}, ...]
using SQLiteDataBundle = boost::json::object;

struct MigrationStatus {
  bool completed = false;
  std::vector<std::string> errors;
  std::vector<std::string> migrated_tables;
  std::string start_time;
  std::string end_time;
};
VELNOR_JSON(MigrationStatus,
    F("completed", &MigrationStatus::completed),
    F("errors", &MigrationStatus::errors, kOmitEmpty),
    F("migrated_tables", &MigrationStatus::migrated_tables, kOmitEmpty),
    F("start_time", &MigrationStatus::start_time, kOmitEmpty),
    F("end_time", &MigrationStatus::end_time, kOmitEmpty));

// Reads the three tables under the read side of the store lock. A table
// that cannot be read leaves its section out; unreadable rows are skipped.
Result<SQLiteDataBundle> ExportSQLiteData(HybridStore& store);

// Writes the usable sections in one transaction under the write side of the
// lock, overwriting rows with the same keys (keeping the target's created_at
// and CA rotation counter). A failure rolls everything back. Sections of
// another shape are skipped. Logs "sqlite_data_imported".
Status ImportSQLiteData(HybridStore& store, const SQLiteDataBundle& bundle);

// The status from the five "migration_*" settings.
Result<MigrationStatus> GetMigrationStatus(HybridStore& store);

// Sets "migration_completed" to "true" and "migration_end_time" to now.
Status RecordMigrationCompleted(HybridStore& store);

}  // namespace velnor::store
