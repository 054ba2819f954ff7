// The secondary indexes of the PostgreSQL schema, built one statement at a
// time with CONCURRENTLY so that tables stay writable meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/log.h"
#include "store/pg_pool.h"
#include "store/store_part.h"

namespace velnor::store {

// The index statements, each "CREATE [UNIQUE] INDEX CONCURRENTLY IF NOT
// EXISTS ...", separated by semicolons: the registered parts' index
// sections in run order.
std::string_view PostgresIndexStatements();

// The statements of the index sections of parts (established sections in
// their order, then the others in part order).
std::string ComposePostgresIndexes(const std::vector<const StorePart*>& parts);

// Creates the secondary indexes: the text is split at ";" and each
// non-empty piece is sent on its own (a concurrent build cannot run in a
// transaction or a multi-statement request), all under one 30-second
// deadline derived from parent. A failing statement is logged as warn
// "postgres_index_statement_failed" ("statement", "error") and the rest
// still run. A concurrent build that fails leaves an index PostgreSQL marks
// invalid, which IF NOT EXISTS would then skip at every later start; so an
// invalid index of the list is dropped and built again (warn
// "postgres_index_invalid_rebuilt" with "index"), and one that a failed
// build leaves behind is dropped at once. Logs
// "postgres_index_creation_started" / "postgres_index_creation_completed";
// without a pool logs "postgres_indexes_skipped" (reason
// "postgresql_not_configured"). Always succeeds.
Status CreatePostgresIndexes(PgPool* pool, core::StructuredLogger* logger,
                             const Context& parent = Context::Background());

// The names of indexes of the current schema that PostgreSQL marks invalid
// (a health check reports them).
Result<std::vector<std::string>> InvalidPostgresIndexes(PgPool* pool, const Context& ctx);

}  // namespace velnor::store
