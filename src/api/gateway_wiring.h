// Router site gateways as the API object composes them: the handlers'
// store over the one store's site-gateway operations (gateway_wiring.cc),
// and what the access documents read of the gateways.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "policy/access.h"
#include "store/hybrid_store.h"
#include "types/site_gateway.h"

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

// The store's LAN resources (the overview's, any status) and the router
// exit access by linked peer. A null store has neither.
class StoreSiteGateways : public SiteGatewayPolicy {
 public:
  explicit StoreSiteGateways(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  Result<std::vector<types::LANResourceSummary>> LANResources() override;
  Result<std::map<std::string, policy::RouterExitGrant>> ActiveRouterExits() override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// The nodes that may route for a gateway (exit-capable, or an agent that
// manages routes), in node order.
Result<std::vector<types::LANRouterCandidate>> NetworkResourceRouterCandidates(store::HybridStore& store);

}  // namespace velnor::api
