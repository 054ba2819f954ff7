#include "types/store_error.h"

namespace velnor::types {

const Error ErrStoreUnavailable("store unavailable");

Error StoreUnavailable(const Error& cause) {
  if (Is(cause, ErrStoreUnavailable)) return cause;
  return WrapWith(ErrStoreUnavailable, "store unavailable: " + cause.message());
}

}  // namespace velnor::types
