// The HTTP handlers of setup keys, API tokens and snapshots.
//
// They do not look at who is calling: the route table's guards decide who
// may read and write. A secret is made here from the secure random source
// ("sk_" and 48 hex digits for a setup key, "at_" and 64 for an API token),
// shown once in the reply to its creation, and handed to the store, which
// keeps only a hash of it; no other reply carries a secret or a hash.
//
// Errors are {"error": text} with a line feed, "application/json"; 204, 404
// and 405 carry no body. Messages are fixed texts: no store or random-source
// text reaches a reply. A failure inside a handler is answered 500
// "internal server error". Safe for concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/http.h"
#include "core/http_json.h"
#include "core/log.h"
#include "system/store.h"
#include "types/users.h"

namespace velnor::system {

inline constexpr int64_t kMaxBodyBytes = 1 << 20;
inline constexpr size_t kMaxNameBytes = 100;

// ------------------------------------------------------- request bodies

struct SetupKeyRequest {
  std::string name;
  std::optional<Time> expires_at;
  std::optional<int64_t> max_uses;
  json::List<std::string> auto_group_ids;
};
VELNOR_JSON(SetupKeyRequest,
            F("name", &SetupKeyRequest::name),
            F("expires_at", &SetupKeyRequest::expires_at),
            F("max_uses", &SetupKeyRequest::max_uses),
            F("auto_group_ids", &SetupKeyRequest::auto_group_ids))

struct SetupKeyUpdateRequest {
  std::optional<std::string> name;
  std::optional<Time> expires_at;
  std::optional<int64_t> max_uses;
  std::optional<bool> revoked;
  std::optional<std::vector<std::string>> auto_group_ids;
};
VELNOR_JSON(SetupKeyUpdateRequest,
            F("name", &SetupKeyUpdateRequest::name),
            F("expires_at", &SetupKeyUpdateRequest::expires_at),
            F("max_uses", &SetupKeyUpdateRequest::max_uses),
            F("revoked", &SetupKeyUpdateRequest::revoked),
            F("auto_group_ids", &SetupKeyUpdateRequest::auto_group_ids))

struct APITokenRequest {
  std::string name;
  std::vector<std::string> scopes;
  std::optional<Time> expires_at;
};
VELNOR_JSON(APITokenRequest,
            F("name", &APITokenRequest::name),
            F("scopes", &APITokenRequest::scopes),
            F("expires_at", &APITokenRequest::expires_at))

struct APITokenUpdateRequest {
  std::optional<std::string> name;
  std::vector<std::string> scopes;
  std::optional<Time> expires_at;
};
VELNOR_JSON(APITokenUpdateRequest,
            F("name", &APITokenUpdateRequest::name),
            F("scopes", &APITokenUpdateRequest::scopes),
            F("expires_at", &APITokenUpdateRequest::expires_at))

// ------------------------------------------------------------- replies

struct SetupKeyResponse {
  std::string id;
  std::string name;
  std::string token;  // creation only
  Time expires_at;
  int64_t max_uses = 0;
  int64_t used_count = 0;
  std::optional<Time> revoked_at;
  std::string created_by;
  Time created_at;
  Time updated_at;
  std::optional<Time> last_used_at;
  json::List<std::string> auto_group_ids;  // null without groups
};
VELNOR_JSON(SetupKeyResponse,
            F("id", &SetupKeyResponse::id),
            F("name", &SetupKeyResponse::name),
            F("token", &SetupKeyResponse::token, kOmitEmpty),
            F("expires_at", &SetupKeyResponse::expires_at),
            F("max_uses", &SetupKeyResponse::max_uses),
            F("used_count", &SetupKeyResponse::used_count),
            F("revoked_at", &SetupKeyResponse::revoked_at),
            F("created_by", &SetupKeyResponse::created_by),
            F("created_at", &SetupKeyResponse::created_at),
            F("updated_at", &SetupKeyResponse::updated_at),
            F("last_used_at", &SetupKeyResponse::last_used_at),
            F("auto_group_ids", &SetupKeyResponse::auto_group_ids))

struct APITokenResponse {
  std::string id;
  std::string name;
  std::string token;  // creation only
  json::List<std::string> scopes;
  Time expires_at;
  std::optional<Time> revoked_at;
  std::string created_by;
  Time created_at;
  Time updated_at;
  std::optional<Time> last_used_at;
};
VELNOR_JSON(APITokenResponse,
            F("id", &APITokenResponse::id),
            F("name", &APITokenResponse::name),
            F("token", &APITokenResponse::token, kOmitEmpty),
            F("scopes", &APITokenResponse::scopes),
            F("expires_at", &APITokenResponse::expires_at),
            F("revoked_at", &APITokenResponse::revoked_at),
            F("created_by", &APITokenResponse::created_by),
            F("created_at", &APITokenResponse::created_at),
            F("updated_at", &APITokenResponse::updated_at),
            F("last_used_at", &APITokenResponse::last_used_at))

struct EnrollTokenResponse {
  std::string token;
  Time expires_at;
  std::string setup_key_id;
};
VELNOR_JSON(EnrollTokenResponse,
            F("token", &EnrollTokenResponse::token),
            F("expires_at", &EnrollTokenResponse::expires_at),
            F("setup_key_id", &EnrollTokenResponse::setup_key_id))

SetupKeyResponse ToSetupKeyResponse(const types::SetupKey& k, std::string_view secret = "");
APITokenResponse ToAPITokenResponse(const types::APIToken& t, std::string_view secret = "");

// ------------------------------------------------------------ validation

// One failure of a request body: field and message.
struct FieldFailure {
  std::string field;
  std::string message;
};
// The failures in order; empty when the body is valid. The reply names the
// first as "validation failed: <field>: <message>".
std::vector<FieldFailure> Validate(const SetupKeyRequest& r);
std::vector<FieldFailure> Validate(const SetupKeyUpdateRequest& r);
std::vector<FieldFailure> Validate(const APITokenRequest& r);
std::vector<FieldFailure> Validate(const APITokenUpdateRequest& r);

// The scope whitelist: the scope, trimmed, is one of the 49 API-token scopes.
bool ValidAPITokenScope(std::string_view scope);
// Those 49 scopes.
const std::set<std::string, std::less<>>& APITokenScopes();

// The judgement of a token change: status 0 when allowed, else 400 or 403
// and the reply's message.
struct TokenRuling {
  int status = 0;
  std::string message;
  bool ok() const { return status == 0; }
};
// The rules of creation, applied to a change of the stored token held
// (null: a token that is new) into wanted, for a caller that holds the
// scopes holds grants: a new token's scopes, and changed scopes, must all
// be held (403 "cannot grant a scope the caller does not hold: <scope>");
// a rename and a later or removed expiry take a caller that could mint the
// held token, holding all its scopes (403 "cannot change a token with a
// scope the caller does not hold: <scope>"); node and gateway tokens keep
// their names, and no token takes such a name by a rename (400); who made a
// token never changes and a revoked token is not reinstated (403).
// Unchanged tokens and revocations pass.
TokenRuling CheckTokenChange(const types::APIToken* held, const types::APIToken& wanted,
                             const std::function<bool(std::string_view scope)>& holds);

// Team ids for the references (ids or names, without regard to case and
// surrounding blanks), in order of first reference, without repeats. An
// empty list needs no teams. Errors: "group validation is unavailable"
// without a lister, "auto group %q was not found".
Result<std::vector<std::string>> NormalizeSetupKeyAutoGroups(TeamLister* teams,
                                                             const std::vector<std::string>& refs);

// -------------------------------------------------------------- handlers

// The enroll token for a setup key id, and its expiry.
using NewEnrollTokenFunc = std::function<Result<std::pair<std::string, Time>>(std::string_view setup_key_id)>;
// The acting identity of a request ("" for none).
using SessionUserIDFunc = std::function<std::string(const core::http::Request&)>;
// Whether the caller of a request holds scope, as the route guards judge
// it (the static token's scopes, a session user's current scopes, a stored
// token's own).
using CallerHoldsFunc = std::function<bool(const core::http::Request&, std::string_view scope)>;

struct Handlers {
  core::http::Handler SetupKeys;       // "/v1/setup-keys": GET list, POST create
  core::http::Handler SetupKeyItem;    // "/v1/setup-keys/": GET, PUT, DELETE; ".../enroll-token": POST
  core::http::Handler APITokens;       // "/v1/api-tokens": GET list, POST create
  core::http::Handler APITokenItem;    // "/v1/api-tokens/": GET, PUT, DELETE (revoke)
  core::http::Handler SnapshotExport;  // "/v1/snapshot/export": GET, POST
  core::http::Handler SnapshotImport;  // "/v1/snapshot/import": POST
};

// store is required and must outlive the handlers; when it also is a
// TeamLister, setup keys' groups are resolved against its teams. An API
// token may be given (created with, or changed to) only scopes that
// caller_holds grants its caller, else 403 "cannot grant a scope the caller
// does not hold: <scope>"; without caller_holds no scope is granted. An
// update and a snapshot import change a token only as CheckTokenChange
// allows. A token name with the prefix "node:" (any case) is refused 400.
// logger may be null (nothing is logged). clock decides revocation times
// (null: the system clock).
Handlers NewHandlers(std::shared_ptr<Store> store, NewEnrollTokenFunc new_enroll_token,
                     SessionUserIDFunc session_user_id, CallerHoldsFunc caller_holds, core::StructuredLogger* logger,
                     const Clock* clock = nullptr);

using core::httpjson::ReadBodyPrefix;
using core::httpjson::SendError;
// The gateway id a token name binds ("site-gateway:" or "router-gateway:"
// and a non-blank id, trimmed), or "".
std::string RouterGatewayID(std::string_view token_name);
// Not empty, and every scope, trimmed, begins with "mesh:gateway:".
bool ScopesAreGatewayOnly(const std::vector<std::string>& scopes);
// The key has an id, is not revoked, has not expired at now and has uses
// left (a limit of 0 or less has no end).
bool SetupKeyActiveAt(const types::SetupKey& key, Time now);

}  // namespace velnor::system
