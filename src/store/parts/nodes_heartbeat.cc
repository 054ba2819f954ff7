// Heartbeat recording, host fingerprints and node-token times.
#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_internal.h"
#include "store/parts/nodes_keys.h"
#include "store/parts/nodes_ops.h"
#include "store/prepared_statements.h"
#include "store/row_mapping.h"

namespace velnor::store {

std::pair<std::string, bool> HeartbeatPublicKeyUpdate(std::string_view stored, std::string_view incoming) {
  std::string_view in = TrimSpace(incoming);
  if (in.empty()) return {std::string(stored), true};
  std::string_view have = TrimSpace(stored);
  if (!have.empty() && have != in) return {std::string(stored), false};
  return {std::string(in), true};
}

namespace {

// Tells the views that keep nodes in memory of the record, before the
// change count moves.
void PublishNodeRecord(HybridStore& store, const types::Node& node) {
  if (const auto& bus = store.hooks().node_records) bus->Publish(node);
}

HeartbeatResult WithStatus(HeartbeatStatus status) {
  HeartbeatResult r;
  r.status = status;
  return r;
}

SqlValue JSONOrNull(const auto& record) {
  if (!record) return SqlValue();
  auto text = json::Encode(*record);
  if (!text) return SqlValue();  // a record that cannot be encoded keeps the stored one
  return SqlValue(std::move(*text));
}

// What a heartbeat writes, prepared once for every attempt.
struct HeartbeatWrite {
  std::vector<std::string> endpoints;
  SqlValue stats;
  SqlValue inventory;
  std::string agent_version;
};

// The written row: the node columns, the exit-node flag from before, and,
// from the one-statement recording, the host fingerprint and the refusal
// flag.
Result<HeartbeatResult> Recorded(HybridStore& store, PgResult::Row& row, bool one_statement,
                                 std::vector<std::string> endpoints) {
  bool was_exit = false;
  bool refused = false;
  HostFingerprint fp;
  std::optional<Time> fp_changed;
  TrailingColumns more = one_statement ? TrailingColumns(row, {&was_exit, &fp.current, &fp.first, &fp_changed, &refused})
                                       : TrailingColumns(row, {&was_exit});
  auto node = ScanNode(more);
  if (!node) return Fail(node.error());
  NoteRecordedNode(store, node->id);
  HeartbeatResult result = WithStatus(HeartbeatStatus::kRecorded);
  result.lost_exit_role = was_exit && !node->is_exit_node;
  node->kind = types::NormalizeNodeKind(node->kind);
  node->endpoints = std::move(endpoints);
  PublishNodeRecord(store, *node);
  store.NotifyLocked(HybridStore::kNodeRecord);
  result.node = std::move(*node);
  if (one_statement) {
    fp.changed_at = fp_changed.value_or(Time());
    result.host_fingerprint = std::move(fp);
  }
  return result;
}

// UpdateHeartbeatSQL with args in a transaction that first takes the
// enrolment lock and refuses key when a node other than node_id holds it
// (ErrE2EPublicKeyInUse). The written rows, or nullopt when the statement
// matched none (nothing committed).
Result<std::optional<PgResult>> ClaimKeyByHeartbeatPG(HybridStore& store, const Context& ctx,
                                                      const std::string& node_id, const std::string& key,
                                                      const SqlArgs& args) {
  // Dropping an uncommitted transaction rolls it back.
  VELNOR_ASSIGN_OR_RETURN(auto tx, store.DB()->Begin(ctx));
  VELNOR_RETURN_IF_ERROR(tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtext('velnor_node_enrollment'))"));
  VELNOR_ASSIGN_OR_RETURN(bool taken, NodeKeyHeldPG(tx, ctx, key, node_id));
  if (taken) return Fail(ErrE2EPublicKeyInUse);
  VELNOR_ASSIGN_OR_RETURN(PgResult written, tx.Exec(ctx, UpdateHeartbeatSQL(), args));
  if (written.Rows() == 0) return std::optional<PgResult>();
  VELNOR_RETURN_IF_ERROR(tx.Commit(ctx));
  return std::optional<PgResult>(std::move(written));
}

// The heartbeat decided here rather than in SQL (a stored key or kind with
// padding): read the row, decide the key, then one statement that writes
// only the heartbeat's columns and endpoints, on the condition that the key
// and kind it decided from are still stored. When a concurrent change moved
// them, the decision is taken again.
Result<HeartbeatResult> UpdateHeartbeatByReadPG(HybridStore& store, const HeartbeatReport& report,
                                                HeartbeatWrite& w) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    auto c = HybridStore::DBContext();
    auto read = ExecSlot(*store.DB(), c.ctx, store.stmts().get_node, GetNodeSQL(), {report.node_id});
    if (!read) {
      c.cancel();
      return Fail(read.error());
    }
    if (read->Rows() == 0) {
      c.cancel();
      return HeartbeatResult{};
    }
    auto read_row = read->At(0);
    auto stored = ScanNode(read_row);
    if (!stored) {
      c.cancel();
      return Fail(stored.error());
    }
    auto [key, accepted] = HeartbeatPublicKeyUpdate(stored->e2e_public_key, report.e2e_public_key);
    if (!accepted) {
      c.cancel();
      return WithStatus(HeartbeatStatus::kKeyRefused);
    }
    std::string kind = types::NormalizeNodeKind(stored->kind);
    Time now = store.clock().Now().UTC();
    SqlArgs args = {report.node_id, now,     report.os, report.env,           w.agent_version, key,
                    w.stats,        w.inventory, kind,  stored->e2e_public_key, stored->kind,    w.endpoints};
    if (TrimSpace(stored->e2e_public_key).empty() && !key.empty()) {
      // A node enrolled without a key takes one: refused, as at enrolment,
      // when another node holds it. The enrolment lock keeps an enrolment
      // or another claim from taking it meanwhile.
      auto claimed = ClaimKeyByHeartbeatPG(store, c.ctx, report.node_id, key, args);
      c.cancel();
      if (!claimed) return Fail(claimed.error());
      if (!*claimed) continue;  // gone, or its key or kind changed: read again
      auto row = (*claimed)->At(0);
      return Recorded(store, row, false, std::move(w.endpoints));
    }
    auto written = ExecSlot(*store.DB(), c.ctx, store.stmts().update_heartbeat, UpdateHeartbeatSQL(), args);
    c.cancel();
    if (!written) return Fail(written.error());
    if (written->Rows() == 0) continue;  // gone, or its key or kind changed: read again
    auto row = written->At(0);
    return Recorded(store, row, false, std::move(w.endpoints));
  }
  return Fail("heartbeat not recorded: the node kept changing");
}

// The heartbeat with PostgreSQL: one statement that locks the row, applies
// the key rule and writes only the heartbeat's columns and endpoints. The
// rare row it cannot judge in SQL goes the reading way.
Result<HeartbeatResult> UpdateHeartbeatPG(HybridStore& store, const HeartbeatReport& report) {
  HeartbeatWrite w{CleanEndpoints(report.endpoints), JSONOrNull(report.stats), JSONOrNull(report.inventory),
                   std::string(TrimSpace(report.agent_version))};
  Time now = store.clock().Now().UTC();
  SqlArgs args = {report.node_id, now,     report.os,   report.env, w.agent_version,
                  std::string(TrimSpace(report.e2e_public_key)), w.stats, w.inventory, w.endpoints};
  auto c = HybridStore::DBContext();
  auto r = ExecSlot(*store.DB(), c.ctx, store.stmts().record_heartbeat, RecordHeartbeatSQL(), args);
  c.cancel();
  if (!r) return Fail(r.error());
  if (r->Rows() != 0) {
    auto row = r->At(0);
    if (!row.IsNull(0)) return Recorded(store, row, true, std::move(w.endpoints));
  }
  if (r->Rows() == 0) return HeartbeatResult{};
  if (r->At(0).Text(r->Columns() - 1) == "t") return WithStatus(HeartbeatStatus::kKeyRefused);
  return UpdateHeartbeatByReadPG(store, report, w);
}

Result<HeartbeatResult> UpdateHeartbeatMemory(HybridStore& store, const HeartbeatReport& report) {
  StoreWriteLock lock(store.mu());
  bool index_current = AllocationIndexCurrentLocked(store);
  NodeMap& nodes = store.MemoryLocked().nodes;
  auto it = nodes.find(report.node_id);
  if (it == nodes.end()) return HeartbeatResult{};
  const types::Node& stored = *it->second;
  auto [key, accepted] = HeartbeatPublicKeyUpdate(stored.e2e_public_key, report.e2e_public_key);
  if (!accepted) return WithStatus(HeartbeatStatus::kKeyRefused);
  if (TrimSpace(stored.e2e_public_key).empty() && !key.empty()) {
    // A node enrolled without a key may not take one another node holds
    // (this one holds none).
    NodeAllocationIndex& index = AllocationIndexLocked(store);
    if (index.keys.contains(key)) return Fail(ErrE2EPublicKeyInUse);
    index.keys[key]++;  // kept below: nothing refuses the claim after this
    index_current = true;
  }
  types::Node n = stored;
  n.last_seen = store.clock().Now().UTC();
  if (!report.os.empty()) n.os = report.os;
  if (!report.env.empty()) n.env = report.env;
  if (std::string_view v = TrimSpace(report.agent_version); !v.empty()) n.agent_version = std::string(v);
  n.e2e_public_key = std::move(key);
  if (report.stats) n.stats = report.stats;
  if (report.inventory) n.inventory = report.inventory;
  n.kind = types::NormalizeNodeKind(n.kind);
  n.can_be_exit_node = EligibleExitNode(n.kind, n.os, n.env);
  HeartbeatResult result = WithStatus(HeartbeatStatus::kRecorded);
  if (!n.can_be_exit_node && n.is_exit_node) {
    n.is_exit_node = false;
    n.selected_exit_node_id.clear();
    result.lost_exit_role = true;
  }
  n.endpoints = CleanEndpoints(report.endpoints);
  n = NodeWithDerivedMeshIPv6(std::move(n));
  result.node = n;
  result.host_fingerprint.emplace();  // kept only with PostgreSQL
  it->second = SharedNode(std::move(n));
  PublishNodeRecord(store, *it->second);
  store.NotifyLocked(HybridStore::kNodeRecord);
  if (index_current) KeepAllocationIndexLocked(store);  // names and addresses stay
  return result;
}

}  // namespace

Result<HeartbeatResult> UpdateHeartbeat(HybridStore& store, const HeartbeatReport& report) {
  auto result = store.HasPostgreSQL() ? UpdateHeartbeatPG(store, report) : UpdateHeartbeatMemory(store, report);
  // Outside every store lock; the hook starts the failover in the background.
  if (result && result->lost_exit_role && store.hooks().exit_node_failover) {
    store.hooks().exit_node_failover(store, report.node_id);
  }
  return result;
}

// ---------------------------------------------------------- fingerprints

Result<bool> UpdateHostFingerprint(HybridStore& store, std::string_view node_id, std::string_view fingerprint) {
  std::string fp(TrimSpace(fingerprint));
  if (fp.empty() || !store.HasPostgreSQL()) return false;
  // One statement, so two heartbeats reporting at once cannot both take
  // the first value or both count a change.
  auto c = HybridStore::DBContext();
  auto written = store.DB()->Exec(
      c.ctx,
      "UPDATE nodes SET host_fingerprint = $2, "
      "host_fingerprint_first_seen = CASE WHEN COALESCE(host_fingerprint_first_seen, '') = '' THEN $2 "
      "ELSE host_fingerprint_first_seen END, host_fingerprint_changed_at = $3 "
      "WHERE id = $1 AND COALESCE(host_fingerprint, '') <> $2",
      {std::string(node_id), fp, store.clock().Now().UTC()});
  c.cancel();
  if (!written) return Fail(Wrap(written.error(), "write host fingerprint"));
  return written->RowsAffected() == 1;
}

Result<HostFingerprint> GetHostFingerprint(HybridStore& store, std::string_view node_id) {
  HostFingerprint out;
  if (!store.HasPostgreSQL()) return out;
  auto c = HybridStore::DBContext();
  auto rows = store.DB()->Exec(c.ctx,
                               "SELECT COALESCE(host_fingerprint, ''), COALESCE(host_fingerprint_first_seen, ''), "
                               "host_fingerprint_changed_at FROM nodes WHERE id = $1",
                               {std::string(node_id)});
  c.cancel();
  if (!rows) return Fail(Wrap(rows.error(), "read host fingerprint"));
  if (rows->Rows() == 0) return out;
  std::optional<Time> changed;
  if (auto st = rows->At(0).ScanAll(&out.current, &out.first, &changed); !st) {
    return Fail(Wrap(st.error(), "read host fingerprint"));
  }
  out.changed_at = changed.value_or(Time());
  return out;
}

// ------------------------------------------------------------ token times

namespace {
SqlValue NullWhenZero(const Time& t) { return t.IsZero() ? SqlValue() : SqlValue(t); }
}  // namespace

Status UpdateNodeTokenExpiry(HybridStore& store, std::string_view node_id, const NodeTokenTimes& times) {
  if (!store.HasPostgreSQL()) return Ok();
  auto c = HybridStore::DBContext();
  auto r = store.DB()->Exec(c.ctx,
                            "UPDATE nodes SET node_token_issued_at = $2, node_token_expires_at = $3, "
                            "node_token_grace_until = $4 WHERE id = $1",
                            {std::string(node_id), NullWhenZero(times.issued_at), NullWhenZero(times.expires_at),
                             NullWhenZero(times.grace_until)});
  c.cancel();
  // Also after a failure: the row may have been written all the same.
  ForgetNodeTokenTimes(store, node_id);
  if (!r) return Fail(Wrap(r.error(), "update node token expiry"));
  return Ok();
}

void ForgetNodeTokenTimes(HybridStore& store, std::string_view node_id) {
  if (store.HasPostgreSQL()) NodeTokenTimesOf(store).Forget(node_id);
}

Result<NodeTokenTimes> GetNodeTokenExpiry(HybridStore& store, std::string_view node_id) {
  NodeTokenTimes out;
  if (!store.HasPostgreSQL()) return out;
  // Every heartbeat asks: a copy serves while every change is heard.
  auto& copies = NodeTokenTimesOf(store);
  std::string id(node_id);
  const bool heard = store.RowChangesHeard();
  if (heard) {
    if (auto kept = copies.Find(id)) return *kept;
  }
  uint64_t gen = copies.Generation();
  auto c = HybridStore::DBContext();
  auto rows = store.DB()->Exec(
      c.ctx, "SELECT node_token_issued_at, node_token_expires_at, node_token_grace_until FROM nodes WHERE id = $1",
      {id});
  c.cancel();
  if (!rows) return Fail(Wrap(rows.error(), "read node token expiry"));
  // No row: nothing kept, so a node enrolled later is read then.
  if (rows->Rows() == 0) return out;
  std::optional<Time> issued, expires, grace;
  if (auto st = rows->At(0).ScanAll(&issued, &expires, &grace); !st) {
    return Fail(Wrap(st.error(), "read node token expiry"));
  }
  out.issued_at = issued.value_or(Time());
  out.expires_at = expires.value_or(Time());
  out.grace_until = grace.value_or(Time());
  if (heard) copies.Keep(gen, std::move(id), out);
  return out;
}

}  // namespace velnor::store
