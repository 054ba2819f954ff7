// A node's exit-node and exposure configuration, its deletion, and the
// moving of an exit node's clients when it stops serving.
//
// The default exit route's own area is not built yet: its preferences are
// read here from their side-store key with the defaults, and no peer is
// linked to a router site gateway.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/json.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/config_part.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_internal.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/users_store.h"
#include "store/row_mapping.h"

namespace velnor::store {

namespace {

constexpr Duration kExitFreshness = Duration::Seconds(120);

struct ExitPrefs {
  bool auto_apply = false;
  std::string strategy;
  std::vector<std::string> router_peer_ids;
  std::vector<std::string> router_group_ids;
  std::map<std::string, int64_t> router_peer_weights;
};
VELNOR_JSON(ExitPrefs, F("auto_apply", &ExitPrefs::auto_apply), F("strategy", &ExitPrefs::strategy),
            F("router_peer_ids", &ExitPrefs::router_peer_ids), F("router_group_ids", &ExitPrefs::router_group_ids),
            F("router_peer_weights", &ExitPrefs::router_peer_weights))

std::vector<std::string> CleanIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id(TrimSpace(raw));
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

ExitPrefs LoadExitPrefs(HybridStore& store) {
  ExitPrefs p;
  if (auto text = GetSQLiteConfig(store, "exit_route.default"); text && !TrimSpace(*text).empty()) {
    ExitPrefs read;
    if (json::Decode(*text, read)) p = std::move(read);
  }
  p.strategy = AsciiLower(TrimSpace(p.strategy));
  if (p.strategy.empty()) p.strategy = "failover";
  p.router_peer_ids = CleanIDs(p.router_peer_ids);
  p.router_group_ids = CleanIDs(p.router_group_ids);
  return p;
}

// The exit providers the default route names: its peers and its groups'
// peers, without repeats.
std::vector<std::string> RouterIDs(const std::vector<types::Team>& teams, const ExitPrefs& prefs) {
  std::vector<std::string> ids = prefs.router_peer_ids;
  for (const auto& g : prefs.router_group_ids) {
    for (const auto& t : teams) {
      if (t.id != g) continue;
      for (const auto& p : t.peer_ids) ids.push_back(p);
    }
  }
  return CleanIDs(ids);
}

bool UsableExitRouter(Time now, const types::Node& n) {
  if (!n.can_be_exit_node || types::NormalizeNodeKind(n.kind) == types::kNodeKindCore) return false;
  if (n.last_seen.IsZero() || now.Sub(n.last_seen) > kExitFreshness) return false;
  if (n.stats && n.stats->capabilities) {
    const auto& c = *n.stats->capabilities;
    std::string state = AsciiLower(TrimSpace(c.exit_node_dataplane_state));
    return state.empty() || state == "unknown" || (state == "ready" && c.exit_node_dataplane_ready);
  }
  return n.agent_version.empty();
}

uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The exit node for client among nodes in routers that are usable now; ""
// when none is.
std::string SelectExitRouter(std::string_view client, const std::vector<types::Node>& nodes,
                             const std::set<std::string>& routers, const ExitPrefs& prefs, Time now) {
  std::vector<const types::Node*> usable;
  for (const auto& n : nodes) {
    if (routers.count(n.id) && UsableExitRouter(now, n)) usable.push_back(&n);
  }
  if (usable.empty()) return "";
  if (usable.size() == 1) return usable[0]->id;
  if (prefs.strategy == "balanced" || prefs.strategy == "weighted") {
    std::sort(usable.begin(), usable.end(), [](auto* a, auto* b) { return a->id < b->id; });
    const types::Node* best = nullptr;
    uint64_t best_score = 0;
    for (const auto* n : usable) {
      uint64_t score = Fnv1a32(std::string(client) + "|" + n->id);
      if (prefs.strategy == "weighted") {
        auto w = prefs.router_peer_weights.find(n->id);
        int64_t weight = w == prefs.router_peer_weights.end() || w->second <= 0 ? 100 : std::min<int64_t>(w->second, 1000);
        score *= static_cast<uint64_t>(weight);
      }
      if (!best || score > best_score) {
        best = n;
        best_score = score;
      }
    }
    return best->id;
  }
  const types::Node* best = usable[0];
  for (const auto* n : usable) {
    if (n->registered_at < best->registered_at) best = n;
  }
  return best->id;
}

// The router set: the named providers that are exit nodes, without old.
std::set<std::string> RouterSet(const std::vector<types::Team>& teams, const std::vector<types::Node>& nodes,
                                const ExitPrefs& prefs, std::string_view old) {
  auto named = RouterIDs(teams, prefs);
  std::set<std::string> out;
  for (const auto& n : nodes) {
    if (n.is_exit_node && n.id != old && std::find(named.begin(), named.end(), n.id) != named.end()) out.insert(n.id);
  }
  return out;
}

// Gives every client of old a new exit node. The caller holds the write
// side of the store lock.
void ReassignClientsMemoryLocked(HybridStore& store, std::string_view old, const std::vector<types::Team>& teams,
                                 const ExitPrefs& prefs) REQUIRES(StoreMu(store)) {
  auto nodes = ListNodesMemoryLocked(store);
  auto routers = RouterSet(teams, nodes, prefs, old);
  Time now = store.clock().Now();
  NodeMap& map = store.MemoryLocked().nodes;
  for (auto& [id, node] : map) {
    if (node->selected_exit_node_id != old) continue;
    types::Node changed = NodeWithDerivedMeshIPv6(*node);
    changed.selected_exit_node_id = SelectExitRouter(id, nodes, routers, prefs, now);
    node = SharedNode(std::move(changed));
  }
}

Status ReassignClientsTx(PgQuerier& tx, const Context& ctx, std::string_view old,
                         const std::vector<std::string>& allowed, const ExitPrefs& prefs, Time now) {
  std::vector<std::string> candidates;
  for (const auto& id : CleanIDs(allowed)) {
    if (id != old) candidates.push_back(id);
  }
  std::vector<types::Node> records;
  if (!candidates.empty()) {
    std::string sql =
        "SELECT id, registered_at, last_seen, can_be_exit_node, kind, node_stats FROM nodes "
        "WHERE is_exit_node AND can_be_exit_node AND id <> $1 AND last_seen >= $2 AND id IN (";
    SqlArgs args{std::string(old), now.Add(Duration::Seconds(-120))};
    for (size_t i = 0; i < candidates.size(); i++) {
      if (i) sql += ", ";
      sql += "$" + std::to_string(i + 3);
      args.emplace_back(candidates[i]);
    }
    sql += ")";
    VELNOR_ASSIGN_OR_RETURN(auto rows, tx.Exec(ctx, sql, args));
    for (auto row : rows) {
      types::Node n;
      std::optional<std::string> stats;
      VELNOR_RETURN_IF_ERROR(row.ScanAll(&n.id, &n.registered_at, &n.last_seen, &n.can_be_exit_node, &n.kind, &stats));
      if (stats && !stats->empty() && *stats != "null") {
        types::NodeStats st;
        if (json::Decode(*stats, st)) n.stats = std::move(st);
      }
      records.push_back(std::move(n));
    }
  }
  std::set<std::string> routers(candidates.begin(), candidates.end());
  VELNOR_ASSIGN_OR_RETURN(auto clients,
                          tx.Exec(ctx, "SELECT id FROM nodes WHERE selected_exit_node_id = $1", {std::string(old)}));
  std::vector<std::string> ids;
  for (auto row : clients) {
    std::string id;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&id));
    ids.push_back(std::move(id));
  }
  for (const auto& id : ids) {
    std::string next = SelectExitRouter(id, records, routers, prefs, now);
    VELNOR_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx, "UPDATE nodes SET selected_exit_node_id = $2 WHERE id = $1",
                                            {id, next}));
    (void)r;
  }
  return Ok();
}

std::vector<types::Team> Teams(HybridStore& store) { return UserStore(store).ListTeams(); }

}  // namespace

bool IsCircularRouting(HybridStore& store, std::string_view node_id, std::string_view candidate) {
  if (node_id.empty() || candidate.empty()) return false;
  if (node_id == candidate) return true;
  auto nodes = ListNodes(store);
  if (!nodes) return false;
  std::map<std::string_view, const types::Node*> by_id;
  for (const auto& n : *nodes) by_id[n.id] = &n;
  std::string_view cur = candidate;
  for (int i = 0; i < 32; i++) {
    auto it = by_id.find(cur);
    if (it == by_id.end()) return false;
    const std::string& next = it->second->selected_exit_node_id;
    if (next.empty()) return false;
    if (next == node_id) return true;
    cur = next;
  }
  return true;  // a walk this long is treated as a loop
}

Result<bool> UpdateNodeConfig(HybridStore& store, std::string_view node_id, bool is_exit_node,
                              std::string_view selected_exit_node_id, std::string_view exposure_mode) {
  VELNOR_ASSIGN_OR_RETURN(auto node, GetNode(store, node_id));
  if (!node) return false;
  if (!types::IsOperatorManagedNodeKind(node->kind)) return false;
  std::string mode = types::NormalizePeerExposureMode(exposure_mode);
  if (mode.empty()) mode = types::NormalizePeerExposureMode(node->exposure_mode);
  if (mode.empty()) mode = std::string(types::kExposureNormal);
  if (is_exit_node && !node->can_be_exit_node) return false;
  if (!selected_exit_node_id.empty()) {
    if (selected_exit_node_id == node_id) return false;
    if (IsCircularRouting(store, node_id, selected_exit_node_id)) return false;
    VELNOR_ASSIGN_OR_RETURN(auto exit, GetNode(store, selected_exit_node_id));
    if (!exit || !exit->is_exit_node || !exit->can_be_exit_node) return false;
    if (!UsableExitRouter(store.clock().Now(), *exit)) return false;
  }
  std::string selection = is_exit_node ? std::string() : std::string(selected_exit_node_id);
  if (mode == types::kExposureStrictMeshOnly && TrimSpace(selection).empty()) return false;

  ExitPrefs prefs = LoadExitPrefs(store);
  auto teams = Teams(store);
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto was = store.DB()->Exec(c.ctx, "SELECT is_exit_node FROM nodes WHERE id = $1", {std::string(node_id)});
    if (!was) return Fail(was.error());
    if (was->Rows() == 0) return false;
    bool was_exit = false;
    VELNOR_RETURN_IF_ERROR(was->At(0).ScanAll(&was_exit));
    VELNOR_ASSIGN_OR_RETURN(auto tx, store.DB()->Begin(c.ctx));
    auto done = [&](Status st) -> Result<bool> {
      tx.Rollback(c.ctx).IgnoreError("the change failed; nothing was written");
      if (!st) return Fail(st.error());
      return false;
    };
    auto up = tx.Exec(c.ctx, "UPDATE nodes SET is_exit_node = $2, selected_exit_node_id = $3, exposure_mode = $4 WHERE id = $1",
                      {std::string(node_id), is_exit_node, selection, mode});
    if (!up) return done(Fail(up.error()));
    if (up->RowsAffected() == 0) return done(Ok());
    if (was_exit && !is_exit_node) {
      if (auto st = ReassignClientsTx(tx, c.ctx, node_id, RouterIDs(teams, prefs), prefs, store.clock().Now()); !st) {
        return done(st);
      }
    }
    VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
    store.NotifyLocked();
    return true;
  }
  StoreWriteLock lock(store.mu());
  NodeMap& nodes = store.MemoryLocked().nodes;
  auto it = nodes.find(std::string(node_id));
  if (it == nodes.end()) return false;
  bool was_exit = it->second->is_exit_node;
  types::Node changed = NodeWithDerivedMeshIPv6(*it->second);
  changed.is_exit_node = is_exit_node;
  changed.selected_exit_node_id = selection;
  changed.exposure_mode = mode;
  it->second = SharedNode(std::move(changed));
  if (was_exit && !is_exit_node) ReassignClientsMemoryLocked(store, node_id, teams, prefs);
  store.NotifyLocked();
  return true;
}

Result<bool> DeleteNode(HybridStore& store, std::string_view node_id) {
  ExitPrefs prefs = LoadExitPrefs(store);
  auto teams = Teams(store);
  std::string id(node_id);
  Time now = store.clock().Now().UTC();
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    VELNOR_ASSIGN_OR_RETURN(auto tx, store.DB()->Begin(c.ctx));
    auto fail = [&](Status st) -> Result<bool> {
      tx.Rollback(c.ctx).IgnoreError("the deletion failed; nothing was changed");
      if (!st) return Fail(st.error());
      return false;
    };
    if (!TrimSpace(id).empty()) {
      auto r = tx.Exec(c.ctx,
                       "UPDATE services SET target_peer_id = NULL, enabled = false, status = 'error', "
                       "status_message = 'target peer was deleted', updated_at = $2 WHERE target_peer_id = $1",
                       {id, now});
      if (!r) return fail(Fail(r.error()));
    }
    if (auto st = RevokeNodeAPITokensTx(c.ctx, tx, id, now); !st) return fail(st);
    auto del = tx.Exec(c.ctx, "DELETE FROM nodes WHERE id = $1", {id});
    if (!del) return fail(Fail(del.error()));
    if (del->RowsAffected() == 0) return fail(Ok());
    (void)tx.Exec(c.ctx, "DELETE FROM node_endpoints WHERE node_id = $1", {id});  // the cascade already did it
    if (auto st = ReassignClientsTx(tx, c.ctx, id, RouterIDs(teams, prefs), prefs, now); !st) return fail(st);
    VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
    store.NotifyLocked();
  } else {
    {
      StoreWriteLock lock(store.mu());
      NodeMap& nodes = store.MemoryLocked().nodes;
      auto it = nodes.find(id);
      if (it == nodes.end()) return false;
      // The enrolment's own journal row would bring the node back at a start.
      if (SQLiteDB* db = store.sqlite(); db != nullptr) {
        auto c = HybridStore::DBContext();
        auto dropped = db->Exec(c.ctx, "DELETE FROM enrolled_nodes WHERE id = $1", {id});
        c.cancel();
        if (!dropped) return Fail(dropped.error());
      }
      nodes.erase(it);
      ReassignClientsMemoryLocked(store, id, teams, prefs);
      RevokeNodeAPITokensMemoryLocked(store, id, now);
      store.NotifyLocked();
    }
    // Services live in the side store without PostgreSQL.
    if (!TrimSpace(id).empty() && store.sqlite() != nullptr) {
      auto lock = store.LockSQLiteFallback(true);
      auto c = HybridStore::DBContext();
      auto r = store.sqlite()->Exec(c.ctx,
                                    "UPDATE services SET target_peer_id = NULL, enabled = 0, status = 'error', "
                                    "status_message = 'target peer was deleted', updated_at = $2 WHERE target_peer_id = $1",
                                    {id, SQLiteTimeText(now)});
      if (r && r->rows_affected > 0) store.NotifyLocked();
    }
  }
  if (const auto& remove = store.hooks().remove_peer_from_all_groups) {
    remove(store, id).IgnoreError("the node is deleted; its group rows go with the next cleanup");
  }
  return true;
}

}  // namespace velnor::store
