// One-time enrolment auth keys on the authentication side: the minter
// interface that the store implements, the HTTP answer of an auth-key
// refusal, and the operator's mint endpoint.
#pragma once

#include <string_view>

#include "auth/logger.h"
#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "types/auth_key.h"

namespace velnor::auth {

using types::AuthKeyErrorKind;
using types::MintedAuthKey;

// The store's auth keys (store/parts/auth_keys.h). Thread-safe.
class AuthKeyMinter {
 public:
  virtual ~AuthKeyMinter() = default;
  // Marks key consumed by the node or relay id, once; an auth-key error
  // when it is unknown, consumed or expired.
  virtual Status ConsumeAuthKey(std::string_view key, std::string_view consumer_id) = 0;
  // A new key valid for lifetime (Key is the key itself).
  virtual Result<MintedAuthKey> MintAuthKey(std::string_view purpose, Duration lifetime, std::string_view created_by,
                                            std::string_view created_via) = 0;
  // The usable key's record (Key is its stored digest); an auth-key error
  // otherwise. Changes nothing.
  virtual Result<MintedAuthKey> ValidateAuthKey(std::string_view key) = 0;
};

// The answer when auth keys are asked of a coordinator without PostgreSQL,
// where they cannot exist: 501.
inline constexpr std::string_view kAuthKeysNeedPostgreSQLText = "auth keys require PostgreSQL";

// The plain-text answer of an auth-key failure: 400 and its text for the
// missing and invalid kinds, 403 and its text for consumed and expired,
// 503 for a store outage, 501 kAuthKeysNeedPostgreSQLText without
// PostgreSQL, 500 "server error" for everything else (no store text
// reaches the client). Writes nothing for no error.
void MapAuthKeyError(core::http::ResponseWriter& w, const Error* err);

inline constexpr int64_t kMaxAuthKeyMintBody = 16384;

// POST {"purpose", "ttl_seconds"} (decoded only with a declared length):
// mints a key for purpose ("add_peer" when empty) valid for ttl_seconds
// (60 when not above zero, at most 300) on behalf of actor ("system" when
// empty), and answers it once as JSON. Failures are plain text: 405, 400
// "invalid json", 501 kAuthKeysNeedPostgreSQLText, 500 "auth_key minter
// not configured" or "failed to mint auth_key" (logged as
// "auth_key_mint_failed").
void HandleAuthKeyMint(AuthKeyMinter* minter, Logger* log, std::string_view actor, const Clock& clock,
                       core::http::ResponseWriter& w, core::http::Request& r);

}  // namespace velnor::auth
