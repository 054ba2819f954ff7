// Stand-ins for the services of areas that are not built yet. Each fills
// one interface of services.h; the area that builds the real service
// replaces its stand-in in DefaultServices (handler.cc) and nothing else
// changes.
//
//   StoreAPITokens        stored API tokens         the store's token validation (not a
//                                                   stand-in: kept here for its place)
//   StoreWAFAudit         WAF audit log             the store's audit events (not a
//                                                   stand-in: kept here for its place)
//
// (Tests record with the stand-ins of api_test_util.h.)
//
// All are thread-safe.
#pragma once

#include <memory>

#include "api/services.h"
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

 private:
  std::shared_ptr<store::HybridStore> store_;
};

// The token store's scope rule (see APITokenStore).
bool TokenScopesAllow(const Scopes& held, const Scopes& required);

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
