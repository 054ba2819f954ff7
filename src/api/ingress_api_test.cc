// Published services through the API object's routes over the real store
// in both storage modes: the services API with its platform service and
// events, the configuration document and agent feed, runtime status with
// its narration, and a store outage answered 503.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/api_test_util.h"
#include "api/ingress_store_adapter.h"
#include "base/json.h"
#include "ingress/config_feed.h"
#include "store/parts/ingress_ops.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api {
namespace {

// The parameter picks the storage mode, true for PostgreSQL and false for SQLite, and each test
// runs in both. Requests go through the API's routes with one of three static tokens, while some
// tests also write to the store directly to change data behind the API.
class IngressAPITest : public ::testing::TestWithParam<bool> {
 protected:
  // The PostgreSQL requirement is checked before the fixture for that mode is constructed.
  void SetUp() override {
    if (GetParam()) VELNOR_REQUIRE_PG();
    f_ = std::make_unique<testing::APIFixture>(GetParam());
    // The second argument pairs a scope with its token, so "static-read" may read and
    // "static-ingress" may report status and fetch the agent feed.
    f_->Build("static-admin", "read:static-read,ingress:static-ingress");
  }
  // Uses the admin token unless a test names another, so only the calls about scopes have to
  // mention one.
  testing::Answer Call(std::string method, std::string path, std::string body = "",
                       std::string token = "static-admin") {
    auto r = testing::APIFixture::Req(method, path, body);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return f_->Do(std::move(r));
  }
  // A body that does not parse fails the test and yields null, from which S then reads "".
  json::Value JSON(const testing::Answer& a) {
    auto v = json::Parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : json::Value();
  }
  // Gives "" for a missing key, a value that is not a string, or a v that is not an object. A
  // check against real text therefore fails cleanly, but "" does not tell these cases apart.
  static std::string S(const json::Value& v, std::string_view key) {
    const auto* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return f && f->is_string() ? std::string(f->as_string()) : "";
  }
  // Matches from the start of the type, so "service." picks "service.created" but not
  // "ingress.service.outage".
  std::vector<std::string> EventTypes(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : f_->Events()) {
      if (e.type.starts_with(prefix)) out.push_back(e.type);
    }
    return out;
  }

  std::unique_ptr<testing::APIFixture> f_;
};

// One password service with two path rules, of which only /admin is enabled. It is the source of
// the two entries, the hashes and the protection event that the tests look for.
constexpr const char* kWeb = R"({"name":"Web","mode":"http","enabled":true,"public_host":"web.example.test",
  "target":{"type":"direct_host","ip":"127.0.0.1","port":8081},
  "protection":{"mode":"password"},"password_secret":"correct horse",
  "path_rules":[{"path":"/admin","mode":"pin","pin_secret":"4321","enabled":true},
                {"path":"/off","mode":"none","enabled":false}]})";

// Follows one service from creation to deletion, with each block building on the state the last
// one left: the document, the update, the status reports, the agent feed and the delete.
TEST_P(IngressAPITest, ServicesLifecycleAndDocument) {
  auto created = Call("POST", "/v1/ingress/services", kWeb);
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value v = JSON(created);
  std::string id = S(v, "id");
  EXPECT_TRUE(id.starts_with("resource-")) << id;
  // The status stays "unknown" until a status report names the service.
  EXPECT_EQ(S(v, "status"), "unknown");
  // The services API says only that a secret exists. The hashes may appear in the configuration
  // document, not here.
  EXPECT_EQ(created.body.find("hash"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find(R"("has_password_secret":true)"), std::string::npos);
  auto read = Call("GET", "/v1/ingress/services/" + id);
  EXPECT_EQ(read.status, 200);
  // Byte for byte the same, so the answer to a create is the service as a later read shows it.
  EXPECT_EQ(read.body, created.body);
  // One create records two events, in this order, because the body also sets protection.
  EXPECT_EQ(EventTypes("service."), (std::vector<std::string>{"service.created", "service.protection.configured"}));

  // The document carries the hashes and the enabled rule only.
  auto doc = Call("GET", "/v1/ingress/config");
  ASSERT_EQ(doc.status, 200) << doc.body;
  json::Value d = JSON(doc);
  const auto& entries = d.as_object().at("services").as_array();
  // Two entries from one service: the service itself and its /admin rule. The disabled /off rule
  // gives none.
  ASSERT_EQ(entries.size(), 2u) << doc.body;
  // "$2a$" is the prefix of a bcrypt hash, so neither the password nor the PIN appears as it was
  // sent.
  EXPECT_TRUE(S(entries[0], "password_hash").starts_with("$2a$"));
  EXPECT_TRUE(S(entries[1], "pin_hash").starts_with("$2a$"));
  // A rule's entry is named after its service and path, "Web" and "/admin".
  EXPECT_EQ(S(entries[1], "name"), "Web /admin");
  // Unset methods are written as null here, not as an empty array.
  EXPECT_TRUE(entries[1].as_object().at("allowed_methods").is_null());
  EXPECT_EQ(S(entries[0], "target_ip"), "127.0.0.1");

  // An update without protection keeps it; without rules drops them.
  auto up = Call("PUT", "/v1/ingress/services/" + id,
                 R"({"name":"Web 2","mode":"http","enabled":true,"public_host":"web.example.test",
                     "target":{"type":"direct_host","ip":"127.0.0.1","port":8082}})");
  ASSERT_EQ(up.status, 200) << up.body;
  // The body had no protection block, so the stored secret must have survived the update.
  EXPECT_NE(up.body.find(R"("has_password_secret":true)"), std::string::npos) << up.body;
  // The key is left out altogether when no rules remain.
  EXPECT_EQ(up.body.find("path_rules"), std::string::npos) << up.body;
  // The update is recorded as a protection update even though the body did not mention protection.
  EXPECT_EQ(EventTypes("service.").back(), "service.protection.updated");
  // Validation comes before the lookup.
  EXPECT_EQ(Call("PUT", "/v1/ingress/services/resource-404", R"({"name":""})").status, 400);
  // The same unknown id as above, now with a valid body, gets as far as the lookup and answers 404
  // instead of 400.
  EXPECT_EQ(Call("PUT", "/v1/ingress/services/resource-404", kWeb).status, 404);
  EXPECT_EQ(Call("POST", "/v1/ingress/services", "{").body, "{\"error\":\"invalid json\"}\n");
  // HEAD is refused and not served as a GET.
  EXPECT_EQ(Call("HEAD", "/v1/ingress/services").status, 405);
  EXPECT_EQ(Call("GET", "/v1/ingress/services/").status, 404);

  // Runtime status: stored, narrated once per change.
  std::string report = R"({"services":[{"id":")" + id + R"(","status":" ERROR ","status_message":"all down"},
                                      {"id":"resource-404","status":"error"},{"id":" "}]})";
  // The report mixes a known service, an unknown id and a blank id, and still answers 204: entries
  // that match nothing do not reject the rest.
  EXPECT_EQ(Call("POST", "/v1/ingress/status", report, "static-ingress").status, 204);
  EXPECT_EQ(Call("POST", "/v1/ingress/status", report, "static-ingress").status, 204);
  // The same report was sent twice, but only the first changed the status, so there is one outage
  // event.
  EXPECT_EQ(EventTypes("ingress.service."), std::vector<std::string>{"ingress.service.outage"});
  json::Value after = JSON(Call("GET", "/v1/ingress/services/" + id));
  // " ERROR " was trimmed and put in lower case before it was stored.
  EXPECT_EQ(S(after, "status"), "error");
  EXPECT_EQ(S(after, "status_message"), "all down");
  // A report touches only the runtime fields; the name from the last update stays.
  EXPECT_EQ(S(after, "name"), "Web 2");
  // A report without services is accepted, while one that does not parse is refused.
  EXPECT_EQ(Call("POST", "/v1/ingress/status", "{}", "static-ingress").status, 204);
  EXPECT_EQ(Call("POST", "/v1/ingress/status", "[", "static-ingress").status, 400);
  // Checks only that the read token cannot report, without fixing which error it gets.
  EXPECT_NE(Call("POST", "/v1/ingress/status", "{}", "static-read").status, 204);
  EXPECT_EQ(Call("GET", "/v1/ingress/status", "", "static-read").body,
            "{\"active_connections\":0,\"requests_per_second\":0,\"bytes_in\":0,\"bytes_out\":0,\"uptime_seconds\":0}\n");

  // The agent feed: a static admin names any node or takes all.
  EXPECT_EQ(Call("GET", "/v1/agent/ingress-services", "", "static-ingress").body,
            "{\"error\":\"peer_id required\"}\n");
  auto all = Call("GET", "/v1/agent/ingress-services");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find(id), std::string::npos);
  // An unknown node gets an empty document with the zero time, not a 404.
  auto none = Call("GET", "/v1/agent/ingress-services?peer_id=node-404");
  EXPECT_EQ(none.body, "{\"updated_at\":\"0001-01-01T00:00:00Z\",\"services\":[],\"cert_hot_reload_enabled\":false,"
                       "\"acme_eab_configured\":false}\n");
  // The summary lists no services although "Web 2" is stored and the agent feed above shows it.
  auto summary = Call("GET", "/v1/ingress/config/summary", "", "static-read");
  EXPECT_EQ(summary.body, "{\"updated_at\":\"0001-01-01T00:00:00Z\",\"services\":[],\"acme_challenge_type\":"
                          "\"tls-alpn-01\",\"cert_watch_interval\":\"0s\",\"cert_hot_reload_enabled\":false,"
                          "\"acme_eab_configured\":false}\n");

  EXPECT_EQ(Call("DELETE", "/v1/ingress/services/" + id).status, 204);
  // A second delete finds nothing and says so, so deleting is not silently repeatable.
  EXPECT_EQ(Call("DELETE", "/v1/ingress/services/" + id).status, 404);
  EXPECT_EQ(EventTypes("service.").back(), "service.deleted");
}

// Name and target together make the platform's own service: "Velnor Dashboard" on localhost:8080
// is hidden and cannot be deleted, while the same name on port 8081 is an ordinary one.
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
    // 99 stands for an answer that is not a list and matches none of the expected counts.
    return v.is_array() ? v.as_array().size() : 99;
  };
  EXPECT_EQ(count(""), 1u);
  // " TRUE " is trimmed and its letter case ignored, so both services are listed. "on" is not a
  // yes for this flag, and the next line gets only the ordinary one.
  EXPECT_EQ(count("?include_system=%20TRUE%20"), 2u);
  EXPECT_EQ(count("?include_system=on"), 1u);
  // Hidden from the item path as well as from the list, unless include_system is given.
  EXPECT_EQ(Call("GET", "/v1/ingress/services/" + id).status, 404);
  EXPECT_EQ(Call("GET", "/v1/ingress/services/" + id + "?include_system=1").status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/ingress/services/" + id).body,
            "{\"error\":\"platform dashboard service is managed by the installer\"}\n");
  // Only deletion is refused. An update works, even one that disables the service, and it needs no
  // include_system.
  EXPECT_EQ(Call("PUT", "/v1/ingress/services/" + id,
                 R"({"name":"Velnor Dashboard","mode":"http","enabled":false,
                     "target":{"type":"direct_host","host":"localhost","port":8080}})")
                .status,
            200);
}

// With a service stored, losing just the path rules table must fail the whole read. A document
// without its rules would otherwise look complete and drop their protection.
TEST_P(IngressAPITest, StoreOutageAnswers503) {
  ASSERT_EQ(Call("POST", "/v1/ingress/services", kWeb).status, 201);
  f_->Exec("DROP TABLE service_path_rules", {});
  for (std::string path : {"/v1/ingress/config", "/v1/agent/ingress-services", "/v1/ingress/services"}) {
    auto a = Call("GET", path);
    EXPECT_EQ(a.status, 503) << path << " " << a.body;
    EXPECT_EQ(a.body, "{\"error\":\"store unavailable\"}\n") << path;
  }
}

// The document is kept between changes: after each write it is what a build
// from a fresh read gives, and it moves exactly when what it shows moved.
TEST_P(IngressAPITest, KeptDocumentFollowsEveryChange) {
  // The reference answer: a new adapter reads the store again and builds the document without the
  // API's kept copy. The final newline matches the one the route writes.
  auto fresh = [&] {
    IngressPublishingStore s(f_->store, {});
    ingress::DocumentInputs in;
    in.services = s.ListServices().value();
    // LoadDocumentInputs returns an error value, so false means it succeeded. The services are set
    // first, and this call completes the same inputs.
    EXPECT_FALSE(ingress::LoadDocumentInputs(s, in));
    auto env = ingress::ProcessEnv();
    auto doc = json::Encode(ingress::BuildIngressConfigDocument(
        std::move(in), ingress::LoadIngressConfig(env), env("VELNOR_INGRESS_PUBLIC_ADDRESSES").value_or("")));
    return doc.value() + "\n";
  };
  auto peer = store::EnrollWithKind(*f_->store, "web-peer", "key-web", "linux", "server", "peer");
  ASSERT_TRUE(peer) << peer.error().message();
  types::Domain dom;
  dom.base_domain = "apps.example.test";
  dom.type = "wildcard";
  // The domain starts verified and ready, so that the later step which withdraws the verification
  // has something to change.
  dom.verified = dom.dns_ready = true;
  auto domain = store::CreateDomain(*f_->store, dom);
  ASSERT_TRUE(domain) << domain.error().message();
  std::string web, app;
  std::string v6;
  auto nodes = IngressPublishingStore(f_->store, {}).ListNodes();
  ASSERT_TRUE(nodes && nodes->size() == 1u);
  // The mesh IPv6 address the node got on enrolment. The heartbeats must report this very address
  // for the node to count as reachable over it.
  v6 = nodes->front().mesh_ipv6;
  ASSERT_NE(v6, "");
  // Varies two things apart: cpu, which the document does not show, and the overlay capability,
  // which matters only to a service that uses IPv6.
  auto heartbeat = [&](bool overlay, double cpu) {
    types::HeartbeatReport hb;
    hb.node_id = peer->id;
    hb.e2e_public_key = "key-web";
    hb.stats.emplace();
    hb.stats->cpu_usage = cpu;
    // Without the overlay the capabilities are left unset, not sent as false.
    if (overlay) {
      hb.stats->capabilities.emplace();
      hb.stats->capabilities->supports_ipv6_overlay = true;
    }
    types::NodeInventory inv;
    types::NodeInventoryNetworkNIC nic;
    nic.ip_addresses = json::List<std::string>(std::vector<std::string>{v6 + "/128"});
    inv.network = json::List<types::NodeInventoryNetworkNIC>(std::vector<types::NodeInventoryNetworkNIC>{nic});
    hb.inventory = inv;
    auto r = store::UpdateHeartbeat(*f_->store, hb);
    ASSERT_TRUE(r && r->status == types::HeartbeatStatus::kRecorded);
  };
  // Creates the service on the first call and updates it afterwards; an empty app means it does
  // not exist yet.
  auto put_app = [&](std::string family) {
    auto a = Call(app.empty() ? "POST" : "PUT", "/v1/ingress/services" + (app.empty() ? "" : "/" + app),
                  R"({"name":"App","mode":"http","enabled":true,"domain_id":")" + domain->id +
                      R"(","subdomain":"app","target":{"type":"mesh_peer","peer_id":")" + peer->id +
                      R"(","mesh_address_family":")" + family + R"(","port":8080}})");
    // Must come before app is assigned, because the expected code, 201 or 200, depends on whether
    // app was still empty.
    ASSERT_EQ(a.status, app.empty() ? 201 : 200) << a.body;
    app = S(JSON(a), "id");
  };
  // One change and whether it must show. A step marked false must leave the answer identical to
  // the one before it, byte for byte.
  struct Step {
    std::string what;
    std::function<void()> change;
    bool moves;  // the document shows the change
  };
  // The steps build on each other, so their order matters. While the family is "auto" the IPv4
  // address is used and gaining the overlay changes nothing; once the service is on IPv6, losing
  // and regaining it each move the document.
  const std::vector<Step> steps = {
      {"service created", [&] {
         auto a = Call("POST", "/v1/ingress/services", kWeb);
         ASSERT_EQ(a.status, 201) << a.body;
         web = S(JSON(a), "id");
       }, true},
      {"service on a mesh peer under a domain", [&] { put_app("auto"); }, true},
      {"heartbeat leaving the addresses", [&] { heartbeat(false, 0.25); }, false},
      {"heartbeat with the IPv6 overlay, IPv4 still first", [&] { heartbeat(true, 0.5); }, false},
      {"service moved to IPv6", [&] { put_app("ipv6"); }, true},
      {"heartbeat without the overlay", [&] { heartbeat(false, 0.5); }, true},
      {"heartbeat with the overlay again", [&] { heartbeat(true, 0.75); }, true},
      {"service edited", [&] {
         auto a = Call("PUT", "/v1/ingress/services/" + web,
                       R"({"name":"Web 2","mode":"http","enabled":true,"public_host":"web.example.test",
                           "target":{"type":"direct_host","ip":"127.0.0.1","port":8082}})");
         ASSERT_EQ(a.status, 200) << a.body;
       }, true},
      {"domain no longer verified", [&] {
         // Works on a copy, so the captured domain keeps its verified state.
         types::Domain d = *domain;
         d.verified = false;
         ASSERT_TRUE(store::UpdateDomain(*f_->store, domain->id, d));
       }, true},
      {"domain verified", [&] { ASSERT_TRUE(store::VerifyDomain(*f_->store, domain->id)); }, true},
      {"certificate changed", [&] {
         types::Certificate c;
         c.domain_id = domain->id;
         c.domain = "app.apps.example.test";
         c.status = "issued";
         c.expires_at = f_->clock.Now().Add(Duration::Hours(24 * 30));
         ASSERT_TRUE(store::UpsertCertificate(*f_->store, c));
       }, false},
      {"status report", [&] {
         // Advances the fixture clock before the report; no other step here moves it.
         f_->clock.Advance(Duration::Seconds(2));
         auto a = Call("POST", "/v1/ingress/status",
                       R"({"services":[{"id":")" + web + R"(","status":"degraded"}]})", "static-ingress");
         ASSERT_EQ(a.status, 204) << a.body;
       }, true},
      {"service deleted", [&] { ASSERT_EQ(Call("DELETE", "/v1/ingress/services/" + app).status, 204); }, true},
  };
  // The document before any service exists, which is the base the first step is compared with.
  std::string last = Call("GET", "/v1/ingress/config").body;
  EXPECT_EQ(last, fresh());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // An ASSERT inside a step ends only that step's lambda, so the checks below still run after a
    // failure.
    step.change();
    auto a = Call("GET", "/v1/ingress/config");
    ASSERT_EQ(a.status, 200) << a.body;
    // Catches a kept document that was not renewed after a change.
    EXPECT_EQ(a.body, fresh());
    // Compares with the previous answer, which catches both a change that fails to show and a
    // document that moves for no visible reason.
    EXPECT_EQ(a.body != last, step.moves) << a.body;
    last = a.body;
  }
  EXPECT_NE(last.find("\"Web 2\""), std::string::npos) << last;
  // The deleted service must be gone from the kept document, its id included.
  EXPECT_EQ(last.find(app), std::string::npos) << last;

  // The rest needs a second connection pool on the same PostgreSQL database, so the SQLite run
  // ends here.
  if (!GetParam()) return;
  // Another process writes PostgreSQL: no change count of its own moves,
  // and its write shows once its notification arrived, with no time
  // passing on the clock.
  auto other = store::PgPool::Open(f_->store->pg_url());
  ASSERT_TRUE(other) << other.error().message();
  // Goes through the second pool, so the API's own store object takes no part in the write.
  ASSERT_TRUE((*other)->Exec(Context::Background(), "UPDATE services SET name = 'Elsewhere' WHERE id = $1", {web}));
  (*other)->Close().IgnoreError("test cleanup");
  testing::Answer moved;
  // The notification arrives in real time, so this waits with real sleeps: up to 100 tries with 10
  // ms between them, about a second in all.
  for (int i = 0; i < 100; ++i) {
    moved = Call("GET", "/v1/ingress/config");
    if (moved.body.find("\"Elsewhere\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Should the loop run out, moved holds the last answer, and this check and the next one report
  // it.
  EXPECT_EQ(moved.body, fresh());
  EXPECT_NE(moved.body.find("\"Elsewhere\""), std::string::npos) << moved.body;
}

// Names the runs by mode, so a failure shows "sqlite" or "postgresql" instead of an index.
INSTANTIATE_TEST_SUITE_P(Modes, IngressAPITest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "postgresql" : "sqlite"; });

}  // namespace
}  // namespace velnor::api
