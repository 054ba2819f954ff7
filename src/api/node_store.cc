#include "api/node_store.h"

#include "store/parts/nodes_integrity.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api {

Result<std::optional<types::Node>> NodeStore::GetNode(std::string_view id) { return store::GetNode(*store_, id); }

Result<std::vector<types::Node>> NodeStore::ListNodes() { return store::ListNodes(*store_); }

Result<types::Node> NodeStore::EnrollWithKind(std::string_view name, std::string_view e2e_public_key,
                                              std::string_view os, std::string_view env, std::string_view kind) {
  return store::EnrollWithKind(*store_, name, e2e_public_key, os, env, kind);
}

Result<types::HeartbeatResult> NodeStore::UpdateHeartbeat(const types::HeartbeatReport& report) {
  return store::UpdateHeartbeat(*store_, report);
}

Result<std::optional<types::Node>> NodeStore::SetNodeKind(std::string_view id, std::string_view kind) {
  return store::SetNodeKind(*store_, id, kind);
}

Result<bool> NodeStore::UpdateHostFingerprint(std::string_view id, std::string_view fingerprint) {
  return store::UpdateHostFingerprint(*store_, id, fingerprint);
}

Result<types::HostFingerprint> NodeStore::GetHostFingerprint(std::string_view id) {
  return store::GetHostFingerprint(*store_, id);
}

Result<types::NodeTokenTimes> NodeStore::GetNodeTokenExpiry(std::string_view id) {
  return store::GetNodeTokenExpiry(*store_, id);
}

Status NodeStore::UpdateNodeTokenExpiry(std::string_view id, const types::NodeTokenTimes& times) {
  return store::UpdateNodeTokenExpiry(*store_, id, times);
}

Result<std::optional<types::Node>> NodeStore::UpdateNodeMetadata(std::string_view id, std::string_view name,
                                                                 std::string_view dns_name) {
  return store::UpdateNodeMetadata(*store_, id, name, dns_name);
}

std::vector<types::NodeAddressIssue> NodeStore::CheckNodeAddressIssues() {
  return store::CheckNodeAddressIssues(store_.get());
}

types::NodeIntegrityReport NodeStore::InspectNodeIntegrity() { return store::InspectNodeIntegrity(store_.get()); }

bool NodeStore::NodeExists(std::string_view node_id) {
  auto node = store::GetNode(*store_, node_id);
  return node && node->has_value();
}

}  // namespace velnor::api
