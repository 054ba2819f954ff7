// Setup keys' and API tokens' store operations: creation, reads, edits,
// revocation, the lookup of a presented secret and the counting of a use.
//
// Every operation chooses its path by the store's mode: with PostgreSQL the
// rows of `setup_keys` and `api_tokens` (no store lock is taken; creation,
// revocation by name, edits and the counting of a key's use each run in one
// transaction that holds the row), without it the memory maps of the
// credentials part under the store lock, saved through the state snapshot.
// Every successful change calls NotifyLocked. A token's use is recorded in
// memory and written later (WriteTokenUses).
//
// Secrets: the store never keeps a plain secret. An API token's secret is
// kept as "sha256:" and the lower-case hex SHA-256 of the secret as given;
// a setup key's as a bcrypt hash at cost 10. Digests are compared in
// constant time. Records handed out are copies with `secret` empty.
//
// Failures: creation returns its error; the other operations report a
// refusal and a database failure alike (nullopt, false, an empty list), so
// no database text reaches a caller.
//
// Safe from any number of threads. The caller holds no store lock unless a
// name ends in "Locked".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/hybrid_store_lock.h"
#include "store/parts/credentials_part.h"
#include "store/parts/token_cache.h"
#include "store/pg_pool.h"
#include "types/users.h"

namespace velnor::store {

class HybridStore;

// ------------------------------------------------------------ the rules

// "sha256:" + 64 lower-case hex digits of SHA-256(secret), untrimmed.
std::string APITokenSecretDigest(std::string_view secret);
// Trimmed, begins with "node:" and something follows.
bool IsNodeAPITokenName(std::string_view name);
// The gateway id a token name binds: trimmed, "site-gateway:" or
// "router-gateway:" followed by a non-blank id (returned trimmed); "" for
// every other name.
std::string RouterGatewayIDFromTokenName(std::string_view name);
bool APITokenNameIsGatewayBound(std::string_view name);
// Not empty, and every scope, trimmed, is at least 13 characters and begins
// with "mesh:gateway:".
bool APITokenScopesAreGatewayOnly(const std::vector<std::string>& scopes);
// The gateway validation's scope rule: not empty, every trimmed scope
// begins with "mesh:gateway:", and one of them equals required (trimmed).
bool APITokenHasOnlyGatewayScopes(const std::vector<std::string>& scopes, std::string_view required);
// "gateway-bound tokens may only use mesh:gateway scopes".
extern const Error ErrGatewayTokenScopes;
// The first occurrence of each scope, in order (compared exactly).
std::vector<std::string> DedupeScopes(const std::vector<std::string>& scopes);

// A key is usable at `at`: it has an id, is not revoked, its expiry is
// unset or not before `at`, and its limit is 0 (or less) or above its count.
bool SetupKeyUsableAt(const types::SetupKey& key, Time at);

// ------------------------------------------------------------ API tokens

// Creates a token: trimmed name, the scopes without duplicates ("admin"
// when none is left), the digest of a non-empty secret, the given expiry
// (zero: never), the trimmed creator and the current mesh CA rotation
// sequence. With revoke_same_name, a node-token or gateway-bound name
// revokes every other live token of exactly that name at the creation time.
// Errors: ErrGatewayTokenScopes for a gateway-bound name with other scopes;
// with PostgreSQL the sequence, insert, revocation or commit error (nothing
// stored, nothing revoked).
Result<types::APIToken> CreateAPITokenWith(HybridStore& store, std::string_view name, std::string_view secret,
                                           const std::vector<std::string>& scopes, bool revoke_same_name,
                                           Time expires_at, std::string_view created_by);
// CreateAPITokenWith with revoke_same_name set.
Result<types::APIToken> CreateAPIToken(HybridStore& store, std::string_view name, std::string_view secret,
                                       const std::vector<std::string>& scopes, Time expires_at,
                                       std::string_view created_by);
// The building blocks of creation, for operations that store a token in a
// transaction of their own (enrolment). PrepareAPIToken fills a record as
// creation does, without id and times; it reads the mesh CA rotation under
// the read side of the store lock, so call it before taking the lock.
// Errors: ErrGatewayTokenScopes. The Insert forms give it an id and the
// creation time, store it and, with revoke_same_name, revoke the other live
// tokens of a node-token or gateway-bound name: inside tx (errors: the
// database error), or under the write side of the store lock.
Result<types::APIToken> PrepareAPIToken(HybridStore& store, std::string_view name, std::string_view secret,
                                        const std::vector<std::string>& scopes, Time expires_at,
                                        std::string_view created_by);
Status InsertAPITokenTx(HybridStore& store, const Context& ctx, PgQuerier& tx, types::APIToken& t,
                        bool revoke_same_name);
void InsertAPITokenMemoryLocked(HybridStore& store, types::APIToken& t, bool revoke_same_name)
    REQUIRES(StoreMu(store));

// The token with id; nullopt when there is none or the read fails.
std::optional<types::APIToken> GetAPIToken(HybridStore& store, std::string_view id);
// Every token by id in byte order; empty when the read fails (also when one
// row cannot be mapped).
Result<std::vector<types::APIToken>> ListAPITokens(HybridStore& store);
// The memory tokens by id; the caller holds the store lock (either side).
std::vector<types::APIToken> ListAPITokensMemoryLocked(HybridStore& store) REQUIRES_SHARED(StoreMu(store));
// Applies the set fields of update (a non-empty name, trimmed; a set expiry;
// non-empty scopes, deduplicated; a set revocation time) and the update
// time. A change that does not revoke and leaves a gateway-bound name with
// other than gateway scopes is refused. Returns the token as stored, or
// nullopt when it is missing, refused or the write fails (nothing changed).
std::optional<types::APIToken> UpdateAPIToken(HybridStore& store, std::string_view id,
                                              const types::APIToken& update);
// Revokes every live token of exactly the trimmed name except except_id
// (trimmed), at revoked_at (zero: now). An empty name does nothing. Signals
// the change also when nothing matched. Errors: the database error (nothing
// revoked).
Status RevokeAPITokensByNameExcept(HybridStore& store, std::string_view name, Time revoked_at,
                                   std::string_view except_id);

// The building blocks of revocation by name that creation and node deletion
// share. Names are compared exactly with the trimmed given name; an empty
// name, or (for the node forms) a name that is not a node-token name, does
// nothing. The Tx forms run inside the caller's transaction; the
// MemoryLocked forms expect the write side of the store lock.
Status RevokeAPITokensByNameTx(const Context& ctx, PgQuerier& tx, std::string_view name, Time at,
                               std::string_view except_id);
void RevokeAPITokensByNameMemoryLocked(HybridStore& store, std::string_view name, Time at,
                                       std::string_view except_id) REQUIRES(StoreMu(store));
Status RevokeNodeAPITokensByNameTx(const Context& ctx, PgQuerier& tx, std::string_view name, Time at,
                                   std::string_view except_id);
void RevokeNodeAPITokensByNameMemoryLocked(HybridStore& store, std::string_view name, Time at,
                                           std::string_view except_id) REQUIRES(StoreMu(store));
// The node tokens of node_id ("node:" + the trimmed id).
Status RevokeNodeAPITokensTx(const Context& ctx, PgQuerier& tx, std::string_view node_id, Time at);
void RevokeNodeAPITokensMemoryLocked(HybridStore& store, std::string_view node_id, Time at) REQUIRES(StoreMu(store));

// ------------------------------------------------------- token validation

// The token a presented secret belongs to, when it is live and its scopes
// allow required (ScopesAllow). The configured primary token is tried
// first (its whole value or its token part, compared in constant time) and
// is reported as id and name "primary" with its scopes, without any write.
// A stored match records its use (last use and update time, written later:
// WriteTokenUses) and returns the token with it. With PostgreSQL the token
// is looked up in the store's kept copies while those hear of every change
// (token_cache.h), else in the database; a secret whose digest finds no
// row is compared with the legacy bcrypt rows, and the first match is
// rewritten to the digest form at once. nullopt for every failure.
std::optional<types::APIToken> ValidateAPIToken(HybridStore& store, std::string_view secret,
                                                const std::vector<std::string>& required);
// ValidateAPIToken telling a miss from a failure: nullopt when no live
// token with the scopes has this secret; an error marked
// types::ErrStoreUnavailable when the store could not be read (or a legacy
// row could not be rewritten).
Result<std::optional<types::APIToken>> CheckAPIToken(HybridStore& store, std::string_view secret,
                                                     const std::vector<std::string>& required);
// CheckAPIToken's answer for secret with no scopes required, when it can
// be given from memory: the primary token, or, with PostgreSQL while every
// change to the tokens is heard, a kept copy (its use recorded as
// CheckAPIToken records it). nullopt when only a read could tell.
std::optional<std::optional<types::APIToken>> KeptAPIToken(HybridStore& store, std::string_view secret);
// -------------------------------------------------------------- use marks

// A validation records its use (last use and update time) in memory
// (token_cache.h), and the first one since the last write signals a use
// mark's change, which wakes the persistence loop; these write what was
// recorded. The loop's save writes them (at most once a second), and this
// process's reads of the tokens show them before, so the writes signal
// nothing more. With PostgreSQL one statement for all of them, which writes
// only the use columns, only on tokens still live and never back in time,
// and gives back the tokens it wrote, as a list reads them (none without
// PostgreSQL). A write that fails is logged and its uses are kept for the
// next one.
std::vector<types::APIToken> WriteTokenUses(HybridStore& store);
// The memory form, for a caller that holds the write side of the store
// lock (the save's copy).
void WriteTokenUsesMemoryLocked(HybridStore& store) REQUIRES(StoreMu(store));
// Writes one use under the write side of the store lock: false when the
// token is gone or was revoked.
bool MarkTokenUseMemoryLocked(HybridStore& store, const TokenUse& use) REQUIRES(StoreMu(store));

// The router gateways' validation: no primary token; the token must hold
// only "mesh:gateway:" scopes, one of them the trimmed required scope. A
// blank scope or secret fails.
std::optional<types::APIToken> ValidateAPITokenExactScope(HybridStore& store, std::string_view secret,
                                                          std::string_view required);
// ValidateAPITokenExactScope telling a miss (nullopt) from a store that
// could not be read or record the use (an error marked
// types::ErrStoreUnavailable).
Result<std::optional<types::APIToken>> CheckAPITokenExactScope(HybridStore& store, std::string_view secret,
                                                               std::string_view required);
// The mint rotation sequence of the newest live token named "node:" + the
// trimmed node id; nullopt when there is none or the read fails.
std::optional<int64_t> GetNodeTokenMintSeq(HybridStore& store, std::string_view node_id);

// ------------------------------------------------------------ setup keys

// Creates a key: trimmed name and creator, a negative limit as 0, the
// bcrypt hash of a non-empty secret, the group ids as given. Errors: the
// hashing failure (a secret over 72 bytes) or the database error; nothing
// is stored then.
Result<types::SetupKey> CreateSetupKey(HybridStore& store, std::string_view name, std::string_view secret,
                                       Time expires_at, int64_t max_uses, std::string_view created_by,
                                       const std::vector<std::string>& auto_group_ids);
std::optional<types::SetupKey> GetSetupKey(HybridStore& store, std::string_view id);
// Every key by id in byte order; empty when the read fails.
Result<std::vector<types::SetupKey>> ListSetupKeys(HybridStore& store);
std::vector<types::SetupKey> ListSetupKeysMemoryLocked(HybridStore& store) REQUIRES_SHARED(StoreMu(store));
// Applies a non-empty name (trimmed), a set expiry, a limit of 0 or more, a
// set revocation time and, with auto_group_ids_set, the group list; sets
// the update time. The use count, last use and revocation it does not set
// stay as stored, also against a use counted meanwhile. nullopt when the
// key is missing or the write fails.
std::optional<types::SetupKey> UpdateSetupKey(HybridStore& store, std::string_view id,
                                              const types::SetupKey& update);
// True when a key was removed.
bool DeleteSetupKey(HybridStore& store, std::string_view id);
// The usable key whose hash matches secret (untrimmed). The first key whose
// hash matches decides: when it is not usable the lookup fails. Counts no
// use. The bcrypt comparisons run outside the store lock.
std::optional<types::SetupKey> LookupValidSetupKey(HybridStore& store, std::string_view secret);
// LookupValidSetupKey and GetSetupKey telling a miss (nullopt) from a store
// that could not be read (an error marked types::ErrStoreUnavailable).
Result<std::optional<types::SetupKey>> CheckSetupKeySecret(HybridStore& store, std::string_view secret);
Result<std::optional<types::SetupKey>> CheckSetupKey(HybridStore& store, std::string_view id);
// Counts one use of a usable key (count, last use, update time; the use
// that reaches the limit also revokes it) under the row lock or the store
// lock, so that of racing uses of the last allowed one exactly one passes.
// Returns the key as written; nullopt when missing, not usable or failed.
std::optional<types::SetupKey> MarkSetupKeyUsed(HybridStore& store, std::string_view id);
// The lookup and the counting in one step.
std::optional<types::SetupKey> ValidateSetupKey(HybridStore& store, std::string_view secret);

// MarkSetupKeyUsed inside the caller's transaction (the row stays held
// until it ends) or under the write side of the store lock: false when the
// key is missing or not usable. Errors (Tx): the database error.
Result<bool> MarkSetupKeyUsedTx(HybridStore& store, const Context& ctx, PgQuerier& tx, std::string_view id);
bool MarkSetupKeyUsedMemoryLocked(HybridStore& store, std::string_view id) REQUIRES(StoreMu(store));
// Whether the memory key id is usable now; counts nothing. The caller
// holds the store lock (either side).
bool SetupKeyUsableMemoryLocked(HybridStore& store, std::string_view id) REQUIRES_SHARED(StoreMu(store));

}  // namespace velnor::store
