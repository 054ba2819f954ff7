/*
 * Runs the SQL behind relays, their peer activity, agent assignments, command queues,
 * pending-delete marks and tokens. An operation typically opens an SqlCall, checks that a database
 * is available, runs its statements and, after a change that others should see, calls Notify.
 * Changes that belong together run between Begin and Commit, with Notify after the commit.
 * Commands and delete marks fall back to maps in the store's memory, guarded by store.mu(), when
 * the database step fails, and their readers combine both places. Relay lookups keep an outage,
 * which is an error, apart from a missing row, which is an empty optional.
 */
#include "store/parts/relays_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/encoding.h"
#include "core/crypto.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/sql_call.h"
#include "store/parts/store_outage.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "types/store_error.h"

namespace velnor::store {
namespace {

// The cause reported when SqlCall finds no usable database. Lookups wrap it in StoreUnavailable at
// once; InsertRelay returns it bare because CreateRelay marks the errors of all its exits in one
// place.
const Error kRelayDBUnavailable("database is unavailable");

// Built once, on first use, and valid until the program ends. The column list must keep the order
// in which ScanRelay reads a row.
const std::string& RelaySelect() {
  static const std::string s = fmt::format("SELECT {} FROM relays", kRelayColumns);
  return s;
}

const std::string& RelayByID() {
  static const std::string s = fmt::format("SELECT {} FROM relays WHERE id = $1", kRelayColumns);
  return s;
}

// A database that could not be reached fails a lookup; every other
// failure (no row, no relay tables, a row that does not map) is not found.
template <typename T>
Result<std::optional<T>> NotFoundUnlessOutage(const Error& err) {
  // Callers therefore have three outcomes to tell apart: an error for an outage, an empty optional
  // for no usable row, and a value. A missing id gives the second, a lost connection the first.
  if (IsStoreOutage(err)) return Fail(types::StoreUnavailable(err));
  return std::optional<T>();
}

// Takes the runner from the caller, so the same code serves a plain read, an UPDATE with RETURNING
// and a statement inside an open transaction.
Result<std::optional<types::Relay>> QueryOneRelay(SqlRunner run, const Context& ctx, std::string_view sql,
                                                  const SqlArgs& args) {
  // Filled only after the row has been scanned in full, so a failed scan leaves no half-read relay
  // behind.
  std::optional<types::Relay> out;
  Status st = run.QueryRow(ctx, sql, args, [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::Relay r, ScanRelay(row));
    out = std::move(r);
    return Ok();
  });
  if (!st) return NotFoundUnlessOutage<types::Relay>(st.error());
  return out;
}

// An UPDATE of some columns of one relay that returns the whole row: the
// columns it does not name keep what another writer put there meanwhile.
Result<std::optional<types::Relay>> UpdateRelayColumns(HybridStore& store, std::string_view set, SqlArgs args,
                                                       bool notify) {
  // The set text goes into the SQL as it is and must be constant text from the code; values belong
  // in args. There $1 is the relay id, and the placeholders in set count from $2.
  SqlCall call(store, true);
  if (!call.available()) return Fail(types::StoreUnavailable(kRelayDBUnavailable));
  std::string sql = fmt::format("UPDATE relays SET {} WHERE id = $1 RETURNING {}", set, kRelayColumns);
  auto out = QueryOneRelay(call.run(), call.ctx(), sql, args);
  // An unknown id returns no row, and then nothing changed that is worth a notification.
  if (out && *out && notify) call.Notify();
  return out;
}

// Drops the affected-row count for callers that only need to know whether the statement ran.
Status Done(const Result<int64_t>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Database texts of a list of times, for a timestamptz[] parameter.
std::vector<std::string> TimeTexts(const std::vector<Time>& ts) {
  // Each time is converted to UTC first, so the texts do not depend on the zone a value carries.
  std::vector<std::string> out;
  out.reserve(ts.size());
  for (const Time& t : ts) out.push_back(t.UTC().FormatRFC3339Nano());
  return out;
}

// The same for a bigint[] parameter: one decimal text for each number, in the order given.
std::vector<std::string> IntTexts(const std::vector<int64_t>& vs) {
  std::vector<std::string> out;
  out.reserve(vs.size());
  for (int64_t v : vs) out.push_back(std::to_string(v));
  return out;
}

// One heartbeat's peer activity in one statement, through run (the
// heartbeat's transaction): a peer reported twice counts as two upserts in
// a row (the first first_seen, the last figures).
Status UpsertPeerActivity(SqlRunner run, const Context& ctx, std::string_view relay_id,
                          const std::vector<types::RelayPeerActivity>& entries) {
  // The vectors are columns of one table: position i in each belongs to the same peer. They must
  // stay equally long, since unnest pads a shorter array with NULL. Duplicates are merged here
  // because PostgreSQL rejects an ON CONFLICT DO UPDATE that touches one row twice in a statement.
  std::map<std::string, size_t> index;
  std::vector<std::string> peers;
  std::vector<Time> first, last;
  std::vector<int64_t> connects, in, out, latency;
  for (const auto& e : entries) {
    // The size before the push is the position the new peer is about to take: the third distinct
    // peer is stored under 2. For a known peer the map keeps its old position.
    auto [it, fresh] = index.try_emplace(e.peer_node_id, peers.size());
    if (fresh) {
      peers.push_back(e.peer_node_id);
      first.push_back(e.first_seen);
      last.push_back(e.last_seen);
      connects.push_back(e.total_connects);
      in.push_back(e.bytes_in);
      out.push_back(e.bytes_out);
      latency.push_back(e.last_latency_ms);
      continue;
    }
    size_t i = it->second;
    // The first entry's first_seen stays. A peer reported with 10 and then 25 bytes in ends as one
    // entry with 25, since the figures are totals that replace each other and are not added up.
    last[i] = e.last_seen;
    connects[i] = e.total_connects;
    in[i] = e.bytes_in;
    out[i] = e.bytes_out;
    latency[i] = e.last_latency_ms;
  }
  // first_seen is missing from the SET list on purpose of the merge: a stored row keeps its first
  // value through later heartbeats. IS DISTINCT FROM also compares NULLs, where a plain <> would
  // yield NULL and skip the update.
  static constexpr std::string_view kUpsert =
      "INSERT INTO relay_peer_activity (relay_id, peer_node_id, first_seen, last_seen, total_connects, bytes_in, "
      "bytes_out, last_latency_ms) "
      "SELECT $1::text, p, f, l, c, i, o, m FROM unnest($2::text[], $3::timestamptz[], $4::timestamptz[], $5::bigint[], "
      "$6::bigint[], $7::bigint[], $8::bigint[]) AS u(p, f, l, c, i, o, m) "
      "ON CONFLICT (relay_id, peer_node_id) DO UPDATE SET last_seen = EXCLUDED.last_seen, "
      "total_connects = EXCLUDED.total_connects, bytes_in = EXCLUDED.bytes_in, bytes_out = EXCLUDED.bytes_out, "
      "last_latency_ms = EXCLUDED.last_latency_ms "
      // A peer whose figures did not move keeps its row: no new row version,
      // no index entry, no WAL.
      "WHERE (relay_peer_activity.last_seen, relay_peer_activity.total_connects, relay_peer_activity.bytes_in, "
      "relay_peer_activity.bytes_out, relay_peer_activity.last_latency_ms) IS DISTINCT FROM "
      "(EXCLUDED.last_seen, EXCLUDED.total_connects, EXCLUDED.bytes_in, EXCLUDED.bytes_out, "
      "EXCLUDED.last_latency_ms)";
  // The order follows $1 to $8. Times and numbers travel as text arrays, which the casts in the
  // statement turn back into their types.
  return Done(run.Exec(ctx, kUpsert,
                       {std::string(relay_id), std::move(peers), TimeTexts(first), TimeTexts(last),
                        IntTexts(connects), IntTexts(in), IntTexts(out), IntTexts(latency)}));
}

void Warn(HybridStore& store, std::string_view event, std::string_view relay_id, const Error& err) {
  store.logger().Warn(event, {{"relay_id", relay_id}, {"error", err.message()}});
}

// Works on its own copy of the relay, so the id and the timestamps filled in here reach the caller
// only through the returned value.
Result<types::Relay> InsertRelay(HybridStore& store, types::Relay relay, const RelayCreateStep& in_tx) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(kRelayDBUnavailable);
  VELNOR_RETURN_IF_ERROR(call.Begin());
  // An id given by the caller is kept. Otherwise one is drawn through the transaction already
  // open, which is why Begin comes first.
  if (relay.id.empty()) {
    VELNOR_ASSIGN_OR_RETURN(relay.id, store.NextDBID(call.ctx(), call.seq_tx(), "coordinator_relay_seq", "relay"));
  }
  relay.created_at = relay.updated_at = store.clock().Now().UTC();
  // The 21 placeholders, the columns in kRelayColumns and the values below must agree in number
  // and order; a new column needs a change in all three.
  static const std::string kInsert = fmt::format(
      "INSERT INTO relays ({}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20,$21)",
      kRelayColumns);
  VELNOR_RETURN_IF_ERROR(call.run().Exec(
      call.ctx(), kInsert,
      {relay.id, relay.name, relay.public_addr, relay.http_addr, relay.region, relay.last_seen, relay.connections,
       relay.max_connections, relay.datagrams_ps, relay.healthy, relay.version, relay.secret, relay.is_system,
       relay.uptime_sec, relay.bytes_in_total, relay.bytes_out_total, relay.handshakes_total, relay.p95_ms,
       relay.p99_ms, relay.created_at, relay.updated_at}));
  // The extra step runs after the insert, so it can refer to the new relay's row, and before the
  // commit, so its failure keeps the relay from being stored. It needs a PostgreSQL transaction;
  // without one the creation fails instead of leaving the step out.
  if (in_tx) {
    PgQuerier* tx = call.seq_tx();
    if (tx == nullptr) return Fail(kRelayDBUnavailable);
    VELNOR_RETURN_IF_ERROR(in_tx(call.ctx(), *tx, relay.id));
  }
  VELNOR_RETURN_IF_ERROR(call.Commit());
  // Only after the commit, so that whoever reacts to the notification can already read the new
  // row.
  call.Notify();
  return relay;
}

}  // namespace

// ------------------------------------------------------------ relay rows

Result<types::Relay> CreateRelay(HybridStore& store, types::Relay relay, const RelayCreateStep& in_tx) {
  // InsertRelay has many exits with plain errors; marking them here covers each of them once.
  auto created = InsertRelay(store, std::move(relay), in_tx);
  if (!created) return Fail(MarkOutage(created.error()));
  return created;
}

Result<std::optional<types::Relay>> GetRelay(HybridStore& store, std::string_view id) {
  // The second argument tells SqlCall whether the call writes: false for lookups, true for
  // changes.
  SqlCall call(store, false);
  if (!call.available()) return Fail(types::StoreUnavailable(kRelayDBUnavailable));
  return QueryOneRelay(call.run(), call.ctx(), RelayByID(), {std::string(id)});
}

Result<std::vector<types::Relay>> ListRelays(HybridStore& store) {
  SqlCall call(store, false);
  std::vector<types::Relay> out;
  // Without PostgreSQL there are no relay tables, so no relays.
  if (!call.postgres()) return out;
  // The fixed order gives callers the same sequence on each read, whatever order the table yields.
  static const std::string kList = RelaySelect() + " ORDER BY id";
  Status st = call.run().Query(call.ctx(), kList, {}, [&](RowSource& row) -> Status {
    auto r = ScanRelay(row);
    // Returning Ok keeps the query going: one row that does not map is logged and left out, and
    // the remaining relays are still listed.
    if (!r) {
      store.logger().Warn("scan_row_skipped", {{"op", "ListRelays"}, {"error", r.error().message()}});
      return Ok();
    }
    out.push_back(std::move(*r));
    return Ok();
  });
  // A list that could not be read is an outage, never "no relays".
  if (!st) return Fail(types::StoreUnavailable(st.error()));
  return out;
}

Result<std::optional<types::Relay>> UpdateRelay(HybridStore& store, std::string_view id,
                                                const types::RelayHeartbeatRequest& req) {
  // One time serves the whole heartbeat: $14 fills both last_seen and updated_at. The healthy flag
  // is not among the columns written, so a heartbeat does not change it, and no path through this
  // function calls Notify.
  Time now = store.clock().Now().UTC();
  // An empty address keeps the stored one.
  static const std::string kHeartbeat = fmt::format(
      "UPDATE relays SET public_addr = COALESCE(NULLIF($2, ''), public_addr), "
      "http_addr = COALESCE(NULLIF($3, ''), http_addr), "
      "connections = $4, max_connections = $5, datagrams_ps = $6, version = $7, uptime_seconds = $8, "
      "bw_in_total = $9, bw_out_total = $10, handshakes_total = $11, p95_ms = $12, p99_ms = $13, "
      "last_seen = $14, updated_at = $14 WHERE id = $1 RETURNING {}",
      kRelayColumns);
  // The values follow $1 to $14, with the id first for the WHERE clause.
  SqlArgs args{std::string(id), req.public_addr, req.http_addr, req.connections, req.max_conn, req.datagrams_ps,
               req.version, req.uptime_sec, req.bytes_in_total, req.bytes_out_total, req.handshakes_total,
               req.p95_ms, req.p99_ms, now};
  SqlCall call(store, true);
  if (!call.available()) return Fail(types::StoreUnavailable(kRelayDBUnavailable));
  // Without activity there is a single statement, which is atomic by itself and needs no
  // transaction.
  if (req.peer_activities.empty()) return QueryOneRelay(call.run(), call.ctx(), kHeartbeat, args);
  // The row and the activity commit together: one commit per heartbeat.
  if (Status st = call.Begin(); !st) return NotFoundUnlessOutage<types::Relay>(st.error());
  auto updated = QueryOneRelay(call.run(), call.ctx(), kHeartbeat, args);
  // An outage or an unknown relay ends here, before any activity is written for it. Nothing has
  // been committed at this point.
  if (!updated || !*updated) return updated;
  // The heartbeat counts as applied whatever happens to its activity: a
  // failed upsert is undone alone.
  if (auto r = call.run().Exec(call.ctx(), "SAVEPOINT peer_activity"); !r) {
    return NotFoundUnlessOutage<types::Relay>(r.error());
  }
  if (Status st = UpsertPeerActivity(call.run(), call.ctx(), id, req.peer_activities); !st) {
    Warn(store, "relay_peer_activity_store_failed", id, st.error());
    // This makes the transaction usable again with the relay's update still in it. If even the
    // rollback fails, the function returns without committing and the heartbeat is not reported as
    // applied.
    if (auto r = call.run().Exec(call.ctx(), "ROLLBACK TO SAVEPOINT peer_activity"); !r) {
      return NotFoundUnlessOutage<types::Relay>(r.error());
    }
  }
  // The updated relay is returned only once the commit has succeeded; the row read earlier is no
  // proof that it was kept.
  if (Status st = call.Commit(); !st) return NotFoundUnlessOutage<types::Relay>(st.error());
  return updated;
}

Result<std::optional<types::Relay>> UpdateRelayMeta(HybridStore& store, std::string_view id, std::string_view name,
                                                    std::string_view region) {
  // Name and region are both written as given. Unlike the addresses in a heartbeat, an empty text
  // here replaces the stored one.
  return UpdateRelayColumns(store, "name = $2, region = $3, updated_at = $4",
                            {std::string(id), std::string(name), std::string(region), store.clock().Now().UTC()},
                            true);
}

Result<std::optional<types::Relay>> RotateRelaySecret(HybridStore& store, std::string_view id,
                                                      std::string_view secret) {
  // Passes false for notify, so a new secret is stored without waking anyone. The caller gets the
  // changed relay back as the result.
  return UpdateRelayColumns(store, "secret = $2, updated_at = $3",
                            {std::string(id), std::string(secret), store.clock().Now().UTC()}, false);
}

Result<bool> DeleteRelay(HybridStore& store, std::string_view id) {
  SqlCall call(store, true);
  if (!call.available()) return Fail(types::StoreUnavailable(kRelayDBUnavailable));
  SqlRunner run = call.run();
  // No transaction is opened, so the two deletes stand alone. A failure of this one may be passed
  // over because the foreign key of relay_agents removes the assignments together with the relay.
  run.Exec(call.ctx(), "DELETE FROM relay_agents WHERE relay_id = $1", {std::string(id)})
      .IgnoreError("the relay's own delete cascades to its assignments");
  auto n = run.Exec(call.ctx(), "DELETE FROM relays WHERE id = $1", {std::string(id)});
  // Only an outage is an error. Other failures and an unknown id both return false, meaning that
  // no relay was deleted.
  if (!n) {
    if (IsStoreOutage(n.error())) return Fail(types::StoreUnavailable(n.error()));
    return false;
  }
  if (*n < 1) return false;
  call.Notify();
  return true;
}

bool SetRelayHealthy(HybridStore& store, std::string_view id, bool healthy) {
  // True means that this very call changed the flag. An unknown relay, an equal value and a
  // failure all return false.
  SqlCall call(store, true);
  if (!call.available()) return false;
  SqlRunner run = call.run();
  bool stored = false;
  // Reading first spares a write, and a new updated_at, when the flag already has the wanted
  // value.
  Status read = run.QueryRow(call.ctx(), "SELECT healthy FROM relays WHERE id = $1", {std::string(id)},
                             [&](RowSource& row) { return row.ScanAll(&stored); });
  if (!read) {
    // A relay that does not exist is an ordinary answer and is not logged; other read errors are.
    if (!Is(read.error(), ErrNoRows)) Warn(store, "set_relay_healthy_read_failed", id, read.error());
    return false;
  }
  if (stored == healthy) return false;
  // Only when it still differs: of two racing writers one reports the change.
  auto n = run.Exec(call.ctx(), "UPDATE relays SET healthy = $2, updated_at = $3 WHERE id = $1 AND healthy <> $2",
                    {std::string(id), healthy, store.clock().Now().UTC()});
  if (!n) {
    Warn(store, "set_relay_healthy_update_failed", id, n.error());
    return false;
  }
  // Example: two callers both read false and want true. The first update changes one row; the
  // second then finds healthy <> true no longer met, changes none, and returns false without a
  // second notification.
  if (*n < 1) return false;
  call.Notify();
  return true;
}

namespace {

Result<std::vector<types::RelayPeerActivity>> QueryPeerActivity(HybridStore& store, std::string_view relay_id) {
  // The pool handle is held in a local until the query is done, because the runner below gets only
  // the raw pointer. Exactly one of pool and db is set once the check has passed.
  auto pool = store.DB();
  SQLiteDB* db = pool ? nullptr : store.sqlite();
  if (!pool && db == nullptr) return Fail(kRelayDBUnavailable);
  // No store lock: the side store has no such table, and PostgreSQL needs none.
  auto c = HybridStore::DBContext();
  SqlRunner run(pool.get(), db, nullptr);
  std::vector<types::RelayPeerActivity> out;
  VELNOR_RETURN_IF_ERROR(run.Query(
      c.ctx,
      "SELECT peer_node_id, first_seen, last_seen, total_connects, bytes_in, bytes_out, last_latency_ms "
      "FROM relay_peer_activity WHERE relay_id = $1 ORDER BY last_seen DESC",
      {std::string(relay_id)}, [&](RowSource& row) -> Status {
        types::RelayPeerActivity a;
        // The query does not select the relay id, as it is the same for each row, so it comes from
        // the argument.
        a.relay_id = std::string(relay_id);
        // A row that cannot be scanned fails the whole list here, where ListRelays would skip it.
        VELNOR_RETURN_IF_ERROR(row.ScanAll(&a.peer_node_id, &a.first_seen, &a.last_seen, &a.total_connects,
                                           &a.bytes_in, &a.bytes_out, &a.last_latency_ms));
        out.push_back(std::move(a));
        return Ok();
      }));
  c.cancel();
  return out;
}

}  // namespace

Result<std::vector<types::RelayPeerActivity>> ListRelayPeerActivity(HybridStore& store, std::string_view relay_id) {
  auto rows = QueryPeerActivity(store, relay_id);
  // Both the missing database and a failed query come back unmarked from the helper and are marked
  // as an outage here.
  if (!rows) return Fail(MarkOutage(rows.error()));
  return rows;
}

// ---------------------------------------------------------- assignments

bool AddAgentToRelay(HybridStore& store, std::string_view agent_id, std::string_view relay_id) {
  // An agent has at most one assignment, since agent_id is the conflict key. Adding an agent of
  // relay A to relay B moves it to B and restarts created_at, so no removal is needed first.
  SqlCall call(store, true);
  if (!call.available()) return false;
  auto n = call.run().Exec(call.ctx(),
                           "INSERT INTO relay_agents (agent_id, relay_id, created_at) VALUES ($1, $2, $3) "
                           "ON CONFLICT (agent_id) DO UPDATE SET relay_id = EXCLUDED.relay_id, "
                           "created_at = EXCLUDED.created_at",
                           {std::string(agent_id), std::string(relay_id), store.clock().Now().UTC()});
  if (!n) return false;
  call.Notify();
  return true;
}

bool RemoveAgentFromRelay(HybridStore& store, std::string_view agent_id) {
  SqlCall call(store, true);
  if (!call.available()) return false;
  auto n = call.run().Exec(call.ctx(), "DELETE FROM relay_agents WHERE agent_id = $1", {std::string(agent_id)});
  // False covers both a failed delete and an agent that had no assignment; neither changed
  // anything, so neither notifies.
  if (!n || *n < 1) return false;
  call.Notify();
  return true;
}

Result<std::optional<types::Relay>> GetRelayForAgent(HybridStore& store, std::string_view agent_id) {
  SqlCall call(store, false);
  if (!call.available()) return Fail(types::StoreUnavailable(kRelayDBUnavailable));
  // For an agent without an assignment the subquery is NULL, and id = NULL matches no relay, so
  // the result is an empty optional and not an error.
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM relays WHERE id = (SELECT relay_id FROM relay_agents WHERE agent_id = $1)", kRelayColumns);
  return QueryOneRelay(call.run(), call.ctx(), kSQL, {std::string(agent_id)});
}

Result<std::vector<std::string>> ListAgentsOnRelay(HybridStore& store, std::string_view relay_id) {
  SqlCall call(store, false);
  std::vector<std::string> out;
  if (!call.available()) return Fail(types::StoreUnavailable(kRelayDBUnavailable));
  Status st = call.run().Query(call.ctx(), "SELECT agent_id FROM relay_agents WHERE relay_id = $1 ORDER BY agent_id",
                               {std::string(relay_id)}, [&](RowSource& row) -> Status {
                                 std::string id;
                                 if (auto s = row.ScanAll(&id); !s) {
                                   store.logger().Warn("scan_row_skipped",
                                                       {{"op", "ListRelayAgents"}, {"error", s.error().message()}});
                                   // Skips this row only; the agents after it are still collected.
                                   return Ok();
                                 }
                                 out.push_back(std::move(id));
                                 return Ok();
                               });
  if (!st) {
    // Without PostgreSQL there is no assignment table: no nodes.
    if (IsStoreOutage(st.error())) return Fail(types::StoreUnavailable(st.error()));
    // A failure that is not an outage counts as no agents, even if some rows had been read before
    // it.
    return std::vector<std::string>{};
  }
  return out;
}

int64_t MoveAgentsBetweenRelays(HybridStore& store, std::string_view from_relay,
                                const std::vector<std::string>& agent_ids, std::string_view to_relay,
                                std::string_view target_addr) {
  // Moves the agents and queues their redirects in one transaction, so an agent is not reassigned
  // without the command that tells the old relay about it. Returns 0 when nothing was moved, for
  // whatever reason.
  if (agent_ids.empty()) return 0;
  SqlCall call(store, true);
  if (!call.available()) return 0;
  if (!call.Begin()) return 0;
  Time now = store.clock().Now().UTC();
  SqlRunner run = call.run();
  // The ids must be distinct: a repeated one would make ON CONFLICT touch the same row twice,
  // which PostgreSQL rejects, and the whole move would return 0. Whether an agent was on
  // from_relay before is not checked; an agent without an assignment gets one.
  auto moved = run.Exec(call.ctx(),
                        "INSERT INTO relay_agents (agent_id, relay_id, created_at) "
                        "SELECT a, $2::text, $3::timestamptz FROM unnest($1::text[]) AS u(a) "
                        "ON CONFLICT (agent_id) DO UPDATE SET relay_id = EXCLUDED.relay_id, "
                        "created_at = EXCLUDED.created_at",
                        {agent_ids, std::string(to_relay), now});
  if (!moved) return 0;
  // Queue order is id order: the commands go in as the list has them.
  auto queued = run.Exec(call.ctx(),
                         "INSERT INTO relay_commands (relay_id, type, agent_id, target, created_at) "
                         "SELECT $1::text, 'redirect', a, $3::text, $4::timestamptz "
                         "FROM unnest($2::text[]) WITH ORDINALITY AS u(a, n) "
                         "ORDER BY n",
                         {std::string(from_relay), agent_ids, std::string(target_addr), now});
  // The redirects go to the queue of from_relay, with target_addr as their target. If queueing or
  // committing fails, the new assignments are not kept either.
  if (!queued || !call.Commit()) return 0;
  call.Notify();
  // Counts the ids given, which is the number of assignments written because the statement inserts
  // or updates a row for each.
  return static_cast<int64_t>(agent_ids.size());
}

Status EnsureRelayAgentsTable(HybridStore& store) {
  if (!store.HasPostgreSQL()) return Ok();
  // The order matters: each table comes before its index, and the relays table must exist already
  // because all three tables refer to it. IF NOT EXISTS lets the steps run again at each start.
  static constexpr std::string_view kSteps[] = {
      "CREATE TABLE IF NOT EXISTS relay_agents (agent_id TEXT PRIMARY KEY, relay_id TEXT NOT NULL REFERENCES "
      "relays(id) ON DELETE CASCADE, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
      "CREATE INDEX IF NOT EXISTS relay_agents_relay_idx ON relay_agents (relay_id)",
      "CREATE TABLE IF NOT EXISTS relay_commands (id BIGSERIAL PRIMARY KEY, relay_id TEXT NOT NULL REFERENCES "
      "relays(id) ON DELETE CASCADE, type TEXT NOT NULL, agent_id TEXT, target TEXT, created_at TIMESTAMPTZ NOT "
      "NULL DEFAULT NOW())",
      "CREATE INDEX IF NOT EXISTS relay_commands_relay_idx ON relay_commands (relay_id, id)",
      "CREATE TABLE IF NOT EXISTS relay_pending_deletes (relay_id TEXT PRIMARY KEY REFERENCES relays(id) ON DELETE "
      "CASCADE, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
  };
  auto c = HybridStore::DBContext();
  for (std::string_view sql : kSteps) {
    // The statements are sent one by one without a common transaction, so after a failure the
    // earlier ones stay, and a later run continues from there.
    auto r = store.DB()->Exec(c.ctx, sql, {});
    if (!r) return Fail(Wrap(r.error(), "failed to create relay runtime tables"));
  }
  return Ok();
}

Status InitializeRelaySchema(HybridStore& store) { return EnsureRelayAgentsTable(store); }

// ----------------------------------------------- command queue and marks

namespace {

// The database step of a queue or mark operation: PostgreSQL, else the
// side store. Its error, when it ran and failed.
template <typename F>
Status DatabaseStep(HybridStore& store, bool write, const F& f) {
  // A missing database and a failed step both come back as an error, so callers need a single test
  // to choose their memory fallback. The SqlCall ends with this function, before the callers lock
  // store.mu().
  SqlCall call(store, write);
  if (!call.available()) return Fail(kRelayDBUnavailable);
  return f(call);
}

}  // namespace

void AddRelayCommands(HybridStore& store, std::string_view relay_id, const std::vector<types::RelayCommand>& cmds) {
  if (cmds.empty()) return;
  Status st = DatabaseStep(store, true, [&](SqlCall& call) -> Status {
    // The batch is stored whole or not at all, which the fallback relies on. If the second of
    // three commands fails, none is kept in the table and all three go to memory; without the
    // transaction the first would be delivered twice.
    VELNOR_RETURN_IF_ERROR(call.Begin());
    Time now = store.clock().Now().UTC();
    for (const auto& cmd : cmds) {
      VELNOR_RETURN_IF_ERROR(call.run().Exec(
          call.ctx(),
          "INSERT INTO relay_commands (relay_id, type, agent_id, target, created_at) VALUES ($1, $2, $3, $4, $5)",
          {std::string(relay_id), cmd.type, cmd.agent_id, cmd.target, now}));
    }
    VELNOR_RETURN_IF_ERROR(call.Commit());
    call.Notify();
    return Ok();
  });
  if (st) return;
  // Logged only with PostgreSQL; otherwise the commands go to memory silently.
  if (store.HasPostgreSQL()) Warn(store, "relay_command_persist_failed", relay_id, st.error());
  StoreWriteLock lock(store.mu());
  // Creates the queue on first use and appends, so commands from several failed calls keep their
  // order.
  auto& queue = store.MemoryLocked().relay_commands[std::string(relay_id)];
  queue.insert(queue.end(), cmds.begin(), cmds.end());
  // The variant for a caller that already holds the store's lock; the database path has notified
  // through its SqlCall and returned before.
  store.NotifyLocked();
}

void AddRelayCommand(HybridStore& store, std::string_view relay_id, const types::RelayCommand& cmd) {
  AddRelayCommands(store, relay_id, {cmd});
}

std::vector<types::RelayCommand> PopRelayCommands(HybridStore& store, std::string_view relay_id) {
  std::vector<types::RelayCommand> out;
  Status st = DatabaseStep(store, true, [&](SqlCall& call) -> Status {
    // The prefix added here is what the warning below looks for to tell a failed begin from a
    // later failure, so the two texts must change together.
    if (auto b = call.Begin(); !b) return Fail(Wrap(b.error(), "begin"));
    // A pop hands out exactly the rows its own DELETE removed, so of two
    // racing pops each command goes to one; one queued meanwhile waits for
    // the next.
    std::vector<std::pair<int64_t, types::RelayCommand>> rows;
    VELNOR_RETURN_IF_ERROR(call.run().Query(
        call.ctx(),
        "DELETE FROM relay_commands WHERE relay_id = $1 "
        "RETURNING id, type, COALESCE(agent_id, ''), COALESCE(target, '')",
        {std::string(relay_id)}, [&](RowSource& row) -> Status {
          std::pair<int64_t, types::RelayCommand> c;
          VELNOR_RETURN_IF_ERROR(row.ScanAll(&c.first, &c.second.type, &c.second.agent_id, &c.second.target));
          rows.push_back(std::move(c));
          return Ok();
        }));
    VELNOR_RETURN_IF_ERROR(call.Commit());
    // DELETE with RETURNING promises no order, so the queue order is restored by id: rows arriving
    // as 7, 5, 6 are handed out as 5, 6, 7.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Filled only after the commit. Commands whose delete was not committed are still in the
    // table, and handing them out as well would deliver them twice.
    for (auto& [id, c] : rows) out.push_back(std::move(c));
    return Ok();
  });
  if (!st) {
    out.clear();
    if (store.HasPostgreSQL()) {
      Warn(store, st.error().message().starts_with("begin") ? "relay_command_pop_tx_failed"
                                                             : "relay_command_pop_persist_failed",
           relay_id, st.error());
    }
  }
  // Commands queued in memory while the database failed go out too.
  StoreWriteLock lock(store.mu());
  auto& mem = store.MemoryLocked().relay_commands;
  if (auto it = mem.find(relay_id); it != mem.end()) {
    // Memory commands follow those from the database. The queue is erased under the same lock, so
    // another pop cannot take them again.
    out.insert(out.end(), it->second.begin(), it->second.end());
    mem.erase(it);
  }
  return out;
}

void MarkRelayPendingDelete(HybridStore& store, std::string_view relay_id) {
  Status st = DatabaseStep(store, true, [&](SqlCall& call) -> Status {
    // Each dialect has its own way to ignore an existing row. Marking a relay twice succeeds and
    // keeps the first created_at.
    std::string_view sql = call.postgres()
                               ? "INSERT INTO relay_pending_deletes (relay_id, created_at) VALUES ($1, $2) "
                                 "ON CONFLICT (relay_id) DO NOTHING"
                               : "INSERT OR IGNORE INTO relay_pending_deletes (relay_id, created_at) VALUES ($1, $2)";
    return Done(call.run().Exec(call.ctx(), sql, {std::string(relay_id), store.clock().Now().UTC()}));
  });
  // A mark goes to memory only when the database did not take it.
  if (st) return;
  if (store.HasPostgreSQL()) Warn(store, "relay_pending_delete_persist_failed", relay_id, st.error());
  StoreWriteLock lock(store.mu());
  store.MemoryLocked().pending_relay_deletes.insert(std::string(relay_id));
}

void ClearRelayPendingDelete(HybridStore& store, std::string_view relay_id) {
  Status st = DatabaseStep(store, true, [&](SqlCall& call) -> Status {
    return Done(
        call.run().Exec(call.ctx(), "DELETE FROM relay_pending_deletes WHERE relay_id = $1", {std::string(relay_id)}));
  });
  if (!st && store.HasPostgreSQL()) Warn(store, "relay_pending_delete_clear_failed", relay_id, st.error());
  // Runs whether or not the database step succeeded: the mark may have been set in memory during
  // an earlier failure, and deleting the row alone would leave the relay marked.
  StoreWriteLock lock(store.mu());
  auto& marks = store.MemoryLocked().pending_relay_deletes;
  if (auto it = marks.find(relay_id); it != marks.end()) marks.erase(it);
}

bool IsRelayPendingDelete(HybridStore& store, std::string_view relay_id) {
  // Stays false when the lookup fails, so the memory set then decides. EXISTS yields a row for
  // unknown relays too, which keeps "not marked" from looking like an error.
  bool marked = false;
  Status st = DatabaseStep(store, false, [&](SqlCall& call) -> Status {
    return call.run().QueryRow(
        call.ctx(), "SELECT EXISTS (SELECT 1 FROM relay_pending_deletes WHERE relay_id = $1)",
        {std::string(relay_id)}, [&](RowSource& row) { return row.ScanAll(&marked); });
  });
  if (!st && store.HasPostgreSQL()) Warn(store, "relay_pending_delete_lookup_failed", relay_id, st.error());
  if (marked) return true;
  // A mark set in memory while the database failed counts as well.
  StoreReadLock lock(store.mu());
  const auto& marks = store.MemoryLocked().pending_relay_deletes;
  return marks.find(relay_id) != marks.end();
}

int64_t PendingRelayCommandsCount(HybridStore& store) {
  // Adds both places up: 4 rows in the table and 2 commands in memory give 6. Nothing is counted
  // twice, because AddRelayCommands uses memory only for a batch the table did not keep.
  int64_t n = 0;
  Status st = DatabaseStep(store, false, [&](SqlCall& call) -> Status {
    return call.run().QueryRow(call.ctx(), "SELECT COUNT(*) FROM relay_commands", {},
                               [&](RowSource& row) { return row.ScanAll(&n); });
  });
  if (!st) {
    // Drops whatever a failed read may have left, so the sum starts from the memory queues alone.
    n = 0;
    if (store.HasPostgreSQL()) store.logger().Warn("relay_command_count_failed", {{"error", st.error().message()}});
  }
  StoreReadLock lock(store.mu());
  for (const auto& [id, q] : store.MemoryLocked().relay_commands) n += static_cast<int64_t>(q.size());
  return n;
}

// --------------------------------------------------------------- tokens

std::string RelayTokenHash(std::string_view text) { return HexEncode(core::SHA256(text)); }

namespace {

// Shared by the list and the locking lookup; the columns must keep the order ScanRelayToken reads.
const std::string& TokenSelect() {
  static const std::string s = fmt::format("SELECT {} FROM relay_tokens", kRelayTokenColumns);
  return s;
}

SqlArgs TokenRowArgs(const types::RelayToken& t) {
  // A zero time means not consumed yet and is passed as an empty optional instead of a date. The
  // nine values serve the insert and both updates, so their order must match kRelayTokenColumns as
  // well as $1 to $9 there.
  std::optional<Time> consumed_at;
  if (!t.consumed_at.IsZero()) consumed_at = t.consumed_at;
  return {t.id, t.name, t.secret_hash, t.region, t.max_connections, t.expires_at, t.consumed, consumed_at,
          t.created_at};
}

}  // namespace

Result<types::RelayToken> CreateRelayToken(HybridStore& store, std::string_view name, std::string_view token,
                                           Time expires_at, std::string_view region, int64_t max_connections) {
  Time now = store.clock().Now().UTC();
  types::RelayToken t;
  t.id = fmt::format("rtoken-{}", now.UnixNano());
  t.name = std::string(name);
  // Only the hash goes into the row. A token presented later is found by hashing it the same way
  // and comparing secret_hash.
  t.secret_hash = RelayTokenHash(token);
  t.region = std::string(region);
  t.max_connections = max_connections;
  t.expires_at = expires_at;
  t.created_at = now;
  SqlCall call(store, true);
  if (!call.available()) return Fail(kRelayDBUnavailable);
  static const std::string kInsert =
      fmt::format("INSERT INTO relay_tokens ({}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)", kRelayTokenColumns);
  auto n = call.run().Exec(call.ctx(), kInsert, TokenRowArgs(t));
  if (!n) {
    store.logger().Warn("relay_token_create_failed", {{"error", n.error().message()}});
    return Fail(MarkOutage(n.error()));
  }
  store.logger().Info("relay_token_created", {{"token_id", t.id},
                                              {"one_time", true},
                                              {"expires_at", expires_at.FormatRFC3339()},
                                              {"region", t.region},
                                              {"max_connections", t.max_connections}});
  call.Notify();
  // Set last, on the returned value only: the inserted row and the log entry were made without the
  // plain token, so the caller must keep it from here.
  t.secret = std::string(token);
  return t;
}

Result<std::optional<types::RelayToken>> ConsumeRelayToken(HybridStore& store, std::string_view token_hash) {
  Time now = store.clock().Now().UTC();
  SqlCall call(store, true);
  if (!call.available()) return Fail(types::StoreUnavailable(kRelayDBUnavailable));
  {
    // Counted before the transaction begins, so the numbers may be out of date by the time the
    // token is locked. No decision below uses them.
    int64_t total = 0, unconsumed = 0;
    call.run()
        .QueryRow(call.ctx(),
                  "SELECT COUNT(*), COUNT(*) FILTER (WHERE NOT consumed) FROM relay_tokens WHERE secret_hash = $1",
                  {std::string(token_hash)}, [&](RowSource& row) { return row.ScanAll(&total, &unconsumed); })
        .IgnoreError("the counts are for the log only");
    store.logger().Info("relay_token_consume_attempt",
                        {{"total_matching", total}, {"unconsumed", unconsumed}, {"now", now.FormatRFC3339()}});
  }
  if (auto st = call.Begin(); !st) {
    store.logger().Warn("relay_token_consume_tx_begin_failed", {{"error", st.error().message()}});
    return NotFoundUnlessOutage<types::RelayToken>(st.error());
  }
  SqlRunner run = call.run();
  std::optional<types::RelayToken> token;
  // The row lock lets a token be consumed once. Of two callers with the same hash the second waits
  // for the first to commit, then finds consumed = false no longer true and gets no row.
  static const std::string kLock = TokenSelect() + " WHERE secret_hash = $1 AND consumed = false FOR UPDATE";
  Status read = run.QueryRow(call.ctx(), kLock, {std::string(token_hash)}, [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::RelayToken t, ScanRelayToken(row));
    token = std::move(t);
    return Ok();
  });
  // An unknown or already consumed token ends here as well, as an empty optional. Past this point
  // the lookup has succeeded, so token holds a value.
  if (!read) {
    store.logger().Warn("relay_token_consume_lookup_failed", {{"error", read.error().message()}});
    return NotFoundUnlessOutage<types::RelayToken>(read.error());
  }
  // A zero expiry means the token does not expire. The comparison is strict: a token that expires
  // at 12:00:00 still works at exactly 12:00:00. An expired one is left unconsumed.
  if (!token->expires_at.IsZero() && now.After(token->expires_at)) {
    store.logger().Warn("relay_token_expired", {{"token_id", token->id}});
    return std::optional<types::RelayToken>();
  }
  token->consumed = true;
  token->consumed_at = now;
  // Writes the row back in full. The values were read under the lock, so no other writer's change
  // can be overwritten in between.
  static const std::string kUpdate = fmt::format(
      "UPDATE relay_tokens SET name = $2, secret_hash = $3, region = $4, max_connections = $5, expires_at = $6, "
      "consumed = $7, consumed_at = $8, created_at = $9 WHERE id = $1 RETURNING {}",
      kRelayTokenColumns);
  std::optional<types::RelayToken> stored;
  Status upd = run.QueryRow(call.ctx(), kUpdate, TokenRowArgs(*token), [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::RelayToken t, ScanRelayToken(row));
    stored = std::move(t);
    return Ok();
  });
  if (!upd) {
    store.logger().Warn("relay_token_consume_update_failed", {{"error", upd.error().message()}});
    return NotFoundUnlessOutage<types::RelayToken>(upd.error());
  }
  // The token is handed out only after the commit; before it, the row could still fall back to
  // unconsumed.
  if (auto st = call.Commit(); !st) {
    store.logger().Warn("relay_token_consume_commit_failed", {{"error", st.error().message()}});
    return NotFoundUnlessOutage<types::RelayToken>(st.error());
  }
  store.logger().Info("relay_token_consumed", {{"token_id", stored->id}});
  call.Notify();
  return stored;
}

std::vector<types::RelayToken> ListRelayTokens(HybridStore& store) {
  SqlCall call(store, false);
  std::vector<types::RelayToken> out;
  // The return type has no room for an error, so an unavailable database and a failed query both
  // give an empty list, where ListRelays reports an outage.
  if (!call.available()) return out;
  // Newest tokens come first.
  static const std::string kList = TokenSelect() + " ORDER BY created_at DESC";
  Status st = call.run().Query(call.ctx(), kList, {}, [&](RowSource& row) -> Status {
    auto t = ScanRelayToken(row);
    if (!t) {
      store.logger().Warn("scan_row_skipped", {{"op", "ListRelayTokens"}, {"error", t.error().message()}});
      return Ok();
    }
    out.push_back(std::move(*t));
    return Ok();
  });
  if (!st) return {};
  return out;
}

std::optional<types::RelayToken> UpdateRelayToken(HybridStore& store, std::string_view id,
                                                  const types::RelayToken& token) {
  SqlCall call(store, true);
  if (!call.available()) return std::nullopt;
  // The copy lets the id argument win over whatever id the given token carries.
  types::RelayToken t = token;
  t.id = std::string(id);
  // Each column except the id is overwritten, including the hash and the consumed state. Callers
  // should start from a stored token and change what they need, since a field left at its default
  // is written as such.
  static const std::string kUpdate = fmt::format(
      "UPDATE relay_tokens SET name = $2, secret_hash = $3, region = $4, max_connections = $5, expires_at = $6, "
      "consumed = $7, consumed_at = $8, created_at = $9 WHERE id = $1 RETURNING {}",
      kRelayTokenColumns);
  std::optional<types::RelayToken> out;
  Status st = call.run().QueryRow(call.ctx(), kUpdate, TokenRowArgs(t), [&](RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::RelayToken r, ScanRelayToken(row));
    out = std::move(r);
    return Ok();
  });
  // An unknown id returns no row and ends here too, like a failed statement.
  if (!st) return std::nullopt;
  call.Notify();
  return out;
}

bool DeleteRelayToken(HybridStore& store, std::string_view id) {
  SqlCall call(store, true);
  if (!call.available()) return false;
  // Only a failed statement gives false. An id that matches no token still returns true and
  // notifies, whereas DeleteRelay checks the row count.
  if (!call.run().Exec(call.ctx(), "DELETE FROM relay_tokens WHERE id = $1", {std::string(id)})) return false;
  call.Notify();
  return true;
}

}  // namespace velnor::store
