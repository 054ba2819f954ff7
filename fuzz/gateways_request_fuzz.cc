// What routers and operators send to the site-gateway routes, cut from the
// fuzz data at NUL bytes: a pairing code, a network prefix and addresses
// for the contract rules, then a method, a path, an Authorization value and
// a body for the handlers (pairing, inventory, policy, LAN resources, exit
// access and exit status) over a store that accepts everything after the
// request rules. Checks that
// no answer is a 5xx.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_http.h"
#include "gateways/handlers.h"
#include "types/lan_policy.h"
#include "types/router_exit_rules.h"
#include "types/site_gateway_rules.h"

namespace {

using namespace velnor;
using types::SiteGatewayResult;

// Stands in for the gateway store behind the handlers. It has no fields, so nothing one request
// sends is kept here for the next: answers are fixed or computed from the arguments alone. Where a
// request rule applies, its refusal is returned as the error, so the handlers see both outcomes.
class AcceptingStore : public gateways::Store {
 public:
  SiteGatewayResult<types::RouterGatewayPairing> ApproveRouterGatewayPairing(
      std::string_view, const types::RouterGatewayPairingClaim& c) override {
    types::RouterGatewayPairing p;
    p.pairing_id = c.pairing_id;
    return p;
  }
  // Any id is found and the secret is not compared. The id is echoed so that the pairing matches
  // the one asked for.
  SiteGatewayResult<types::RouterGatewayPairing> GetRouterGatewayPairingForSecret(std::string_view id,
                                                                                  std::string_view) override {
    types::RouterGatewayPairing p;
    p.pairing_id = std::string(id);
    return p;
  }
  SiteGatewayResult<std::pair<types::RouterGatewayPairing, types::APIToken>> ClaimRouterGatewayPairingCredential(
      std::string_view, std::string_view, std::string_view, std::string_view) override {
    return std::make_pair(types::RouterGatewayPairing{}, types::APIToken{});
  }
  // The length of the id picks the answer, so the input can reach both cases: "gw1" has three
  // characters and gives true, "gw" and the empty id give false.
  bool ActiveRouterGatewayCredentialExists(std::string_view gid) override { return gid.size() % 2 == 1; }
  SiteGatewayResult<std::optional<types::RouterGateway>> GetRouterGateway(std::string_view) override {
    return std::optional(types::RouterGateway{});
  }
  SiteGatewayResult<types::RouterGateway> UpdateRouterGateway(std::string_view, std::string_view) override {
    return types::RouterGateway{};
  }
  SiteGatewayResult<bool> DeleteRouterGateway(std::string_view id) override { return !id.empty(); }
  // The networks must be normalised first because the devices are checked against the result, and
  // nets may be dereferenced only after the error return. The normalised devices are dropped; the
  // call is there to run the rule on fuzzed input.
  SiteGatewayResult<types::RouterGateway> UpsertRouterGatewayInventory(
      const types::RouterGatewayInventoryReport& r) override {
    auto nets = types::NormalizeGatewayNetworks(r.router_gateway_id, r.networks, Time());
    if (!nets) return std::unexpected(nets.error());
    types::NormalizeGatewayDevices(r.router_gateway_id, r.devices, *nets);
    return types::RouterGateway{};
  }
  SiteGatewayResult<std::optional<types::RouterGatewayPolicyAnswer>> RouterGatewayPolicy(std::string_view) override {
    return std::optional(
        types::RouterGatewayPolicyAnswer{std::make_shared<const types::RouterGatewayPolicyResponse>(), nullptr, {}});
  }
  SiteGatewayResult<types::RouterGatewayPolicyStatus> UpdateRouterGatewayPolicyStatus(
      std::string_view, const types::RouterGatewayStatusReport& r) override {
    auto st = types::NormalizePolicyApplyStatus(r.status);
    if (!st) return std::unexpected(st.error());
    return types::RouterGatewayPolicyStatus{};
  }
  SiteGatewayResult<types::LANResourcesOverview> SiteGatewayOverview(bool) override {
    return types::EmptyLANResourcesOverview(Time(), {});
  }
  // The request checks that need no document: the address against a
  // network of the request's own gateway text, protocol and ports.
  SiteGatewayResult<types::LANResourceSummary> UpsertLANResource(std::string_view,
                                                                 const types::LANResourceRequest& r) override {
    // The gateway id doubles as the network here, so the input controls both sides of the address
    // check. The first rule that fails decides the refusal: address, then ports, then protocol.
    auto address = types::ValidateLANResourceAddress(r.target_address, r.router_gateway_id);
    if (!address) return std::unexpected(address.error());
    if (!types::NormalizeLANResourcePorts(r.ports)) return types::Refuse(400, "INVALID_PORT", "port");
    // This normaliser reports a refusal as an empty string, not as an error.
    if (types::NormalizeLANResourceProtocol(r.protocol).empty()) return types::Refuse(400, "PROTOCOL_REQUIRED", "p");
    types::LANResourceSummary out;
    out.address = *address;
    return out;
  }
  SiteGatewayResult<std::optional<types::LANResourceSummary>> GetLANResource(std::string_view) override {
    return std::optional(types::LANResourceSummary{});
  }
  SiteGatewayResult<bool> DeleteLANResource(std::string_view id) override { return !id.empty(); }
  SiteGatewayResult<std::optional<types::RouterExitAccessResponse>> RouterExitAccess(std::string_view) override {
    return std::optional(types::RouterExitAccessResponse{});
  }
  SiteGatewayResult<types::RouterExitAccessResponse> UpdateRouterExitAccess(
      std::string_view, const types::RouterExitAccessUpdateRequest& r) override {
    if (types::NormalizeRouterExitFailBehavior(r.fail_behavior).empty()) {
      return types::Refuse(400, "INVALID_ROUTER_EXIT_FAIL_BEHAVIOR", "fail");
    }
    types::RouterExitAccessResponse d;
    d.default_exit_pool_id = types::NormalizeRouterExitPoolID(r.default_exit_pool_id);
    d.default_exit_peer_id = r.default_exit_peer_id;
    // Hashed last, since the hash is taken over d and the pool and peer ids must already be in it.
    d.policy_hash = types::HashRouterExitAccessV1(d);
    return d;
  }
  SiteGatewayResult<types::RouterExitPolicyStatus> UpdateRouterExitStatus(
      std::string_view, const types::RouterExitStatusReport& r) override {
    types::RouterExitPolicyStatus st;
    st.status = types::NormalizeRouterExitStatus(r.status);
    st.mode = types::NormalizeRouterExitMode(r.mode);
    st.readiness_state = types::NormalizeRouterExitReadiness(r.readiness_state);
    st.rejections = types::NormalizeRouterExitRejections(r.rejections);
    st.events = types::NormalizeRouterExitEvents(r.events);
    types::RouterExitAccessResponse d;
    // One default peer, so the status is worked out against an access document whose exit list is
    // not empty.
    d.exits = std::vector<types::RouterExitPeer>{types::RouterExitPeer{}};
    return types::RouterExitPolicyStatusForAccess(st, d);
  }
  bool AddGatewayTokenExitReadScope(const types::APIToken&) override { return true; }
  Result<std::optional<types::APIToken>> ValidateGatewayToken(std::string_view secret, std::string_view) override {
    types::APIToken t;
    // Every secret yields a token, and the first half of the secret becomes the end of its name:
    // "abcdef" gives "site-gateway:abc", an empty secret just the prefix. The input can thus
    // choose which gateway the token names.
    t.name = "site-gateway:" + std::string(secret.substr(0, secret.size() / 2));
    return std::optional(t);
  }
  void AddEvent(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Short input still gives seven fields, the missing ones empty, so p[0] to p[6] can be indexed.
  // The body comes last and may itself hold NUL bytes.
  std::vector<std::string> p = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 7);
  if (auto claim = types::DecodeRouterGatewayPairingCode(p[0])) types::RouterGatewayIDForClaim(*claim);
  types::NormalizeRouterGatewaySetupID(p[0]);
  (void)types::ValidateRouterGatewayNetworkCIDR(p[1]);
  types::NormalizePrivateNonMeshAddresses({p[1], p[2]});

  // Built on the first input and reused for the later ones, which saves the set-up cost on each
  // run.
  static gateways::Handlers h = [] {
    gateways::HandlerOptions o;
    o.store = std::make_shared<AcceptingStore>();
    // A fixed string in place of random bytes, so that the same input gives the same values when
    // it is replayed.
    o.random = [](size_t n) -> Result<std::string> { return std::string(n, 'x'); };
    // Both operator checks call next directly, so operator routes are reached without a
    // credential.
    o.operator_read = o.operator_write = [](core::http::ResponseWriter& w, core::http::Request& r,
                                            const core::http::Handler& next) { next(w, r); };
    return gateways::NewHandlers(std::move(o));
  }();
  core::http::Request r;
  r.method = p[3];
  r.path = "/v1/network-resources/" + p[4];
  // An empty field leaves the header out altogether.
  if (!p[5].empty()) r.header.Set("Authorization", p[5]);
  r.body = std::make_shared<fuzz::StringBody>(p[6]);
  fuzz::StatusRecorder w;
  // Order matters: exact paths and prefixes come before the suffix tests, so "resources/a/status"
  // goes to ResourceItem, while "gateways/a/status" falls through to Status. "/exit-status" does
  // not end in "/status", so those two cannot be confused. Whatever is left goes to Item.
  if (r.path == "/v1/network-resources/gateway-pairings") h.Pairings(w, r);
  else if (r.path.starts_with("/v1/network-resources/gateway-pairings/")) h.PairingItem(w, r);
  else if (r.path == "/v1/network-resources/gateways/report") h.Report(w, r);
  else if (r.path == "/v1/network-resources/") h.Overview(w, r);
  else if (r.path == "/v1/network-resources/resources") h.Resources(w, r);
  else if (r.path.starts_with("/v1/network-resources/resources/")) h.ResourceItem(w, r);
  else if (r.path.ends_with("/exit-access")) h.ExitAccess(w, r);
  else if (r.path.ends_with("/exit-status")) h.ExitStatus(w, r);
  else if (r.path.ends_with("/policy")) h.Policy(w, r);
  else if (r.path.ends_with("/status")) h.Status(w, r);
  else h.Item(w, r);
  // The recorder keeps the first status written, and a handler that wrote nothing leaves 0, which
  // passes. Refusals with 400 pass as well.
  if (w.code >= 500) std::abort();
  return 0;
}
