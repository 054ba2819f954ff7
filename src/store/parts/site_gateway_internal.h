// What the site-gateway operation files share.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"
#include "types/node.h"
#include "types/site_gateway.h"

namespace velnor::store::sitegw {

inline types::SiteGatewayOpError Unavailable() { return {503, "STORE_UNAVAILABLE", "store unavailable"}; }

// The node may carry a gateway's traffic: it may be an exit node, or its
// agent manages routes.
inline bool CanRoute(const types::Node& n) {
  return n.can_be_exit_node || (n.stats && n.stats->capabilities && n.stats->capabilities->can_manage_routes);
}

}  // namespace velnor::store::sitegw
