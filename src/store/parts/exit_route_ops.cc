/*
 * Decides which exit node each client peer uses and writes the result to the nodes'
 * selected_exit_node_id and is_exit_node. The preferences are JSON text in the SQLite config, also
 * when the nodes are in PostgreSQL; LoadPrefs repairs and normalises them. Preferences, teams and
 * nodes give the router set, ExitRouteSelector picks from it, and ApplyExitRouteNodeUpdates stores
 * the picks. Operations that read, choose and then write hold exit_route_writers_mu throughout, so
 * that two of them cannot work from the same old state. With auto-apply on, membership of the
 * client groups decides who has a selection.
 */
#include "store/parts/exit_route_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/config_part.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"
#include "store/parts/site_gateway_state.h"
#include "store/parts/users_store.h"
#include "store/row_mapping.h"

namespace velnor::store {

// Wrapped around failures of the store itself, so that a caller can tell them from a refused
// request, whose errors are returned plain.
const Error ErrExitRouteStoreFailure("exit route store failure");
// Taken before the store's own lock, which ApplyExitRouteNodeUpdates acquires while this one is
// held. That function and SaveDefaultExitRoutePrefs do not take it themselves; a caller that bases
// its write on an earlier read has to hold it across both.
Mutex exit_route_writers_mu;

namespace {

Error StoreFailure(std::string text) { return WrapWith(ErrExitRouteStoreFailure, std::move(text)); }

// Normalises at the comparison because nodes shared from memory carry their kind as stored.
bool IsCore(const types::Node& n) { return types::NormalizeNodeKind(n.kind) == types::kNodeKindCore; }

// List fields of the view: null when empty (a nil list), else the ids.
json::List<std::string> ListOrNull(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return json::List<std::string>(ids);
}

// The state snapshot's node names by id (empty when there is none).
std::map<std::string, std::string> SnapshotNodeNames(HybridStore& store) {
  struct SnapNode {
    std::string name;
  };
  struct SnapDoc {
    std::map<std::string, SnapNode> nodes;
  };
  std::map<std::string, std::string> out;
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return out;
  std::string text;
  {
    // The block ends the read lock before the snapshot is parsed, so that a large document does
    // not hold up writers. A failed read, or a NULL that turns into unparsable empty text, gives
    // no names.
    StoreReadLock lock(store.mu());
    auto c = HybridStore::DBContext();
    auto row = db->QueryRow(c.ctx, "SELECT data FROM snapshots WHERE id = 1");
    if (!row) return out;
    text = row->NullableText(0).value_or("");
  }
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return out;
  const auto* nodes = v->get_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_object()) return out;
  for (const auto& kv : nodes->get_object()) {
    // An entry without a string name is passed over, and the rest of the snapshot still serves.
    if (!kv.value().is_object()) continue;
    const auto* name = kv.value().get_object().if_contains("name");
    if (name != nullptr && name->is_string()) out[std::string(kv.key())] = std::string(name->get_string());
  }
  return out;
}

// Re-points provider ids of nodes that were replaced since the snapshot
// (same name, new id). An id that names a current node stays: it must
// never be handed to another node that took its name.
void TranslatePrefs(HybridStore& store, ExitRoutePrefs& p, const std::vector<types::Node>& nodes) {
  std::set<std::string> current;
  for (const auto& n : nodes) current.insert(n.id);
  // The snapshot is read and parsed only when a stored id names no current node; in the usual case
  // this check is the whole cost.
  bool needed = std::any_of(p.router_peer_ids.begin(), p.router_peer_ids.end(),
                            [&](const std::string& id) { return !current.count(id); }) ||
                std::any_of(p.router_peer_weights.begin(), p.router_peer_weights.end(),
                            [&](const auto& kv) { return !current.count(kv.first); });
  if (!needed) return;
  auto names = SnapshotNodeNames(store);
  if (names.empty()) return;
  std::map<std::string, std::string> by_name;
  for (const auto& n : nodes) by_name[n.name] = n.id;
  // With n1 named "gw" in the snapshot and n7 named "gw" now, "n1" becomes "n7". An id with no
  // known name, or whose name no current node has, is returned as it was, so the preference is not
  // lost.
  auto translate = [&](const std::string& id) -> std::string {
    if (current.count(id)) return id;
    auto old = names.find(id);
    if (old == names.end()) return id;
    auto now = by_name.find(old->second);
    return now == by_name.end() ? id : now->second;
  };
  for (auto& id : p.router_peer_ids) id = translate(id);
  json::Map<int64_t> weights;
  for (const auto& [id, w] : p.router_peer_weights) weights[translate(id)] = w;
  // A map that was given but is empty differs from a null one; the rebuilt map has to keep that
  // mark.
  if (!p.router_peer_weights.IsNull()) weights.MarkSet();
  p.router_peer_weights = std::move(weights);
}

ExitRoutePrefs DefaultPrefs() {
  ExitRoutePrefs p;
  p.masquerade = true;
  return p;
}

// Both pointers may be null: teams are then read here, and nodes are read only as far as the
// translation needs them. Missing, blank or undecodable text gives the defaults and no error, so a
// caller cannot tell these cases from preferences never saved.
ExitRoutePrefs LoadPrefs(HybridStore& store, const std::vector<types::Node>* nodes,
                         const std::vector<types::Team>* teams) {
  if (store.sqlite() == nullptr) return DefaultPrefs();
  auto text = GetSQLiteConfig(store, kExitRoutePrefsKey);
  if (!text || TrimSpace(*text).empty()) return DefaultPrefs();
  ExitRoutePrefs p;
  if (!json::Decode(*text, p)) return DefaultPrefs();
  // In memory mode the stored ids are used as they are, which is why ReadInputs may pass an empty
  // node list there.
  if (store.HasPostgreSQL()) {
    if (nodes != nullptr) {
      TranslatePrefs(store, p, *nodes);
    } else {
      // The nodes the preferences name are read; every node only when one
      // of them is gone (the translation finds it again by name) or the
      // read failed.
      std::set<std::string> named(p.router_peer_ids.begin(), p.router_peer_ids.end());
      for (const auto& [id, w] : p.router_peer_weights) named.insert(id);
      auto found = named.empty() ? Result<std::vector<types::Node>>(std::vector<types::Node>())
                                 : ListNodesByID(store, {named.begin(), named.end()});
      if (!found || found->size() < named.size()) {
        if (auto list = ListNodes(store)) TranslatePrefs(store, p, *list);
      }
    }
  }
  if (p.metric <= 0) p.metric = 100;
  // This tests whether the optional holds a value, not the value itself: a stored false stays
  // false and only an absent setting becomes true.
  if (!p.masquerade) p.masquerade = true;
  // An unknown stored strategy falls back to failover here, whereas ApplyDefaultExitRoute refuses
  // one in a request.
  p.strategy = NormalizeExitRouteStrategy(p.strategy);
  if (p.strategy.empty()) p.strategy = "failover";
  p.router_group_ids = NormalizePeerIDs(p.router_group_ids);
  p.router_peer_ids = NormalizePeerIDs(p.router_peer_ids);
  std::vector<types::Team> own;
  // If this read fails, the team list stays empty and the returned weights cover only the routers
  // named directly; the stored text is not touched.
  if (teams == nullptr) {
    if (auto read = UserStore(store).ReadTeams()) own = std::move(*read);
    teams = &own;
  }
  // Has to follow the normalising of the router ids and groups, since they decide which weights
  // may stay. A group id is compared exactly with the team's, so one with a stray space would find
  // no team.
  p.router_peer_weights = NormalizeExitRouteWeights(p.router_peer_weights, RouterIDsForExitRoutePrefs(*teams, p));
  p.client_group_ids = NormalizePeerIDs(p.client_group_ids);
  return p;
}

// The stored auto-apply flag alone (no translation, no team list).
bool StoredAutoApply(HybridStore& store) {
  if (store.sqlite() == nullptr) return false;
  auto text = GetSQLiteConfig(store, kExitRoutePrefsKey);
  if (!text || TrimSpace(*text).empty()) return false;
  ExitRoutePrefs p;
  // Text that cannot be decoded counts as off, like a missing one.
  return json::Decode(*text, p) && p.auto_apply;
}

// What most operations read first; store failures are marked.
struct ExitRouteInputs {
  // Either this list or shared is filled, not both; NodeView hides the difference.
  std::vector<types::Node> nodes;
  // With share_nodes in memory mode: the stored nodes themselves, which
  // never change once stored, instead of copies in nodes.
  std::vector<SharedNode> shared;
  std::vector<types::Team> teams;
  // Peers linked to a site gateway. They may be neither routers nor clients of the exit route.
  std::set<std::string> linked;
  ExitRoutePrefs prefs;

  // The pointers lead into this object's lists, so they last only while it lives and its lists are
  // not resized.
  std::vector<const types::Node*> NodeView() const {
    std::vector<const types::Node*> out;
    out.reserve(nodes.size() + shared.size());
    for (const auto& n : nodes) out.push_back(&n);
    for (const auto& n : shared) out.push_back(&*n);
    return out;
  }
};

// share_nodes: the caller reads the nodes through NodeView only (their
// kinds unnormalised, no derived IPv6 address) and changes none.
Result<ExitRouteInputs> ReadInputs(HybridStore& store, bool share_nodes = false) {
  ExitRouteInputs in;
  if (share_nodes && !store.HasPostgreSQL()) {
    // Only shared pointers are copied under the lock. They stay good after it is released because
    // a writer puts a new node in the slot and leaves the old one unchanged.
    StoreReadLock lock(store.mu());
    const NodeMap& map = store.MemoryLocked().nodes;
    in.shared.reserve(map.size());
    for (const auto& [id, node] : map) in.shared.push_back(node);  // a std::map is in id order
  } else {
    auto nodes = ListNodes(store);
    if (!nodes) return Fail(StoreFailure("list nodes: " + nodes.error().message()));
    in.nodes = std::move(*nodes);
  }
  auto teams = UserStore(store).ReadTeams();
  if (!teams) return Fail(StoreFailure("list teams: " + teams.error().message()));
  in.teams = std::move(*teams);
  auto linked = SiteGatewayLinkedPeerIDs(store);
  if (!linked) return Fail(StoreFailure("read site gateways: " + linked.error().message()));
  in.linked = std::move(*linked);
  // in.nodes is empty when the nodes were shared. That does no harm, as LoadPrefs looks at them
  // only with PostgreSQL, where the other branch has filled the list.
  in.prefs = LoadPrefs(store, &in.nodes, &in.teams);
  return in;
}

// The id is trimmed before the lookup, and a blank id is never linked.
bool Linked(const std::set<std::string>& linked, std::string_view id) {
  if (linked.empty()) return false;
  std::string_view t = TrimSpace(id);
  return !t.empty() && linked.count(std::string(t)) > 0;
}

void LogWarn(HybridStore& store, std::string_view event, core::LogFields fields) {
  store.logger().Warn(event, std::move(fields));
}

}  // namespace

// ------------------------------------------------------------ pure rules

std::string NormalizeExitRouteStrategy(std::string_view s) {
  // " Load-Balanced " gives "balanced" and blank text gives "failover". An empty result means the
  // name is unknown, and the caller decides between refusing it and falling back.
  std::string v = AsciiLower(TrimSpace(s));
  if (v.empty() || v == "failover") return "failover";
  if (v == "balanced" || v == "balance" || v == "load_balance" || v == "load-balanced") return "balanced";
  if (v == "weighted") return "weighted";
  return "";
}

// Going through a set sorts the ids and removes duplicates: {" b", "a", "b", ""} becomes {"a",
// "b"}.
std::vector<std::string> NormalizePeerIDs(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string_view t = TrimSpace(raw);
    if (!t.empty()) seen.emplace(t);
  }
  return {seen.begin(), seen.end()};
}

namespace {

std::vector<const types::Node*> NodePointers(const std::vector<types::Node>& nodes) {
  std::vector<const types::Node*> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(&n);
  return out;
}

// The trimmed peer ids of the teams whose id is one of groups, as views
// into teams.
std::unordered_set<std::string_view> PeerIDViewsForGroups(const std::vector<types::Team>& teams,
                                                          const std::vector<std::string>& groups) {
  // Views spare copying the ids of large groups, but teams must outlive the result. The group ids
  // are compared as given and so have to be normalised already.
  std::unordered_set<std::string_view> out;
  for (const auto& t : teams) {
    if (std::find(groups.begin(), groups.end(), t.id) == groups.end()) continue;
    for (const auto& p : t.peer_ids) {
      std::string_view id = TrimSpace(p);
      if (!id.empty()) out.insert(id);
    }
  }
  return out;
}

}  // namespace

// Copies the views into strings, so this result may outlive teams.
std::set<std::string> PeerIDsForGroups(const std::vector<types::Team>& teams, const std::vector<std::string>& groups) {
  auto views = PeerIDViewsForGroups(teams, groups);
  return std::set<std::string>(views.begin(), views.end());
}

// The first list has to be normalised already, as only the second is trimmed here. The result is
// sorted and unique, which callers count on for binary_search.
std::vector<std::string> MergeNormalizedIDs(const std::vector<std::string>& ids, const std::set<std::string>& more) {
  std::set<std::string> all(ids.begin(), ids.end());
  for (const auto& raw : more) {
    std::string_view t = TrimSpace(raw);
    if (!t.empty()) all.emplace(t);
  }
  return {all.begin(), all.end()};
}

std::vector<std::string> RouterIDsForExitRoutePrefs(const std::vector<types::Team>& teams, const ExitRoutePrefs& p) {
  return MergeNormalizedIDs(NormalizePeerIDs(p.router_peer_ids), PeerIDsForGroups(teams, p.router_group_ids));
}

std::set<std::string> ExitRouteRouterSetForPrefs(const std::vector<types::Team>& teams,
                                                 const std::vector<types::Node>& nodes,
                                                 const std::set<std::string>& linked, const ExitRoutePrefs& p) {
  return ExitRouteRouterSetForPrefs(teams, NodePointers(nodes), linked, p);
}

std::set<std::string> ExitRouteRouterSetForPrefs(const std::vector<types::Team>& teams,
                                                 const std::vector<const types::Node*>& nodes,
                                                 const std::set<std::string>& linked, const ExitRoutePrefs& p) {
  // A router must be in the pool, hold the exit-node role now and not be linked to a site gateway.
  // Whether it is online is left to ExitRouteSelector, so an offline router still belongs to this
  // set.
  auto pool = RouterIDsForExitRoutePrefs(teams, p);  // sorted, unique
  std::set<std::string> out;
  for (const types::Node* n : nodes) {
    if (n->is_exit_node && std::binary_search(pool.begin(), pool.end(), n->id) && !Linked(linked, n->id)) {
      out.insert(n->id);
    }
  }
  return out;
}

// Drops weights of ids outside the list. When nothing remains the result is a null map, not one
// marked as set.
json::Map<int64_t> NormalizeExitRouteWeights(const json::Map<int64_t>& weights, const std::vector<std::string>& ids) {
  if (weights.empty() || ids.empty()) return {};
  std::set<std::string> allowed;
  for (const auto& id : ids) {
    std::string_view t = TrimSpace(id);
    if (!t.empty()) allowed.emplace(t);
  }
  json::Map<int64_t> out;
  for (const auto& [key, w] : weights) {
    std::string k(TrimSpace(key));
    if (!allowed.count(k)) continue;
    // Weights are kept within 1 to 1000: 0 and -5 become 1, 5000 becomes 1000 and 250 stays.
    out[k] = w <= 0 ? 1 : std::min<int64_t>(w, 1000);
  }
  if (out.empty()) return {};
  out.MarkSet();
  return out;
}

// With reported capabilities, an empty or "unknown" state passes, "ready" also needs the ready
// flag, and another state fails. Without capabilities a node passes only if it gives no agent
// version; one that names its version but reports no capabilities is not used.
bool ExitNodeDataplaneUsable(const types::Node& n) {
  if (n.stats && n.stats->capabilities) {
    const auto& c = *n.stats->capabilities;
    std::string state = AsciiLower(TrimSpace(c.exit_node_dataplane_state));
    if (state.empty() || state == "unknown") return true;
    if (state == "ready") return c.exit_node_dataplane_ready;
    return false;
  }
  return n.agent_version.empty();
}

// Checks that the node is able to serve, not that it holds the is_exit_node role, so callers test
// the role separately. A node last seen exactly kExitRouterFreshness ago still passes; one never
// seen does not.
bool IsUsableExitRouter(Time now, const types::Node& n) {
  if (!n.can_be_exit_node || IsCore(n)) return false;
  if (n.last_seen.IsZero() || now.UTC().Sub(n.last_seen) > kExitRouterFreshness) return false;
  return ExitNodeDataplaneUsable(n);
}

namespace {
constexpr uint32_t kFnvOffset = 2166136261u;
// Takes the running hash as an argument so that hashing can go on where it stopped: hashing "c1|"
// and then "r1" from that value equals hashing "c1|r1" at once. The 32-bit overflow is part of the
// algorithm.
uint32_t Fnv1a(uint32_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}
}  // namespace

uint32_t StableExitRouteHash(std::string_view s) { return Fnv1a(kFnvOffset, TrimSpace(s)); }

ExitRouteSelector::ExitRouteSelector(const std::vector<types::Node>& nodes, const std::set<std::string>& routers,
                                     const ExitRoutePrefs& prefs, Time now)
    : ExitRouteSelector(NodePointers(nodes), routers, prefs, now) {}

// Filters the routers down to the usable ones once, so that Select can be called for many clients
// without looking at the nodes again. With no routers everything stays empty and Select returns
// "".
ExitRouteSelector::ExitRouteSelector(const std::vector<const types::Node*>& nodes,
                                     const std::set<std::string>& routers, const ExitRoutePrefs& prefs, Time now)
    : strategy_(NormalizeExitRouteStrategy(prefs.strategy)), weights_(prefs.router_peer_weights) {
  if (routers.empty()) return;
  const types::Node* best = nullptr;
  for (const types::Node* n : nodes) {
    if (!routers.count(n->id) || !IsUsableExitRouter(now, *n)) continue;
    usable_.push_back(n->id);
    // Failover goes to the usable router registered first; with equal times the one earlier in the
    // node list stays.
    if (best == nullptr || n->registered_at < best->registered_at) best = n;
  }
  if (best != nullptr) failover_ = best->id;
  // Sorting makes the choice independent of the order of the nodes. It has to come before the loop
  // below, which fills tails_ and weight_ by the same index as usable_.
  std::sort(usable_.begin(), usable_.end());
  // "|" is no space, so trimming "client|id" trims the client's front and
  // the id's back only: the hash of the whole is the hash of "client|"
  // trimmed, continued over the id's trimmed tail.
  for (const auto& id : usable_) {
    // The "|" in front protects leading spaces from the trim: " r1 " leaves the tail " r1".
    tails_.emplace_back(TrimSpace("|" + id).substr(1));
    auto w = weights_.find(id);
    // A router without a weight counts as 100, so a weight of 200 doubles its score against an
    // unweighted one.
    weight_.push_back(static_cast<double>(w == weights_.end() || w->second <= 0 ? 100 : w->second));
  }
}

// True when Select really has to hash. The condition must agree with the early returns in Select,
// since the reconcile keeps its remembered choices by it.
bool ExitRouteSelector::Hashes() const {
  return (strategy_ == "balanced" || strategy_ == "weighted") && usable_.size() > 1;
}

// Has to hold everything Select depends on besides the client: strategy, failover router, and
// usable ids with their weights. An input added to Select but not here would leave the reconcile
// using outdated choices. The NUL between the parts keeps "a", "bc" apart from "ab", "c".
std::string ExitRouteSelector::InputsKey() const {
  std::string key = strategy_ + '\0' + failover_;
  for (size_t i = 0; i < usable_.size(); i++) {
    key += '\0';
    key += usable_[i];
    key += '\0';
    key += fmt::format("{}", weight_[i]);
  }
  return key;
}

// Under balanced and weighted, each usable router gets a score from the hash of client and router,
// and the highest wins (rendezvous hashing). When a router drops out, only the clients it had won
// move; the others keep their highest score. No state is needed, so equal inputs give the same
// answer in every process.
std::string ExitRouteSelector::Select(std::string_view client) const {
  if (strategy_ != "balanced" && strategy_ != "weighted") return failover_;
  if (usable_.empty()) return "";
  if (usable_.size() == 1) return usable_[0];
  bool weighted = strategy_ == "weighted";
  uint32_t head = Fnv1a(kFnvOffset, TrimSpace(std::string(client) + "|"));
  size_t best = 0;
  double best_score = 0;
  for (size_t i = 0; i < usable_.size(); i++) {
    double score = Fnv1a(head, tails_[i]);
    // Hashes of 3000000000 and 2000000000 with weights 100 and 200 score 3e11 and 4e11, so the
    // second router wins where balanced would take the first. A 32-bit hash times at most 1000 is
    // exact in a double.
    if (weighted) score *= weight_[i];
    // The first router is taken whatever its score, even 0. On a tie the smaller id stays, as
    // usable_ is sorted.
    if (i == 0 || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return usable_[best];
}

// Builds a whole selector for one client; a loop over clients should build one and call Select on
// it.
std::string SelectExitRouterForClient(std::string_view client, const std::vector<types::Node>& nodes,
                                      const std::set<std::string>& routers, const ExitRoutePrefs& prefs, Time now) {
  return ExitRouteSelector(nodes, routers, prefs, now).Select(client);
}

std::string ChooseActiveExitRouter(const std::vector<types::Node>& nodes, const std::set<std::string>& routers,
                                   Time now) {
  // Default preferences are enough, since neither the failover router nor the usable list depends
  // on strategy or weights.
  return ExitRouteSelector(nodes, routers, ExitRoutePrefs{}, now).failover();
}

std::vector<std::string> UsableExitRouterIDs(const std::vector<types::Node>& nodes,
                                             const std::set<std::string>& routers, Time now) {
  return ExitRouteSelector(nodes, routers, ExitRoutePrefs{}, now).usable();
}

// Works from the arguments alone and writes nothing, so ApplyDefaultExitRoute can pass nodes it
// has just changed in its own copy.
types::ExitRoute BuildExitRouteView(const std::vector<types::Node>& nodes, const std::vector<types::Team>& teams,
                                    const std::set<std::string>& linked, const ExitRoutePrefs& prefs, Time now) {
  auto pool_list = RouterIDsForExitRoutePrefs(teams, prefs);
  std::set<std::string> pool(pool_list.begin(), pool_list.end());
  Time latest;
  std::vector<std::string> routers, clients, candidates;
  for (const auto& n : nodes) {
    if (n.last_seen > latest) latest = n.last_seen;
    bool is_linked = Linked(linked, n.id);
    if (n.can_be_exit_node && !IsCore(n) && !is_linked) candidates.push_back(n.id);
    if (n.is_exit_node && !is_linked) {
      // An exit node outside the pool is neither a router nor a client of this route, though it
      // may already stand among the candidates.
      if (!pool.count(n.id)) continue;
      routers.push_back(n.id);
    }
    if (!is_linked && !n.selected_exit_node_id.empty()) clients.push_back(n.id);
  }
  std::sort(routers.begin(), routers.end());
  std::sort(clients.begin(), clients.end());
  std::sort(candidates.begin(), candidates.end());
  std::set<std::string> router_set(routers.begin(), routers.end());
  ExitRouteSelector sel(nodes, router_set, prefs, now);

  types::ExitRoute r;
  r.id = std::string(types::kDefaultExitRouteID);
  r.name = std::string(types::kDefaultExitRouteName);
  r.destination_prefix = std::string(types::kDefaultExitRoutePrefix);
  // Given directly and not through ListOrNull, so an empty router list is not turned into null
  // like the lists below.
  r.router_peer_ids = json::List<std::string>(routers);
  r.router_group_ids = ListOrNull(prefs.router_group_ids);
  // Narrowed to the routers that hold the role now; the stored weights may cover more of the pool.
  r.router_peer_weights = NormalizeExitRouteWeights(prefs.router_peer_weights, routers);
  r.client_group_ids = ListOrNull(prefs.client_group_ids);
  r.client_peer_ids = ListOrNull(clients);
  r.candidate_peer_ids = ListOrNull(candidates);
  // This is the failover router under each strategy. The list below differs: with usable routers
  // r1 and r2 it holds one id for failover and both for balanced or weighted.
  r.active_router_id = sel.failover();
  r.strategy = NormalizeExitRouteStrategy(prefs.strategy);
  if (r.strategy.empty()) r.strategy = "failover";
  if (r.strategy == "failover") {
    if (!sel.failover().empty()) r.active_router_ids = json::List<std::string>(std::vector<std::string>{sel.failover()});
  } else if (!sel.usable().empty()) {
    r.active_router_ids = json::List<std::string>(sel.usable());
  }
  r.enabled = !routers.empty();
  r.auto_apply = prefs.auto_apply;
  r.provider_pool_active = !r.active_router_ids.empty();
  r.client_routing_active = prefs.auto_apply && !prefs.client_group_ids.empty() && !r.active_router_ids.empty();
  r.masquerade = prefs.masquerade.value_or(true);
  r.metric = prefs.metric;
  // With routers the status is "active" if one is usable and otherwise "degraded". Without routers
  // it is "ready" when some node could take the role and "disabled" when none could.
  if (!routers.empty()) r.status = r.active_router_ids.empty() ? "degraded" : "active";
  else r.status = candidates.empty() ? "disabled" : "ready";
  // The time of the most recently seen node stands in for a change time; now is used only when no
  // node was ever seen.
  r.updated_at = latest.IsZero() ? now.UTC() : latest;
  return r;
}

// ------------------------------------------------------------ store-bound

ExitRoutePrefs LoadDefaultExitRoutePrefs(HybridStore& store, const std::vector<types::Node>* nodes) {
  return LoadPrefs(store, nodes, nullptr);
}

namespace {
std::atomic<uint64_t> prefs_saves{0};
}  // namespace

// For readers that keep something derived from the preferences: take this before and after
// reading, and discard the result if the two differ.
uint64_t ExitRoutePrefsGeneration() { return prefs_saves.load(); }

Status SaveDefaultExitRoutePrefs(HybridStore& store, const ExitRoutePrefs& prefs) {
  // Without SQLite nothing is kept and this still succeeds; LoadPrefs then gives the defaults.
  if (store.sqlite() == nullptr) return Ok();
  VELNOR_ASSIGN_OR_RETURN(std::string text, json::Encode(prefs));
  // Raised before and after: a reader that saw either value around its
  // read of the preferences finds it changed afterwards.
  prefs_saves.fetch_add(1);
  Status st = SetSQLiteConfig(store, kExitRoutePrefsKey, text);
  prefs_saves.fetch_add(1);
  return st;
}

// All or nothing in both modes: one unknown node fails the batch and leaves the others as they
// were. An update without is_exit_node keeps the node's role. An empty batch succeeds without
// notifying.
Status ApplyExitRouteNodeUpdates(HybridStore& store, const std::vector<ExitRouteNodeUpdate>& updates) {
  if (updates.empty()) return Ok();
  if (store.HasPostgreSQL()) {
    // One statement for the whole batch: a reconcile that moves every
    // client costs one round trip, not one a node. A node given twice takes
    // its updates in order, as one statement after another would.
    std::vector<std::string> ids, selected, exit;
    // Maps a node to its row in the three arrays; the keys are views into updates. Merging is
    // needed because UPDATE ... FROM applies only one of several rows that match the same node,
    // and which one is not defined.
    std::map<std::string_view, size_t> at;
    for (const auto& u : updates) {
      auto [it, fresh] = at.try_emplace(u.id, ids.size());
      if (fresh) {
        ids.push_back(u.id);
        selected.emplace_back();
        exit.emplace_back();
      }
      selected[it->second] = u.selected_exit_node_id;
      // {n1, "r1", true} followed by {n1, "r2", unset} gives the single row n1, "r2", "true": the
      // later selection wins and the earlier role stays. A role never given stays '', which the
      // statement turns into NULL and so into the column's present value.
      if (u.is_exit_node) exit[it->second] = *u.is_exit_node ? "true" : "false";
    }
    auto c = HybridStore::DBContext();
    auto tx = store.DB()->Begin(c.ctx);
    if (!tx) return Fail(StoreFailure("begin exit route transaction: " + tx.error().message()));
    auto r = tx->Exec(c.ctx,
                      "UPDATE nodes SET selected_exit_node_id = u.sel, "
                      "is_exit_node = COALESCE(NULLIF(u.ex, '')::boolean, nodes.is_exit_node) "
                      "FROM unnest($1::text[], $2::text[], $3::text[]) AS u(id, sel, ex) WHERE nodes.id = u.id "
                      "RETURNING nodes.id",
                      {ids, selected, exit});
    if (!r) {
      tx->Rollback(c.ctx).IgnoreError("the batch failed; nothing was written");
      return Fail(StoreFailure(fmt::format("update exit routes of {} peers: {}", ids.size(), r.error().message())));
    }
    // RETURNING gives one row for each node updated, so fewer rows than ids means that some node
    // does not exist. The ids returned serve to name the first one missing.
    if (static_cast<size_t>(r->Rows()) != ids.size()) {
      tx->Rollback(c.ctx).IgnoreError("a node of the batch is gone; nothing was written");
      std::set<std::string_view> found;
      for (int i = 0; i < r->Rows(); i++) found.insert(r->Text(i, 0));
      for (const auto& id : ids) {
        if (!found.contains(id)) return Fail(Errorf("failed to update peer {}", id));
      }
      return Fail(Errorf("failed to update {} peers", ids.size()));
    }
    if (Status st = tx->Commit(c.ctx); !st) {
      return Fail(StoreFailure("commit exit route transaction: " + st.error().message()));
    }
    // Comes after the commit, so whoever is woken by it reads the new rows.
    store.NotifyLocked();
    return Ok();
  }
  StoreWriteLock lock(store.mu());
  NodeMap& nodes = store.MemoryLocked().nodes;
  // Finds every node before changing one, so an unknown id returns with the map untouched. The
  // iterators stay valid because nothing is inserted or erased in between.
  std::vector<NodeMap::iterator> slots;
  slots.reserve(updates.size());
  for (const auto& u : updates) {
    auto it = nodes.find(u.id);
    if (it == nodes.end()) return Fail(Errorf("failed to update peer {}", u.id));
    slots.push_back(it);
  }
  for (size_t i = 0; i < updates.size(); i++) {
    const auto& u = updates[i];
    auto& slot = slots[i]->second;
    // Changes a copy and swaps it into the slot, since readers may still hold the old node without
    // a lock. A second update for the same node starts from the slot just replaced, so updates
    // apply in order.
    types::Node n = NodeWithDerivedMeshIPv6(*slot);
    n.selected_exit_node_id = u.selected_exit_node_id;
    if (u.is_exit_node) n.is_exit_node = *u.is_exit_node;
    slot = SharedNode(std::move(n));
  }
  store.NotifyLocked();
  return Ok();
}

// Takes no writers' lock, so a view read during an update may combine nodes from after it with
// preferences from before.
Result<types::ExitRoute> DefaultExitRoute(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(ExitRouteInputs in, ReadInputs(store));
  return BuildExitRouteView(in.nodes, in.teams, in.linked, in.prefs, store.clock().Now().UTC());
}

// Checks the whole request before the first write, then stores the nodes' selections and after
// them the preferences.
Result<types::ExitRoute> ApplyDefaultExitRoute(HybridStore& store, const types::ExitRouteUpdateRequest& req) {
  MutexLock writers(exit_route_writers_mu);
  VELNOR_ASSIGN_OR_RETURN(ExitRouteInputs in, ReadInputs(store));
  const ExitRoutePrefs& cur = in.prefs;
  Time now = store.clock().Now().UTC();

  // A null list in the request keeps the stored one, while an empty list clears it.
  auto pick = [](const json::List<std::string>& given, const json::List<std::string>& stored) {
    return NormalizePeerIDs(given.IsNull() ? stored : given);
  };
  std::vector<std::string> peers = pick(req.router_peer_ids, cur.router_peer_ids);
  std::vector<std::string> groups = pick(req.router_group_ids, cur.router_group_ids);
  std::vector<std::string> client_groups = pick(req.client_group_ids, cur.client_group_ids);
  json::Map<int64_t> weights = req.router_peer_weights.IsNull() ? cur.router_peer_weights : req.router_peer_weights;

  // The strategy is not carried over from the stored preferences: a request that leaves it blank
  // asks for failover.
  std::string strategy = NormalizeExitRouteStrategy(req.strategy);
  if (strategy.empty()) return Fail(Error("exit route strategy must be one of: failover, balanced, weighted"));

  // Runs on carried-over groups as well as given ones, and before enabled is looked at, so an
  // unknown group is refused even when the route is being disabled.
  std::set<std::string> team_ids;
  for (const auto& t : in.teams) team_ids.insert(t.id);
  for (const auto& g : groups) {
    if (!team_ids.count(g)) return Fail(Errorf("exit-node provider group {} was not found", g));
  }
  for (const auto& g : client_groups) {
    if (!team_ids.count(g)) return Fail(Errorf("exit-route client group {} was not found", g));
  }
  std::vector<std::string> pool = MergeNormalizedIDs(peers, PeerIDsForGroups(in.teams, groups));
  // Disabling forgets the pool and the groups, and with an empty pool the weights go too. Enabling
  // again therefore needs routers in the request.
  if (!req.enabled) {
    pool.clear();
    peers.clear();
    groups.clear();
    client_groups.clear();
    strategy = "failover";
  }
  std::set<std::string> clients = PeerIDsForGroups(in.teams, client_groups);
  if (req.enabled && pool.empty()) return Fail(Error("at least one exit node is required when route is enabled"));

  ExitRoutePrefs next;
  // Without client groups there is nobody to assign, so auto-apply stays off even on an enabled
  // route.
  next.auto_apply = req.enabled && !client_groups.empty();
  next.masquerade = req.masquerade;
  next.metric = req.metric < 1 ? 100 : req.metric;
  next.strategy = strategy;
  next.router_peer_ids = peers;
  next.router_group_ids = groups;
  next.client_group_ids = client_groups;
  next.router_peer_weights = NormalizeExitRouteWeights(weights, pool);

  std::map<std::string, const types::Node*> by_id;
  for (const auto& n : in.nodes) by_id[n.id] = &n;
  std::set<std::string> seen;
  // Covers members that come from groups as well as those named directly, so one unsuitable peer
  // in a provider group refuses the request.
  for (const auto& raw : pool) {
    std::string id(TrimSpace(raw));
    if (id.empty() || !seen.insert(id).second) continue;
    auto it = by_id.find(id);
    if (it == by_id.end()) return Fail(Errorf("provider pool exit node {} was not found", id));
    const types::Node& n = *it->second;
    if (!n.can_be_exit_node) return Fail(Errorf("provider pool peer {} cannot serve as an exit node", id));
    if (IsCore(n)) return Fail(Error("core coordinator cannot serve as a peer exit node"));
    if (Linked(in.linked, id)) return Fail(Errorf("router gateway peer {} cannot serve as an exit node", id));
    if (!n.is_exit_node) {
      return Fail(Errorf("provider pool peer {} must have the exit-node role enabled before joining the provider pool", id));
    }
  }
  std::set<std::string> pool_set(pool.begin(), pool.end());
  // The pool can serve as the router set as it is, because the loop above has shown that each
  // member holds the role and is not linked.
  ExitRouteSelector sel(in.nodes, pool_set, next, now);

  std::vector<ExitRouteNodeUpdate> queue, previous;
  for (auto& n : in.nodes) {
    // The target stays empty for a node that is not a client, so a selection it had is cleared. If
    // n4 uses r1 and is in no client group, it is queued with "".
    std::string target;
    if (req.enabled && !sel.failover().empty() && !pool_set.count(n.id) && !IsCore(n) && !Linked(in.linked, n.id) &&
        !client_groups.empty() && clients.count(n.id)) {
      target = sel.Select(n.id);
    }
    if (target == n.selected_exit_node_id) continue;
    // Remembers the old selection for the way back. The role is left unset because this operation
    // changes none.
    previous.push_back({n.id, n.selected_exit_node_id, std::nullopt});
    queue.push_back({n.id, target, std::nullopt});
    // Keeps the local copy in step with the queue, so the view returned below shows the new
    // selections without a second read.
    n.selected_exit_node_id = target;
  }
  VELNOR_RETURN_IF_ERROR(ApplyExitRouteNodeUpdates(store, queue));
  if (Status saved = SaveDefaultExitRoutePrefs(store, next); !saved) {
    // Puts the old selections back so that nodes do not follow preferences that were not saved. If
    // that fails too, it is only logged and the caller still gets the save error.
    if (Status back = ApplyExitRouteNodeUpdates(store, previous); !back) {
      LogWarn(store, "exit_route_update_rollback_failed", {{"error", back.error()}});
    }
    return Fail(StoreFailure("save exit route preferences: " + saved.error().message()));
  }
  // Loads the preferences again instead of using next, so the answer shows them as later readers
  // will.
  return BuildExitRouteView(in.nodes, in.teams, in.linked, LoadPrefs(store, &in.nodes, &in.teams), now);
}

namespace {

// The reconcile's last choices by client. A choice depends only on the
// client and the selector's inputs (InputsKey), so while those stay the
// same a steady reconcile hashes only new clients.
struct ChoiceMemo {
  std::string key;
  std::unordered_map<std::string, std::string> choices;
};
ChoiceMemo reconcile_choices GUARDED_BY(exit_route_writers_mu);

}  // namespace

bool ReconcileDefaultExitRoutePolicy(HybridStore& store) {
  MutexLock writers(exit_route_writers_mu);
  return ReconcileDefaultExitRoutePolicyLocked(store);
}

// The caller must hold exit_route_writers_mu. True means that changes were written; false covers
// auto-apply off, nothing to change and a failure, which is logged.
bool ReconcileDefaultExitRoutePolicyLocked(HybridStore& store) {
  // Auto-apply off needs no other read.
  if (!StoredAutoApply(store)) return false;
  auto in = ReadInputs(store, true);
  if (!in) {
    LogWarn(store, "exit_route_auto_apply_failed", {{"error", in.error()}});
    return false;
  }
  // Asked again because this is a separate read of the preferences, and a save may have come
  // between the two.
  if (!in->prefs.auto_apply) return false;
  std::vector<const types::Node*> nodes = in->NodeView();
  std::unordered_set<std::string_view> clients = PeerIDViewsForGroups(in->teams, in->prefs.client_group_ids);
  std::set<std::string> routers = ExitRouteRouterSetForPrefs(in->teams, nodes, in->linked, in->prefs);
  ExitRouteSelector sel(nodes, routers, in->prefs, store.clock().Now().UTC());
  ChoiceMemo& memo = reconcile_choices;
  if (std::string key = sel.InputsKey(); key != memo.key) {
    memo.key = std::move(key);
    memo.choices.clear();
  }
  std::vector<ExitRouteNodeUpdate> queue;
  for (const types::Node* n : nodes) {
    bool linked = Linked(in->linked, n->id);
    // These nodes are not clients, so a selection they have is cleared. A linked peer with the
    // exit-node role loses the role too; for the others it is left unset and so unchanged.
    if (IsCore(*n) || n->is_exit_node || linked) {
      bool drop_role = linked && n->is_exit_node;
      if (drop_role || !n->selected_exit_node_id.empty()) {
        queue.push_back({n->id, "", drop_role ? std::optional<bool>(false) : std::nullopt});
      }
      continue;
    }
    std::string target;
    bool client = clients.count(n->id) > 0;
    // When Select would not hash, it merely returns a stored id, so remembering the answer would
    // gain nothing.
    if (client && !sel.Hashes()) {
      target = sel.Select(n->id);
    } else if (client) {
      auto [it, added] = memo.choices.try_emplace(n->id);
      if (added) it->second = sel.Select(n->id);
      target = it->second;
    }
    // Only differences are queued, so a steady state writes nothing. A node outside the client
    // groups has an empty target and loses a selection made by hand.
    if (target != n->selected_exit_node_id) queue.push_back({n->id, target, std::nullopt});
  }
  // Clients gone since keep no entry for long.
  if (memo.choices.size() > 2 * nodes.size() + 1024) memo.choices.clear();
  if (Status st = ApplyExitRouteNodeUpdates(store, queue); !st) {
    LogWarn(store, "exit_route_auto_apply_failed", {{"error", st.error()}});
    return false;
  }
  return !queue.empty();
}

namespace {

// The router and client group ids the stored preferences name (as
// LoadPrefs normalises them); none without preferences.
std::pair<std::vector<std::string>, std::vector<std::string>> StoredPrefGroups(HybridStore& store) {
  // Breaks a circle: LoadPrefs needs the teams to normalise the weights, and
  // RefreshNodeExitRouteAssignment needs the group ids to know which teams to read.
  if (store.sqlite() == nullptr) return {};
  auto text = GetSQLiteConfig(store, kExitRoutePrefsKey);
  ExitRoutePrefs p;
  if (!text || TrimSpace(*text).empty() || !json::Decode(*text, p)) return {};
  return {NormalizePeerIDs(p.router_group_ids), NormalizePeerIDs(p.client_group_ids)};
}

}  // namespace

// Brings one node's selection up to date without reading all nodes and teams, and returns the node
// as it then stands. The result is empty when the node is gone or a step fails. With
// allow_auto_apply false a working selection is kept, and under auto-apply a client gets a new one
// only if its router is no longer usable.
std::optional<types::Node> RefreshNodeExitRouteAssignment(HybridStore& store, std::string_view node_id,
                                                          bool allow_auto_apply) {
  MutexLock writers(exit_route_writers_mu);
  auto read = GetNode(store, node_id);
  if (!read || !*read) return std::nullopt;
  types::Node node = std::move(**read);
  if (IsCore(node)) return node;
  auto fail = [&](const Error& err) -> std::optional<types::Node> {
    LogWarn(store, "exit_route_node_refresh_failed", {{"node_id", node.id}, {"error", err}});
    return std::nullopt;
  };
  auto linked = SiteGatewayLinkedPeerIDs(store);
  if (!linked) return fail(linked.error());
  // A linked peer may neither serve nor use an exit node, so role and selection are cleared
  // together, and nothing is written if both are clear already.
  if (Linked(*linked, node.id)) {
    if (!node.is_exit_node && node.selected_exit_node_id.empty()) return node;
    if (Status st = ApplyExitRouteNodeUpdates(store, {{node.id, "", false}}); !st) return fail(st.error());
    node.is_exit_node = false;
    node.selected_exit_node_id.clear();
    return node;
  }
  if (node.is_exit_node) return node;
  // Only the router groups' teams, and this node's membership of the
  // client groups: "All" holds every node, and this runs at enrolments and
  // at the heartbeats of every client with an exit node.
  auto groups = StoredPrefGroups(store);
  auto router_peers = LoadPeersOfGroups(store, groups.first);
  if (!router_peers) return fail(router_peers.error());
  std::vector<types::Team> router_teams;
  for (auto& [id, peers] : *router_peers) {
    // Only the id and the peers are filled in, which is all that the pool and weight rules read
    // from a team.
    types::Team t;
    t.id = id;
    t.peer_ids = json::List<std::string>(std::move(peers));
    router_teams.push_back(std::move(t));
  }
  const std::vector<types::Team>* teams = &router_teams;
  ExitRoutePrefs prefs = LoadPrefs(store, nullptr, teams);
  Time now = store.clock().Now().UTC();
  std::string selection = node.selected_exit_node_id;
  std::optional<types::Node> selected;
  bool reselect = false;
  if (!selection.empty()) {
    auto s = GetNode(store, selection);
    // A failed read ends the refresh with the selection unchanged; taking it for a missing router
    // would move clients whenever the database fails.
    if (!s) return fail(s.error());
    if (*s && (*s)->is_exit_node && IsUsableExitRouter(now, **s)) {
      selected = std::move(**s);
    } else {
      selection.clear();
      reselect = true;
    }
  }
  auto pool = RouterIDsForExitRoutePrefs(*teams, prefs);
  if (prefs.auto_apply) {
    auto client = PeerInGroups(store, node.id, prefs.client_group_ids);
    if (!client) return fail(client.error());
    // Under auto-apply, a node outside the client groups may keep no selection.
    if (!*client) {
      selection.clear();
    } else if (allow_auto_apply || reselect) {
      // A router has the exit-node role: those are the nodes to choose from.
      auto nodes = ListExitNodes(store);
      if (!nodes) return fail(nodes.error());
      auto routers = ExitRouteRouterSetForPrefs(*teams, *nodes, *linked, prefs);
      selection = ExitRouteSelector(*nodes, routers, prefs, now).Select(node.id);
      // The router read earlier may not be the one chosen now, so it is looked up again for the
      // check below. If Select found none, selected stays empty.
      selected.reset();
      for (const auto& n : *nodes) {
        if (n.id == selection) selected = n;
      }
    }
  }
  if (!selection.empty()) {
    // Holds selections made by hand to the same rule as automatic ones: the router must be in the
    // pool, hold the role and not be linked. The binary search relies on the pool being sorted.
    bool in_router_set = std::binary_search(pool.begin(), pool.end(), selection) && selected &&
                         selected->is_exit_node && !Linked(*linked, selection);
    if (!in_router_set) selection.clear();
  }
  // Usually nothing has changed, and a heartbeat then causes no write and no notification.
  if (selection == node.selected_exit_node_id) return node;
  if (Status st = ApplyExitRouteNodeUpdates(store, {{node.id, selection, std::nullopt}}); !st) return fail(st.error());
  node.selected_exit_node_id = selection;
  return node;
}

void HandleExitNodeFailover(HybridStore& store, std::string_view old_exit_node_id) {
  MutexLock writers(exit_route_writers_mu);
  std::string old(old_exit_node_id);
  auto failed = [&](const Error& err) {
    LogWarn(store, "exit_node_failover_failed", {{"old_exit_node_id", old}, {"error", err}});
  };
  if (StoredAutoApply(store)) {
    // The old router is not excluded by id here; the reconcile drops it only if its state no
    // longer makes it usable.
    ReconcileDefaultExitRoutePolicyLocked(store);
    return;
  }
  auto in = ReadInputs(store);
  if (!in) return failed(in.error());
  auto routers = ExitRouteRouterSetForPrefs(in->teams, in->nodes, in->linked, in->prefs);
  // Removed by hand because a router that has just failed may still have a recent last_seen and
  // would pass as usable.
  routers.erase(old);
  ExitRouteSelector sel(in->nodes, routers, in->prefs, store.clock().Now().UTC());
  std::vector<ExitRouteNodeUpdate> queue;
  for (const auto& n : in->nodes) {
    // Moves only the clients of the old router and leaves other selections alone. With no usable
    // router left, Select gives "" and the selection is cleared.
    if (n.selected_exit_node_id == old) queue.push_back({n.id, sel.Select(n.id), std::nullopt});
  }
  if (Status st = ApplyExitRouteNodeUpdates(store, queue); !st) failed(st.error());
}

void ClearExitRouteStateForSiteGatewayPeer(HybridStore& store, std::string_view peer_id) {
  std::string id(TrimSpace(peer_id));
  if (id.empty()) return;
  MutexLock writers(exit_route_writers_mu);
  auto node = GetNode(store, id);
  if (!node || !*node) return;
  // Nothing to clear, so both the write and the reconcile are spared.
  if (!(*node)->is_exit_node && (*node)->selected_exit_node_id.empty()) return;
  if (Status st = ApplyExitRouteNodeUpdates(store, {{id, "", false}}); !st) {
    LogWarn(store, "site_gateway_exit_route_clear_failed", {{"node_id", id}, {"error", st.error()}});
    return;
  }
  // Comes after the role is gone, so the peer is no longer a router when choices are made and its
  // clients move to another. With auto-apply off this changes nothing.
  ReconcileDefaultExitRoutePolicyLocked(store);
}

}  // namespace velnor::store
