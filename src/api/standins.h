// Stand-ins for the services of areas that are not built yet. Each fills
// one interface of services.h; the area that builds the real service
// replaces its stand-in in DefaultServices (handler.cc) and nothing else
// changes.
//
//   StoreAPITokens        stored API tokens         the store's token validation (not a
//                                                   stand-in: kept here for its place)
//   DiscardedWAFAudit     WAF audit log             keeps nothing
//
// A stand-in keeps nothing it is given: what a client can make the process
// hold must have a bound, and these have no reader. (Tests record with the
// stand-ins of api_test_util.h.)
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

class DiscardedWAFAudit : public WAFAuditLog {
 public:
  Status InsertWAFAuditEvent(const store::WAFAuditEvent&) override { return Ok(); }
};

}  // namespace velnor::api
