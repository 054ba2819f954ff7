// Node operations of the store core: the address-safety error that stops
// start-up, the memory-mode node listing the snapshot uses, and the
// memory-mode mesh address sequence.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "types/node.h"

namespace velnor::store {

class HybridStore;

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

}  // namespace velnor::store
