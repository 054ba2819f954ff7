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

bool TokenScopesAllow(const Scopes& held, const Scopes& required) {
  if (required.empty()) return true;
  for (const auto& h : held) {
    if (h == "supervisor" || h == "all" || h == "*") return true;
  }
  for (const auto& r : required) {
    if (TrimSpace(r) == "supervisor") return false;
  }
  for (const auto& h : held) {
    if (h == "admin") return true;
    for (const auto& r : required) {
      if (h == r) return true;
    }
  }
  return false;
}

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

Status StoreWAFAudit::InsertWAFAuditEvent(const store::WAFAuditEvent& event) {
  if (!store_) return Fail("store unavailable");
  return store::InsertWAFAuditEvent(*store_, event);
}

}  // namespace velnor::api
