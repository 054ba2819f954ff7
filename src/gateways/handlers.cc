/*
 * Answers the HTTP requests about router gateways: pairing codes and claims, inventory and status
 * reports, policies, exit access, and the LAN resources behind the gateways. NewHandlers builds
 * one API object from the options, and Route wraps each of its methods in a handler that shares
 * this object and turns exceptions into a 500. A request typically passes tests of store, method,
 * path and body before the store is called; after a successful change an event is recorded, then
 * the answer is written. Routes for routers test the bearer here, through Authenticate,
 * AuthorizeExitRead or the pairing secret, while exit access for operators goes through the guards
 * in the options.
 */
#include "gateways/handlers.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "core/crypto.h"
#include "gateways/request.h"
#include "types/site_gateway_rules.h"

namespace velnor::gateways {

namespace {

using core::http::Request;
using core::http::ResponseWriter;
using core::httpjson::SendCodedError;

// Retry-After must be set before SendCodedError, since that call sends the answer together with
// its headers.
void Unavailable(ResponseWriter& w) {
  w.header().Set("Retry-After", std::string(core::httpjson::kStoreRetryAfterSeconds));
  SendCodedError(w, 503, "store unavailable", "STORE_UNAVAILABLE");
}

// The body of a successful DELETE, {"ok":true}; a delete that finds nothing answers 404 instead.
struct OK {
  bool ok = true;
};
VELNOR_JSON(OK, F("ok", &OK::ok))

class API {
 public:
  // Fills in the secure random source when none is given, so that Claim can call o_.random without
  // testing it. The other options stay as they came and are tested where they are used.
  explicit API(HandlerOptions o) : o_(std::move(o)) {
    if (!o_.random) o_.random = [](size_t n) { return core::RandomBytes(n); };
  }

  // May be null, so callers that log test it first. The pointer is borrowed from o_ and must not
  // outlive this object.
  core::StructuredLogger* logger() const { return o_.logger.get(); }
  // Gives "" when no identity function is set or when that function returns "". Pairings replaces
  // "" by "system"; the other callers pass it on to the event unchanged.
  std::string Identity(const Request& r) const { return o_.acting_identity ? o_.acting_identity(r) : std::string(); }
  // Answers a failed store call for the handlers. A refusal made by the store, such as a 403 with
  // its own code, reaches the client with that code.
  void StoreError(ResponseWriter& w, const types::SiteGatewayOpError& e) const {
    WriteNetworkResourceStoreError(w, e, logger());
  }
  // Dereferences the store without a test, so it may be called only where o_.store is known to be
  // set. The handlers call it after the store operation has succeeded, so a refused or failed
  // change leaves no event.
  void Event(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
             std::string_view detail) const {
    o_.store->AddEvent(type, severity, actor, resource, detail);
  }

  // The gateway token of the request for gateway_id with scope, or nullopt
  // with the refusal answered.
  std::optional<types::APIToken> Authenticate(ResponseWriter& w, const Request& r, std::string_view scope,
                                              std::string_view gateway_id) const {
    // The trimmed id is what the token's gateway is compared with below. An id of blanks alone
    // counts as missing and is answered 400.
    std::string gid(TrimSpace(gateway_id));
    // The comma runs Unavailable, which returns nothing, and then yields nullopt as the result, so
    // the answer and the refusal stay in one statement.
    if (!o_.store) return Unavailable(w), std::nullopt;
    if (gid.empty()) {
      SendCodedError(w, 400, "router gateway id is required", "ROUTER_GATEWAY_ID_REQUIRED");
      return std::nullopt;
    }
    // A missing bearer is a 401, whereas a bearer that is present but does not fit is a 403
    // further down.
    std::string secret = RouterGatewayBearerSecret(r);
    if (secret.empty()) {
      SendCodedError(w, 401, "router gateway bearer token is required", "ROUTER_GATEWAY_AUTH_REQUIRED");
      return std::nullopt;
    }
    // The result has two layers. An error means the store could not answer and gives 503, while an
    // empty optional means that no token with this secret and scope was found and gives 403. An
    // unknown secret and a known one with another scope therefore look the same to the caller.
    auto token = o_.store->ValidateGatewayToken(secret, scope);
    if (!token) {
      if (logger() != nullptr) logger()->Warn("router_gateway_auth_store_error", {{"error", token.error()}});
      return Unavailable(w), std::nullopt;
    }
    if (!*token) {
      SendCodedError(w, 403, "router gateway token scope is invalid", "ROUTER_GATEWAY_SCOPE_FORBIDDEN");
      return std::nullopt;
    }
    // The gateway a token belongs to is read from its name: "site-gateway:gw-1" gives gw-1, and a
    // name such as "ops" gives "". An empty result must be refused on its own, before the
    // comparison.
    std::string bound = types::RouterGatewayIDFromTokenName((*token)->name);
    if (bound.empty()) {
      SendCodedError(w, 403, "router gateway token is not bound to a gateway", "ROUTER_GATEWAY_TOKEN_UNBOUND");
      return std::nullopt;
    }
    // Scope alone is not enough: without this comparison a policy token of gw-1 could read the
    // policy of gw-2.
    if (bound != gid) {
      SendCodedError(w, 403, "router gateway token does not match requested gateway", "ROUTER_GATEWAY_TOKEN_MISMATCH");
      return std::nullopt;
    }
    return **token;
  }

  // A router's status report: the body is decoded and its gateway id
  // compared before the token is tested. The token, or nullopt with the
  // refusal answered.
  template <typename Report>
  std::optional<types::APIToken> DecodeReport(ResponseWriter& w, Request& r, const std::string& gid,
                                              Report& report) const {
    if (!DecodeNetworkResourcesJSON(w, r, report)) return std::nullopt;
    // The id in the body is optional, since the path already names the gateway. On the path of
    // gw-1 a body without an id passes, and one naming gw-2 is answered 400 even when no bearer
    // was sent.
    std::string_view body_id = TrimSpace(report.router_gateway_id);
    if (!body_id.empty() && body_id != gid) {
      SendCodedError(w, 400, "router gateway id mismatch", "ROUTER_GATEWAY_ID_MISMATCH");
      return std::nullopt;
    }
    // Status and ExitStatus both come through here, so one status:write token serves both kinds of
    // report.
    return Authenticate(w, r, types::kGatewayScopeStatusWrite, gid);
  }

  // Approves a pairing code for an operator. The code is decoded into a claim, the gateway id is
  // derived from that claim, and the approval is stored under the acting identity.
  void Pairings(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    if (r.method != "POST") return WriteMethodNotAllowed(w, "POST");
    types::RouterGatewayPairingSubmitRequest body;
    if (!DecodeNetworkResourcesJSON(w, r, body)) return;
    auto claim = types::DecodeRouterGatewayPairingCode(body.pairing_code);
    if (!claim) return SendCodedError(w, 400, claim.error().message(), "PAIRING_CODE_INVALID");
    std::string gid = types::RouterGatewayIDForClaim(*claim);
    // An existing credential stops the approval with 409 before anything is stored, unless the
    // operator asked for rotation. With rotate_existing set, the store is not even asked.
    if (!body.rotate_existing && o_.store->ActiveRouterGatewayCredentialExists(gid)) {
      return SendCodedError(w, 409, "active router gateway credential already exists; rotate credential explicitly",
                            "ROUTER_GATEWAY_CREDENTIAL_EXISTS");
    }
    std::string actor = Identity(r);
    if (actor.empty()) actor = "system";
    auto pairing = o_.store->ApproveRouterGatewayPairing(actor, *claim);
    if (!pairing) return StoreError(w, pairing.error());
    Event("network_gateway.pairing_approved", "warning", actor, pairing->router_gateway_id,
          "pairing=" + pairing->pairing_id + " linked_peer=" + pairing->linked_peer_id);
    // The answer is converted rather than sent as stored, which keeps fields such as the secret's
    // hash and the approving actor out of it.
    WriteNetworkResourcesJSON(w, 201, types::RouterGatewayPairingResponseOf(*pairing));
  }

  // Serves both the pairing itself (GET) and its claim (POST). The path is tested first, then the
  // presence of a secret, then the method, so a wrong method without a bearer gets 401 rather than
  // 405.
  void PairingItem(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    auto path = NetworkResourcesPairingPath(r.path);
    if (!path) {
      return SendCodedError(w, 404, "router gateway pairing endpoint not found",
                            "ROUTER_GATEWAY_PAIRING_ENDPOINT_NOT_FOUND");
    }
    // Only the presence of the secret is tested here. Whether it belongs to the pairing is decided
    // by the store, which receives it with the pairing id in both branches.
    std::string secret = RouterGatewayPairingBearerSecret(r);
    if (secret.empty()) {
      return SendCodedError(w, 401, "router gateway pairing bearer token is required",
                            "ROUTER_GATEWAY_PAIRING_AUTH_REQUIRED");
    }
    if (path->action.empty() && r.method == "GET") {
      auto p = o_.store->GetRouterGatewayPairingForSecret(path->pairing_id, secret);
      if (!p) return StoreError(w, p.error());
      return WriteNetworkResourcesJSON(w, 200, types::RouterGatewayPairingResponseOf(*p));
    }
    if (path->action == "claim" && r.method == "POST") return Claim(w, path->pairing_id, secret);
    // The method to allow depends on the path: GET for the bare pairing, POST once an action
    // follows the id.
    WriteMethodNotAllowed(w, path->action.empty() ? "GET" : "POST");
  }

  // Exchanges the pairing secret for a gateway credential. The credential is made here and handed
  // to the store, and it goes back to the router in plain form in this answer.
  void Claim(ResponseWriter& w, const std::string& pairing_id, const std::string& secret) const {
    auto bytes = o_.random(32);
    // A source that fails and one that returns too few bytes are treated alike, so a short
    // credential is never issued. The 32 bytes become 64 hex digits after the prefix.
    if (!bytes || bytes->size() != 32) {
      return SendCodedError(w, 500, "secret generation failed", "SECRET_GENERATION_FAILED");
    }
    std::string credential = std::string(types::kRouterGatewayCredentialPrefix) + HexEncode(*bytes);
    // No operator takes part in a claim, so the pairing stands in as the actor, for example
    // "router_pairing:p-1".
    std::string actor = "router_pairing:" + pairing_id;
    auto claimed = o_.store->ClaimRouterGatewayPairingCredential(pairing_id, secret, credential, actor);
    if (!claimed) return StoreError(w, claimed.error());
    const auto& [pairing, token] = *claimed;
    // The detail names the linked peer only. The credential and the pairing secret must stay out
    // of events.
    Event("network_gateway.pairing_claimed", "warning", actor, pairing.router_gateway_id,
          "linked_peer=" + pairing.linked_peer_id);
    types::RouterGatewayPairingClaimResponse out;
    out.pairing = types::RouterGatewayPairingResponseOf(pairing);
    out.router_gateway_id = pairing.router_gateway_id;
    out.linked_peer_id = pairing.linked_peer_id;
    out.coordinator_id = pairing.coordinator_id;
    out.mesh_interface = pairing.mesh_interface;
    out.credential_scopes = types::RouterGatewayCredentialScopes();
    // The last value is a zero Time, which the client sees as an expires_at of
    // 0001-01-01T00:00:00Z.
    out.gateway_credential = {credential, token.id, token.name, Time()};
    WriteNetworkResourcesJSON(w, 200, out);
  }

  // The gateway id comes from the body alone, so the body has to be decoded before the token can
  // be tested. A body without an id decodes well and is then refused with 400 by Authenticate.
  void Report(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    if (r.method != "POST") return WriteMethodNotAllowed(w, "POST");
    types::RouterGatewayInventoryReport report;
    if (!DecodeNetworkResourcesJSON(w, r, report)) return;
    auto token = Authenticate(w, r, types::kGatewayScopeInventoryWrite, report.router_gateway_id);
    if (!token) return;
    auto g = o_.store->UpsertRouterGatewayInventory(report);
    if (!g) return StoreError(w, g.error());
    // The actor is the token's id, never its secret. The same form is used for the status reports.
    Event("network_gateway.inventory_reported", "info", "api_token:" + token->id, g->id, NetworkGatewayAuditDetail(*g));
    WriteNetworkResourcesJSON(w, 200, types::RouterGatewayInventoryResponse{*g});
  }

  void Policy(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    if (r.method != "GET") return WriteMethodNotAllowed(w, "GET");
    auto gid = NetworkResourcesGatewayPathID(TrimSpace(r.path), "policy");
    if (!gid) return SendCodedError(w, 400, "router gateway id is required", "ROUTER_GATEWAY_ID_REQUIRED");
    // The token is tested before the policy is looked up, so only a caller holding a token bound
    // to this id can learn that the gateway does not exist.
    if (!Authenticate(w, r, types::kGatewayScopePolicyRead, *gid)) return;
    auto p = o_.store->RouterGatewayPolicy(*gid);
    if (!p) return StoreError(w, p.error());
    // Success with an empty optional means an unknown gateway. It must be tested before the
    // encoding below dereferences it.
    if (!*p) return SendCodedError(w, 404, "router gateway not found", "ROUTER_GATEWAY_NOT_FOUND");
    // The policy answer encodes itself, which can fail, so the text is made before anything is
    // sent and a failure can still become a clean 500.
    auto body = (*p)->EncodeJSON();
    if (!body) return SendCodedError(w, 500, "internal server error", "INTERNAL_ERROR");
    core::http::WriteJSONText(w, 200, *body);
  }

  void Status(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    if (r.method != "POST") return WriteMethodNotAllowed(w, "POST");
    auto gid = NetworkResourcesGatewayPathID(TrimSpace(r.path), "status");
    if (!gid) return SendCodedError(w, 400, "router gateway id is required", "ROUTER_GATEWAY_ID_REQUIRED");
    types::RouterGatewayStatusReport report;
    auto token = DecodeReport(w, r, *gid, report);
    if (!token) return;
    // The store gets the id from the path, because the one in the report may be empty.
    auto st = o_.store->UpdateRouterGatewayPolicyStatus(*gid, report);
    if (!st) return StoreError(w, st.error());
    Event("network_gateway.status_reported", "info", "api_token:" + token->id, st->router_gateway_id,
          NetworkGatewayStatusAuditDetail(*st));
    WriteNetworkResourcesJSON(w, 200, *st);
  }

  void Overview(ResponseWriter& w, Request& r) const {
    if (r.method != "GET") return WriteMethodNotAllowed(w, "GET");
    // Unlike the other routes, the overview still answers 200 without a store, with an empty
    // overview stamped with the current time.
    if (!o_.store) return WriteNetworkResourcesJSON(w, 200, types::EmptyLANResourcesOverview(SystemClock().Now().UTC(), {}));
    auto o = o_.store->SiteGatewayOverview(true);
    if (!o) return StoreError(w, o.error());
    WriteNetworkResourcesJSON(w, 200, *o);
  }

  void Resources(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    if (r.method == "GET") {
      auto o = o_.store->SiteGatewayOverview(false);
      // The list is taken out of an overview; the other parts of that overview are dropped.
      if (!o) return StoreError(w, o.error());
      return WriteNetworkResourcesJSON(w, 200, o->resources);
    }
    if (r.method == "POST") {
      types::LANResourceRequest body;
      if (!DecodeNetworkResourcesJSON(w, r, body)) return;
      // The empty id asks the store for a new resource. ResourceItem calls the same method with
      // the id from the path, and the answers differ as well: 201 here, 200 there.
      auto res = o_.store->UpsertLANResource("", body);
      if (!res) return StoreError(w, res.error());
      Event("network_resource.created", "info", Identity(r), res->id, NetworkResourceAuditDetail(*res));
      return WriteNetworkResourcesJSON(w, 201, types::LANResourceResponse{*res});
    }
    WriteMethodNotAllowed(w, "GET, POST");
  }

  void ResourceItem(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    auto id = NetworkResourcesResourcePathID(r.path);
    if (!id) return SendCodedError(w, 400, "LAN resource id is required", "LAN_RESOURCE_ID_REQUIRED");
    if (r.method == "GET") {
      auto res = o_.store->GetLANResource(*id);
      if (!res) return StoreError(w, res.error());
      if (!*res) return SendCodedError(w, 404, "LAN resource not found", "LAN_RESOURCE_NOT_FOUND");
      return WriteNetworkResourcesJSON(w, 200, types::LANResourceResponse{**res});
    }
    // PUT and PATCH are handled alike, and this method does not look up the resource first. What
    // happens with an id the store does not know is left to UpsertLANResource.
    if (r.method == "PUT" || r.method == "PATCH") {
      types::LANResourceRequest body;
      if (!DecodeNetworkResourcesJSON(w, r, body)) return;
      auto res = o_.store->UpsertLANResource(*id, body);
      if (!res) return StoreError(w, res.error());
      Event("network_resource.updated", "info", Identity(r), res->id, NetworkResourceAuditDetail(*res));
      return WriteNetworkResourcesJSON(w, 200, types::LANResourceResponse{*res});
    }
    if (r.method == "DELETE") {
      auto found = o_.store->DeleteLANResource(*id);
      if (!found) return StoreError(w, found.error());
      // False means there was nothing to delete; this returns before the event, so only a real
      // deletion is recorded.
      if (!*found) return SendCodedError(w, 404, "LAN resource not found", "LAN_RESOURCE_NOT_FOUND");
      Event("network_resource.deleted", "warning", Identity(r), *id, "router withdrawal requested");
      return WriteNetworkResourcesJSON(w, 200, OK{});
    }
    WriteMethodNotAllowed(w, "GET, PUT, PATCH, DELETE");
  }

  // A read may come from a router or an operator, while a write is for operators only. The path is
  // tested before the method, so a bad path gets 400 whatever the method.
  void ExitAccess(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    auto gid = NetworkResourcesGatewayPathID(TrimSpace(r.path), "exit-access");
    if (!gid) return SendCodedError(w, 400, "router gateway id is required", "ROUTER_GATEWAY_ID_REQUIRED");
    if (r.method == "GET") {
      std::string id = *gid;
      // The read is kept as a handler because it runs either directly or behind the operator
      // guard. It holds its own copy of the id and writes to the writer it is given, which a guard
      // may choose.
      auto read = [this, id](ResponseWriter& w2, Request&) {
        auto d = o_.store->RouterExitAccess(id);
        if (!d) return StoreError(w2, d.error());
        if (!*d) return SendCodedError(w2, 404, "router gateway not found", "ROUTER_GATEWAY_NOT_FOUND");
        WriteNetworkResourcesJSON(w2, 200, **d);
      };
      // Each case returns, so a GET never falls through to the tests below. After kAnswered
      // nothing more may be written, because the refusal has already been sent.
      switch (AuthorizeExitRead(w, r, id)) {
        case ReadAuth::kAllowed: return read(w, r);
        case ReadAuth::kAnswered: return;
        case ReadAuth::kOperator: return Guarded(o_.operator_read, w, r, read);
      }
    }
    if (r.method == "PUT" || r.method == "PATCH") {
      std::string id = *gid;
      // The body is decoded inside ExitUpdate, thus only once the guard has let the operator
      // through. A caller who is not an operator gets the guard's answer even for a malformed
      // body.
      return Guarded(o_.operator_write, w, r, [this, id](ResponseWriter& w2, Request& r2) { ExitUpdate(w2, r2, id); });
    }
    WriteMethodNotAllowed(w, "GET, PUT, PATCH");
  }

  // Runs as the guard's next step and relies on ExitAccess having tested the store and the path.
  // It must not be routed on its own.
  void ExitUpdate(ResponseWriter& w, Request& r, const std::string& gid) const {
    types::RouterExitAccessUpdateRequest body;
    if (!DecodeNetworkResourcesJSON(w, r, body)) return;
    auto d = o_.store->UpdateRouterExitAccess(gid, body);
    if (!d) return StoreError(w, d.error());
    Event("network_gateway.exit_access_updated", "warning", Identity(r), gid, RouterExitAccessAuditDetail(*d));
    WriteNetworkResourcesJSON(w, 200, *d);
  }

  // Follows the same order as Status, including the body before the token, but stores the report
  // as exit status.
  void ExitStatus(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    if (r.method != "POST") return WriteMethodNotAllowed(w, "POST");
    auto gid = NetworkResourcesGatewayPathID(TrimSpace(r.path), "exit-status");
    if (!gid) return SendCodedError(w, 400, "router gateway id is required", "ROUTER_GATEWAY_ID_REQUIRED");
    types::RouterExitStatusReport report;
    auto token = DecodeReport(w, r, *gid, report);
    if (!token) return;
    auto st = o_.store->UpdateRouterExitStatus(*gid, report);
    if (!st) return StoreError(w, st.error());
    Event("network_gateway.exit_status_reported", "info", "api_token:" + token->id, *gid,
          RouterExitStatusAuditDetail(*st));
    WriteNetworkResourcesJSON(w, 200, *st);
  }

  // Makes no test of the caller itself; it depends on the route table having done so before the
  // request arrives.
  void Item(ResponseWriter& w, Request& r) const {
    if (!o_.store) return Unavailable(w);
    auto gid = NetworkResourcesGatewayItemPathID(r.path);
    if (!gid) return SendCodedError(w, 400, "router gateway id is required", "ROUTER_GATEWAY_ID_REQUIRED");
    if (r.method == "GET") {
      auto g = o_.store->GetRouterGateway(*gid);
      if (!g) return StoreError(w, g.error());
      if (!*g) return SendCodedError(w, 404, "router gateway not found", "ROUTER_GATEWAY_NOT_FOUND");
      return WriteNetworkResourcesJSON(w, 200, types::RouterGatewayResponse{**g});
    }
    if (r.method == "PUT" || r.method == "PATCH") {
      types::RouterGatewayUpdateRequest body;
      if (!DecodeNetworkResourcesJSON(w, r, body)) return;
      // Only the name is passed on, so this route can change nothing else about a gateway.
      auto g = o_.store->UpdateRouterGateway(*gid, body.name);
      if (!g) return StoreError(w, g.error());
      Event("network_gateway.updated", "info", Identity(r), g->id, NetworkGatewayAuditDetail(*g));
      return WriteNetworkResourcesJSON(w, 200, types::RouterGatewayResponse{*g});
    }
    if (r.method == "DELETE") {
      auto removed = o_.store->DeleteRouterGateway(*gid);
      if (!removed) return StoreError(w, removed.error());
      if (!*removed) return SendCodedError(w, 404, "router gateway not found", "ROUTER_GATEWAY_NOT_FOUND");
      Event("network_gateway.deleted", "warning", Identity(r), *gid, "router gateway disconnected");
      return WriteNetworkResourcesJSON(w, 200, OK{});
    }
    WriteMethodNotAllowed(w, "GET, PUT, PATCH, DELETE");
  }

 private:
  // kAllowed leaves the answer to the caller, kAnswered means a refusal has been sent, and
  // kOperator means nothing was written and the operator guard must decide.
  enum class ReadAuth { kAllowed, kAnswered, kOperator };

  // An unset guard refuses the request instead of letting it through. With a guard set, next runs
  // only if the guard calls it.
  static void Guarded(const OperatorGuard& guard, ResponseWriter& w, Request& r, const core::http::Handler& next) {
    if (!guard) return SendCodedError(w, 401, "unauthorized", "UNAUTHORIZED");
    guard(w, r, next);
  }

  // A gateway token decides the read itself; anything else is left to the
  // operator path.
  ReadAuth AuthorizeExitRead(ResponseWriter& w, const Request& r, const std::string& gid) const {
    std::string secret = RouterGatewayBearerSecret(r);
    if (secret.empty()) return ReadAuth::kOperator;
    auto forbidden = [&] {
      SendCodedError(w, 403, "router gateway token scope is invalid", "ROUTER_GATEWAY_SCOPE_FORBIDDEN");
      return ReadAuth::kAnswered;
    };
    // The outer optional is empty when the store failed, and the inner one when no token matched.
    // Callers must test the outer one first.
    auto check = [&](std::string_view scope) -> std::optional<std::optional<types::APIToken>> {
      auto t = o_.store->ValidateGatewayToken(secret, scope);
      if (!t) return std::nullopt;
      // An empty inner optional still fills the outer one, so "no such token" is not mistaken for
      // a store failure.
      return *t;
    };
    auto bound = [&](const types::APIToken& t) { return types::RouterGatewayIDFromTokenName(t.name) == gid; };
    auto store_down = [&] {
      if (logger() != nullptr) logger()->Warn("router_gateway_auth_store_error", {});
      Unavailable(w);
      return ReadAuth::kAnswered;
    };
    // The scopes are tried in order of preference. A token with exit:read is settled here: it
    // reads its own gateway and is refused for another, with no fall back to the operator path.
    auto exit = check(types::kGatewayScopeExitRead);
    if (!exit) return store_down();
    if (*exit) return bound(**exit) ? ReadAuth::kAllowed : forbidden();
    auto policy = check(types::kGatewayScopePolicyRead);
    if (!policy) return store_down();
    if (*policy) {
      // The binding is tested before the scope is added, so a token of another gateway is refused
      // without being changed.
      if (!bound(**policy)) return forbidden();
      // A policy token of this gateway gains exit:read on its first exit read. If the store cannot
      // add the scope, the read is refused with 403.
      return o_.store->AddGatewayTokenExitReadScope(**policy) ? ReadAuth::kAllowed : forbidden();
    }
    // A token known under one of these scopes is a gateway's, so it is refused here and not
    // offered to the operator guard. A bearer matching none of the four scopes may be an
    // operator's, at the cost of four lookups.
    for (std::string_view scope : {types::kGatewayScopeInventoryWrite, types::kGatewayScopeStatusWrite}) {
      auto other = check(scope);
      if (!other) return store_down();
      if (*other) return forbidden();
    }
    return ReadAuth::kOperator;
  }

  // Not changed after construction, and the handlers are const, so requests can share it without a
  // lock here.
  HandlerOptions o_;
};

// A failure inside a handler is answered, never passed to the server.
template <void (API::*M)(ResponseWriter&, Request&) const>
core::http::Handler Route(const std::shared_ptr<const API>& api) {
  // The handler holds a share of the API object, which keeps the object alive while any handler or
  // copy of one exists, also for the "this" captured in ExitAccess.
  return [api](ResponseWriter& w, Request& r) {
    try {
      ((*api).*M)(w, r);
    } catch (...) {
      // Only the path is logged. The exception's text is left out of both the log and the answer.
      if (api->logger() != nullptr) api->logger()->Error("router_gateway_handler_failed", {{"path", r.path}});
      SendCodedError(w, 500, "internal server error", "INTERNAL_ERROR");
    }
  };
}

}  // namespace

// Makes one API object for the whole set of handlers, so they share the store, the guards and the
// random source.
Handlers NewHandlers(HandlerOptions options) {
  auto api = std::make_shared<const API>(std::move(options));
  Handlers h;
  h.Pairings = Route<&API::Pairings>(api);
  h.PairingItem = Route<&API::PairingItem>(api);
  h.Report = Route<&API::Report>(api);
  h.Policy = Route<&API::Policy>(api);
  h.Status = Route<&API::Status>(api);
  h.Item = Route<&API::Item>(api);
  h.ExitAccess = Route<&API::ExitAccess>(api);
  h.ExitStatus = Route<&API::ExitStatus>(api);
  h.Overview = Route<&API::Overview>(api);
  h.Resources = Route<&API::Resources>(api);
  h.ResourceItem = Route<&API::ResourceItem>(api);
  return h;
}

}  // namespace velnor::gateways
