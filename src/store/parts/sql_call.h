// One set of statements for both databases: the operations of the parts
// whose tables live in PostgreSQL when it is configured and in the side
// store's fallback tables otherwise run the same SQL text through these.
//
// A SqlCall is one operation's access: it takes the store lock (nothing
// with PostgreSQL; the read or write side of the store lock without it),
// gives the 30-second deadline and optionally a transaction, rolled back
// unless committed. A SqlRunner runs statements inside that transaction or
// on the handle itself. Neither is thread-safe; each lives on one thread for
// one operation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/hybrid_store.h"
#include "store/pg_pool.h"
#include "store/pg_value.h"
#include "store/sqlite_db.h"

namespace velnor::store {

using SqlRowFn = std::function<Status(RowSource&)>;

class SqlRunner {
 public:
  SqlRunner(PgQuerier* pg, SQLiteDB* db, SQLiteTx* tx) : pg_(pg), db_(db), tx_(tx) {}

  // The rows the statement changed.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const SqlArgs& args = {}) {
    if (pg_ != nullptr) {
      VELNOR_ASSIGN_OR_RETURN(PgResult r, pg_->Exec(ctx, sql, args));
      return r.RowsAffected();
    }
    auto r = tx_ != nullptr ? tx_->Exec(ctx, sql, args) : db_->Exec(ctx, sql, args);
    if (!r) return Fail(r.error());
    return r->rows_affected;
  }

  // Hands each row to fn in order; fn's error ends the walk and is returned.
  Status Query(const Context& ctx, std::string_view sql, const SqlArgs& args, const SqlRowFn& fn) {
    if (pg_ != nullptr) {
      VELNOR_ASSIGN_OR_RETURN(PgResult r, pg_->Exec(ctx, sql, args));
      for (auto row : r) VELNOR_RETURN_IF_ERROR(fn(row));
      return Ok();
    }
    auto rows = tx_ != nullptr ? tx_->Query(ctx, sql, args) : db_->Query(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    for (auto& row : *rows) VELNOR_RETURN_IF_ERROR(fn(row));
    return Ok();
  }

  // The first row through fn; ErrNoRows when there is none.
  Status QueryRow(const Context& ctx, std::string_view sql, const SqlArgs& args, const SqlRowFn& fn) {
    bool seen = false;
    VELNOR_RETURN_IF_ERROR(Query(ctx, sql, args, [&](RowSource& row) -> Status {
      if (seen) return Ok();
      seen = true;
      return fn(row);
    }));
    if (!seen) return Fail(ErrNoRows);
    return Ok();
  }

  PgQuerier* pg() const { return pg_; }

 private:
  PgQuerier* pg_;
  SQLiteDB* db_;
  SQLiteTx* tx_;
};

class SqlCall {
 public:
  SqlCall(HybridStore& s, bool write) : s_(s), lock_(s.LockSQLiteFallback(write)), c_(HybridStore::DBContext()) {
    pool_ = s.DB();
    if (!pool_) db_ = s.sqlite();
  }
  ~SqlCall() {
    pg_tx_.reset();
    sq_tx_.reset();
    c_.cancel();
  }
  SqlCall(const SqlCall&) = delete;
  SqlCall& operator=(const SqlCall&) = delete;

  bool available() const { return pool_ != nullptr || db_ != nullptr; }
  bool postgres() const { return pool_ != nullptr; }
  const Context& ctx() const { return c_.ctx; }
  HybridStore& store() { return s_; }

  Status Begin() {
    if (pool_) {
      VELNOR_ASSIGN_OR_RETURN(PgTx tx, pool_->Begin(c_.ctx));
      pg_tx_.emplace(std::move(tx));
    } else {
      auto tx = db_->Begin(c_.ctx);
      if (!tx) return Fail(tx.error());
      sq_tx_.emplace(std::move(*tx));
    }
    return Ok();
  }
  Status Commit() {
    if (pg_tx_) return pg_tx_->Commit(c_.ctx);
    if (sq_tx_) return sq_tx_->Commit();
    return Ok();
  }
  SqlRunner run() {
    if (pg_tx_) return SqlRunner(&*pg_tx_, nullptr, nullptr);
    if (sq_tx_) return SqlRunner(nullptr, nullptr, &*sq_tx_);
    return SqlRunner(pool_.get(), db_, nullptr);
  }
  // The transaction for the id sequence (PostgreSQL only).
  PgQuerier* seq_tx() { return pg_tx_ ? &*pg_tx_ : nullptr; }
  // The change signal, while the lock is still held.
  void Notify() { s_.NotifyLocked(); }
  // Releases the store lock early (the signal of a notification made
  // before goes out now).
  void Unlock() { lock_.Unlock(); }

 private:
  HybridStore& s_;
  HybridStore::FallbackLock lock_;
  CancelableContext c_;
  std::shared_ptr<PgPool> pool_;
  SQLiteDB* db_ = nullptr;
  std::optional<PgTx> pg_tx_;
  std::optional<SQLiteTx> sq_tx_;
};

// Unique-key collisions by SQLSTATE, or by the side store's own message
// (its errors carry no code).
inline bool IsUniqueViolation(const Error& err) {
  return Is(err, ErrPgUniqueViolation) || err.message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace velnor::store
