// Update groups and their members.
#include <algorithm>

#include "base/strings.h"
#include "store/parts/rollouts_internal.h"
#include "store/pg_pool.h"

namespace velnor::store {

// Marks the refusal that comes from the foreign key in DeleteUpdateGroup, so a caller can tell it
// from a store failure. Live rollouts found beforehand are refused with a plain message instead.
const Error ErrUpdateGroupHasRollouts("update group has rollouts");

namespace {

using namespace rollouts_internal;

std::string GroupDetails(const types::UpdateGroup& g) {
  return fmt::format("strategy={} window={} pinned={}", g.default_strategy, g.default_window,
                     g.default_pinned_version);
}

Error GroupNotFound(std::string_view id) { return Errorf("update group {} not found", id); }
Error GroupExists(std::string_view name) { return Errorf("update group {} already exists", Quote(name)); }

// ScanGroup reads these by position. A query using them must name the table g, and may add the
// peer count only after the last column.
constexpr std::string_view kGroupColumns =
    "g.id, g.name, g.description, g.default_strategy, g.default_window, g.default_pinned_version, g.created_at, "
    "g.updated_at";

// with_count has to match the query: without it the row has eight columns, with it a ninth, the
// peer count, at the end.
Result<types::UpdateGroup> ScanGroup(RowSource& row, bool with_count) {
  types::UpdateGroup g;
  if (with_count) {
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&g.id, &g.name, &g.description, &g.default_strategy, &g.default_window,
                                       &g.default_pinned_version, &g.created_at, &g.updated_at, &g.peer_count));
  } else {
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&g.id, &g.name, &g.description, &g.default_strategy, &g.default_window,
                                       &g.default_pinned_version, &g.created_at, &g.updated_at));
  }
  return g;
}

// In memory the count is worked out on each read from the member set, so adding or removing a peer
// need not touch the group itself. A group that never had a peer has no set and counts 0.
types::UpdateGroup Counted(const types::UpdateGroup& stored, const RolloutsMemory& m) {
  types::UpdateGroup g = stored;
  auto it = m.update_group_peers.find(g.id);
  g.peer_count = it == m.update_group_peers.end() ? 0 : static_cast<int64_t>(it->second.size());
  return g;
}

// Does in memory what the unique constraint does in PostgreSQL, by going through all groups, as
// the map is keyed by id. except_id is the group being edited: it may keep its own name, but not
// take that of another. Names are compared exactly, including case.
bool NameTakenLocked(const RolloutsMemory& m, std::string_view name, std::string_view except_id) {
  for (const auto& [id, g] : m.update_groups) {
    if (g.name == name && id != except_id) return true;
  }
  return false;
}

Result<types::UpdateGroup> GetGroupPG(HybridStore& store, std::string_view id) {
  auto c = HybridStore::DBContext();
  auto r = store.DB()->Exec(c.ctx,
                            std::string("SELECT ") + std::string(kGroupColumns) +
                                ", (SELECT COUNT(*) FROM update_group_peers p WHERE p.group_id = g.id) "
                                "FROM update_groups g WHERE g.id = $1",
                            {std::string(id)});
  c.cancel();
  if (!r) return Fail(DBFailure("get update group", r.error()));
  // No row is an answer, not a store failure, so it does not go through DBFailure.
  if (r->Rows() == 0) return Fail(GroupNotFound(id));
  auto row = r->At(0);
  auto g = ScanGroup(row, true);
  if (!g) return Fail(DBFailure("get update group", g.error()));
  return g;
}

}  // namespace

Result<types::UpdateGroup> CreateUpdateGroup(HybridStore& store, std::string_view name, std::string_view description,
                                             std::string_view strategy, std::string_view window,
                                             std::string_view pinned_version, const AuditSource& who) {
  types::UpdateGroup g;
  // Trimmed before the check, so a name of blanks alone is refused and " beta " is stored as
  // "beta".
  g.name = std::string(TrimSpace(name));
  if (g.name.empty()) return Fail("update group name is required");
  g.description = std::string(description);
  g.default_strategy = types::NormalizeAutoUpdateStrategy(strategy);
  g.default_window = types::NormalizeAutoUpdateWindow(window);
  g.default_pinned_version = std::string(pinned_version);
  // Done before either store is touched, so a failure to generate the id leaves nothing behind.
  auto id = types::NewRandomID("updgrp_");
  if (!id) return Fail(Wrap(id.error(), "generate id"));
  g.id = std::move(*id);
  g.created_at = g.updated_at = Now(store);
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = store.DB()->Exec(c.ctx,
                              "INSERT INTO update_groups (id, name, description, default_strategy, default_window, "
                              "default_pinned_version, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                              {g.id, g.name, g.description, g.default_strategy, g.default_window,
                               g.default_pinned_version, g.created_at, g.updated_at});
    c.cancel();
    if (!r) {
      // A name already in use is for the caller to correct, so it is picked out before DBFailure
      // turns the error into a store failure.
      if (Is(r.error(), ErrPgUniqueViolation)) return Fail(GroupExists(g.name));
      return Fail(DBFailure("insert update group", r.error()));
    }
  } else {
    StoreWriteLock lock(store.mu());
    auto& m = store.MemoryLocked();
    // The check and the insert share one hold of the write lock, so two callers cannot both find
    // the same name free.
    if (NameTakenLocked(m, g.name, "")) return Fail(GroupExists(g.name));
    m.update_groups[g.id] = g;
  }
  // The audit entry names the group by its name; the id does not appear in it.
  Audit(store, "update_group.created", who, g.name, "update_group", GroupDetails(g));
  return g;
}

Result<types::UpdateGroup> GetUpdateGroup(HybridStore& store, std::string_view id) {
  if (store.HasPostgreSQL()) return GetGroupPG(store, id);
  StoreReadLock lock(store.mu());
  const auto& m = store.MemoryLocked();
  auto it = m.update_groups.find(std::string(id));
  if (it == m.update_groups.end()) return Fail(GroupNotFound(id));
  // Returns a copy with the count filled in, made while the lock is held, so the caller has no tie
  // to the stored group.
  return Counted(it->second, m);
}

Result<std::vector<types::UpdateGroup>> ListUpdateGroups(HybridStore& store) {
  std::vector<types::UpdateGroup> out;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    // A group without peers still yields one joined row, with a NULL peer_id. COUNT(p.peer_id)
    // skips it and gives 0, where COUNT(*) would give 1. Grouping by g.id alone is enough because
    // PostgreSQL lets the other columns of a table follow from its primary key.
    auto r = store.DB()->Exec(c.ctx, std::string("SELECT ") + std::string(kGroupColumns) +
                                         ", COUNT(p.peer_id) FROM update_groups g "
                                         "LEFT JOIN update_group_peers p ON p.group_id = g.id "
                                         "GROUP BY g.id ORDER BY g.name ASC");
    c.cancel();
    if (!r) return Fail(DBFailure("list update groups", r.error()));
    for (auto row : *r) {
      auto g = ScanGroup(row, true);
      if (!g) return Fail(DBFailure("scan update group", g.error()));
      out.push_back(std::move(*g));
    }
    return out;
  }
  StoreReadLock lock(store.mu());
  const auto& m = store.MemoryLocked();
  for (const auto& [id, g] : m.update_groups) out.push_back(Counted(g, m));
  // The map is keyed by id, so the order by name that the query gets from ORDER BY has to be made
  // here.
  std::stable_sort(out.begin(), out.end(),
                   [](const types::UpdateGroup& a, const types::UpdateGroup& b) { return a.name < b.name; });
  return out;
}

Result<types::UpdateGroup> UpdateUpdateGroup(HybridStore& store, std::string_view id, std::string_view name,
                                             std::string_view description, std::string_view strategy,
                                             std::string_view window, std::string_view pinned_version,
                                             const AuditSource& who) {
  // Both stores and the audit entry use these normalized values, not the arguments.
  std::string s = types::NormalizeAutoUpdateStrategy(strategy);
  std::string win = types::NormalizeAutoUpdateWindow(window);
  Time now = Now(store);
  types::UpdateGroup out;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto r = store.DB()->Exec(c.ctx,
                              "UPDATE update_groups SET name = $2, description = $3, default_strategy = $4, "
                              "default_window = $5, default_pinned_version = $6, updated_at = $7 WHERE id = $1",
                              {std::string(id), std::string(name), std::string(description), s, win,
                               std::string(pinned_version), now});
    c.cancel();
    if (!r) {
      if (Is(r.error(), ErrPgUniqueViolation)) return Fail(GroupExists(name));
      return Fail(DBFailure("update update group", r.error()));
    }
    if (r->RowsAffected() == 0) return Fail(GroupNotFound(id));
    // The update does not know created_at or the peer count, so the group is read back. This is a
    // second statement outside any transaction and shows the group as it is by then.
    VELNOR_ASSIGN_OR_RETURN(out, GetGroupPG(store, id));
  } else {
    StoreWriteLock lock(store.mu());
    auto& m = store.MemoryLocked();
    auto it = m.update_groups.find(std::string(id));
    if (it == m.update_groups.end()) return Fail(GroupNotFound(id));
    // Both refusals come before the first assignment, so a rejected update leaves the group as it
    // was. Passing id lets a group be saved under its present name.
    if (NameTakenLocked(m, name, id)) return Fail(GroupExists(name));
    // Edited in place, which works because GetUpdateGroup and ListUpdateGroups hand out copies and
    // readers are kept out by the write lock.
    types::UpdateGroup& g = it->second;
    g.name = std::string(name);
    g.description = std::string(description);
    g.default_strategy = s;
    g.default_window = win;
    g.default_pinned_version = std::string(pinned_version);
    g.updated_at = now;
    out = Counted(g, m);
  }
  Audit(store, "update_group.updated", who, out.name, "update_group", GroupDetails(out));
  return out;
}

Status DeleteUpdateGroup(HybridStore& store, std::string_view id, const AuditSource& who) {
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    // The live statuses are spelled out in the SQL, while the memory branch asks
    // types::IsLiveRolloutStatus; a new live status has to be added in both places.
    auto live = store.DB()->Exec(c.ctx,
                                 "SELECT COUNT(*) FROM rollouts WHERE group_id = $1 "
                                 "AND status IN ('pending', 'active', 'paused')",
                                 {std::string(id)});
    if (!live) {
      // The delete further down runs on the same context, so it is cancelled separately on each
      // early exit and not right after the query.
      c.cancel();
      return Fail(DBFailure("check active rollouts", live.error()));
    }
    int64_t n = 0;
    if (auto row = live->First(); row) {
      if (auto st = row->ScanAll(&n); !st) {
        c.cancel();
        return Fail(DBFailure("check active rollouts", st.error()));
      }
    }
    if (n > 0) {
      c.cancel();
      return Fail(Errorf("update group {} has {} active rollout(s); abort them first", id, n));
    }
    // A rollout may have been created since the count above. The foreign key then has the last
    // word and the delete fails; the count is there to give the clearer message with the number of
    // rollouts.
    auto del = store.DB()->Exec(c.ctx, "DELETE FROM update_groups WHERE id = $1", {std::string(id)});
    c.cancel();
    if (!del) {
      // Finished rollouts keep their group: the rollouts table refuses.
      if (Is(del.error(), ErrPgForeignKeyViolation)) {
        return Fail(WrapWith(ErrUpdateGroupHasRollouts,
                             fmt::format("delete update group: update group {} still has rollouts", id)));
      }
      return Fail(DBFailure("delete update group", del.error()));
    }
  } else {
    StoreWriteLock lock(store.mu());
    auto& m = store.MemoryLocked();
    // Rollouts are keyed by their own id, so all are searched until a live one of this group turns
    // up. The write lock is held on through the erase, so the answer cannot go out of date in
    // between.
    for (const auto& [rid, r] : m.rollouts) {
      if (r->group_id == id && types::IsLiveRolloutStatus(r->status)) {
        return Fail(Errorf("update group {} has an active rollout; abort it first", id));
      }
    }
    m.update_groups.erase(std::string(id));
    // The members live in a map of their own. Left behind, they would still be returned by
    // MemoryGroupPeersLocked for a group that is gone.
    m.update_group_peers.erase(std::string(id));
  }
  // Deleting an id that does not exist gets here as well: neither store treats it as an error, and
  // it is audited like any other.
  Audit(store, "update_group.deleted", who, id, "update_group", "");
  return Ok();
}

Status AddPeerToUpdateGroup(HybridStore& store, std::string_view group_id, std::string_view peer_id,
                            const AuditSource& who) {
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    // Adding a peer that is already a member succeeds and leaves its row alone, so its added_at,
    // and with it its place in ListUpdateGroupPeers, does not change.
    auto r = store.DB()->Exec(c.ctx,
                              "INSERT INTO update_group_peers (group_id, peer_id) VALUES ($1, $2) "
                              "ON CONFLICT (group_id, peer_id) DO NOTHING",
                              {std::string(group_id), std::string(peer_id)});
    // This case needs one more query on the same context, which is why the cancel is not placed
    // directly after the insert as elsewhere.
    if (!r && Is(r.error(), ErrPgForeignKeyViolation)) {
      // Which reference failed decides the answer; the driver's text does
      // not reach it.
      auto g = store.DB()->Exec(c.ctx, "SELECT 1 FROM update_groups WHERE id = $1", {std::string(group_id)});
      c.cancel();
      if (g && g->Rows() == 0) return Fail(GroupNotFound(group_id));
      return Fail(Errorf("add peer to update group: node {} not found", peer_id));
    }
    c.cancel();
    if (!r) return Fail(DBFailure("add peer to update group", r.error()));
  } else {
    StoreWriteLock lock(store.mu());
    auto& m = store.MemoryLocked();
    if (!m.update_groups.contains(std::string(group_id))) return Fail(GroupNotFound(group_id));
    // The group's member set is created here when its first peer is added.
    m.update_group_peers[std::string(group_id)].insert(std::string(peer_id));
  }
  // A new member of a group with a live rollout is to get it.
  if (store.hooks().rollout_changes) store.hooks().rollout_changes->Bump();
  // A repeated add reaches this point too, so it is counted as a change and audited again. The
  // target is the peer; the group is named in the details.
  Audit(store, "update_group.peer_added", who, peer_id, "update_group", "group=" + std::string(group_id));
  return Ok();
}

Status RemovePeerFromUpdateGroup(HybridStore& store, std::string_view group_id, std::string_view peer_id,
                                 const AuditSource& who) {
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    // Removing a peer that is not a member deletes no row and still succeeds, as it does in
    // memory.
    auto r = store.DB()->Exec(c.ctx, "DELETE FROM update_group_peers WHERE group_id = $1 AND peer_id = $2",
                              {std::string(group_id), std::string(peer_id)});
    c.cancel();
    if (!r) return Fail(DBFailure("remove peer from update group", r.error()));
  } else {
    StoreWriteLock lock(store.mu());
    auto& peers = store.MemoryLocked().update_group_peers;
    // Looked up with find, because operator[] would leave an empty member set behind for an
    // unknown group.
    if (auto it = peers.find(std::string(group_id)); it != peers.end()) it->second.erase(std::string(peer_id));
  }
  Audit(store, "update_group.peer_removed", who, peer_id, "update_group", "group=" + std::string(group_id));
  return Ok();
}

Result<std::vector<std::string>> ListUpdateGroupPeers(HybridStore& store, std::string_view group_id) {
  if (!store.HasPostgreSQL()) {
    StoreReadLock lock(store.mu());
    return MemoryGroupPeersLocked(store, group_id);
  }
  auto c = HybridStore::DBContext();
  // Peers come in the order they joined, and those added at the same moment by id, so repeated
  // calls give the same list. An unknown group gives an empty one.
  auto r = store.DB()->Exec(c.ctx,
                            "SELECT peer_id FROM update_group_peers WHERE group_id = $1 ORDER BY added_at ASC, "
                            "peer_id ASC",
                            {std::string(group_id)});
  c.cancel();
  if (!r) return Fail(DBFailure("list update group peers", r.error()));
  std::vector<std::string> out;
  out.reserve(r->Rows());
  for (auto row : *r) out.emplace_back(row.Text(0));
  return out;
}

}  // namespace velnor::store
