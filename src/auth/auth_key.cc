/*
 * Mints auth keys over HTTP and turns auth-key failures into plain-text answers. The mint handler
 * checks the method and the minter before it reads a bounded body, then fills in defaults, asks
 * the minter for a key and answers it as JSON. It maps its own failures; the separate error
 * mapping serves callers that hold an auth-key error. Nothing is kept between calls here: a key's
 * state is the minter's business.
 */
#include "auth/auth_key.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "types/store_error.h"

namespace velnor::auth {
namespace {

struct MintRequest {
  std::string purpose;
  int64_t ttl_seconds = 0;
};
VELNOR_JSON(MintRequest, F("purpose", &MintRequest::purpose), F("ttl_seconds", &MintRequest::ttl_seconds))

struct MintResponse {
  bool ok = true;
  std::string auth_key;
  std::string purpose;
  int64_t expires_in = 0;
  std::string expires_at;
  std::string created_at;
  std::string created_by;
  std::string created_via;
};
VELNOR_JSON(MintResponse, F("ok", &MintResponse::ok), F("auth_key", &MintResponse::auth_key),
            F("purpose", &MintResponse::purpose), F("expires_in", &MintResponse::expires_in),
            F("expires_at", &MintResponse::expires_at), F("created_at", &MintResponse::created_at),
            F("created_by", &MintResponse::created_by), F("created_via", &MintResponse::created_via))

}  // namespace

void MapAuthKeyError(core::http::ResponseWriter& w, const Error* err) {
  if (err == nullptr) return;
  if (types::IsStoreUnavailable(*err)) return core::httpjson::SendUnavailable(w);
  if (types::IsNeedsPostgreSQL(*err)) return core::http::Error(w, std::string(kAuthKeysNeedPostgreSQLText), 501);
  std::optional<types::AuthKeyErrorInfo> info = types::AsAuthKeyError(*err);
  if (info) {
    switch (info->kind) {
      case AuthKeyErrorKind::kMissing:
      case AuthKeyErrorKind::kInvalid:
        return core::http::Error(w, info->message, 400);
      case AuthKeyErrorKind::kConsumed:
      case AuthKeyErrorKind::kExpired:
        return core::http::Error(w, info->message, 403);
      // Any other kind goes on to the general 500 below, which keeps info->message from the
      // client.
      default:
        break;
    }
  }
  core::http::Error(w, "server error", 500);
}

void HandleAuthKeyMint(AuthKeyMinter* minter, Logger* log, std::string_view actor, const Clock& clock,
                       core::http::ResponseWriter& w, core::http::Request& r) {
  if (r.method != "POST") return core::http::Error(w, "method not allowed", 405);
  if (minter == nullptr) return core::http::Error(w, "auth_key minter not configured", 500);
  MintRequest req;
  std::string body = core::httpjson::ReadBodyPrefix(r.body.get(), kMaxAuthKeyMintBody);
  // A length of zero or less skips decoding, so such a request mints with both defaults even if it
  // did send JSON.
  if (r.content_length > 0 && !json::Decode(body, req)) return core::http::Error(w, "invalid json", 400);
  if (req.purpose.empty()) req.purpose = "add_peer";
  // Zero or -5 gives 60 seconds, 30 stays 30, and 900 is cut to 300.
  int64_t ttl = req.ttl_seconds <= 0 ? 60 : std::min<int64_t>(req.ttl_seconds, 300);
  std::string who = actor.empty() ? std::string("system") : std::string(actor);
  auto minted = minter->MintAuthKey(req.purpose, Duration::Seconds(ttl), who, "dashboard_mint");
  if (!minted) {
    if (log != nullptr) {
      log->Error("auth_key_mint_failed", {{"purpose", req.purpose}, {"actor", who}, {"error", minted.error()}});
    }
    if (types::IsNeedsPostgreSQL(minted.error())) {
      return core::http::Error(w, std::string(kAuthKeysNeedPostgreSQLText), 501);
    }
    return core::http::Error(w, "failed to mint auth_key", 500);
  }
  if (log != nullptr) {
    // The log gets purpose, actor and expiry but not the key itself, which would let a reader of
    // the log use it.
    log->Info("auth_key_minted", {{"key_purpose", minted->purpose},
                                  {"actor", who},
                                  {"expires_at", minted->expires_at.UTC().FormatRFC3339()}});
  }
  MintResponse resp;
  resp.auth_key = minted->key;
  resp.purpose = minted->purpose;
  // Measured after minting and in whole seconds, so a key minted for 60 seconds can be answered
  // with 59.
  resp.expires_in = minted->expires_at.Sub(clock.Now()).WholeSeconds();
  resp.expires_at = minted->expires_at.UTC().FormatRFC3339();
  resp.created_at = minted->created_at.UTC().FormatRFC3339();
  resp.created_by = minted->created_by;
  resp.created_via = minted->created_via;
  auto text = json::Encode(resp);
  core::http::WriteJSONText(w, 200, text ? *text : "{}");
}

}  // namespace velnor::auth
