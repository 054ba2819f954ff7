// A node's exit-node and exposure configuration, its deletion, and the
// moving of an exit node's clients when it stops serving.
//
// The exit-route rules (preferences, router sets, selection) are the
// default exit route's (exit_route_ops.h); these writers of the exit fields
// hold its writers' mutex like every other.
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
#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_internal.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/site_gateway_state.h"
#include "store/parts/users_store.h"
#include "store/row_mapping.h"

namespace velnor::store {

namespace {

// Trims the ids and drops blank and repeated ones, keeping first-seen order: {" a", "b", "a", ""}
// becomes {"a", "b"}.
std::vector<std::string> CleanIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id(TrimSpace(raw));
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Gives every client of old a new exit node. The caller holds the write
// side of the store lock.
void ReassignClientsMemoryLocked(HybridStore& store, std::string_view old, const std::vector<types::Team>& teams,
                                 const std::set<std::string>& linked, const ExitRoutePrefs& prefs)
    REQUIRES(StoreMu(store)) {
  auto nodes = ListNodesMemoryLocked(store);
  auto routers = ExitRouteRouterSetForPrefs(teams, nodes, linked, prefs);
  // Must happen before the selector is built, or a client could be handed back the very node it is
  // being moved away from.
  routers.erase(std::string(old));
  ExitRouteSelector select(nodes, routers, prefs, store.clock().Now());
  NodeMap& map = store.MemoryLocked().nodes;
  for (auto& [id, node] : map) {
    if (node->selected_exit_node_id != old) continue;
    // The entry is replaced with a changed copy instead of being edited in place. Only the mapped
    // value is assigned, so the iteration over the map stays valid.
    types::Node changed = NodeWithDerivedMeshIPv6(*node);
    changed.selected_exit_node_id = select.Select(id);
    node = SharedNode(std::move(changed));
  }
}

// The PostgreSQL counterpart of ReassignClientsMemoryLocked. It works inside the caller's
// transaction and neither commits nor rolls back, so on an error the caller has to roll back,
// since some clients may already have been updated.
Status ReassignClientsTx(PgQuerier& tx, const Context& ctx, std::string_view old,
                         const std::vector<std::string>& allowed, const ExitRoutePrefs& prefs, Time now) {
  std::vector<std::string> candidates;
  for (const auto& id : CleanIDs(allowed)) {
    if (id != old) candidates.push_back(id);
  }
  std::vector<types::Node> records;
  // An empty "IN ()" is a syntax error in PostgreSQL, so without candidates the query is skipped
  // and the selector gets no node records.
  if (!candidates.empty()) {
    std::string sql =
        "SELECT id, registered_at, last_seen, can_be_exit_node, kind, node_stats FROM nodes "
        "WHERE is_exit_node AND can_be_exit_node AND id <> $1 AND last_seen >= $2 AND id IN (";
    // Only nodes seen in the last 120 seconds qualify: at 12:00:00 that means last_seen from
    // 11:58:00 on. These two arguments are $1 and $2, so the ids start at $3; three candidates
    // give "$3, $4, $5".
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
      // Missing, empty, "null" or undecodable stats leave n.stats unset, but the node still goes
      // into the records.
      if (stats && !stats->empty() && *stats != "null") {
        types::NodeStats st;
        if (json::Decode(*stats, st)) n.stats = std::move(st);
      }
      records.push_back(std::move(n));
    }
  }
  // Holds every cleaned candidate, including those the query filtered out; the records hold only
  // the ones that passed.
  std::set<std::string> routers(candidates.begin(), candidates.end());
  // The ids are collected before the first update. When called from DeleteNode the deleted row is
  // already gone, so it cannot list itself.
  VELNOR_ASSIGN_OR_RETURN(auto clients,
                          tx.Exec(ctx, "SELECT id FROM nodes WHERE selected_exit_node_id = $1", {std::string(old)}));
  std::vector<std::string> ids;
  for (auto row : clients) {
    std::string id;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&id));
    ids.push_back(std::move(id));
  }
  ExitRouteSelector select(records, routers, prefs, now);
  for (const auto& id : ids) {
    std::string next = select.Select(id);
    // One update per client, because the selector is asked for each client separately and may
    // answer differently.
    VELNOR_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx, "UPDATE nodes SET selected_exit_node_id = $2 WHERE id = $1",
                                            {id, next}));
    (void)r;
  }
  return Ok();
}

std::vector<types::Team> Teams(HybridStore& store) { return UserStore(store).ListTeams(); }

}  // namespace

// Follows the selected-exit chain from candidate and tells whether it leads back to node_id. With
// A using B and B using C, asking whether C may use A walks A to B, then finds that B's exit is C,
// and answers true. A chain that ends, or reaches an unknown node, is no loop.
bool IsCircularRouting(HybridStore& store, std::string_view node_id, std::string_view candidate) {
  if (node_id.empty() || candidate.empty()) return false;
  if (node_id == candidate) return true;
  auto nodes = ListNodes(store);
  if (!nodes) return false;
  std::map<std::string_view, const types::Node*> by_id;
  // The keys are views into the strings of *nodes, so that list must stay alive and unchanged
  // while by_id is used.
  for (const auto& n : *nodes) by_id[n.id] = &n;
  std::string_view cur = candidate;
  // The limit ends walks that circle without meeting node_id, such as X to Y and back to X, which
  // would otherwise run forever.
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

// Validates everything first, then writes the three fields and, when the node stops being an exit,
// moves its clients. False means the request was refused or the node does not exist; an error
// means a read or write failed. The writers' mutex is held throughout, so other holders of it
// cannot change the exit fields between the checks and the write.
Result<bool> UpdateNodeConfig(HybridStore& store, std::string_view node_id, bool is_exit_node,
                              std::string_view selected_exit_node_id, std::string_view exposure_mode) {
  MutexLock writers(exit_route_writers_mu);
  VELNOR_ASSIGN_OR_RETURN(auto node, GetNode(store, node_id));
  if (!node) return false;
  if (!types::IsOperatorManagedNodeKind(node->kind)) return false;
  // The mode is chosen in three steps: the requested one, else the one stored on the node, else
  // normal.
  std::string mode = types::NormalizePeerExposureMode(exposure_mode);
  if (mode.empty()) mode = types::NormalizePeerExposureMode(node->exposure_mode);
  if (mode.empty()) mode = std::string(types::kExposureNormal);
  VELNOR_ASSIGN_OR_RETURN(std::set<std::string> linked, SiteGatewayLinkedPeerIDs(store));
  // A router gateway's peer carries the router's traffic, never exit traffic.
  if (linked.count(std::string(TrimSpace(node_id))) &&
      (is_exit_node || !TrimSpace(selected_exit_node_id).empty() || mode != types::kExposureNormal)) {
    return false;
  }
  if (is_exit_node && !node->can_be_exit_node) return false;
  if (!selected_exit_node_id.empty()) {
    if (selected_exit_node_id == node_id) return false;
    if (IsCircularRouting(store, node_id, selected_exit_node_id)) return false;
    VELNOR_ASSIGN_OR_RETURN(auto exit, GetNode(store, selected_exit_node_id));
    // Being marked as an exit node is not enough: the target must also be able to serve and be
    // usable at this moment.
    if (!exit || !exit->is_exit_node || !exit->can_be_exit_node) return false;
    if (!IsUsableExitRouter(store.clock().Now(), *exit)) return false;
  }
  // An exit node stores no selection of its own, even when a valid one was passed. Strict
  // mesh-only needs a selection, so the next check refuses that mode for every exit node.
  std::string selection = is_exit_node ? std::string() : std::string(selected_exit_node_id);
  if (mode == types::kExposureStrictMeshOnly && TrimSpace(selection).empty()) return false;

  ExitRoutePrefs prefs = LoadDefaultExitRoutePrefs(store);
  auto teams = Teams(store);
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    // The old flag has to be read before the update overwrites it, because clients are moved only
    // on the change from exit to non-exit.
    auto was = store.DB()->Exec(c.ctx, "SELECT is_exit_node FROM nodes WHERE id = $1", {std::string(node_id)});
    if (!was) return Fail(was.error());
    if (was->Rows() == 0) return false;
    bool was_exit = false;
    VELNOR_RETURN_IF_ERROR(was->At(0).ScanAll(&was_exit));
    VELNOR_ASSIGN_OR_RETURN(auto tx, store.DB()->Begin(c.ctx));
    // Rolls back and turns the status into the answer: a failure becomes the error, while Ok
    // becomes false. So done(Ok()) after an update that matched no row means "no such node", not
    // success.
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
      // Runs in the same transaction as the flag change, so a failure here leaves both the node
      // and its clients as they were.
      if (auto st = ReassignClientsTx(tx, c.ctx, node_id, RouterIDsForExitRoutePrefs(teams, prefs), prefs,
                                      store.clock().Now());
          !st) {
        return done(st);
      }
    }
    VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
    // Signalled only after the commit, when the new rows can be read by others.
    store.NotifyLocked();
    return true;
  }
  StoreWriteLock lock(store.mu());
  NodeMap& nodes = store.MemoryLocked().nodes;
  // Looked up again because the GetNode above ran before this lock was taken, and the node may
  // have gone since.
  auto it = nodes.find(std::string(node_id));
  if (it == nodes.end()) return false;
  bool was_exit = it->second->is_exit_node;
  types::Node changed = NodeWithDerivedMeshIPv6(*it->second);
  changed.is_exit_node = is_exit_node;
  changed.selected_exit_node_id = selection;
  changed.exposure_mode = mode;
  it->second = SharedNode(std::move(changed));
  // Comes after the entry was replaced, so the selection sees this node as no longer an exit.
  if (was_exit && !is_exit_node) ReassignClientsMemoryLocked(store, node_id, teams, linked, prefs);
  store.NotifyLocked();
  return true;
}

// Removes a node, revokes its API tokens, detaches services that target it and moves the clients
// that used it as their exit. True means the node was deleted, false that it was not found.
Result<bool> DeleteNode(HybridStore& store, std::string_view node_id) {
  MutexLock writers(exit_route_writers_mu);
  ExitRoutePrefs prefs = LoadDefaultExitRoutePrefs(store);
  auto teams = Teams(store);
  // A deletion goes ahead without the gateways' view (its peers then only
  // stay eligible as routers of the moved clients).
  auto linked_read = SiteGatewayLinkedPeerIDs(store);
  std::set<std::string> linked = linked_read ? std::move(*linked_read) : std::set<std::string>();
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
    // The services are kept, but disabled and marked with the reason. A blank id skips this step.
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
    // No row deleted means an unknown node; the rollback also undoes the service and token changes
    // made above.
    if (del->RowsAffected() == 0) return fail(Ok());
    (void)tx.Exec(c.ctx, "DELETE FROM node_endpoints WHERE node_id = $1", {id});  // the cascade already did it
    // Runs after the delete, so the node is neither a possible exit nor one of the clients to
    // move.
    if (auto st = ReassignClientsTx(tx, c.ctx, id, RouterIDsForExitRoutePrefs(teams, prefs), prefs, now); !st) {
      return fail(st);
    }
    VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
    // Its tokens are refused from this answer on.
    TokenCopiesOf(store).ForgetName("node:" + std::string(TrimSpace(id)));
    ForgetNodeTokenTimes(store, id);
    store.NotifyLocked();
  } else {
    {
      // The inner scope releases the store lock before the side store's lock is taken further
      // down, so this function does not hold both at once.
      StoreWriteLock lock(store.mu());
      NodeMap& nodes = store.MemoryLocked().nodes;
      auto it = nodes.find(id);
      if (it == nodes.end()) return false;
      // The enrolment's own journal row would bring the node back at a start.
      if (SQLiteDB* db = store.sqlite(); db != nullptr) {
        auto c = HybridStore::DBContext();
        // Done before the map is touched: if the journal row cannot be deleted, the call fails
        // with the node still in memory and its clients unmoved.
        auto dropped = db->Exec(c.ctx, "DELETE FROM enrolled_nodes WHERE id = $1", {id});
        c.cancel();
        if (!dropped) return Fail(dropped.error());
      }
      nodes.erase(it);
      // The node is already out of the map here, so it cannot be listed as a router for its former
      // clients.
      ReassignClientsMemoryLocked(store, id, teams, linked, prefs);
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
      // A second signal, sent only when a service row changed; the node's removal was signalled
      // above.
      if (r && r->rows_affected > 0) store.NotifyLocked();
    }
  }
  // Runs after either branch with the store lock released but exit_route_writers_mu still held, so
  // the hook must not take that mutex.
  if (const auto& remove = store.hooks().remove_peer_from_all_groups) {
    remove(store, id).IgnoreError("the node is deleted; its group rows go with the next cleanup");
  }
  return true;
}

}  // namespace velnor::store
