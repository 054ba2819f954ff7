/*
 * Forwards the publishing area's calls to one shared store and translates what comes back. A data
 * method first answers a missing store with a marked kNoStore error, then calls the store
 * operation; results of the publishing and node operations pass through Mark, so callers meet
 * ingress errors in place of the database's own. Records that need reshaping go through small copy
 * helpers on the way in or out. The change counts and OnNodeRecorded answer nullopt without a
 * store, and AddEvent depends on the event callback alone.
 */
#include "api/ingress_store_adapter.h"

#include "api/user_store_adapter.h"
#include "store/parts/foreign_writes.h"
#include "store/parts/ingress_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/store_outage.h"
#include "store/row_mapping.h"

namespace velnor::api {

namespace {

// Works on its own copy, so the caller's certificate keeps its hints. UpsertCertificate applies it
// twice, to the record going in and to the one the store returns.
types::Certificate WithoutHints(types::Certificate c) {
  c.action_required = false;
  c.action_label.clear();
  c.action_detail.clear();
  return c;
}

// Starts from a blank domain and copies chosen fields, so whatever is not listed here stays at its
// default, including a field added to the type later. CreateDomain passes true for with_token and
// UpdateDomain false, so an update never hands the caller's token to the store.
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
  // The named refusals are tested first, because the last line would turn them into an outage and
  // the caller could no longer tell a taken base domain from a store that is down.
  if (Is(err, store::ErrIngressBaseDomainTaken)) return ingress::ErrBaseDomainTaken;
  if (Is(err, store::ErrIngressCertificateDomainUnknown)) return ingress::ErrUnknownCertificateDomain;
  // A value the database cannot hold is the client's, not an outage.
  if (store::IsStoreDataError(err)) return types::UnstorableValue(err);
  // Whatever is left counts as unavailable. Only the message text of the original is handed on, so
  // callers should match on the ingress error and not on the store's.
  return WrapWith(ingress::ErrStoreUnavailable, err.message());
}

// Touches failures only. A success passes unchanged, an empty optional included, so "not found"
// stays apart from "could not ask".
template <typename T>
Result<T> Mark(Result<T> r) {
  if (!r) return Fail(Marked(r.error()));
  return r;
}

// Passed through Marked at each use, so a missing store looks to callers like one that cannot be
// reached.
const Error kNoStore("no store");

// Lists the fields that may leave instead of clearing the secret ones. Password, PIN hash and MFA
// fields stay at their defaults because they are not copied, and a secret added to the user type
// later stays out too unless a line for it is added here.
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

namespace {
// A node as the publishing views read it.
types::Node AsListed(types::Node n) {
  types::Node copy = store::NodeWithDerivedMeshIPv6(std::move(n));
  json::List<std::string> endpoints;
  // Assigned only when there is something to copy: a node without endpoints gets a default-built
  // list, which reads as null and not as an empty list.
  if (!copy.endpoints.empty()) endpoints.assign(copy.endpoints.begin(), copy.endpoints.end());
  copy.endpoints = std::move(endpoints);
  return copy;
}
}  // namespace

namespace {

// The event log, token use marks, block records and the site-gateway
// document show in no ingress document; heartbeats count apart, as most
// leave the addresses the document resolves as they were.
ingress::ChangeCounts CountsOf(store::HybridStore& s, uint64_t foreign) {
  using S = store::HybridStore;
  // Node records are masked out of the first figure so that a heartbeat moves only the second.
  // Other processes' writes are added to the first alone: 5 own changes, 2 foreign ones and 9 node
  // records give {7, 9}.
  return ingress::ChangeCounts{s.ChangeCount(S::kPeerViewScopes & ~(S::kSiteGateway | S::kNodeRecord)) + foreign,
                               s.ChangeCount(S::kNodeRecord)};
}

}  // namespace

std::optional<ingress::ChangeCounts> IngressPublishingStore::DocumentChangeCounts() {
  if (!store_) return std::nullopt;
  return CountsOf(*store_, store::ForeignWriteGeneration(*store_));
}

// Differs from DocumentChangeCounts in the foreign figure, which may be absent here. No counts are
// given then, as a sum without it could not be compared with one that has it.
std::optional<ingress::ChangeCounts> IngressPublishingStore::KeptDocumentChangeCounts() {
  if (!store_) return std::nullopt;
  std::optional<uint64_t> foreign = store::KeptForeignWriteGeneration(*store_);
  if (!foreign) return std::nullopt;
  return CountsOf(*store_, *foreign);
}

// The counts take other processes' writes in.
bool IngressPublishingStore::SharedWithOtherProcesses() { return !store_; }

Result<std::optional<types::Node>> IngressPublishingStore::GetNode(std::string_view id) {
  if (!store_) return Fail(Marked(kNoStore));
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::Node> node, Mark(store::GetNode(*store_, id)));
  // An unknown id is a success that holds nullopt, and it has to leave here because the next line
  // dereferences the node.
  if (!node) return node;
  return std::optional<types::Node>(AsListed(std::move(*node)));
}

// nullopt tells the caller that fn was not registered and will not be called, either for want of a
// store or because the store has no node-record hook.
std::optional<Registration> IngressPublishingStore::OnNodeRecorded(std::function<void(const types::Node&)> fn) {
  if (!store_ || !store_->hooks().node_records) return std::nullopt;
  return store_->hooks().node_records->Listen(std::move(fn));
}

void IngressPublishingStore::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                      std::string_view resource, std::string_view detail) {
  // Does not look at store_, so events still reach the feed when there is no store.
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
  // Only the local copy loses its id and time. The caller's record stays as it was, and the stored
  // values are to be read from the returned certificate.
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
  // The limits are those of a default ProtectionRule; a caller chooses the target, the address and
  // the time, but not the limits.
  return Mark(store::RecordIngressProtectionFailure(*store_, target_id, client_ip, store::ProtectionRule{}, now));
}

Result<std::vector<types::ServiceRecord>> IngressPublishingStore::ListServices() {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::ListServices(*store_));
}

Result<std::vector<types::ServiceRecord>> IngressPublishingStore::ListServicesForPeer(std::string_view peer_id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::ListServicesForPeer(*store_, peer_id));
}

Result<std::optional<types::ServiceRecord>> IngressPublishingStore::GetService(std::string_view id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::GetService(*store_, id));
}

Result<std::vector<types::PathProtectionRule>> IngressPublishingStore::ListServicePathRules(
    std::string_view service_id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::ListServicePathRules(*store_, service_id));
}

Result<std::map<std::string, std::vector<types::PathProtectionRule>>>
IngressPublishingStore::ListAllServicePathRules() {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::ListAllServicePathRules(*store_));
}

Result<types::ServiceRecord> IngressPublishingStore::CreateServiceWithPathRules(
    const types::ServiceRecord& r, const std::vector<types::PathProtectionRule>& rules) {
  if (!store_) return Fail(Marked(kNoStore));
  // The record and its rules go to the store in one call. The address of the list is passed even
  // when the list is empty, so "no rules" never arrives as a null pointer.
  VELNOR_ASSIGN_OR_RETURN(types::ServiceRecord created, Mark(store::CreateService(*store_, r, &rules)));
  // The allowed ids as the access rows hold them.
  if (auto again = store::GetService(*store_, created.id); again && *again) return std::move(**again);
  // Reached when the second read fails or finds nothing. The service is already written by then,
  // so the call still succeeds, with the record that the write returned.
  return created;
}

Result<types::ServiceRecord> IngressPublishingStore::UpdateServiceWithPathRules(
    std::string_view id, const types::ServiceRecord& r, const std::vector<types::PathProtectionRule>& rules) {
  if (!store_) return Fail(Marked(kNoStore));
  VELNOR_ASSIGN_OR_RETURN(types::ServiceRecord updated, Mark(store::UpdateService(*store_, id, r, &rules)));
  // Read again for the same reason as on create; if that read fails, the update still counts and
  // its own record is returned.
  if (auto again = store::GetService(*store_, updated.id); again && *again) return std::move(**again);
  return updated;
}

Result<bool> IngressPublishingStore::DeleteService(std::string_view id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::DeleteService(*store_, id));
}

Result<std::optional<types::ServiceRecord>> IngressPublishingStore::UpdateServiceStatus(std::string_view id,
                                                                                       std::string_view status,
                                                                                       std::string_view message,
                                                                                       Time checked_at) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::UpdateServiceStatus(*store_, id, status, message, checked_at));
}

Result<std::optional<types::IngressRuntimeEventState>> IngressPublishingStore::GetIngressRuntimeEventState(
    std::string_view resource_id) {
  if (!store_) return Fail(Marked(kNoStore));
  return Mark(store::GetIngressRuntimeEventState(*store_, resource_id));
}

Status IngressPublishingStore::UpsertIngressRuntimeEventState(const types::IngressRuntimeEventState& s) {
  if (!store_) return Fail(Marked(kNoStore));
  if (auto st = store::UpsertIngressRuntimeEventState(*store_, s); !st) return Fail(Marked(st.error()));
  return Ok();
}

Result<std::vector<types::Node>> IngressPublishingStore::ListNodes() {
  if (!store_) return Fail(Marked(kNoStore));
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::Node> nodes, Mark(store::ListNodes(*store_)));
  std::vector<types::Node> out;
  out.reserve(nodes.size());
  // Each node is moved out of the fetched list, which is not read afterwards; the store's order is
  // kept.
  for (types::Node& n : nodes) out.push_back(AsListed(std::move(n)));
  return out;
}

Result<std::vector<types::Team>> IngressPublishingStore::ListTeams() {
  if (!store_) return Fail(Marked(kNoStore));
  // Handed on as UserStoreAdapter gives it, without Mark; only the missing store is marked in this
  // method.
  return UserStoreAdapter(store_).ListTeams();
}

Result<std::vector<types::User>> IngressPublishingStore::ListUsers() {
  if (!store_) return Fail(Marked(kNoStore));
  std::vector<types::User> out;
  VELNOR_ASSIGN_OR_RETURN(auto users, UserStoreAdapter(store_).ListUsers());
  // Each user is reduced before it enters the list, so no full record leaves this method.
  for (const types::User& u : users) out.push_back(PublicUser(u));
  return out;
}

}  // namespace velnor::api
