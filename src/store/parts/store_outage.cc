/*
 * Sorts store errors into outages and all others by matching them against a fixed list of named
 * errors, and marks the outages as store-unavailable.
 */
#include "store/parts/store_outage.h"

#include "base/context.h"
#include "store/hybrid_store.h"
#include "store/pg_pool.h"
#include "store/sqlite_db.h"

namespace velnor::store {

bool IsStoreOutage(const Error& err) {
  // An error that matches none of these reaches the caller of MarkOutage unmarked.
  for (const Error* e : {&ErrPgConnection, &ErrPgPoolClosed, &ErrPgConnectionException, &ErrPgOperatorIntervention,
                         &ErrPgInsufficientResources, &ErrPgQueryCanceled, &ErrSQLiteClosed, &ErrSQLiteDiskFailure,
                         &ErrStoreClosed,
                         &ErrDeadlineExceeded, &types::ErrStoreUnavailable}) {
    if (Is(err, *e)) return true;
  }
  return false;
}

Error MarkOutage(const Error& err) { return IsStoreOutage(err) ? types::StoreUnavailable(err) : err; }

}  // namespace velnor::store
