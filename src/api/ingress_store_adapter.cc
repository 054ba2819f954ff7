#include "api/ingress_store_adapter.h"

#include "api/user_store_adapter.h"
#include "store/parts/ingress_ops.h"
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

// A database failure as the publishing handlers see it; the refusals the
// store names keep their identity.
Error Marked(const Error& err) {
  if (Is(err, store::ErrIngressBaseDomainTaken)) return ingress::ErrBaseDomainTaken;
  if (Is(err, store::ErrIngressCertificateDomainUnknown)) return ingress::ErrUnknownCertificateDomain;
  return WrapWith(ingress::ErrStoreUnavailable, err.message());
}

template <typename T>
Result<T> Mark(Result<T> r) {
  if (!r) return Fail(Marked(r.error()));
  return r;
}

const Error kNoStore("no store");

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

void IngressPublishingStore::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                      std::string_view resource, std::string_view detail) {
  if (events_) events_(type, severity, actor, resource, detail);
}

Result<types::Domain> IngressPublishingStore::CreateDomain(const types::Domain& d) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::CreateDomain(*store_, DomainInput(d, true)));
}

Result<std::optional<types::Domain>> IngressPublishingStore::GetDomain(std::string_view id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::GetDomain(*store_, id));
}

Result<std::vector<types::Domain>> IngressPublishingStore::ListDomains() {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::ListDomains(*store_));
}

Result<std::optional<types::Domain>> IngressPublishingStore::UpdateDomain(std::string_view id, const types::Domain& d) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::UpdateDomain(*store_, id, DomainInput(d, false)));
}

Result<bool> IngressPublishingStore::DeleteDomain(std::string_view id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::DeleteDomain(*store_, id));
}

Result<std::optional<types::Domain>> IngressPublishingStore::VerifyDomain(std::string_view id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::VerifyDomain(*store_, id));
}

Result<std::vector<types::Certificate>> IngressPublishingStore::ListCertificates() {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::ListCertificates(*store_));
}

Result<types::Certificate> IngressPublishingStore::UpsertCertificate(const types::Certificate& c) {
  if (!store_) return Fail(Marked(kNoStore));
  types::Certificate in = WithoutHints(c);
  in.id.clear();
  in.updated_at = Time();
  auto stored = Mark(store::UpsertCertificate(*store_, in));
  if (!stored) return stored;
  return WithoutHints(std::move(*stored));
}

Result<std::optional<types::IngressProtectionAttempt>> IngressPublishingStore::GetIngressProtectionAttempt(
    std::string_view target_id, std::string_view client_ip) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::GetIngressProtectionAttempt(*store_, target_id, client_ip));
}

Status IngressPublishingStore::DeleteIngressProtectionAttempt(std::string_view target_id, std::string_view client_ip) {
  if (!store_) return Fail(Marked(kNoStore));
  if (auto st = store::DeleteIngressProtectionAttempt(*store_, target_id, client_ip); !st) return Fail(Marked(st.error()));
  return Ok();
}

Result<types::IngressProtectionAttempt> IngressPublishingStore::RecordIngressProtectionFailure(
    std::string_view target_id, std::string_view client_ip, Time now) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::RecordIngressProtectionFailure(*store_, target_id, client_ip, store::ProtectionRule{}, now));
}

void IngressStoreAdapter::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                   std::string_view resource, std::string_view detail) {
  if (events_) events_(type, severity, actor, resource, detail);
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


bool IngressStoreAdapter::DeleteService(std::string_view id) { return records_->DeleteService(id); }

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


std::optional<IngressRuntimeEventState> IngressStoreAdapter::GetIngressRuntimeEventState(
    std::string_view resource_id) {
  return records_->GetIngressRuntimeEventState(resource_id);
}

std::optional<types::ServiceRecord> IngressStoreAdapter::GetService(std::string_view id) {
  return records_->GetService(id);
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


Status IngressStoreAdapter::UpsertIngressRuntimeEventState(const IngressRuntimeEventState& state) {
  return records_->UpsertIngressRuntimeEventState(state);
}


std::vector<types::Team> IngressStoreAdapter::ListTeams() {
  if (!store_) return {};
  // The ingress views have no failure of their own to report here.
  return UserStoreAdapter(store_).ListTeams().value_or(std::vector<types::Team>{});
}

std::vector<types::User> IngressStoreAdapter::ListUsers() {
  if (!store_) return {};
  std::vector<types::User> out;
  auto users = UserStoreAdapter(store_).ListUsers();
  if (!users) return out;
  for (const types::User& u : *users) out.push_back(PublicUser(u));
  return out;
}

}  // namespace velnor::api
