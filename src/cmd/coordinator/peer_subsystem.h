// The metric loop's peers: the store's own peer list, every node of every
// kind (the loop counts the operator-managed ones).
#pragma once

#include "cmd/coordinator/subsystems.h"

namespace velnor {

class StorePeerListing : public PeerListing {
 public:
  // The store's peer list; empty when it cannot be read (the gauges then
  // show no peers until the next round). Thread-safe.
  std::vector<types::PeerStatus> ListPeers(store::HybridStore& store) override;
  // From each node's kind and last sighting alone (store::CountPeers).
  metrics::PeerCounts CountPeers(store::HybridStore& store) override;
};

}  // namespace velnor
