// The one mark of a store that cannot answer now: its database is
// unreachable or closed, or a read or write failed on the server's side.
// The composition root marks such failures; every area answers a marked
// error with 503 and "Retry-After" (core::httpjson::SendUnavailable), never
// with a refusal of the client's credential or input, and never with the
// error's text, which is for the log.
#pragma once

#include "base/error.h"

namespace velnor::types {

extern const Error ErrStoreUnavailable;

// cause marked ErrStoreUnavailable, its text kept for the log. A cause
// already marked is returned as it is.
Error StoreUnavailable(const Error& cause);

inline bool IsStoreUnavailable(const Error& err) { return Is(err, ErrStoreUnavailable); }

}  // namespace velnor::types
