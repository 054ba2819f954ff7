// The family's shared request rules: pairing and gateway paths, the two
// bearer readers, the strict decoder and the error bodies.
#include "gateways/request.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "types/site_gateway.h"

namespace velnor::gateways {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

// Walks accepted and refused shapes through one table, including trailing slashes, a foreign third
// segment and an id made of a space.
TEST(Paths, Pairing) {
  struct Case {
    const char* path;
    const char* id;  // nullptr: no pairing path
    // Not read in rows whose id is nullptr, since the loop moves on before comparing it.
    const char* action;
  } cases[] = {
      {"/v1/network-resources/gateway-pairings/p-1", "p-1", ""},
      {"/v1/network-resources/gateway-pairings/p-1/", "p-1", ""},
      {"/v1/network-resources/gateway-pairings/p-1/claim", "p-1", "claim"},
      {"/v1/network-resources/gateway-pairings/p-1/claim/", "p-1", "claim"},
      {"/v1/network-resources/gateway-pairings/p-1/other", nullptr, ""},
      {"/v1/network-resources/gateway-pairings/p-1/claim/x", nullptr, ""},
      {"/v1/network-resources/gateway-pairings/", nullptr, ""},
      {"/v1/network-resources/gateway-pairings/ /claim", nullptr, ""},
      {"/v1/network-resources/other/p-1", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto p = NetworkResourcesPairingPath(c.path);
    if (c.id == nullptr) {
      EXPECT_FALSE(p) << c.path;
      continue;
    }
    // Must be an ASSERT: the next lines dereference p, which is undefined for an empty optional. A
    // failure here ends the test, so later rows do not run.
    ASSERT_TRUE(p) << c.path;
    EXPECT_EQ(p->pairing_id, c.id) << c.path;
    EXPECT_EQ(p->action, c.action) << c.path;
  }
}

TEST(Paths, Gateway) {
  EXPECT_EQ(NetworkResourcesGatewayPathID("/v1/network-resources/gateways/gw-1/policy", "policy"), "gw-1");
  EXPECT_EQ(NetworkResourcesGatewayPathID("/v1/network-resources/gateways/gw-1/policy/", "policy"), "gw-1");
  // After the prefix is cut, "/policy" trims to "policy", a single segment, so the missing id is
  // noticed by the count.
  EXPECT_FALSE(NetworkResourcesGatewayPathID("/v1/network-resources/gateways//policy", "policy"));
  // Three segments are refused rather than joined into an id "a/b".
  EXPECT_FALSE(NetworkResourcesGatewayPathID("/v1/network-resources/gateways/a/b/policy", "policy"));
  EXPECT_FALSE(NetworkResourcesGatewayPathID("/v1/network-resources/gateways/gw-1/status", "policy"));
  EXPECT_EQ(NetworkResourcesGatewayItemPathID("/v1/network-resources/gateways/gw-1/"), "gw-1");
  // The item reader takes one segment, so routes below a gateway do not match it.
  EXPECT_FALSE(NetworkResourcesGatewayItemPathID("/v1/network-resources/gateways/gw-1/other"));
  EXPECT_FALSE(NetworkResourcesGatewayItemPathID("/v1/network-resources/gateways/"));
}

// Runs each header through both readers. The two columns differ only where text follows a colon:
// the gateway form then starts after the first colon, so later colons stay in the secret.
TEST(Bearer, PairingAndGatewayForms) {
  struct Case {
    const char* header;
    const char* pairing;
    const char* gateway;
  } cases[] = {
      {"Bearer abc", "abc", "abc"},
      {"bearer abc", "abc", "abc"},
      {"BEARER   abc  ", "abc", "abc"},
      {"Bearer", "", ""},
      {"Bearer    ", "", ""},
      {"Basic abc", "", ""},
      {"Bearer mesh:gateway:policy:read:s3cret", "mesh:gateway:policy:read:s3cret", "gateway:policy:read:s3cret"},
      {"Bearer scopes: s3cret", "scopes: s3cret", "s3cret"},
      {"Bearer whole:", "whole:", "whole:"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("GET", "/");
    // The empty row leaves the header unset, which tests a request without Authorization rather
    // than one with a blank value.
    if (*c.header != 0) r.header.Set("Authorization", c.header);
    EXPECT_EQ(RouterGatewayPairingBearerSecret(r), c.pairing) << c.header;
    EXPECT_EQ(RouterGatewayBearerSecret(r), c.gateway) << c.header;
  }
}

// Covers member rules and the size limit. The text around the name takes 11 bytes, so
// kMaxBodyBytes - 12 letters make a body one byte under the limit, and kMaxBodyBytes - 10 make one
// a byte over it.
TEST(Decoder, StrictAndBounded) {
  struct Case {
    const char* name;
    // An owned string, because the two size rows are built by concatenation and a const char* into
    // such a temporary would dangle.
    std::string body;
    bool ok;
  } cases[] = {
      {"declared member", R"({"name":"x"})", true},
      {"name without case", R"({"NAME":"x"})", true},
      {"undeclared member", R"({"name":"x","extra":1})", false},
      {"trailing bytes not read", R"({"name":"x"} garbage)", true},
      {"wrong type", R"({"name":5})", false},
      {"not JSON", "{", false},
      {"just under the limit", R"({"name":")" + std::string(kMaxBodyBytes - 12, 'a') + R"("})", true},
      {"over the limit", R"({"name":")" + std::string(kMaxBodyBytes - 10, 'a') + R"("})", false},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("PUT", "/", c.body);
    // A fresh target for each row, so members decoded from one body cannot carry over into the
    // next.
    types::RouterGatewayUpdateRequest v;
    // Compares success alone; the reason text of a refusal is not pinned.
    EXPECT_EQ(static_cast<bool>(DecodeStrict(r, v)), c.ok) << c.name;
  }
  // Nested records are strict too.
  auto r = NewRequest("POST", "/", R"({"router_gateway_id":"g","networks":[{"cidr":"10.1.0.0/16","bogus":1}]})");
  types::RouterGatewayInventoryReport report;
  EXPECT_FALSE(DecodeStrict(r, report));
  ResponseRecorder w;
  auto bad = NewRequest("POST", "/", "{");
  // The wrapper has already answered when it returns false, so a handler must return without
  // writing again. The checks below read that answer from w.
  EXPECT_FALSE(DecodeNetworkResourcesJSON(w, bad, report));
  EXPECT_EQ(w.code, 400);
  // The whole body is compared, which pins the member order, the same text under "error" and
  // "message", and the closing line feed.
  EXPECT_EQ(w.body, "{\"code\":\"INVALID_JSON\",\"error\":\"invalid json\",\"message\":\"invalid json\"}\n");
}

// Checks the three special answers: the hidden store text, the retry header of a 503 and the Allow
// header of a 405.
TEST(Errors, StoreErrorsHideDatabaseText) {
  ResponseRecorder w;
  // The null logger also exercises the path that skips logging.
  WriteNetworkResourceStoreError(w, {500, "SITE_GATEWAY_ERROR", "sqlite3: disk I/O error"}, nullptr);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body.find("sqlite"), std::string::npos);
  ResponseRecorder u;
  WriteNetworkResourceStoreError(u, {503, "STORE_UNAVAILABLE", "store unavailable"}, nullptr);
  EXPECT_EQ(u.code, 503);
  // Pins the value of kStoreRetryAfterSeconds as header text; changing that constant means
  // changing this line.
  EXPECT_EQ(u.sent_header.Get("Retry-After"), "5");
  ResponseRecorder m;
  // The method list is the caller's and has to arrive in the header unaltered.
  WriteMethodNotAllowed(m, "GET, PUT, PATCH, DELETE");
  EXPECT_EQ(m.code, 405);
  EXPECT_EQ(m.sent_header.Get("Allow"), "GET, PUT, PATCH, DELETE");
}

// Compares complete strings, so the order of the keys, their spelling and the single spaces
// between them are all fixed here. Renaming or moving a key in a detail text breaks this test.
TEST(Details, EventTexts) {
  types::RouterGateway g;
  g.linked_peer_id = "node-1";
  g.status = "active";
  g.network_count = 2;
  g.device_count = 3;
  EXPECT_EQ(NetworkGatewayAuditDetail(g), "peer=node-1 status=active networks=2 devices=3");
  types::RouterGatewayPolicyStatus s;
  s.status = "degraded";
  // Desired and applied differ on purpose: equal numbers would not reveal the two fields being
  // swapped.
  s.desired_policy_version = 4;
  s.applied_policy_version = 3;
  EXPECT_EQ(NetworkGatewayStatusAuditDetail(s), "status=degraded desired_version=4 applied_version=3");
  types::LANResourceSummary r;
  r.router_gateway_id = "gw-1";
  r.address = "192.168.1.10";
  r.protocol = "tcp";
  r.ports = std::vector<std::string>{"443", "80"};
  // network_id and policy_ids were left unset, and their keys still appear with nothing after the
  // equals sign. The ports keep the order they were given in.
  EXPECT_EQ(NetworkResourceAuditDetail(r), "gateway=gw-1 network= address=192.168.1.10 protocol=tcp ports=443,80 policies=");
}

}  // namespace
}  // namespace velnor::gateways
