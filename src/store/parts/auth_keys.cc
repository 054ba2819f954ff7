/*
 * Mints, checks and consumes one-time enrolment keys held in PostgreSQL. A key is drawn at random,
 * handed to the caller once in plain form and stored as its digest; later calls hash the presented
 * text again to find the row. ValidateAuthKey and ConsumeAuthKeyTx apply the same tests in the
 * same order (existence, consumption, expiry), but only the latter locks the row and changes it.
 * ConsumeAuthKey is that function wrapped in a transaction of its own. Expiry is judged by the
 * store's clock, not the database's.
 */
#include "store/parts/auth_keys.h"

#include "base/encoding.h"
#include "core/crypto.h"
#include "store/hybrid_store.h"
#include "store/parts/store_outage.h"

namespace velnor::store {

using types::AuthKeyError;
using types::AuthKeyErrorKind;

const std::string_view kAuthKeysNeedPostgreSQL = "auth_keys requires PostgreSQL (pgDB is nil)";

namespace {

// 26 letters and 10 digits, 36 symbols; the size is also the modulus in GenerateAuthKey.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Error Internal(std::string text) { return AuthKeyError(AuthKeyErrorKind::kInternal, std::move(text)); }

// A database failure: an outage is marked so that callers answer 503, any
// other failure is the store's internal error.
Error AuthKeyDBFailure(std::string_view what, const Error& cause) {
  if (IsStoreOutage(cause)) return types::StoreUnavailable(Wrap(cause, what));
  return Internal(std::string(what) + ": " + cause.message());
}

}  // namespace

// Each random byte picks one symbol by its remainder: 40 % 36 = 4 gives 'E'. Sixteen bytes after
// the prefix make 19 characters.
Result<std::string> GenerateAuthKey() {
  auto raw = core::RandomBytes(16);
  if (!raw) return Fail(Wrap(raw.error(), "read random"));
  std::string key = "ak_";
  // The byte is unsigned so that the remainder, used as an index, cannot be negative.
  for (unsigned char b : *raw) key.push_back(kAlphabet[b % kAlphabet.size()]);
  return key;
}

// Writing and looking up must both go through here. A change to the digest would leave the rows
// already stored unreachable, since their plain keys are not kept.
std::string AuthKeyDigest(std::string_view key) { return HexEncode(core::SHA256(key)); }

Result<types::MintedAuthKey> CreateAuthKey(HybridStore& store, std::string_view purpose, Duration lifetime,
                                           std::string_view created_by, std::string_view created_via) {
  auto key = GenerateAuthKey();
  if (!key) return Fail(Wrap(key.error(), "generate key"));
  // The clock is read once, so expires_at minus created_at is exactly the lifetime.
  Time now = store.clock().Now().UTC();
  if (lifetime <= Duration()) lifetime = Duration::Seconds(60);
  // Holds the plain key, while the INSERT below sends its digest. This return value is the
  // caller's one chance to obtain the key.
  types::MintedAuthKey out{*key, std::string(purpose), now, now.Add(lifetime), std::string(created_by),
                           std::string(created_via)};
  if (!store.HasPostgreSQL()) return Fail(types::NeedsPostgreSQL(kAuthKeysNeedPostgreSQL));
  auto c = HybridStore::DBContext();
  auto r = store.DB()->Exec(c.ctx,
                            "INSERT INTO auth_keys (key, purpose, created_at, expires_at, consumed_at, "
                            "consumed_by_node, created_by_user, created_via) VALUES ($1, $2, $3, $4, NULL, NULL, $5, $6)",
                            {AuthKeyDigest(*key), out.purpose, out.created_at, out.expires_at, out.created_by,
                             out.created_via});
  c.cancel();
  if (!r) return Fail(r.error());
  return out;
}

// Reads without a lock, so success reserves nothing: another caller may consume the key right
// afterwards. Whoever acts on the key must still go through consumption, which repeats the tests.
Result<types::MintedAuthKey> ValidateAuthKey(HybridStore& store, std::string_view key) {
  if (!store.HasPostgreSQL()) return Fail(types::NeedsPostgreSQL(kAuthKeysNeedPostgreSQL));
  auto c = HybridStore::DBContext();
  // COALESCE turns the NULL of an unconsumed key into an empty text, because consumed_by is a
  // plain string; consumed_at stays nullable and tells whether the key was used.
  auto rows = store.DB()->Exec(c.ctx,
                               "SELECT key, purpose, created_at, expires_at, consumed_at, "
                               "COALESCE(consumed_by_node, ''), created_by_user, created_via FROM auth_keys "
                               "WHERE key = $1",
                               {AuthKeyDigest(key)});
  c.cancel();
  if (!rows) return Fail(AuthKeyDBFailure("query auth_keys", rows.error()));
  if (rows->Rows() == 0) return Fail(AuthKeyError(AuthKeyErrorKind::kInvalid, "invalid auth_key"));
  types::MintedAuthKey out;
  std::optional<Time> consumed;
  std::string consumed_by;
  if (auto st = rows->At(0).ScanAll(&out.key, &out.purpose, &out.created_at, &out.expires_at, &consumed,
                                    &consumed_by, &out.created_by, &out.created_via);
      !st) {
    return Fail(AuthKeyDBFailure("query auth_keys", st.error()));
  }
  // Tested before expiry, so a key that is both used and out of date is reported as consumed.
  if (consumed) return Fail(AuthKeyError(AuthKeyErrorKind::kConsumed, "auth_key already consumed"));
  if (store.clock().Now().After(out.expires_at)) {
    return Fail(AuthKeyError(AuthKeyErrorKind::kExpired, "auth_key expired"));
  }
  return out;
}

Status ConsumeAuthKeyTx(HybridStore& store, const Context& ctx, PgQuerier& tx, std::string_view key,
                        std::string_view node_id) {
  std::string digest = AuthKeyDigest(key);
  // FOR UPDATE makes a second consumer wait here until the first transaction ends. Under
  // PostgreSQL's default isolation it then reads the committed row and finds consumed_at set; with
  // a plain SELECT both could see NULL and both succeed.
  auto rows = tx.Exec(ctx, "SELECT consumed_at, expires_at FROM auth_keys WHERE key = $1 FOR UPDATE", {digest});
  if (!rows) return Fail(AuthKeyDBFailure("lock auth_key", rows.error()));
  if (rows->Rows() == 0) return Fail(AuthKeyError(AuthKeyErrorKind::kInvalid, "invalid auth_key"));
  std::optional<Time> consumed;
  Time expires;
  if (auto st = rows->At(0).ScanAll(&consumed, &expires); !st) {
    return Fail(AuthKeyDBFailure("lock auth_key", st.error()));
  }
  if (consumed) return Fail(AuthKeyError(AuthKeyErrorKind::kConsumed, "auth_key already consumed"));
  if (store.clock().Now().After(expires)) return Fail(AuthKeyError(AuthKeyErrorKind::kExpired, "auth_key expired"));
  // The row is still locked from the SELECT, so nothing can have changed it since the tests. NOW()
  // is the database's time at the start of the transaction, not the store's clock.
  auto upd = tx.Exec(ctx, "UPDATE auth_keys SET consumed_at = NOW(), consumed_by_node = $2 WHERE key = $1",
                     {digest, std::string(node_id)});
  if (!upd) return Fail(AuthKeyDBFailure("update auth_key", upd.error()));
  return Ok();
}

Status ConsumeAuthKey(HybridStore& store, std::string_view key, std::string_view node_id) {
  if (!store.HasPostgreSQL()) return Fail(types::NeedsPostgreSQL(kAuthKeysNeedPostgreSQL));
  auto c = HybridStore::DBContext();
  auto tx = store.DB()->Begin(c.ctx);
  if (!tx) return Fail(AuthKeyDBFailure("begin tx", tx.error()));
  // A refusal or failure below rolls back when tx is dropped.
  VELNOR_RETURN_IF_ERROR(ConsumeAuthKeyTx(store, c.ctx, *tx, key, node_id));
  // The key counts as consumed only once this succeeds; the caller must not act on it before.
  return tx->Commit(c.ctx);
}

// Reports the row whatever its state: used and expired keys are returned too, with no test of
// either.
Result<types::AuthKey> GetAuthKey(HybridStore& store, std::string_view key) {
  if (!store.HasPostgreSQL()) return Fail(types::NeedsPostgreSQL(kAuthKeysNeedPostgreSQL));
  auto c = HybridStore::DBContext();
  auto rows = store.DB()->Exec(c.ctx,
                               "SELECT key, purpose, created_at, expires_at, consumed_at, "
                               "COALESCE(consumed_by_node, ''), created_by_user, created_via FROM auth_keys "
                               "WHERE key = $1",
                               {AuthKeyDigest(key)});
  c.cancel();
  if (!rows) return Fail(Wrap(rows.error(), "query auth_keys"));
  if (rows->Rows() == 0) return Fail("auth_key not found");
  types::AuthKey out;
  if (auto st = rows->At(0).ScanAll(&out.key, &out.purpose, &out.created_at, &out.expires_at, &out.consumed_at,
                                    &out.consumed_by_node, &out.created_by_user, &out.created_via);
      !st) {
    return Fail(Wrap(st.error(), "query auth_keys"));
  }
  return out;
}

}  // namespace velnor::store
