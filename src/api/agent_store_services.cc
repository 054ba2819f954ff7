/*
 * Adapts the store's free functions to the agent wiring's two service interfaces. Each method
 * passes its arguments on with the shared store, and the rules for keys, groups, routes and
 * deletion live in those functions. What is decided here is how results are narrowed: some errors
 * are marked or reworded, and some are folded into a plain false.
 */
#include "api/agent_store_services.h"

#include <mutex>

#include "base/strings.h"

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"
#include "store/parts/store_outage.h"
#include "store/sqlite_db.h"

namespace velnor::api {

Status StoreAgentCredentials::CreateAPIToken(std::string_view name, std::string_view secret,
                                             const std::vector<std::string>& scopes, Time expires_at,
                                             std::string_view created_by) {
  auto t = store::CreateAPIToken(*store_, name, secret, scopes, expires_at, created_by);
  // The error passes through store::MarkOutage first, so that a caller can tell an unreachable
  // store from a refused write.
  if (!t) return Fail(store::MarkOutage(t.error()));
  return Ok();
}
std::optional<types::SetupKey> StoreAgentCredentials::LookupValidSetupKey(std::string_view secret) {
  return store::LookupValidSetupKey(*store_, secret);
}
std::optional<types::SetupKey> StoreAgentCredentials::GetSetupKey(std::string_view id) {
  return store::GetSetupKey(*store_, id);
}
// Replaces the interface's default, which wraps the plain lookup and so would report an unreadable
// store as a key that does not exist.
Result<std::optional<types::SetupKey>> StoreAgentCredentials::CheckSetupKeySecret(std::string_view secret) {
  return store::CheckSetupKeySecret(*store_, secret);
}
Result<std::optional<types::SetupKey>> StoreAgentCredentials::CheckSetupKey(std::string_view id) {
  return store::CheckSetupKey(*store_, id);
}
std::optional<types::SetupKey> StoreAgentCredentials::MarkSetupKeyUsed(std::string_view id) {
  return store::MarkSetupKeyUsed(*store_, id);
}
std::optional<int64_t> StoreAgentCredentials::GetNodeTokenMintSeq(std::string_view node_id) {
  return store::GetNodeTokenMintSeq(*store_, node_id);
}

Status StoreAgentNodeOps::AddPeerToAllGroup(std::string_view node_id) {
  // The store answers with a bare false for either cause, so the text has to name both.
  if (!store::AddPeerToAllGroup(*store_, node_id)) return Fail("the group All is missing or could not be written");
  return Ok();
}

Status StoreAgentNodeOps::AddPeerToGroups(std::string_view node_id, const std::vector<std::string>& group_ids) {
  return store::AddPeerToGroups(*store_, node_id, group_ids);
}

std::optional<types::Node> StoreAgentNodeOps::RefreshNodeExitRouteAssignment(std::string_view node_id,
                                                                             bool allow_auto) {
  return store::RefreshNodeExitRouteAssignment(*store_, node_id, allow_auto);
}

bool StoreAgentNodeOps::DeleteNode(std::string_view node_id) {
  auto deleted = store::DeleteNode(*store_, node_id);
  // True needs both a call that worked and a node that was removed. A store error and an unknown
  // id both give false, so callers cannot tell them apart.
  return deleted && *deleted;
}

}  // namespace velnor::api
