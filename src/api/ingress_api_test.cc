// Published services through the API object's routes over the real store
// in both storage modes: the services API with its platform service and
// events, the configuration document and agent feed, runtime status with
// its narration, and a store outage answered 503.
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "base/json.h"

namespace velnor::api {
namespace {

class IngressAPITest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) VELNOR_REQUIRE_PG();
    f_ = std::make_unique<testing::APIFixture>(GetParam());
    f_->Build("static-admin", "read:static-read,ingress:static-ingress");
  }
  testing::Answer Call(std::string method, std::string path, std::string body = "",
                       std::string token = "static-admin") {
    auto r = testing::APIFixture::Req(method, path, body);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return f_->Do(std::move(r));
  }
  json::Value JSON(const testing::Answer& a) {
    auto v = json::Parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : json::Value();
  }
  static std::string S(const json::Value& v, std::string_view key) {
    const auto* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return f && f->is_string() ? std::string(f->as_string()) : "";
  }
  std::vector<std::string> EventTypes(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : f_->Events()) {
      if (e.type.starts_with(prefix)) out.push_back(e.type);
    }
    return out;
  }

  std::unique_ptr<testing::APIFixture> f_;
};

constexpr const char* kWeb = R"({"name":"Web","mode":"http","enabled":true,"public_host":"web.example.test",
  "target":{"type":"direct_host","ip":"127.0.0.1","port":8081},
  "protection":{"mode":"password"},"password_secret":"correct horse",
  "path_rules":[{"path":"/admin","mode":"pin","pin_secret":"4321","enabled":true},
                {"path":"/off","mode":"none","enabled":false}]})";

TEST_P(IngressAPITest, ServicesLifecycleAndDocument) {
  auto created = Call("POST", "/v1/ingress/services", kWeb);
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value v = JSON(created);
  std::string id = S(v, "id");
  EXPECT_TRUE(id.starts_with("resource-")) << id;
  EXPECT_EQ(S(v, "status"), "unknown");
  EXPECT_EQ(created.body.find("hash"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find(R"("has_password_secret":true)"), std::string::npos);
  auto read = Call("GET", "/v1/ingress/services/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, created.body);
  EXPECT_EQ(EventTypes("service."), (std::vector<std::string>{"service.created", "service.protection.configured"}));

  // The document carries the hashes and the enabled rule only.
  auto doc = Call("GET", "/v1/ingress/config");
  ASSERT_EQ(doc.status, 200) << doc.body;
  json::Value d = JSON(doc);
  const auto& entries = d.as_object().at("services").as_array();
  ASSERT_EQ(entries.size(), 2u) << doc.body;
  EXPECT_TRUE(S(entries[0], "password_hash").starts_with("$2a$"));
  EXPECT_TRUE(S(entries[1], "pin_hash").starts_with("$2a$"));
  EXPECT_EQ(S(entries[1], "name"), "Web /admin");
  EXPECT_TRUE(entries[1].as_object().at("allowed_methods").is_null());
  EXPECT_EQ(S(entries[0], "target_ip"), "127.0.0.1");

  // An update without protection keeps it; without rules drops them.
  auto up = Call("PUT", "/v1/ingress/services/" + id,
                 R"({"name":"Web 2","mode":"http","enabled":true,"public_host":"web.example.test",
                     "target":{"type":"direct_host","ip":"127.0.0.1","port":8082}})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_NE(up.body.find(R"("has_password_secret":true)"), std::string::npos) << up.body;
  EXPECT_EQ(up.body.find("path_rules"), std::string::npos) << up.body;
  EXPECT_EQ(EventTypes("service.").back(), "service.protection.updated");
  // Validation comes before the lookup.
  EXPECT_EQ(Call("PUT", "/v1/ingress/services/resource-404", R"({"name":""})").status, 400);
  EXPECT_EQ(Call("PUT", "/v1/ingress/services/resource-404", kWeb).status, 404);
  EXPECT_EQ(Call("POST", "/v1/ingress/services", "{").body, "{\"error\":\"invalid json\"}\n");
  EXPECT_EQ(Call("HEAD", "/v1/ingress/services").status, 405);
  EXPECT_EQ(Call("GET", "/v1/ingress/services/").status, 404);

  // Runtime status: stored, narrated once per change.
  std::string report = R"({"services":[{"id":")" + id + R"(","status":" ERROR ","status_message":"all down"},
                                      {"id":"resource-404","status":"error"},{"id":" "}]})";
  EXPECT_EQ(Call("POST", "/v1/ingress/status", report, "static-ingress").status, 204);
  EXPECT_EQ(Call("POST", "/v1/ingress/status", report, "static-ingress").status, 204);
  EXPECT_EQ(EventTypes("ingress.service."), std::vector<std::string>{"ingress.service.outage"});
  json::Value after = JSON(Call("GET", "/v1/ingress/services/" + id));
  EXPECT_EQ(S(after, "status"), "error");
  EXPECT_EQ(S(after, "status_message"), "all down");
  EXPECT_EQ(S(after, "name"), "Web 2");
  EXPECT_EQ(Call("POST", "/v1/ingress/status", "{}", "static-ingress").status, 204);
  EXPECT_EQ(Call("POST", "/v1/ingress/status", "[", "static-ingress").status, 400);
  EXPECT_NE(Call("POST", "/v1/ingress/status", "{}", "static-read").status, 204);
  EXPECT_EQ(Call("GET", "/v1/ingress/status", "", "static-read").body,
            "{\"active_connections\":0,\"requests_per_second\":0,\"bytes_in\":0,\"bytes_out\":0,\"uptime_seconds\":0}\n");

  // The agent feed: a static admin names any node or takes all.
  EXPECT_EQ(Call("GET", "/v1/agent/ingress-services", "", "static-ingress").body,
            "{\"error\":\"peer_id required\"}\n");
  auto all = Call("GET", "/v1/agent/ingress-services");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find(id), std::string::npos);
  auto none = Call("GET", "/v1/agent/ingress-services?peer_id=node-404");
  EXPECT_EQ(none.body, "{\"updated_at\":\"0001-01-01T00:00:00Z\",\"services\":[],\"cert_hot_reload_enabled\":false,"
                       "\"acme_eab_configured\":false}\n");
  auto summary = Call("GET", "/v1/ingress/config/summary", "", "static-read");
  EXPECT_EQ(summary.body, "{\"updated_at\":\"0001-01-01T00:00:00Z\",\"services\":[],\"acme_challenge_type\":"
                          "\"tls-alpn-01\",\"cert_watch_interval\":\"0s\",\"cert_hot_reload_enabled\":false,"
                          "\"acme_eab_configured\":false}\n");

  EXPECT_EQ(Call("DELETE", "/v1/ingress/services/" + id).status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/ingress/services/" + id).status, 404);
  EXPECT_EQ(EventTypes("service.").back(), "service.deleted");
}

TEST_P(IngressAPITest, PlatformDashboardService) {
  auto made = Call("POST", "/v1/ingress/services",
                   R"({"name":"Velnor Dashboard","mode":"http","enabled":true,
                       "target":{"type":"direct_host","host":"localhost","port":8080}})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = S(JSON(made), "id");
  auto ordinary = Call("POST", "/v1/ingress/services",
                       R"({"name":"Velnor Dashboard","mode":"http","enabled":true,
                           "target":{"type":"direct_host","host":"localhost","port":8081}})");
  ASSERT_EQ(ordinary.status, 201);
  auto count = [&](std::string query) {
    json::Value v = JSON(Call("GET", "/v1/ingress/services" + query));
    return v.is_array() ? v.as_array().size() : 99;
  };
  EXPECT_EQ(count(""), 1u);
  EXPECT_EQ(count("?include_system=%20TRUE%20"), 2u);
  EXPECT_EQ(count("?include_system=on"), 1u);
  EXPECT_EQ(Call("GET", "/v1/ingress/services/" + id).status, 404);
  EXPECT_EQ(Call("GET", "/v1/ingress/services/" + id + "?include_system=1").status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/ingress/services/" + id).body,
            "{\"error\":\"platform dashboard service is managed by the installer\"}\n");
  EXPECT_EQ(Call("PUT", "/v1/ingress/services/" + id,
                 R"({"name":"Velnor Dashboard","mode":"http","enabled":false,
                     "target":{"type":"direct_host","host":"localhost","port":8080}})")
                .status,
            200);
}

TEST_P(IngressAPITest, StoreOutageAnswers503) {
  ASSERT_EQ(Call("POST", "/v1/ingress/services", kWeb).status, 201);
  f_->Exec("DROP TABLE service_path_rules", {});
  for (std::string path : {"/v1/ingress/config", "/v1/agent/ingress-services", "/v1/ingress/services"}) {
    auto a = Call("GET", path);
    EXPECT_EQ(a.status, 503) << path << " " << a.body;
    EXPECT_EQ(a.body, "{\"error\":\"store unavailable\"}\n") << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, IngressAPITest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgresql" : "sqlite"; });

}  // namespace
}  // namespace velnor::api
