// The PostgreSQL side of the periodic clean-up: enrolment auth keys and
// install sessions that have outlived their use. Each returns the number of
// rows deleted; without a pool nothing happens and 0 is returned.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "store/pg_pool.h"

namespace velnor::store {

// Auth keys whose expiry lies more than one hour in the past. Failure:
// "delete expired auth_keys: %w".
Result<int64_t> CleanupExpiredAuthKeysPG(PgPool* pool, const Context& ctx);
// Install sessions completed more than one hour ago. Failure: "delete old
// installs: %w".
Result<int64_t> CleanupOldInstallsPG(PgPool* pool, const Context& ctx);
// Install sessions neither completed nor failed that started more than 10
// minutes ago. Failure: "delete orphan installs: %w".
Result<int64_t> CleanupOrphanInstallsPG(PgPool* pool, const Context& ctx);

}  // namespace velnor::store
