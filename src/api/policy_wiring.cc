/*
 * Connects the API's policy interfaces to the one store. Adapter methods forward each call and
 * turn a store failure into one of two policy errors, while AccessDocuments answers documents,
 * encoded text and peer lists from one kept index. Its readers go through Index(), which hands out
 * that index while Fresh() accepts it and otherwise gathers the inputs under build_mu_ and
 * publishes a new one under mu_. Heartbeat records arrive through Heard(), which can make the kept
 * index stale. A published index is never altered, so readers hold it by shared pointer and use it
 * without a lock.
 */
#include "api/policy_wiring.h"

#include "threat/quarantine_store.h"

#include "store/parts/foreign_writes.h"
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
  // The key follows the operation, not the outcome: a create that meets "database is locked" and
  // one the database refuses are both logged as policy_store_write_failed, though the first is
  // reported as ErrStoreUnavailable and the second as ErrStoreFailure.
  s.logger().Warn(write ? "policy_store_write_failed" : "policy_store_read_failed", {{"error", cause}});
  const Error& kind = outage ? policy::ErrStoreUnavailable : policy::ErrStoreFailure;
  return WrapWith(kind, kind.message());
}

// Passes a success through untouched, so an empty optional stays a success and is not logged.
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
  // Tested before the failure check, so a taken name reaches the caller as a refusal and leaves no
  // line in the log.
  if (Is(r.error(), store::ErrTeamNameExists)) return Fail(policy::ErrTeamNameTaken);
  // With write false this always ends as ErrStoreUnavailable; with write true, an
  // ErrTeamStoreFailure that shows no sign of an outage ends as ErrStoreFailure.
  if (Is(r.error(), store::ErrTeamStoreFailure) || store::IsStoreOutage(r.error())) {
    return Fail(Reported(s, r.error(), write));
  }
  return r;
}

// Router gateways' inputs follow their exit peers' heartbeats and time.
constexpr Duration kGatewayInputsMaxAge = Duration::Seconds(1);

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

// Not wrapped in Read: Gather has already logged and translated a failed input, and wrapping it
// again would log the same failure twice.
Result<types::PeerACLSync> PolicyStoreAdapter::BuildPeerACLSync(std::string_view peer_id) {
  return documents_->Build(peer_id);
}

Result<std::string> PolicyStoreAdapter::EncodedPeerACLSync(std::string_view peer_id) {
  return documents_->Encode(peer_id);
}

Result<std::vector<types::Team>> PolicyStoreAdapter::ListTeams() {
  return TeamResult(*store_, store::UserStore(*store_).ReadTeams(), false);
}
Result<std::optional<types::Team>> PolicyStoreAdapter::GetTeam(std::string_view id) {
  return TeamResult(*store_, store::UserStore(*store_).ReadTeam(id), false);
}
Result<types::Team> PolicyStoreAdapter::CreateTeam(const types::Team& team) {
  auto created = store::UserStore(*store_).CreateTeam(team);
  // Any error but a taken name goes on to Write, so it is logged and becomes one of the two policy
  // errors.
  if (!created && Is(created.error(), store::ErrTeamNameExists)) return Fail(policy::ErrTeamNameTaken);
  return Write(*store_, std::move(created));
}
Result<std::optional<types::Team>> PolicyStoreAdapter::UpdateTeam(std::string_view id, const types::Team& team) {
  return TeamResult(*store_, store::UserStore(*store_).ReplaceTeam(id, team), true);
}
Status PolicyStoreAdapter::ValidateTeamDeletion(std::string_view id) {
  Status st = store::UserStore(*store_).ValidateTeamDeletion(id);
  // A Status does not fit TeamResult, so its split is repeated here: store failures are reported
  // as failed reads, and a refusal goes back unchanged to say why the team must stay.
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

// One index with what it was read at.
struct AccessDocuments::Kept {
  std::shared_ptr<const policy::AccessIndex> index;
  // The index's node ids in its order, shared by every Allowed answer.
  std::shared_ptr<const std::vector<std::string>> ids;
  // Numbered from 1 when the index is published; 0 means not yet published.
  uint64_t generation = 0;
  uint64_t changes = 0;         // the change count (heartbeats' records aside) before the read
  uint64_t record_changes = 0;  // record_changes_ before the read
  // Taken before the gathering starts, so the age is never understated.
  Time read_at;
  std::optional<Duration> max_age;  // inputs that change with time or elsewhere
};

AccessDocuments::AccessDocuments(std::shared_ptr<store::HybridStore> store,
                                 std::shared_ptr<SiteGatewayPolicy> site_gateways,
                                 std::shared_ptr<policy::Quarantine> quarantine)
    : store_(std::move(store)), site_gateways_(std::move(site_gateways)), quarantine_(std::move(quarantine)) {
  // Uses the member, since the parameter of the same purpose has been moved from by now.
  if (!site_gateways_) site_gateways_ = std::make_shared<StoreSiteGateways>(store_);
  // Nothing outside this object holds the fallback, so a caller whose own quarantines must show in
  // the documents has to pass its own in.
  if (!quarantine_) {
    quarantine_ = std::make_shared<threat::MeshQuarantine>(std::make_unique<threat::QuarantineRegistry>(), &SystemClock());
  }
}

// The listener holds only a weak pointer, so a heartbeat delivered during destruction finds no
// object and does nothing.
AccessDocuments::~AccessDocuments() { heard_reg_.Cancel(); }

// Stops at the first input that cannot be read, so a caller never gets a partial set. It takes
// neither mutex of this class, and Index() relies on that to call it without holding mu_.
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

AccessDocuments::Projection AccessDocuments::ProjectionOf(const types::Node& node) {
  Projection p;
  p.id = node.id;
  p.e2e_public_key = node.e2e_public_key;
  p.overlay = policy::NodeSupportsIPv6Overlay(node);
  // A node without stats or capabilities keeps both flags false, and so compares equal to one that
  // reports both as unsupported.
  if (node.stats && node.stats->capabilities) {
    p.ipv6_dns = node.stats->capabilities->supports_ipv6_dns;
    p.ipv6_firewall = node.stats->capabilities->supports_ipv6_firewall;
  }
  return p;
}

// May run under the store lock, so it calls nothing in the store and holds mu_ only briefly.
void AccessDocuments::Heard(const types::Node& node) {
  Projection p = ProjectionOf(node);
  MutexLock lock(mu_);
  // Noted whether or not an index is kept: the one being built cannot be compared yet, so Index()
  // checks these records once it exists.
  if (gathering_) heard_while_gathering_.push_back(p);
  if (!kept_) return;
  const types::Node* known = kept_->index->Node(node.id);
  // A node the index does not know counts as a change. A heartbeat with only new endpoints leaves
  // the projection equal and the count at, say, 4; one that drops the IPv6 overlay makes it 5, and
  // an index kept at 4 is stale.
  if (known == nullptr || ProjectionOf(*known) != p) record_changes_++;
}

bool AccessDocuments::Fresh(const Kept& k, uint64_t changes, Time now) {
  {
    // Released before the quarantine is asked, because mu_ must stay a leaf lock.
    MutexLock lock(mu_);
    if (k.changes != changes || k.record_changes != record_changes_) return false;
  }
  // A clock that went backwards also makes the index stale. With a maximum age of one second, an
  // index read at 12:00:00.0 is fresh at 12:00:00.9 and stale at 12:00:01.0.
  if (now.Before(k.read_at) || (k.max_age && now.Sub(k.read_at) >= *k.max_age)) return false;
  // The quarantine list is kept by the threat detection, which tells no
  // one of its changes; its entries (few) are compared, expiry included.
  std::vector<types::QuarantineEntry> q = quarantine_->Snapshot(now.UTC());
  const auto& had = k.index->inputs().quarantine;
  // Entries are compared by position, on peer and mesh address alone: a changed reason does not
  // matter, while a changed order merely costs another gathering.
  if (q.size() != had.size()) return false;
  for (size_t i = 0; i < q.size(); i++) {
    if (q[i].peer_id != had[i].peer_id || q[i].mesh_ip != had[i].mesh_ip) return false;
  }
  return true;
}

// Checks freshness twice, without build_mu_ and again with it, so that readers of a fresh index
// never wait and simultaneous readers of a stale one share a single gathering.
Result<std::shared_ptr<const AccessDocuments::Kept>> AccessDocuments::Index() {
  // Heartbeats are heard from before the first gathering on.
  std::call_once(listen_once_, [&] {
    std::weak_ptr<AccessDocuments> weak = weak_from_this();
    // The once flag is spent even on this early return, so the object must already be owned by a
    // shared_ptr, and the hook be set, at the first use.
    if (weak.expired() || !store_->hooks().node_records) return;
    heard_reg_ = store_->hooks().node_records->Listen([weak](const types::Node& node) {
      if (auto self = weak.lock()) self->Heard(node);
    });
  });
  // Heartbeat records are left out of the count, or each one would force a gathering; Heard()
  // counts those that matter.
  constexpr uint32_t kScopes = store::HybridStore::kPeerViewScopes & ~store::HybridStore::kNodeRecord;
  auto current = [&]() -> std::shared_ptr<const Kept> {
    MutexLock lock(mu_);
    return kept_;
  };
  // Other processes' writes count as changes.
  auto count = [&] { return store_->ChangeCount(kScopes) + store::ForeignWriteGeneration(*store_); };
  if (auto k = current(); k && Fresh(*k, count(), store_->clock().Now())) return k;
  MutexLock build(build_mu_);
  // The counts are read before the inputs, so a change made during the
  // gathering leaves the index stale.
  uint64_t changes = count();
  Time now = store_->clock().Now();
  // Whoever waited for build_mu_ usually finds here the index that the previous holder has just
  // published.
  if (auto k = current(); k && Fresh(*k, changes, now)) return k;
  uint64_t records;
  {
    // Reading the count and opening the list in one locked step leaves no gap in which a record
    // could escape both.
    MutexLock lock(mu_);
    records = record_changes_;
    gathering_ = true;
    heard_while_gathering_.clear();
  }
  // Runs without mu_: a heartbeat may hold the store lock while it waits for mu_, so reading the
  // store under mu_ could deadlock.
  auto in = Gather();
  std::vector<Projection> heard;
  {
    MutexLock lock(mu_);
    // Reset before the error check; otherwise a failed gathering would leave Heard() adding to the
    // list.
    gathering_ = false;
    heard.swap(heard_while_gathering_);
  }
  // The old index stays in kept_ but is not served in place of the error; the next call tries
  // again.
  if (!in) return Fail(in.error());
  auto k = std::make_shared<Kept>();
  // Must come before the inputs are moved into the index below.
  if (!in->lan_resources.empty() || !in->router_exits.empty()) k->max_age = kGatewayInputsMaxAge;
  k->index = std::make_shared<const policy::AccessIndex>(std::move(*in));
  auto ids = std::make_shared<std::vector<std::string>>();
  ids->reserve(k->index->inputs().nodes.size());
  for (const auto& n : k->index->inputs().nodes) ids->push_back(n.id);
  k->ids = std::move(ids);
  k->changes = changes;
  // The count from before the gathering: if Heard() raised it from 7 to 8 meanwhile, the index is
  // stored with 7 and is stale at its next use.
  k->record_changes = records;
  k->read_at = now;
  MutexLock lock(mu_);
  k->generation = ++generations_;
  // A record heard while the inputs were read that they do not show: the
  // next use reads them again.
  for (const Projection& p : heard) {
    const types::Node* known = k->index->Node(p.id);
    if (known == nullptr || ProjectionOf(*known) != p) {
      record_changes_++;
      // One raise is enough to make this index stale.
      break;
    }
  }
  kept_ = k;
  // Returned even if already stale, since its inputs were read after this call began.
  return std::shared_ptr<const Kept>(k);
}

Result<types::PeerACLSync> AccessDocuments::Build(std::string_view peer_id) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<const Kept> k, Index());
  policy::AccessDocument doc = k->index->Build(peer_id);
  // The build time of a shared index is when its inputs were read; the
  // document says when it was handed out.
  doc.sync.updated_at = store_->clock().Now().UTC();
  // Marked with the same time the document carries.
  if (doc.quarantined) quarantine_->MarkDelivered(peer_id, doc.sync.updated_at);
  return std::move(doc.sync);
}

Result<std::string> AccessDocuments::Encode(std::string_view peer_id) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<const Kept> k, Index());
  Time now = store_->clock().Now().UTC();
  bool quarantined = false;
  auto text = k->index->Encode(peer_id, now, &quarantined);
  // The inputs were read, so this is a failure and not an outage. Returning here also keeps a
  // document that was never produced from being marked delivered.
  if (!text) return Fail(WrapWith(policy::ErrStoreFailure, text.error().message()));
  if (quarantined) quarantine_->MarkDelivered(peer_id, now);
  return text;
}

Result<nodes::AllowedPeers> AccessDocuments::Allowed(std::string_view peer_id) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<const Kept> k, Index());
  nodes::AllowedPeers out;
  // Shares the list by pointer, so an answer does not copy the ids of the whole mesh.
  out.ids = k->ids;
  out.generation = k->generation;
  if (k->index->AllowedPeers(peer_id, out.allowed)) quarantine_->MarkDelivered(peer_id, store_->clock().Now().UTC());
  return out;
}

// May itself gather. Equal numbers mean the same index; a higher one does not prove different
// content, since an index renewed for its age gets a new number too.
Result<uint64_t> AccessDocuments::Generation() {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<const Kept> k, Index());
  return k->generation;
}

// ------------------------------------------------------ trust and seeds

std::optional<std::vector<types::ACLRule>> StoreAccessRules::ListACLs() {
  auto rules = store::ListACLs(*store_);
  // An empty list is a different answer: it says that there are no rules, not that they are
  // unknown.
  if (!rules) return std::nullopt;
  return std::move(*rules);
}

std::string StoreDefaultGroups::EnsureAllGroup() { return store::EnsureAllGroup(*store_); }
// Takes the id that EnsureAllGroup returns, so that call comes first.
void StoreDefaultGroups::EnsureDefaultPolicy(std::string_view all_group_id) {
  store::EnsureDefaultPolicy(*store_, all_group_id);
}

// Each hook receives the store as an argument and captures nothing, so the hooks do not keep the
// store alive.
void SetPolicyStoreHooks(store::StoreHooks& hooks) {
  hooks.remove_peer_from_all_groups = [](store::HybridStore& s, const std::string& id) -> Status {
    store::RemovePeerFromAllGroups(s, id);
    return Ok();
  };
  hooks.sync_all_group_peers = [](store::HybridStore& s) { return store::SyncAllGroupPeers(s); };
  // With PostgreSQL the snapshot copies the rules; a list that cannot be
  // read fails the snapshot.
  hooks.list_acls = [](store::HybridStore& s) { return store::ListACLs(s); };
  // Hands on the store's own error, without Read's logging and translation, which serve clients of
  // the API.
  hooks.list_firewall_rules = [](store::HybridStore& s) { return store::ListFirewallRules(s); };
}

}  // namespace velnor::api
