/*
 * Runs fixed DELETE statements on the pool through one helper, which turns a missing pool into a
 * count of 0 and puts the name of the task before a failure.
 */
#include "store/pg_housekeeping.h"

namespace velnor::store {
namespace {

Result<int64_t> Delete(PgPool* pool, const Context& ctx, std::string_view sql, std::string_view what) {
  if (pool == nullptr) return 0;
  auto r = pool->Exec(ctx, sql);
  if (!r) return Fail(Wrap(r.error(), what));
  return r->RowsAffected();
}

}  // namespace

Result<int64_t> CleanupExpiredAuthKeysPG(PgPool* pool, const Context& ctx) {
  // NOW() is the server's clock, so the cut-off does not depend on this host's. A row with a null
  // expires_at stays, since the comparison yields null.
  return Delete(pool, ctx, "DELETE FROM auth_keys WHERE expires_at < NOW() - INTERVAL '1 hour'",
                "delete expired auth_keys");
}

Result<int64_t> CleanupOldInstallsPG(PgPool* pool, const Context& ctx) {
  return Delete(pool, ctx,
                "DELETE FROM pending_installs WHERE completed_at IS NOT NULL AND completed_at < NOW() - INTERVAL '1 hour'",
                "delete old installs");
}

Result<int64_t> CleanupOrphanInstallsPG(PgPool* pool, const Context& ctx) {
  return Delete(pool, ctx,
                "DELETE FROM pending_installs WHERE completed_at IS NULL AND failed_at IS NULL "
                "AND started_at < NOW() - INTERVAL '10 minutes'",
                "delete orphan installs");
}

}  // namespace velnor::store
