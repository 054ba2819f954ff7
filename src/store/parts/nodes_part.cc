#include "store/parts/nodes_part.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/snapshot.h"
#include "types/addressing.h"

namespace velnor::store {

const Error ErrNodeAddressValidation("node address validation failed");

const std::shared_ptr<const types::Node>& SharedNode::Empty() {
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
  int64_t highest = 0;
  for (const auto& [id, node] : store.MemoryLocked().nodes) {
    highest = std::max(highest, types::MeshIPSequence(node->mesh_ip));
  }
  return highest + 1;
}

// ------------------------------------------------------------------ part

void NodesPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (store.HasPostgreSQL()) {
    const auto& list = store.hooks().list_nodes;
    if (!list) return;
    for (types::Node& n : list(store)) {
      std::string id = n.id;
      snap.nodes.insert_or_assign(std::move(id), SharedNode(std::move(n)));
    }
    return;
  }
  const NodeMap& nodes = store.MemoryLocked().nodes;
  snap.copied_nodes.reserve(nodes.size());
  for (const auto& [id, node] : nodes) snap.copied_nodes.push_back(node.ptr());
}

void NodesPart::FinishCopy(StoreSnapshot& snap) const {
  // The copy is in id order, so every insert goes at the end.
  for (auto& p : snap.copied_nodes) {
    std::string id = p->id;
    snap.nodes.emplace_hint(snap.nodes.end(), std::move(id), SharedNode(std::move(p)));
  }
  snap.copied_nodes.clear();
  for (auto& [id, node] : snap.nodes) {
    if (!TrimSpace(node->mesh_ipv6).empty()) continue;
    types::Node changed = *node;
    changed.mesh_ipv6 = types::MeshIPv6FromMeshIP(changed.mesh_ip);
    node = SharedNode(std::move(changed));
  }
}

Status NodesPart::Validate(HybridStore& store, StoreSnapshot& snap) const {
  auto issues = NodeAddressIssuesFromMap(store, snap.nodes);
  if (!issues.empty()) return Fail(NodeAddressValidationError(issues));
  return Ok();
}

void NodesPart::RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const {
  if (store.HasPostgreSQL()) return;
  NodeMap nodes;
  for (const auto& [id, node] : snap.nodes) {
    if (!TrimSpace(node->mesh_ipv6).empty()) {
      nodes.emplace(id, node);
      continue;
    }
    types::Node copy = *node;
    copy.mesh_ipv6 = types::MeshIPv6FromMeshIP(copy.mesh_ip);
    nodes.emplace(id, SharedNode(std::move(copy)));
  }
  store.MemoryLocked().nodes = std::move(nodes);
}

}  // namespace velnor::store
