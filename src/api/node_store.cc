/*
 * Presents the node registry to the API as one class that forwards its calls to operations in the
 * store namespace, handing them the one shared HybridStore. Calls about access documents go to a
 * shared AccessDocuments object instead, and endpoint ordering goes to a helper built over the
 * same store. Results and errors pass back as the callee gave them, apart from NodeExists, which
 * turns a failed lookup into a plain no. The logic kept here is small: building the enrollment
 * commit, choosing which change scopes count, and falling back when no document builder or event
 * bus is present.
 */
#include "api/node_store.h"

#include "store/parts/credentials_ops.h"
#include "store/parts/foreign_writes.h"
#include "store/parts/nodes_integrity.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/users_store.h"

namespace velnor::api {

namespace {
// Owns the store's subscription by value, so the subscription lives exactly as long as this
// object. signal() hands out a reference into sub_; a caller that needs the signal for longer must
// copy the shared_ptr.
class StoreSubscription : public nodes::ChangeSubscription {
 public:
  explicit StoreSubscription(store::Subscription sub) : sub_(std::move(sub)) {}
  const std::shared_ptr<ChangeSignal>& signal() const override { return sub_.signal; }

 private:
  store::Subscription sub_;
};
}  // namespace

Result<std::vector<types::PeerStatus>> NodeStore::ListPeers() { return store::ListPeers(*store_); }

// The parameter store is moved from in the first initializer, so everything after it must read the
// member store_. A caller that passes no documents gets a builder over the same store, which lets
// the methods below use documents_ without a null check.
NodeStore::NodeStore(std::shared_ptr<store::HybridStore> store, std::shared_ptr<AccessDocuments> documents)
    : store_(std::move(store)), documents_(std::move(documents)), endpoint_order_(store_) {
  if (!documents_) documents_ = std::make_shared<AccessDocuments>(store_, nullptr, nullptr);
}

// This and the next two calls go through the same documents_ object, so a document, the allowed
// peers and the generation come from one source.
Result<types::PeerACLSync> NodeStore::BuildPeerACLSync(std::string_view node_id) { return documents_->Build(node_id); }
Result<nodes::AllowedPeers> NodeStore::AllowedPeersOf(std::string_view node_id) { return documents_->Allowed(node_id); }
Result<uint64_t> NodeStore::AccessGeneration() { return documents_->Generation(); }

// Watches the whole kPeerViewScopes set, node records included, so it can signal for changes that
// StructureChangeCount leaves out.
std::unique_ptr<nodes::ChangeSubscription> NodeStore::Subscribe() {
  return std::make_unique<StoreSubscription>(store_->Subscribe(store::HybridStore::kPeerViewScopes));
}

uint64_t NodeStore::StructureChangeCount() {
  // The mask drops the node record scope, so writes counted only there do not move this number.
  // Adding the foreign write generation makes either source enough to change the result: 7 local
  // changes and generation 2 give 9, and one more foreign write gives 10. The sum does not tell
  // which side moved.
  return store_->ChangeCount(store::HybridStore::kPeerViewScopes & ~store::HybridStore::kNodeRecord) +
         store::ForeignWriteGeneration(*store_);
}

Registration NodeStore::OnNodeRecorded(std::function<void(const types::Node&)> fn) {
  const auto& bus = store_->hooks().node_records;
  // Without a bus there is nothing to listen to: fn is dropped uncalled and the caller gets an
  // empty Registration, with no error.
  if (!bus) return Registration();
  return bus->Listen(std::move(fn));
}

// Works only from the node and time passed in, without store_, so the caller must supply a current
// record and clock.
types::PeerStatus NodeStore::PeerEntry(const types::Node& node, Time now) { return store::PeerEntryAt(node, now); }
Result<bool> NodeStore::PeerEntriesNeedGateways() { return store::PeerEntriesNeedGateways(*store_); }
bool NodeStore::OrderEndpointsAsListed(std::vector<std::string>& endpoints) { return endpoint_order_.Apply(endpoints); }

// The install calls share session_id as their key. No order between them is checked at this level;
// each one goes straight to the store.
Status NodeStore::StartInstall(std::string_view session_id, std::string_view hostname,
                               std::string_view created_via) {
  return store::StartInstall(*store_, session_id, hostname, created_via);
}
Status NodeStore::MarkInstallReady(std::string_view session_id) { return store::MarkInstallReady(*store_, session_id); }
Status NodeStore::MarkInstallComplete(std::string_view session_id, std::string_view node_id) {
  return store::MarkInstallComplete(*store_, session_id, node_id);
}
Status NodeStore::MarkInstallFailed(std::string_view session_id) {
  return store::MarkInstallFailed(*store_, session_id);
}
Result<types::PendingInstall> NodeStore::GetInstall(std::string_view session_id) {
  return store::GetInstall(*store_, session_id);
}
Result<std::vector<types::PendingInstall>> NodeStore::ListReadyInstalls() { return store::ListReadyInstalls(*store_); }

Result<bool> NodeStore::UpdateConfig(std::string_view id, bool is_exit_node, std::string_view selected_exit_node_id,
                                     std::string_view exposure_mode) {
  return store::UpdateNodeConfig(*store_, id, is_exit_node, selected_exit_node_id, exposure_mode);
}
Result<bool> NodeStore::Delete(std::string_view id) { return store::DeleteNode(*store_, id); }
// The team read reports no failure; an outage shows as no teams.
Result<std::vector<types::Team>> NodeStore::ListTeams() { return store::UserStore(*store_).ListTeams(); }

Result<std::optional<types::Node>> NodeStore::GetNode(std::string_view id) { return store::GetNode(*store_, id); }

Result<std::vector<types::Node>> NodeStore::ListNodes() { return store::ListNodes(*store_); }

Result<types::Node> NodeStore::EnrollWithGrant(std::string_view name, std::string_view e2e_public_key,
                                               std::string_view os, std::string_view env, std::string_view kind,
                                               const EnrollmentGrant& grant) {
  store::EnrollmentCommit commit;
  commit.exit_node = grant.exit_node;
  // A token that cannot be prepared returns its error here, before EnrollWithCommit runs, so no
  // node is enrolled without its token. The subject is the bare prefix "node:" because no node id
  // is at hand yet.
  VELNOR_ASSIGN_OR_RETURN(commit.node_token,
                          store::PrepareAPIToken(*store_, "node:", grant.token_secret, grant.token_scopes,
                                                 grant.token_expires_at, grant.token_created_by));
  commit.setup_key_id = grant.setup_key_id;
  commit.auth_key = grant.auth_key;
  return store::EnrollWithCommit(*store_, name, e2e_public_key, os, env, kind, commit);
}

Result<types::Node> NodeStore::EnrollWithKind(std::string_view name, std::string_view e2e_public_key,
                                              std::string_view os, std::string_view env, std::string_view kind) {
  return store::EnrollWithKind(*store_, name, e2e_public_key, os, env, kind);
}

Result<types::HeartbeatResult> NodeStore::UpdateHeartbeat(const types::HeartbeatReport& report) {
  return store::UpdateHeartbeat(*store_, report);
}

Result<std::optional<types::Node>> NodeStore::SetNodeKind(std::string_view id, std::string_view kind) {
  return store::SetNodeKind(*store_, id, kind);
}

Result<bool> NodeStore::UpdateHostFingerprint(std::string_view id, std::string_view fingerprint) {
  return store::UpdateHostFingerprint(*store_, id, fingerprint);
}

Result<types::HostFingerprint> NodeStore::GetHostFingerprint(std::string_view id) {
  return store::GetHostFingerprint(*store_, id);
}

Result<types::NodeTokenTimes> NodeStore::GetNodeTokenExpiry(std::string_view id) {
  return store::GetNodeTokenExpiry(*store_, id);
}

Status NodeStore::UpdateNodeTokenExpiry(std::string_view id, const types::NodeTokenTimes& times) {
  return store::UpdateNodeTokenExpiry(*store_, id, times);
}

Result<std::optional<types::Node>> NodeStore::UpdateNodeMetadata(std::string_view id, std::string_view name,
                                                                 std::string_view dns_name) {
  return store::UpdateNodeMetadata(*store_, id, name, dns_name);
}

std::vector<types::NodeAddressIssue> NodeStore::CheckNodeAddressIssues() {
  return store::CheckNodeAddressIssues(store_.get());
}

types::NodeIntegrityReport NodeStore::InspectNodeIntegrity() { return store::InspectNodeIntegrity(store_.get()); }

bool NodeStore::NodeExists(std::string_view node_id) {
  auto node = store::GetNode(*store_, node_id);
  // Two layers are tested: the Result may hold an error, and a successful Result may hold an empty
  // optional. Only a present node gives true.
  return node && node->has_value();
}

}  // namespace velnor::api
