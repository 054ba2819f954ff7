/*
 * Turns each session operation into SQL on a shared connection pool and turns the answer back into
 * row structs, counts or a status. Statements registered in the constructor run through their
 * handles; the others pass their SQL text at the call. Revoking stamps revoked_at and keeps the
 * row, so Find also returns revoked and expired sessions, and its caller has to look at those
 * times. Scopes cross the boundary as JSON text, written through a jsonb cast and decoded again on
 * the way out.
 */
#include "api/session_rows.h"

#include "base/json.h"

namespace velnor::api {

namespace {

class PgSessionRows : public auth::SessionRows {
 public:
  // The $n numbers fix the order of the values in the matching Exec call, and the SELECT list of
  // find_ fixes the order of ScanAll in Find; change both sides together.
  explicit PgSessionRows(std::shared_ptr<store::PgPool> pool)
      : pool_(std::move(pool)),
        insert_(pool_->Register(
            "INSERT INTO coordinator_sessions (user_id, token_hash, scopes, created_at, expires_at, last_seen_at, "
            "client_ip, user_agent, login_method, csrf_token) VALUES ($1, $2, $3::jsonb, $4, $5, $6, $7, $8, $9, "
            "$10)")),
        find_(pool_->Register(
            "SELECT user_id, scopes::text, created_at, expires_at, last_seen_at, revoked_at, client_ip, user_agent, "
            "csrf_token "
            "FROM coordinator_sessions WHERE token_hash = $1")),
        touch_(pool_->Register(
            "UPDATE coordinator_sessions SET last_seen_at = $2, expires_at = $3 WHERE token_hash = $1")),
        revoke_(pool_->Register(
            "UPDATE coordinator_sessions SET revoked_at = $2 WHERE token_hash = $1 AND revoked_at IS NULL")),
        csrf_(pool_->Register("SELECT csrf_token FROM coordinator_sessions WHERE token_hash = $1 AND expires_at > "
                              "NOW() AND revoked_at IS NULL")) {}

  Status Insert(const Context& ctx, const auth::SessionRow& row) override {
    std::optional<Time> seen = row.last_seen_at;
    auto res = pool_->Exec(ctx, insert_,
                           {row.user_id, row.token_hash, ScopesJSON(row.scopes), row.created_at, row.expires_at,
                            seen, row.client_ip, row.user_agent, row.login_method, row.csrf_token});
    if (!res) return Fail(res.error());
    return Ok();
  }

  // An unknown hash is a success holding an empty optional, while a failed query or an unreadable
  // row is an error. login_method is not selected, so it keeps its default in the returned row.
  Result<std::optional<auth::SessionRow>> Find(const Context& ctx, std::string_view token_hash) override {
    VELNOR_ASSIGN_OR_RETURN(store::PgResult res, pool_->Exec(ctx, find_, {std::string(token_hash)}));
    if (res.Rows() == 0) return std::optional<auth::SessionRow>();
    auth::SessionRow row;
    row.token_hash = std::string(token_hash);
    std::string scopes;
    auto r = res.At(0);
    VELNOR_RETURN_IF_ERROR(r.ScanAll(&row.user_id, &scopes, &row.created_at, &row.expires_at, &row.last_seen_at,
                                     &row.revoked_at, &row.client_ip, &row.user_agent, &row.csrf_token));
    json::List<std::string> list;
    // Scopes that do not decode fail the whole lookup, so the caller gets an error and not a
    // session with an empty scope list.
    VELNOR_RETURN_IF_ERROR(json::Decode(scopes, list));
    row.scopes = std::vector<std::string>(list.begin(), list.end());
    return std::optional<auth::SessionRow>(std::move(row));
  }

  // Sets the expiry to the given time even when that is earlier than the stored one. A hash that
  // matches no row still returns Ok.
  Status Touch(const Context& ctx, std::string_view token_hash, Time last_seen, Time expires) override {
    auto res = pool_->Exec(ctx, touch_, {std::string(token_hash), last_seen, expires});
    if (!res) return Fail(res.error());
    return Ok();
  }

  // The statement matches unrevoked rows only, so a repeated call returns 0 and the first
  // revocation time stays.
  Result<int64_t> Revoke(const Context& ctx, std::string_view token_hash, Time now) override {
    VELNOR_ASSIGN_OR_RETURN(store::PgResult res, pool_->Exec(ctx, revoke_, {std::string(token_hash), now}));
    return res.RowsAffected();
  }

  // Spares the session whose hash is except_hash. Expired rows are stamped too, unlike in
  // RevokeFromAddress.
  Status RevokeUser(const Context& ctx, std::string_view user_id, std::string_view except_hash, Time now) override {
    auto res = pool_->Exec(ctx,
                           "UPDATE coordinator_sessions SET revoked_at = $3 WHERE user_id = $1 AND revoked_at IS NULL "
                           "AND token_hash <> $2",
                           {std::string(user_id), std::string(except_hash), now});
    if (!res) return Fail(res.error());
    return Ok();
  }

  // $3 serves twice, as the revocation time and as the expiry limit, so sessions that have already
  // run out at now stay unstamped.
  Status RevokeFromAddress(const Context& ctx, std::string_view user_id, std::string_view client_ip,
                           Time now) override {
    auto res = pool_->Exec(ctx,
                           "UPDATE coordinator_sessions SET revoked_at = $3 WHERE user_id = $1 AND revoked_at IS NULL "
                           "AND expires_at > $3 AND client_ip = $2",
                           {std::string(user_id), std::string(client_ip), now});
    if (!res) return Fail(res.error());
    return Ok();
  }

  // Counts live password sessions, and sessions with a NULL or blank login method once they have
  // been used. A row made without a method and with last_seen_at NULL does not count; after its
  // first Touch it does.
  Result<bool> HasActiveInteractive(const Context& ctx, std::string_view user_id, Time now) override {
    auto res = pool_->Exec(ctx,
                           "SELECT COUNT(*) FROM coordinator_sessions WHERE user_id = $1 AND revoked_at IS NULL AND "
                           "expires_at > $2 AND (login_method = 'password' OR (COALESCE(login_method, '') = '' AND "
                           "last_seen_at IS NOT NULL))",
                           {std::string(user_id), now});
    if (!res) {
      // A table from before the login-method column: every live row counts.
      res = pool_->Exec(ctx,
                        "SELECT COUNT(*) FROM coordinator_sessions WHERE user_id = $1 AND revoked_at IS NULL AND "
                        "expires_at > $2",
                        {std::string(user_id), now});
    }
    // res was overwritten by the second query, so an error here means that both failed, and it is
    // the second one's error.
    if (!res) return Fail(res.error());
    int64_t n = 0;
    // COUNT(*) without grouping yields exactly one row, so At(0) needs no check of the row count.
    auto row = res->At(0);
    VELNOR_RETURN_IF_ERROR(row.ScanAll(&n));
    return n > 0;
  }

  // A failed query, an unknown hash and a revoked or expired session all give "". Expiry is
  // measured by the database clock here, where other methods take the time from the caller.
  std::string CSRFToken(const Context& ctx, std::string_view token_hash) override {
    auto res = pool_->Exec(ctx, csrf_, {std::string(token_hash)});
    if (!res || res->Rows() == 0) return "";
    return std::string(res->Text(0, 0));
  }

  // Reads the whole table, revoked and expired rows included, so that callers see revocation times
  // as well as creation times.
  Result<std::vector<VersionRow>> Versions(const Context& ctx) override {
    VELNOR_ASSIGN_OR_RETURN(store::PgResult res,
                            pool_->Exec(ctx, "SELECT user_id, created_at, revoked_at FROM coordinator_sessions"));
    std::vector<VersionRow> out;
    for (auto row : res) {
      VersionRow v;
      if (row.ScanAll(&v.user_id, &v.created_at, &v.revoked_at)) out.push_back(std::move(v));
    }
    return out;
  }

 private:
  // If encoding fails, "[]" keeps the jsonb cast valid and the session is stored with no scopes.
  static std::string ScopesJSON(const auth::Scopes& scopes) {
    auto s = json::Encode(json::List<std::string>(std::vector<std::string>(scopes)));
    return s ? *s : "[]";
  }

  // pool_ has to stay declared before the handles: members are initialised in declaration order,
  // and each handle is made by calling pool_->Register.
  std::shared_ptr<store::PgPool> pool_;
  store::PgStatement insert_, find_, touch_, revoke_, csrf_;
};

}  // namespace

std::shared_ptr<auth::SessionRows> NewPgSessionRows(std::shared_ptr<store::PgPool> pool) {
  return std::make_shared<PgSessionRows>(std::move(pool));
}

}  // namespace velnor::api
