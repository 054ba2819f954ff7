// What the router gateway handlers need of the store. The composition root
// implements it over the one store. Every method may be called from many
// threads at once. Refusals are SiteGatewayOpError values carrying the
// answer's status and code; a store that cannot answer is a 503
// "STORE_UNAVAILABLE" refusal.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "types/exit_route.h"
#include "types/pairing.h"
#include "types/site_gateway.h"
#include "types/site_gateway_rules.h"
#include "types/users.h"

namespace velnor::gateways {

using types::SiteGatewayResult;

class Store {
 public:
  virtual ~Store() = default;
  // Pairing: approval of a claim, the read by the pairing secret, the claim
  // of the credential (whose secret the handler made), and whether a live
  // credential is bound to a gateway id.
  virtual SiteGatewayResult<types::RouterGatewayPairing> ApproveRouterGatewayPairing(
      std::string_view actor, const types::RouterGatewayPairingClaim& claim) = 0;
  virtual SiteGatewayResult<types::RouterGatewayPairing> GetRouterGatewayPairingForSecret(
      std::string_view pairing_id, std::string_view secret) = 0;
  virtual SiteGatewayResult<std::pair<types::RouterGatewayPairing, types::APIToken>>
  ClaimRouterGatewayPairingCredential(std::string_view pairing_id, std::string_view secret,
                                      std::string_view credential_secret, std::string_view actor) = 0;
  virtual bool ActiveRouterGatewayCredentialExists(std::string_view gateway_id) = 0;
  // Gateways: read (nullopt when unknown), rename, delete (false when
  // unknown), the router's inventory report.
  virtual SiteGatewayResult<std::optional<types::RouterGateway>> GetRouterGateway(std::string_view gateway_id) = 0;
  virtual SiteGatewayResult<types::RouterGateway> UpdateRouterGateway(std::string_view gateway_id,
                                                                      std::string_view name) = 0;
  virtual SiteGatewayResult<bool> DeleteRouterGateway(std::string_view gateway_id) = 0;
  virtual SiteGatewayResult<types::RouterGateway> UpsertRouterGatewayInventory(
      const types::RouterGatewayInventoryReport& report) = 0;
  // Policy: the gateway's document (nullopt when unknown) and its apply
  // report.
  virtual SiteGatewayResult<std::optional<types::RouterGatewayPolicyAnswer>> RouterGatewayPolicy(
      std::string_view gateway_id) = 0;
  virtual SiteGatewayResult<types::RouterGatewayPolicyStatus> UpdateRouterGatewayPolicyStatus(
      std::string_view gateway_id, const types::RouterGatewayStatusReport& report) = 0;
  // LAN resources: the overview (with the router candidates when asked),
  // create (blank id) or replace, read (nullopt when unknown), delete
  // (false when unknown).
  virtual SiteGatewayResult<types::LANResourcesOverview> SiteGatewayOverview(bool with_router_candidates) = 0;
  virtual SiteGatewayResult<types::LANResourceSummary> UpsertLANResource(std::string_view id,
                                                                         const types::LANResourceRequest& req) = 0;
  virtual SiteGatewayResult<std::optional<types::LANResourceSummary>> GetLANResource(std::string_view id) = 0;
  virtual SiteGatewayResult<bool> DeleteLANResource(std::string_view id) = 0;
  // Router exit access: the gateway's document (nullopt when unknown), the
  // operator's change, the router's status report.
  virtual SiteGatewayResult<std::optional<types::RouterExitAccessResponse>> RouterExitAccess(
      std::string_view gateway_id) = 0;
  virtual SiteGatewayResult<types::RouterExitAccessResponse> UpdateRouterExitAccess(
      std::string_view gateway_id, const types::RouterExitAccessUpdateRequest& req) = 0;
  virtual SiteGatewayResult<types::RouterExitPolicyStatus> UpdateRouterExitStatus(
      std::string_view gateway_id, const types::RouterExitStatusReport& report) = 0;
  // Adds the exit-read scope to a gateway token; false when it could not.
  virtual bool AddGatewayTokenExitReadScope(const types::APIToken& token) = 0;
  // The live token of secret when all its scopes are gateway scopes and one
  // is scope (its use recorded); nullopt when there is none. An error: the
  // store could not be read.
  virtual Result<std::optional<types::APIToken>> ValidateGatewayToken(std::string_view secret,
                                                                      std::string_view scope) = 0;
  // Records an operator event; a failure is not reported.
  virtual void AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) = 0;
};

}  // namespace velnor::gateways
