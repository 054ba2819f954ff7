// Which store failures are outages, and their mark for the areas
// (types::ErrStoreUnavailable). Classified by named errors (SQLSTATE
// classes, connection and closed-store errors), not by message text.
#pragma once

#include "base/error.h"
#include "types/store_error.h"

namespace velnor::store {

// The database could not be reached or could not serve now: no connection
// or a broken one, a closed pool or store, SQLSTATE class 08, 53 or 57, a
// cancelled statement, a call that ran past its deadline, or a side store
// whose disk is full or failing (ErrSQLiteDiskFailure).
bool IsStoreOutage(const Error& err);

// err marked types::ErrStoreUnavailable: for failures of reads that decide
// a request (a credential lookup), any failure, since a lookup that could
// not be made must not be answered as "not found".
inline Error LookupFailure(const Error& err) { return types::StoreUnavailable(err); }

// err marked types::ErrStoreUnavailable when it is an outage, else as it is.
Error MarkOutage(const Error& err);

}  // namespace velnor::store
