/*
 * Runs a caller's DELETE on the SQLite side store under the store's write lock, counts the attempt
 * even when it fails, and returns the number of affected rows.
 */
#include "store/parts/part_util.h"

#include <mutex>

#include "store/hybrid_store.h"
#include "store/parts/config_part.h"

namespace velnor::store {

Result<int64_t> DeleteSideStoreRowsBefore(HybridStore& store, std::string_view sql, Time cutoff) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto r = db->Exec(ctx, sql, {SQLiteTimeText(cutoff)});
  cancel();
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

}  // namespace velnor::store
