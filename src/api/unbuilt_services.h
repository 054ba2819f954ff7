// Sub-services of areas that are not built yet, as the API object uses
// them, and their stand-ins, gathered here. When an area lands it
// implements the interface (or replaces it with its own), fills the member
// of HandlerServices in DefaultServices, and deletes the stand-in.
//
//   IngressStore          publishing records            none; writes refused
//   (ingress_store.h)
//   IngressLiveView       the ingress's live counters   (built: the live
//                                                       ingress card's)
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

#include "api/ingress_store.h"
#include "base/error.h"
#include "policy/access.h"
#include "types/ingress_service.h"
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
  // The id of the live LAN resource whose id or name the reference
  // ("resource:" optional) names, without regard to case.
  virtual Result<std::optional<std::string>> ResolveLANResourcePolicyReference(std::string_view ref) = 0;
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
  Result<std::optional<std::string>> ResolveLANResourcePolicyReference(std::string_view) override {
    return std::optional<std::string>();
  }
};

// Nothing is published: lookups find nothing, lists are empty, the writes
// with an error result fail and the others give empty records.
class NoIngressStore : public IngressStore {
 public:
  void AddEvent(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  types::ServiceRecord CreateService(const types::ServiceRecord&) override { return {}; }
  Result<types::ServiceRecord> CreateServiceWithPathRules(const types::ServiceRecord&,
                                                          const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotStored);
  }
  bool DeleteService(std::string_view) override { return false; }
  std::optional<IngressRuntimeEventState> GetIngressRuntimeEventState(std::string_view) override {
    return std::nullopt;
  }
  std::optional<types::ServiceRecord> GetService(std::string_view) override { return std::nullopt; }
  std::vector<types::Node> ListNodes() override { return {}; }
  std::vector<types::PathProtectionRule> ListServicePathRules(std::string_view) override { return {}; }
  std::vector<types::ServiceRecord> ListServices() override { return {}; }
  std::vector<types::ServiceRecord> ListServicesForPeer(std::string_view) override { return {}; }
  Status ReplaceServicePathRules(std::string_view, const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotStored);
  }
  std::optional<types::ServiceRecord> UpdateService(std::string_view, const types::ServiceRecord&) override {
    return std::nullopt;
  }
  void UpdateServiceStatus(std::string_view, std::string_view, std::string_view, Time) override {}
  Result<std::pair<types::ServiceRecord, bool>> UpdateServiceWithPathRules(
      std::string_view, const types::ServiceRecord&, const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotStored);
  }
  Status UpsertIngressRuntimeEventState(const IngressRuntimeEventState&) override { return Fail(kNotStored); }

 private:
  static constexpr const char* kNotStored = "published services are not stored";
};

}  // namespace velnor::api
