// The API object's background janitors, the access-rule test of the trust
// registry's direct-pair check, and relay certificate issuance.
#include "api/handler.h"
#include "api/user_store_adapter.h"

namespace velnor::api {

void Handler::StartBackgroundJanitors() {
  // Each task reads the API object's services at every run.
  janitors_.push_back(std::make_unique<Janitor>(
      "device_auth_cleanup", Duration::Minutes(5),
      [this] {
        if (services_.device_auth) {
          services_.device_auth->Cleanup();
        } else if (auth_service_) {
          auth_service_->device_auth().Cleanup();
        }
      },
      stop_, services_.janitor_tickers, logger_));
  janitors_.push_back(std::make_unique<Janitor>(
      "exit_route_reconcile", Duration::Seconds(30),
      [this] {
        if (store_) services_.exit_routes->ReconcileDefaultExitRoutePolicy();
      },
      stop_, services_.janitor_tickers, logger_));
  janitors_.push_back(std::make_unique<Janitor>(
      "trust_health", Duration::Seconds(30),
      [this] {
        if (!trust_health_) return;
        trust_health_->RunJanitorPass([this](const types::MonitoringEvent& e) { recordEvent(e); });
      },
      stop_, services_.janitor_tickers, logger_));
}

Result<types::RelayRenewCertResponse> Handler::issueRelayCert(std::string_view relay_id) const {
  RelayCertSources src;
  src.mesh_ca = mesh_ca_service_.get();
  std::shared_ptr<RelayStore> relays = relay_store_;
  src.get_relay = [relays](std::string_view id) -> Result<std::optional<types::Relay>> {
    if (!relays) return std::optional<types::Relay>();
    return relays->GetRelay(id);
  };
  src.resolve = services_.resolver;
  src.logger = logger_;
  return IssueRelayCert(src, relay_id);
}

bool Handler::trustPairHasPolicyRelationship(std::string_view a, std::string_view b) const {
  if (!store_ || !services_.access_rules) return true;
  std::optional<std::vector<types::ACLRule>> rules = services_.access_rules->ListACLs();
  if (!rules) return true;
  auto teams = UserStoreAdapter(store_).ListTeams();
  // As with unreadable rules: a failed read does not cut a trust pair.
  if (!teams) return true;
  return trust::PairHasPolicyRelationship(*teams, *rules, a, b);
}

}  // namespace velnor::api
