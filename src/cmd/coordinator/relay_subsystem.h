// The metric loop's relays: the store's relay list and the depth of the
// relays' command queue.
#pragma once

#include "cmd/coordinator/subsystems.h"

namespace velnor {

class StoreRelayListing : public RelayListing {
 public:
  // Every relay by id; empty without PostgreSQL or when the list cannot be
  // read. Thread-safe.
  std::vector<types::Relay> ListRelays(store::HybridStore& store) override;
  // Queued commands of all relays, the memory fallback's included.
  int64_t PendingRelayCommandsCount(store::HybridStore& store) override;
};

}  // namespace velnor
