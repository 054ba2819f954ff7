// The core PostgreSQL schema: one idempotent script, made of the store
// parts' sections, that creates every sequence, table, view and
// script-made index and upgrades any earlier layout in place. There is no version table; every upgrade statement looks
// at the catalogue first, so the script is correct on an empty database, on
// an old one and on a current one.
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

// The whole script, statements separated by semicolons: the registered
// parts' sections in run order.
std::string_view PostgresCoreSchemaScript();

// The script made of the sections of parts (established sections in their
// order, then the others in part order).
std::string ComposePostgresSchema(const std::vector<const StorePart*>& parts);

// Sends the script as one parameterless request, which the server runs as
// one implicit transaction: all of it takes effect or none. Runs under a
// 30-second deadline derived from parent. Logs
// "postgres_schema_initialization_started" and, on success,
// "postgres_schema_initialized" (logger may be null). Without a pool it logs
// warn "postgres_schema_skipped" (reason "postgresql_not_configured") and
// succeeds. A failure is "failed to initialize PostgreSQL core schema: %w".
Status InitPostgresSchema(PgPool* pool, core::StructuredLogger* logger,
                          const Context& parent = Context::Background());

}  // namespace velnor::store
