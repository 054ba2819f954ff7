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
  if (*found) {
    (*found)->secret.clear();
    (*found)->secret_hash.clear();
  }
  return found;
}

auth::APITokenValidator AuthTokenValidator(std::shared_ptr<APITokenStore> tokens) {
  return [tokens = std::move(tokens)](std::string_view token,
                                      const Scopes& required) -> Result<std::optional<auth::APIToken>> {
    VELNOR_ASSIGN_OR_RETURN(std::optional<types::APIToken> t, tokens->CheckAPIToken(token, required));
    if (!t) return std::optional<auth::APIToken>();
    return auth::APIToken{t->id, t->name, Scopes(t->scopes.begin(), t->scopes.end())};
  };
}

Status StoreWAFAudit::InsertWAFAuditEvent(const store::WAFAuditEvent& event) {
  if (!store_) return Fail("store unavailable");
  return store::InsertWAFAuditEvent(*store_, event);
}

}  // namespace velnor::api
