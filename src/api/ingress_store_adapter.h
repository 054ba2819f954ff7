// The publishing stores over the one store.
//
// IngressPublishingStore: domains and certificate records from the store's
// publishing operations (store/parts/ingress_ops.h), their database
// failures marked ingress::ErrStoreUnavailable; events to the feed. Fields
// the store assigns (ids, times, a domain's verification token on update)
// are not passed in; certificates come out without action hints, which the
// publishing views compute.
//
// IngressStoreAdapter: nodes from the node registry (with their derived
// mesh IPv6 address), users and teams from the user store without secrets,
// events to the feed, and the service records from records (a stand-in
// until the publishing area stores them).
#pragma once

#include <memory>

#include "api/ingress_store.h"
#include "api/services.h"
#include "ingress/store.h"
#include "store/hybrid_store.h"
#include "types/monitoring.h"

namespace velnor::api {

class IngressPublishingStore : public ingress::Store {
 public:
  // store may be null (every call then fails as unavailable); events may be
  // empty (then events are dropped).
  IngressPublishingStore(std::shared_ptr<store::HybridStore> store, types::EventFunc events)
      : store_(std::move(store)), events_(std::move(events)) {}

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

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
};

class IngressStoreAdapter : public IngressStore, public IngressAccessReferences {
 public:
  // store may be null (then there are no nodes, users or teams); records
  // must not be, and events may be empty (then events are dropped).
  IngressStoreAdapter(std::shared_ptr<store::HybridStore> store, types::EventFunc events,
                      std::shared_ptr<IngressStore> records)
      : store_(std::move(store)), events_(std::move(events)), records_(std::move(records)) {}

  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override;
  types::ServiceRecord CreateService(const types::ServiceRecord& record) override;
  // The service as read back (its allowed ids from the access rows); the
  // created record when the read finds nothing.
  Result<types::ServiceRecord> CreateServiceWithPathRules(const types::ServiceRecord& record,
                                                          const std::vector<types::PathProtectionRule>& rules) override;
  bool DeleteService(std::string_view id) override;
  std::optional<IngressRuntimeEventState> GetIngressRuntimeEventState(std::string_view resource_id) override;
  std::optional<types::ServiceRecord> GetService(std::string_view id) override;
  // A failed read lists no node; an empty endpoint list is absent.
  std::vector<types::Node> ListNodes() override;
  std::vector<types::PathProtectionRule> ListServicePathRules(std::string_view resource_id) override;
  std::vector<types::ServiceRecord> ListServices() override;
  std::vector<types::ServiceRecord> ListServicesForPeer(std::string_view peer_id) override;
  Status ReplaceServicePathRules(std::string_view resource_id,
                                 const std::vector<types::PathProtectionRule>& rules) override;
  std::optional<types::ServiceRecord> UpdateService(std::string_view id, const types::ServiceRecord& record) override;
  void UpdateServiceStatus(std::string_view id, std::string_view status, std::string_view message,
                           Time checked_at) override;
  // Updated: the service as read back (else the store's record), true.
  Result<std::pair<types::ServiceRecord, bool>> UpdateServiceWithPathRules(
      std::string_view id, const types::ServiceRecord& record,
      const std::vector<types::PathProtectionRule>& rules) override;
  Status UpsertIngressRuntimeEventState(const IngressRuntimeEventState& state) override;

  std::vector<types::Team> ListTeams() override;
  std::vector<types::User> ListUsers() override;

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
  std::shared_ptr<IngressStore> records_;
};

}  // namespace velnor::api
