// The rows that make memory-mode enrolments durable until the next stored
// snapshot covers them (see nodes_part.h).
#include <algorithm>

#include "base/json.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/snapshot.h"
#include "store/parts/nodes_part.h"
#include "store/sqlite_db.h"
#include "store/sqlite_schema.h"

namespace velnor::store {

// Wraps both a failed query and a row that cannot be decoded, so one test recognises either.
const Error ErrEnrolledNodesUnreadable("enrolled nodes unreadable");

// Stores the whole node as JSON. A failed encode or insert returns before enrolled_upto moves, so
// the mark advances only for a written row.
Status JournalEnrolledNodeLocked(HybridStore& store, const Context& ctx, const types::Node& node) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  VELNOR_ASSIGN_OR_RETURN(std::string data, json::Encode(node));
  VELNOR_ASSIGN_OR_RETURN(ExecResult r,
                          db->Exec(ctx, "INSERT INTO enrolled_nodes (id, data) VALUES ($1, $2)", {node.id, data}));
  store.sqlite_write_ops().fetch_add(1);
  store.MemoryLocked().enrolled_upto = r.last_insert_id;
  return Ok();
}

Status MergeEnrolledNodes(SQLiteDB& db, const Context& ctx, StoreSnapshot& snap) {
  auto rows = db.Query(ctx, "SELECT seq, id, data FROM enrolled_nodes ORDER BY seq");
  if (!rows) {
    // A database without the table has no journalled nodes, so the snapshot stays as it is.
    if (ErrorContainsAny(rows.error(), {"no such table"})) return Ok();
    return Fail(WrapWith(ErrEnrolledNodesUnreadable, "read enrolled nodes: " + rows.error().message()));
  }
  for (const SQLRow& row : *rows) {
    auto seq = row.Int(0);
    auto id = row.Text(1);
    auto data = row.Text(2);
    types::Node node;
    // The first failure wins, and data is decoded only once all three columns have been read.
    Status st = !seq ? Status(Fail(seq.error()))
                : !id ? Status(Fail(id.error()))
                : !data ? Status(Fail(data.error()))
                        : json::Decode(*data, node);
    // A row that cannot be read stops the start: its node was promised.
    if (!st) return Fail(WrapWith(ErrEnrolledNodesUnreadable, "read enrolled nodes: " + st.error().message()));
    // Raised before the duplicate check, so skipped rows count as covered too: a mark of 3 with
    // rows 4 and 5 becomes 5.
    snap.enrolled_upto = std::max(snap.enrolled_upto, *seq);
    // A record already in the snapshot is kept over the journalled one.
    if (snap.nodes.contains(*id)) continue;
    snap.nodes.emplace(std::move(*id), SharedNode(std::move(node)));
  }
  return Ok();
}

// The bound is inclusive: with upto 5, rows 4 and 5 go and row 6 stays. The delete takes effect
// only if the caller's transaction commits.
Status DropEnrolledNodes(SQLiteTx& tx, const Context& ctx, int64_t upto) {
  if (upto <= 0) return Ok();
  if (auto r = tx.Exec(ctx, "DELETE FROM enrolled_nodes WHERE seq <= $1", {upto}); !r) return Fail(r.error());
  return Ok();
}

// Rows replace memory nodes of the same id here, unlike in the merge, where the record already
// present stays. With no rows, enrolled_upto keeps its value.
Status RestoreEnrolledNodesLocked(HybridStore& store, SQLiteDB& db, const Context& ctx) {
  StoreSnapshot snap;
  VELNOR_RETURN_IF_ERROR(MergeEnrolledNodes(db, ctx, snap));
  if (snap.nodes.empty()) return Ok();
  NodesMemory& memory = store.MemoryLocked();
  for (auto& [id, node] : snap.nodes) memory.nodes.insert_or_assign(id, node);
  memory.enrolled_upto = snap.enrolled_upto;
  return Ok();
}

// A missing database or a failed query also answers false.
bool HasEnrolledNodeRows(HybridStore& store) {
  auto db = store.RequireSQLite();
  if (!db) return false;
  auto [ctx, cancel] = HybridStore::DBContext();
  auto row = (*db)->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM enrolled_nodes)");
  cancel();
  if (!row) return false;
  return row->Int(0).value_or(0) != 0;
}

}  // namespace velnor::store
