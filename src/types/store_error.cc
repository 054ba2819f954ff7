/*
 * Defines three sentinel errors and the helpers that wrap text around them, so the kind of failure
 * stays testable with Is while the message varies.
 */
#include "types/store_error.h"

namespace velnor::types {

const Error ErrStoreUnavailable("store unavailable");

Error StoreUnavailable(const Error& cause) {
  // Without this return, each layer marking the same error would add the prefix again.
  if (Is(cause, ErrStoreUnavailable)) return cause;
  return WrapWith(ErrStoreUnavailable, "store unavailable: " + cause.message());
}

const Error ErrUnstorableValue("value cannot be stored");

Error UnstorableValue(const Error& cause) {
  if (Is(cause, ErrUnstorableValue)) return cause;
  return WrapWith(ErrUnstorableValue, "value cannot be stored: " + cause.message());
}

const Error ErrNeedsPostgreSQL("requires PostgreSQL");

Error NeedsPostgreSQL(std::string_view text) { return WrapWith(ErrNeedsPostgreSQL, std::string(text)); }

}  // namespace velnor::types
