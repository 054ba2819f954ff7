// The nodes' part of the store: the memory-mode node map, the "nodes"
// member of the snapshot, the node tables and the address-safety check that
// stops start-up. The node operations are in nodes_ops.h, the DNS names in
// nodes_dns.h, the address checks in nodes_integrity.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "store/parts/foreign_writes.h"
#include "store/store_part.h"
#include "types/node.h"
#include "types/node_integrity.h"

namespace velnor::json::stream {
struct Ops;
struct Slot;
}  // namespace velnor::json::stream

namespace velnor::store {

class SQLiteTx;

// A node shared between the memory state and the snapshots taken of it. The
// node behind it never changes: a change puts a new SharedNode in the map.
// That keeps a snapshot's copy of 10,000 nodes to copying pointers, so the
// store lock is held for a moment, not for a deep copy. Never null; its JSON
// form is the node's.
class SharedNode {
 public:
  SharedNode() : p_(Empty()) {}
  SharedNode(types::Node node) : p_(std::make_shared<const types::Node>(std::move(node))) {}
  explicit SharedNode(std::shared_ptr<const types::Node> p) : p_(p ? std::move(p) : Empty()) {}

  const types::Node& operator*() const { return *p_; }
  const types::Node* operator->() const { return p_.get(); }
  const std::shared_ptr<const types::Node>& ptr() const { return p_; }

  // The node kept as its JSON form alone, which WriteJson writes as it is:
  // a fifth of the record's size (the persistence loop keeps every node
  // from one save to the next). Its record reads as the empty node;
  // nothing but WriteJson may look at an encoded node.
  static SharedNode Encoded(const types::Node& node);
  bool encoded() const { return encoded_ != nullptr; }

  // Out of line: the node's codec is large, and most sources that see
  // this header never encode a node.
  void WriteJson(json::Writer& w) const;
  Status ReadJson(const json::Value& v);
  // The one-pass decoder's form of ReadJson (base/json_stream.h).
  static const json::stream::Ops& StreamOps();

 private:
  static const std::shared_ptr<const types::Node>& Empty();
  static bool StreamObject(void* self, json::stream::Slot& frame);
  std::shared_ptr<const types::Node> p_;
  std::shared_ptr<const std::string> encoded_;
};

using NodeMap = std::map<std::string, SharedNode>;

using NodeAddressIssue = types::NodeAddressIssue;

// The identity of every node-address validation error; test with Is().
extern const Error ErrNodeAddressValidation;
// "node address validation failed: <type> \"<value>\" on nodes a,b" for the
// first issue, or "node address validation failed" for an empty list.
Error NodeAddressValidationError(const std::vector<NodeAddressIssue>& issues);
bool IsNodeAddressValidationError(const Error& err);

// Enrolment's view of the memory nodes: the DNS names they hold and the
// highest address sequence, so that an enrolment costs the same with any
// number of nodes instead of walking them all. In step with the map while
// `stamp` is the store's change count and `size` the map's size; the node
// operations carry it along with their own changes, and any other change
// (or a map changed without notice) has the next enrolment build it again.
struct NodeAllocationIndex {
  bool built = false;
  bool exact = false;  // every node holds a valid name that no other holds
  uint64_t stamp = 0;
  size_t size = 0;
  int64_t highest_sequence = 0;
  std::unordered_set<std::string> names;  // canonical
  // Nodes per key trimmed of blanks (blank keys left out): enrolments and
  // key claims are refused by one lookup instead of a walk of every node.
  std::unordered_map<std::string, uint32_t> keys;
};

// Node ids by trimmed stored mesh IPv4 address, for the threat path's peer
// lookups in memory mode. A hit is checked against the node map; a miss is
// trusted until the store has changed since the index was built, and then
// rebuilds it once (first node in id order wins).
struct MeshAddressIndex {
  Mutex mu;
  bool built GUARDED_BY(mu) = false;
  uint64_t stamp GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, std::string> ids GUARDED_BY(mu);
};

struct NodesMemory {
  // Nodes are immutable behind their pointers: change a node by storing a
  // changed copy (nodes[id] = std::move(changed)).
  NodeMap nodes;
  // The last row of `enrolled_nodes` whose node is in `nodes` (0: none).
  int64_t enrolled_upto = 0;
  NodeAllocationIndex allocation;
  // Shared by copies of this state; taken after the store lock.
  std::shared_ptr<MeshAddressIndex> mesh_addresses = std::make_shared<MeshAddressIndex>();
};

struct NodesSnapshot {
  NodeMap nodes;
  // Filled under the store lock by a save (pointers only) and turned into
  // `nodes` after it; never encoded.
  std::vector<std::shared_ptr<const types::Node>> copied_nodes;
  // The rows of `enrolled_nodes` this document covers; never encoded.
  int64_t enrolled_upto = 0;
  // Set by the start-up restore: a state the store held is loaded even with
  // address problems (readiness and the integrity view report them), since
  // refusing it would keep the coordinator down with no API to repair it.
  // Never encoded.
  bool accept_address_issues = false;
};
VELNOR_JSON(NodesSnapshot, F("nodes", &NodesSnapshot::nodes));

// The node records heartbeats store, told to the views that keep nodes in
// memory (the peer lists, the access documents, the ingress document), so
// that a heartbeat costs them the one node it changed, not a new read of
// every node. Every heartbeat that records a node publishes it before the
// store's change count moves. A listener runs on the heartbeat's thread,
// possibly under the store lock: it takes only locks of its own that it
// never holds while calling the store, and returns quickly. Thread-safe.
class NodeRecordBus : public std::enable_shared_from_this<NodeRecordBus> {
 public:
  using Listener = std::function<void(const types::Node&)>;
  // Calls fn with every record published until the registration is
  // dropped; fn may still be running when that returns.
  Registration Listen(Listener fn) EXCLUDES(mu_);
  // node as GetNode reads it afterwards, except that with PostgreSQL its
  // endpoints come in the order the heartbeat reported them (a read sorts
  // them).
  void Publish(const types::Node& node) const EXCLUDES(mu_);

 private:
  struct Entry {
    uint64_t id = 0;
    Listener fn;
  };
  mutable Mutex mu_;
  // Replaced, never changed in place: a publish walks its copy unlocked.
  std::shared_ptr<const std::vector<Entry>> listeners_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

// What the node operations need of other areas. Each may be empty (the
// step is then skipped). The store calls them outside every store lock.
struct NodesHooks {
  // Never null unless a caller clears them; copies of the hooks share them.
  std::shared_ptr<NodeRecordBus> node_records = std::make_shared<NodeRecordBus>();
  std::shared_ptr<ForeignWrites> foreign_writes = std::make_shared<ForeignWrites>();
  // Starts, in the background, moving the clients of an exit node that
  // lost its exit-node role to other exit nodes; returns at once.
  std::function<void(HybridStore&, const std::string& node_id)> exit_node_failover;
  // Removes a node from every group (a node that stopped being a peer).
  std::function<Status(HybridStore&, const std::string& node_id)> remove_peer_from_all_groups;
  // Applies the default exit route again.
  std::function<Status(HybridStore&)> reconcile_default_exit_route_policy;
};

// Without PostgreSQL an enrolment is made durable at once by one row of the
// side store's `enrolled_nodes`, not by writing the whole snapshot again
// (whose cost grows with the registry). The next stored snapshot takes the
// node in and drops the row in the same transaction; a start finds the
// nodes of rows left behind.

// Adds node's row and notes it as covered by the memory state. The caller
// holds the write side of the store lock.
extern const Error ErrEnrolledNodesUnreadable;
Status JournalEnrolledNodeLocked(HybridStore& store, const Context& ctx, const types::Node& node)
    REQUIRES(StoreMu(store));

// Adds to snap the nodes of db's rows that it lacks (a node it holds is the
// newer record) and notes the rows as covered. A file without the table has
// none. Errors: ErrEnrolledNodesUnreadable.
Status MergeEnrolledNodes(SQLiteDB& db, const Context& ctx, StoreSnapshot& snap);

// Drops the rows up to upto, inside the transaction that stores the
// snapshot covering them.
Status DropEnrolledNodes(SQLiteTx& tx, const Context& ctx, int64_t upto);

// For a side store without a snapshot row: the nodes of its rows become
// the memory nodes (address problems included, as at every start). The
// caller holds the write side of the store lock.
Status RestoreEnrolledNodesLocked(HybridStore& store, SQLiteDB& db, const Context& ctx) REQUIRES(StoreMu(store));

// True when rows wait for the next stored snapshot (false when the table
// cannot be read). Takes no store lock.
bool HasEnrolledNodeRows(HybridStore& store);

class NodesPart : public StorePart {
 public:
  // With PostgreSQL its members are the database's copy, which a start
  // does not restore (StoreSnapshot::skip_database_members).
  static constexpr bool kSnapshotMembersFromDatabase = true;
  using Memory = NodesMemory;
  using Snapshot = NodesSnapshot;
  using Hooks = NodesHooks;
  std::string_view name() const override { return "nodes"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
  std::span<const SchemaSection> SQLiteSchema() const override;
  void CopyDatabase(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override;
  void MoveDatabaseMembers(StoreSnapshot& from, StoreSnapshot& to) const override;
  void RefreshDatabaseCopy(HybridStore& store, StoreSnapshot& kept, const Context&) const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override
      REQUIRES(StoreMu(store));
  // Builds the node map and gives every node without a mesh IPv6 address
  // the one derived from its IPv4 address (a changed copy).
  void FinishCopy(StoreSnapshot& snap) const override;
  // Refuses nodes with address problems (a node-address validation error)
  // unless the snapshot accepts them.
  Status Validate(HybridStore& store, StoreSnapshot& snap) const override;
  void RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const override REQUIRES(StoreMu(store));
};

}  // namespace velnor::store
