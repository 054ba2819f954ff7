#include "api/agent_standins.h"

#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/crypto.h"

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_ops.h"
#include "store/sqlite_db.h"

namespace velnor::api {

// Until the setup-key and API-token area lands: node tokens are stored
// directly (digest only, earlier tokens of the name revoked in the same
// write); setup keys are not known.
Status StoreAgentCredentials::CreateAPIToken(std::string_view name, std::string_view secret,
                                             const std::vector<std::string>& scopes, Time expires_at,
                                             std::string_view created_by) {
  types::APIToken t;
  t.id = store::HybridStore::NextMemoryID("apitoken");
  t.name = std::string(TrimSpace(name));
  t.secret_hash = "sha256:" + HexEncode(core::SHA256(secret));
  t.scopes = scopes;
  t.expires_at = expires_at;
  t.created_by = std::string(created_by);
  Time now = store_->clock().Now().UTC();
  t.created_at = t.updated_at = now;
  if (store_->HasPostgreSQL()) {
    auto c = store::HybridStore::DBContext();
    auto tx = store_->DB()->Begin(c.ctx);
    if (!tx) return Fail(tx.error());
    auto scopes_json = json::Encode(t.scopes);
    auto revoked = tx->Exec(c.ctx,
                            "UPDATE api_tokens SET revoked = true, revoked_at = $2, updated_at = $2 "
                            "WHERE name = $1 AND revoked_at IS NULL",
                            {t.name, now});
    auto inserted = revoked ? tx->Exec(c.ctx,
                                       "INSERT INTO api_tokens (id, name, secret_hash, scopes, expires_at, created_by, "
                                       "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
                                       {t.id, t.name, t.secret_hash, scopes_json ? *scopes_json : "[]", expires_at,
                                        t.created_by, now})
                            : revoked;
    if (!inserted) {
      tx->Rollback(c.ctx).IgnoreError("the insert's error is what counts");
      return Fail(inserted.error());
    }
    VELNOR_RETURN_IF_ERROR(tx->Commit(c.ctx));
    store::StoreWriteLock lock(store_->mu());
    store_->NotifyLocked();
    return Ok();
  }
  store::StoreWriteLock lock(store_->mu());
  for (auto& [id, tok] : store_->MemoryLocked().api_tokens) {
    if (tok.name == t.name && tok.revoked_at.IsZero()) tok.revoked_at = now;
  }
  store_->MemoryLocked().api_tokens[t.id] = t;
  store_->NotifyLocked();
  return Ok();
}
std::optional<types::SetupKey> StoreAgentCredentials::LookupValidSetupKey(std::string_view) { return std::nullopt; }
std::optional<types::SetupKey> StoreAgentCredentials::GetSetupKey(std::string_view) { return std::nullopt; }
std::optional<types::SetupKey> StoreAgentCredentials::MarkSetupKeyUsed(std::string_view) { return std::nullopt; }
std::optional<int64_t> StoreAgentCredentials::GetNodeTokenMintSeq(std::string_view) { return std::nullopt; }

bool StoreAgentNodeOps::UpdateNodeConfig(std::string_view node_id, bool exit_node,
                                         std::string_view selected_exit_node_id, std::string_view exposure_mode) {
  auto node = store::GetNode(*store_, node_id);
  if (!node || !*node) return false;
  types::Node n = **node;
  if (n.kind != "core" && n.kind != "peer") return false;
  if (exit_node && !n.can_be_exit_node) return false;
  if (!selected_exit_node_id.empty()) return false;  // selection belongs to the exit-route area
  n.is_exit_node = exit_node;
  n.selected_exit_node_id.clear();
  if (!exposure_mode.empty()) n.exposure_mode = std::string(exposure_mode);
  auto written = store::UpdateNode(*store_, node_id, n);
  return written && *written;
}

Status StoreAgentNodeOps::AddPeerToAllGroup(std::string_view) { return Ok(); }

Status StoreAgentNodeOps::AddPeerToGroups(std::string_view, const std::vector<std::string>&) { return Ok(); }

std::optional<types::Node> StoreAgentNodeOps::RefreshNodeExitRouteAssignment(std::string_view node_id, bool) {
  auto node = store::GetNode(*store_, node_id);
  if (!node) return std::nullopt;
  return *node;
}

bool StoreAgentNodeOps::DeleteNode(std::string_view node_id) {
  std::string id(node_id);
  std::string token_name = "node:" + id;
  if (store_->HasPostgreSQL()) {
    auto c = store::HybridStore::DBContext();
    auto tx = store_->DB()->Begin(c.ctx);
    if (!tx) return false;
    auto revoke = tx->Exec(c.ctx,
                           "UPDATE api_tokens SET revoked = true, revoked_at = NOW(), updated_at = NOW() "
                           "WHERE name = $1 AND revoked = false",
                           {token_name});
    auto del = revoke ? tx->Exec(c.ctx, "DELETE FROM nodes WHERE id = $1", {id}) : Result<store::PgResult>(revoke);
    if (!del || del->RowsAffected() == 0 || !tx->Commit(c.ctx)) {
      tx->Rollback(c.ctx).IgnoreError("nothing was changed");
      return false;
    }
    store::StoreWriteLock lock(store_->mu());
    store_->NotifyLocked();
    return true;
  }
  store::StoreWriteLock lock(store_->mu());
  auto& memory = store_->MemoryLocked();
  if (!memory.nodes.contains(id)) return false;
  // The enrolment's own journal row would bring the node back at a start.
  auto db = store_->RequireSQLite();
  if (!db) return false;
  auto c = store::HybridStore::DBContext();
  auto dropped = (*db)->Exec(c.ctx, "DELETE FROM enrolled_nodes WHERE id = $1", {id});
  c.cancel();
  if (!dropped) return false;
  memory.nodes.erase(id);
  Time now = store_->clock().Now().UTC();
  for (auto& [tid, token] : memory.api_tokens) {
    if (token.name == token_name && token.revoked_at.IsZero()) token.revoked_at = now;
  }
  store_->NotifyLocked();
  return true;
}

}  // namespace velnor::api
