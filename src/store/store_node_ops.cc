/*
 * Checks node addresses, lists memory-mode nodes and draws new ids and mesh address numbers from
 * the memory map. Address checks and DNS repair go to the nodes hook when it is set; otherwise a
 * duplicate check or plain success takes its place. Functions ending in Locked rely on the
 * caller's lock, while NextMemorySeq takes it.
 */
#include "store/store_node_ops.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "types/addressing.h"

namespace velnor::store {

const Error ErrNodeAddressValidation("node address validation failed");

const std::shared_ptr<const types::Node>& SharedNode::Empty() {
  // Allocated once and never freed, so static objects can still use the empty node during process
  // exit.
  static const auto* empty = new std::shared_ptr<const types::Node>(std::make_shared<const types::Node>());
  return *empty;
}

Error NodeAddressValidationError(const std::vector<NodeAddressIssue>& issues) {
  if (issues.empty()) return WrapWith(ErrNodeAddressValidation, "node address validation failed");
  const auto& first = issues.front();
  return WrapWith(ErrNodeAddressValidation,
                  fmt::format("node address validation failed: {} {} on nodes {}", first.type, Quote(first.value),
                              Join(first.node_ids, ",")));
}

bool IsNodeAddressValidationError(const Error& err) { return err.Is(ErrNodeAddressValidation); }

std::vector<NodeAddressIssue> NodeAddressIssuesFromMap(HybridStore& store, const NodeMap& nodes) {
  if (store.hooks().nodes) return store.hooks().nodes->NodeAddressIssuesFromMap(nodes);
  std::map<std::string, std::vector<std::string>> by_ip;
  for (const auto& [id, node] : nodes) {
    if (!node->mesh_ip.empty()) by_ip[node->mesh_ip].push_back(id);
  }
  std::vector<NodeAddressIssue> issues;
  for (auto& [ip, ids] : by_ip) {
    if (ids.size() > 1) issues.push_back({"duplicate_mesh_ip", ip, std::move(ids)});
  }
  return issues;
}

std::vector<types::Node> ListNodesMemoryLocked(HybridStore& store) {
  const auto& nodes = store.MemoryLocked().nodes;
  std::vector<types::Node> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) {  // a std::map is already in id order
    out.push_back(*node);
    // The derived address goes into the copy only; the shared node in the map stays unchanged.
    if (TrimSpace(out.back().mesh_ipv6).empty()) out.back().mesh_ipv6 = types::MeshIPv6FromMeshIP(node->mesh_ip);
  }
  return out;
}

Result<std::string> NextAvailableMemoryNodeIDLocked(HybridStore& store) {
  const auto& nodes = store.MemoryLocked().nodes;
  for (int i = 0; i < 128; i++) {
    std::string id = HybridStore::NextMemoryID("node");
    if (!nodes.contains(id)) return id;
  }
  return Fail("unable to allocate unique node id");
}

Status RepairNodeDNSNames(HybridStore& store) {
  if (!store.hooks().nodes) return Ok();
  return store.hooks().nodes->RepairNodeDNSNames(store);
}

Result<int64_t> NextMemorySeq(HybridStore& store, std::string_view name) {
  if (name != "coordinator_ip_seq") return Fail(Errorf("sqlite fallback sequence {} is not supported", name));
  std::shared_lock lock(store.mu());
  // With sequences 3 and 7 in use the result is 8: gaps are not filled. Nothing is reserved, so a
  // second call before a node is stored gives 8 again.
  int64_t highest = 0;
  for (const auto& [id, node] : store.MemoryLocked().nodes) {
    highest = std::max(highest, types::MeshIPSequence(node->mesh_ip));
  }
  return highest + 1;
}

}  // namespace velnor::store
