// The figures of the monitoring summary's node panel, counted from the
// store at each call.
#pragma once

#include <cstdint>
#include <vector>

#include "types/node.h"

namespace velnor::api {

struct NodeCounts {
  int64_t total_peers = 0;
  int64_t online = 0;
  int64_t offline = 0;
  int64_t nodes = 0;
  int64_t acls = 0;
  int64_t services = 0;
  int64_t users = 0;
  int64_t teams = 0;
  bool operator==(const NodeCounts&) const = default;
};

// Peers and nodes count only as "core" or "peer" (kind normalised), so
// platform identities count nowhere; a counted peer is online only with
// the status "online", every other one is offline. acls, services, users
// and teams are left for the caller.
NodeCounts CountNodes(const std::vector<types::PeerStatus>& peers, const std::vector<types::Node>& nodes);

}  // namespace velnor::api
