// The publishing store over the one store: nodes from the node registry
// (with their derived mesh IPv6 address), users and teams from the user
// store without secrets, events to the feed, and the publishing records
// from records (the service, domain and certificate tables' operations, a
// stand-in until the publishing area stores them).
//
// Fields the store assigns (ids, times, a domain's verification token on
// update) are not passed in; certificates come out without action hints,
// which the publishing views compute.
#pragma once

#include <memory>

#include "api/ingress_store.h"
#include "api/services.h"
#include "store/hybrid_store.h"
#include "types/monitoring.h"

namespace velnor::api {

class IngressStoreAdapter : public IngressStore, public IngressAccessReferences {
 public:
  // store may be null (then there are no nodes, users or teams); records
  // must not be, and events may be empty (then events are dropped).
  IngressStoreAdapter(std::shared_ptr<store::HybridStore> store, types::EventFunc events,
                      std::shared_ptr<IngressStore> records)
      : store_(std::move(store)), events_(std::move(events)), records_(std::move(records)) {}

  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override;
  types::Domain CreateDomain(const types::Domain& domain) override;
  types::ServiceRecord CreateService(const types::ServiceRecord& record) override;
  // The service as read back (its allowed ids from the access rows); the
  // created record when the read finds nothing.
  Result<types::ServiceRecord> CreateServiceWithPathRules(const types::ServiceRecord& record,
                                                          const std::vector<types::PathProtectionRule>& rules) override;
  bool DeleteDomain(std::string_view id) override;
  Status DeleteIngressProtectionAttempt(std::string_view target_id, std::string_view client_ip) override;
  bool DeleteService(std::string_view id) override;
  std::optional<types::Domain> GetDomain(std::string_view id) override;
  std::optional<types::IngressProtectionAttempt> GetIngressProtectionAttempt(std::string_view target_id,
                                                                             std::string_view client_ip) override;
  std::optional<IngressRuntimeEventState> GetIngressRuntimeEventState(std::string_view resource_id) override;
  std::optional<types::ServiceRecord> GetService(std::string_view id) override;
  std::vector<types::Certificate> ListCertificates() override;
  std::vector<types::Domain> ListDomains() override;
  // A failed read lists no node; an empty endpoint list is absent.
  std::vector<types::Node> ListNodes() override;
  std::vector<types::PathProtectionRule> ListServicePathRules(std::string_view resource_id) override;
  std::vector<types::ServiceRecord> ListServices() override;
  std::vector<types::ServiceRecord> ListServicesForPeer(std::string_view peer_id) override;
  Status ReplaceServicePathRules(std::string_view resource_id,
                                 const std::vector<types::PathProtectionRule>& rules) override;
  std::optional<types::Domain> UpdateDomain(std::string_view id, const types::Domain& domain) override;
  std::optional<types::ServiceRecord> UpdateService(std::string_view id, const types::ServiceRecord& record) override;
  void UpdateServiceStatus(std::string_view id, std::string_view status, std::string_view message,
                           Time checked_at) override;
  // Updated: the service as read back (else the store's record), true.
  Result<std::pair<types::ServiceRecord, bool>> UpdateServiceWithPathRules(
      std::string_view id, const types::ServiceRecord& record,
      const std::vector<types::PathProtectionRule>& rules) override;
  types::Certificate UpsertCertificate(const types::Certificate& cert) override;
  Status UpsertIngressProtectionAttempt(const types::IngressProtectionAttempt& attempt) override;
  Status UpsertIngressRuntimeEventState(const IngressRuntimeEventState& state) override;
  std::optional<types::Domain> VerifyDomain(std::string_view id) override;

  std::vector<types::Team> ListTeams() override;
  std::vector<types::User> ListUsers() override;

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
  std::shared_ptr<IngressStore> records_;
};

}  // namespace velnor::api
