// Node operations of the store core: the address-safety error that stops
// start-up, the memory-mode node listing the snapshot uses, and the
// memory-mode mesh address sequence.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/node.h"

namespace velnor::store {

class HybridStore;

using NodeMap = std::map<std::string, types::Node>;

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

// The node registry's DNS-name repair; succeeds when there is none.
Status RepairNodeDNSNames(HybridStore& store);

// Without PostgreSQL, the only sequence is "coordinator_ip_seq": one more
// than the highest mesh address sequence among the memory-mode nodes (1
// with none). Takes the read side of the store lock: the caller must not
// hold it. Other names fail with "sqlite fallback sequence %s is not
// supported".
Result<int64_t> NextMemorySeq(HybridStore& store, std::string_view name);

}  // namespace velnor::store
