// The statements of the database session store over the store's
// PostgreSQL pool (table `coordinator_sessions`). Statements are prepared
// once per connection.
#pragma once

#include <memory>

#include "auth/db_session_store.h"
#include "store/pg_pool.h"

namespace velnor::api {

std::shared_ptr<auth::SessionRows> NewPgSessionRows(std::shared_ptr<store::PgPool> pool);

}  // namespace velnor::api
