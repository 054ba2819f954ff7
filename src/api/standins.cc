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

json::List<std::string> Column(store::HybridStore& s, const std::string& sql, std::string_view id) {
  json::List<std::string> out = json::List<std::string>::Empty();
  ForEachRow(s, sql, {std::string(id)}, [&](store::RowSource& row) -> Status {
    std::string v;
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&v));
    out.push_back(std::move(v));
    return Ok();
  }).IgnoreError("an unreadable link reads as no link");
  return out;
}

void AddScope(Scopes& set, std::string_view s) {
  for (const auto& o : set) {
    if (o == s) return;
  }
  set.emplace_back(s);
}

}  // namespace

std::optional<types::User> StoreUserDirectory::Find(std::string_view where, std::string_view arg) {
  std::optional<types::User> user;
  std::string sql = "SELECT " + std::string(store::kUserColumns) + " FROM users WHERE " + std::string(where);
  Status st = ForEachRow(*store_, sql, {std::string(arg)}, [&](store::RowSource& row) -> Status {
    VELNOR_ASSIGN_OR_RETURN(types::User u, store::ScanUser(row));
    if (!user) user = std::move(u);
    return Ok();
  });
  if (!st || !user) return std::nullopt;
  user->role_ids = Column(*store_, "SELECT role_id FROM user_roles WHERE user_id = $1 ORDER BY role_id", user->id);
  user->team_ids = Column(*store_, "SELECT team_id FROM team_members WHERE user_id = $1 ORDER BY team_id", user->id);
  return user;
}

std::optional<types::User> StoreUserDirectory::GetUserByEmail(std::string_view email) {
  return Find("LOWER(email) = $1", auth::NormalizeEmail(email));
}

std::optional<types::User> StoreUserDirectory::GetUser(std::string_view id) { return Find("id = $1", id); }

std::optional<types::User> StoreUserDirectory::SetUserLastLogin(std::string_view id, Time t) {
  constexpr std::string_view kSQL = "UPDATE users SET last_login = $2 WHERE id = $1";
  auto c = store::HybridStore::DBContext();
  int64_t changed = 0;
  if (auto pg = store_->DB()) {
    auto res = pg->Exec(c.ctx, kSQL, {std::string(id), t.UTC()});
    if (res) changed = res->RowsAffected();
    if (res && changed > 0) store_->NotifyLocked();
  } else if (auto db = store_->RequireSQLite()) {
    auto lock = store_->LockSQLiteFallback(true);
    auto res = (*db)->Exec(c.ctx, kSQL, {std::string(id), t.UTC()});
    if (res) changed = res->rows_affected;
    if (res && changed > 0) store_->NotifyLocked();
  }
  c.cancel();
  if (changed == 0) return std::nullopt;
  return GetUser(id);
}

Scopes StoreUserDirectory::ComputeUserScopes(const Scopes& role_ids, const Scopes& permissions) {
  Scopes set;
  for (const auto& role : role_ids) {
    std::string n = AsciiLower(TrimSpace(role));
    if (n == "owner" || n == "master" || n == "superadmin" || n == "supervisor") {
      for (const char* s : {"supervisor", "admin", "write", "read"}) AddScope(set, s);
    } else if (n == "admin" || n == "administrator") {
      AddScope(set, "write");
      AddScope(set, "read");
    } else if (n == "viewer" || n == "auditor" || n == "readonly" || n == "read only") {
      AddScope(set, "read");
    }
  }
  for (const auto& p : permissions) {
    std::string_view t = TrimSpace(p);
    if (t.empty()) continue;
    AddScope(set, t);
    std::string l = AsciiLower(t);
    if (l == "*" || l == "owner" || l == "master" || l == "superadmin" || l == "supervisor") {
      for (const char* s : {"supervisor", "admin", "read", "write"}) AddScope(set, s);
    } else if (l == "admin") {
      for (const char* s : {"admin", "read", "write"}) AddScope(set, s);
    } else if (l != "read" && l != "write" && l.ends_with(":read")) {
      AddScope(set, "read");
    }
  }
  return set;
}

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
    auto lock = store_->LockSQLiteFallback(false);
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

bool StoreNodes::NodeExists(std::string_view node_id) {
  if (!store_->HasPostgreSQL()) {
    auto lock = store_->LockSQLiteFallback(false);
    return store_->MemoryLocked().nodes.count(std::string(node_id)) > 0;
  }
  bool found = false;
  ForEachRow(*store_, "SELECT id FROM nodes WHERE id = $1", {std::string(node_id)}, [&](store::RowSource&) -> Status {
    found = true;
    return Ok();
  }).IgnoreError("a failed lookup reads as no node");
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
