// Node reads, the memory-mode id and address sequence, and the endpoint
// rows of PostgreSQL.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/nodes_internal.h"
#include "store/prepared_statements.h"
#include "store/row_mapping.h"
#include "types/addressing.h"

namespace velnor::store {

// Reads nodes from PostgreSQL or from the in-memory registry, and keeps the bookkeeping that
// memory mode needs to hand out ids, addresses and names. With PostgreSQL, lists read node rows
// and endpoint rows in separate queries and join them by id in ScanNodesWithEndpoints, while a
// single node arrives with its endpoints in one row. In memory mode, readers hold the shared store
// lock and return adjusted copies, leaving the stored records untouched. Functions whose names end
// in Locked take no lock themselves, so their caller must already hold the store's mutex.
types::Node AdjustedNode(const types::Node& stored) {
  types::Node n = NodeWithDerivedMeshIPv6(stored);
  n.kind = types::NormalizeNodeKind(n.kind);
  return n;
}

// Drops empty and repeated endpoints and keeps the first occurrence of each in its place: {"b",
// "", "a", "b"} becomes {"b", "a"}. The result is not sorted.
std::vector<std::string> CleanEndpoints(const std::vector<std::string>& endpoints) {
  std::vector<std::string> out;
  out.reserve(endpoints.size());
  // The views point into the caller's strings, which do not change during the loop, so no endpoint
  // is copied just to be compared.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : endpoints) {
    if (e.empty() || !seen.insert(e).second) continue;
    out.push_back(e);
  }
  return out;
}

// ------------------------------------------------------------ PostgreSQL

std::vector<std::string> LoadNodeEndpointsPG(HybridStore& store, const Context& ctx, std::string_view id) {
  std::vector<std::string> out;
  auto rows = store.DB()->Exec(ctx, "SELECT endpoint FROM node_endpoints WHERE node_id = $1 ORDER BY endpoint",
                               {std::string(id)});
  if (!rows) return out;  // the node is shown without endpoints
  out.reserve(static_cast<size_t>(rows->Rows()));
  for (auto row : *rows) {
    std::string e;
    // One unreadable row costs only that endpoint; the others are still returned.
    if (auto st = row.ScanAll(&e); !st) {
      store.logger().Warn("scan_row_skipped", {{"op", "loadNodeEndpoints"}, {"error", st.error()}});
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A node without endpoints has no entry in the map. A failed query gives an empty map, which the
// caller cannot tell from a table without rows, and unreadable rows are passed over in silence.
std::unordered_map<std::string, std::vector<std::string>> LoadAllNodeEndpointsPG(HybridStore& store,
                                                                                 const Context& ctx) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  auto rows = store.DB()->Exec(ctx, "SELECT node_id, endpoint FROM node_endpoints ORDER BY node_id, endpoint");
  if (!rows) return out;
  for (auto row : *rows) {
    std::string id, e;
    if (auto st = row.ScanAll(&id, &e); !st) continue;
    out[id].push_back(std::move(e));
  }
  return out;
}

namespace {

// A missing node is a success holding an empty optional; an error means that the query or the scan
// failed. Callers have to check both levels.
Result<std::optional<types::Node>> GetNodePG(HybridStore& store, std::string_view id) {
  auto c = HybridStore::DBContext();
  auto rows = store.DB()->Exec(c.ctx, GetNodeWithEndpointsSQL(), {std::string(id)});
  if (!rows) {
    c.cancel();
    return Fail(rows.error());
  }
  if (rows->Rows() == 0) {
    c.cancel();
    return std::optional<types::Node>();
  }
  auto row = rows->At(0);
  std::vector<std::string> endpoints;  // the trailing array column
  // The query returns the node columns followed by one array. ScanNode reads the node through this
  // wrapper and the array goes to endpoints, which is why that vector is moved into the node only
  // after the scan.
  TrailingColumns source(row, {ScanTextArray(&endpoints)});
  auto node = ScanNode(source);
  c.cancel();
  if (!node) return Fail(node.error());
  node->kind = types::NormalizeNodeKind(node->kind);
  node->endpoints = std::move(endpoints);
  return std::optional<types::Node>(std::move(*node));
}

// The endpoints of the nodes ids, in the order the whole list reads them in.
Result<std::unordered_map<std::string, std::vector<std::string>>> EndpointsOfPG(
    PgQuerier& db, const Context& ctx, const std::vector<std::string>& ids) {
  // Unlike LoadAllNodeEndpointsPG, this passes a failed query or row on as an error. It takes any
  // PgQuerier, so a caller inside a transaction can read endpoints from the same snapshot as its
  // nodes.
  VELNOR_ASSIGN_OR_RETURN(PgResult eps, db.Exec(ctx,
                                                 "SELECT node_id, endpoint FROM node_endpoints WHERE node_id = "
                                                 "ANY($1::text[]) ORDER BY node_id, endpoint",
                                                 {ids}));
  std::unordered_map<std::string, std::vector<std::string>> endpoints;
  for (auto row : eps) {
    std::string id, e;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&id, &e));
    endpoints[id].push_back(std::move(e));
  }
  return endpoints;
}

// The nodes of rows, each with its endpoints (taken out of endpoints).
std::vector<types::Node> ScanNodesWithEndpoints(HybridStore& store, PgResult& rows,
                                                std::unordered_map<std::string, std::vector<std::string>>& endpoints) {
  // The result can be shorter than rows, because a row that does not scan is logged and skipped.
  // The endpoint lists are moved out, so the map is used up and cannot serve a second call.
  std::vector<types::Node> out;
  out.reserve(static_cast<size_t>(rows.Rows()));
  for (auto row : rows) {
    auto node = ScanNode(row);
    if (!node) {
      store.logger().Warn("scan_row_skipped", {{"op", "listNodesInternal"}, {"error", node.error()}});
      continue;
    }
    auto it = endpoints.find(node->id);
    if (it != endpoints.end()) node->endpoints = std::move(it->second);
    node->kind = types::NormalizeNodeKind(node->kind);
    out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace

Result<std::vector<types::Node>> ListNodesByIDPG(HybridStore& store, const Context& ctx,
                                                 const std::vector<std::string>& ids) {
  static const std::string kNodes = "SELECT " + std::string(kNodeColumns) + " FROM nodes WHERE id = ANY($1::text[])";
  // The rows come in no set order, and an id repeated in ids still matches its row once. A caller
  // that needs an order has to sort.
  VELNOR_ASSIGN_OR_RETURN(PgResult rows, store.DB()->Exec(ctx, kNodes, {ids}));
  VELNOR_ASSIGN_OR_RETURN(auto endpoints, EndpointsOfPG(*store.DB(), ctx, ids));
  return ScanNodesWithEndpoints(store, rows, endpoints);
}

Status ForEachNodeBatchPG(HybridStore& store, const Context& ctx, int batch,
                          const std::function<void(std::vector<types::Node>&)>& fn) {
  // Each page starts after the last id of the page before. With a batch of 2 and ids a, b, c, the
  // first query gives a, b and the next, for ids above b, gives c; one row is fewer than 2, so the
  // loop ends. With a, b, c, d a third query finds nothing and ends it.
  static const std::string kFirst = "SELECT " + std::string(kNodeColumns) + " FROM nodes ORDER BY id LIMIT $1";
  static const std::string kNext =
      "SELECT " + std::string(kNodeColumns) + " FROM nodes WHERE id > $1 ORDER BY id LIMIT $2";
  VELNOR_ASSIGN_OR_RETURN(PgTx tx, store.DB()->Begin(ctx));
  // The batches see the table as of one moment, as a single read would.
  VELNOR_RETURN_IF_ERROR(tx.Exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
  std::string after;
  for (bool first = true;; first = false) {
    VELNOR_ASSIGN_OR_RETURN(PgResult rows,
                            first ? tx.Exec(ctx, kFirst, {batch}) : tx.Exec(ctx, kNext, {after, batch}));
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(rows.Rows()));
    // The ids come from the raw rows, not from the scanned nodes. A row that fails to scan thus
    // still counts towards a full batch and still moves the position on; otherwise one bad row
    // could end the walk early.
    for (auto row : rows) ids.emplace_back(row.Text(0));
    if (ids.empty()) break;
    VELNOR_ASSIGN_OR_RETURN(auto endpoints, EndpointsOfPG(tx, ctx, ids));
    std::vector<types::Node> nodes = ScanNodesWithEndpoints(store, rows, endpoints);
    // The callback runs while the transaction is open, so slow work in it keeps the snapshot and
    // the connection in use. It may change or move the nodes, since the batch is not used
    // afterwards.
    fn(nodes);
    if (std::ssize(ids) < batch) break;
    after = std::move(ids.back());
  }
  // Nothing was written, so there is nothing to commit. A failure to end the transaction becomes
  // the result, although the callback has by then seen every batch.
  return tx.Rollback(ctx);
}

namespace {

Result<std::vector<types::Node>> ListNodesPG(HybridStore& store) {
  auto c = HybridStore::DBContext();
  auto rows = ExecSlot(*store.DB(), c.ctx, store.stmts().list_nodes, ListNodesSQL(), {});
  if (!rows) {
    c.cancel();
    return Fail(rows.error());
  }
  std::unordered_map<std::string, std::vector<std::string>> endpoints;
  // Reads the whole endpoint table at once, and only if there are nodes to attach it to. If that
  // read fails, the nodes are still listed, without endpoints.
  if (rows->Rows() > 0) endpoints = LoadAllNodeEndpointsPG(store, c.ctx);
  auto out = ScanNodesWithEndpoints(store, *rows, endpoints);
  c.cancel();
  return out;
}

}  // namespace

// ------------------------------------------------------------------ reads

Result<std::optional<types::Node>> GetNode(HybridStore& store, std::string_view id) {
  if (store.HasPostgreSQL()) return GetNodePG(store, id);
  StoreReadLock lock(store.mu());
  const NodeMap& nodes = store.MemoryLocked().nodes;
  auto it = nodes.find(std::string(id));
  if (it == nodes.end()) return std::optional<types::Node>();
  return std::optional<types::Node>(AdjustedNode(*it->second));
}

Result<std::vector<types::Node>> ListNodes(HybridStore& store) {
  if (store.HasPostgreSQL()) return ListNodesPG(store);
  StoreReadLock lock(store.mu());
  return ListNodesMemoryLocked(store);
}

Result<std::vector<types::Node>> ListNodesByID(HybridStore& store, const std::vector<std::string>& ids) {
  std::vector<types::Node> out;
  // No ids means no query and no lock.
  if (ids.empty()) return out;
  if (store.HasPostgreSQL()) {
    auto c = HybridStore::DBContext();
    auto read = ListNodesByIDPG(store, c.ctx, ids);
    c.cancel();
    VELNOR_RETURN_IF_ERROR(read);
    out = std::move(*read);
  } else {
    StoreReadLock lock(store.mu());
    const NodeMap& nodes = store.MemoryLocked().nodes;
    // The set drops repeated ids, as the SQL match does, so {"b", "a", "b"} gives a and b once
    // each in both modes. Unknown ids are left out without an error.
    for (const auto& id : std::set<std::string>(ids.begin(), ids.end())) {
      if (auto it = nodes.find(id); it != nodes.end()) out.push_back(AdjustedNode(*it->second));
    }
  }
  // Sorting here gives byte order by id whatever the database's collation, so both modes return
  // the same order.
  std::sort(out.begin(), out.end(), [](const types::Node& a, const types::Node& b) { return a.id < b.id; });
  return out;
}

Result<std::vector<types::Node>> ListExitNodes(HybridStore& store) {
  if (!store.HasPostgreSQL()) {
    StoreReadLock lock(store.mu());
    std::vector<types::Node> out;
    for (const auto& [id, node] : store.MemoryLocked().nodes) {
      if (node->is_exit_node) out.push_back(AdjustedNode(*node));
    }
    return out;
  }
  auto c = HybridStore::DBContext();
  // The macros below can return early, so the context is cancelled by a destructor on every way
  // out.
  struct Cancel {
    CancelableContext& c;
    ~Cancel() { c.cancel(); }
  } cancel{c};
  static const std::string kExits = "SELECT " + std::string(kNodeColumns) + " FROM nodes WHERE is_exit_node";
  VELNOR_ASSIGN_OR_RETURN(PgResult rows, store.DB()->Exec(c.ctx, kExits));
  std::vector<std::string> ids;
  // Relies on id being the first of kNodeColumns, as the batch reader does.
  for (auto row : rows) ids.emplace_back(row.Text(0));
  // Few nodes are exits.
  VELNOR_ASSIGN_OR_RETURN(auto endpoints, EndpointsOfPG(*store.DB(), c.ctx, ids));
  auto out = ScanNodesWithEndpoints(store, rows, endpoints);
  std::sort(out.begin(), out.end(), [](const types::Node& a, const types::Node& b) { return a.id < b.id; });
  return out;
}

std::vector<types::Node> ListNodesMemoryLocked(HybridStore& store) {
  const NodeMap& nodes = store.MemoryLocked().nodes;
  std::vector<types::Node> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) out.push_back(AdjustedNode(*node));  // a std::map is in id order
  return out;
}

// Gives up after 128 generated ids that are all taken. The id is not reserved, so the caller must
// insert the node before it lets go of the lock.
Result<std::string> NextAvailableMemoryNodeIDLocked(HybridStore& store) {
  const NodeMap& nodes = store.MemoryLocked().nodes;
  for (int i = 0; i < 128; i++) {
    std::string id = HybridStore::NextMemoryID("node");
    if (!nodes.contains(id)) return id;
  }
  return Fail(ErrNodeIDExhausted);
}

// An empty registry gives 0, which makes the first address sequence 1.
int64_t HighestMeshSequenceLocked(HybridStore& store) {
  int64_t highest = 0;
  for (const auto& [id, node] : store.MemoryLocked().nodes) {
    highest = std::max(highest, SequenceFromIP(node->mesh_ip));
  }
  return highest;
}

// The index counts as current only if it was built, no change has been recorded since its stamp,
// and the number of nodes is the same.
bool AllocationIndexCurrentLocked(HybridStore& store) {
  const NodesMemory& m = store.MemoryLocked();
  return m.allocation.built && m.allocation.stamp == store.snapshot_book().changes.load() &&
         m.allocation.size == m.nodes.size();
}

// Marks the index as matching the registry without looking at its contents. Call it only after the
// index has been brought in line with the change, or later allocations will work from stale names
// and keys.
void KeepAllocationIndexLocked(HybridStore& store) {
  NodesMemory& m = store.MemoryLocked();
  m.allocation.stamp = store.snapshot_book().changes.load();
  m.allocation.size = m.nodes.size();
}

// Returns a reference into the store's memory, rebuilding the index first if it is out of date.
// The rebuild writes to that memory, so a shared lock is not enough, and the reference is good
// only while the lock is held.
NodeAllocationIndex& AllocationIndexLocked(HybridStore& store) {
  NodesMemory& m = store.MemoryLocked();
  if (AllocationIndexCurrentLocked(store)) return m.allocation;
  NodeAllocationIndex idx;
  idx.built = true;
  idx.exact = true;
  idx.names.reserve(m.nodes.size() + 1);
  for (const auto& [id, node] : m.nodes) {
    idx.highest_sequence = std::max(idx.highest_sequence, SequenceFromIP(node->mesh_ip));
    auto [canonical, ok] = types::NormalizeStoredPeerDNSName(node->dns_name);
    // A name that does not normalize, or two nodes whose names normalize alike, means the set no
    // longer stands for one name per node. The index is then flagged as not exact.
    if (!ok || !idx.names.insert(std::move(canonical)).second) idx.exact = false;
    // Keys are counted, not just listed, so that one of two nodes sharing a key can go and the key
    // still shows as used. Blank keys are left out.
    if (std::string_view key = TrimSpace(node->e2e_public_key); !key.empty()) idx.keys[std::string(key)]++;
  }
  m.allocation = std::move(idx);
  // The move above replaced the stamp and size as well, so they have to be set after it.
  KeepAllocationIndexLocked(store);
  return m.allocation;
}

// Returns one more than the highest sequence in use: 8 if the highest is 7. Nothing is reserved,
// so two calls without an insert between them return the same number.
Result<int64_t> NextMemorySeq(HybridStore& store, std::string_view name) {
  if (name != "coordinator_ip_seq") return Fail(Errorf("sqlite fallback sequence {} is not supported", name));
  StoreReadLock lock(store.mu());
  return HighestMeshSequenceLocked(store) + 1;
}

}  // namespace velnor::store
