/*
 * Serves the agent wiring's credential and node calls from the hybrid store. Credential calls
 * forward to store functions and hand back their answer, while the two group calls report success
 * without writing anything. Node changes read the stored node first and refuse what does not fit.
 * Deletion does its own work along one of two paths, a PostgreSQL transaction or the in-memory
 * state with its SQLite row, and notifies the store under its write lock once the node is gone.
 */
#include "api/agent_standins.h"

#include <mutex>

#include "base/strings.h"

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/sqlite_db.h"

namespace velnor::api {

Status StoreAgentCredentials::CreateAPIToken(std::string_view name, std::string_view secret,
                                             const std::vector<std::string>& scopes, Time expires_at,
                                             std::string_view created_by) {
  // The created token is dropped here; the caller learns only whether the write worked, and gets
  // the store's error unchanged if not.
  auto t = store::CreateAPIToken(*store_, name, secret, scopes, expires_at, created_by);
  if (!t) return Fail(t.error());
  return Ok();
}
std::optional<types::SetupKey> StoreAgentCredentials::LookupValidSetupKey(std::string_view secret) {
  return store::LookupValidSetupKey(*store_, secret);
}
std::optional<types::SetupKey> StoreAgentCredentials::GetSetupKey(std::string_view id) {
  return store::GetSetupKey(*store_, id);
}
std::optional<types::SetupKey> StoreAgentCredentials::MarkSetupKeyUsed(std::string_view id) {
  return store::MarkSetupKeyUsed(*store_, id);
}
std::optional<int64_t> StoreAgentCredentials::GetNodeTokenMintSeq(std::string_view node_id) {
  return store::GetNodeTokenMintSeq(*store_, node_id);
}

bool StoreAgentNodeOps::UpdateNodeConfig(std::string_view node_id, bool exit_node,
                                         std::string_view selected_exit_node_id, std::string_view exposure_mode) {
  auto node = store::GetNode(*store_, node_id);
  // Two checks for two cases: the read itself failed, or it worked and found no such node.
  if (!node || !*node) return false;
  types::Node n = **node;
  if (n.kind != "core" && n.kind != "peer") return false;
  // Only turning the role on needs eligibility. With can_be_exit_node false, exit_node true is
  // refused, while exit_node false still goes through and clears the role.
  if (exit_node && !n.can_be_exit_node) return false;
  if (!selected_exit_node_id.empty()) return false;  // selection belongs to the exit-route area
  n.is_exit_node = exit_node;
  n.selected_exit_node_id.clear();
  // An empty mode means "keep what is stored", so a caller cannot blank the field this way.
  if (!exposure_mode.empty()) n.exposure_mode = std::string(exposure_mode);
  auto written = store::UpdateNode(*store_, node_id, n);
  return written && *written;
}

Status StoreAgentNodeOps::AddPeerToAllGroup(std::string_view) { return Ok(); }

Status StoreAgentNodeOps::AddPeerToGroups(std::string_view, const std::vector<std::string>&) { return Ok(); }

// Returns the node as stored and assigns no route, whatever the flag says. A failed read and an
// unknown id both come back as nullopt.
std::optional<types::Node> StoreAgentNodeOps::RefreshNodeExitRouteAssignment(std::string_view node_id, bool) {
  auto node = store::GetNode(*store_, node_id);
  if (!node) return std::nullopt;
  return *node;
}

bool StoreAgentNodeOps::DeleteNode(std::string_view node_id) {
  std::string id(node_id);
  if (store_->HasPostgreSQL()) {
    auto c = store::HybridStore::DBContext();
    auto tx = store_->DB()->Begin(c.ctx);
    if (!tx) return false;
    // Tokens are revoked in the same transaction as the delete, so a node cannot vanish while its
    // tokens stay live, nor lose them while it stays.
    Status revoke = store::RevokeNodeAPITokensTx(c.ctx, *tx, id, store_->clock().Now().UTC());
    // A failed revocation skips the DELETE and carries its error in del, so the one check below
    // covers both steps.
    auto del = revoke ? tx->Exec(c.ctx, "DELETE FROM nodes WHERE id = $1", {id})
                      : Result<store::PgResult>(Fail(revoke.error()));
    // Zero deleted rows means the id is unknown; that counts as failure and the rollback also
    // undoes the revocation.
    if (!del || del->RowsAffected() == 0 || !tx->Commit(c.ctx)) {
      tx->Rollback(c.ctx).IgnoreError("nothing was changed");
      return false;
    }
    // The lock is taken only after the commit, so other store users are not held up during the
    // database round trips.
    store::StoreWriteLock lock(store_->mu());
    store_->NotifyLocked();
    return true;
  }
  // Held from the lookup to the notification, so no other holder of this lock sees the node gone
  // with its tokens still live.
  store::StoreWriteLock lock(store_->mu());
  auto& memory = store_->MemoryLocked();
  if (!memory.nodes.contains(id)) return false;
  // The enrolment's own journal row would bring the node back at a start.
  auto db = store_->RequireSQLite();
  if (!db) return false;
  auto c = store::HybridStore::DBContext();
  auto dropped = (*db)->Exec(c.ctx, "DELETE FROM enrolled_nodes WHERE id = $1", {id});
  c.cancel();
  // Memory is still untouched here, so a failed row delete leaves the node fully in place and the
  // call can be repeated.
  if (!dropped) return false;
  memory.nodes.erase(id);
  store::RevokeNodeAPITokensMemoryLocked(*store_, id, store_->clock().Now().UTC());
  store_->NotifyLocked();
  return true;
}

}  // namespace velnor::api
