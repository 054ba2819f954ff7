/*
 * Counts operator-managed peers and nodes in two independent passes.
 */
#include "api/node_counts.h"

namespace velnor::api {

NodeCounts CountNodes(const std::vector<types::PeerStatus>& peers, const std::vector<types::Node>& nodes) {
  NodeCounts c;
  for (const types::PeerStatus& p : peers) {
    if (!types::IsOperatorManagedNodeKind(p.kind)) continue;
    ++c.total_peers;
    if (p.status == "online") ++c.online;
  }
  for (const types::Node& n : nodes) {
    if (types::IsOperatorManagedNodeKind(n.kind)) ++c.nodes;
  }
  // By subtraction the two always add up: five peers with three online leave two offline.
  c.offline = c.total_peers - c.online;
  return c;
}

}  // namespace velnor::api
