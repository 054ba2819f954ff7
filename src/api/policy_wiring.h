// Access policy as the API object composes it over the one store: the
// policy and firewall stores, the access documents (gathered once per
// store change and shared by every reader: "/v1/acls/sync", the node-token
// peer list and the node connectivity view), the stored rules the trust
// janitor judges pairs by, and the seeding of the group "All" and the
// default rule.
//
// Everything here is safe from any number of threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "api/gateway_wiring.h"
#include "api/ingress_live_view.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "nodes/store.h"
#include "policy/access.h"
#include "policy/quarantine.h"
#include "policy/store.h"
#include "store/hybrid_store.h"

namespace velnor::api {

// The policy and firewall stores over the store's operations
// (store/parts/policy_ops.h, users_store.h).
class PolicyStoreAdapter : public policy::Store, public policy::FirewallStore {
 public:
  PolicyStoreAdapter(std::shared_ptr<store::HybridStore> store, std::shared_ptr<SiteGatewayPolicy> site_gateways,
                     std::shared_ptr<class AccessDocuments> documents)
      : store_(std::move(store)), site_gateways_(std::move(site_gateways)), documents_(std::move(documents)) {}

  Result<std::vector<types::ACLRule>> ListACLs() override;
  Result<std::optional<types::ACLRule>> GetACL(std::string_view id) override;
  Result<types::ACLRule> CreateACL(const types::ACLRule& rule) override;
  Result<std::optional<types::ACLRule>> UpdateACL(std::string_view id, const types::ACLRule& rule) override;
  Result<bool> DeleteACL(std::string_view id) override;
  Result<types::PeerACLSync> BuildPeerACLSync(std::string_view peer_id) override;
  Result<std::string> EncodedPeerACLSync(std::string_view peer_id) override;
  Result<std::vector<types::Team>> ListTeams() override;
  Result<std::optional<types::Team>> GetTeam(std::string_view id) override;
  Result<types::Team> CreateTeam(const types::Team& team) override;
  Result<std::optional<types::Team>> UpdateTeam(std::string_view id, const types::Team& team) override;
  Status ValidateTeamDeletion(std::string_view id) override;
  Result<bool> DeleteTeam(std::string_view id) override;
  Result<std::vector<types::Node>> ListNodes() override;
  Result<std::vector<types::User>> ListUsers() override;
  Result<std::optional<std::string>> ResolveLANResourcePolicyReference(std::string_view ref) override;

  Result<types::FirewallRule> CreateFirewallRule(const types::FirewallRule& rule) override;
  Result<bool> DeleteFirewallRule(std::string_view id) override;
  Result<Time> FirewallUpdatedAt() override;
  Result<std::optional<types::FirewallRule>> GetFirewallRule(std::string_view id) override;
  Result<std::vector<types::FirewallRule>> ListEnabledFirewallRules() override;
  Result<std::vector<types::FirewallRule>> ListFirewallRules() override;
  Result<std::optional<types::FirewallRule>> UpdateFirewallRule(std::string_view id,
                                                                const types::FirewallRule& rule) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<SiteGatewayPolicy> site_gateways_;
  std::shared_ptr<class AccessDocuments> documents_;
};

// The access documents of every peer. The inputs (nodes, memberships,
// rules, LAN resources, router exit access, quarantine) are read one after
// the other, each under its own lock, once per change of what documents
// show, and every document is built from the shared index. A heartbeat's
// record changes it only when it changes what documents read of the node
// (its key, addresses, kind or IPv6 overlay); a quarantine is compared at
// each use; other processes' writes count as changes (store/parts/
// foreign_writes.h). With router gateways' inputs
// (which follow their nodes' heartbeats and time) the inputs are read again
// once they are a second old. A quarantined peer's document marks its
// containment delivered.
class AccessDocuments : public std::enable_shared_from_this<AccessDocuments> {
 public:
  AccessDocuments(std::shared_ptr<store::HybridStore> store, std::shared_ptr<SiteGatewayPolicy> site_gateways,
                  std::shared_ptr<policy::Quarantine> quarantine);
  ~AccessDocuments();

  // The document of peer_id. Errors: any input that could not be read
  // (marked policy::ErrStoreUnavailable).
  Result<types::PeerACLSync> Build(std::string_view peer_id);
  // The same as compact JSON, written straight from the index (the bytes
  // json::Encode gives Build's document). Errors: as Build.
  Result<std::string> Encode(std::string_view peer_id);
  // The allowed peers of that document alone (nodes/store.h), marking a
  // quarantined peer's containment delivered as Build does. Errors: as
  // Build.
  Result<nodes::AllowedPeers> Allowed(std::string_view peer_id);
  // The generation of the inputs Build and Allowed use now. Errors: as
  // Build.
  Result<uint64_t> Generation();
  // The inputs as they are read now (every read; no index kept).
  Result<policy::AccessInputs> Gather();

 private:
  struct Kept;
  // What a document reads of a node that a heartbeat may change.
  struct Projection {
    std::string id, e2e_public_key;
    bool overlay = false, ipv6_dns = false, ipv6_firewall = false;
    bool operator==(const Projection&) const = default;
  };
  static Projection ProjectionOf(const types::Node& node);
  Result<std::shared_ptr<const Kept>> Index();
  bool Fresh(const Kept& k, uint64_t changes, Time now) EXCLUDES(mu_);
  void Heard(const types::Node& node) EXCLUDES(mu_);

  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<SiteGatewayPolicy> site_gateways_;
  std::shared_ptr<policy::Quarantine> quarantine_;
  std::once_flag listen_once_;
  Registration heard_reg_;
  Mutex build_mu_;  // one gathering at a time; taken before mu_
  // Guards the fields below; never held while calling the store (a leaf:
  // heartbeats take it, maybe under the store lock).
  Mutex mu_;
  std::shared_ptr<const Kept> kept_ GUARDED_BY(mu_);
  uint64_t generations_ GUARDED_BY(mu_) = 0;
  // Raised by a record that changed what documents read of a node.
  uint64_t record_changes_ GUARDED_BY(mu_) = 0;
  bool gathering_ GUARDED_BY(mu_) = false;
  std::vector<Projection> heard_while_gathering_ GUARDED_BY(mu_);
};

// The stored rules, for the trust janitor's pair test; nullopt when they
// cannot be read (the pair then counts as related).
class StoreAccessRules : public AccessRules {
 public:
  explicit StoreAccessRules(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  std::optional<std::vector<types::ACLRule>> ListACLs() override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// The group "All" and the default rule (store/parts/policy_ops.h).
class StoreDefaultGroups : public DefaultGroups {
 public:
  explicit StoreDefaultGroups(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  std::string EnsureAllGroup() override;
  void EnsureDefaultPolicy(std::string_view all_group_id) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// The store's hooks of access policy: group membership (a node that stops
// being a peer leaves every group; with PostgreSQL the start syncs "All")
// and the rule lists the PostgreSQL snapshot copies.
void SetPolicyStoreHooks(store::StoreHooks& hooks);

}  // namespace velnor::api
