// The router gateway handlers over a recording store: the order of checks
// (method, path, body, ids, authentication), the gateway token rules, the
// answers' shapes and the events.
#include "gateways/handlers.h"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "core/http_json.h"
#include "core/http_testing.h"

namespace velnor::gateways {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;
using types::Refuse;

// A store with canned answers: "gw-1", "lanres-1" and "pairing-secret" are the values it knows,
// and most other input is echoed or reported as not found. It records approvals, credentials,
// events and upgraded tokens, so tests can see what a handler passed on and whether it got as far
// as the store.
class FakeStore : public Store {
 public:
  SiteGatewayResult<types::RouterGatewayPairing> ApproveRouterGatewayPairing(
      std::string_view actor, const types::RouterGatewayPairingClaim& claim) override {
    // Counted so that PairingApproval can show that a 409 comes before any approval.
    approvals++;
    types::RouterGatewayPairing p;
    p.pairing_id = claim.pairing_id;
    p.router_gateway_id = types::RouterGatewayIDForClaim(claim);
    p.linked_peer_id = claim.linked_peer_id;
    // The hash and the creator are filled in on purpose: PairingApproval then checks that neither
    // appears in the answer.
    p.pairing_secret_hash = "sha256:x";
    p.created_by = std::string(actor);
    return p;
  }
  SiteGatewayResult<types::RouterGatewayPairing> GetRouterGatewayPairingForSecret(std::string_view id,
                                                                                  std::string_view secret) override {
    // A refusal with its own status and code, which the handler is expected to pass to the client
    // unchanged.
    if (secret != "pairing-secret") return Refuse(403, "PAIRING_SECRET_FORBIDDEN", "pairing secret is invalid");
    types::RouterGatewayPairing p;
    p.pairing_id = std::string(id);
    p.status = "approved";
    return p;
  }
  // Accepts any secret and always answers for gw-1. The credential and actor are kept, because the
  // handler makes both itself and the test compares them.
  SiteGatewayResult<std::pair<types::RouterGatewayPairing, types::APIToken>> ClaimRouterGatewayPairingCredential(
      std::string_view id, std::string_view, std::string_view credential, std::string_view actor) override {
    last_credential = std::string(credential);
    last_actor = std::string(actor);
    types::RouterGatewayPairing p;
    p.pairing_id = std::string(id);
    p.router_gateway_id = "gw-1";
    p.linked_peer_id = "node-1";
    p.status = "claimed";
    types::APIToken t;
    t.id = "apitoken-9";
    t.name = "site-gateway:gw-1";
    return std::make_pair(p, t);
  }
  // One gateway at a time can have a live credential. The name starts out empty, so by default no
  // real id matches.
  bool ActiveRouterGatewayCredentialExists(std::string_view gid) override { return gid == live_gateway; }
  SiteGatewayResult<std::optional<types::RouterGateway>> GetRouterGateway(std::string_view id) override {
    // An unknown id is a success with an empty optional, not an error; this is what the handlers
    // turn into 404.
    if (id != "gw-1") return std::optional<types::RouterGateway>();
    types::RouterGateway g;
    g.id = "gw-1";
    return std::optional(g);
  }
  SiteGatewayResult<types::RouterGateway> UpdateRouterGateway(std::string_view id, std::string_view name) override {
    types::RouterGateway g;
    g.id = std::string(id);
    g.name = std::string(name);
    return g;
  }
  SiteGatewayResult<bool> DeleteRouterGateway(std::string_view id) override { return id == "gw-1"; }
  SiteGatewayResult<types::RouterGateway> UpsertRouterGatewayInventory(
      const types::RouterGatewayInventoryReport& r) override {
    types::RouterGateway g;
    // The id comes straight from the report, so the event shows which id the handler passed on.
    g.id = r.router_gateway_id;
    return g;
  }
  SiteGatewayResult<std::optional<types::RouterGatewayPolicyAnswer>> RouterGatewayPolicy(
      std::string_view id) override {
    if (id != "gw-1") return std::optional<types::RouterGatewayPolicyAnswer>();
    auto p = std::make_shared<types::RouterGatewayPolicyResponse>();
    p->router_gateway_id = "gw-1";
    // Only the response pointer is filled in, which is enough for EncodeJSON to produce a body.
    return std::optional(types::RouterGatewayPolicyAnswer{p, nullptr, {}});
  }
  SiteGatewayResult<types::RouterGatewayPolicyStatus> UpdateRouterGatewayPolicyStatus(
      std::string_view id, const types::RouterGatewayStatusReport& r) override {
    types::RouterGatewayPolicyStatus s;
    s.router_gateway_id = std::string(id);
    s.status = r.status;
    return s;
  }
  // Ignores the flag and holds no resources, hence the "[]" that LANResourceRoutes expects from
  // the list.
  SiteGatewayResult<types::LANResourcesOverview> SiteGatewayOverview(bool) override {
    return types::EmptyLANResourcesOverview(Time(), {});
  }
  SiteGatewayResult<types::LANResourceSummary> UpsertLANResource(std::string_view id,
                                                                 const types::LANResourceRequest&) override {
    types::LANResourceSummary r;
    // An empty id stands for a new resource and gets "lanres-1"; a given id is kept. This mirrors
    // how the create and update routes call it.
    r.id = id.empty() ? "lanres-1" : std::string(id);
    return r;
  }
  // Finds nothing, whatever the id, so a GET of a single resource gives 404 even right after a
  // create.
  SiteGatewayResult<std::optional<types::LANResourceSummary>> GetLANResource(std::string_view) override {
    return std::optional<types::LANResourceSummary>();
  }
  SiteGatewayResult<bool> DeleteLANResource(std::string_view id) override { return id == "lanres-1"; }
  SiteGatewayResult<std::optional<types::RouterExitAccessResponse>> RouterExitAccess(std::string_view id) override {
    if (id != "gw-1") return std::optional<types::RouterExitAccessResponse>();
    types::RouterExitAccessResponse d;
    d.router_gateway_id = "gw-1";
    return std::optional(d);
  }
  SiteGatewayResult<types::RouterExitAccessResponse> UpdateRouterExitAccess(
      std::string_view id, const types::RouterExitAccessUpdateRequest& req) override {
    types::RouterExitAccessResponse d;
    d.router_gateway_id = std::string(id);
    d.enabled = req.enabled;
    // A fixed version: the fake keeps no state between updates.
    d.policy_version = 2;
    return d;
  }
  SiteGatewayResult<types::RouterExitPolicyStatus> UpdateRouterExitStatus(
      std::string_view id, const types::RouterExitStatusReport& r) override {
    types::RouterExitPolicyStatus s;
    s.router_gateway_id = std::string(id);
    s.status = r.status;
    return s;
  }
  bool AddGatewayTokenExitReadScope(const types::APIToken& token) override {
    // The id is recorded so that a test can tell which token was given the new scope. The token in
    // the map is not changed.
    upgraded.push_back(token.id);
    return true;
  }
  // The secret "down" plays a store that cannot be read. Otherwise only the first scope of a token
  // is compared, and an unknown secret and a wrong scope both give an empty optional, as the
  // handlers expect.
  Result<std::optional<types::APIToken>> ValidateGatewayToken(std::string_view secret,
                                                              std::string_view scope) override {
    if (secret == "down") return Fail("database is gone");
    auto it = tokens.find(std::string(secret));
    if (it == tokens.end() || it->second.scopes.empty() || it->second.scopes[0] != scope) {
      return std::optional<types::APIToken>();
    }
    return std::optional(it->second);
  }
  void AddEvent(std::string_view type, std::string_view, std::string_view actor, std::string_view resource,
                std::string_view) override {
    // An event is kept as "type actor resource"; severity and detail are dropped, so the tests do
    // not depend on them.
    events.push_back(std::string(type) + " " + std::string(actor) + " " + std::string(resource));
  }

  // Keyed by the bearer secret, while the id inside each token is what shows up in events.
  std::map<std::string, types::APIToken> tokens;
  std::string live_gateway, last_credential, last_actor;
  std::vector<std::string> events, upgraded;
  int approvals = 0;
};

// Gives the token exactly one scope, which matches the fake's test of the first scope only.
types::APIToken Token(std::string id, std::string name, std::string scope) {
  types::APIToken t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.scopes = std::vector<std::string>{std::move(scope)};
  return t;
}

// Builds the handlers anew for each test over one fake store. The lambdas capture the fixture, so
// a test can change its flags or the store's tokens after the handlers exist.
class GatewayHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tokens cover the cases of the binding rule: the prefixes "site-gateway:" and
    // "router-gateway:" both lead to gw-1, and "ops" leads to no gateway.
    store_->tokens["policy-1"] = Token("apitoken-1", "site-gateway:gw-1", "mesh:gateway:policy:read");
    store_->tokens["policy-unbound"] = Token("apitoken-2", "ops", "mesh:gateway:policy:read");
    store_->tokens["status-1"] = Token("apitoken-3", "router-gateway:gw-1", "mesh:gateway:status:write");
    store_->tokens["inventory-1"] = Token("apitoken-4", "site-gateway:gw-1", "mesh:gateway:inventory:write");
    HandlerOptions o;
    o.store = store_;
    o.acting_identity = [](const core::http::Request&) { return std::string("alice"); };
    // Bytes of 0x01 make the credential predictable. The flag is read on each call, so a test can
    // switch to failure halfway.
    o.random = [this](size_t n) -> Result<std::string> {
      if (fail_random_) return Fail("no entropy");
      return std::string(n, '\x01');
    };
    // Stands in for the operator guard. Its refusal has the code "OPERATOR", which the handlers
    // themselves never send, so a test can tell that the guard was reached and that it refused.
    o.operator_read = [this](core::http::ResponseWriter& w, core::http::Request& r, const core::http::Handler& next) {
      if (r.header.Get("Authorization") != "Bearer operator") {
        return core::httpjson::SendCodedError(w, 401, "unauthorized", "OPERATOR");
      }
      operator_reads_++;
      next(w, r);
    };
    // A copy that shares the same counter, so writes are counted in operator_reads_ as well.
    o.operator_write = o.operator_read;
    h_ = NewHandlers(std::move(o));
  }
  // The bearer is the whole header value, scheme included, which lets tests send odd forms. An
  // empty one sends no Authorization header at all.
  ResponseRecorder Do(const core::http::Handler& h, std::string method, std::string target, std::string body = "",
                      std::string bearer = "") {
    auto r = NewRequest(method, target, std::move(body));
    if (!bearer.empty()) r.header.Set("Authorization", bearer);
    ResponseRecorder w;
    h(w, r);
    return w;
  }
  // Gives "" for a body that is not an object or has no "code", so a successful answer can be
  // compared with "" in the tables.
  static std::string Code(const ResponseRecorder& w) {
    auto v = json::Parse(w.body);
    if (!v || !v->is_object() || !v->as_object().contains("code")) return "";
    return std::string(v->as_object().at("code").as_string());
  }

  // The handlers share this very object, so tokens added and events recorded during a test are
  // seen on both sides.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  Handlers h_;
  bool fail_random_ = false;
  int operator_reads_ = 0;
};

// Goes through who may read exit access, then the methods, and last the operator's writes. The
// refusal codes show whether the gateway rules or the operator guard decided.
TEST_F(GatewayHandlersTest, ExitAccessReadAuthorisation) {
  // An exit:read token bound to gw-2: the right scope for the wrong gateway, which must end in 403
  // and not reach the operator guard.
  store_->tokens["exit-other"] = Token("apitoken-5", "site-gateway:gw-2", "mesh:gateway:exit:read");
  const std::string path = "/v1/network-resources/gateways/gw-1/exit-access";
  struct Case {
    const char* name;
    std::string target, bearer;
    int status;
    std::string code;
  } cases[] = {
      {"exit token of another gateway", path, "Bearer exit-other", 403, "ROUTER_GATEWAY_SCOPE_FORBIDDEN"},
      {"policy token upgraded", path, "Bearer policy-1", 200, ""},
      {"policy token unbound", path, "Bearer policy-unbound", 403, "ROUTER_GATEWAY_SCOPE_FORBIDDEN"},
      {"status token", path, "Bearer status-1", 403, "ROUTER_GATEWAY_SCOPE_FORBIDDEN"},
      {"store down", path, "Bearer down", 503, "STORE_UNAVAILABLE"},
      {"operator", path, "Bearer operator", 200, ""},
      {"operator, no gateway", "/v1/network-resources/gateways/gw-9/exit-access", "Bearer operator", 404,
       "ROUTER_GATEWAY_NOT_FOUND"},
      {"nobody", path, "", 401, "OPERATOR"},
      {"extra segment", "/v1/network-resources/gateways/gw-1/x/exit-access", "Bearer operator", 400,
       "ROUTER_GATEWAY_ID_REQUIRED"},
  };
  for (const auto& c : cases) {
    auto w = Do(h_.ExitAccess, "GET", c.target, "", c.bearer);
    EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.name;
  }
  // Only the bound policy token was upgraded. The unbound one has the same scope but was refused
  // before the upgrade.
  EXPECT_EQ(store_->upgraded, std::vector<std::string>{"apitoken-1"});
  // The two are the operator on gw-1 and on gw-9. The extra segment was refused before the guard,
  // and the request without a bearer was turned away before the count. This must stay ahead of the
  // writes below, which raise the same counter.
  EXPECT_EQ(operator_reads_, 2);
  // Methods are compared exactly, so "get" in lower case is refused like DELETE, and HEAD is not
  // taken for GET.
  for (const char* m : {"DELETE", "HEAD", "get"}) {
    auto w = Do(h_.ExitAccess, m, path, "", "Bearer operator");
    EXPECT_EQ(w.code, 405) << m;
    EXPECT_EQ(w.sent_header.Get("Allow"), "GET, PUT, PATCH") << m;
  }
  // The operator is accepted first, and then the unknown field "x" makes the body invalid.
  EXPECT_EQ(Code(Do(h_.ExitAccess, "PUT", path, R"({"enabled":true,"x":1})", "Bearer operator")), "INVALID_JSON");
  auto patch = Do(h_.ExitAccess, "PATCH", path, R"({"fail_behavior":"fallback_wan"})", "Bearer operator");
  EXPECT_EQ(patch.code, 200) << patch.body;
  EXPECT_EQ(store_->events.back(), "network_gateway.exit_access_updated alice gw-1");
  // The body would decode, but with no bearer the guard answers before it is read.
  EXPECT_EQ(Code(Do(h_.ExitAccess, "PUT", path, "{}")), "OPERATOR");
}

// Each request gets one step further than the last: malformed body, foreign id, no bearer, wrong
// scope, success. The first two carry no bearer, so their codes prove that the body is tested
// first.
TEST_F(GatewayHandlersTest, ExitStatusChecksBodyBeforeCaller) {
  const std::string path = "/v1/network-resources/gateways/gw-1/exit-status";
  EXPECT_EQ(Code(Do(h_.ExitStatus, "POST", path, "not json")), "INVALID_JSON");
  EXPECT_EQ(Code(Do(h_.ExitStatus, "POST", path, R"({"router_gateway_id":"gw-2"})")), "ROUTER_GATEWAY_ID_MISMATCH");
  // Leaving out the gateway id is allowed, so this request gets past the body and stops at the
  // missing bearer.
  EXPECT_EQ(Code(Do(h_.ExitStatus, "POST", path, R"({"status":"active"})")), "ROUTER_GATEWAY_AUTH_REQUIRED");
  EXPECT_EQ(Code(Do(h_.ExitStatus, "POST", path, R"({"status":"active"})", "Bearer policy-1")),
            "ROUTER_GATEWAY_SCOPE_FORBIDDEN");
  auto ok = Do(h_.ExitStatus, "POST", path, R"({"status":"active"})", "Bearer status-1");
  EXPECT_EQ(ok.code, 200) << ok.body;
  // The event names the token's id, apitoken-3, and not the secret "status-1" that was sent.
  EXPECT_EQ(store_->events.back(), "network_gateway.exit_status_reported api_token:apitoken-3 gw-1");
  EXPECT_EQ(Do(h_.ExitStatus, "GET", path).sent_header.Get("Allow"), "POST");
}

// Covers the list, create and item routes for LAN resources, then what remains of them without a
// store.
TEST_F(GatewayHandlersTest, LANResourceRoutes) {
  EXPECT_EQ(Do(h_.Resources, "GET", "/v1/network-resources/resources").body, "[]\n");
  auto created = Do(h_.Resources, "POST", "/v1/network-resources/resources", R"({"name":"nas"})");
  EXPECT_EQ(created.code, 201) << created.body;
  EXPECT_EQ(store_->events.back(), "network_resource.created alice lanres-1");
  // The misspelt "nam" must be refused; ignoring unknown fields would create a resource without
  // its name.
  EXPECT_EQ(Code(Do(h_.Resources, "POST", "/v1/network-resources/resources", R"({"nam":"x"})")), "INVALID_JSON");
  EXPECT_EQ(Do(h_.Resources, "PUT", "/v1/network-resources/resources").sent_header.Get("Allow"), "GET, POST");
  // An empty id and an id with a further segment are both refused as missing, so a DELETE cannot
  // act on part of a path.
  for (const char* target : {"/v1/network-resources/resources/", "/v1/network-resources/resources/a/b"}) {
    EXPECT_EQ(Code(Do(h_.ResourceItem, "DELETE", target)), "LAN_RESOURCE_ID_REQUIRED") << target;
  }
  // The trailing slash is deliberate: the item path must still give "lanres-1", as the event below
  // shows.
  const std::string item = "/v1/network-resources/resources/lanres-1/";
  EXPECT_EQ(Do(h_.ResourceItem, "DELETE", item).body, "{\"ok\":true}\n");
  EXPECT_EQ(store_->events.back(), "network_resource.deleted alice lanres-1");
  EXPECT_EQ(Code(Do(h_.ResourceItem, "GET", item)), "LAN_RESOURCE_NOT_FOUND");
  EXPECT_EQ(Do(h_.ResourceItem, "POST", item).sent_header.Get("Allow"), "GET, PUT, PATCH, DELETE");
  EXPECT_EQ(Do(h_.Overview, "POST", "/v1/network-resources").sent_header.Get("Allow"), "GET");
  // Default options have no store. The overview still answers 200 with an empty body marked
  // "disabled", while the list answers 503.
  auto none = NewHandlers(HandlerOptions{});
  auto o = Do(none.Overview, "GET", "/v1/network-resources");
  EXPECT_EQ(o.code, 200);
  EXPECT_NE(o.body.find(R"("runtime_state":"disabled","ingress_peer_private_target_policy":"peer_host_inventory_only","resources":[],"router_candidates":[])"), std::string::npos) << o.body;
  EXPECT_EQ(Code(Do(none.Resources, "GET", "/v1/network-resources/resources")), "STORE_UNAVAILABLE");
}

// Takes the policy route through the outcomes of Authenticate. Several cases share the status 403
// and differ only in their code, so both are compared.
TEST_F(GatewayHandlersTest, GatewayAuthentication) {
  const std::string path = "/v1/network-resources/gateways/gw-1/policy";
  struct Case {
    const char* name;
    std::string target, bearer;
    int status;
    std::string code;
  } cases[] = {
      {"valid", path, "Bearer policy-1", 200, ""},
      {"scheme in lower case", path, "bearer policy-1", 200, ""},
      {"scopes:secret entry", path, "Bearer mesh+x:policy-1", 200, ""},
      {"no bearer", path, "", 401, "ROUTER_GATEWAY_AUTH_REQUIRED"},
      {"scheme alone", path, "Bearer", 401, "ROUTER_GATEWAY_AUTH_REQUIRED"},
      {"unknown secret", path, "Bearer nope", 403, "ROUTER_GATEWAY_SCOPE_FORBIDDEN"},
      {"another scope", path, "Bearer status-1", 403, "ROUTER_GATEWAY_SCOPE_FORBIDDEN"},
      {"unbound", path, "Bearer policy-unbound", 403, "ROUTER_GATEWAY_TOKEN_UNBOUND"},
      {"other gateway", "/v1/network-resources/gateways/gw-2/policy", "Bearer policy-1", 403,
       "ROUTER_GATEWAY_TOKEN_MISMATCH"},
      {"store down", path, "Bearer down", 503, "STORE_UNAVAILABLE"},
      {"no id", "/v1/network-resources/gateways//policy", "Bearer policy-1", 400, "ROUTER_GATEWAY_ID_REQUIRED"},
  };
  // In the "scopes:secret entry" case the secret is the part after the colon: "mesh+x:policy-1" is
  // looked up as "policy-1".
  for (const auto& c : cases) {
    auto w = Do(h_.Policy, "GET", c.target, "", c.bearer);
    EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.name;
  }
  // The token is valid, so the 405 shows that the method is refused whoever the caller is.
  auto post = Do(h_.Policy, "POST", path, "", "Bearer policy-1");
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.sent_header.Get("Allow"), "GET");
}

// The same order as for exit status: body, then id, then caller. An unknown field counts as a
// malformed body.
TEST_F(GatewayHandlersTest, StatusChecksBodyBeforeCaller) {
  const std::string path = "/v1/network-resources/gateways/gw-1/status";
  EXPECT_EQ(Code(Do(h_.Status, "POST", path, "{")), "INVALID_JSON");
  EXPECT_EQ(Code(Do(h_.Status, "POST", path, R"({"status":"active","surprise":1})")), "INVALID_JSON");
  // No bearer is sent, yet the answer is about the id, which shows that the comparison comes
  // before the token test.
  EXPECT_EQ(Code(Do(h_.Status, "POST", path, R"({"router_gateway_id":"gw-2"})")), "ROUTER_GATEWAY_ID_MISMATCH");
  EXPECT_EQ(Code(Do(h_.Status, "POST", path, R"({"status":"active"})")), "ROUTER_GATEWAY_AUTH_REQUIRED");
  auto ok = Do(h_.Status, "POST", path, R"({"status":"active"})", "Bearer status-1");
  EXPECT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(store_->events.back(), "network_gateway.status_reported api_token:apitoken-3 gw-1");
  EXPECT_EQ(Do(h_.Status, "GET", path).sent_header.Get("Allow"), "POST");
}

// A report has its gateway id in the body only, so a malformed body must be refused before any
// talk of tokens.
TEST_F(GatewayHandlersTest, ReportDecodesBeforeAuthenticating) {
  const std::string path = "/v1/network-resources/gateways/report";
  EXPECT_EQ(Code(Do(h_.Report, "POST", path, "[")), "INVALID_JSON");
  // The body "{}" is valid JSON and the token is good, but there is no id to bind the token to,
  // hence 400.
  EXPECT_EQ(Code(Do(h_.Report, "POST", path, "{}", "Bearer inventory-1")), "ROUTER_GATEWAY_ID_REQUIRED");
  auto ok = Do(h_.Report, "POST", path, R"({"router_gateway_id":"gw-1"})", "Bearer inventory-1");
  EXPECT_EQ(ok.code, 200) << ok.body;
  // Searching backwards from position 0 can match only at the start, so this tests that the answer
  // begins with the gateway object.
  EXPECT_EQ(ok.body.rfind("{\"gateway\":{", 0), 0u);
  EXPECT_EQ(store_->events.back(), "network_gateway.inventory_reported api_token:apitoken-4 gw-1");
  EXPECT_EQ(Do(h_.Report, "GET", path).sent_header.Get("Allow"), "POST");
}

// Follows a pairing code from refusal to approval, with the live credential of the same gateway in
// between.
TEST_F(GatewayHandlersTest, PairingApproval) {
  const std::string path = "/v1/network-resources/gateway-pairings";
  // The claim names no gateway; its id is derived from the linked peer, so "node-1" becomes
  // "router-node-1", the id used below.
  std::string code = Base64URLEncode(R"({"pairing_id":"p-1","linked_peer_id":"node-1"})");
  EXPECT_EQ(Do(h_.Pairings, "GET", path).sent_header.Get("Allow"), "POST");
  EXPECT_EQ(Code(Do(h_.Pairings, "POST", path, R"({"pairing_code":"x","other":1})")), "INVALID_JSON");
  auto bad = Do(h_.Pairings, "POST", path, R"({"pairing_code":"!!"})");
  EXPECT_EQ(Code(bad), "PAIRING_CODE_INVALID");
  EXPECT_NE(bad.body.find("pairing_code is not valid base64url"), std::string::npos);
  // Gives the claimed gateway a live credential, so the next request must end in 409 and the one
  // with rotate_existing must pass.
  store_->live_gateway = "router-node-1";
  EXPECT_EQ(Code(Do(h_.Pairings, "POST", path, R"({"pairing_code":")" + code + R"("})")),
            "ROUTER_GATEWAY_CREDENTIAL_EXISTS");
  // Still zero: neither the bad code nor the conflict may reach the approval.
  EXPECT_EQ(store_->approvals, 0);
  auto ok = Do(h_.Pairings, "POST", path, R"({"pairing_code":")" + code + R"(","rotate_existing":true})");
  EXPECT_EQ(ok.code, 201) << ok.body;
  // The fake did fill in both fields, so their absence shows that the answer was converted and not
  // copied.
  EXPECT_EQ(ok.body.find("pairing_secret_hash"), std::string::npos);
  EXPECT_EQ(ok.body.find("created_by"), std::string::npos);
  EXPECT_EQ(store_->events.back(), "network_gateway.pairing_approved alice router-node-1");
}

// Covers path, secret and method for a pairing, then a full claim, and last a claim whose random
// source fails.
TEST_F(GatewayHandlersTest, PairingItemAndClaim) {
  const std::string base = "/v1/network-resources/gateway-pairings/";
  // The secret is right, so the 404 can only come from the unknown action "x".
  EXPECT_EQ(Code(Do(h_.PairingItem, "GET", base + "p-1/x", "", "Bearer pairing-secret")),
            "ROUTER_GATEWAY_PAIRING_ENDPOINT_NOT_FOUND");
  EXPECT_EQ(Code(Do(h_.PairingItem, "GET", base + "p-1")), "ROUTER_GATEWAY_PAIRING_AUTH_REQUIRED");
  EXPECT_EQ(Code(Do(h_.PairingItem, "GET", base + "p-1", "", "Bearer wrong")), "PAIRING_SECRET_FORBIDDEN");
  auto put = Do(h_.PairingItem, "PUT", base + "p-1", "", "Bearer pairing-secret");
  EXPECT_EQ(put.code, 405);
  EXPECT_EQ(put.sent_header.Get("Allow"), "GET");
  // The secret "x" is wrong, but the method is refused first: the handler tests only that a secret
  // is present, and the store would judge it.
  EXPECT_EQ(Do(h_.PairingItem, "GET", base + "p-1/claim", "", "Bearer x").sent_header.Get("Allow"), "POST");
  EXPECT_EQ(Do(h_.PairingItem, "GET", base + "p-1", "", "Bearer pairing-secret").code, 200);

  auto claim = Do(h_.PairingItem, "POST", base + "p-1/claim/", "", "Bearer pairing-secret");
  ASSERT_EQ(claim.code, 200) << claim.body;
  // Builds the expected credential: "gw_" and 64 zeros make 67 characters. Each byte 0x01 is
  // written "01", so the second digit of each pair, at positions 4, 6 and so on up to 66, becomes
  // '1'.
  std::string want = "gw_" + std::string(64, '0');
  for (size_t i = 4; i < want.size(); i += 2) want[i] = '1';
  EXPECT_EQ(store_->last_credential, want);
  EXPECT_EQ(store_->last_actor, "router_pairing:p-1");
  auto v = json::Parse(claim.body);
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // The router must receive the very credential that was handed to the store, or it could not use
  // it later.
  EXPECT_EQ(o.at("gateway_credential").as_object().at("token").as_string(), want);
  EXPECT_EQ(o.at("gateway_credential").as_object().at("expires_at").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(o.at("credential_scopes").as_array().size(), 4u);
  EXPECT_EQ(store_->events.back(), "network_gateway.pairing_claimed router_pairing:p-1 gw-1");
  // Set only now, after the successful claim above; the same request then fails before the store
  // is called.
  fail_random_ = true;
  EXPECT_EQ(Code(Do(h_.PairingItem, "POST", base + "p-1/claim", "", "Bearer pairing-secret")),
            "SECRET_GENERATION_FAILED");
}

// Reads, renames and deletes a gateway, with the refusals of each. No bearer is sent, because this
// handler leaves the caller's check to the route table.
TEST_F(GatewayHandlersTest, GatewayItem) {
  const std::string path = "/v1/network-resources/gateways/gw-1";
  EXPECT_EQ(Do(h_.Item, "GET", path).code, 200);
  EXPECT_EQ(Code(Do(h_.Item, "GET", path + "/other")), "ROUTER_GATEWAY_ID_REQUIRED");
  EXPECT_EQ(Code(Do(h_.Item, "GET", "/v1/network-resources/gateways/gw-9")), "ROUTER_GATEWAY_NOT_FOUND");
  // Only known fields are accepted, so a client that tries to change the id gets an error rather
  // than a silent success.
  EXPECT_EQ(Code(Do(h_.Item, "PATCH", path, R"({"name":"x","id":"y"})")), "INVALID_JSON");
  EXPECT_EQ(Do(h_.Item, "PUT", path, R"({"name":"Home"})").code, 200);
  EXPECT_EQ(store_->events.back(), "network_gateway.updated alice gw-1");
  auto del = Do(h_.Item, "DELETE", path);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  EXPECT_EQ(store_->events.back(), "network_gateway.deleted alice gw-1");
  // No gateway was removed, so the answer is 404 and not the {"ok":true} of a real deletion.
  EXPECT_EQ(Code(Do(h_.Item, "DELETE", "/v1/network-resources/gateways/gw-9")), "ROUTER_GATEWAY_NOT_FOUND");
  auto head = Do(h_.Item, "HEAD", path);
  EXPECT_EQ(head.code, 405);
  EXPECT_EQ(head.sent_header.Get("Allow"), "GET, PUT, PATCH, DELETE");
}

// Runs the listed handlers with no store and no fixture. The store is tested before the method and
// the path, so one GET gives 503 even on the routes that accept only POST.
TEST(GatewayHandlersNoStore, EveryRouteIsUnavailable) {
  Handlers h = NewHandlers({});
  for (const auto& handler : {h.Pairings, h.PairingItem, h.Report, h.Policy, h.Status, h.Item}) {
    auto r = NewRequest("GET", "/v1/network-resources/gateways/gw-1/policy");
    ResponseRecorder w;
    handler(w, r);
    EXPECT_EQ(w.code, 503);
    // Read from the headers as they were sent, so it also proves that Retry-After was set before
    // the answer went out.
    EXPECT_EQ(w.sent_header.Get("Retry-After"), "5");
  }
}

}  // namespace
}  // namespace velnor::gateways
