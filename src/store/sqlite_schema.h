// The side store's schema: one idempotent script with its upgrade steps,
// run at every start, made of the store parts' sections and steps. There is
// no version table: every statement either creates what is missing or is an
// upgrade whose "already done" error is recognised and ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/sqlite_db.h"
#include "store/store_part.h"

namespace velnor::store {

// The tables, indexes and drops of the registered parts, in order.
std::string_view SQLiteSchemaScript();

// The script made of the SQLite sections of parts (established sections in
// their order, then the others in part order).
std::string ComposeSQLiteScript(const std::vector<const StorePart*>& parts);

// True when the error's text, in lower case, contains one of needles (how
// the upgrade steps recognise "already done").
bool ErrorContainsAny(const Error& err, std::initializer_list<std::string_view> needles);

// Inserts the default rows when absent (mesh_ca row 1 with an empty
// certificate and key, "telemetry_settings" with a 30-day retention, and
// those of other parts). The caller holds the write side of the store lock.
Status InitSQLiteDefaultsLocked(const Context& ctx, SQLiteDB& db);

// Everything after the steps before the script: the script, the column
// additions ("failed to add <table.column>: %w"), the steps after them, the
// default rows ("failed to initialize SQLite defaults: %w"). The caller
// holds the write side of the store lock. parts defaults to the registered
// ones.
Status ApplySQLiteSchemaLocked(const Context& ctx, SQLiteDB& db);
Status ApplySQLiteSchemaLocked(const Context& ctx, SQLiteDB& db, const std::vector<const StorePart*>& parts);

// The whole build: the steps before the script (renames of old tables),
// then ApplySQLiteSchemaLocked. The caller holds the write side.
Status BuildSQLiteSchemaLocked(const Context& ctx, SQLiteDB& db);

}  // namespace velnor::store
