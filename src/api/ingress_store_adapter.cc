#include "api/ingress_store_adapter.h"

#include "api/user_store_adapter.h"
#include "store/parts/nodes_ops.h"
#include "store/row_mapping.h"

namespace velnor::api {

namespace {

types::Certificate WithoutHints(types::Certificate c) {
  c.action_required = false;
  c.action_label.clear();
  c.action_detail.clear();
  return c;
}

types::Domain DomainInput(const types::Domain& d, bool with_token) {
  types::Domain in;
  in.base_domain = d.base_domain;
  in.type = d.type;
  in.verified = d.verified;
  in.dns_ready = d.dns_ready;
  in.last_validation_at = d.last_validation_at;
  in.validation_error = d.validation_error;
  if (with_token) in.verification_token = d.verification_token;
  return in;
}

types::User PublicUser(const types::User& u) {
  types::User p;
  p.id = u.id;
  p.email = u.email;
  p.name = u.name;
  p.permissions = u.permissions;
  p.approval_required = u.approval_required;
  p.role_ids = u.role_ids;
  p.team_ids = u.team_ids;
  p.disabled = u.disabled;
  p.must_change_password = u.must_change_password;
  p.last_login = u.last_login;
  p.created_at = u.created_at;
  p.updated_at = u.updated_at;
  return p;
}

}  // namespace

void IngressStoreAdapter::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                   std::string_view resource, std::string_view detail) {
  if (events_) events_(type, severity, actor, resource, detail);
}

types::Domain IngressStoreAdapter::CreateDomain(const types::Domain& domain) {
  return records_->CreateDomain(DomainInput(domain, true));
}

types::ServiceRecord IngressStoreAdapter::CreateService(const types::ServiceRecord& record) {
  return records_->CreateService(record);
}

Result<types::ServiceRecord> IngressStoreAdapter::CreateServiceWithPathRules(
    const types::ServiceRecord& record, const std::vector<types::PathProtectionRule>& rules) {
  auto created = records_->CreateServiceWithPathRules(record, rules);
  if (!created) return Fail(created.error());
  if (auto again = GetService(created->id)) return *again;
  return created;
}

bool IngressStoreAdapter::DeleteDomain(std::string_view id) { return records_->DeleteDomain(id); }

Status IngressStoreAdapter::DeleteIngressProtectionAttempt(std::string_view target_id, std::string_view client_ip) {
  return records_->DeleteIngressProtectionAttempt(target_id, client_ip);
}

bool IngressStoreAdapter::DeleteService(std::string_view id) { return records_->DeleteService(id); }

std::optional<types::Domain> IngressStoreAdapter::GetDomain(std::string_view id) { return records_->GetDomain(id); }

std::optional<types::IngressProtectionAttempt> IngressStoreAdapter::GetIngressProtectionAttempt(
    std::string_view target_id, std::string_view client_ip) {
  return records_->GetIngressProtectionAttempt(target_id, client_ip);
}

std::optional<IngressRuntimeEventState> IngressStoreAdapter::GetIngressRuntimeEventState(
    std::string_view resource_id) {
  return records_->GetIngressRuntimeEventState(resource_id);
}

std::optional<types::ServiceRecord> IngressStoreAdapter::GetService(std::string_view id) {
  return records_->GetService(id);
}

std::vector<types::Certificate> IngressStoreAdapter::ListCertificates() {
  std::vector<types::Certificate> out;
  for (types::Certificate& c : records_->ListCertificates()) out.push_back(WithoutHints(std::move(c)));
  return out;
}

std::vector<types::Domain> IngressStoreAdapter::ListDomains() { return records_->ListDomains(); }

std::vector<types::Node> IngressStoreAdapter::ListNodes() {
  if (!store_) return {};
  auto nodes = store::ListNodes(*store_);
  if (!nodes) return {};
  std::vector<types::Node> out;
  out.reserve(nodes->size());
  for (types::Node& n : *nodes) {
    types::Node copy = store::NodeWithDerivedMeshIPv6(std::move(n));
    json::List<std::string> endpoints;
    if (!copy.endpoints.empty()) endpoints.assign(copy.endpoints.begin(), copy.endpoints.end());
    copy.endpoints = std::move(endpoints);
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<types::PathProtectionRule> IngressStoreAdapter::ListServicePathRules(std::string_view resource_id) {
  return records_->ListServicePathRules(resource_id);
}

std::vector<types::ServiceRecord> IngressStoreAdapter::ListServices() { return records_->ListServices(); }

std::vector<types::ServiceRecord> IngressStoreAdapter::ListServicesForPeer(std::string_view peer_id) {
  return records_->ListServicesForPeer(peer_id);
}

Status IngressStoreAdapter::ReplaceServicePathRules(std::string_view resource_id,
                                                    const std::vector<types::PathProtectionRule>& rules) {
  return records_->ReplaceServicePathRules(resource_id, rules);
}

std::optional<types::Domain> IngressStoreAdapter::UpdateDomain(std::string_view id, const types::Domain& domain) {
  return records_->UpdateDomain(id, DomainInput(domain, false));
}

std::optional<types::ServiceRecord> IngressStoreAdapter::UpdateService(std::string_view id,
                                                                       const types::ServiceRecord& record) {
  return records_->UpdateService(id, record);
}

void IngressStoreAdapter::UpdateServiceStatus(std::string_view id, std::string_view status, std::string_view message,
                                              Time checked_at) {
  records_->UpdateServiceStatus(id, status, message, checked_at);
}

Result<std::pair<types::ServiceRecord, bool>> IngressStoreAdapter::UpdateServiceWithPathRules(
    std::string_view id, const types::ServiceRecord& record, const std::vector<types::PathProtectionRule>& rules) {
  auto updated = records_->UpdateServiceWithPathRules(id, record, rules);
  if (!updated) return Fail(updated.error());
  if (!updated->second) return std::make_pair(types::ServiceRecord{}, false);
  if (auto again = GetService(updated->first.id)) return std::make_pair(*again, true);
  return std::make_pair(updated->first, true);
}

types::Certificate IngressStoreAdapter::UpsertCertificate(const types::Certificate& cert) {
  types::Certificate in = WithoutHints(cert);
  in.id.clear();
  in.updated_at = Time();
  return WithoutHints(records_->UpsertCertificate(in));
}

Status IngressStoreAdapter::UpsertIngressProtectionAttempt(const types::IngressProtectionAttempt& attempt) {
  return records_->UpsertIngressProtectionAttempt(attempt);
}

Status IngressStoreAdapter::UpsertIngressRuntimeEventState(const IngressRuntimeEventState& state) {
  return records_->UpsertIngressRuntimeEventState(state);
}

std::optional<types::Domain> IngressStoreAdapter::VerifyDomain(std::string_view id) {
  return records_->VerifyDomain(id);
}

std::vector<types::Team> IngressStoreAdapter::ListTeams() {
  if (!store_) return {};
  return UserStoreAdapter(store_).ListTeams();
}

std::vector<types::User> IngressStoreAdapter::ListUsers() {
  if (!store_) return {};
  std::vector<types::User> out;
  for (const types::User& u : UserStoreAdapter(store_).ListUsers()) out.push_back(PublicUser(u));
  return out;
}

}  // namespace velnor::api
