#include "cmd/coordinator/relay_subsystem.h"

#include "store/parts/relays_ops.h"

namespace velnor {

std::vector<types::Relay> StoreRelayListing::ListRelays(store::HybridStore& store) {
  // The gauges keep their last figures while the store cannot be read.
  return store::ListRelays(store).value_or(std::vector<types::Relay>{});
}

int64_t StoreRelayListing::PendingRelayCommandsCount(store::HybridStore& store) {
  return store::PendingRelayCommandsCount(store);
}

}  // namespace velnor
