// Router site gateways as the API object composes them: the handlers'
// store over the one store's site-gateway operations, API tokens and event
// log.
#include "api/handler.h"
#include "auth/identity.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/site_gateway_ops.h"

namespace velnor::api {

namespace {

class GatewayStoreAdapter : public gateways::Store {
 public:
  GatewayStoreAdapter(std::shared_ptr<store::HybridStore> store, types::EventFunc events)
      : store_(std::move(store)), events_(std::move(events)) {}

  types::SiteGatewayResult<types::RouterGatewayPairing> ApproveRouterGatewayPairing(
      std::string_view actor, const types::RouterGatewayPairingClaim& claim) override {
    return store::ApproveRouterGatewayPairing(*store_, actor, claim);
  }
  types::SiteGatewayResult<types::RouterGatewayPairing> GetRouterGatewayPairingForSecret(
      std::string_view pairing_id, std::string_view secret) override {
    return store::GetRouterGatewayPairingForSecret(*store_, pairing_id, secret);
  }
  types::SiteGatewayResult<std::pair<types::RouterGatewayPairing, types::APIToken>>
  ClaimRouterGatewayPairingCredential(std::string_view pairing_id, std::string_view secret,
                                      std::string_view credential_secret, std::string_view actor) override {
    return store::ClaimRouterGatewayPairingCredential(*store_, pairing_id, secret, credential_secret, actor);
  }
  bool ActiveRouterGatewayCredentialExists(std::string_view gateway_id) override {
    return store::ActiveRouterGatewayCredentialExists(*store_, gateway_id);
  }
  types::SiteGatewayResult<std::optional<types::RouterGateway>> GetRouterGateway(std::string_view id) override {
    return store::GetRouterGateway(*store_, id);
  }
  types::SiteGatewayResult<types::RouterGateway> UpdateRouterGateway(std::string_view id,
                                                                     std::string_view name) override {
    return store::UpdateRouterGateway(*store_, id, name);
  }
  types::SiteGatewayResult<bool> DeleteRouterGateway(std::string_view id) override {
    return store::DeleteRouterGateway(*store_, id);
  }
  types::SiteGatewayResult<types::RouterGateway> UpsertRouterGatewayInventory(
      const types::RouterGatewayInventoryReport& report) override {
    return store::UpsertRouterGatewayInventory(*store_, report);
  }
  types::SiteGatewayResult<std::optional<types::RouterGatewayPolicyResponse>> RouterGatewayPolicy(
      std::string_view id) override {
    return store::RouterGatewayPolicy(*store_, id);
  }
  types::SiteGatewayResult<types::RouterGatewayPolicyStatus> UpdateRouterGatewayPolicyStatus(
      std::string_view id, const types::RouterGatewayStatusReport& report) override {
    return store::UpdateRouterGatewayPolicyStatus(*store_, id, report);
  }
  Result<std::optional<types::APIToken>> ValidateGatewayToken(std::string_view secret,
                                                              std::string_view scope) override {
    return store::CheckAPITokenExactScope(*store_, secret, scope);
  }
  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override {
    if (events_ && store_->HasSQLite()) events_(type, severity, actor, resource, detail);
  }

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
};

}  // namespace

void Handler::InitGateways() {
  gateways::HandlerOptions o;
  if (store_) o.store = std::make_shared<GatewayStoreAdapter>(store_, events_);
  o.acting_identity = [](const core::http::Request& r) { return auth::SessionUserID(r); };
  // The process logger outlives the handlers; they do not own it.
  o.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), logger_);
  gateway_handlers_ = gateways::NewHandlers(std::move(o));
}

}  // namespace velnor::api
