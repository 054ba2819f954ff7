#include "cmd/coordinator/peer_subsystem.h"

#include "store/parts/nodes_ops.h"

namespace velnor {

std::vector<metrics::PeerCount> StorePeerListing::CountPeers(store::HybridStore& store) {
  auto counts = store::CountPeers(store);
  if (!counts) return {};
  std::vector<metrics::PeerCount> out;
  out.reserve(counts->size());
  for (const auto& [group, nodes] : *counts) out.push_back({group.first, group.second, nodes});
  return out;
}

}  // namespace velnor
