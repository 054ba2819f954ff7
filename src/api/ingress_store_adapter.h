// The publishing store over the one store: domains, certificate records,
// published services with their rules, runtime-event memory and protection
// counters from the store's publishing operations (store/parts/
// ingress_ops.h), their database failures marked
// ingress::ErrStoreUnavailable; nodes from the node registry (with their
// derived mesh IPv6 address); users and teams from the user store without
// secrets; events to the feed. Fields the store assigns (ids, times, a
// domain's verification token on update) are not passed in; certificates
// come out without action hints, which the publishing views compute.
#pragma once

#include <memory>

#include "api/services.h"
#include "ingress/store.h"
#include "store/hybrid_store.h"
#include "types/monitoring.h"

namespace velnor::api {

class IngressPublishingStore : public ingress::Store, public ingress::AccessReferences {
 public:
  // store may be null (every call then fails as unavailable); events may be
  // empty (then events are dropped).
  IngressPublishingStore(std::shared_ptr<store::HybridStore> store, types::EventFunc events)
      : store_(std::move(store)), events_(std::move(events)) {}

  // Other processes' writes count as changes (store/parts/foreign_writes.h).
  std::optional<ingress::ChangeCounts> DocumentChangeCounts() override;
  std::optional<ingress::ChangeCounts> KeptDocumentChangeCounts() override;
  bool SharedWithOtherProcesses() override;
  Result<std::optional<types::Node>> GetNode(std::string_view id) override;
  std::optional<Registration> OnNodeRecorded(std::function<void(const types::Node&)> fn) override;
  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override;
  Result<types::Domain> CreateDomain(const types::Domain& d) override;
  Result<std::optional<types::Domain>> GetDomain(std::string_view id) override;
  Result<std::vector<types::Domain>> ListDomains() override;
  Result<std::optional<types::Domain>> UpdateDomain(std::string_view id, const types::Domain& d) override;
  Result<bool> DeleteDomain(std::string_view id) override;
  Result<std::optional<types::Domain>> VerifyDomain(std::string_view id) override;
  Result<std::vector<types::Certificate>> ListCertificates() override;
  Result<types::Certificate> UpsertCertificate(const types::Certificate& c) override;
  Result<std::optional<types::IngressProtectionAttempt>> GetIngressProtectionAttempt(
      std::string_view target_id, std::string_view client_ip) override;
  Status DeleteIngressProtectionAttempt(std::string_view target_id, std::string_view client_ip) override;
  Result<types::IngressProtectionAttempt> RecordIngressProtectionFailure(std::string_view target_id,
                                                                         std::string_view client_ip,
                                                                         Time now) override;
  Result<std::vector<types::ServiceRecord>> ListServices() override;
  Result<std::vector<types::ServiceRecord>> ListServicesForPeer(std::string_view peer_id) override;
  Result<std::optional<types::ServiceRecord>> GetService(std::string_view id) override;
  Result<std::vector<types::PathProtectionRule>> ListServicePathRules(std::string_view service_id) override;
  Result<std::map<std::string, std::vector<types::PathProtectionRule>>> ListAllServicePathRules() override;
  Result<types::ServiceRecord> CreateServiceWithPathRules(const types::ServiceRecord& r,
                                                          const std::vector<types::PathProtectionRule>& rules) override;
  Result<types::ServiceRecord> UpdateServiceWithPathRules(std::string_view id, const types::ServiceRecord& r,
                                                          const std::vector<types::PathProtectionRule>& rules) override;
  Result<bool> DeleteService(std::string_view id) override;
  Result<std::optional<types::ServiceRecord>> UpdateServiceStatus(std::string_view id, std::string_view status,
                                                                 std::string_view message, Time checked_at) override;
  Result<std::optional<types::IngressRuntimeEventState>> GetIngressRuntimeEventState(
      std::string_view resource_id) override;
  Status UpsertIngressRuntimeEventState(const types::IngressRuntimeEventState& s) override;
  // An empty endpoint list is absent.
  Result<std::vector<types::Node>> ListNodes() override;
  Result<std::vector<types::User>> ListUsers() override;
  Result<std::vector<types::Team>> ListTeams() override;

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
};

}  // namespace velnor::api
