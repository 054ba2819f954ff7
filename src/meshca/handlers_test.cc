#include "meshca/handlers.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "metrics/self_metrics.h"

namespace velnor::meshca {
namespace {

namespace http = core::http;

struct Reply {
  int status;
  std::string body;
  std::string content_type;
};

Reply Call(const Handlers& h, std::string_view method, std::string body = "") {
  http::testing::ResponseRecorder w;
  http::Request r = http::testing::NewRequest(method, "/v1/mesh-ca", std::move(body));
  h.HandleMeshCA(w, r);
  return {w.code, w.body, w.sent_header.Get("Content-Type")};
}

class MeshCAHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MeshCAServiceOptions o;
    o.clock = &clock_;
    o.metrics = &metrics_;
    service_ = *MeshCAService::New(nullptr, o);
  }
  FakeClock clock_;
  metrics::EnhancedMetrics metrics_;
  std::shared_ptr<MeshCAService> service_;
};

TEST_F(MeshCAHandlersTest, Get) {
  Handlers h(service_);
  Reply r = Call(h, "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  NodeCertResponse resp;
  ASSERT_TRUE(json::Decode(r.body, resp));
  EXPECT_EQ(resp.ca_cert, service_->ca()->ca_cert_pem());
  auto want = *json::Encode(NodeCertResponse{service_->ca()->ca_cert_pem(), "", "", ""});
  EXPECT_EQ(r.body, want + "\n");  // "cert" and "key" empty, no "ca_cert_prev"
  EXPECT_EQ(r.body.find("ca_cert_prev"), std::string::npos);
}

TEST_F(MeshCAHandlersTest, PostAndErrors) {
  Handlers h(service_);
  Handlers none(nullptr);
  std::string big = R"({"name":"node-1","ip":"100.64.0.1","pad":")" + std::string(kMaxBodyBytes, 'x') + "\"}";
  struct Case {
    const char* name;
    const Handlers* h;
    const char* method;
    std::string body;
    int status;
    std::string want_body;  // exact, or "" for a success checked below
  } cases[] = {
      {"node", &h, "POST", R"({"name":"node-1","ip":"100.64.0.1","mesh_ipv6":"fd76:656c:6e6f::1","extra":1})", 200,
       ""},
      {"relay", &h, "POST", R"({"name":"relay-1","ip":"198.51.100.9","public_ip":true})", 200, ""},
      // A request the authority would refuse is the client's error.
      {"invalid name", &h, "POST", R"({"name":"Node_1","ip":"100.64.0.1"})", 400,
       "{\"error\":\"invalid node name: invalid node ID: Node_1\"}\n"},
      {"no address", &h, "POST", R"({"name":"node-1"})", 400,
       "{\"error\":\"invalid IP: mesh IP is empty\"}\n"},
      {"not json", &h, "POST", "name=node-1", 400, "{\"error\":\"invalid json\"}\n"},
      {"wrong type", &h, "POST", R"({"name":7})", 400, "{\"error\":\"invalid json\"}\n"},
      {"over 1 MiB", &h, "POST", big, 400, "{\"error\":\"invalid json\"}\n"},
      {"put", &h, "PUT", "", 405, ""},
      {"head", &h, "HEAD", "", 405, ""},
      {"options", &h, "OPTIONS", "", 405, ""},
      {"no service get", &none, "GET", "", 503, "{\"error\":\"mesh ca not available\"}\n"},
      {"no service post", &none, "POST", "{}", 503, "{\"error\":\"mesh ca not available\"}\n"},
      {"no service delete", &none, "DELETE", "", 405, ""},
  };
  for (const auto& c : cases) {
    Reply r = Call(*c.h, c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 405) {
      EXPECT_EQ(r.body, "") << c.name;
      continue;
    }
    EXPECT_EQ(r.content_type, "application/json") << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.want_body) << c.name;
      continue;
    }
    NodeCertResponse resp;
    ASSERT_TRUE(json::Decode(r.body, resp)) << c.name;
    EXPECT_EQ(resp.ca_cert, service_->ca()->ca_cert_pem());
    EXPECT_TRUE(resp.cert.starts_with("-----BEGIN CERTIFICATE-----")) << c.name;
    EXPECT_TRUE(resp.key.starts_with("-----BEGIN EC PRIVATE KEY-----")) << c.name;
    EXPECT_TRUE(r.body.ends_with("\n"));
  }
}

}  // namespace
}  // namespace velnor::meshca
