// Services of services.h that the store itself provides, as DefaultServices
// (handler.cc) installs them: API-token validation and the WAF audit log.
// Tests record with the fakes of api_test_util.h instead.
//
// All are thread-safe.
#pragma once

#include <memory>

#include "api/services.h"
#include "auth/callbacks.h"
#include "store/hybrid_store.h"

namespace velnor::api {

// The store's API tokens (store::ValidateAPIToken): the configured primary
// token, then the stored tokens by the digest of the text, each successful
// use recorded.
class StoreAPITokens : public APITokenStore {
 public:
  explicit StoreAPITokens(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  std::optional<types::APIToken> ValidateAPIToken(std::string_view token, const Scopes& required) override;
  Result<std::optional<types::APIToken>> CheckAPIToken(std::string_view token, const Scopes& required) override;
  std::optional<std::optional<types::APIToken>> KeptAPIToken(std::string_view token) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// tokens as authentication's validator: the token's id, name and scopes;
// nothing of its secret.
auth::APITokenValidator AuthTokenValidator(std::shared_ptr<APITokenStore> tokens);
// The same from memory alone (APITokenStore::KeptAPIToken).
auth::KeptAPITokenLookup KeptAuthTokenLookup(std::shared_ptr<APITokenStore> tokens);

// The store's audit events (store::InsertWAFAuditEvent): the table with
// PostgreSQL, the bounded memory ring without it.
class StoreWAFAudit : public WAFAuditLog {
 public:
  explicit StoreWAFAudit(std::shared_ptr<store::HybridStore> store) : store_(std::move(store)) {}
  Status InsertWAFAuditEvent(const store::WAFAuditEvent& event) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
};

}  // namespace velnor::api
