// ACL rules and group membership; the firewall rules are in
// policy_firewall_ops.cc.
#include "store/parts/policy_ops.h"

#include <fmt/format.h>

#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/nodes_part.h"
#include "store/parts/sql_call.h"
#include "store/prepared_statements.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "types/node.h"

namespace velnor::store {

const Error ErrPolicyDatabaseUnavailable("database is unavailable");

namespace {

constexpr std::string_view kAllGroupName = "All";
constexpr std::string_view kFindGroupByName = "SELECT id FROM teams WHERE name = $1 LIMIT 1";
constexpr std::string_view kInsertMembership =
    "INSERT INTO group_peers (group_id, peer_id) VALUES ($1, $2) ON CONFLICT DO NOTHING";

const std::string& ACLInsertSQL() {
  static const std::string s = fmt::format(
      "INSERT INTO acls ({}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)", kACLColumns);
  return s;
}

const std::string& ACLUpdateSQL() {
  static const std::string s = fmt::format("UPDATE acls SET {} WHERE id = $1 RETURNING {}",
                                           BuildUpdateSet(kACLColumns, 2, {"id"}), kACLColumns);
  return s;
}

// Runs a read through its prepared slot with PostgreSQL, else as text on
// the side store.
Status QueryWithSlot(SqlCall& call, const PgStatement& slot, const std::string& sql, const SqlArgs& args,
                     const SqlRowFn& fn) {
  if (call.postgres()) {
    VELNOR_ASSIGN_OR_RETURN(PgResult rows, ExecSlot(*call.store().DB(), call.ctx(), slot, sql, args));
    for (auto row : rows) VELNOR_RETURN_IF_ERROR(fn(row));
    return Ok();
  }
  return call.run().Query(call.ctx(), sql, args, fn);
}

// The legacy layout's rows: enabled, address-based rules.
Result<std::vector<types::ACLRule>> ListLegacyACLs(SqlCall& call) {
  std::vector<types::ACLRule> out;
  Status st = call.run().Query(
      call.ctx(), "SELECT id, source, destination, protocol, ports, action, updated_at FROM acls ORDER BY id", {},
      [&](RowSource& row) -> Status {
        types::ACLRule r;
        r.enabled = true;
        r.source_groups = json::List<std::string>::Empty();
        r.dest_groups = json::List<std::string>::Empty();
        if (auto scanned = row.ScanAll(&r.id, &r.source, &r.destination, &r.protocol, &r.ports, &r.action,
                                       &r.updated_at);
            !scanned) {
          call.store().logger().Warn("scan_row_skipped",
                                     {{"op", "listACLsLegacyLocked"}, {"error", scanned.error().message()}});
          return Ok();
        }
        out.push_back(std::move(r));
        return Ok();
      });
  if (!st) return Fail(st.error());
  return out;
}

// The group's peers, ascending, empty ids and repeats dropped.
Result<std::vector<std::string>> GroupPeersIn(SqlRunner& run, const Context& ctx, std::string_view group_id) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  Status st = run.Query(ctx, "SELECT peer_id FROM group_peers WHERE group_id = $1 ORDER BY peer_id",
                        {std::string(group_id)}, [&](RowSource& row) -> Status {
                          std::string id;
                          if (!row.ScanAll(&id)) return Ok();
                          if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
                          return Ok();
                        });
  if (!st) return Fail(st.error());
  return out;
}

// The full rebuild of the mirror with PostgreSQL: made where the rows are,
// in one statement, since for "All" the list of every node would otherwise
// cross the connection both ways. The same ascending ids, JSON null for none.
constexpr std::string_view kRebuildMirrorPG =
    "UPDATE teams SET peer_ids = COALESCE((SELECT '[' || string_agg(to_json(peer_id)::text, ',' "
    "ORDER BY peer_id) || ']' FROM group_peers WHERE group_id = $1 AND peer_id <> ''), 'null'), "
    "updated_at = $2 WHERE id = $1";

// One new member $2 of group $1 written into its mirror between its
// neighbours in group_peers, the same splice as MirrorWithPeer; no row when
// the mirror does not hold those neighbours side by side (the caller then
// rebuilds it). The neighbours come from the group's index and the mirror
// is searched and cut as bytes (text positions would walk the characters
// at each step), each step materialised once: a search and a copy of the
// text rather than a sort of the group.
constexpr std::string_view kSpliceMirrorPG =
    "WITH nb AS MATERIALIZED (SELECT convert_to(t.peer_ids, 'UTF8') AS m, "
    "convert_to(to_json($2::text)::text, 'UTF8') AS tok, "
    "convert_to((SELECT to_json(max(peer_id))::text FROM group_peers "
    "WHERE group_id = $1 AND peer_id < $2 AND peer_id <> ''), 'UTF8') AS prev, "
    "convert_to((SELECT to_json(min(peer_id))::text FROM group_peers WHERE group_id = $1 AND peer_id > $2), 'UTF8') "
    "AS next FROM teams t WHERE t.id = $1), "
    "pos AS MATERIALIZED (SELECT nb.*, position(prev || '\\x2c'::bytea || next IN m) AS p, length(m) AS n FROM nb), "
    "spliced AS MATERIALIZED (SELECT CASE "
    "WHEN prev IS NULL AND next IS NOT NULL AND n > length(next) + 1 AND get_byte(m, 0) = 91 "
    "AND substring(m FROM 2 FOR length(next)) = next AND get_byte(m, length(next) + 1) IN (44, 93) "
    "THEN '\\x5b'::bytea || tok || '\\x2c'::bytea || substring(m FROM 2) "
    "WHEN next IS NULL AND prev IS NOT NULL AND n > length(prev) + 1 AND get_byte(m, n - 1) = 93 "
    "AND substring(m FROM n - length(prev) FOR length(prev)) = prev AND get_byte(m, n - length(prev) - 2) IN (91, 44) "
    "THEN substring(m FROM 1 FOR n - 1) || '\\x2c'::bytea || tok || '\\x5d'::bytea "
    "WHEN p > 1 AND get_byte(m, p - 2) IN (91, 44) AND p + length(prev) + length(next) < n "
    "AND get_byte(m, p + length(prev) + length(next)) IN (44, 93) "
    "THEN substring(m FROM 1 FOR p + length(prev) - 1) || '\\x2c'::bytea || tok || substring(m FROM p + length(prev)) "
    "END AS v FROM pos) "
    "UPDATE teams SET peer_ids = convert_from(spliced.v, 'UTF8'), updated_at = $3 FROM spliced "
    "WHERE teams.id = $1 AND spliced.v IS NOT NULL";

// Rewrites the group's peer_ids mirror from group_peers (JSON null when it
// has none). True when the update ran, also when no row matched.
bool SyncGroupPeerIDsLocked(SqlRunner& run, const Context& ctx, HybridStore& store, std::string_view group_id) {
  if (store.HasPostgreSQL()) {
    return static_cast<bool>(run.Exec(ctx, kRebuildMirrorPG, {std::string(group_id), store.clock().Now().UTC()}));
  }
  auto peers = GroupPeersIn(run, ctx, group_id);
  std::vector<std::string> ids = peers ? std::move(*peers) : std::vector<std::string>{};
  std::string mirror = "null";
  if (!ids.empty()) {
    auto encoded = json::Encode(ids);
    if (!encoded) return false;
    mirror = std::move(*encoded);
  }
  return static_cast<bool>(run.Exec(ctx, "UPDATE teams SET peer_ids = $2, updated_at = $3 WHERE id = $1",
                                    {std::string(group_id), mirror, store.clock().Now().UTC()}));
}

// With PostgreSQL the rebuild runs in its own transaction after the team's
// row lock, so that its read of group_peers sees every member committed
// before it: an aggregate read before another writer's commit would write
// back a list without that writer's member, which no splice repairs. The
// side store serialises its writers under the store lock.
bool RebuildGroupMirror(SqlCall& call, std::string_view group_id) {
  HybridStore& store = call.store();
  if (!call.postgres()) {
    SqlRunner run = call.run();
    return SyncGroupPeerIDsLocked(run, call.ctx(), store, group_id);
  }
  auto tx = store.DB()->Begin(call.ctx());
  if (!tx) return false;
  if (!tx->Exec(call.ctx(), "SELECT 1 FROM teams WHERE id = $1 FOR NO KEY UPDATE", {std::string(group_id)})) {
    return false;
  }
  SqlRunner run(&*tx, nullptr, nullptr);
  return SyncGroupPeerIDsLocked(run, call.ctx(), store, group_id) && tx->Commit(call.ctx());
}

// Writes peer_id, just added to group_id, into the group's mirror: spliced
// in when the mirror holds its neighbours side by side, else rebuilt.
bool AddToGroupMirrorLocked(SqlRunner& run, const Context& ctx, HybridStore& store, std::string_view group_id,
                            std::string_view peer_id) {
  Time now = store.clock().Now().UTC();
  if (store.HasPostgreSQL()) {
    auto spliced = run.Exec(ctx, kSpliceMirrorPG, {std::string(group_id), std::string(peer_id), now});
    if (!spliced) return false;
    if (*spliced == 1) return true;
    return SyncGroupPeerIDsLocked(run, ctx, store, group_id);
  }
  std::optional<std::string> mirror, prev, next;
  Status st = run.QueryRow(
      ctx,
      "SELECT peer_ids, (SELECT max(peer_id) FROM group_peers WHERE group_id = $1 AND peer_id < $2 AND peer_id <> ''), "
      "(SELECT min(peer_id) FROM group_peers WHERE group_id = $1 AND peer_id > $2) FROM teams WHERE id = $1",
      {std::string(group_id), std::string(peer_id)},
      [&](RowSource& row) { return row.ScanAll(&mirror, &prev, &next); });
  if (st && mirror) {
    // The tokens as the rebuild's json::Encode writes them; "" for none.
    auto token = [](const std::optional<std::string>& id) -> std::string {
      auto encoded = id ? json::Encode(*id) : Result<std::string>(std::string());
      return encoded ? std::move(*encoded) : "";
    };
    std::string tok = token(std::string(peer_id));
    if (auto next_mirror = MirrorWithPeer(*mirror, token(prev), token(next), tok); next_mirror && !tok.empty()) {
      return static_cast<bool>(run.Exec(ctx, "UPDATE teams SET peer_ids = $2, updated_at = $3 WHERE id = $1",
                                        {std::string(group_id), std::move(*next_mirror), now}));
    }
  }
  return SyncGroupPeerIDsLocked(run, ctx, store, group_id);
}

// The id of the team named name; "" when there is none.
Result<std::string> FindGroupByName(SqlRunner& run, const Context& ctx, std::string_view name,
                                    bool lock = false) {
  std::string id;
  static const std::string kLocked = std::string(kFindGroupByName) + " FOR NO KEY UPDATE";
  Status st = run.QueryRow(ctx, lock ? std::string_view(kLocked) : kFindGroupByName, {std::string(name)},
                           [&](RowSource& row) { return row.ScanAll(&id); });
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::string();
    return Fail(st.error());
  }
  return id;
}

}  // namespace

// ============================================================ ACL rules

Result<types::ACLRule> CreateACL(HybridStore& store, types::ACLRule rule, std::string_view prefix) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  VELNOR_RETURN_IF_ERROR(call.Begin());
  VELNOR_ASSIGN_OR_RETURN(rule.id, store.NextDBID(call.ctx(), call.seq_tx(), "coordinator_acl_seq", prefix));
  rule.updated_at = store.clock().Now().UTC();
  VELNOR_RETURN_IF_ERROR(call.run().Exec(call.ctx(), ACLInsertSQL(), ACLRuleInsertArgs(rule)));
  VELNOR_RETURN_IF_ERROR(call.Commit());
  call.Notify();
  return rule;
}

Result<std::optional<types::ACLRule>> GetACL(HybridStore& store, std::string_view id) {
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  std::optional<types::ACLRule> out;
  Status st = QueryWithSlot(call, store.stmts().get_acl, GetACLSQL(), {std::string(id)}, [&](RowSource& row) -> Status {
    if (out) return Ok();
    VELNOR_ASSIGN_OR_RETURN(types::ACLRule r, ScanACLRule(row));
    out = std::move(r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<types::ACLRule>> ListACLs(HybridStore& store) {
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  std::vector<types::ACLRule> out;
  bool queried = false;
  Status st = QueryWithSlot(call, store.stmts().list_acls, ListACLsSQL(), {}, [&](RowSource& row) -> Status {
    queried = true;
    auto r = ScanACLRule(row);
    if (!r) {
      store.logger().Warn("scan_row_skipped", {{"op", "ListACLs"}, {"error", r.error().message()}});
      return Ok();
    }
    out.push_back(std::move(*r));
    return Ok();
  });
  if (st) return out;
  // A table of an older layout lacks the group columns; any other failure
  // fails the legacy read as well and is reported.
  if (queried) return Fail(st.error());
  auto legacy = ListLegacyACLs(call);
  if (!legacy) return Fail(st.error());
  return legacy;
}

Result<std::optional<types::ACLRule>> UpdateACL(HybridStore& store, std::string_view id, types::ACLRule rule) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  rule.id = std::string(id);
  rule.updated_at = store.clock().Now().UTC();
  std::optional<types::ACLRule> out;
  Status st = call.run().Query(call.ctx(), ACLUpdateSQL(), ACLRuleInsertArgs(rule), [&](RowSource& row) -> Status {
    if (out) return Ok();
    VELNOR_ASSIGN_OR_RETURN(types::ACLRule r, ScanACLRule(row));
    out = std::move(r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (out) call.Notify();
  return out;
}

Result<std::optional<types::ACLRule>> UpdateACLAction(HybridStore& store, std::string_view id,
                                                      std::string_view action) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::ACLRule> rule, GetACL(store, id));
  if (!rule) return std::optional<types::ACLRule>();
  rule->action = std::string(action);
  return UpdateACL(store, id, std::move(*rule));
}

Result<bool> DeleteACL(HybridStore& store, std::string_view id) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  VELNOR_ASSIGN_OR_RETURN(int64_t n, call.run().Exec(call.ctx(), "DELETE FROM acls WHERE id = $1", {std::string(id)}));
  if (n < 1) return false;
  call.Notify();
  return true;
}

// =============================================================== groups

std::string EnsureAllGroup(HybridStore& store) {
  SqlCall call(store, true);
  if (!call.available()) return "";
  SqlRunner plain = call.run();
  auto found = FindGroupByName(plain, call.ctx(), kAllGroupName);
  if (!found) return "";
  if (!found->empty()) return *found;
  if (!call.Begin()) return "";
  auto id = store.NextDBID(call.ctx(), call.seq_tx(), "coordinator_team_seq", "group");
  if (!id) return "";
  types::Team all;
  all.id = *id;
  all.name = std::string(kAllGroupName);
  all.description = "All peers in the mesh";
  all.created_at = all.updated_at = store.clock().Now().UTC();
  static const std::string kInsert =
      fmt::format("INSERT INTO teams ({}) VALUES ($1,$2,$3,$4,$5,$6,$7)", kTeamColumns);
  if (!call.run().Exec(call.ctx(), kInsert, TeamInsertArgs(all)) || !call.Commit()) return "";
  call.Notify();
  return all.id;
}

void EnsureDefaultPolicy(HybridStore& store, std::string_view all_group_id) {
  if (all_group_id.empty()) return;
  {
    SqlCall call(store, false);
    if (!call.available()) return;
    int64_t count = -1;
    Status st = call.run().QueryRow(call.ctx(), "SELECT count(*) FROM acls", {},
                                    [&](RowSource& row) { return row.ScanAll(&count); });
    // A count that failed says nothing about the table: seeding an open
    // rule into a policy that has rules would widen it.
    if (!st || count != 0) return;
  }
  types::ACLRule rule;
  rule.name = "Default";
  rule.enabled = true;
  rule.source_groups = json::List<std::string>{std::string(all_group_id)};
  rule.dest_groups = json::List<std::string>{std::string(all_group_id)};
  rule.protocol = "any";
  rule.action = "allow";
  rule.bidirectional = true;
  CreateACL(store, std::move(rule), "policy").IgnoreError("the default rule is seeded again at the next start");
}

std::optional<std::string> MirrorWithPeer(std::string_view mirror, std::string_view prev, std::string_view next,
                                          std::string_view tok) {
  auto bounded_by = [&](size_t at, std::string_view chars) {
    return at < mirror.size() && chars.find(mirror[at]) != std::string_view::npos;
  };
  if (prev.empty() && next.empty()) return std::nullopt;
  if (prev.empty()) {
    if (!mirror.starts_with('[') || !mirror.substr(1).starts_with(next) || !bounded_by(1 + next.size(), ",]")) {
      return std::nullopt;
    }
    return fmt::format("[{},{}", tok, mirror.substr(1));
  }
  if (next.empty()) {
    if (!mirror.ends_with(']') || mirror.size() < prev.size() + 2 ||
        mirror.substr(mirror.size() - 1 - prev.size(), prev.size()) != prev ||
        !bounded_by(mirror.size() - 2 - prev.size(), "[,")) {
      return std::nullopt;
    }
    return fmt::format("{},{}]", mirror.substr(0, mirror.size() - 1), tok);
  }
  // A string token ends at an unescaped quote, so the pair found with a
  // list separator on both sides is the pair of list elements.
  std::string pair = fmt::format("{},{}", prev, next);
  size_t at = mirror.find(pair);
  if (at == std::string_view::npos || at == 0 || !bounded_by(at - 1, "[,") || !bounded_by(at + pair.size(), ",]")) {
    return std::nullopt;
  }
  return fmt::format("{},{}{}", mirror.substr(0, at + prev.size()), tok, mirror.substr(at + prev.size()));
}

bool AddPeerToAllGroup(HybridStore& store, std::string_view peer_id) {
  {
    SqlCall call(store, true);
    if (!call.available() || !call.Begin()) return false;
    SqlRunner run = call.run();
    // The membership and its mirror commit together. With PostgreSQL the
    // row lock of "All" orders this with every other writer of the mirror,
    // so the neighbours read below are the ones the mirror holds.
    auto group = FindGroupByName(run, call.ctx(), kAllGroupName, call.postgres());
    if (!group || group->empty()) return false;
    auto added = run.Exec(call.ctx(), kInsertMembership, {*group, std::string(peer_id)});
    if (!added) return false;
    bool written = *added == 1 ? AddToGroupMirrorLocked(run, call.ctx(), store, *group, peer_id)
                               : SyncGroupPeerIDsLocked(run, call.ctx(), store, *group);
    if (!written || !call.Commit()) return false;
  }
  // Signalled after the lock is released, and the exit route takes its own
  // locks.
  {
    StoreWriteLock lock(store.mu());
    store.NotifyLocked();
  }
  if (const auto& reconcile = store.hooks().reconcile_default_exit_route_policy) {
    reconcile(store).IgnoreError("the exit route logs its own failure");
  }
  return true;
}

Status AddPeerToGroups(HybridStore& store, std::string_view peer_id, const std::vector<std::string>& group_ids) {
  if (group_ids.empty()) return Ok();
  SqlCall call(store, true);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  SqlRunner run = call.run();
  for (const auto& raw : group_ids) {
    std::string group(TrimSpace(raw));
    if (group.empty()) continue;
    if (auto r = run.Exec(call.ctx(), kInsertMembership, {group, std::string(peer_id)}); !r) {
      return Fail(Wrap(r.error(), fmt::format("add peer {} to group {}", peer_id, group)));
    }
    RebuildGroupMirror(call, group);
  }
  call.Notify();
  return Ok();
}

void RemovePeerFromAllGroups(HybridStore& store, std::string_view peer_id) {
  SqlCall call(store, true);
  if (!call.available()) return;
  SqlRunner run = call.run();
  run.Exec(call.ctx(), "DELETE FROM group_peers WHERE peer_id = $1", {std::string(peer_id)})
      .IgnoreError("the mirrors below are rewritten from what is left");
  std::vector<std::string> teams;
  Status st = run.Query(call.ctx(), "SELECT id FROM teams", {}, [&](RowSource& row) -> Status {
    std::string id;
    if (row.ScanAll(&id)) teams.push_back(std::move(id));
    return Ok();
  });
  if (!st) return;
  for (const auto& id : teams) RebuildGroupMirror(call, id);
  call.Notify();
}

std::vector<std::string> LoadGroupPeerIDs(HybridStore& store, std::string_view group_id) {
  SqlCall call(store, false);
  if (!call.available()) return {};
  SqlRunner run = call.run();
  auto peers = GroupPeersIn(run, call.ctx(), group_id);
  return peers ? std::move(*peers) : std::vector<std::string>{};
}

Status SyncAllGroupPeers(HybridStore& store) {
  std::string all = EnsureAllGroup(store);
  if (all.empty()) return Fail("failed to ensure All group");
  SqlCall call(store, true);
  if (!call.available()) return Fail(Wrap(ErrPolicyDatabaseUnavailable, "failed to sync All group peers"));
  auto added = call.run().Exec(call.ctx(),
                               "INSERT INTO group_peers (group_id, peer_id) SELECT $1, id FROM nodes WHERE kind = "
                               "'peer' ON CONFLICT DO NOTHING",
                               {all});
  if (!added) return Fail(Wrap(added.error(), "failed to sync All group peers"));
  // The members are in group_peers; a rewrite that fails is left to the
  // group's next rebuild.
  (void)RebuildGroupMirror(call, all);
  call.Notify();
  return Ok();
}

namespace {

// The trimmed, non-blank ids, and "$first, $first+1, ..." for them.
std::pair<std::vector<std::string>, std::string> GroupIDArgs(const std::vector<std::string>& group_ids, int first) {
  std::vector<std::string> ids;
  std::string list;
  for (const auto& raw : group_ids) {
    std::string_view id = TrimSpace(raw);
    if (id.empty()) continue;
    list += fmt::format("{}${}", ids.empty() ? "" : ", ", first + static_cast<int>(ids.size()));
    ids.emplace_back(id);
  }
  return {std::move(ids), std::move(list)};
}

}  // namespace

Result<std::map<std::string, std::vector<std::string>>> LoadPeersOfGroups(HybridStore& store,
                                                                         const std::vector<std::string>& group_ids) {
  std::map<std::string, std::vector<std::string>> out;
  auto [ids, list] = GroupIDArgs(group_ids, 1);
  if (ids.empty()) return out;
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  SqlArgs args(ids.begin(), ids.end());
  VELNOR_RETURN_IF_ERROR(call.run().Query(
      call.ctx(), "SELECT group_id, peer_id FROM group_peers WHERE group_id IN (" + list + ") ORDER BY group_id, peer_id",
      args, [&](RowSource& row) -> Status {
        std::string group, peer;
        VELNOR_RETURN_IF_ERROR(row.ScanAll(&group, &peer));
        out[std::move(group)].push_back(std::move(peer));
        return Ok();
      }));
  return out;
}

Result<bool> PeerInGroups(HybridStore& store, std::string_view peer_id, const std::vector<std::string>& group_ids) {
  auto [ids, list] = GroupIDArgs(group_ids, 2);
  if (ids.empty()) return false;
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  SqlArgs args{std::string(peer_id)};
  args.insert(args.end(), ids.begin(), ids.end());
  bool found = false;
  VELNOR_RETURN_IF_ERROR(call.run().Query(
      call.ctx(), "SELECT 1 FROM group_peers WHERE peer_id = $1 AND group_id IN (" + list + ") LIMIT 1", args,
      [&](RowSource&) -> Status {
        found = true;
        return Ok();
      }));
  return found;
}

Result<std::map<std::string, std::vector<std::string>>> LoadGroupMembers(HybridStore& store) {
  SqlCall call(store, false);
  if (!call.available()) return Fail(ErrPolicyDatabaseUnavailable);
  SqlRunner run = call.run();
  std::map<std::string, std::vector<std::string>> rows;
  VELNOR_RETURN_IF_ERROR(run.Query(call.ctx(), "SELECT group_id, peer_id FROM group_peers ORDER BY group_id, peer_id",
                                   {}, [&](RowSource& row) -> Status {
                                     std::string group, peer;
                                     if (!row.ScanAll(&group, &peer)) return Ok();
                                     auto& list = rows[group];
                                     if (!peer.empty() && (list.empty() || list.back() != peer)) list.push_back(peer);
                                     return Ok();
                                   }));
  std::map<std::string, std::vector<std::string>> out;
  VELNOR_RETURN_IF_ERROR(run.Query(call.ctx(), "SELECT id, peer_ids FROM teams", {}, [&](RowSource& row) -> Status {
    std::string id;
    std::optional<std::string> mirror;
    if (!row.ScanAll(&id, &mirror)) {
      store.logger().Warn("scan_row_skipped", {{"op", "LoadGroupMembers"}});
      return Ok();
    }
    auto it = rows.find(id);
    if (it != rows.end() && !it->second.empty()) {
      out[id] = std::move(it->second);
      return Ok();
    }
    // A team without rows keeps the list of its own row.
    std::vector<std::string> own;
    if (mirror) json::Decode(TrimSpace(*mirror), own).IgnoreError("an unreadable list names no peers");
    out[id] = std::move(own);
    return Ok();
  }));
  return out;
}

}  // namespace velnor::store
