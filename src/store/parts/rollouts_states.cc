// Rollouts: creation, reads, the state machine and its operator actions,
// and the worker's write into the members' node records.
#include <algorithm>

#include "store/parts/rollouts_internal.h"
#include "store/pg_pool.h"

namespace velnor::store {

namespace {

using namespace rollouts_internal;

Status Done(const Result<PgResult>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

Error RolloutNotFound(std::string_view id) { return Errorf("rollout {} not found", id); }

Error AlreadyLive(std::string_view group_id, std::string_view live_id) {
  return Errorf("group {} already has an active rollout ({}); abort it first", group_id, live_id);
}

void BumpChanges(HybridStore& store) {
  if (store.hooks().rollout_changes) store.hooks().rollout_changes->Bump();
}

// The time field a move to `to` stamps.
void StampMove(types::Rollout& r, std::string_view to, Time now) {
  if (to == types::kRolloutActive) r.started_at = now;
  else if (to == types::kRolloutPaused) r.paused_at = now;
  else if (to == types::kRolloutCompleted || to == types::kRolloutAborted) r.completed_at = now;
  r.status = std::string(to);
  r.updated_at = now;
}

std::string_view MoveColumn(std::string_view to) {
  if (to == types::kRolloutActive) return "started_at";
  if (to == types::kRolloutPaused) return "paused_at";
  return "completed_at";
}

// Members written in one step of the worker's write. A heartbeat that
// comes during a step waits for it: for a memory step's lookups (with 32 a
// heartbeat met a hold often enough that its p99 during a pass was twice
// its p99 outside one; 8 made the pass longer and the wait no shorter),
// for a batch's statement with PostgreSQL, where a smaller batch costs the
// pass more statements than it saves a heartbeat.
constexpr int64_t kMemoryApplyBatch = 16;
constexpr int64_t kPgApplyBatch = 256;

// What a node carries of a rollout the worker applied.
void CarryRollout(types::Node& n, const types::Rollout& r) {
  n.current_rollout_id = r.id;
  n.current_rollout_status = std::string(types::kRolloutActive);
  n.rollout_target_version = r.target_version;
  n.auto_update_strategy = r.target_strategy;
  n.rollout_dry_run = r.dry_run;
}

// The entry of key in a sorted tree walked in rising key order, from the
// entry found for the key before it: a few steps forward, else a lookup.
// A step's members and the node records share their order, so the walk
// mostly steps to the next entry instead of descending the tree per member.
template <typename It, typename Tree, typename KeyOf>
It SeekForward(Tree& tree, It from, const std::string& key, KeyOf key_of) {
  for (int i = 0; i < 4 && from != tree.end(); ++i, ++from) {
    if (!(key_of(*from) < key)) return from;
  }
  return tree.lower_bound(key);
}

std::string_view NodeKey(const NodeMap::value_type& e) { return e.first; }
std::string_view MemberKey(const std::string& id) { return id; }

// Whether the node carries a live rollout other than id (memory mode).
bool CarriesOtherLiveLocked(const RolloutsMemory& m, const types::Node& n, std::string_view id) {
  if (n.current_rollout_id.empty() || n.current_rollout_id == id) return false;
  auto it = m.rollouts.find(n.current_rollout_id);
  return it != m.rollouts.end() && types::IsLiveRolloutStatus(it->second->status);
}

Result<std::optional<types::Rollout>> QueryOneRollout(PgQuerier& q, const Context& ctx,
                                                      std::string_view prefix, const std::string& where,
                                                      const SqlArgs& args) {
  auto r = q.Exec(ctx, std::string(kRolloutSelect) + " " + where, args);
  if (!r) return Fail(DBFailure(prefix, r.error()));
  if (r->Rows() == 0) return std::optional<types::Rollout>();
  auto row = r->At(0);
  auto rollout = ScanRollout(row);
  if (!rollout) return Fail(DBFailure(prefix, rollout.error()));
  return std::optional<types::Rollout>(std::move(*rollout));
}

// The first limit rollouts, newest created first (of equal times the later
// created first): pointers taken under the lock, the records copied by
// Copies after it.
std::vector<SharedRollout> NewestFirstLocked(const RolloutsMemory& m, int64_t limit) {
  std::vector<SharedRollout> out;
  out.reserve(std::min<size_t>(m.rollout_order.size(), static_cast<size_t>(limit)));
  for (auto it = m.rollout_order.rbegin(); it != m.rollout_order.rend() && static_cast<int64_t>(out.size()) < limit;
       ++it) {
    out.push_back((*it)->second);
  }
  return out;
}

std::vector<types::Rollout> Copies(const std::vector<SharedRollout>& shared) {
  std::vector<types::Rollout> out;
  out.reserve(shared.size());
  for (const SharedRollout& r : shared) out.push_back(*r);
  return out;
}

// Files a new rollout by its creation time: at the end unless the clock
// went back.
void OrderLocked(RolloutsMemory& m, RolloutMap::const_iterator it) {
  auto later = [&](const RolloutMap::const_iterator& o) { return o->second->created_at > it->second->created_at; };
  auto at = m.rollout_order.end();
  while (at != m.rollout_order.begin() && later(*(at - 1))) --at;
  m.rollout_order.insert(at, it);
}

// The nodes' clearing of an aborted rollout: only those that carry it.
constexpr std::string_view kClearNodesPG =
    "UPDATE nodes SET current_rollout_id = '', current_rollout_status = '', rollout_target_version = '', "
    "rollout_dry_run = false WHERE current_rollout_id = $1";

void ClearNodesLocked(HybridStore& store, std::string_view id) REQUIRES(StoreMu(store)) {
  MemoryNodeEdit edit(store);
  for (auto& [nid, shared] : store.MemoryLocked().nodes) {
    if (shared->current_rollout_id != id) continue;
    types::Node n = *shared;
    n.current_rollout_id.clear();
    n.current_rollout_status.clear();
    n.rollout_target_version.clear();
    n.rollout_dry_run = false;
    shared = SharedNode(std::move(n));
    edit.changed = true;
  }
  edit.Done(store);
}

}  // namespace

Result<types::Rollout> CreateRollout(HybridStore& store, std::string_view group_id, const RolloutTargets& targets,
                                     const AuditSource& who) {
  if (group_id.empty()) return Fail("rollout group_id is required");
  if (targets.version.empty()) return Fail("rollout target_version is required");
  types::Rollout r;
  r.group_id = std::string(group_id);
  r.target_version = targets.version;
  r.target_strategy = types::NormalizeAutoUpdateStrategy(targets.strategy);
  r.target_window = types::NormalizeAutoUpdateWindow(targets.window);
  r.target_pinned_version = targets.pinned_version;
  r.status = std::string(types::kRolloutPending);
  r.dry_run = targets.dry_run;
  r.created_by = who.actor;
  auto id = types::NewRandomID("roll_");
  if (!id) return Fail(Wrap(id.error(), "generate rollout id"));
  r.id = std::move(*id);
  r.created_at = r.updated_at = Now(store);

  if (store.HasPostgreSQL()) {
    auto group = GetUpdateGroup(store, group_id);
    if (!group) {
      if (Is(group.error(), ErrRolloutStoreFailure)) return Fail(group.error());
      return Fail(Wrap(group.error(), "get group for rollout"));
    }
    r.group_name = group->name;
    r.total_peers = r.pending_count = group->peer_count;
    auto live = GetActiveRolloutForGroup(store, group_id);
    if (!live) return Fail(live.error());
    if (*live) return Fail(AlreadyLive(group_id, (*live)->id));
    auto c = HybridStore::DBContext();
    auto ins = store.DB()->Exec(
        c.ctx,
        "INSERT INTO rollouts (id, group_id, target_version, target_strategy, target_window, "
        "target_pinned_version, status, dry_run, total_peers, pending_count, created_by, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, 'pending', $7, $8, $8, $9, $10, $10)",
        {r.id, r.group_id, r.target_version, r.target_strategy, r.target_window, r.target_pinned_version, r.dry_run,
         r.total_peers, r.created_by, r.created_at});
    c.cancel();
    if (!ins) {
      if (Is(ins.error(), ErrPgUniqueViolation)) {
        // Another creation for the group won the race.
        auto winner = GetActiveRolloutForGroup(store, group_id);
        return Fail(AlreadyLive(group_id, winner && *winner ? (*winner)->id : "unknown"));
      }
      if (Is(ins.error(), ErrPgForeignKeyViolation)) {
        return Fail(Errorf("get group for rollout: update group {} not found", group_id));
      }
      return Fail(DBFailure("insert rollout", ins.error()));
    }
  } else {
    StoreWriteLock lock(store.mu());
    auto& m = store.MemoryLocked();
    auto g = m.update_groups.find(r.group_id);
    if (g == m.update_groups.end()) {
      return Fail(Errorf("get group for rollout: update group {} not found", group_id));
    }
    for (const auto& [rid, other] : m.rollouts) {
      if (other->group_id == r.group_id && types::IsLiveRolloutStatus(other->status)) {
        return Fail(AlreadyLive(group_id, rid));
      }
    }
    r.group_name = g->second.name;
    auto peers = m.update_group_peers.find(r.group_id);
    r.total_peers = r.pending_count = peers == m.update_group_peers.end() ? 0 : peers->second.size();
    OrderLocked(m, m.rollouts.emplace(r.id, std::make_shared<const types::Rollout>(r)).first);
  }
  Audit(store, "rollout.started", who, r.id, "rollout",
        fmt::format("group={} version={} strategy={} window={} dry_run={} peers={}", r.group_name, r.target_version,
                    r.target_strategy, r.target_window, r.dry_run, r.total_peers));
  if (store.HasPostgreSQL()) return GetRollout(store, r.id);
  return r;
}

Result<types::Rollout> GetRollout(HybridStore& store, std::string_view id) {
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = QueryOneRollout(*store.DB(), c.ctx, "get rollout", "WHERE r.id = $1", {std::string(id)});
    c.cancel();
    if (!r) return Fail(r.error());
    if (!*r) return Fail(RolloutNotFound(id));
    return std::move(**r);
  }
  StoreReadLock lock(store.mu());
  const auto& m = store.MemoryLocked().rollouts;
  auto it = m.find(std::string(id));
  if (it == m.end()) return Fail(RolloutNotFound(id));
  return *it->second;
}

Result<std::vector<types::Rollout>> ListRollouts(HybridStore& store, int64_t limit) {
  if (limit <= 0) limit = 50;
  std::vector<types::Rollout> out;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = store.DB()->Exec(c.ctx, std::string(kRolloutSelect) + " ORDER BY r.created_at DESC, r.id DESC LIMIT $1",
                              {limit});
    c.cancel();
    if (!r) return Fail(DBFailure("list rollouts", r.error()));
    out.reserve(r->Rows());
    for (auto row : *r) {
      auto rollout = ScanRollout(row);
      if (!rollout) return Fail(DBFailure("scan rollout", rollout.error()));
      out.push_back(std::move(*rollout));
    }
    return out;
  }
  std::vector<SharedRollout> newest;
  {
    StoreReadLock lock(store.mu());
    newest = NewestFirstLocked(store.MemoryLocked(), limit);
  }
  return Copies(newest);
}

Result<std::optional<types::Rollout>> GetActiveRollout(HybridStore& store) {
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = QueryOneRollout(*store.DB(), c.ctx, "get active rollout",
                             "WHERE r.status IN ('active', 'paused') ORDER BY r.updated_at DESC LIMIT 1", {});
    c.cancel();
    return r;
  }
  StoreReadLock lock(store.mu());
  const types::Rollout* best = nullptr;
  for (const auto& [id, r] : store.MemoryLocked().rollouts) {
    if (r->status != types::kRolloutActive && r->status != types::kRolloutPaused) continue;
    if (best == nullptr || r->updated_at > best->updated_at) best = r.get();
  }
  if (best == nullptr) return std::optional<types::Rollout>();
  return std::optional<types::Rollout>(*best);
}

Result<std::optional<types::Rollout>> GetActiveRolloutForGroup(HybridStore& store, std::string_view group_id) {
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = QueryOneRollout(*store.DB(), c.ctx, "get active rollout for group",
                             "WHERE r.group_id = $1 AND r.status IN ('pending', 'active', 'paused') "
                             "ORDER BY r.created_at DESC LIMIT 1",
                             {std::string(group_id)});
    c.cancel();
    return r;
  }
  StoreReadLock lock(store.mu());
  for (const auto& [id, r] : store.MemoryLocked().rollouts) {
    if (r->group_id == group_id && types::IsLiveRolloutStatus(r->status)) return std::optional<types::Rollout>(*r);
  }
  return std::optional<types::Rollout>();
}

Status TransitionRollout(HybridStore& store, std::string_view id, std::string_view to, const AuditSource& who) {
  if (to == types::kRolloutRolledBack) return Fail(Errorf("invalid rollout transition: -> {}", to));
  Time now = Now(store);
  types::Rollout moved;
  std::string from;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto tx = store.DB()->Begin(c.ctx);
    if (!tx) {
      c.cancel();
      return Fail(DBFailure("transition rollout", tx.error()));
    }
    auto cur = QueryOneRollout(*tx, c.ctx, "read rollout status", "WHERE r.id = $1 FOR UPDATE OF r",
                               {std::string(id)});
    if (!cur || !*cur) {
      c.cancel();
      if (!cur) return Fail(cur.error());
      return Fail(RolloutNotFound(id));
    }
    moved = std::move(**cur);
    from = moved.status;
    if (!types::RolloutEdgeAllowed(from, to)) {
      c.cancel();
      return Fail(Errorf("invalid rollout transition: {} -> {}", from, to));
    }
    StampMove(moved, to, now);
    std::string sql = fmt::format("UPDATE rollouts SET status = $2, {} = $3, updated_at = $3 WHERE id = $1",
                                  MoveColumn(to));
    Status st = Done(tx->Exec(c.ctx, sql, {std::string(id), std::string(to), now}));
    if (st && to == types::kRolloutAborted) {
      st = Done(tx->Exec(c.ctx, std::string(kClearNodesPG), {std::string(id)}));
    }
    if (st) st = tx->Commit(c.ctx);
    c.cancel();
    if (!st) return Fail(DBFailure("transition rollout", st.error()));
  } else {
    StoreWriteLock lock(store.mu());
    auto& m = store.MemoryLocked();
    auto it = m.rollouts.find(std::string(id));
    if (it == m.rollouts.end()) return Fail(RolloutNotFound(id));
    from = it->second->status;
    if (!types::RolloutEdgeAllowed(from, to)) return Fail(Errorf("invalid rollout transition: {} -> {}", from, to));
    moved = EditRolloutLocked(it, [&](types::Rollout& r) { StampMove(r, to, now); });
    if (to == types::kRolloutAborted) ClearNodesLocked(store, id);
  }
  BumpChanges(store);
  Audit(store, "rollout." + std::string(to), who, id, "rollout", "from=" + from);
  PublishUpdateEvent(store, RolloutStateEvent(moved, from, to, now));
  return Ok();
}

Status PauseRollout(HybridStore& store, std::string_view id, const AuditSource& who) {
  VELNOR_ASSIGN_OR_RETURN(types::Rollout r, GetRollout(store, id));
  if (r.status == types::kRolloutPaused) return Ok();
  if (r.status == types::kRolloutActive || r.status == types::kRolloutPending) {
    return TransitionRollout(store, id, types::kRolloutPaused, who);
  }
  return Fail(Errorf("cannot pause rollout in status {}", r.status));
}

Status ResumeRollout(HybridStore& store, std::string_view id, const AuditSource& who) {
  VELNOR_ASSIGN_OR_RETURN(types::Rollout r, GetRollout(store, id));
  if (r.status == types::kRolloutActive) return Ok();
  if (r.status == types::kRolloutPaused) return TransitionRollout(store, id, types::kRolloutActive, who);
  return Fail(Errorf("cannot resume rollout in status {}", r.status));
}

Status AbortRollout(HybridStore& store, std::string_view id, const AuditSource& who) {
  VELNOR_ASSIGN_OR_RETURN(types::Rollout r, GetRollout(store, id));
  if (r.status == types::kRolloutAborted || r.status == types::kRolloutCompleted ||
      r.status == types::kRolloutRolledBack) {
    return Fail(Errorf("rollout {} is already terminal (status={})", id, r.status));
  }
  return TransitionRollout(store, id, types::kRolloutAborted, who);
}

Status RollbackRollout(HybridStore& store, std::string_view id, std::string_view version, const AuditSource& who) {
  VELNOR_ASSIGN_OR_RETURN(types::Rollout r, GetRollout(store, id));
  if (r.status == types::kRolloutRolledBack) return Ok();
  if (r.status != types::kRolloutActive && r.status != types::kRolloutPaused) {
    return Fail(Errorf("cannot rollback rollout in status {}", r.status));
  }
  if (version.empty()) return Fail("rollback target_version is required");
  Time now = Now(store);
  std::string from;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto tx = store.DB()->Begin(c.ctx);
    if (!tx) {
      c.cancel();
      return Fail(DBFailure("rollback rollout", tx.error()));
    }
    auto cur = QueryOneRollout(*tx, c.ctx, "rollback rollout", "WHERE r.id = $1 FOR UPDATE OF r",
                               {std::string(id)});
    if (!cur || !*cur) {
      c.cancel();
      if (!cur) return Fail(cur.error());
      return Fail(RolloutNotFound(id));
    }
    r = std::move(**cur);
    from = r.status;
    if (!types::RolloutEdgeAllowed(from, types::kRolloutRolledBack)) {
      c.cancel();
      if (from == types::kRolloutRolledBack) return Ok();
      return Fail(Errorf("cannot rollback rollout in status {}", from));
    }
    Status st = Done(tx->Exec(c.ctx,
                         "UPDATE rollouts SET status = 'rolled_back', rollback_target_version = $2, "
                         "rolled_back_at = $3, updated_at = $3 WHERE id = $1",
                         {std::string(id), std::string(version), now}));
    // Members that carry another live rollout keep it, as the worker
    // leaves them.
    if (st) {
      st = Done(tx->Exec(c.ctx,
                    "UPDATE nodes n SET current_rollout_id = $1, current_rollout_status = 'rolled_back', "
                    "rollout_target_version = $2, auto_update_strategy = 'immediate', rollout_dry_run = $3 "
                    "FROM update_group_peers p WHERE p.group_id = $4 AND n.id = p.peer_id "
                    "AND NOT EXISTS (SELECT 1 FROM rollouts o WHERE o.id = n.current_rollout_id AND o.id <> $1 "
                    "AND o.status IN ('pending', 'active', 'paused'))",
                    {std::string(id), std::string(version), r.dry_run, r.group_id}));
    }
    if (st) st = tx->Commit(c.ctx);
    c.cancel();
    if (!st) return Fail(DBFailure("rollback rollout", st.error()));
  } else {
    StoreWriteLock lock(store.mu());
    auto& m = store.MemoryLocked();
    auto it = m.rollouts.find(std::string(id));
    if (it == m.rollouts.end()) return Fail(RolloutNotFound(id));
    from = it->second->status;
    if (from == types::kRolloutRolledBack) return Ok();
    if (!types::RolloutEdgeAllowed(from, types::kRolloutRolledBack)) {
      return Fail(Errorf("cannot rollback rollout in status {}", from));
    }
    r = EditRolloutLocked(it, [&](types::Rollout& stored) {
      stored.status = std::string(types::kRolloutRolledBack);
      stored.rollback_target_version = std::string(version);
      stored.rolled_back_at = now;
      stored.updated_at = now;
    });
    MemoryNodeEdit edit(store);
    auto& nodes = store.MemoryLocked().nodes;
    for (const std::string& peer : MemoryGroupPeersLocked(store, r.group_id)) {
      auto n = nodes.find(peer);
      if (n == nodes.end() || CarriesOtherLiveLocked(m, *n->second, id)) continue;
      types::Node node = *n->second;
      node.current_rollout_id = r.id;
      node.current_rollout_status = std::string(types::kRolloutRolledBack);
      node.rollout_target_version = std::string(version);
      node.auto_update_strategy = "immediate";
      node.rollout_dry_run = r.dry_run;
      n->second = SharedNode(std::move(node));
      edit.changed = true;
    }
    edit.Done(store);
  }
  BumpChanges(store);
  Audit(store, "rollout.rolled_back", who, id, "rollout", fmt::format("to={} peers={}", version, r.total_peers));
  PublishUpdateEvent(store, RolloutStateEvent(r, from, types::kRolloutRolledBack, now));
  return Ok();
}

Result<int64_t> ApplyRolloutToPeers(HybridStore& store, std::string_view id, int64_t batch_size) {
  int64_t written = 0;
  std::string after;  // members are walked in id order, one batch at a time
  if (store.HasPostgreSQL()) {
    if (batch_size <= 0) batch_size = kPgApplyBatch;
    for (;;) {
      auto c = HybridStore::DBContext();
      // The share lock on the rollout row orders this write against a move
      // of the rollout: an abort either waits for it (and then clears what
      // it wrote) or goes first (and this finds the rollout not active).
      // The batch's commit does not wait for the disk (synchronous_commit
      // off for this transaction), so the node rows it locked are free
      // again once it ran, not after a flush that heartbeats would wait
      // for; the durable commit at the end flushes every batch.
      auto r = store.DB()->Exec(
          c.ctx,
          "WITH r AS (SELECT id, group_id, target_version, target_strategy, dry_run FROM rollouts "
          "WHERE id = $1 AND status = 'active' AND set_config('synchronous_commit', 'off', true) <> '' "
          "FOR SHARE), "
          "b AS (SELECT p.peer_id FROM update_group_peers p JOIN r ON p.group_id = r.group_id "
          "WHERE p.peer_id > $2 ORDER BY p.peer_id LIMIT $3), "
          "u AS (UPDATE nodes n SET current_rollout_id = r.id, current_rollout_status = 'active', "
          "rollout_target_version = r.target_version, auto_update_strategy = r.target_strategy, "
          "rollout_dry_run = r.dry_run FROM r, b WHERE n.id = b.peer_id "
          "AND n.current_rollout_id IS DISTINCT FROM r.id "
          "AND NOT EXISTS (SELECT 1 FROM rollouts o WHERE o.id = n.current_rollout_id "
          "AND o.status IN ('pending', 'active', 'paused')) RETURNING 1) "
          "SELECT (SELECT COUNT(*) FROM r), (SELECT MAX(peer_id) FROM b), (SELECT COUNT(*) FROM u)",
          {std::string(id), after, batch_size});
      c.cancel();
      if (!r) return Fail(DBFailure("apply rollout to peers", r.error()));
      int64_t active = 0, n = 0;
      std::optional<std::string> last;
      auto row = r->At(0);
      if (auto st = row.ScanAll(&active, &last, &n); !st) return Fail(DBFailure("apply rollout to peers", st.error()));
      written += n;
      if (active == 0 || !last) break;
      after = std::move(*last);
    }
    if (written > 0) {
      // A commit flushes the log up to its own record, so one durable
      // commit that writes makes every batch before it durable: a row
      // version of the rollout that changes nothing.
      auto c = HybridStore::DBContext();
      auto flushed = store.DB()->Exec(c.ctx, "UPDATE rollouts SET status = status WHERE id = $1", {std::string(id)});
      c.cancel();
      if (!flushed) return Fail(DBFailure("apply rollout to peers", flushed.error()));
    }
    return written;
  }
  // Each batch is chosen under the read side, its records copied without
  // the lock, and swapped in under the write side, where every check is
  // made again and a record changed since its copy (a heartbeat) is copied
  // there once more: the write side holds for lookups, not for copies.
  struct Carried {
    std::string id;
    SharedNode was, now;
  };
  if (batch_size <= 0) batch_size = kMemoryApplyBatch;
  for (;;) {
    std::vector<Carried> batch;
    types::Rollout r;
    int64_t seen = 0;
    {
      // Heartbeats waiting for the lock go first.
      StoreReadLock lock(store.mu(), ForStep{});
      const auto& m = store.MemoryLocked();
      auto it = m.rollouts.find(std::string(id));
      if (it == m.rollouts.end()) return Fail(RolloutNotFound(id));
      if (it->second->status != types::kRolloutActive) break;
      auto peers = m.update_group_peers.find(it->second->group_id);
      if (peers == m.update_group_peers.end()) break;
      r = *it->second;
      const auto& nodes = store.MemoryLocked().nodes;
      auto n = nodes.end();
      for (auto p = peers->second.upper_bound(after); p != peers->second.end() && seen < batch_size; ++p, ++seen) {
        after = *p;
        n = seen == 0 ? nodes.lower_bound(*p) : SeekForward(nodes, n, *p, NodeKey);
        // Ids of deleted nodes may stay in a group.
        if (n == nodes.end() || n->first != *p || n->second->current_rollout_id == r.id ||
            CarriesOtherLiveLocked(m, *n->second, id)) {
          continue;
        }
        batch.push_back({*p, n->second, SharedNode()});
      }
    }
    // A rollout's targets never change, so the copies stay right for it.
    for (Carried& c : batch) {
      types::Node node = *c.was;
      CarryRollout(node, r);
      c.now = SharedNode(std::move(node));
    }
    if (!batch.empty()) {
      StoreWriteLock lock(store.mu(), ForStep{});
      auto& m = store.MemoryLocked();
      auto it = m.rollouts.find(std::string(id));
      if (it == m.rollouts.end()) return Fail(RolloutNotFound(id));
      if (it->second->status != types::kRolloutActive) break;
      const auto peers = m.update_group_peers.find(r.group_id);
      auto& nodes = store.MemoryLocked().nodes;
      if (peers == m.update_group_peers.end()) break;
      const auto& members = peers->second;
      MemoryNodeEdit edit(store);
      // The batch is in id order, as both trees.
      auto member = members.lower_bound(batch.front().id);
      auto n = nodes.lower_bound(batch.front().id);
      for (Carried& c : batch) {
        // Still a member, still without this rollout or another live one.
        member = SeekForward(members, member, c.id, MemberKey);
        if (member == members.end() || *member != c.id) continue;
        n = SeekForward(nodes, n, c.id, NodeKey);
        if (n == nodes.end() || n->first != c.id || n->second->current_rollout_id == r.id ||
            CarriesOtherLiveLocked(m, *n->second, id)) {
          continue;
        }
        if (n->second.ptr() == c.was.ptr()) {
          // The replaced record is released with the batch, after the lock.
          std::swap(n->second, c.now);
        } else {
          types::Node node = *n->second;
          CarryRollout(node, r);
          n->second = SharedNode(std::move(node));
        }
        edit.changed = true;
        written++;
      }
      edit.Done(store);
    }
    if (seen < batch_size) break;
  }
  return written;
}

}  // namespace velnor::store
