/*
 * Unwraps the store's results for a caller that takes no errors: on failure both methods return a
 * default value and drop the error unlogged.
 */
#include "cmd/coordinator/peer_subsystem.h"

#include "store/parts/nodes_ops.h"

namespace velnor {

std::vector<types::PeerStatus> StorePeerListing::ListPeers(store::HybridStore& store) {
  auto peers = store::ListPeers(store);
  if (!peers) return {};
  return std::move(*peers);
}

metrics::PeerCounts StorePeerListing::CountPeers(store::HybridStore& store) {
  auto counts = store::CountPeers(store);
  if (!counts) return {};
  return {counts->counted, counts->online};
}

}  // namespace velnor
