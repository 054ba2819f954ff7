// The one mark of a store that cannot answer now: its database is
// unreachable or closed, or a read or write failed on the server's side.
// The composition root marks such failures; every area answers a marked
// error with 503 and "Retry-After" (core::httpjson::SendUnavailable), never
// with a refusal of the client's credential or input, and never with the
// error's text, which is for the log.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velnor::types {

extern const Error ErrStoreUnavailable;

// cause marked ErrStoreUnavailable, its text kept for the log. A cause
// already marked is returned as it is.
Error StoreUnavailable(const Error& cause);

inline bool IsStoreUnavailable(const Error& err) { return Is(err, ErrStoreUnavailable); }

// The mark of a value the database refused to hold (a data error, not an
// outage): the client's input, answered 400 with kUnstorableValueText and
// never with the cause, which is for the log.
extern const Error ErrUnstorableValue;
inline constexpr std::string_view kUnstorableValueText = "value cannot be stored";
Error UnstorableValue(const Error& cause);
inline bool IsUnstorableValue(const Error& err) { return Is(err, ErrUnstorableValue); }

// The mark of a feature whose data lives in PostgreSQL alone, asked of a
// coordinator that runs without it: answered 501 with a text that names
// PostgreSQL, never 500.
extern const Error ErrNeedsPostgreSQL;
// text, which names PostgreSQL, marked ErrNeedsPostgreSQL.
Error NeedsPostgreSQL(std::string_view text);
inline bool IsNeedsPostgreSQL(const Error& err) { return Is(err, ErrNeedsPostgreSQL); }

}  // namespace velnor::types
