// The agent wiring's services (agent_services.h) over the store:
//
//   StoreAgentCredentials  setup keys and API tokens
//   StoreAgentNodeOps      group memberships, the default exit route's
//                          refresh, and deletion
//
// Thread-safe.
#pragma once

#include <memory>

#include "api/agent_services.h"
#include "store/hybrid_store.h"

namespace velnor::api {

// Declares the store-backed versions of the two agent service interfaces. Both classes hold
// nothing but a shared pointer to the store, so they keep no state between calls, and objects
// built on the same store see each other's writes.
class StoreAgentCredentials : public AgentCredentials {
 public:
  // The pointer must not be null, since the methods dereference it without a check. Sharing
  // ownership keeps the store alive as long as this object.
  explicit StoreAgentCredentials(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  Status CreateAPIToken(std::string_view name, std::string_view secret, const std::vector<std::string>& scopes,
                        Time expires_at, std::string_view created_by) override;
  std::optional<types::SetupKey> LookupValidSetupKey(std::string_view secret) override;
  std::optional<types::SetupKey> GetSetupKey(std::string_view id) override;
  // This and CheckSetupKey override defaults that cannot report a failure, because this store can
  // fail to be read.
  Result<std::optional<types::SetupKey>> CheckSetupKeySecret(std::string_view secret) override;
  Result<std::optional<types::SetupKey>> CheckSetupKey(std::string_view id) override;
  std::optional<types::SetupKey> MarkSetupKeyUsed(std::string_view id) override;
  std::optional<int64_t> GetNodeTokenMintSeq(std::string_view node_id) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// Works on nodes that are already stored: the caller enrols first and then passes the new node's
// id.
class StoreAgentNodeOps : public AgentNodeOps {
 public:
  explicit StoreAgentNodeOps(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  Status AddPeerToAllGroup(std::string_view node_id) override;
  Status AddPeerToGroups(std::string_view node_id, const std::vector<std::string>& group_ids) override;
  std::optional<types::Node> RefreshNodeExitRouteAssignment(std::string_view node_id, bool allow_auto) override;
  bool DeleteNode(std::string_view node_id) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

}  // namespace velnor::api
