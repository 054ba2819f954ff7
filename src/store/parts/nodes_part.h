// The nodes' part of the store: the memory-mode node map, the "nodes"
// member of the snapshot, the node tables, the address-safety check that
// stops start-up, and the memory-mode node listing and address sequence.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/store_part.h"
#include "types/node.h"

namespace velnor::store {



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

  void WriteJson(json::Writer& w) const { json::Write(w, *p_); }
  Status ReadJson(const json::Value& v) {
    types::Node node = *p_;
    VELNOR_RETURN_IF_ERROR(json::FromValue(v, node));
    p_ = std::make_shared<const types::Node>(std::move(node));
    return Ok();
  }

 private:
  static const std::shared_ptr<const types::Node>& Empty();
  std::shared_ptr<const types::Node> p_;
};

using NodeMap = std::map<std::string, SharedNode>;

// One address problem among a set of nodes.
struct NodeAddressIssue {
  std::string type;   // "duplicate_mesh_ip", "invalid_dns_name", ...
  std::string value;  // the offending value
  std::vector<std::string> node_ids;
};

// The identity of every node-address validation error; test with Is().
extern const Error ErrNodeAddressValidation;
// "node address validation failed: <type> \"<value>\" on nodes a,b" for the
// first issue, or "node address validation failed" for an empty list.
Error NodeAddressValidationError(const std::vector<NodeAddressIssue>& issues);
bool IsNodeAddressValidationError(const Error& err);

// The address issues of nodes, through the node registry's check. Without
// that service only non-empty mesh IPv4 addresses held by more than one
// node are reported ("duplicate_mesh_ip"), so an unsafe snapshot is still
// refused.
std::vector<NodeAddressIssue> NodeAddressIssuesFromMap(HybridStore& store, const NodeMap& nodes);

// Copies of the memory-mode nodes sorted by id, a blank mesh IPv6 address
// derived from the mesh IPv4 address. The caller holds the store lock.
std::vector<types::Node> ListNodesMemoryLocked(HybridStore& store);

// Without PostgreSQL, a node id that is not in the memory map: draws
// NextMemoryID("node") up to 128 times, else fails with "unable to allocate
// unique node id". The caller holds the store lock.
Result<std::string> NextAvailableMemoryNodeIDLocked(HybridStore& store);

// The node registry's DNS-name repair; succeeds when there is none.
Status RepairNodeDNSNames(HybridStore& store);

// Without PostgreSQL, the only sequence is "coordinator_ip_seq": one more
// than the highest mesh address sequence among the memory-mode nodes (1
// with none). Takes the read side of the store lock: the caller must not
// hold it. Other names fail with "sqlite fallback sequence %s is not
// supported".
Result<int64_t> NextMemorySeq(HybridStore& store, std::string_view name);


// The node registry's services.
class NodeRegistryHooks {
 public:
  virtual ~NodeRegistryHooks() = default;
  // The address problems among nodes (duplicate or invalid mesh addresses,
  // DNS names, end-to-end keys); empty when the nodes are safe.
  virtual std::vector<NodeAddressIssue> NodeAddressIssuesFromMap(const NodeMap& nodes) = 0;
  // Re-plans every node's DNS name so that names are valid and unique;
  // called once by NewHybridStore, without the store lock held. Returns the
  // first database error.
  virtual Status RepairNodeDNSNames(HybridStore& store) = 0;
};

struct NodesMemory {
  // Nodes are immutable behind their pointers: change a node by storing a
  // changed copy (nodes[id] = std::move(changed)).
  NodeMap nodes;
};

struct NodesSnapshot {
  NodeMap nodes;
  // Filled under the store lock by a save (pointers only) and turned into
  // `nodes` after it; never encoded.
  std::vector<std::shared_ptr<const types::Node>> copied_nodes;
};
VELNOR_JSON(NodesSnapshot, F("nodes", &NodesSnapshot::nodes));

struct NodesHooks {
  std::shared_ptr<NodeRegistryHooks> nodes;
  // With PostgreSQL: every node with its endpoints (snapshot, readiness).
  std::function<std::vector<types::Node>(HybridStore&)> list_nodes;
};

class NodesPart : public StorePart {
 public:
  using Memory = NodesMemory;
  using Snapshot = NodesSnapshot;
  using Hooks = NodesHooks;
  std::string_view name() const override { return "nodes"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  void CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const override;
  // Builds the node map and gives every node without a mesh IPv6 address
  // the one derived from its IPv4 address (a changed copy).
  void FinishCopy(StoreSnapshot& snap) const override;
  // Refuses nodes with address problems (a node-address validation error).
  Status Validate(HybridStore& store, StoreSnapshot& snap) const override;
  void RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const override;
};

}  // namespace velnor::store
