// The node registry's consumer interfaces (nodes/store.h) and the API's own
// node lookup over the one store: each method is the store operation of
// the same name (store/parts/nodes_ops.h, nodes_integrity.h).
#pragma once

#include <memory>

#include "api/services.h"
#include "nodes/store.h"
#include "store/hybrid_store.h"

namespace velnor::api {

class NodeStore : public nodes::NodeEnrollmentStore,
                  public nodes::HeartbeatStore,
                  public nodes::NodeAdminStore,
                  public nodes::NodeIntegrityStore,
                  public NodeDirectory {
 public:
  explicit NodeStore(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}

  Result<std::optional<types::Node>> GetNode(std::string_view id) override;
  Result<std::vector<types::Node>> ListNodes() override;
  Result<types::Node> EnrollWithKind(std::string_view name, std::string_view e2e_public_key, std::string_view os,
                                     std::string_view env, std::string_view kind) override;
  Result<types::HeartbeatResult> UpdateHeartbeat(const types::HeartbeatReport& report) override;
  Result<std::optional<types::Node>> SetNodeKind(std::string_view id, std::string_view kind) override;
  Result<bool> UpdateHostFingerprint(std::string_view id, std::string_view fingerprint) override;
  Result<types::HostFingerprint> GetHostFingerprint(std::string_view id) override;
  Result<types::NodeTokenTimes> GetNodeTokenExpiry(std::string_view id) override;
  Status UpdateNodeTokenExpiry(std::string_view id, const types::NodeTokenTimes& times) override;
  Result<std::optional<types::Node>> UpdateNodeMetadata(std::string_view id, std::string_view name,
                                                        std::string_view dns_name) override;
  std::vector<types::NodeAddressIssue> CheckNodeAddressIssues() override;
  types::NodeIntegrityReport InspectNodeIntegrity() override;
  // A failed lookup reads as no node.
  bool NodeExists(std::string_view node_id) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

}  // namespace velnor::api
