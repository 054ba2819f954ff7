#include "auth/db_session_store.h"

#include "base/strings.h"

namespace velnor::auth {

namespace {

// Each statement gets its own deadline.
struct StatementContext {
  CancelableContext c = WithTimeout(Context::Background(), DBSessionStore::kStatementTimeout);
  ~StatementContext() { c.cancel(); }
  const Context& ctx() const { return c.ctx; }
};

// Every session token is RandomToken(32): 64 lowercase hex digits. Any
// other bearer (a stored API token, a node token) cannot name a row, so it
// costs no statement.
bool CanBeSessionToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The session a row describes, with the row's expiry.
Session SessionOfRow(const SessionRow& row) {
  Session s;
  s.user_id = row.user_id;
  s.scopes = ScopeSet(row.scopes);
  s.version = VersionFromTime(row.created_at);
  s.expires_at = row.expires_at;
  s.first_seen_ip = row.client_ip;
  s.first_seen_ua = row.user_agent;
  // The session answer hands this token to the console, which must send it
  // back on every unsafe request; rows made before the column have none.
  s.csrf_token = row.csrf_token;
  return s;
}

}  // namespace

std::optional<Session> DBSessionStore::Lookup(std::string_view credential) {
  auto s = LookupChecked(credential);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Result<std::optional<SessionRow>> DBSessionStore::FindRow(std::string_view token) const {
  if (!CanBeSessionToken(token)) return std::optional<SessionRow>();
  StatementContext sc;
  return rows_->Find(sc.ctx(), TokenHash(token));
}

Result<std::optional<Session>> DBSessionStore::Peek(std::string_view credential) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<SessionRow> row, FindRow(BearerToken(credential)));
  if (!row || row->revoked_at || clock_->Now().After(row->expires_at)) return std::optional<Session>();
  return std::optional<Session>(SessionOfRow(*row));
}

bool DBSessionStore::AnswersAtOnce(std::string_view credential) const {
  return !CanBeSessionToken(BearerToken(credential));
}

Result<std::optional<Session>> DBSessionStore::LookupChecked(std::string_view credential) {
  std::string token = BearerToken(credential);
  VELNOR_ASSIGN_OR_RETURN(std::optional<SessionRow> row, FindRow(token));
  if (!row || row->revoked_at) return std::optional<Session>();
  Time now = clock_->Now();
  if (now.After(row->expires_at)) {
    Delete(token);
    return std::optional<Session>();
  }
  Session s = SessionOfRow(*row);
  Time slid = now.Add(kSessionTTL);
  Time cap = row->created_at.Add(kMaxSessionLifetime);
  if (slid.After(cap)) slid = cap;
  // A row already used whose expiry would move forward by less than
  // kSlideGranularity keeps it: a busy session then commits its row about
  // once a second instead of on every request, and its own concurrent
  // requests stop queueing on the row lock. The answer is then the stored
  // expiry, so nobody is told a later end than the row holds.
  bool fresh = row->last_seen_at && !slid.Before(row->expires_at) && slid.Sub(row->expires_at) < kSlideGranularity;
  if (fresh) return std::optional<Session>(std::move(s));
  std::string hash = TokenHash(token);
  {
    std::lock_guard lock(touch_mu_);
    if (!touching_.insert(hash).second) return std::optional<Session>(std::move(s));
  }
  {
    StatementContext sc;
    rows_->Touch(sc.ctx(), hash, now, slid).IgnoreError("a failed slide only shortens the session");
  }
  {
    std::lock_guard lock(touch_mu_);
    touching_.erase(hash);
  }
  s.expires_at = slid;
  return std::optional<Session>(std::move(s));
}

std::string DBSessionStore::CSRFTokenFor(std::string_view credential) {
  std::string token = BearerToken(credential);
  if (!CanBeSessionToken(token)) return "";
  StatementContext sc;
  return rows_->CSRFToken(sc.ctx(), TokenHash(token));
}

CreatedSession DBSessionStore::CreateWithMetadata(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                                  const SessionMetadata& meta) {
  if (user_id.empty()) return {};
  auto token = RandomToken(32);
  if (!token) return {};
  auto csrf = RandomToken(32);
  if (!csrf) return {};
  Time now = clock_->Now();
  SessionRow row;
  row.user_id = std::string(user_id);
  row.token_hash = TokenHash(*token);
  row.scopes = NormalizeList(scopes);
  row.created_at = now;
  row.expires_at = now.Add(ttl);
  row.client_ip = std::string(TrimSpace(meta.client_ip));
  row.user_agent = std::string(TrimSpace(meta.user_agent));
  row.csrf_token = std::move(*csrf);
  StatementContext sc;
  if (!rows_->Insert(sc.ctx(), row)) return {};
  return {std::move(*token), row.expires_at, false};
}

CreatedSession DBSessionStore::CreateExclusive(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                               const SessionMetadata& meta) {
  if (user_id.empty()) return {};
  std::lock_guard lock(create_mu_);
  Time now = clock_->Now();
  std::string ip(TrimSpace(meta.client_ip));
  if (!ip.empty()) {
    StatementContext sc;
    rows_->RevokeFromAddress(sc.ctx(), user_id, ip, now)
        .IgnoreError("an old session left live only blocks this login");
  }
  {
    StatementContext sc;
    auto active = rows_->HasActiveInteractive(sc.ctx(), user_id, now);
    if (!active) return {};
    if (*active) return {"", Time(), true};
  }
  auto token = RandomToken(32);
  if (!token) return {};
  auto csrf = RandomToken(32);
  if (!csrf) return {};
  SessionRow row;
  row.user_id = std::string(user_id);
  row.token_hash = TokenHash(*token);
  row.scopes = NormalizeList(scopes);
  row.created_at = now;
  row.expires_at = now.Add(ttl);
  row.last_seen_at = now;
  row.client_ip = ip;
  row.user_agent = std::string(TrimSpace(meta.user_agent));
  std::string_view method = TrimSpace(meta.login_method);
  row.login_method = method.empty() ? "password" : std::string(method);
  row.csrf_token = std::move(*csrf);
  StatementContext sc;
  if (!rows_->Insert(sc.ctx(), row)) return {};
  return {std::move(*token), row.expires_at, false};
}

bool DBSessionStore::Delete(std::string_view token) {
  if (token.empty()) return false;
  StatementContext sc;
  auto n = rows_->Revoke(sc.ctx(), TokenHash(token), clock_->Now());
  return n && *n > 0;
}

bool DBSessionStore::DeleteUserSessions(std::string_view user_id, std::string_view except_token) {
  if (user_id.empty()) return true;
  StatementContext sc;
  std::string except = except_token.empty() ? std::string() : TokenHash(except_token);
  return static_cast<bool>(rows_->RevokeUser(sc.ctx(), user_id, except, clock_->Now()));
}

std::map<std::string, int64_t> DBSessionStore::SessionVersions() {
  StatementContext sc;
  auto rows = rows_->Versions(sc.ctx());
  std::map<std::string, int64_t> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    int64_t v = VersionFromTime(r.created_at);
    if (r.revoked_at) v = std::max(v, VersionFromTime(*r.revoked_at));
    auto [it, inserted] = out.emplace(r.user_id, v);
    if (!inserted && it->second < v) it->second = v;
  }
  return out;
}

}  // namespace velnor::auth
