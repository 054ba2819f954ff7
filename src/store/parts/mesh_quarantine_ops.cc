/*
 * Reads and writes the quarantine, delivery and incident rows of the side store, one SQL statement
 * per operation. Writes pass through ExecLocked, which counts them, and reads through QueryLocked;
 * both first require the SQLite database and give the statement its own deadline. Neither helper
 * takes the store lock, so the caller must already hold it. Failures go back to the caller,
 * whereas a single row that cannot be decoded is skipped.
 */
#include "store/parts/mesh_quarantine_ops.h"

#include "store/hybrid_store.h"
#include "store/parts/config_part.h"
#include "store/parts/remote_ssh_part.h"
#include "store/sqlite_db.h"

namespace velnor::store {
namespace {

// The store's 30-second deadline for one statement, ended with it.
class Deadline {
 public:
  // The destructor cancels the context on every return path, so the object must outlive the
  // statement that uses ctx().
  Deadline() : c_(HybridStore::DBContext()) {}
  ~Deadline() { c_.cancel(); }
  const Context& ctx() const { return c_.ctx; }

 private:
  CancelableContext c_;
};

Result<int64_t> ExecLocked(HybridStore& store, std::string_view sql, SqlArgs args) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  Deadline d;
  auto r = db->Exec(d.ctx(), sql, std::move(args));
  // Counted before the result is checked, so a failed statement counts as a write operation too. A
  // missing database returns earlier and is not counted.
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Result<std::vector<SQLRow>> QueryLocked(HybridStore& store, std::string_view sql, SqlArgs args) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  Deadline d;
  // The rows are returned as a finished vector, so ending the deadline on return does not cut off
  // a read still in progress.
  return db->Query(d.ctx(), sql, std::move(args));
}

}  // namespace

Status PersistMeshQuarantineEntryLocked(HybridStore& store, const types::QuarantineEntry& e) {
  // peer_id is the primary key, so a second quarantine of the same peer overwrites its one row,
  // including created_at and expires_at, instead of adding another.
  VELNOR_RETURN_IF_ERROR(ExecLocked(store,
                                    "INSERT INTO mesh_quarantine (peer_id, mesh_ip, reason, source_event, created_at, "
                                    "expires_at) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(peer_id) DO UPDATE SET "
                                    "mesh_ip = excluded.mesh_ip, reason = excluded.reason, source_event = "
                                    "excluded.source_event, created_at = excluded.created_at, expires_at = "
                                    "excluded.expires_at",
                                    {e.peer_id, e.mesh_ip, e.reason, e.source_event, SQLiteTimeText(e.created_at),
                                     SQLiteTimeText(e.expires_at)}));
  return Ok();
}

Status DeleteMeshQuarantineEntryLocked(HybridStore& store, std::string_view peer_id) {
  VELNOR_RETURN_IF_ERROR(
      ExecLocked(store, "DELETE FROM mesh_quarantine WHERE peer_id = $1", {std::string(peer_id)}));
  return Ok();
}

Result<std::vector<types::QuarantineEntry>> LoadPersistedMeshQuarantineLocked(HybridStore& store, Time now) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<SQLRow> rows,
                          QueryLocked(store,
                                      "SELECT peer_id, mesh_ip, reason, source_event, created_at, expires_at FROM "
                                      "mesh_quarantine WHERE expires_at > $1",
                                      {SQLiteTimeText(now)}));
  std::vector<types::QuarantineEntry> out;
  for (const auto& row : rows) {
    auto peer = row.Text(0), ip = row.Text(1), reason = row.Text(2), source = row.Text(3), created = row.Text(4),
         expires = row.Text(5);
    // One undecodable column drops just that row, so the remaining entries can still be loaded.
    if (!peer || !ip || !reason || !source || !created || !expires) continue;
    types::QuarantineEntry e;
    e.peer_id = std::move(*peer);
    e.mesh_ip = std::move(*ip);
    e.reason = std::move(*reason);
    e.source_event = std::move(*source);
    // Text that cannot be parsed becomes the zero time and does not drop the entry.
    e.created_at = ParseSQLiteTimestamp(*created);
    e.expires_at = ParseSQLiteTimestamp(*expires);
    out.push_back(std::move(e));
  }
  return out;
}

Status MarkMeshContainmentDeliveredLocked(HybridStore& store, std::string_view peer_id, Time now) {
  if (peer_id.empty()) return Ok();
  VELNOR_RETURN_IF_ERROR(ExecLocked(store,
                                    "INSERT INTO mesh_containment_deliveries (peer_id, delivered_at) VALUES ($1, $2) "
                                    "ON CONFLICT(peer_id) DO UPDATE SET delivered_at = excluded.delivered_at",
                                    {std::string(peer_id), SQLiteTimeText(now)}));
  return Ok();
}

Result<std::map<std::string, Time>> ListMeshContainmentDeliveriesLocked(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<SQLRow> rows,
                          QueryLocked(store, "SELECT peer_id, delivered_at FROM mesh_containment_deliveries", {}));
  std::map<std::string, Time> out;
  for (const auto& row : rows) {
    auto peer = row.Text(0), at = row.Text(1);
    if (!peer || !at) continue;
    // peer_id is the table's primary key, so no entry here overwrites another.
    out[std::move(*peer)] = ParseSQLiteTimestamp(*at);
  }
  return out;
}

Result<std::vector<std::string>> ListQuarantinedIncidentPeersLocked(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<SQLRow> rows,
      QueryLocked(store, "SELECT DISTINCT peer_id FROM mesh_incidents WHERE status = 'quarantined'", {}));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    auto peer = row.Text(0);
    // peer_id defaults to an empty string in mesh_incidents, and an empty id names no peer that
    // could be contained.
    if (peer && !peer->empty()) out.push_back(std::move(*peer));
  }
  return out;
}

Result<int64_t> ResolveQuarantinedIncidentsLocked(HybridStore& store, std::string_view peer_id) {
  // A peer without quarantined incidents gives 0, not an error. The status condition keeps open,
  // benign and already resolved incidents of the peer as they are.
  return ExecLocked(store, "UPDATE mesh_incidents SET status = 'resolved' WHERE peer_id = $1 AND status = 'quarantined'",
                    {std::string(peer_id)});
}

}  // namespace velnor::store
