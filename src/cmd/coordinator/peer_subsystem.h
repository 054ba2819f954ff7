// The metric loop's peers: the store's nodes of every kind, counted by kind
// and status (the loop counts the operator-managed ones).
#pragma once

#include "cmd/coordinator/subsystems.h"

namespace velnor {

class StorePeerListing : public PeerListing {
 public:
  // The store's nodes as its peer list shows them, counted; empty when
  // they cannot be read (the gauges then show no peers until the next
  // round). Thread-safe.
  std::vector<metrics::PeerCount> CountPeers(store::HybridStore& store) override;
};

}  // namespace velnor
