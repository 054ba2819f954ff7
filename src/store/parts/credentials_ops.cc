/*
 * Creates, finds, edits, revokes and validates API tokens and setup keys, kept in PostgreSQL when
 * the store has it and otherwise in memory maps under the store lock. A token is looked up by the
 * SHA-256 digest of its secret, a setup key by comparing bcrypt hashes one after another. Token
 * checks record a use as a mark, which a later write puts into the rows. With PostgreSQL, checks
 * may answer from copies kept in the process, so a change must forget those copies after its
 * commit. Tx functions leave commit, forgetting and notifying to their caller; MemoryLocked ones
 * expect the lock to be held.
 */
#include "store/parts/credentials_ops.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/encoding.h"
#include "base/strings.h"
#include "core/bcrypt.h"
#include "core/crypto.h"
#include "store/hybrid_store.h"
#include "store/parts/store_outage.h"
#include "store/hybrid_store_state.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "types/node_registry.h"
#include "types/site_gateway_rules.h"

namespace velnor::store {

const Error ErrGatewayTokenScopes("gateway-bound tokens may only use mesh:gateway scopes");

namespace {

// A token named node:<id> belongs to that node. The revocations by node and GetNodeTokenMintSeq
// build the same name from a trimmed id, so the spelling must stay the same in all of them.
constexpr std::string_view kNodePrefix = "node:";
constexpr std::string_view kGatewayScopePrefix = "mesh:gateway:";

// Cancels the statement deadline on every way out.
struct DBCall {
  // Callers declare a DBCall before the transaction or result that uses it. Locals are destroyed
  // in reverse order, so the context is cancelled after those are gone.
  CancelableContext c = HybridStore::DBContext();
  ~DBCall() { c.cancel(); }
  const Context& ctx() const { return c.ctx; }
};

std::string Columns(std::string_view cols) { return std::string(cols); }

// Built on first use and kept, as are the three statements below.
const std::string& TokenSelect() {
  static const std::string s = "SELECT " + Columns(kAPITokenColumns) + " FROM api_tokens";
  return s;
}
const std::string& KeySelect() {
  static const std::string s = "SELECT " + Columns(kSetupKeyColumns) + " FROM setup_keys";
  return s;
}
// $1 is the id and the set list starts at $2 without it. The statement is run with the argument
// list of the INSERT, so id must stay the first column and the order of the others must match.
const std::string& TokenUpdate() {
  static const std::string s =
      "UPDATE api_tokens SET " + BuildUpdateSet(kAPITokenColumns, 2, {"id"}) + " WHERE id = $1";
  return s;
}
const std::string& KeyUpdate() {
  static const std::string s =
      "UPDATE setup_keys SET " + BuildUpdateSet(kSetupKeyColumns, 2, {"id"}) + " WHERE id = $1";
  return s;
}

// Placeholders(3) gives "$1, $2, $3". The count passed in must match both the column list and the
// arguments.
std::string Placeholders(int n) {
  std::string out;
  for (int i = 1; i <= n; i++) out += (i > 1 ? ", $" : "$") + std::to_string(i);
  return out;
}

Time Now(HybridStore& store) { return store.clock().Now().UTC(); }

// A zero expiry means none. The comparison is strict, so a credential still passes at the very
// instant of its expiry.
bool Expired(Time expires_at, Time now) { return !expires_at.IsZero() && now.After(expires_at); }

// The current mesh CA rotation sequence of the side store's CA row; 0
// without one or on any failure. Takes the read side of the store lock.
int64_t CurrentRotationSeq(HybridStore& store) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return 0;
  StoreReadLock lock(store.mu());
  DBCall call;
  auto row = db->QueryRow(call.ctx(), "SELECT rotation_seq FROM mesh_ca WHERE id = 1");
  // Counted whether or not the query succeeded.
  store.sqlite_read_ops().fetch_add(1);
  if (!row || row->IsNull(0)) return 0;
  auto n = row->Int(0);
  return n ? *n : 0;
}

// The configured primary token split as a "scope+scope:token" entry: the
// token part and its scopes (none for a plain token).
struct PrimaryEntry {
  std::string token;
  std::vector<std::string> scopes;
};
// Splits at the first colon, so the token part may hold further colons but a scope can't.
// "read+write:abc" gives token abc with scopes read and write; plain "abc" gives token abc with no
// scopes.
PrimaryEntry ParsePrimary(std::string_view entry) {
  PrimaryEntry out;
  entry = TrimSpace(entry);
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    out.token = std::string(entry);
    return out;
  }
  std::string_view token = TrimSpace(entry.substr(colon + 1));
  // Nothing after the colon leaves the token part empty, and PrimaryMatch then skips the
  // comparison with it.
  if (token.empty()) return out;
  out.token = std::string(token);
  std::string_view scopes = TrimSpace(entry.substr(0, colon));
  size_t start = 0;
  // Each pass takes the piece up to the next plus sign, and blank pieces are dropped: "read+
  // +write" gives read and write. When no plus is left, the piece runs to the end and the loop
  // stops.
  while (start <= scopes.size()) {
    size_t plus = scopes.find('+', start);
    std::string_view piece = TrimSpace(scopes.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (!piece.empty()) out.scopes.emplace_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

std::optional<types::APIToken> PrimaryMatch(HybridStore& store, std::string_view secret,
                                            const std::vector<std::string>& required) {
  // With no token configured nothing can match, and the caller goes on to the stored tokens.
  std::string configured(TrimSpace(store.GetInternalAPIToken()));
  if (configured.empty()) return std::nullopt;
  PrimaryEntry entry = ParsePrimary(configured);
  // Both comparisons always run, so the time says nothing about which form
  // was close.
  bool whole = core::ConstantTimeEqual(secret, configured);
  bool part = !entry.token.empty() && core::ConstantTimeEqual(secret, entry.token);
  if (!whole && !part) return std::nullopt;
  // A plain token without scopes counts as admin. An entry with scopes grants just those, whether
  // the caller sent the token part or the whole entry.
  std::vector<std::string> scopes = entry.scopes.empty() ? std::vector<std::string>{"admin"} : entry.scopes;
  if (!ScopesAllow(scopes, required)) return std::nullopt;
  // Made up for the answer: there is no row behind the id "primary", and no use is recorded for
  // it.
  types::APIToken t;
  t.id = "primary";
  t.name = "primary";
  t.scopes = scopes;
  return t;
}

// ------------------------------------------------------- PostgreSQL reads

template <typename T, typename Scan>
std::optional<T> QueryOne(HybridStore& store, PgQuerier& q, const Context& ctx, const std::string& sql,
                          const SqlArgs& args, Scan scan) {
  // A failed statement, a missing row and an unreadable row all come back as nullopt. Callers that
  // must tell an outage from a miss, such as ValidatePG and CheckSetupKey, run their own query
  // instead.
  auto res = q.Exec(ctx, sql, args);
  if (!res) return std::nullopt;
  auto row = res->First();
  if (!row) return std::nullopt;
  auto rec = scan(*row);
  if (!rec) {
    store.logger().Warn("scan_row_skipped", {{"op", "credentials"}, {"error", rec.error()}});
    return std::nullopt;
  }
  return std::move(*rec);
}

// What the reads and edits by id below need of one credential kind: its
// memory-mode map, its PostgreSQL statements and its row mapping.
template <typename T, typename Rows = std::map<std::string, T>>
struct Table {
  // A pointer to member, so the same template code can reach either map of the credentials memory.
  Rows CredentialsMemory::*rows;
  // Functions rather than strings: the tables below are globals, and the SQL is then built at the
  // first call and not during static initialization.
  const std::string& (*select)();
  const std::string& (*update)();
  Result<T> (*scan)(RowSource&);
  SqlArgs (*args)(const T&);
};

// Tokens name their own map type because it also finds a token by digest; setup keys use a plain
// std::map.
const Table<types::APIToken, APITokenMap> kTokens{&CredentialsMemory::api_tokens, TokenSelect, TokenUpdate,
                                                  ScanAPIToken, APITokenInsertArgs};
const Table<types::SetupKey> kKeys{&CredentialsMemory::setup_keys, KeySelect, KeyUpdate, ScanSetupKey,
                                   SetupKeyInsertArgs};

template <typename T, typename R>
std::optional<T> GetByIDDB(HybridStore& store, const Table<T, R>& table, PgQuerier& q, const Context& ctx,
                           std::string_view id, bool for_update) {
  // FOR UPDATE holds the row until the transaction ends, so it is asked for only by EditByID,
  // which reads and writes inside one.
  return QueryOne<T>(store, q, ctx, table.select() + " WHERE id = $1" + (for_update ? " FOR UPDATE" : ""),
                     {std::string(id)}, table.scan);
}

template <typename T, typename Scan>
Result<std::vector<T>> ListDB(HybridStore& store, const std::string& sql, Scan scan, std::string_view op) {
  DBCall call;
  auto res = store.DB()->Exec(call.ctx(), sql);
  // A list that could not be read is an outage, never an empty list.
  if (!res) return Fail(LookupFailure(Wrap(res.error(), std::string(op))));
  std::vector<T> out;
  for (auto row : *res) {
    auto rec = scan(row);
    if (!rec) {
      // One unreadable row fails the whole answer rather than hide a token.
      store.logger().Warn("scan_row_skipped", {{"op", op}, {"error", rec.error()}});
      return Fail(Wrap(rec.error(), std::string(op)));
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

template <typename M>
auto ValuesOf(const M& map) {
  // Copies, so the caller can go on using them after the lock is released. The plain secret is
  // blanked in each copy; the hash stays.
  std::vector<typename M::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [id, v] : map) {
    out.push_back(v);
    out.back().secret.clear();
  }
  return out;
}

template <typename T, typename R>
std::optional<T> GetByID(HybridStore& store, const Table<T, R>& table, std::string_view id) {
  if (store.HasPostgreSQL()) {
    DBCall call;
    return GetByIDDB(store, table, *store.DB(), call.ctx(), id, false);
  }
  // The returned copy is made before the lock goes out of scope, so no reference into the map gets
  // out.
  StoreReadLock lock(store.mu());
  const auto& rows = store.MemoryLocked().*table.rows;
  auto it = rows.find(std::string(id));
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

// Every row in id order, secrets cleared; op names the read in the log.
template <typename T, typename R>
Result<std::vector<T>> ListAll(HybridStore& store, const Table<T, R>& table, std::string_view op) {
  if (store.HasPostgreSQL()) {
    // The "C" collation compares bytes, as std::string does in the memory map, so the order
    // doesn't depend on the database locale. In both, "apitoken-10" comes before "apitoken-9"
    // because '1' sorts before '9'.
    return ListDB<T>(store, table.select() + " ORDER BY id COLLATE \"C\"", table.scan, op);
  }
  StoreReadLock lock(store.mu());
  return ValuesOf(store.MemoryLocked().*table.rows);
}

// Writes v as the memory record id (a token's through the digest index).
void PutRow(std::map<std::string, types::SetupKey>& rows, const std::string& id, const types::SetupKey& v) {
  rows[id] = v;
}
void PutRow(APITokenMap& rows, const std::string& id, const types::APIToken& v) {
  // Changed through Modify, so that a new hash reaches the digest index together with the record.
  rows.Modify(id, [&](types::APIToken& t) { t = v; });
}

// Reads row id, lets edit change it (false refuses the edit) and writes it
// back. In PostgreSQL the row is held from its read to its write, so an
// edit committed meanwhile (a revocation, a use) is never written over.

template <typename T, typename R, typename Edit>
std::optional<T> EditByID(HybridStore& store, const Table<T, R>& table, std::string_view id, Edit edit) {
  if (!store.HasPostgreSQL()) {
    StoreWriteLock lock(store.mu());
    auto& rows = store.MemoryLocked().*table.rows;
    // Searched through a const reference; the change itself is left to PutRow.
    const auto& held = rows;
    auto it = held.find(std::string(id));
    if (it == held.end()) return std::nullopt;
    // The edit works on a copy, so a refused one leaves the stored record as it was.
    T v = it->second;
    if (!edit(v, Now(store))) return std::nullopt;
    PutRow(rows, it->first, v);
    store.NotifyLocked();
    return v;
  }
  DBCall call;
  auto tx = store.DB()->Begin(call.ctx());
  if (!tx) return std::nullopt;
  auto v = GetByIDDB(store, table, *tx, call.ctx(), id, true);
  // A missing row, a refused edit and a failed statement all return before the commit, so the row
  // keeps its values. The caller sees nullopt for each and can't tell them apart.
  if (!v) return std::nullopt;
  if (!edit(*v, Now(store))) return std::nullopt;
  if (!tx->Exec(call.ctx(), table.update(), table.args(*v))) return std::nullopt;
  if (!tx->Commit(call.ctx())) return std::nullopt;
  store.NotifyLocked();
  return v;
}

// Applies the set fields of an API-token edit; false when the edit is
// refused by the gateway rule.
bool ApplyTokenUpdate(types::APIToken& t, const types::APIToken& u, Time now) {
  // A blank name, a zero time or an empty scope list means "leave as it is". An edit can therefore
  // move an expiry or a revocation time but not clear one.
  std::string_view name = TrimSpace(u.name);
  if (!name.empty()) t.name = std::string(name);
  if (!u.expires_at.IsZero()) t.expires_at = u.expires_at;
  if (!u.scopes.empty()) t.scopes = DedupeScopes(u.scopes);
  if (!u.revoked_at.IsZero()) t.revoked_at = u.revoked_at;
  // Tests the token as it would be after the edit, not the fields sent: giving a gateway-bound
  // name to a token whose scope is read is refused even when the edit has no scopes. An edit that
  // sets a revocation skips the rule, so a token that breaks it can still be revoked.
  if (u.revoked_at.IsZero() && APITokenNameIsGatewayBound(t.name) && !APITokenScopesAreGatewayOnly(t.scopes)) {
    return false;
  }
  t.updated_at = now;
  return true;
}

void ApplyKeyUpdate(types::SetupKey& k, const types::SetupKey& u, Time now) {
  std::string_view name = TrimSpace(u.name);
  if (!name.empty()) k.name = std::string(name);
  if (!u.expires_at.IsZero()) k.expires_at = u.expires_at;
  // Zero is a real value here, no limit, so a caller that wants the limit left alone must pass a
  // negative number.
  if (u.max_uses >= 0) k.max_uses = u.max_uses;
  if (!u.revoked_at.IsZero()) k.revoked_at = u.revoked_at;
  // Has a flag of its own because an empty list is a valid new value: it removes the groups.
  if (u.auto_group_ids_set) k.auto_group_ids = u.auto_group_ids;
  k.updated_at = now;
}

// Counts one use at now; false when the key is not usable then.
bool CountUse(types::SetupKey& k, Time now) {
  if (!SetupKeyUsableAt(k, now)) return false;
  k.used_count++;
  k.last_used_at = now;
  k.updated_at = now;
  // The use that reaches the limit also revokes the key. With max_uses 2 and used_count 1, this
  // use is accepted, the count becomes 2 and revoked_at is set; the next one is refused. A
  // max_uses of 0 never gets here.
  if (k.max_uses > 0 && k.used_count >= k.max_uses && k.revoked_at.IsZero()) k.revoked_at = now;
  return true;
}

// Names that stand for one node or one gateway, where a new token takes the place of the old ones.
// Tokens with other names may share a name and live side by side.
bool NeedsSameNameRevocation(std::string_view name) {
  return IsNodeAPITokenName(name) || APITokenNameIsGatewayBound(name);
}

}  // namespace

// ----------------------------------------------------------------- rules

std::string APITokenSecretDigest(std::string_view secret) {
  // The same secret gives the same digest, which makes lookup by equality possible. The prefix
  // also tells these hashes from legacy ones: ValidatePG selects the legacy rows by its absence.
  return "sha256:" + HexEncode(core::SHA256(secret));
}

bool IsNodeAPITokenName(std::string_view name) {
  name = TrimSpace(name);
  // Strictly longer than the prefix, so that a bare "node:" doesn't count. RevokeNodeAPITokensTx
  // relies on this when it is given a blank node id.
  return name.size() > kNodePrefix.size() && name.starts_with(kNodePrefix);
}

std::string RouterGatewayIDFromTokenName(std::string_view name) { return types::RouterGatewayIDFromTokenName(name); }

bool APITokenNameIsGatewayBound(std::string_view name) { return !RouterGatewayIDFromTokenName(name).empty(); }

bool APITokenScopesAreGatewayOnly(const std::vector<std::string>& scopes) {
  // No scopes is not the same as gateway scopes only, so an empty list fails.
  if (scopes.empty()) return false;
  for (const auto& s : scopes) {
    std::string_view t = TrimSpace(s);
    if (t.size() < kGatewayScopePrefix.size() || !t.starts_with(kGatewayScopePrefix)) return false;
  }
  return true;
}

// One scope must equal required and each of the others must be a gateway scope too. A token with
// "mesh:gateway:a" and "read" is refused for "mesh:gateway:a" because of the "read".
bool APITokenHasOnlyGatewayScopes(const std::vector<std::string>& scopes, std::string_view required) {
  required = TrimSpace(required);
  if (scopes.empty()) return false;
  bool has = false;
  for (const auto& s : scopes) {
    std::string_view t = TrimSpace(s);
    if (t.empty() || !t.starts_with(kGatewayScopePrefix)) return false;
    if (t == required) has = true;
  }
  return has;
}

// Keeps the first of each and their order. Texts are compared as they are, so "read" and " read"
// both stay.
std::vector<std::string> DedupeScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

bool SetupKeyUsableAt(const types::SetupKey& key, Time at) {
  // A key without an id is a default-constructed one, not a stored key, and is never usable.
  if (key.id.empty() || !key.revoked_at.IsZero()) return false;
  if (Expired(key.expires_at, at)) return false;
  // A limit of zero or less means unlimited. With a limit of 5, a count of 4 still passes and 5
  // does not.
  return key.max_uses <= 0 || key.used_count < key.max_uses;
}

// ------------------------------------------------------------ API tokens

Result<types::APIToken> PrepareAPIToken(HybridStore& store, std::string_view name, std::string_view secret,
                                        const std::vector<std::string>& scopes, Time expires_at,
                                        std::string_view created_by) {
  // Fills in what can be settled before the write; the insert functions add the id and the
  // timestamps. Call it without the store lock, because the rotation read takes it.
  types::APIToken t;
  t.name = std::string(TrimSpace(name));
  t.scopes = DedupeScopes(scopes);
  if (t.scopes.empty()) t.scopes.push_back("admin");
  // Comes after the admin default on purpose: a gateway-bound name without scopes has become an
  // admin token by now and is refused.
  if (APITokenNameIsGatewayBound(t.name) && !APITokenScopesAreGatewayOnly(t.scopes)) return Fail(ErrGatewayTokenScopes);
  t.secret_hash = secret.empty() ? "" : APITokenSecretDigest(secret);
  t.expires_at = expires_at;
  t.created_by = std::string(TrimSpace(created_by));
  // Stamped once, at creation. GetNodeTokenMintSeq later reports which rotation a node's token was
  // made under.
  t.mint_rotation_seq = CurrentRotationSeq(store);
  return t;
}

Status InsertAPITokenTx(HybridStore& store, const Context& ctx, PgQuerier& tx, types::APIToken& t,
                        bool revoke_same_name) {
  // The id and times are written into the caller's t, so they are there even if a later step
  // fails. The row itself exists only once the caller commits.
  VELNOR_ASSIGN_OR_RETURN(t.id, store.NextDBID(ctx, &tx, "coordinator_api_token_seq", "apitoken"));
  Time now = Now(store);
  t.created_at = t.updated_at = now;
  static const std::string insert =
      "INSERT INTO api_tokens (" + Columns(kAPITokenColumns) + ") VALUES (" + Placeholders(11) + ")";
  if (auto r = tx.Exec(ctx, insert, APITokenInsertArgs(t)); !r) return Fail(r.error());
  if (revoke_same_name && NeedsSameNameRevocation(t.name)) {
    // The new token's own id is excepted, or it would be revoked with its predecessors. Sharing
    // the transaction with the INSERT means nobody sees the old tokens revoked without the new one
    // present.
    VELNOR_RETURN_IF_ERROR(RevokeAPITokensByNameTx(ctx, tx, t.name, now, t.id));
  }
  return Ok();
}

void InsertAPITokenMemoryLocked(HybridStore& store, types::APIToken& t, bool revoke_same_name) {
  Time now = Now(store);
  auto& tokens = store.MemoryLocked().api_tokens;
  do {
    // Draws again while the id is taken, as a token brought in by a snapshot import may already
    // hold it.
    t.id = HybridStore::NextMemoryID("apitoken");
  } while (tokens.contains(t.id));
  t.created_at = t.updated_at = now;
  tokens.Put(t);
  // Runs after the Put, so the new token is in the map too and has to be excepted by id.
  if (revoke_same_name && NeedsSameNameRevocation(t.name)) RevokeAPITokensByNameMemoryLocked(store, t.name, now, t.id);
}

Result<types::APIToken> CreateAPITokenWith(HybridStore& store, std::string_view name, std::string_view secret,
                                           const std::vector<std::string>& scopes, bool revoke_same_name,
                                           Time expires_at, std::string_view created_by) {
  // Before any lock of ours: the rotation read takes the store lock itself.
  VELNOR_ASSIGN_OR_RETURN(types::APIToken t, PrepareAPIToken(store, name, secret, scopes, expires_at, created_by));
  if (!store.HasPostgreSQL()) {
    StoreWriteLock lock(store.mu());
    InsertAPITokenMemoryLocked(store, t, revoke_same_name);
    store.NotifyLocked();
    return t;
  }
  DBCall call;
  auto tx = store.DB()->Begin(call.ctx());
  if (!tx) return Fail(tx.error());
  // A failure here returns before the commit, so neither the new token nor the revocations take
  // effect.
  VELNOR_RETURN_IF_ERROR(InsertAPITokenTx(store, call.ctx(), *tx, t, revoke_same_name));
  // The copies are forgotten after this commit, not before. Forgotten earlier, an old token could
  // be read again while its row still looked live, and be kept once more.
  VELNOR_RETURN_IF_ERROR(tx->Commit(call.ctx()));
  // The tokens it replaced are refused from this answer on.
  if (revoke_same_name && NeedsSameNameRevocation(t.name)) TokenCopiesOf(store).ForgetName(t.name);
  store.NotifyLocked();
  return t;
}

Result<types::APIToken> CreateAPIToken(HybridStore& store, std::string_view name, std::string_view secret,
                                       const std::vector<std::string>& scopes, Time expires_at,
                                       std::string_view created_by) {
  return CreateAPITokenWith(store, name, secret, scopes, true, expires_at, created_by);
}

std::optional<types::APIToken> GetAPIToken(HybridStore& store, std::string_view id) {
  auto t = GetByID(store, kTokens, id);
  // Adds a use that was recorded but not yet written, so the answer doesn't lag behind the checks.
  if (t) TokenUseMarksOf(store).Overlay(*t);
  return t;
}

Result<std::vector<types::APIToken>> ListAPITokens(HybridStore& store) {
  auto list = ListAll(store, kTokens, "ListAPITokens");
  if (list) TokenUseMarksOf(store).Overlay(*list);
  return list;
}

// Returns the rows alone, without the use marks that ListAPITokens lays over them.
// WriteTokenUsesMemoryLocked brings the marks into the rows under the same lock.
std::vector<types::APIToken> ListAPITokensMemoryLocked(HybridStore& store) {
  return ValuesOf(store.MemoryLocked().api_tokens);
}

std::optional<types::APIToken> UpdateAPIToken(HybridStore& store, std::string_view id,
                                              const types::APIToken& update) {
  // The edit returns nullopt for an unknown id, a refusal by the gateway rule and a database
  // failure alike.
  auto t = EditByID(store, kTokens, id, [&](types::APIToken& t, Time now) { return ApplyTokenUpdate(t, update, now); });
  if (!t) return t;
  // Before the answer: the next request of this process sees the change.
  TokenCopiesOf(store).ForgetID(t->id);
  TokenUseMarksOf(store).Overlay(*t);
  return t;
}

Status RevokeAPITokensByNameExcept(HybridStore& store, std::string_view name, Time revoked_at,
                                   std::string_view except_id) {
  std::string_view trimmed = TrimSpace(name);
  // A blank name is no error; it simply revokes nothing.
  if (trimmed.empty()) return Ok();
  // A zero revocation time reads as "not revoked", so it has to be replaced before it is stored.
  if (revoked_at.IsZero()) revoked_at = Now(store);
  std::string_view except = TrimSpace(except_id);
  if (!store.HasPostgreSQL()) {
    StoreWriteLock lock(store.mu());
    RevokeAPITokensByNameMemoryLocked(store, trimmed, revoked_at, except);
    store.NotifyLocked();
    return Ok();
  }
  DBCall call;
  auto tx = store.DB()->Begin(call.ctx());
  if (!tx) return Fail(tx.error());
  VELNOR_RETURN_IF_ERROR(RevokeAPITokensByNameTx(call.ctx(), *tx, trimmed, revoked_at, except));
  VELNOR_RETURN_IF_ERROR(tx->Commit(call.ctx()));
  TokenCopiesOf(store).ForgetName(trimmed);
  store.NotifyLocked();
  return Ok();
}

Status RevokeAPITokensByNameTx(const Context& ctx, PgQuerier& tx, std::string_view name, Time at,
                               std::string_view except_id) {
  // The caller must call ForgetName once its transaction has committed, as
  // RevokeAPITokensByNameExcept does; otherwise checks could go on accepting a kept copy.
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Ok();
  // Rows already revoked are left out, so the time of the first revocation stands.
  auto r = tx.Exec(ctx,
                   "UPDATE api_tokens SET revoked_at = $1, updated_at = $1 WHERE name = $2 AND id <> $3 AND "
                   "revoked_at IS NULL",
                   {at, std::string(trimmed), std::string(except_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

void RevokeAPITokensByNameMemoryLocked(HybridStore& store, std::string_view name, Time at,
                                       std::string_view except_id) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return;
  APITokenMap& tokens = store.MemoryLocked().api_tokens;
  // Ids are gathered first and changed afterwards, so the map isn't modified while it is being
  // walked.
  std::vector<std::string> ids;
  for (const auto& [id, t] : std::as_const(tokens)) {
    // The same three conditions as the WHERE clause of the SQL form; the two must change together.
    if (t.name != trimmed || id == except_id || !t.revoked_at.IsZero()) continue;
    ids.push_back(id);
  }
  for (const auto& id : ids) {
    tokens.Modify(id, [&](types::APIToken& t) {
      t.revoked_at = at;
      t.updated_at = at;
    });
  }
}

Status RevokeNodeAPITokensByNameTx(const Context& ctx, PgQuerier& tx, std::string_view name, Time at,
                                   std::string_view except_id) {
  // Any other name is passed over with success, so callers needn't check what kind of token they
  // have.
  if (!IsNodeAPITokenName(name)) return Ok();
  return RevokeAPITokensByNameTx(ctx, tx, name, at, except_id);
}

void RevokeNodeAPITokensByNameMemoryLocked(HybridStore& store, std::string_view name, Time at,
                                           std::string_view except_id) {
  if (!IsNodeAPITokenName(name)) return;
  RevokeAPITokensByNameMemoryLocked(store, name, at, except_id);
}

Status RevokeNodeAPITokensTx(const Context& ctx, PgQuerier& tx, std::string_view node_id, Time at) {
  // The id " node-9 " becomes the name "node:node-9". A blank id becomes the bare prefix, which is
  // not a node token name, so nothing is revoked.
  return RevokeNodeAPITokensByNameTx(ctx, tx, std::string(kNodePrefix) + std::string(TrimSpace(node_id)), at, "");
}

void RevokeNodeAPITokensMemoryLocked(HybridStore& store, std::string_view node_id, Time at) {
  RevokeNodeAPITokensByNameMemoryLocked(store, std::string(kNodePrefix) + std::string(TrimSpace(node_id)), at, "");
}

// -------------------------------------------------------------- use marks

namespace {

// Only the use columns, only on tokens still live (a revocation committed
// meanwhile stands) and never back in time (an edit's later update time
// stays): one statement for every use recorded since the last write.
// The rows written come back as a list reads them.
const std::string& MarkTokenUsesSQL() {
  static const std::string s = [] {
    std::string returning;
    // Puts "t." before each column, because both the table and the unnested input have an id and a
    // bare name would be ambiguous. For "id, name" the first pass takes "id" and leaves "name";
    // the second finds no comma, takes the rest and ends the loop, giving "t.id, t.name".
    for (std::string_view rest = kAPITokenColumns; !rest.empty();) {
      size_t comma = rest.find(", ");
      returning += (returning.empty() ? "t." : ", t.") + std::string(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    // The two arrays are unnested side by side: the first id goes with the first time, and so on.
    // GREATEST keeps updated_at from moving backwards.
    return "UPDATE api_tokens AS t SET last_used_at = u.at, updated_at = GREATEST(t.updated_at, u.at) "
           "FROM unnest($1::text[], $2::timestamptz[]) AS u(id, at) "
           "WHERE t.id = u.id AND t.revoked_at IS NULL AND (t.last_used_at IS NULL OR t.last_used_at < u.at) "
           "RETURNING " +
           returning;
  }();
  return s;
}

// The returned copy carries its use, as the write will store it.
types::APIToken WithUse(types::APIToken t, Time at) {
  t.last_used_at = at;
  // Moves updated_at forward only, as GREATEST does in the SQL form.
  if (at.After(t.updated_at)) t.updated_at = at;
  return t;
}

// Records the use; the first one since the last write wakes the loop that
// writes them (and the token list's watchers).
void RecordUse(HybridStore& store, const std::string& id, Time at) {
  if (TokenUseMarksOf(store).Record(id, at)) store.NotifyLocked(HybridStore::kTokenUse);
}

}  // namespace

bool MarkTokenUseMemoryLocked(HybridStore& store, const TokenUse& use) {
  APITokenMap& tokens = store.MemoryLocked().api_tokens;
  const APITokenMap& held = tokens;
  auto it = held.find(use.id);
  // False for a token that is gone or revoked, or that already has a use as late as this one.
  // These are the conditions of the SQL form, so both modes drop the same marks.
  if (it == held.end() || !it->second.revoked_at.IsZero() || !use.at.After(it->second.last_used_at)) return false;
  return tokens.Modify(use.id, [&](types::APIToken& t) { t = WithUse(std::move(t), use.at); });
}

void WriteTokenUsesMemoryLocked(HybridStore& store) {
  // Take hands the marks over, so one whose token has been removed or revoked is dropped here and
  // not tried again.
  for (const TokenUse& use : TokenUseMarksOf(store).Take()) MarkTokenUseMemoryLocked(store, use);
}

std::vector<types::APIToken> WriteTokenUses(HybridStore& store) {
  // In memory mode the uses are written but the answer is empty; written rows are returned only
  // with PostgreSQL.
  if (!store.HasPostgreSQL()) {
    StoreWriteLock lock(store.mu());
    WriteTokenUsesMemoryLocked(store);
    return {};
  }
  std::vector<TokenUse> uses = TokenUseMarksOf(store).Take();
  if (uses.empty()) return {};
  std::vector<std::string> ids, times;
  ids.reserve(uses.size());
  times.reserve(uses.size());
  for (const TokenUse& u : uses) {
    // Both lists are filled in the same pass, so an id and its time share an index, which the
    // unnest depends on.
    ids.push_back(u.id);
    times.push_back(u.at.FormatRFC3339Nano());
  }
  DBCall call;
  auto r = store.DB()->Exec(call.ctx(), MarkTokenUsesSQL(), {ids, times});
  if (!r) {
    store.logger().Warn("token_use_mark_failed", {{"tokens", static_cast<int64_t>(uses.size())}, {"error", r.error()}});
    // The marks were already taken out, so they are put back for the next write; without this a
    // failed statement would lose them.
    TokenUseMarksOf(store).Restore(std::move(uses));
    return {};
  }
  std::vector<types::APIToken> written;
  written.reserve(static_cast<size_t>(r->Rows()));
  for (auto row : *r) {
    // A row that can't be read is left out of the answer, though its use has been stored.
    if (auto t = ScanAPIToken(row)) written.push_back(std::move(*t));
  }
  return written;
}

// ------------------------------------------------------- token validation

namespace {

using TokenCheck = bool (*)(const types::APIToken&, const std::vector<std::string>&);

bool ScopesCheck(const types::APIToken& t, const std::vector<std::string>& required) {
  return ScopesAllow(t.scopes, required);
}
bool GatewayCheck(const types::APIToken& t, const std::vector<std::string>& required) {
  // Looks at the first required scope alone. CheckAPITokenExactScope, which uses this check,
  // passes exactly one.
  return APITokenHasOnlyGatewayScopes(t.scopes, required.empty() ? "" : required.front());
}

bool Live(const types::APIToken& t, Time now) { return t.revoked_at.IsZero() && !Expired(t.expires_at, now); }

// The live token with digest whose scopes pass check, from the memory map
// (held under either side of the lock); end() otherwise. The token the
// digest finds decides, as the walk over every token did.
APITokenMap::const_iterator FindLiveMemoryToken(const APITokenMap& tokens, const std::string& digest,
                                                const std::vector<std::string>& required, TokenCheck check,
                                                Time now) {
  auto found = tokens.FindByDigest(digest);
  if (found != tokens.end() && (!Live(found->second, now) || !check(found->second, required))) return tokens.end();
  return found;
}

// The lookup needs only the read side, so checks run beside each other and
// beside readers; the use is written with the next save.
std::optional<types::APIToken> ValidateMemory(HybridStore& store, const std::string& digest,
                                              const std::vector<std::string>& required, TokenCheck check) {
  Time now = Now(store);
  types::APIToken t;
  {
    StoreReadLock lock(store.mu());
    const APITokenMap& tokens = store.MemoryLocked().api_tokens;
    auto found = FindLiveMemoryToken(tokens, digest, required, check, now);
    if (found == tokens.end()) return std::nullopt;
    // Copied under the lock; the mark and the answer below work on the copy once the lock is
    // released.
    t = found->second;
  }
  RecordUse(store, t.id, now);
  return WithUse(std::move(t), now);
}

// The checks on a token found by its digest; its use is recorded.
std::optional<types::APIToken> Admit(HybridStore& store, const types::APIToken& t, const std::vector<std::string>& required,
                                     TokenCheck check, Time now) {
  // The common end for kept copies and rows just read. Expiry is tested against now at each call,
  // so a kept copy stops passing when its time is up even though nothing in the table changed.
  if (!Live(t, now) || !check(t, required)) return std::nullopt;
  RecordUse(store, t.id, now);
  return WithUse(t, now);
}

Result<std::optional<types::APIToken>> ValidatePG(HybridStore& store, std::string_view secret,
                                                  const std::string& digest,
                                                  const std::vector<std::string>& required, TokenCheck check) {
  // An error means the store could not be asked, an empty optional means the token is refused.
  // Callers depend on the difference.
  Time now = Now(store);
  // A copy is trusted only while every change to the table is heard.
  TokenCopies& copies = TokenCopiesOf(store);
  // Read once, so that the lookup among the copies and the later Keep follow the same decision.
  const bool heard = store.RowChangesHeard();
  if (heard) {
    if (TokenCopies::Token kept = copies.Find(digest)) return Admit(store, *kept, required, check, now);
  }
  // Taken before the row is read and passed to Keep along with it. Taken afterwards, it would not
  // show that copies were forgotten while the read was under way.
  uint64_t gen = copies.Generation();
  DBCall call;
  PgPool& db = *store.DB();
  static const std::string kLookup = TokenSelect() + " WHERE secret_hash = $1";
  // A read that fails is not a miss: the caller must not answer "unknown
  // token" to a node whose token the store could not look at.
  auto found = db.Exec(call.ctx(), kLookup, {digest});
  if (!found) return Fail(LookupFailure(found.error()));
  if (auto row = found->First()) {
    auto rec = ScanAPIToken(*row);
    if (!rec) {
      store.logger().Warn("scan_row_skipped", {{"op", "credentials"}, {"error", rec.error()}});
      return std::optional<types::APIToken>();
    }
    // Kept whatever it says: a revoked or expired token stays refused
    // until a change is heard.
    if (heard) copies.Keep(gen, *rec);
    return Admit(store, *rec, required, check, now);
  }
  // No row by digest: a legacy row, rewritten to the digest form at once.
  auto rows = db.Exec(call.ctx(), TokenSelect() + " WHERE secret_hash <> '' AND secret_hash NOT LIKE 'sha256:%'");
  // Legacy hashes can't be matched in SQL, so each of these rows is fetched and compared in turn.
  // The cost falls on secrets without a digest row, unknown ones included.
  if (!rows) return Fail(LookupFailure(rows.error()));
  std::optional<types::APIToken> t;
  for (auto row : *rows) {
    auto rec = ScanAPIToken(row);
    // One unreadable row ends the search with a refusal, even if a later row might have matched.
    if (!rec) return std::optional<types::APIToken>();
    if (core::BcryptCheck(rec->secret_hash, secret)) {
      t = std::move(*rec);
      break;
    }
  }
  if (!t || !Live(*t, now) || !check(*t, required)) return std::optional<types::APIToken>();
  // Only the use columns and the hash are written, and only while the
  // token is still live: a revocation committed meanwhile stands.
  auto r = db.Exec(call.ctx(),
                   "UPDATE api_tokens SET last_used_at = $2, updated_at = $2, secret_hash = $3 "
                   "WHERE id = $1 AND revoked_at IS NULL",
                   {t->id, now, digest});
  if (!r) return Fail(LookupFailure(r.error()));
  // No row changed means the token was revoked or removed after it was read, so it is refused in
  // spite of the match.
  if (r->RowsAffected() != 1) return std::optional<types::APIToken>();
  // Brings the answer in line with the row just written. From now on this token is found by its
  // digest and no longer needs the bcrypt walk.
  t->last_used_at = now;
  t->updated_at = now;
  t->secret_hash = digest;
  // The use went straight into the row here, so no mark is recorded and watchers are told at once.
  store.NotifyLocked();
  return t;
}

Result<std::optional<types::APIToken>> ValidateStored(HybridStore& store, std::string_view secret,
                                                      const std::vector<std::string>& required, TokenCheck check) {
  std::string digest = APITokenSecretDigest(secret);
  if (store.HasPostgreSQL()) return ValidatePG(store, secret, digest, required, check);
  return ValidateMemory(store, digest, required, check);
}

}  // namespace

Result<std::optional<types::APIToken>> CheckAPIToken(HybridStore& store, std::string_view secret,
                                                     const std::vector<std::string>& required) {
  if (secret.empty()) return std::optional<types::APIToken>();
  // The configured token is tried before the store, so it is accepted even when the database can't
  // be reached.
  if (auto p = PrimaryMatch(store, secret, required)) return p;
  return ValidateStored(store, secret, required, ScopesCheck);
}

// Answers without asking the database or waiting for the store lock. An empty outer optional means
// "not known here, do the full check"; a set outer with an empty inner one means the secret is
// refused. No scopes are required, so the caller has to check those itself.
std::optional<std::optional<types::APIToken>> KeptAPIToken(HybridStore& store, std::string_view secret) {
  if (secret.empty()) return std::optional<types::APIToken>();
  if (auto p = PrimaryMatch(store, secret, {})) return p;
  // Without PostgreSQL the lookup takes the store lock, which a save may
  // hold while it writes.
  if (!store.HasPostgreSQL() || !store.RowChangesHeard()) return std::nullopt;
  TokenCopies::Token kept = TokenCopiesOf(store).Find(APITokenSecretDigest(secret));
  // A digest without a copy says nothing about the token, hence the outer empty value and not a
  // refusal.
  if (!kept) return std::nullopt;
  return Admit(store, *kept, {}, ScopesCheck, Now(store));
}

std::optional<types::APIToken> ValidateAPIToken(HybridStore& store, std::string_view secret,
                                                const std::vector<std::string>& required) {
  auto t = CheckAPIToken(store, secret, required);
  // An outage and a refusal look the same from here. Callers that must tell them apart use
  // CheckAPIToken.
  if (!t) return std::nullopt;
  return std::move(*t);
}

Result<std::optional<types::APIToken>> CheckAPITokenExactScope(HybridStore& store, std::string_view secret,
                                                               std::string_view required) {
  std::string_view scope = TrimSpace(required);
  if (scope.empty() || TrimSpace(secret).empty()) return std::optional<types::APIToken>();
  // Goes straight to the stored tokens: the configured primary token is not considered for an
  // exact scope.
  return ValidateStored(store, secret, {std::string(scope)}, GatewayCheck);
}

std::optional<types::APIToken> ValidateAPITokenExactScope(HybridStore& store, std::string_view secret,
                                                          std::string_view required) {
  auto t = CheckAPITokenExactScope(store, secret, required);
  if (!t) return std::nullopt;
  return std::move(*t);
}

std::optional<int64_t> GetNodeTokenMintSeq(HybridStore& store, std::string_view node_id) {
  std::string_view id = TrimSpace(node_id);
  if (id.empty()) return std::nullopt;
  std::string name = std::string(kNodePrefix) + std::string(id);
  Time now = Now(store);
  if (store.HasPostgreSQL()) {
    DBCall call;
    // An expiry at the zero instant means none, as in memory.
    auto r = store.DB()->Exec(call.ctx(),
                              "SELECT mint_rotation_seq FROM api_tokens WHERE name = $1 AND revoked_at IS NULL "
                              "AND (expires_at IS NULL OR expires_at = $3 OR expires_at > $2) "
                              "ORDER BY created_at DESC LIMIT 1",
                              {name, now, Time()});
    // A failed query, no live token and an unreadable row all give nullopt. A sequence of 0 is a
    // real answer, from a token made when no rotation sequence was found.
    if (!r) return std::nullopt;
    auto row = r->First();
    if (!row) return std::nullopt;
    int64_t seq = 0;
    if (!row->ScanAll(&seq)) return std::nullopt;
    return seq;
  }
  StoreReadLock lock(store.mu());
  // Points into the map, so it is valid only while the lock above is held, which is until the
  // function returns.
  const types::APIToken* newest = nullptr;
  for (const auto& [tid, t] : std::as_const(store.MemoryLocked().api_tokens)) {
    if (t.name != name || !Live(t, now)) continue;
    // The newest live token decides, like ORDER BY created_at DESC in the SQL form. Of two made at
    // the same instant, the one met first stays.
    if (newest == nullptr || t.created_at.After(newest->created_at)) newest = &t;
  }
  if (newest == nullptr) return std::nullopt;
  return newest->mint_rotation_seq;
}

// ------------------------------------------------------------ setup keys

Result<types::SetupKey> CreateSetupKey(HybridStore& store, std::string_view name, std::string_view secret,
                                       Time expires_at, int64_t max_uses, std::string_view created_by,
                                       const std::vector<std::string>& auto_group_ids) {
  types::SetupKey k;
  k.name = std::string(TrimSpace(name));
  k.expires_at = expires_at;
  // A negative limit is stored as 0, which means no limit.
  k.max_uses = max_uses < 0 ? 0 : max_uses;
  k.auto_group_ids = auto_group_ids;
  k.created_by = std::string(TrimSpace(created_by));
  // Hashed before any lock: bcrypt takes tens of milliseconds.
  if (!secret.empty()) {
    VELNOR_ASSIGN_OR_RETURN(k.secret_hash, core::BcryptHash(secret));
  }

  if (!store.HasPostgreSQL()) {
    StoreWriteLock lock(store.mu());
    auto& keys = store.MemoryLocked().setup_keys;
    // Drawn from the store's strictly increasing counter, so two keys made
    // in the same instant never share an id.
    do {
      // The repeat is for ids the counter did not hand out, such as those of an imported key: the
      // assignment below would overwrite that record.
      k.id = HybridStore::NextMemoryID("setupkey");
    } while (keys.contains(k.id));
    k.created_at = k.updated_at = Now(store);
    keys[k.id] = k;
    store.NotifyLocked();
    return k;
  }
  DBCall call;
  auto tx = store.DB()->Begin(call.ctx());
  if (!tx) return Fail(tx.error());
  VELNOR_ASSIGN_OR_RETURN(k.id, store.NextDBID(call.ctx(), &*tx, "coordinator_setup_key_seq", "setupkey"));
  k.created_at = k.updated_at = Now(store);
  static const std::string insert =
      "INSERT INTO setup_keys (" + Columns(kSetupKeyColumns) + ") VALUES (" + Placeholders(12) + ")";
  if (auto r = tx->Exec(call.ctx(), insert, SetupKeyInsertArgs(k)); !r) return Fail(r.error());
  VELNOR_RETURN_IF_ERROR(tx->Commit(call.ctx()));
  store.NotifyLocked();
  return k;
}

std::optional<types::SetupKey> GetSetupKey(HybridStore& store, std::string_view id) {
  return GetByID(store, kKeys, id);
}

Result<std::vector<types::SetupKey>> ListSetupKeys(HybridStore& store) { return ListAll(store, kKeys, "ListSetupKeys"); }

std::vector<types::SetupKey> ListSetupKeysMemoryLocked(HybridStore& store) {
  return ValuesOf(store.MemoryLocked().setup_keys);
}

std::optional<types::SetupKey> UpdateSetupKey(HybridStore& store, std::string_view id,
                                              const types::SetupKey& update) {
  // A use counted meanwhile waits, then counts on the edited row, so
  // neither undoes the other.
  return EditByID(store, kKeys, id, [&](types::SetupKey& k, Time now) {
    ApplyKeyUpdate(k, update, now);
    return true;
  });
}

bool DeleteSetupKey(HybridStore& store, std::string_view id) {
  if (!store.HasPostgreSQL()) {
    StoreWriteLock lock(store.mu());
    // erase returns the number of keys removed, so an unknown id gives false and wakes no watcher.
    if (store.MemoryLocked().setup_keys.erase(std::string(id)) == 0) return false;
    store.NotifyLocked();
    return true;
  }
  DBCall call;
  auto r = store.DB()->Exec(call.ctx(), "DELETE FROM setup_keys WHERE id = $1", {std::string(id)});
  // A failed statement and an unknown id both give false.
  if (!r || r->RowsAffected() < 1) return false;
  store.NotifyLocked();
  return true;
}

Result<std::optional<types::SetupKey>> CheckSetupKeySecret(HybridStore& store, std::string_view secret) {
  std::vector<types::SetupKey> candidates;
  if (store.HasPostgreSQL()) {
    DBCall call;
    auto rows = store.DB()->Exec(call.ctx(), KeySelect() + " WHERE secret_hash <> ''");
    if (!rows) return Fail(LookupFailure(rows.error()));
    for (auto row : *rows) {
      auto k = ScanSetupKey(row);
      // An unreadable row ends the check with "no key" before any secret is compared.
      if (!k) return std::optional<types::SetupKey>();
      candidates.push_back(std::move(*k));
    }
  } else {
    StoreReadLock lock(store.mu());
    for (const auto& [id, k] : store.MemoryLocked().setup_keys) {
      if (!k.secret_hash.empty()) candidates.push_back(k);
    }
  }
  // Compared after the lock is released: a miss costs one bcrypt run per
  // key, and writers need not wait for it.
  for (auto& k : candidates) {
    if (!core::BcryptCheck(k.secret_hash, secret)) continue;
    // The first hash that matches decides. If that key is expired, revoked or used up, the answer
    // is "no key" and the rest are not tried.
    if (!SetupKeyUsableAt(k, Now(store))) return std::optional<types::SetupKey>();
    return std::optional<types::SetupKey>(std::move(k));
  }
  return std::optional<types::SetupKey>();
}

std::optional<types::SetupKey> LookupValidSetupKey(HybridStore& store, std::string_view secret) {
  auto k = CheckSetupKeySecret(store, secret);
  if (!k) return std::nullopt;
  return std::move(*k);
}

Result<std::optional<types::SetupKey>> CheckSetupKey(HybridStore& store, std::string_view id) {
  // A map lookup can't suffer an outage, so only the PostgreSQL path below can return an error.
  // Neither path tests whether the key is still usable.
  if (!store.HasPostgreSQL()) return GetSetupKey(store, id);
  DBCall call;
  auto res = store.DB()->Exec(call.ctx(), KeySelect() + " WHERE id = $1", {std::string(id)});
  if (!res) return Fail(LookupFailure(res.error()));
  auto row = res->First();
  if (!row) return std::optional<types::SetupKey>();
  auto k = ScanSetupKey(*row);
  if (!k) return std::optional<types::SetupKey>();
  return std::optional<types::SetupKey>(std::move(*k));
}

std::optional<types::SetupKey> MarkSetupKeyUsed(HybridStore& store, std::string_view id) {
  // The edit holds the key from read to write, so uses are counted one at a time. If two callers
  // race for a key with max_uses 1, the second waits, then finds the count at 1 and the key
  // revoked, and gets nullopt.
  return EditByID(store, kKeys, id, CountUse);
}

std::optional<types::SetupKey> ValidateSetupKey(HybridStore& store, std::string_view secret) {
  auto k = LookupValidSetupKey(store, secret);
  if (!k) return std::nullopt;
  // The lookup holds nothing once it returns, so another caller may use the key up in between.
  // CountUse tests it again under the lock, and that second answer is the one that counts.
  return MarkSetupKeyUsed(store, k->id);
}

Result<bool> MarkSetupKeyUsedTx(HybridStore& store, const Context& ctx, PgQuerier& tx, std::string_view id) {
  // The row stays locked until the caller's transaction ends, and the use is undone if that
  // transaction rolls back.
  auto res = tx.Exec(ctx, KeySelect() + " WHERE id = $1 FOR UPDATE", {std::string(id)});
  if (!res) return Fail(res.error());
  auto row = res->First();
  if (!row) return false;
  auto k = ScanSetupKey(*row);
  if (!k) return Fail(k.error());
  // False means the key is unknown or no longer usable; database failures come back as errors, so
  // the caller can tell the two apart.
  if (!CountUse(*k, Now(store))) return false;
  if (auto r = tx.Exec(ctx, KeyUpdate(), SetupKeyInsertArgs(*k)); !r) return Fail(r.error());
  return true;
}

bool MarkSetupKeyUsedMemoryLocked(HybridStore& store, std::string_view id) {
  auto& keys = store.MemoryLocked().setup_keys;
  auto it = keys.find(std::string(id));
  if (it == keys.end()) return false;
  // Counted on a copy and stored only when the use is accepted. Waking the watchers is left to the
  // caller, who holds the write lock.
  types::SetupKey k = it->second;
  if (!CountUse(k, Now(store))) return false;
  it->second = std::move(k);
  return true;
}

// Tests without counting. The answer holds only while the caller keeps the lock, so a use that
// depends on it must be counted under the same lock.
bool SetupKeyUsableMemoryLocked(HybridStore& store, std::string_view id) {
  const auto& keys = store.MemoryLocked().setup_keys;
  auto it = keys.find(std::string(id));
  return it != keys.end() && SetupKeyUsableAt(it->second, Now(store));
}

}  // namespace velnor::store
