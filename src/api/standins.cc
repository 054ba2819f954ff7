#include "api/standins.h"

#include <openssl/sha.h>

#include "auth/login_throttle.h"
#include "auth/token_auth.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "store/hybrid_store_state.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"

namespace velnor::api {

namespace {

// Runs a read on the database that holds the relational data (PostgreSQL,
// else the side store under the read side of the store lock) and hands each
// row to fn.
template <typename F>
Status ForEachRow(store::HybridStore& s, const std::string& sql, const store::SqlArgs& args, F&& fn) {
  auto c = store::HybridStore::DBContext();
  struct Cancel {
    CancelableContext& c;
    ~Cancel() { c.cancel(); }
  } cancel{c};
  if (auto pg = s.DB()) {
    VELNOR_ASSIGN_OR_RETURN(store::PgResult res, pg->Exec(c.ctx, sql, args));
    for (auto row : res) VELNOR_RETURN_IF_ERROR(fn(static_cast<store::RowSource&>(row)));
    return Ok();
  }
  VELNOR_ASSIGN_OR_RETURN(store::SQLiteDB * db, s.RequireSQLite());
  auto lock = s.LockSQLiteFallback(false);
  VELNOR_ASSIGN_OR_RETURN(std::vector<store::SQLRow> rows, db->Query(c.ctx, sql, args));
  lock.Unlock();
  for (auto& row : rows) VELNOR_RETURN_IF_ERROR(fn(static_cast<store::RowSource&>(row)));
  return Ok();
}

}  // namespace

bool TokenScopesAllow(const Scopes& held, const Scopes& required) {
  if (required.empty()) return true;
  for (const auto& h : held) {
    if (h == "supervisor" || h == "all" || h == "*") return true;
  }
  for (const auto& r : required) {
    if (TrimSpace(r) == "supervisor") return false;
  }
  for (const auto& h : held) {
    if (h == "admin") return true;
    for (const auto& r : required) {
      if (h == r) return true;
    }
  }
  return false;
}

std::optional<types::APIToken> StoreAPITokens::ValidateAPIToken(std::string_view token, const Scopes& required) {
  if (token.empty()) return std::nullopt;
  std::string primary(TrimSpace(store_->GetInternalAPIToken()));
  if (!primary.empty()) {
    auth::TokenEntry entry = auth::ParseTokenScopes(primary);
    if (token == primary || (!entry.token.empty() && token == entry.token)) {
      Scopes scopes = entry.scopes.empty() ? Scopes{"admin"} : entry.scopes;
      if (!TokenScopesAllow(scopes, required)) return std::nullopt;
      types::APIToken t;
      t.id = t.name = "primary";
      return t;
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hash = "sha256:" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  std::optional<types::APIToken> found;
  if (store_->HasPostgreSQL()) {
    std::string sql = "SELECT " + std::string(store::kAPITokenColumns) + " FROM api_tokens WHERE secret_hash = $1";
    ForEachRow(*store_, sql, {hash}, [&](store::RowSource& row) -> Status {
      VELNOR_ASSIGN_OR_RETURN(types::APIToken t, store::ScanAPIToken(row));
      found = std::move(t);
      return Ok();
    }).IgnoreError("a token that cannot be read is not valid");
  } else {
    store::StoreReadLock lock(store_->mu());
    for (const auto& [id, t] : store_->MemoryLocked().api_tokens) {
      if (t.secret_hash == hash) {
        found = t;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  Time now = store_->clock().Now();
  if (!found->revoked_at.IsZero()) return std::nullopt;
  if (!found->expires_at.IsZero() && now.After(found->expires_at)) return std::nullopt;
  if (!TokenScopesAllow(found->scopes, required)) return std::nullopt;
  found->secret.clear();
  found->secret_hash.clear();
  return found;
}

AuthSignalResult RecordingPressure::RecordAuthSignal(std::string_view client_ip, std::string_view user_agent,
                                                     std::string_view kind) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::string(client_ip), std::string(user_agent), std::string(kind)});
  AuthSignalResult r;
  r.action = action_;
  return r;
}

void RecordingPressure::SetVerdict(std::string action) {
  std::lock_guard lock(mu_);
  action_ = std::move(action);
}

std::vector<RecordingPressure::Call> RecordingPressure::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingWAFBlocks::HandleLocalWAFBlock(const BlockRecord& block) {
  std::lock_guard lock(mu_);
  blocks_.push_back(block);
}

std::vector<BlockRecord> RecordingWAFBlocks::blocks() {
  std::lock_guard lock(mu_);
  return blocks_;
}

Status RecordingWAFAudit::InsertWAFAuditEvent(const store::WAFAuditEvent& event) {
  std::lock_guard lock(mu_);
  if (!fail_.empty()) return Fail(fail_);
  events_.push_back(event);
  return Ok();
}

std::vector<store::WAFAuditEvent> RecordingWAFAudit::events() {
  std::lock_guard lock(mu_);
  return events_;
}

void RecordingWAFAudit::FailWith(std::string message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}

Status RecordingEvents::AddEvent(const types::MonitoringEvent& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
  return Ok();
}

std::vector<types::MonitoringEvent> RecordingEvents::events() {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace velnor::api
