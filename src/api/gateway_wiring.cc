// Router site gateways as the API object composes them: the handlers'
// store over the one store's site-gateway operations, API tokens and event
// log.
#include "api/gateway_wiring.h"
#include "api/guards.h"
#include "api/handler.h"
#include "base/strings.h"
#include "store/parts/nodes_ops.h"
#include "types/lan_policy.h"
#include "types/router_exit_rules.h"
#include "types/store_error.h"
#include "auth/identity.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/site_gateway_ops.h"

namespace velnor::api {

namespace {

// Forwards the handlers' calls to the store's free functions and hands their results back
// unchanged, so a refusal keeps the status and code the store gave it. Only the overview, the
// scope extension and the event method add logic of their own. The methods dereference store_
// without a check, so an adapter must be built with a non-null store, as InitGateways does.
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
  // All four arguments are string views, so two of them swapped would still compile. Keep the
  // order equal to that of the store function.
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
  types::SiteGatewayResult<std::optional<types::RouterGatewayPolicyAnswer>> RouterGatewayPolicy(
      std::string_view id) override {
    return store::RouterGatewayPolicy(*store_, id);
  }
  types::SiteGatewayResult<types::RouterGatewayPolicyStatus> UpdateRouterGatewayPolicyStatus(
      std::string_view id, const types::RouterGatewayStatusReport& report) override {
    return store::UpdateRouterGatewayPolicyStatus(*store_, id, report);
  }
  types::SiteGatewayResult<types::LANResourcesOverview> SiteGatewayOverview(bool with_router_candidates) override {
    std::vector<types::LANRouterCandidate> candidates;
    // The node list is read only when the caller wants candidates. Otherwise the overview is built
    // with an empty list and no node read can make it fail.
    if (with_router_candidates) {
      auto c = NetworkResourceRouterCandidates(*store_);
      // The node read fails with a plain Error that has no HTTP status or code, so it is replaced
      // by a fixed 503 refusal in this method's result type. The original error text is not passed
      // on.
      if (!c) return types::Refuse(503, "STORE_UNAVAILABLE", "store unavailable");
      candidates = std::move(*c);
    }
    return store::SiteGatewayOverview(*store_, candidates);
  }
  types::SiteGatewayResult<types::LANResourceSummary> UpsertLANResource(std::string_view id,
                                                                        const types::LANResourceRequest& req) override {
    return store::UpsertLANResource(*store_, id, req);
  }
  types::SiteGatewayResult<std::optional<types::LANResourceSummary>> GetLANResource(std::string_view id) override {
    return store::GetLANResource(*store_, id);
  }
  types::SiteGatewayResult<bool> DeleteLANResource(std::string_view id) override {
    return store::DeleteLANResource(*store_, id);
  }
  types::SiteGatewayResult<std::optional<types::RouterExitAccessResponse>> RouterExitAccess(
      std::string_view gateway_id) override {
    return store::RouterExitAccess(*store_, gateway_id);
  }
  types::SiteGatewayResult<types::RouterExitAccessResponse> UpdateRouterExitAccess(
      std::string_view gateway_id, const types::RouterExitAccessUpdateRequest& req) override {
    return store::UpdateRouterExitAccess(*store_, gateway_id, req);
  }
  types::SiteGatewayResult<types::RouterExitPolicyStatus> UpdateRouterExitStatus(
      std::string_view gateway_id, const types::RouterExitStatusReport& report) override {
    return store::UpdateRouterExitStatus(*store_, gateway_id, report);
  }
  // Builds the new scope list from the token as the caller passed it, not from a fresh read, so
  // the caller must hand over the token's current scopes.
  bool AddGatewayTokenExitReadScope(const types::APIToken& token) override {
    // Without an id there is no token to update, so a blank one answers false before the store is
    // touched.
    if (TrimSpace(token.id).empty()) return false;
    std::vector<std::string> scopes;
    for (const auto& sc : token.scopes) scopes.push_back(sc);
    scopes.push_back(std::string(types::kGatewayScopeExitRead));
    types::APIToken update;
    // The update carries the whole list, the old scopes and the new one. Deduplication keeps a
    // repeated call from growing it: scopes a and b become a, b and the exit-read scope, and a
    // second call yields the same three.
    update.scopes = types::DedupeTrimmedStrings(scopes);
    // The caller learns only whether the update succeeded; the store's error is reduced to false.
    return store::UpdateAPIToken(*store_, token.id, update).has_value();
  }
  // The result type keeps a lookup that failed (an error) apart from one that yields no token (an
  // empty optional), so callers must test both levels.
  Result<std::optional<types::APIToken>> ValidateGatewayToken(std::string_view secret,
                                                              std::string_view scope) override {
    return store::CheckAPITokenExactScope(*store_, secret, scope);
  }
  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override {
    // Events are dropped silently when no event function was given or when the store reports no
    // SQLite. The function is tested first because it may be empty.
    if (events_ && store_->HasSQLite()) events_(type, severity, actor, resource, detail);
  }

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
};

}  // namespace

Result<std::vector<types::LANRouterCandidate>> NetworkResourceRouterCandidates(store::HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<types::Node> nodes, store::ListNodes(store));
  // Read once from the store's clock, so that all nodes are judged online or offline against the
  // same instant.
  Time now = store.clock().Now();
  std::vector<types::LANRouterCandidate> out;
  for (const auto& n : nodes) {
    // Stats and capabilities may both be missing, and the chain stops at the first gap. A node
    // without a capability report therefore counts as not managing routes and gets in only through
    // can_be_exit_node.
    bool routes = n.stats && n.stats->capabilities && n.stats->capabilities->can_manage_routes;
    if (!n.can_be_exit_node && !routes) continue;
    types::LANRouterCandidate c;
    c.peer_id = n.id;
    // The first non-empty value wins: an empty name with the DNS name "gw.mesh" shows "gw.mesh".
    // The word "unknown" appears only if the id is empty as well.
    c.name = types::FirstNonEmpty(n.name, n.dns_name, n.id);
    if (c.name.empty()) c.name = "unknown";
    c.mesh_ip = n.mesh_ip;
    c.mesh_ipv6 = n.mesh_ipv6;
    // The limit is inclusive: a node seen 120 seconds ago is online, one seen 121 seconds ago is
    // not. A zero time is tested first and means offline. A last_seen ahead of the clock gives a
    // negative difference and counts as online.
    c.online = !n.last_seen.IsZero() && now.Sub(n.last_seen) <= Duration::Seconds(120);
    // Constant because the filter above admits only nodes that may route. An exit-capable node
    // shows true here even if its own report lacks the capability.
    c.can_manage_routes = true;
    // Unlike the route flag, this comes from the node's report alone, so an exit-capable node
    // without stats shows false.
    c.can_manage_firewall = n.stats && n.stats->capabilities && n.stats->capabilities->can_manage_firewall;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Turns a site-gateway error, which has a status, into the plain Error of the policy interface.
// Code and message are joined into one text, such as "STORE_UNAVAILABLE: store unavailable".
Error SiteGatewayFailure(const types::SiteGatewayOpError& e) {
  Error err(e.code + ": " + e.message);
  // Statuses from 500 up are marked as an unavailable store, so callers can tell an outage from a
  // refusal; a 404, for example, stays a plain error.
  return e.status == 503 || e.status >= 500 ? types::StoreUnavailable(err) : err;
}

}  // namespace

// A null store gives an empty list, not an error. No router candidates are passed, since only the
// resources are taken from the overview.
Result<std::vector<types::LANResourceSummary>> StoreSiteGateways::LANResources() {
  if (!store_) return std::vector<types::LANResourceSummary>{};
  auto o = store::SiteGatewayOverview(*store_, {});
  if (!o) return Fail(SiteGatewayFailure(o.error()));
  return std::vector<types::LANResourceSummary>(o->resources.begin(), o->resources.end());
}

// Turns each active access document into a grant: the gateway's id and the peer ids drawn from the
// document, under the peer key the store returned. A store failure is returned as an error and
// never looks like an empty map.
Result<std::map<std::string, policy::RouterExitGrant>> StoreSiteGateways::ActiveRouterExits() {
  std::map<std::string, policy::RouterExitGrant> out;
  if (!store_) return out;
  VELNOR_ASSIGN_OR_RETURN(auto active, store::ActiveRouterExitAccessByPeer(*store_));
  for (auto& [peer, doc] : active) {
    out[peer] = policy::RouterExitGrant{doc.router_gateway_id, types::RouterExitAccessPeerIDs(doc)};
  }
  return out;
}

// Without a store the handlers are still built, with a null store in their options. All options
// must be set before NewHandlers, which takes them by move.
void Handler::InitGateways() {
  gateways::HandlerOptions o;
  if (store_) o.store = std::make_shared<GatewayStoreAdapter>(store_, events_);
  o.acting_identity = [](const core::http::Request& r) { return auth::SessionUserID(r); };
  // The process logger outlives the handlers; they do not own it.
  o.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), logger_);
  // The guards below keep this raw pointer and use it on each request, so the Handler must stay at
  // the same address for as long as the gateway handlers can be called.
  const Handler* self = this;
  // The chain is composed anew for each request, because next arrives with the call. The node
  // token refusal is innermost, so it runs after the permission check and directly before the
  // route's handler.
  o.operator_read = [self](core::http::ResponseWriter& w, core::http::Request& r, const core::http::Handler& next) {
    requirePermission(*self, "network-resources:read", refuseNodeTokens(next))(w, r);
  };
  // For unsafe methods requirePermission also places the supervisor approval for this permission
  // between the scope check and the node token refusal.
  o.operator_write = [self](core::http::ResponseWriter& w, core::http::Request& r, const core::http::Handler& next) {
    requirePermission(*self, "network-resources:write", refuseNodeTokens(next))(w, r);
  };
  gateway_handlers_ = gateways::NewHandlers(std::move(o));
  // Damage is found now, not by the first request that reads the document;
  // a document that cannot be read is each operation's own answer.
  if (store_) store::CheckSiteGatewayDocument(*store_).IgnoreError("each operation answers for itself");
}

}  // namespace velnor::api
