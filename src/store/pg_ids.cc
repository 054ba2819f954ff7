/*
 * Draws the next value of a sequence and formats it into an id, passing a failed read on before
 * any id is built.
 */
#include "store/pg_ids.h"

#include <fmt/format.h>

namespace velnor::store {

Result<int64_t> PgNextSeq(PgQuerier& q, const Context& ctx, std::string_view sequence) {
  // PostgreSQL does not undo nextval on rollback, so an aborted transaction leaves a gap in the
  // ids.
  VELNOR_ASSIGN_OR_RETURN(PgResult r, q.Exec(ctx, "SELECT nextval($1::regclass)", {sequence}));
  VELNOR_ASSIGN_OR_RETURN(auto row, r.First());
  int64_t v = 0;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&v));
  if (v < 0) return Fail(Errorf("invalid sequence {}", sequence));
  return v;
}

Result<std::string> PgNextDBID(PgQuerier& q, const Context& ctx, std::string_view sequence,
                               std::string_view prefix) {
  VELNOR_ASSIGN_OR_RETURN(int64_t n, PgNextSeq(q, ctx, sequence));
  return fmt::format("{}-{}", prefix, n);
}

}  // namespace velnor::store
