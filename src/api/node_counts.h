// The figures of the monitoring summary's node panel, counted from the
// store at each call.
#pragma once

#include <cstdint>
#include <vector>

#include "monitoring/dashboard.h"
#include "types/node.h"

namespace velnor::api {

using NodeCounts = monitoring::NodeCounts;

// Peers and nodes count only as "core" or "peer" (kind normalised), so
// platform identities count nowhere; a counted peer is online only with
// the status "online", every other one is offline. acls, services, users
// and teams are left for the caller.
NodeCounts CountNodes(const std::vector<types::PeerStatus>& peers, const std::vector<types::Node>& nodes);

}  // namespace velnor::api
