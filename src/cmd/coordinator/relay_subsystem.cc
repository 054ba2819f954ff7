#include "cmd/coordinator/relay_subsystem.h"

#include "store/parts/relays_ops.h"

namespace velnor {

std::vector<types::Relay> StoreRelayListing::ListRelays(store::HybridStore& store) { return store::ListRelays(store); }

int64_t StoreRelayListing::PendingRelayCommandsCount(store::HybridStore& store) {
  return store::PendingRelayCommandsCount(store);
}

}  // namespace velnor
