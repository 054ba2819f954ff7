// What the agent protocol's wiring needs of areas built elsewhere: setup
// keys and API tokens (node tokens are API tokens), and the node
// operations of the policy, exit-route and node-administration areas that
// enrolment calls. agent_store_services.h implements them over the store.
// Every implementation is safe to call from many threads at once and never
// calls back into the API object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/node.h"
#include "types/users.h"

namespace velnor::api {

class AgentCredentials {
 public:
  virtual ~AgentCredentials() = default;
  // Stores an API token (digest only) and revokes every earlier live token
  // of the same node-token name in the same write. Errors: the store's.
  virtual Status CreateAPIToken(std::string_view name, std::string_view secret, const std::vector<std::string>& scopes,
                                Time expires_at, std::string_view created_by) = 0;
  // The usable setup key whose secret this is; counts no use.
  virtual std::optional<types::SetupKey> LookupValidSetupKey(std::string_view secret) = 0;
  // The setup key by id, usable or not.
  virtual std::optional<types::SetupKey> GetSetupKey(std::string_view id) = 0;
  // The two lookups above telling a miss (nullopt) from a store that could
  // not be read (an error marked types::ErrStoreUnavailable). A store that
  // cannot fail keeps these defaults.
  virtual Result<std::optional<types::SetupKey>> CheckSetupKeySecret(std::string_view secret) {
    return LookupValidSetupKey(secret);
  }
  virtual Result<std::optional<types::SetupKey>> CheckSetupKey(std::string_view id) { return GetSetupKey(id); }
  // Counts one use of a usable key (exactly one of racing last uses
  // passes); nullopt when it is gone, revoked, expired or used up.
  virtual std::optional<types::SetupKey> MarkSetupKeyUsed(std::string_view id) = 0;
  // The CA rotation sequence of the node's newest live node token.
  virtual std::optional<int64_t> GetNodeTokenMintSeq(std::string_view node_id) = 0;
};

class AgentNodeOps {
 public:
  virtual ~AgentNodeOps() = default;
  // Puts a peer into the group "All".
  virtual Status AddPeerToAllGroup(std::string_view node_id) = 0;
  virtual Status AddPeerToGroups(std::string_view node_id, const std::vector<std::string>& group_ids) = 0;
  // The node after its default exit route was applied to it; nullopt when
  // there is no such node.
  virtual std::optional<types::Node> RefreshNodeExitRouteAssignment(std::string_view node_id, bool allow_auto) = 0;
  // Deletes the node with its endpoints and node tokens; true when it
  // existed and is gone.
  virtual bool DeleteNode(std::string_view node_id) = 0;
};

}  // namespace velnor::api
