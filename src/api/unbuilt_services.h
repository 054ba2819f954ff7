// Sub-services of areas that are not built yet, as the API object uses
// them, and their stand-ins, gathered here. When an area lands it
// implements the interface (or replaces it with its own), fills the member
// of HandlerServices in DefaultServices, and deletes the stand-in.
//
//   SiteGatewayPolicy     LAN resources and router      none
//                         exit access of the gateways
//
// Every implementation must be safe to call from many threads at once and
// must not call back into the API object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "policy/access.h"
#include "types/monitoring.h"
#include "types/policy.h"
#include "types/relay.h"

namespace velnor::api {


// What the access documents and the ACL rules need of the site gateways.
class SiteGatewayPolicy {
 public:
  virtual ~SiteGatewayPolicy() = default;
  // The LAN resources of the network-resources overview, with their
  // derived status.
  virtual Result<std::vector<types::LANResourceSummary>> LANResources() = 0;
  // The router exit access that is enabled and ready, by router peer id.
  virtual Result<std::map<std::string, policy::RouterExitGrant>> ActiveRouterExits() = 0;
};

// The monitoring area's live view of the ingress.
class IngressLiveView {
 public:
  virtual ~IngressLiveView() = default;
  // The view's details ("active_connections", "requests_per_second", ...).
  virtual std::map<std::string, double> IngressDetails(const Context& ctx) = 0;
};

// No site gateway: no LAN resource, no router exit.
class NoSiteGateways : public SiteGatewayPolicy {
 public:
  Result<std::vector<types::LANResourceSummary>> LANResources() override {
    return std::vector<types::LANResourceSummary>{};
  }
  Result<std::map<std::string, policy::RouterExitGrant>> ActiveRouterExits() override {
    return std::map<std::string, policy::RouterExitGrant>{};
  }
};

}  // namespace velnor::api
