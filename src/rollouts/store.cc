/*
 * Defines the one error object that marks a store outage.
 */
#include "rollouts/store.h"

namespace velnor::rollouts {

const Error ErrStoreUnavailable("store unavailable");

}  // namespace velnor::rollouts
