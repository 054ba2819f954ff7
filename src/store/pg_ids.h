// Entity ids drawn from PostgreSQL sequences inside the caller's
// transaction: a prefix, a hyphen and the sequence's next value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/pg_pool.h"

namespace velnor::store {

// The next value of the sequence (bound as an argument, never pasted into
// the text). A failed read is returned unchanged; a negative value fails
// with "invalid sequence %s".
Result<int64_t> PgNextSeq(PgQuerier& q, const Context& ctx, std::string_view sequence);

// "prefix-N" with N from PgNextSeq ("acl-41").
Result<std::string> PgNextDBID(PgQuerier& q, const Context& ctx, std::string_view sequence,
                               std::string_view prefix);

}  // namespace velnor::store
