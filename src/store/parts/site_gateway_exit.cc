// Router exit access: each gateway's document (contract
// "router-exit-access.v1") built from its settings, the default exit route
// and the node list, its version and hash, the operator's update, the reads
// of the router, the heartbeat and the peer views, and the router's exit
// status reports (contract "router-exit-status.v1").
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/site_gateway_internal.h"
#include "store/parts/site_gateway_ops.h"
#include "store/parts/users_store.h"
#include "types/router_exit_rules.h"
#include "types/store_error.h"

namespace velnor::store {

namespace {

using types::Refuse;
using types::RouterExitAccessResponse;

// A zero last_seen is offline whatever the time. The end of the window is inclusive: a peer seen
// exactly kRouterExitOnlineWindow ago is still online. The cache's valid_until rests on the same
// bound, so change both together.
bool Online(Time now, Time last_seen) {
  return !last_seen.IsZero() && now.Sub(last_seen) <= types::kRouterExitOnlineWindow;
}

// Gives the most specific text there is: the node's own reason, else its reported state, else a
// general phrase. A node without stats or capabilities gets the last text.
std::string PeerDataplaneReason(const types::Node& n) {
  if (n.stats && n.stats->capabilities) {
    const auto& c = *n.stats->capabilities;
    if (!TrimSpace(c.exit_node_dataplane_reason).empty()) return std::string(TrimSpace(c.exit_node_dataplane_reason));
    if (!TrimSpace(c.exit_node_dataplane_state).empty()) {
      return "exit node dataplane state is " + std::string(TrimSpace(c.exit_node_dataplane_state));
    }
    return "exit node dataplane is not ready";
  }
  return "exit node dataplane state is not available";
}

// Turns a node record into the exit peer that documents show. The result depends on now as well as
// on the record, because online is worked out here; that is why a kept document needs a time
// limit.
types::RouterExitPeer ExitPeerFromNode(Time now, const types::Node& n) {
  types::RouterExitPeer p;
  bool online = Online(now, n.last_seen);
  bool usable = ExitNodeDataplaneUsable(n);
  bool ipv4 = !TrimSpace(n.mesh_ip).empty();
  bool ready = online && n.is_exit_node && n.can_be_exit_node && ipv4 && usable;
  p.peer_id = n.id;
  p.name = types::FirstNonEmpty(n.name, n.dns_name, n.id);
  p.mesh_ipv4 = std::string(TrimSpace(n.mesh_ip));
  p.mesh_ipv6 = std::string(TrimSpace(n.mesh_ipv6));
  p.online = online;
  p.health = ready ? "ready" : "exit_unhealthy";
  // BuildRouterExitAccessLocked judges the chosen peer by online, health, readiness_state and
  // supports_router_lan_egress, not by this flag.
  p.authorized = false;
  p.healthy = ready;
  p.readiness_state = p.health;
  if (!ready) {
    // Only the first failed condition is named. A node that is offline and also not enabled as an
    // exit reports just "exit peer is offline". The last branch is reached only when the dataplane
    // alone is at fault.
    if (!online) p.readiness_reason = "exit peer is offline";
    else if (!n.is_exit_node) p.readiness_reason = "peer is not enabled as an exit node";
    else if (!n.can_be_exit_node) p.readiness_reason = "peer cannot serve as an exit node";
    else if (!ipv4) p.readiness_reason = "peer has no mesh ipv4 address";
    else p.readiness_reason = PeerDataplaneReason(n);
  }
  p.agent_version = std::string(TrimSpace(n.agent_version));
  p.tags = std::vector<std::string>{std::string(types::kRouterExitTag)};
  // Says what the node is set up for, not how it is now, so it stays true while an exit node is
  // offline.
  p.supports_router_lan_egress = n.is_exit_node && n.can_be_exit_node;
  p.exit_contract_version = std::string(types::kRouterExitClientContract);
  p.priority = types::kRouterExitPriority;
  p.weight = types::kRouterExitWeight;
  p.last_seen = n.last_seen;
  return p;
}

// For the states that name no exit: the peer id and mesh addresses keep their defaults. The ready
// case fills them itself.
types::RouterExitReadiness Readiness(std::string state, std::string reason) {
  types::RouterExitReadiness r;
  r.state = std::move(state);
  r.reason = std::move(reason);
  return r;
}

// A gateway that has never been seen does not count as disabled, even when its enabled flag is
// false. The status text is compared without regard to case or surrounding blanks.
bool ExplicitlyDisabled(const types::RouterGateway& g) {
  return !g.last_seen.IsZero() && (!g.enabled || AsciiLower(TrimSpace(g.status)) == "disabled");
}

// Fills blank settings and raises the version to at least 1, but leaves enabled as it is. Applying
// it twice gives the same result, so the refresh and the build can both call it.
types::RouterExitAccessConfig WithDefaults(types::RouterExitAccessConfig c, const std::string& gid) {
  c.router_gateway_id = gid;
  if (TrimSpace(c.fail_behavior).empty()) c.fail_behavior = std::string(types::kFailBehaviorFailClosed);
  if (TrimSpace(c.default_exit_pool_id).empty()) c.default_exit_pool_id = std::string(types::kRouterExitDefaultPoolID);
  if (c.policy_version < 1) c.policy_version = 1;
  return c;
}

// An exact comparison, without trimming, so that a default filled in by WithDefaults counts as a
// change and gets written. A new field that the refresh can alter must be added here, or its new
// value would not cause a write.
bool ConfigsEqual(const types::RouterExitAccessConfig& a, const types::RouterExitAccessConfig& b) {
  return a.router_gateway_id == b.router_gateway_id && a.enabled == b.enabled &&
         a.default_exit_pool_id == b.default_exit_pool_id && a.default_exit_peer_id == b.default_exit_peer_id &&
         a.fail_behavior == b.fail_behavior && a.policy_version == b.policy_version &&
         a.policy_hash == b.policy_hash && a.policy_hash_algorithm == b.policy_hash_algorithm &&
         a.updated_at == b.updated_at;
}

// Compares just the four settings an operator chooses. Version, hash and times are left out
// because they follow from the settings; with them, a repeated identical update could raise the
// version.
bool SettingsChanged(const types::RouterExitAccessConfig& a, const types::RouterExitAccessConfig& b) {
  return a.enabled != b.enabled || TrimSpace(a.default_exit_pool_id) != TrimSpace(b.default_exit_pool_id) ||
         TrimSpace(a.default_exit_peer_id) != TrimSpace(b.default_exit_peer_id) ||
         TrimSpace(a.fail_behavior) != TrimSpace(b.fail_behavior);
}

// The gateway a peer is linked to: the lowest gateway id when several name
// it, so that every reader picks the same one.
std::string GatewayForPeer(const SiteGatewayState& s, std::string_view peer) {
  peer = TrimSpace(peer);
  // Without this an empty peer would match the first gateway that has no linked peer.
  if (peer.empty()) return "";
  for (const auto& [id, g] : s.gateways) {
    if (TrimSpace(g.linked_peer_id) == peer) return id;
  }
  return "";
}

}  // namespace

// ------------------------------------------------------------- inputs

Result<RouterExitInputs> LoadRouterExitInputs(HybridStore& store, Time now, const SiteGatewayState& s) {
  // Everything the documents need from outside the site-gateway state is read once here, so one
  // set of inputs can serve many gateways. A failed read of nodes or teams fails the whole load
  // rather than giving a smaller pool.
  RouterExitInputs in;
  in.now = now;
  auto nodes = ListNodes(store);
  if (!nodes) return Fail(types::StoreUnavailable(nodes.error()));
  auto teams = UserStore(store).ReadTeams();
  if (!teams) return Fail(types::StoreUnavailable(teams.error()));
  ExitRoutePrefs prefs = LoadDefaultExitRoutePrefs(store, &*nodes);
  // The pool is the same for every gateway of the document: its members,
  // the automatic choice and the exit peers are made once.
  std::set<std::string> members = ExitRouteRouterSetForPrefs(*teams, *nodes, SiteGatewayLinkedPeerIDsFromState(s), prefs);
  in.members.assign(members.begin(), members.end());
  // With an empty pool automatic_exit stays blank.
  if (!members.empty()) in.automatic_exit = ChooseActiveExitRouter(*nodes, members, now);
  // Keys and pointers refer into *nodes, which must stay alive and unchanged until the loop below
  // has ended.
  std::map<std::string_view, const types::Node*> by_id;
  for (const auto& n : *nodes) by_id[n.id] = &n;
  for (const auto& m : in.members) {
    auto it = by_id.find(m);
    // A member without a node record remains in in.members but gets no exit peer. Should it be the
    // active one while other exits exist, the build answers "selected exit is not in the
    // authorized pool".
    if (it == by_id.end()) continue;
    in.exits.push_back(ExitPeerFromNode(now, *it->second));
    // The encoded record is what MemberRecordsUnchanged later compares with, so both places must
    // encode a node the same way.
    in.member_records.emplace_back(m, json::Encode(*it->second).value_or(""));
  }
  std::sort(in.exits.begin(), in.exits.end(), [](const auto& a, const auto& b) { return a.peer_id < b.peer_id; });
  return in;
}

// ------------------------------------------------------------- building

RouterExitAccessResponse BuildRouterExitAccessLocked(std::string_view gateway_id, const SiteGatewayState& s,
                                                     const RouterExitInputs& in) {
  // Reads the state without changing it, so the refresh can call it again after each change of the
  // settings. A missing gateway or settings entry is replaced by a default one, not refused;
  // callers check beforehand that the gateway exists.
  std::string gid(gateway_id);
  types::RouterGateway g;
  if (auto it = s.gateways.find(gid); it != s.gateways.end()) g = it->second;
  types::RouterExitAccessConfig cfg;
  if (auto it = s.exit_access.find(gid); it != s.exit_access.end()) cfg = it->second;
  cfg = WithDefaults(std::move(cfg), gid);
  bool disabled = ExplicitlyDisabled(g);
  // cfg.enabled is the operator's switch alone, enabled also takes in the gateway's own state.
  // With the switch on and the gateway disabled, the document says enabled false but still lists
  // its pool, marked as not enabled.
  bool enabled = cfg.enabled && !disabled;

  const std::vector<std::string>& members = in.members;
  // The operator's choice wins over the automatic one even when that peer is offline or outside
  // the pool. There is no fallback to the automatic exit: the readiness below reports the problem
  // instead.
  std::string active = types::FirstNonEmpty(cfg.default_exit_peer_id, in.automatic_exit);

  types::RouterExitPool pool;
  pool.id = cfg.default_exit_pool_id;
  pool.name = std::string(types::kRouterExitPoolName);
  pool.enabled = !members.empty() && enabled;
  pool.strategy = std::string(types::kRouterExitPoolStrategy);
  if (!members.empty()) pool.member_peer_ids = members;
  pool.active_peer_id = active;
  pool.tags = std::vector<std::string>{std::string(types::kRouterExitTag)};

  std::vector<types::RouterExitPeer> exits = in.exits;

  types::RouterExitReadiness ready;
  // Points into exits, so the readiness must be complete before exits is moved into the document.
  const types::RouterExitPeer* chosen = nullptr;
  for (const auto& e : exits) {
    if (e.peer_id == active) chosen = &e;
  }
  // The first condition that applies names the state, from the operator's switch over the gateway
  // and its link to the exit itself. The order matters: a switched-off gateway without a linked
  // peer reads "disabled", not "unsupported_agent".
  if (!cfg.enabled) {
    ready = Readiness("disabled", "router_exit_access_disabled");
  } else if (disabled) {
    ready = Readiness("disabled", "router gateway disabled");
  } else if (TrimSpace(g.linked_peer_id).empty()) {
    ready = Readiness("unsupported_agent", "router gateway has no linked peer");
  } else if (exits.empty() || active.empty()) {
    ready = Readiness("no_authorized_exit", "no authorized exit is available");
  } else if (chosen == nullptr) {
    // Reached when the pool has exit peers and an exit is selected, but the selected one is not
    // among them.
    ready = Readiness("no_authorized_exit", "selected exit is not in the authorized pool");
  } else if (chosen->online && chosen->health == "ready" && chosen->readiness_state == "ready" &&
             chosen->supports_router_lan_egress) {
    // The one state that carries the exit's peer id and addresses, in the order state, reason,
    // peer id, IPv4, IPv6.
    ready = {"ready", "", chosen->peer_id, chosen->mesh_ipv4, chosen->mesh_ipv6};
  } else {
    ready = Readiness("exit_unhealthy", "selected exit is not healthy");
  }
  // Repeats the readiness state while the switch is on, for example "exit_unhealthy" for a
  // selected exit that is offline.
  pool.health = ready.state == "ready" ? "ready" : (cfg.enabled ? ready.state : "disabled");

  RouterExitAccessResponse d;
  d.contract_version = std::string(types::kRouterExitAccessContract);
  d.router_gateway_id = gid;
  d.linked_peer_id = g.linked_peer_id;
  d.enabled = enabled;
  d.policy_version = cfg.policy_version;
  d.policy_hash_algorithm = std::string(types::kRouterExitHashAlgorithm);
  d.generated_at = in.now;
  d.expires_at = in.now.Add(types::kRouterExitDocumentValidity);
  d.fail_behavior = cfg.fail_behavior;
  d.default_exit_pool_id = cfg.default_exit_pool_id;
  d.default_exit_peer_id = active;
  d.pools = json::List<types::RouterExitPool>::Empty();
  if (cfg.enabled) d.pools.push_back(std::move(pool));
  d.exits = json::List<types::RouterExitPeer>(std::move(exits));
  d.readiness = std::move(ready);
  // The hash is taken before last_status is set, so a router's report cannot alter it. The status
  // in turn is worked out against d and so needs the finished hash.
  d.policy_hash = types::HashRouterExitAccessV1(d);
  if (auto it = s.exit_statuses.find(gid); it != s.exit_statuses.end()) {
    d.last_status = types::RouterExitPolicyStatusForAccess(it->second, d);
  }
  return d;
}

// Builds the document and keeps the stored version in step with its content: when the new hash or
// algorithm differs from the stored one, the version rises. With version 4 and hash A stored, a
// build giving hash B stores version 5. It changes s only in memory; the returned flag tells the
// caller that the settings differ from those read and need to be touched and committed. A blank id
// gives an empty document and false.
std::pair<RouterExitAccessResponse, bool> RefreshRouterExitAccessLocked(SiteGatewayState& s,
                                                                        std::string_view gateway_id,
                                                                        const RouterExitInputs& in) {
  std::string gid(TrimSpace(gateway_id));
  if (gid.empty()) return {RouterExitAccessResponse{}, false};
  // Kept as it was stored, without defaults, so that the comparison at the end also notices
  // settings that were merely filled in.
  types::RouterExitAccessConfig before;
  if (auto it = s.exit_access.find(gid); it != s.exit_access.end()) before = it->second;
  bool existed = s.exit_access.contains(gid);
  types::RouterExitAccessConfig work = WithDefaults(before, gid);
  // The build takes its settings from s, not from work, so each change to work has to be stored
  // before the next build.
  s.exit_access[gid] = work;
  RouterExitAccessResponse d = BuildRouterExitAccessLocked(gid, s, in);
  std::string_view stored_hash = TrimSpace(work.policy_hash), stored_alg = TrimSpace(work.policy_hash_algorithm);
  // A blank stored hash means there is nothing to compare with, as on a first build or after
  // UpdateRouterExitAccess has cleared it, so the version stays. A blank stored algorithm beside a
  // hash is not a difference either.
  if (!stored_hash.empty() &&
      (stored_hash != d.policy_hash || (!stored_alg.empty() && stored_alg != d.policy_hash_algorithm))) {
    work.policy_version = std::max(work.policy_version, d.policy_version) + 1;
    s.exit_access[gid] = work;
    // Built again so that the document carries the raised version; the hash stored below comes
    // from this second build.
    d = BuildRouterExitAccessLocked(gid, s, in);
  }
  work.policy_version = d.policy_version;
  work.policy_hash = d.policy_hash;
  work.policy_hash_algorithm = d.policy_hash_algorithm;
  // A gateway without an entry counts as changed whatever its values, so its first document is
  // always reported for writing.
  if (!existed || !ConfigsEqual(work, before)) {
    // The time moves only on a real change. Set on each refresh, it would make every read differ
    // from the stored settings and cause a write.
    work.updated_at = in.now;
    s.exit_access[gid] = work;
    d = BuildRouterExitAccessLocked(gid, s, in);
    return {std::move(d), true};
  }
  s.exit_access[gid] = work;
  return {std::move(d), false};
}

// ------------------------------------------------------------- kept reads

// Documents of reads that changed nothing, kept until the stored document,
// any store data or the exit preferences change, or an exit peer's online
// state would flip with time. A kept document is what a new build would
// give; only its times are those of the read. Of heartbeats (node
// records) the documents read only the pool members' records: a heartbeat
// of another node keeps them, once the members' records are found
// unchanged.
struct SiteGatewayDocument::ExitCache {
  uint64_t generation = 0, changes = 0, prefs = 0;
  // Counts the same changes except those of node records. When it stands still while changes has
  // moved, only node records were written, and the members' records decide whether the cache
  // holds.
  uint64_t changes_but_records = 0;
  std::vector<std::pair<std::string, std::string>> member_records;
  // The earliest moment at which an online exit peer in a kept document goes offline, and at most
  // 24 hours after the cache was made.
  Time valid_until;
  std::map<std::string, RouterExitAccessResponse> docs;
};

namespace {

struct ExitKey {
  HybridStore* store = nullptr;
  SiteGatewayDocument* keeper = nullptr;
  uint64_t generation = 0, changes = 0, prefs = 0;
  uint64_t changes_but_records = 0;
};

// All the scopes the peer views depend on, less the node records that heartbeats write.
constexpr uint32_t kViewsButRecords = HybridStore::kPeerViewScopes & ~HybridStore::kNodeRecord;

// Whether every member's node record is as the cache read it (a heartbeat
// can only drop a node from the pool, its own).
bool MemberRecordsUnchanged(HybridStore& store, const SiteGatewayDocument::ExitCache& c) {
  // A member that is gone or cannot be read counts as changed: the worst outcome is one build too
  // many.
  for (const auto& [id, record] : c.member_records) {
    auto n = GetNode(store, id);
    if (!n || !*n || json::Encode(**n).value_or("") != record) return false;
  }
  return true;
}

// Read with the site-gateway mutex held, before the inputs are read.
ExitKey CurrentExitKey(HybridStore& store) {
  // The counts are taken before the inputs so that a change during the read leaves the key behind
  // the store. The next read then sees a newer count and does not blindly reuse a document that
  // may have missed the change.
  ExitKey k;
  k.store = &store;
  k.keeper = SiteGatewayKeeper(store);
  // Without a keeper there is nowhere to hold a cache: Kept finds nothing, Keep does nothing, and
  // each read builds anew.
  if (k.keeper == nullptr) return k;
  k.generation = k.keeper->Generation();
  k.changes = store.ChangeCount(HybridStore::kPeerViewScopes);
  k.changes_but_records = store.ChangeCount(kViewsButRecords);
  k.prefs = ExitRoutePrefsGeneration();
  return k;
}

// Returns the cache if it still holds for this key and time, else null. The keeper goes on owning
// it, and a stale cache is left in place until Keep replaces it. Use the pointer only under the
// site-gateway mutex.
SiteGatewayDocument::ExitCache* CurrentCache(const ExitKey& k, Time now) {
  if (k.keeper == nullptr) return nullptr;
  auto* c = k.keeper->exit_cache.get();
  if (c == nullptr || c->generation != k.generation || c->prefs != k.prefs ||
      c->changes_but_records != k.changes_but_records || now > c->valid_until) {
    return nullptr;
  }
  if (c->changes != k.changes) {
    // Only node records changed since: the members' decide.
    if (!MemberRecordsUnchanged(*k.store, *c)) return nullptr;
    // Saves comparing the same records again. If changes went from 40 to 41 while
    // changes_but_records stayed at 12, the members are compared once; the count then becomes 41
    // and later reads skip the comparison until it moves again.
    c->changes = k.changes;
  }
  return c;
}

// No value means "build it", whether the cache is stale or just lacks this gateway. The caller
// gets a copy, so setting the times leaves the kept document alone.
std::optional<RouterExitAccessResponse> Kept(const ExitKey& k, const std::string& gid, Time now) {
  auto* c = CurrentCache(k, now);
  if (c == nullptr) return std::nullopt;
  auto it = c->docs.find(gid);
  if (it == c->docs.end()) return std::nullopt;
  RouterExitAccessResponse d = it->second;
  d.generated_at = now;
  d.expires_at = now.Add(types::kRouterExitDocumentValidity);
  return d;
}

// Adds a document to the cache that matches the key, or starts a new cache when none does, which
// drops the documents of all other gateways with it. Callers pass only documents whose refresh
// changed nothing.
void Keep(const ExitKey& k, const std::string& gid, const RouterExitAccessResponse& d, const RouterExitInputs& in,
          Time now) {
  if (k.keeper == nullptr) return;
  auto* c = CurrentCache(k, now);
  if (c == nullptr) {
    k.keeper->exit_cache = std::make_shared<SiteGatewayDocument::ExitCache>();
    c = k.keeper->exit_cache.get();
    c->generation = k.generation;
    c->changes = k.changes;
    c->changes_but_records = k.changes_but_records;
    c->member_records = in.member_records;
    c->prefs = k.prefs;
    // The limit that applies when no exit is online; the loop below can only shorten it.
    c->valid_until = now.Add(Duration::Hours(24));
  }
  // An online exit peer goes offline once its window has passed.
  for (const auto& e : d.exits) {
    if (!e.online) continue;
    // The peer seen longest ago sets the limit for all kept documents: of two online peers last
    // seen at 10:00:00 and 10:00:20, the first one's window ends the cache. An offline peer needs
    // no limit, since it comes back through a new node record.
    Time until = e.last_seen.Add(types::kRouterExitOnlineWindow);
    if (until < c->valid_until) c->valid_until = until;
  }
  c->docs[gid] = d;
}

}  // namespace

// ------------------------------------------------------------- operations

namespace {

// An operation on an existing gateway's exit access: the document and the
// inputs, read with the site-gateway mutex held.
struct ExitOp {
  SiteGatewayDoc doc;
  RouterExitInputs in;
};
// The caller must hold the site-gateway mutex and keep it while it uses the result. Failures after
// the open release the handle with Unchanged; on success it is still open, and the caller's
// changes count only once committed.
SiteGatewayResult<ExitOp> OpenExitOpLocked(HybridStore& store, const std::string& gid, Time now) {
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  if (!doc->state().gateways.contains(gid)) {
    doc->Unchanged();
    return Refuse(404, "ROUTER_GATEWAY_NOT_FOUND", "router gateway not found");
  }
  auto in = LoadRouterExitInputs(store, now, doc->state());
  if (!in) {
    doc->Unchanged();
    return std::unexpected(sitegw::Unavailable());
  }
  return ExitOp{std::move(*doc), std::move(*in)};
}

}  // namespace

SiteGatewayResult<RouterExitAccessResponse> UpdateRouterExitAccess(HybridStore& store, std::string_view gateway_id,
                                                                   const types::RouterExitAccessUpdateRequest& req) {
  // The request is checked before the mutex is taken, so a bad one makes nobody wait.
  std::string gid(TrimSpace(gateway_id));
  if (gid.empty()) return Refuse(400, "ROUTER_GATEWAY_ID_REQUIRED", "router gateway id is required");
  std::string fail = types::NormalizeRouterExitFailBehavior(req.fail_behavior);
  if (fail.empty()) return Refuse(400, "INVALID_ROUTER_EXIT_FAIL_BEHAVIOR", "router exit fail behavior is invalid");
  std::string pool = types::NormalizeRouterExitPoolID(req.default_exit_pool_id);
  // A pool id that normalizes to nothing selects the default pool; it is not refused.
  if (pool.empty()) pool = std::string(types::kRouterExitDefaultPoolID);
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  // Read once the lock is held, so a long wait for it does not make the stored times or the online
  // checks out of date.
  Time now = store.clock().Now().UTC();
  auto op = OpenExitOpLocked(store, gid, now);
  if (!op) return std::unexpected(op.error());
  SiteGatewayState& s = op->doc.state();
  types::RouterExitAccessConfig prev;
  if (auto it = s.exit_access.find(gid); it != s.exit_access.end()) prev = it->second;
  // The settings are replaced as a whole, not merged. A request with a blank default_exit_peer_id
  // therefore drops an earlier choice and returns the gateway to the automatic exit.
  types::RouterExitAccessConfig next;
  next.router_gateway_id = gid;
  next.enabled = req.enabled;
  next.default_exit_pool_id = pool;
  next.default_exit_peer_id = std::string(TrimSpace(req.default_exit_peer_id));
  next.fail_behavior = fail;
  next.policy_version = prev.policy_version < 1 ? 1 : prev.policy_version;
  next.policy_hash = std::string(TrimSpace(prev.policy_hash));
  next.policy_hash_algorithm = std::string(TrimSpace(prev.policy_hash_algorithm));
  next.updated_at = now;
  // The first settings start at version 1 without a raise. After that, a changed setting takes
  // version 3 to 4, while a repeat of the same settings keeps 3 and its hash. Clearing the hash
  // keeps the refresh below from raising the version a second time for the same change.
  if (prev.policy_version > 0 && SettingsChanged(prev, next)) {
    next.policy_version = std::max(prev.policy_version, next.policy_version) + 1;
    next.policy_hash.clear();
    next.policy_hash_algorithm.clear();
  }
  s.exit_access[gid] = next;
  s.updated_at = now;
  // Fills in the hash of the new settings. Its flag is not needed, because the entry is written in
  // any case with its new updated_at.
  auto [d, changed] = RefreshRouterExitAccessLocked(s, gid, op->in);
  (void)changed;
  op->doc.Touch(SiteGatewaySection::kExitAccess, gid);
  // Unlike the reads, an update must not answer with settings that were not stored, so a failed
  // write is returned.
  if (auto w = op->doc.CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  return d;
}

namespace {

// The refreshed document of one gateway, written when the refresh changed
// its settings (a failed write is ignored: the next read tries again).
std::optional<RouterExitAccessResponse> ReadRefreshed(HybridStore& store, SiteGatewayDoc& doc, const std::string& gid,
                                                      const ExitKey& key, Time now) {
  // Tried first because a hit spares the reading of nodes, teams and preferences.
  if (auto kept = Kept(key, gid, now)) {
    doc.Unchanged();
    return kept;
  }
  auto in = LoadRouterExitInputs(store, now, doc.state());
  if (!in) {
    doc.Unchanged();
    return std::nullopt;
  }
  auto [d, changed] = RefreshRouterExitAccessLocked(doc.state(), gid, *in);
  if (changed) {
    doc.Touch(SiteGatewaySection::kExitAccess, gid);
    doc.CommitTouched().IgnoreError("the document is still answered; the next read writes again");
  } else {
    doc.Unchanged();
    // Only a document that needed no write is kept: the key was taken before any commit and would
    // not describe the state after one.
    Keep(key, gid, d, *in, now);
  }
  return std::move(d);
}

}  // namespace

// A blank or unknown gateway id is a success without a document; an error means that the store
// could not be read.
SiteGatewayResult<std::optional<RouterExitAccessResponse>> RouterExitAccess(HybridStore& store,
                                                                            std::string_view gateway_id) {
  std::string gid(TrimSpace(gateway_id));
  if (gid.empty()) return std::optional<RouterExitAccessResponse>();
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  auto doc = OpenSiteGatewayDocLocked(store, now);
  if (!doc) return std::unexpected(SiteGatewayOpErrorOf(doc.error()));
  if (!doc->state().gateways.contains(gid)) {
    doc->Unchanged();
    return std::optional<RouterExitAccessResponse>();
  }
  auto d = ReadRefreshed(store, *doc, gid, CurrentExitKey(store), now);
  if (!d) return std::unexpected(sitegw::Unavailable());
  return d;
}

Result<std::optional<RouterExitAccessResponse>> RouterExitAccessForPeer(HybridStore& store, std::string_view node_id) {
  if (TrimSpace(node_id).empty()) return std::optional<RouterExitAccessResponse>();
  // Most nodes link no gateway: their heartbeats wait for no other's read.
  if (SiteGatewayDocument* keeper = SiteGatewayKeeper(store); keeper != nullptr) {
    // Looked up before the site-gateway mutex is taken. The set can only rule a node out: when it
    // is missing or names the node, the locked path below finds the gateway in the document
    // itself.
    auto linked = keeper->PublishedLinkedPeers();
    if (linked && !linked->contains(std::string(TrimSpace(node_id)))) return std::optional<RouterExitAccessResponse>();
  }
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayDoc doc, OpenSiteGatewayDocLocked(store, now));
  std::string gid = GatewayForPeer(doc.state(), node_id);
  // Most nodes link no gateway: they cost no node read.
  if (gid.empty()) {
    doc.Unchanged();
    return std::optional<RouterExitAccessResponse>();
  }
  auto d = ReadRefreshed(store, doc, gid, CurrentExitKey(store), now);
  // ReadRefreshed gives no value only when the inputs could not be read, so here it is an error
  // and not "no gateway".
  if (!d) return Fail(types::StoreUnavailable(Error("router exit access inputs could not be read")));
  return d;
}

std::optional<types::RouterLANExitAgentConfig> RouterLANExitAgentConfig(HybridStore& store, std::string_view node_id) {
  auto d = RouterExitAccessForPeer(store, node_id);
  // A store that cannot answer says nothing rather than "disabled".
  if (!d) return std::nullopt;
  // A null pointer stands for a node that no gateway links, which is a different answer from the
  // store failure above.
  return types::RouterLANExitAgentConfigFor(*d ? &**d : nullptr);
}

// Maps each linked peer to its gateway's document, for gateways that are enabled and ready. Either
// all documents come from the cache or all are built anew: once one is missing the inputs have to
// be read anyway, and they then serve every gateway.
Result<std::map<std::string, RouterExitAccessResponse>> ActiveRouterExitAccessByPeer(HybridStore& store) {
  std::map<std::string, RouterExitAccessResponse> out;
  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  Time now = store.clock().Now().UTC();
  VELNOR_ASSIGN_OR_RETURN(SiteGatewayDoc doc, OpenSiteGatewayDocLocked(store, now));
  SiteGatewayState& s = doc.state();
  std::vector<std::string> linked;
  for (const auto& [id, g] : s.gateways) {
    if (!TrimSpace(g.linked_peer_id).empty()) linked.push_back(id);
  }
  if (linked.empty()) {
    doc.Unchanged();
    return out;
  }
  ExitKey key = CurrentExitKey(store);
  bool all_kept = true;
  for (const auto& gid : linked) {
    auto d = Kept(key, gid, now);
    if (!d) {
      all_kept = false;
      break;
    }
    // A gateway that is not ready leaves no entry, so a later one linking the same peer can still
    // supply it.
    if (d->enabled && d->readiness.state == "ready") {
      out.emplace(std::string(TrimSpace(s.gateways[gid].linked_peer_id)), std::move(*d));
    }
  }
  if (all_kept) {
    doc.Unchanged();
    return out;
  }
  // Drops what was gathered from the cache before the missing document. The emplace calls below
  // would otherwise keep those entries in place of the fresh ones.
  out.clear();
  auto in = LoadRouterExitInputs(store, now, s);
  if (!in) {
    doc.Unchanged();
    return Fail(in.error());
  }
  bool any = false;
  // Ascending gateway ids: the lowest one linking a peer keeps its entry.
  std::map<std::string, RouterExitAccessResponse> built;
  for (const auto& gid : linked) {
    auto [d, changed] = RefreshRouterExitAccessLocked(s, gid, *in);
    any = any || changed;
    if (changed) doc.Touch(SiteGatewaySection::kExitAccess, gid);
    // Copied here, because the document itself moves into built on the next line.
    if (d.enabled && d.readiness.state == "ready") out.emplace(std::string(TrimSpace(s.gateways[gid].linked_peer_id)), d);
    built.emplace(gid, std::move(d));
  }
  // One commit covers all touched gateways. If any of them changed, none is kept, and the next
  // read builds them again.
  if (any) {
    doc.CommitTouched().IgnoreError("the map is still answered; the next read writes again");
  } else {
    doc.Unchanged();
    // The first call may start a new cache; the others then join it, as they share its key and
    // inputs.
    for (const auto& [gid, d] : built) Keep(key, gid, d, *in, now);
  }
  return out;
}

// ------------------------------------------------------------- status

SiteGatewayResult<types::RouterExitPolicyStatus> UpdateRouterExitStatus(HybridStore& store,
                                                                        std::string_view path_gateway_id,
                                                                        const types::RouterExitStatusReport& report) {
  // Checks the report, refreshes the gateway's document and stores the report measured against it.
  // Malformed reports are refused, while a well-formed one whose claim to be active does not hold
  // is stored in a degraded state, so operators see what the router said and why it does not
  // count.
  Time now = store.clock().Now().UTC();
  std::string path_id(TrimSpace(path_gateway_id)), body_id(TrimSpace(report.router_gateway_id));
  if (!path_id.empty() && !body_id.empty() && path_id != body_id) {
    return Refuse(400, "ROUTER_GATEWAY_ID_MISMATCH", "router gateway id mismatch");
  }
  // Either id may be left out, but not both; when both are given they have already been found
  // equal.
  std::string gid = path_id.empty() ? body_id : path_id;
  if (gid.empty()) return Refuse(400, "ROUTER_GATEWAY_ID_REQUIRED", "router gateway id is required");
  if (TrimSpace(report.contract_version) != types::kRouterExitStatusContract) {
    return Refuse(400, "ROUTER_EXIT_STATUS_CONTRACT_REQUIRED", "router exit status contract version is required");
  }
  std::string status = types::NormalizeRouterExitStatus(report.status);
  if (status.empty()) return Refuse(400, "INVALID_ROUTER_EXIT_STATUS", "router exit status is invalid");
  std::string mode = types::NormalizeRouterExitMode(report.mode);
  if (mode.empty()) return Refuse(400, "INVALID_ROUTER_EXIT_MODE", "router exit mode is invalid");
  std::string fail = types::NormalizeRouterExitFailBehavior(report.fail_behavior);
  if (fail.empty()) return Refuse(400, "INVALID_ROUTER_EXIT_FAIL_BEHAVIOR", "router exit fail behavior is invalid");
  std::string readiness = types::NormalizeRouterExitReadiness(report.readiness_state);
  if (readiness.empty()) return Refuse(400, "INVALID_ROUTER_EXIT_READINESS", "router exit readiness state is invalid");
  // Noted from the raw report, since fail holds a normalized value from here on and no longer
  // shows that the router left it out.
  bool fail_blank = TrimSpace(report.fail_behavior).empty();
  // Noted before the counts are raised to 0 below. A configured count of -1 is stored as 0, and
  // without this flag it would look like a router with no rules.
  bool counts_invalid = report.configured_lan_rule_count < 0 || report.applied_lan_rule_count < 0;
  Time reported = report.reported_at.IsZero() ? now : report.reported_at;

  std::lock_guard<std::mutex> l(store.site_gateway_mu());
  auto op = OpenExitOpLocked(store, gid, now);
  if (!op) return std::unexpected(op.error());
  SiteGatewayState& s = op->doc.state();
  // The refresh may have changed the settings in memory: a refusal after it
  // drops them (the handle is not committed).
  auto [d, changed] = RefreshRouterExitAccessLocked(s, gid, op->in);
  (void)changed;
  // Hashes of different algorithms cannot be compared, so this is a refusal and not a stale
  // policy. It has to follow the refresh, which supplies the document's algorithm.
  if (TrimSpace(report.policy_hash_algorithm) != d.policy_hash_algorithm) {
    return Refuse(400, "ROUTER_EXIT_HASH_UNSUPPORTED", "router exit policy hash algorithm is unsupported");
  }
  types::RouterExitPolicyStatus st;
  st.router_gateway_id = gid;
  // The desired values come from the document just refreshed, the received and applied ones from
  // the router. The comparisons below set one against the other.
  st.desired_policy_version = d.policy_version;
  st.desired_policy_hash = d.policy_hash;
  st.received_policy_version = report.received_policy_version;
  st.applied_policy_version = report.applied_policy_version;
  st.received_policy_hash = std::string(TrimSpace(report.received_policy_hash));
  st.applied_policy_hash = std::string(TrimSpace(report.applied_policy_hash));
  st.policy_hash_algorithm = std::string(TrimSpace(report.policy_hash_algorithm));
  st.readiness_reason = std::string(TrimSpace(report.readiness_reason));
  st.active_exit_pool_id = std::string(TrimSpace(report.active_exit_pool_id));
  st.active_exit_peer_id = std::string(TrimSpace(report.active_exit_peer_id));
  st.status = status;
  st.mode = mode;
  st.fail_behavior = fail;
  st.readiness_state = readiness;
  st.configured_lan_rule_count = std::max<int64_t>(report.configured_lan_rule_count, 0);
  st.applied_lan_rule_count = std::max<int64_t>(report.applied_lan_rule_count, 0);
  if (auto r = types::NormalizeRouterExitRejections(report.rejections); !r.empty()) st.rejections = std::move(r);
  if (auto e = types::NormalizeRouterExitEvents(report.events); !e.empty()) st.events = std::move(e);
  st.last_transition_at = report.last_transition_at;
  st.last_reported_at = reported;

  // A received version below 1 or a blank received hash counts as not reported and causes no
  // mismatch. With version 5 desired, received 0 passes here but received 4 does not, even if the
  // router says it applied 5.
  bool mismatch = (st.received_policy_version >= 1 && st.received_policy_version != d.policy_version) ||
                  (!st.received_policy_hash.empty() && st.received_policy_hash != d.policy_hash);
  // Only a claim to be active is tested; other statuses are stored as reported. The first
  // condition that applies decides the state and reason, so Mesh's own view comes before the
  // policy version, and that before the router's mode and rules.
  if (status == "active") {
    auto degrade = [&](std::string_view state, std::string_view reason) {
      types::DegradeRouterExitPolicyStatus(st, state, reason);
    };
    if (!d.enabled) {
      degrade("disabled", "router reported active exit access while Mesh access is disabled");
    } else if (d.readiness.state != "ready") {
      degrade(types::FirstNonEmpty(d.readiness.state, std::string_view("pending")),
              types::FirstNonEmpty(d.readiness.reason, std::string_view("Mesh exit access is not ready")));
    } else if (mismatch || st.applied_policy_version != st.desired_policy_version ||
               st.applied_policy_hash != st.desired_policy_hash) {
      degrade("policy_stale", "router applied stale exit access policy");
    } else if (st.readiness_state != "ready") {
      degrade(st.readiness_state, "router reported active exit access without ready dataplane");
    } else if (mode != "active" && mode != "mesh_selected") {
      degrade("unsupported_strategy", "router reported unsupported exit access mode");
    } else if (fail_blank) {
      degrade("fail_closed", "router omitted exit access fail behavior");
    } else if (TrimSpace(st.fail_behavior) != TrimSpace(d.fail_behavior)) {
      degrade("fail_closed", "router fail behavior does not match desired exit access policy");
    } else if (counts_invalid) {
      degrade("rule_rejected", "router reported invalid LAN exit rule counts");
    } else if (st.configured_lan_rule_count > 0 && st.applied_lan_rule_count < st.configured_lan_rule_count) {
      // With 3 rules configured and 2 applied the report is degraded. With none configured the
      // comparison is skipped, and more applied than configured is accepted.
      degrade("rule_rejected", "router applied fewer LAN exit rules than configured");
    } else if (!st.rejections.empty()) {
      degrade("rule_rejected", "router reported exit access rejections");
    }
  }
  // Replaces the gateway's earlier status as a whole; nothing is carried over from it.
  s.exit_statuses[gid] = st;
  s.updated_at = now;
  // The settings are touched too, because the refresh may have raised the version that the status
  // names as desired. One commit writes both.
  op->doc.Touch(SiteGatewaySection::kExitAccess, gid);
  op->doc.Touch(SiteGatewaySection::kExitStatuses, gid);
  if (auto w = op->doc.CommitTouched(); !w) return std::unexpected(SiteGatewayOpErrorOf(w.error()));
  // The caller gets the status as stored, including any degraded state, not the one the router
  // sent.
  return st;
}

}  // namespace velnor::store
