// Sub-services of areas that are not built yet, as the API object uses
// them, and their stand-ins, gathered here. When an area lands it
// implements the interface (or replaces it with its own), fills the member
// of HandlerServices in DefaultServices, and deletes the stand-in.
//
//   ExitRoutePolicy       default exit-route policy    never applies
//   AccessRules           stored access rules          unknown (nullopt)
//   RelayStore            relay records (relay_store.h) none; writes refused
//   RelayHealthCheck      relay health pass             nothing to check
//   DefaultGroups         the "All" group and rule     no groups
//   IngressStore          publishing records            none; writes refused
//   (ingress_store.h)
//   IngressLiveView       the ingress's live counters   no details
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
#include "api/relay_store.h"
#include "base/error.h"
#include "types/ingress_service.h"
#include "types/monitoring.h"
#include "types/policy.h"
#include "types/relay.h"

namespace velnor::api {

// The stored default exit-route preferences.
class ExitRoutePolicy {
 public:
  virtual ~ExitRoutePolicy() = default;
  // When the preferences ask for automatic application, re-selects the exit
  // node of every client node in the configured groups and clears
  // selections that are not allowed; true when it applied them.
  virtual bool ReconcileDefaultExitRoutePolicy() = 0;
};

// The access rules of the store.
class AccessRules {
 public:
  virtual ~AccessRules() = default;
  // Every rule in the store's order; nullopt while there is no rule store
  // (the pair test then counts every pair as related).
  virtual std::optional<std::vector<types::ACLRule>> ListACLs() = 0;
};

// The access policy's seed data.
class DefaultGroups {
 public:
  virtual ~DefaultGroups() = default;
  // The id of the group named "All", created when missing; "" when there
  // is no group store or the group could not be made.
  virtual std::string EnsureAllGroup() = 0;
  // Adds the default access rule for that group when no rule exists at all.
  virtual void EnsureDefaultPolicy(std::string_view all_group_id) = 0;
};

// The monitoring area's live view of the ingress.
class IngressLiveView {
 public:
  virtual ~IngressLiveView() = default;
  // The view's details ("active_connections", "requests_per_second", ...).
  virtual std::map<std::string, double> IngressDetails(const Context& ctx) = 0;
};

class NoExitRoutePolicy : public ExitRoutePolicy {
 public:
  bool ReconcileDefaultExitRoutePolicy() override { return false; }
};

class NoAccessRules : public AccessRules {
 public:
  std::optional<std::vector<types::ACLRule>> ListACLs() override { return std::nullopt; }
};

// No relay is stored: lookups find nothing, lists are empty, creations
// fail and the other writes change nothing.
class NoRelayStore : public RelayStore {
 public:
  bool AddAgentToRelay(std::string_view, std::string_view) override { return false; }
  void AddEvent(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  void AddRelayCommand(std::string_view, const types::RelayCommand&) override {}
  void ClearRelayPendingDelete(std::string_view) override {}
  std::optional<types::RelayToken> ConsumeRelayToken(std::string_view) override { return std::nullopt; }
  Result<types::Relay> CreateRelay(const types::Relay&) override { return Fail("relays are not stored"); }
  Result<types::RelayToken> CreateRelayToken(std::string_view, std::string_view, Time, std::string_view,
                                             int64_t) override {
    return Fail("relay tokens are not stored");
  }
  bool DeleteRelay(std::string_view) override { return false; }
  bool DeleteRelayToken(std::string_view) override { return false; }
  std::optional<types::Node> GetNode(std::string_view) override { return std::nullopt; }
  std::optional<types::Relay> GetRelay(std::string_view) override { return std::nullopt; }
  std::optional<types::Relay> GetRelayForAgent(std::string_view) override { return std::nullopt; }
  bool IsRelayPendingDelete(std::string_view) override { return false; }
  std::vector<std::string> ListAgentsOnRelay(std::string_view) override { return {}; }
  Result<std::vector<types::RelayPeerActivity>> ListRelayPeerActivity(std::string_view) override {
    return std::vector<types::RelayPeerActivity>{};
  }
  std::vector<types::RelayToken> ListRelayTokens() override { return {}; }
  std::vector<types::Relay> ListRelays() override { return {}; }
  void MarkRelayPendingDelete(std::string_view) override {}
  std::vector<types::RelayCommand> PopRelayCommands(std::string_view) override { return {}; }
  bool RemoveAgentFromRelay(std::string_view) override { return false; }
  std::optional<types::Relay> RotateRelaySecret(std::string_view, std::string_view) override { return std::nullopt; }
  bool SetRelayHealthy(std::string_view, bool) override { return false; }
  std::optional<types::Relay> UpdateRelay(std::string_view, const types::RelayHeartbeatRequest&) override {
    return std::nullopt;
  }
  std::optional<types::Relay> UpdateRelayMeta(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

class NoRelayHealthCheck : public RelayHealthCheck {
 public:
  void CheckRelays() override {}
};

class NoDefaultGroups : public DefaultGroups {
 public:
  std::string EnsureAllGroup() override { return ""; }
  void EnsureDefaultPolicy(std::string_view) override {}
};

// Nothing is published: lookups find nothing, lists are empty, the writes
// with an error result fail and the others give empty records.
class NoIngressStore : public IngressStore {
 public:
  void AddEvent(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {}
  types::Domain CreateDomain(const types::Domain&) override { return {}; }
  types::ServiceRecord CreateService(const types::ServiceRecord&) override { return {}; }
  Result<types::ServiceRecord> CreateServiceWithPathRules(const types::ServiceRecord&,
                                                          const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotStored);
  }
  bool DeleteDomain(std::string_view) override { return false; }
  Status DeleteIngressProtectionAttempt(std::string_view, std::string_view) override { return Fail(kNotStored); }
  bool DeleteService(std::string_view) override { return false; }
  std::optional<types::Domain> GetDomain(std::string_view) override { return std::nullopt; }
  std::optional<types::IngressProtectionAttempt> GetIngressProtectionAttempt(std::string_view,
                                                                             std::string_view) override {
    return std::nullopt;
  }
  std::optional<IngressRuntimeEventState> GetIngressRuntimeEventState(std::string_view) override {
    return std::nullopt;
  }
  std::optional<types::ServiceRecord> GetService(std::string_view) override { return std::nullopt; }
  std::vector<types::Certificate> ListCertificates() override { return {}; }
  std::vector<types::Domain> ListDomains() override { return {}; }
  std::vector<types::Node> ListNodes() override { return {}; }
  std::vector<types::PathProtectionRule> ListServicePathRules(std::string_view) override { return {}; }
  std::vector<types::ServiceRecord> ListServices() override { return {}; }
  std::vector<types::ServiceRecord> ListServicesForPeer(std::string_view) override { return {}; }
  Status ReplaceServicePathRules(std::string_view, const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotStored);
  }
  std::optional<types::Domain> UpdateDomain(std::string_view, const types::Domain&) override { return std::nullopt; }
  std::optional<types::ServiceRecord> UpdateService(std::string_view, const types::ServiceRecord&) override {
    return std::nullopt;
  }
  void UpdateServiceStatus(std::string_view, std::string_view, std::string_view, Time) override {}
  Result<std::pair<types::ServiceRecord, bool>> UpdateServiceWithPathRules(
      std::string_view, const types::ServiceRecord&, const std::vector<types::PathProtectionRule>&) override {
    return Fail(kNotStored);
  }
  types::Certificate UpsertCertificate(const types::Certificate&) override { return {}; }
  Status UpsertIngressProtectionAttempt(const types::IngressProtectionAttempt&) override { return Fail(kNotStored); }
  Status UpsertIngressRuntimeEventState(const IngressRuntimeEventState&) override { return Fail(kNotStored); }
  std::optional<types::Domain> VerifyDomain(std::string_view) override { return std::nullopt; }

 private:
  static constexpr const char* kNotStored = "published services are not stored";
};

class NoIngressLiveView : public IngressLiveView {
 public:
  std::map<std::string, double> IngressDetails(const Context&) override { return {}; }
};

}  // namespace velnor::api
