// One statement interface over whichever database holds the publishing
// tables: PostgreSQL when configured, else the side store. The publishing
// operations write their statements once, with numbered placeholders, and
// run them through this.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "store/hybrid_store.h"
#include "store/pg_value.h"

namespace velnor::store::ingress_sql {

using RowFn = std::function<Status(RowSource& row)>;

// A connection or transaction of either database. Not thread-safe; lives
// within one operation.
class Conn {
 public:
  Conn(PgQuerier* pg, const Context& ctx) : pg_(pg), ctx_(ctx) {}
  Conn(SQLiteDB* db, const Context& ctx) : db_(db), ctx_(ctx) {}
  Conn(SQLiteTx* tx, const Context& ctx) : tx_(tx), ctx_(ctx) {}

  // Rows affected.
  Result<int64_t> Exec(std::string_view sql, const SqlArgs& args = {});
  // Calls each for every row, stopping at its first error; count, when
  // given, first learns how many rows there are.
  Status Query(std::string_view sql, const SqlArgs& args, const RowFn& each,
               const std::function<void(size_t)>& count = nullptr);
  // The first row through scan; nullopt when there is none.
  template <typename T>
  Result<std::optional<T>> One(std::string_view sql, const SqlArgs& args,
                               const std::function<Result<T>(RowSource&)>& scan) {
    std::optional<T> out;
    VELNOR_RETURN_IF_ERROR(Query(sql, args, [&](RowSource& row) -> Status {
      if (out) return Ok();
      VELNOR_ASSIGN_OR_RETURN(T v, scan(row));
      out = std::move(v);
      return Ok();
    }));
    return out;
  }
  bool postgres() const { return pg_ != nullptr; }
  // The PostgreSQL connection or transaction; null on the side store.
  PgQuerier* pg() const { return pg_; }
  const Context& ctx() const { return ctx_; }

 private:
  PgQuerier* pg_ = nullptr;
  SQLiteDB* db_ = nullptr;
  SQLiteTx* tx_ = nullptr;
  Context ctx_;
};

// Runs fn on the store's database without a transaction, under the
// store lock (write side when write) without PostgreSQL and the 30-second
// deadline; NotifyLocked follows a successful write fn reports (*changed).
Status Run(HybridStore& store, bool write, const std::function<Status(Conn&, bool& changed)>& fn);
// The same in one transaction, committed when fn succeeds.
Status RunTx(HybridStore& store, const std::function<Status(Conn&, bool& changed)>& fn);

// "CURRENT_TIMESTAMP" for the side store, "NOW()" for PostgreSQL.
std::string_view DBNow(const Conn& c);

}  // namespace velnor::store::ingress_sql
