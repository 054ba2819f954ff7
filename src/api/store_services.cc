/*
 * Connects the store's API tokens and WAF audit log to the interfaces the API and authentication
 * use. Token checks go through CheckAPIToken, which logs a failed lookup and strips secrets; the
 * two adapter functions then reduce a token to its id, name and scopes for authentication.
 * Throughout, a failed lookup stays distinct from a token that was not accepted, except in
 * ValidateAPIToken.
 */
#include "api/store_services.h"

#include "auth/login_throttle.h"
#include "auth/token_auth.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "store/hybrid_store_state.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/waf_audit_ops.h"

namespace velnor::api {

// Folds a failed lookup into nullopt, so callers that must tell an outage from a refused token
// need CheckAPIToken.
std::optional<types::APIToken> StoreAPITokens::ValidateAPIToken(std::string_view token, const Scopes& required) {
  auto found = CheckAPIToken(token, required);
  if (!found) return std::nullopt;
  return std::move(*found);
}

Result<std::optional<types::APIToken>> StoreAPITokens::CheckAPIToken(std::string_view token, const Scopes& required) {
  auto found = store::CheckAPIToken(*store_, token, required);
  if (!found) {
    store_->logger().Warn("api_token_lookup_failed", {{"error", found.error()}});
    return found;
  }
  // A successful lookup may still hold no token, hence this second test.
  if (*found) {
    (*found)->secret.clear();
    (*found)->secret_hash.clear();
  }
  return found;
}

namespace {

// What authentication learns of a stored token: nothing of its secret.
std::optional<auth::APIToken> AuthToken(const std::optional<types::APIToken>& t) {
  if (!t) return std::nullopt;
  return auth::APIToken{t->id, t->name, Scopes(t->scopes.begin(), t->scopes.end())};
}

}  // namespace

std::optional<std::optional<types::APIToken>> StoreAPITokens::KeptAPIToken(std::string_view token) {
  return store::KeptAPIToken(*store_, token);
}

auth::APITokenValidator AuthTokenValidator(std::shared_ptr<APITokenStore> tokens) {
  // The callback owns a share of tokens, keeping the service alive as long as authentication holds
  // the callback.
  return [tokens = std::move(tokens)](std::string_view token,
                                      const Scopes& required) -> Result<std::optional<auth::APIToken>> {
    // A lookup error returns from here unchanged, never as an empty token.
    VELNOR_ASSIGN_OR_RETURN(std::optional<types::APIToken> t, tokens->CheckAPIToken(token, required));
    return AuthToken(t);
  };
}

auth::KeptAPITokenLookup KeptAuthTokenLookup(std::shared_ptr<APITokenStore> tokens) {
  return [tokens = std::move(tokens)](std::string_view token) -> std::optional<std::optional<auth::APIToken>> {
    std::optional<std::optional<types::APIToken>> kept = tokens->KeptAPIToken(token);
    // The outer nullopt is passed on as it is, while a kept empty answer becomes an inner nullopt,
    // so the two stay apart.
    if (!kept) return std::nullopt;
    return AuthToken(*kept);
  };
}

Status StoreWAFAudit::InsertWAFAuditEvent(const store::WAFAuditEvent& event) {
  if (!store_) return Fail("store unavailable");
  return store::InsertWAFAuditEvent(*store_, event);
}

}  // namespace velnor::api
