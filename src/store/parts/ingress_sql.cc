/*
 * Runs the SQL of one operation on PostgreSQL or SQLite through a single Conn. Run and RunTx open
 * the deadline, pick PostgreSQL when the store has it or else lock the SQLite store, and pass fn a
 * Conn. Conn::Exec and Conn::Query forward to whichever handle that Conn was built with. Listeners
 * are notified last, only when fn succeeded and set changed, and in RunTx only after the commit.
 */
#include "store/parts/ingress_sql.h"

#include "store/pg_pool.h"
#include "store/sqlite_db.h"

namespace velnor::store::ingress_sql {
namespace {

// Releases the deadline's timer on every way out.
struct CancelOnExit {
  CancelableContext& c;
  ~CancelOnExit() {
    if (c.cancel) c.cancel();
  }
};

}  // namespace

Result<int64_t> Conn::Exec(std::string_view sql, const SqlArgs& args) {
  if (pg_ != nullptr) {
    VELNOR_ASSIGN_OR_RETURN(PgResult r, pg_->Exec(ctx_, sql, args));
    return r.RowsAffected();
  }
  // Each constructor sets one of the three pointers, so without pg_ and tx_ the Conn must hold
  // db_.
  Result<ExecResult> r = tx_ != nullptr ? tx_->Exec(ctx_, sql, args) : db_->Exec(ctx_, sql, args);
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Status Conn::Query(std::string_view sql, const SqlArgs& args, const RowFn& each,
                   const std::function<void(size_t)>& count) {
  if (pg_ != nullptr) {
    VELNOR_ASSIGN_OR_RETURN(PgResult r, pg_->Exec(ctx_, sql, args));
    if (count) count(static_cast<size_t>(r.Rows()));
    for (PgResult::Row row : r) VELNOR_RETURN_IF_ERROR(each(row));
    return Ok();
  }
  Result<std::vector<SQLRow>> rows = tx_ != nullptr ? tx_->Query(ctx_, sql, args) : db_->Query(ctx_, sql, args);
  if (!rows) return Fail(rows.error());
  if (count) count(rows->size());
  // The whole result has already been fetched here, as in the PostgreSQL branch, which is how
  // count can be told the size before the first row.
  for (SQLRow& row : *rows) VELNOR_RETURN_IF_ERROR(each(row));
  return Ok();
}

std::string_view DBNow(const Conn& c) { return c.postgres() ? "NOW()" : "CURRENT_TIMESTAMP"; }

Status Run(HybridStore& store, bool write, const std::function<Status(Conn&, bool& changed)>& fn) {
  CancelableContext c = HybridStore::DBContext();
  CancelOnExit release{c};
  bool changed = false;
  if (store.HasPostgreSQL()) {
    Conn conn(static_cast<PgQuerier*>(store.DB().get()), c.ctx);
    VELNOR_RETURN_IF_ERROR(fn(conn, changed));
    if (changed) store.NotifyLocked();
    return Ok();
  }
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  auto lock = store.LockSQLiteFallback(write);
  Conn conn(db, c.ctx);
  VELNOR_RETURN_IF_ERROR(fn(conn, changed));
  if (changed) store.NotifyLocked();
  return Ok();
}

Status RunTx(HybridStore& store, const std::function<Status(Conn&, bool& changed)>& fn) {
  CancelableContext c = HybridStore::DBContext();
  CancelOnExit release{c};
  bool changed = false;
  if (store.HasPostgreSQL()) {
    VELNOR_ASSIGN_OR_RETURN(PgTx tx, store.DB()->Begin(c.ctx));
    Conn conn(static_cast<PgQuerier*>(&tx), c.ctx);
    // An error from fn is what the caller gets. A failure of the rollback itself is ignored so
    // that it cannot replace that error.
    if (Status st = fn(conn, changed); !st) {
      tx.Rollback(c.ctx).IgnoreError("the operation failed; nothing was changed");
      return st;
    }
    VELNOR_RETURN_IF_ERROR(tx.Commit(c.ctx));
    if (changed) store.NotifyLocked();
    return Ok();
  }
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  auto lock = store.LockSQLiteFallback(true);
  // Declared after the lock, so the transaction object is destroyed before the lock is released.
  VELNOR_ASSIGN_OR_RETURN(SQLiteTx tx, db->Begin(c.ctx));
  Conn conn(&tx, c.ctx);
  if (Status st = fn(conn, changed); !st) {
    tx.Rollback().IgnoreError("the operation failed; nothing was changed");
    return st;
  }
  VELNOR_RETURN_IF_ERROR(tx.Commit());
  if (changed) store.NotifyLocked();
  return Ok();
}

}  // namespace velnor::store::ingress_sql
