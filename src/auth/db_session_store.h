// The session store used with PostgreSQL: one row per session in
// `coordinator_sessions`, holding only the SHA-256 of the session token.
// Rows are never deleted here: ended sessions keep their `revoked_at` and
// feed SessionVersions. Each lookup (not Peek) slides the expiry to at most
// kSessionTTL ahead, never past kMaxSessionLifetime after creation; a used
// row is written back only once its expiry moves by kSlideGranularity, and
// until then the stored expiry is answered. Bearers that cannot be session
// tokens cost no statement.
//
// The SQL lives behind SessionRows, which the composition root provides
// over the store's database pool.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "auth/session_store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace velnor::auth {

// One `coordinator_sessions` row as the store reads and writes it.
struct SessionRow {
  std::string user_id;
  std::string token_hash;
  Scopes scopes;
  Time created_at;
  Time expires_at;
  std::optional<Time> last_seen_at;
  std::optional<Time> revoked_at;
  std::string client_ip;
  std::string user_agent;
  std::string login_method;
  std::string csrf_token;
};

// The statements of the database store. Every call runs under ctx (the
// store gives each a 5-second deadline) and is safe from many threads.
class SessionRows {
 public:
  virtual ~SessionRows() = default;
  // Inserts row; `last_seen_at` NULL when unset.
  virtual Status Insert(const Context& ctx, const SessionRow& row) = 0;
  // The row of token_hash (user_id, scopes, created_at, expires_at,
  // last_seen_at, revoked_at, client_ip, user_agent, csrf_token); nullopt
  // when none.
  // Fails when the row cannot be read (its scopes included).
  virtual Result<std::optional<SessionRow>> Find(const Context& ctx, std::string_view token_hash) = 0;
  // Sets last_seen_at and expires_at of token_hash.
  virtual Status Touch(const Context& ctx, std::string_view token_hash, Time last_seen, Time expires) = 0;
  // Sets revoked_at = now on the unrevoked row of token_hash; the rows
  // changed (0 or 1).
  virtual Result<int64_t> Revoke(const Context& ctx, std::string_view token_hash, Time now) = 0;
  // Revokes the user's unrevoked rows other than except_hash's ("" for
  // none).
  virtual Status RevokeUser(const Context& ctx, std::string_view user_id, std::string_view except_hash,
                            Time now) = 0;
  // Revokes the user's live rows whose client_ip is client_ip.
  virtual Status RevokeFromAddress(const Context& ctx, std::string_view user_id, std::string_view client_ip,
                                   Time now) = 0;
  // Whether the user has a live interactive session: unrevoked, expiring
  // after now, and made by a password login (or, in rows without a login
  // method, used at least once).
  virtual Result<bool> HasActiveInteractive(const Context& ctx, std::string_view user_id, Time now) = 0;
  // The csrf_token of the live row of token_hash, judged by the database's
  // own clock; "" on any failure.
  virtual std::string CSRFToken(const Context& ctx, std::string_view token_hash) = 0;
  // user_id, created_at and revoked_at of every row that can be read.
  struct VersionRow {
    std::string user_id;
    Time created_at;
    std::optional<Time> revoked_at;
  };
  virtual Result<std::vector<VersionRow>> Versions(const Context& ctx) = 0;
};

class DBSessionStore : public SessionStore {
 public:
  DBSessionStore(std::shared_ptr<SessionRows> rows, const Clock* clock = &SystemClock())
      : rows_(std::move(rows)), clock_(clock) {}

  std::optional<Session> Lookup(std::string_view credential) override;
  Result<std::optional<Session>> LookupChecked(std::string_view credential) override;
  Result<std::optional<Session>> Peek(std::string_view credential) override;
  // Only for credentials that cannot be a session token: those read no row.
  bool AnswersAtOnce(std::string_view credential) const override;
  std::string CSRFTokenFor(std::string_view credential) override;
  CreatedSession CreateWithMetadata(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                    const SessionMetadata& meta) override;
  CreatedSession CreateExclusive(std::string_view user_id, const Scopes& scopes, Duration ttl,
                                 const SessionMetadata& meta) override;
  bool Delete(std::string_view token) override;
  bool DeleteUserSessions(std::string_view user_id, std::string_view except_token) override;
  std::map<std::string, int64_t> SessionVersions() override;

  static constexpr Duration kStatementTimeout = Duration::Seconds(5);
  // The least forward move of a used row's expiry that is written back.
  static constexpr Duration kSlideGranularity = Duration::Seconds(1);

 private:
  // The row of a bearer token; none, without a statement, for a text that
  // cannot be a session token.
  Result<std::optional<SessionRow>> FindRow(std::string_view token) const;

  std::shared_ptr<SessionRows> rows_;
  const Clock* clock_;
  // Serialises exclusive creation in this process, so two logins of one
  // user cannot both pass the check before either inserts.
  std::mutex create_mu_;
  // The rows whose slide is being written: a session's parallel requests
  // write it once instead of queueing on its row lock, each holding a
  // connection (the others answer the stored expiry).
  std::mutex touch_mu_;
  std::unordered_set<std::string> touching_;
};

}  // namespace velnor::auth
