#include "cmd/coordinator/peer_subsystem.h"

#include "store/parts/nodes_ops.h"

namespace velnor {

std::vector<types::PeerStatus> StorePeerListing::ListPeers(store::HybridStore& store) {
  auto peers = store::ListPeers(store);
  if (!peers) return {};
  return std::move(*peers);
}

}  // namespace velnor
