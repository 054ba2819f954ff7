/*
 * Checks the heartbeat handler and its endpoint filter without a store or a network: a fixture
 * fills the handler's function values with small fakes, passes requests straight to Handle and
 * reads the recorded reply. The fake recording gives the refusals a store can give and counts what
 * it accepts, so a test can tell a refused heartbeat from a recorded one. Tests switch further
 * steps on by setting more function values, and change captured variables or the fake clock
 * between posts to take one handler through several states.
 */
#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include "auth/identity.h"
#include "core/http_testing.h"
#include "types/node_registry.h"

namespace velnor::agent {
namespace {

using core::http::testing::NewRequest;
using core::http::testing::ResponseRecorder;

TEST(HeartbeatEndpointsTest, DropsBlankAndUnroutableKeepsOrder) {
  std::vector<std::string> in = {" ",
                                 "127.0.0.1:443",
                                 "[::1]:443",
                                 "169.254.1.2:443",
                                 "172.17.0.5:443",
                                 "0.0.0.0:443",
                                 "203.0.113.4:",
                                 "10.0.0.5:443",
                                 "172.18.0.5:443",
                                 "203.0.113.4",
                                 "node.example.com:51820",
                                 "https://127.0.0.1:443/x",
                                 "https://203.0.113.4:443",
                                 "[fe80::1]:443",
                                 "[::ffff:172.17.1.1]:443",
                                 " 198.51.100.7:9 "};
  std::vector<std::string> want = {"10.0.0.5:443", "172.18.0.5:443", "203.0.113.4", "node.example.com:51820",
                                   "https://203.0.113.4:443", "198.51.100.7:9"};
  EXPECT_EQ(NormalizeHeartbeatEndpoints(in), want);
}

// The handler points at clock and its callback captures this, so a Fixture must stay where it was
// built and must not be copied or moved.
struct Fixture {
  HeartbeatHandler h;
  FakeClock clock{Time::Date(2026, 6, 1, 12)};
  int recorded = 0;
  std::string stored_key = "key-A";

  Fixture() {
    h.clock = &clock;
    h.update_heartbeat = [this](const Context&, std::string_view id, const std::vector<std::string>& endpoints,
                                std::string_view key, std::string_view, std::string_view, std::string_view,
                                const std::optional<types::NodeStats>&,
                                const std::optional<types::NodeInventory>&) -> Result<HeartbeatNode> {
      if (id != "node-1") return Fail("node not found");
      // The token was revoked between its check and the recording.
      if (key == "revoked-meanwhile") return Fail(types::ErrNodeTokenRevoked);
      // An empty key skips the comparison, which is why the tests that send only an id are
      // recorded; any other key has to equal stored_key exactly.
      if (!key.empty() && key != stored_key) return Fail(types::ErrNodeIdentityMismatch);
      ++recorded;
      HeartbeatNode n;
      n.id = "node-1";
      n.mesh_ip = "100.64.0.1";
      n.endpoints = endpoints;
      return n;
    };
  }

  // The token's node id travels in the request context, not in a header; passing nullopt leaves it
  // out, as for a caller without a node token.
  ResponseRecorder Post(std::string body, std::optional<std::string> token_node = "node-1") {
    auto r = NewRequest("POST", "/v1/heartbeat", std::move(body));
    if (token_node) r = r.WithContext(auth::WithAuthNodeID(r.context(), *token_node));
    ResponseRecorder w;
    h.Handle(w, r);
    return w;
  }
};

// The id is compared as sent: " node-1" is refused for a token of node-1 instead of being trimmed,
// and a blank token id matches nothing. JSON null decodes to a request with an empty id, so it
// fails the same way as {}.
TEST(HeartbeatHandlerTest, RequestChecks) {
  struct Case {
    std::string method, body;
    std::optional<std::string> token;
    int status;
    std::string body_has;
  } cases[] = {
      {"GET", "", "node-1", 405, ""},
      {"POST", "", "node-1", 400, "invalid json"},
      {"POST", "{}", "node-1", 400, "node_id is empty"},
      {"POST", "null", "node-1", 400, "node_id is empty"},
      {"POST", R"({"id":"node-1"})", std::nullopt, 403, "node token required"},
      {"POST", R"({"id":"node-2"})", "node-1", 403, "token not authorized for this node"},
      {"POST", R"({"id":" node-1"})", "node-1", 403, "token not authorized for this node"},
      {"POST", R"({"id":"node-1"})", "  ", 403, "token not authorized for this node"},
      {"POST", R"({"id":"node-1","e2e_public_key":"key-B"})", "node-1", 403, "node identity public key mismatch"},
      {"POST", R"({"id":"node-1","e2e_public_key":"revoked-meanwhile"})", "node-1", 401,
       R"({"error":"unauthorized","message":"unauthorized"})"},
      {"POST", R"({"id":"node-1","e2e_public_key":"key-A"})", "node-1", 200, "\"masquerade\":false"},
  };
  // Each row gets its own fixture, so nothing carries over. An empty body_has is found at position
  // 0 of any body, so the 405 row needs the separate check that its body is empty.
  for (const Case& c : cases) {
    Fixture f;
    auto r = NewRequest(c.method, "/v1/heartbeat", c.body);
    if (c.token) r = r.WithContext(auth::WithAuthNodeID(r.context(), *c.token));
    ResponseRecorder w;
    f.h.Handle(w, r);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_NE(w.body.find(c.body_has), std::string::npos) << c.body << " -> " << w.body;
    if (c.status == 405) {
      EXPECT_TRUE(w.body.empty());
    }
  }
}

TEST(HeartbeatHandlerTest, NodeTokenExpiryHeaders) {
  Fixture f;
  Time expires = f.clock.Now().Add(Duration::Hours(-1));
  Time grace = f.clock.Now().Add(Duration::Hours(1));
  // The lambda reads expires and grace by reference, so the later assignment to grace changes what
  // the same handler sees.
  f.h.check_node_token_expiry = [&](const Context&, std::string_view) -> Result<NodeTokenExpiry> {
    return NodeTokenExpiry{Time(), expires, grace};
  };
  auto soft = f.Post(R"({"id":"node-1"})");
  EXPECT_EQ(soft.code, 200);
  EXPECT_EQ(soft.header().Get("X-Node-Token-Expired"), "1");
  EXPECT_EQ(soft.header().Get("Retry-After"), "300");
  EXPECT_EQ(soft.header().Get("X-Node-Token-Expires-At"), expires.FormatRFC3339Nano());
  EXPECT_EQ(f.recorded, 1);

  // The clock moves from 12:00 to 14:00. The token expired at 11:00 with grace until 13:00, so the
  // first post fell inside the grace period and this one falls after it.
  f.clock.Advance(Duration::Hours(2));
  auto hard = f.Post(R"({"id":"node-1"})");
  EXPECT_EQ(hard.code, 401);
  EXPECT_EQ(hard.header().Get("Retry-After"), "60");
  EXPECT_NE(hard.body.find("node token expired; rotate via /v1/auth/node-token"), std::string::npos);
  EXPECT_EQ(f.recorded, 1) << "nothing of an expired heartbeat is recorded";

  grace = Time();  // no recorded grace end: never limited
  auto none = f.Post(R"({"id":"node-1"})");
  EXPECT_EQ(none.code, 200);
  EXPECT_FALSE(none.header().Has("X-Node-Token-Expired"));
}

// The CA is at rotation 2. A token minted at 1 is refused a renewal but still gets a 200 and the
// current CA certificate; active remediation lifts the refusal, and a token minted at 2 passes
// because equal counts as current.
TEST(HeartbeatHandlerTest, RenewalAndEpoch) {
  Fixture f;
  int issued = 0;
  f.h.is_ca_ready = [] { return true; };
  f.h.get_current_mesh_ca_cert = [] { return std::string("CA-NOW"); };
  f.h.issue_node_cert_with_mesh_ipv6 = [&](std::string_view, std::string_view, std::string_view) -> Result<NodeCert> {
    ++issued;
    return NodeCert{"CERT", "KEY", "CA-NEW"};
  };
  int64_t mint = 1;
  bool remediation = false;
  f.h.current_ca_rotation_seq = [] { return int64_t{2}; };
  f.h.node_token_mint_seq = [&](std::string_view) -> std::optional<int64_t> { return mint; };
  f.h.trust_remediation_active = [&] { return remediation; };

  auto stale = f.Post(R"({"id":"node-1","renew_cert":true})");
  EXPECT_EQ(stale.code, 200);
  EXPECT_NE(stale.body.find("token_epoch_stale"), std::string::npos);
  EXPECT_NE(stale.body.find("CA-NOW"), std::string::npos);
  EXPECT_EQ(stale.body.find("mesh_cert"), std::string::npos);

  remediation = true;
  auto bypass = f.Post(R"({"id":"node-1","renew_cert":true})");
  EXPECT_NE(bypass.body.find("\"mesh_cert\":\"CERT\""), std::string::npos);
  EXPECT_NE(bypass.body.find("CA-NEW"), std::string::npos);

  remediation = false;
  mint = 2;
  auto fresh = f.Post(R"({"id":"node-1","renew_cert":true})");
  EXPECT_NE(fresh.body.find("\"mesh_key\":\"KEY\""), std::string::npos);
  // Two certificates for three renewal posts: the refused one must not have reached the issuer.
  EXPECT_EQ(issued, 2);

  // The token is still current here, so a missing CA alone has to leave the certificate keys out,
  // with no refusal reason given.
  f.h.is_ca_ready = [] { return false; };
  f.h.get_current_mesh_ca_cert = [] { return std::string(); };
  auto no_ca = f.Post(R"({"id":"node-1","renew_cert":true})");
  for (const char* key : {"mesh_ca_cert", "mesh_cert", "mesh_key", "renew_refused_reason", "commands"}) {
    EXPECT_EQ(no_ca.body.find(key), std::string::npos) << key;
  }
}

// A throwing callback must not escape Handle, and its text ("boom") must not reach the agent.
TEST(HeartbeatHandlerTest, ExceptionIsAnEmpty500) {
  Fixture f;
  f.h.metrics_heartbeat_inc = [] { throw std::runtime_error("boom"); };
  auto w = f.Post(R"({"id":"node-1"})");
  EXPECT_EQ(w.code, 500);
  EXPECT_TRUE(w.body.empty());
}

}  // namespace
}  // namespace velnor::agent
