// The side store's schema: one idempotent script with its upgrade steps,
// run at every start. There is no version table: every statement either
// creates what is missing or is an upgrade whose "already done" error is
// recognised and ignored.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/sqlite_db.h"

namespace velnor::store {

// The tables, indexes and drops, in order.
extern const std::string_view kSQLiteSchemaScript;

// Renames of the old service tables; tolerates the errors that mean the
// rename was done before or there is nothing to rename. Returns the first
// other error as "failed to migrate SQLite service tables: %w".
Status MigrateSQLiteServiceTables(const Context& ctx, SQLiteDB& db);

// Inserts the default rows when absent: mesh_ca row 1 with an empty
// certificate and key, and "telemetry_settings" with a 30-day retention.
// The caller holds the write side of the store lock.
Status InitSQLiteDefaultsLocked(const Context& ctx, SQLiteDB& db);

// Everything after the renames: the script, the column additions, the
// notification columns and index, the default rows. The caller holds the
// write side of the store lock. Error texts as documented in the .cc.
Status ApplySQLiteSchemaLocked(const Context& ctx, SQLiteDB& db);

}  // namespace velnor::store
