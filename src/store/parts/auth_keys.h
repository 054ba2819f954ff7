// One-time enrolment auth keys: the rows of the PostgreSQL table
// `auth_keys`. Keys live only there; without PostgreSQL minting fails and
// validation and consumption fail with the internal kind.
//
// Every row is found by the lower-case hex SHA-256 of the whole presented
// key, so a key matches only as the same text (prefix and case included);
// the key itself is never stored. Each statement runs under the store's
// database deadline. Refusals are auth-key errors (types/auth_key.h).
// Safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "types/auth_key.h"

namespace velnor::store {

class HybridStore;
class PgQuerier;

// "auth_keys requires PostgreSQL (pgDB is nil)".
extern const std::string_view kAuthKeysNeedPostgreSQL;

// "ak_" and 16 symbols of A-Z0-9. Errors: "read random: ...".
Result<std::string> GenerateAuthKey();

// The stored identifier of key.
std::string AuthKeyDigest(std::string_view key);

// Mints a key valid for lifetime (60 seconds when zero or less) from the
// store's clock. Errors: "generate key: ...", the PostgreSQL requirement,
// or the insert's error; nothing is stored then.
Result<types::MintedAuthKey> CreateAuthKey(HybridStore& store, std::string_view purpose, Duration lifetime,
                                           std::string_view created_by, std::string_view created_via);

// The key's record (Key is its digest) when it exists, is unconsumed and
// not past its expiry (still valid at that very instant). Errors, by kind:
// invalid "invalid auth_key", consumed "auth_key already consumed",
// expired "auth_key expired", internal (no PostgreSQL, "query auth_keys:
// ..."). Changes nothing.
Result<types::MintedAuthKey> ValidateAuthKey(HybridStore& store, std::string_view key);

// Marks the key consumed by node_id, once: under the row's lock, so that of
// two racing consumptions the second finds it consumed. Errors as
// ValidateAuthKey's (internal: "begin tx: ...", "lock auth_key: ...",
// "update auth_key: ..."); a failed commit is a plain error.
Status ConsumeAuthKey(HybridStore& store, std::string_view key, std::string_view node_id);
// The same inside the caller's PostgreSQL transaction (the row stays held
// until it ends), so the consumption commits with what else it does.
// Errors as ConsumeAuthKey's, without the transaction's own.
Status ConsumeAuthKeyTx(HybridStore& store, const Context& ctx, PgQuerier& tx, std::string_view key,
                        std::string_view node_id);

// The whole row. Errors: "auth_key not found", "query auth_keys: ...", the
// PostgreSQL requirement (plain errors).
Result<types::AuthKey> GetAuthKey(HybridStore& store, std::string_view key);

}  // namespace velnor::store
