#include "api/policy_wiring.h"

#include "threat/quarantine_store.h"

#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"
#include "store/parts/site_gateway_ops.h"
#include "store/parts/sql_call.h"
#include "store/parts/store_outage.h"
#include "store/parts/users_store.h"

namespace velnor::api {
namespace {

// The failure a client is told of; the store's own text goes to the log
// only. A read that failed is an outage whatever the cause; a write is one
// when the database could not be reached, else a write it refused.
Error Reported(store::HybridStore& s, const Error& cause, bool write) {
  // A full side-store disk is one too (store::IsStoreOutage).
  bool outage = !write || store::IsStoreOutage(cause) || Is(cause, store::ErrPolicyDatabaseUnavailable) ||
                cause.message().find("circuit breaker is open") != std::string::npos ||
                cause.message().find("database is locked") != std::string::npos ||
                cause.message().find("deadline") != std::string::npos;
  s.logger().Warn(write ? "policy_store_write_failed" : "policy_store_read_failed", {{"error", cause}});
  const Error& kind = outage ? policy::ErrStoreUnavailable : policy::ErrStoreFailure;
  return WrapWith(kind, kind.message());
}

template <typename T>
Result<T> Read(store::HybridStore& s, Result<T> r) {
  if (!r) return Fail(Reported(s, r.error(), false));
  return r;
}

template <typename T>
Result<T> Write(store::HybridStore& s, Result<T> r) {
  if (!r) return Fail(Reported(s, r.error(), true));
  return r;
}

// A team operation's result: its refusals as they are, a database failure
// by its kind.
template <typename T>
Result<T> TeamResult(store::HybridStore& s, Result<T> r, bool write) {
  if (r) return r;
  if (Is(r.error(), store::ErrTeamNameExists)) return Fail(policy::ErrTeamNameTaken);
  if (Is(r.error(), store::ErrTeamStoreFailure) || store::IsStoreOutage(r.error())) {
    return Fail(Reported(s, r.error(), write));
  }
  return r;
}

constexpr Duration kIndexMaxAge = Duration::Seconds(1);

}  // namespace

// ----------------------------------------------------------- the stores

Result<std::vector<types::ACLRule>> PolicyStoreAdapter::ListACLs() { return Read(*store_, store::ListACLs(*store_)); }
Result<std::optional<types::ACLRule>> PolicyStoreAdapter::GetACL(std::string_view id) {
  return Read(*store_, store::GetACL(*store_, id));
}
Result<types::ACLRule> PolicyStoreAdapter::CreateACL(const types::ACLRule& rule) {
  return Write(*store_, store::CreateACL(*store_, rule));
}
Result<std::optional<types::ACLRule>> PolicyStoreAdapter::UpdateACL(std::string_view id, const types::ACLRule& rule) {
  return Write(*store_, store::UpdateACL(*store_, id, rule));
}
Result<bool> PolicyStoreAdapter::DeleteACL(std::string_view id) { return Write(*store_, store::DeleteACL(*store_, id)); }

Result<types::PeerACLSync> PolicyStoreAdapter::BuildPeerACLSync(std::string_view peer_id) {
  return documents_->Build(peer_id);
}

Result<std::vector<types::Team>> PolicyStoreAdapter::ListTeams() {
  return TeamResult(*store_, store::UserStore(*store_).ReadTeams(), false);
}
Result<std::optional<types::Team>> PolicyStoreAdapter::GetTeam(std::string_view id) {
  return TeamResult(*store_, store::UserStore(*store_).ReadTeam(id), false);
}
Result<types::Team> PolicyStoreAdapter::CreateTeam(const types::Team& team) {
  auto created = store::UserStore(*store_).CreateTeam(team);
  if (!created && Is(created.error(), store::ErrTeamNameExists)) return Fail(policy::ErrTeamNameTaken);
  return Write(*store_, std::move(created));
}
Result<std::optional<types::Team>> PolicyStoreAdapter::UpdateTeam(std::string_view id, const types::Team& team) {
  return TeamResult(*store_, store::UserStore(*store_).ReplaceTeam(id, team), true);
}
Status PolicyStoreAdapter::ValidateTeamDeletion(std::string_view id) {
  Status st = store::UserStore(*store_).ValidateTeamDeletion(id);
  if (!st && (Is(st.error(), store::ErrTeamStoreFailure) || store::IsStoreOutage(st.error()))) {
    return Fail(Reported(*store_, st.error(), false));
  }
  return st;
}
Result<bool> PolicyStoreAdapter::DeleteTeam(std::string_view id) {
  return TeamResult(*store_, store::UserStore(*store_).RemoveTeam(id), true);
}
Result<std::vector<types::Node>> PolicyStoreAdapter::ListNodes() { return Read(*store_, store::ListNodes(*store_)); }
Result<std::vector<types::User>> PolicyStoreAdapter::ListUsers() {
  return Read(*store_, store::UserStore(*store_).ReadUsers());
}
Result<std::optional<std::string>> PolicyStoreAdapter::ResolveLANResourcePolicyReference(std::string_view ref) {
  return Read(*store_, store::ResolveLANResourcePolicyReference(*store_, ref));
}

Result<types::FirewallRule> PolicyStoreAdapter::CreateFirewallRule(const types::FirewallRule& rule) {
  return Write(*store_, store::CreateFirewallRule(*store_, rule));
}
Result<bool> PolicyStoreAdapter::DeleteFirewallRule(std::string_view id) {
  return Write(*store_, store::DeleteFirewallRule(*store_, id));
}
Result<Time> PolicyStoreAdapter::FirewallUpdatedAt() { return Read(*store_, store::FirewallUpdatedAt(*store_)); }
Result<std::optional<types::FirewallRule>> PolicyStoreAdapter::GetFirewallRule(std::string_view id) {
  return Read(*store_, store::GetFirewallRule(*store_, id));
}
Result<std::vector<types::FirewallRule>> PolicyStoreAdapter::ListEnabledFirewallRules() {
  return Read(*store_, store::ListEnabledFirewallRules(*store_));
}
Result<std::vector<types::FirewallRule>> PolicyStoreAdapter::ListFirewallRules() {
  return Read(*store_, store::ListFirewallRules(*store_));
}
Result<std::optional<types::FirewallRule>> PolicyStoreAdapter::UpdateFirewallRule(std::string_view id,
                                                                                  const types::FirewallRule& rule) {
  return Write(*store_, store::UpdateFirewallRule(*store_, id, rule));
}

// ---------------------------------------------------- access documents

AccessDocuments::AccessDocuments(std::shared_ptr<store::HybridStore> store,
                                 std::shared_ptr<SiteGatewayPolicy> site_gateways,
                                 std::shared_ptr<policy::Quarantine> quarantine)
    : store_(std::move(store)), site_gateways_(std::move(site_gateways)), quarantine_(std::move(quarantine)) {
  if (!site_gateways_) site_gateways_ = std::make_shared<StoreSiteGateways>(store_);
  if (!quarantine_) {
    quarantine_ = std::make_shared<threat::MeshQuarantine>(std::make_unique<threat::QuarantineRegistry>(), &SystemClock());
  }
}

Result<policy::AccessInputs> AccessDocuments::Gather() {
  policy::AccessInputs in;
  in.now = store_->clock().Now().UTC();
  // One read after another, each under its own lock.
  VELNOR_ASSIGN_OR_RETURN(in.nodes, Read(*store_, store::ListNodes(*store_)));
  VELNOR_ASSIGN_OR_RETURN(in.groups, Read(*store_, store::LoadGroupMembers(*store_)));
  VELNOR_ASSIGN_OR_RETURN(in.rules, Read(*store_, store::ListACLs(*store_)));
  VELNOR_ASSIGN_OR_RETURN(in.lan_resources, Read(*store_, site_gateways_->LANResources()));
  VELNOR_ASSIGN_OR_RETURN(in.router_exits, Read(*store_, site_gateways_->ActiveRouterExits()));
  in.quarantine = quarantine_->Snapshot(in.now);
  return in;
}

Result<std::shared_ptr<const policy::AccessIndex>> AccessDocuments::Index() {
  auto fresh = [&](uint64_t change, Time now) {
    return index_ && index_change_ == change && now.Sub(index_at_) < kIndexMaxAge;
  };
  {
    std::lock_guard lock(mu_);
    if (fresh(store_->ChangeCount(store::HybridStore::kPeerViewScopes), store_->clock().Now())) return index_;
  }
  std::lock_guard build(build_mu_);
  // The change count is read before the inputs, so a change made during the
  // gathering leaves the index stale.
  uint64_t change = store_->ChangeCount(store::HybridStore::kPeerViewScopes);
  Time now = store_->clock().Now();
  {
    std::lock_guard lock(mu_);
    if (fresh(change, now)) return index_;
  }
  VELNOR_ASSIGN_OR_RETURN(policy::AccessInputs in, Gather());
  auto index = std::make_shared<const policy::AccessIndex>(std::move(in));
  std::lock_guard lock(mu_);
  index_ = index;
  index_change_ = change;
  index_at_ = now;
  return std::shared_ptr<const policy::AccessIndex>(index);
}

Result<types::PeerACLSync> AccessDocuments::Build(std::string_view peer_id) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<const policy::AccessIndex> index, Index());
  policy::AccessDocument doc = index->Build(peer_id);
  // The build time of a shared index is when its inputs were read; the
  // document says when it was handed out.
  doc.sync.updated_at = store_->clock().Now().UTC();
  if (doc.quarantined) quarantine_->MarkDelivered(peer_id, doc.sync.updated_at);
  return std::move(doc.sync);
}

// ------------------------------------------------------ trust and seeds

std::optional<std::vector<types::ACLRule>> StoreAccessRules::ListACLs() {
  auto rules = store::ListACLs(*store_);
  if (!rules) return std::nullopt;
  return std::move(*rules);
}

std::string StoreDefaultGroups::EnsureAllGroup() { return store::EnsureAllGroup(*store_); }
void StoreDefaultGroups::EnsureDefaultPolicy(std::string_view all_group_id) {
  store::EnsureDefaultPolicy(*store_, all_group_id);
}

void SetPolicyStoreHooks(store::StoreHooks& hooks) {
  hooks.remove_peer_from_all_groups = [](store::HybridStore& s, const std::string& id) -> Status {
    store::RemovePeerFromAllGroups(s, id);
    return Ok();
  };
  hooks.sync_all_group_peers = [](store::HybridStore& s) { return store::SyncAllGroupPeers(s); };
  // With PostgreSQL the snapshot copies the rules; a list that cannot be
  // read fails the snapshot.
  hooks.list_acls = [](store::HybridStore& s) { return store::ListACLs(s); };
  hooks.list_firewall_rules = [](store::HybridStore& s) { return store::ListFirewallRules(s); };
}

}  // namespace velnor::api
