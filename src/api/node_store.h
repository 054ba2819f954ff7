// The node registry's consumer interfaces (nodes/store.h) and the API's own
// node lookup over the one store: each method is the store operation of
// the same name (store/parts/nodes_ops.h, nodes_integrity.h).
#pragma once

#include <memory>

#include "api/policy_wiring.h"
#include "api/services.h"
#include "nodes/store.h"
#include "store/hybrid_store.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api {

// One object serves seven interfaces, so enrollment, heartbeats, administration, peer views,
// installs, integrity checks and node lookup all act on the same store_. Code holding just one of
// the interfaces can be given this object through a base pointer. EnrollWithGrant is the one
// operation that belongs to no interface, so its callers need the concrete type.
class NodeStore : public nodes::NodeEnrollmentStore,
                  public nodes::HeartbeatStore,
                  public nodes::NodeAdminStore,
                  public nodes::PeerStore,
                  public nodes::InstallStore,
                  public nodes::NodeIntegrityStore,
                  public NodeDirectory {
 public:
  // documents serves BuildPeerACLSync; null: one over the store alone.
  explicit NodeStore(std::shared_ptr<store::HybridStore> store, std::shared_ptr<AccessDocuments> documents = nullptr);

  // Has three outcomes to tell apart: an error, a success with no node, and a success with the
  // node. NodeExists folds the first two together.
  Result<std::optional<types::Node>> GetNode(std::string_view id) override;
  Result<std::vector<types::Node>> ListNodes() override;
  Result<types::Node> EnrollWithKind(std::string_view name, std::string_view e2e_public_key, std::string_view os,
                                     std::string_view env, std::string_view kind) override;
  // The node with its token, setup-key use and auth-key consumption in one
  // commit (store::EnrollWithCommit); token names the node token's secret,
  // scopes, expiry and creator.
  struct EnrollmentGrant {
    // Copied into the commit next to the token, so the exit node choice is handed over in the same
    // call that creates the node.
    bool exit_node = false;
    // The four token fields are used first, to prepare the token; if that fails, the setup key and
    // auth key below are not handed to the store at all.
    std::string token_secret;
    std::vector<std::string> token_scopes;
    Time token_expires_at;
    std::string token_created_by;
    // This id and the auth key are passed on exactly as given. EnrollWithGrant does not check
    // whether either was filled in.
    std::string setup_key_id;
    std::string auth_key;
  };
  // The grant is only read, and its key fields are copied into the commit, so the caller keeps its
  // own object unchanged.
  Result<types::Node> EnrollWithGrant(std::string_view name, std::string_view e2e_public_key, std::string_view os,
                                      std::string_view env, std::string_view kind, const EnrollmentGrant& grant);
  Result<types::HeartbeatResult> UpdateHeartbeat(const types::HeartbeatReport& report) override;
  Result<std::optional<types::Node>> SetNodeKind(std::string_view id, std::string_view kind) override;
  Result<bool> UpdateHostFingerprint(std::string_view id, std::string_view fingerprint) override;
  Result<types::HostFingerprint> GetHostFingerprint(std::string_view id) override;
  Result<types::NodeTokenTimes> GetNodeTokenExpiry(std::string_view id) override;
  Status UpdateNodeTokenExpiry(std::string_view id, const types::NodeTokenTimes& times) override;
  Result<std::optional<types::Node>> UpdateNodeMetadata(std::string_view id, std::string_view name,
                                                        std::string_view dns_name) override;
  Result<std::vector<types::PeerStatus>> ListPeers() override;
  // The node's access document (policy/access.h).
  Result<types::PeerACLSync> BuildPeerACLSync(std::string_view node_id) override;
  Result<nodes::AllowedPeers> AllowedPeersOf(std::string_view node_id) override;
  Result<uint64_t> AccessGeneration() override;
  // The caller owns the returned subscription and ends it by destroying the object.
  std::unique_ptr<nodes::ChangeSubscription> Subscribe() override;
  // Adds two separate counters, so it is useful for noticing a difference from an earlier reading,
  // not as a number of events of one kind.
  uint64_t StructureChangeCount() override;
  Registration OnNodeRecorded(std::function<void(const types::Node&)> fn) override;
  types::PeerStatus PeerEntry(const types::Node& node, Time now) override;
  Result<bool> PeerEntriesNeedGateways() override;
  // Takes the list by mutable reference, so pass a copy if the original order still matters.
  bool OrderEndpointsAsListed(std::vector<std::string>& endpoints) override;
  Status StartInstall(std::string_view session_id, std::string_view hostname,
                      std::string_view created_via) override;
  Status MarkInstallReady(std::string_view session_id) override;
  Status MarkInstallComplete(std::string_view session_id, std::string_view node_id) override;
  Status MarkInstallFailed(std::string_view session_id) override;
  Result<types::PendingInstall> GetInstall(std::string_view session_id) override;
  Result<std::vector<types::PendingInstall>> ListReadyInstalls() override;
  Result<bool> UpdateConfig(std::string_view id, bool is_exit_node, std::string_view selected_exit_node_id,
                            std::string_view exposure_mode) override;
  Result<bool> Delete(std::string_view id) override;
  Result<std::vector<types::Team>> ListTeams() override;
  std::vector<types::NodeAddressIssue> CheckNodeAddressIssues() override;
  types::NodeIntegrityReport InspectNodeIntegrity() override;
  // A failed lookup reads as no node.
  bool NodeExists(std::string_view node_id) override;

 private:
  // Must stay declared before endpoint_order_: members are initialized in declaration order, and
  // the constructor builds endpoint_order_ from this one.
  std::shared_ptr<store::HybridStore> store_;
  // Not null once the constructor has finished, whether or not the caller supplied one.
  std::shared_ptr<AccessDocuments> documents_;
  // Kept for the life of the object rather than built for each call, so OrderEndpointsAsListed
  // uses the same instance every time.
  store::EndpointOrder endpoint_order_;
};

}  // namespace velnor::api
