// Install sessions: the rows of `pending_installs` (PostgreSQL only).
#include "store/hybrid_store.h"
#include "store/parts/nodes_ops.h"

namespace velnor::store {

namespace {

// Follows an install session through its row in pending_installs: started, ready, then completed,
// or deleted when it fails. The state lies in which time columns are set, and the updates keep the
// first time written. Simple writes go through Exec, while functions that need rows or a row count
// run their own statement. Without PostgreSQL they return this error, except that the list of
// ready installs is then empty.
const Error& ErrInstallsNeedPostgres() {
  static const Error e("pending_installs requires PostgreSQL (pgDB is nil)");
  return e;
}

// The order must match the ScanAll call in ScanInstall, which reads by position.
constexpr std::string_view kInstallColumns =
    "session_id, hostname, started_at, ready_at, completed_at, failed_at, failure_reason, node_id, created_via";

Result<types::PendingInstall> ScanInstall(RowSource& row) {
  types::PendingInstall p;
  // These two columns may be NULL, which the result shows as an empty string.
  std::optional<std::string> reason, node_id;
  VELNOR_RETURN_IF_ERROR(row.ScanAll(&p.session_id, &p.hostname, &p.started_at, &p.ready_at, &p.completed_at,
                                     &p.failed_at, &reason, &node_id, &p.created_via));
  p.failure_reason = reason.value_or("");
  p.node_id = node_id.value_or("");
  return p;
}

// Does not report how many rows matched, so marking an unknown session ready or complete still
// returns Ok.
Status Exec(HybridStore& store, std::string_view sql, const SqlArgs& args) {
  if (!store.HasPostgreSQL()) return Fail(ErrInstallsNeedPostgres());
  auto c = HybridStore::DBContext();
  auto r = store.DB()->Exec(c.ctx, sql, args);
  c.cancel();
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

Status StartInstall(HybridStore& store, std::string_view session_id, std::string_view hostname,
                    std::string_view created_via) {
  if (session_id.empty() || hostname.empty()) return Fail("session_id and hostname are required");
  // Starting the same session again changes only the hostname; created_via and the times already
  // stored stay.
  return Exec(store,
              "INSERT INTO pending_installs (session_id, hostname, created_via) VALUES ($1, $2, $3) "
              "ON CONFLICT (session_id) DO UPDATE SET hostname = EXCLUDED.hostname",
              {std::string(session_id), std::string(hostname), std::string(created_via)});
}

Status MarkInstallReady(HybridStore& store, std::string_view session_id) {
  // A repeated call keeps the first ready time, and a session that has completed or failed is left
  // alone.
  return Exec(store,
              "UPDATE pending_installs SET ready_at = COALESCE(ready_at, NOW()) "
              "WHERE session_id = $1 AND completed_at IS NULL AND failed_at IS NULL",
              {std::string(session_id)});
}

Status MarkInstallComplete(HybridStore& store, std::string_view session_id, std::string_view node_id) {
  // An empty node_id becomes NULL through NULLIF, so the stored one stays; a non-empty one
  // replaces it. The session need not have been marked ready.
  return Exec(store,
              "UPDATE pending_installs SET completed_at = COALESCE(completed_at, NOW()), "
              "node_id = COALESCE(NULLIF($2, ''), node_id) WHERE session_id = $1",
              {std::string(session_id), std::string(node_id)});
}

Status MarkInstallFailed(HybridStore& store, std::string_view session_id) {
  if (!store.HasPostgreSQL()) return Fail(ErrInstallsNeedPostgres());
  auto c = HybridStore::DBContext();
  // Failure removes the row rather than filling failed_at, so a second call, or GetInstall
  // afterwards, gets ErrPendingInstallNotFound.
  auto r = store.DB()->Exec(c.ctx, "DELETE FROM pending_installs WHERE session_id = $1", {std::string(session_id)});
  c.cancel();
  if (!r) return Fail(Wrap(r.error(), "delete pending_install"));
  if (r->RowsAffected() == 0) return Fail(types::ErrPendingInstallNotFound);
  return Ok();
}

Result<types::PendingInstall> GetInstall(HybridStore& store, std::string_view session_id) {
  if (!store.HasPostgreSQL()) return Fail(ErrInstallsNeedPostgres());
  auto c = HybridStore::DBContext();
  auto r = store.DB()->Exec(c.ctx, "SELECT " + std::string(kInstallColumns) + " FROM pending_installs WHERE session_id = $1",
                            {std::string(session_id)});
  c.cancel();
  if (!r) return Fail(Wrap(r.error(), "scan install"));
  if (r->Rows() == 0) return Fail(types::ErrPendingInstallNotFound);
  auto row = r->At(0);
  auto p = ScanInstall(row);
  if (!p) return Fail(Wrap(p.error(), "scan install"));
  return p;
}

Result<std::vector<types::PendingInstall>> ListReadyInstalls(HybridStore& store) {
  std::vector<types::PendingInstall> out;
  if (!store.HasPostgreSQL()) return out;
  auto c = HybridStore::DBContext();
  // Sessions still waiting for completion, the one that has been ready longest first.
  auto r = store.DB()->Exec(c.ctx, "SELECT " + std::string(kInstallColumns) +
                                       " FROM pending_installs WHERE ready_at IS NOT NULL AND completed_at IS NULL "
                                       "AND failed_at IS NULL ORDER BY ready_at ASC");
  c.cancel();
  if (!r) return Fail(Wrap(r.error(), "query ready installs"));
  for (auto row : *r) {
    // One row that cannot be read fails the whole list; no partial result is returned.
    VELNOR_ASSIGN_OR_RETURN(auto p, ScanInstall(row));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace velnor::store
