// The node administration handlers over the real store, in both storage
// modes: list, read, rename, configuration, connectivity and deletion, and
// the answers during a database outage.
#include <gtest/gtest.h>

#include "api/node_store.h"
#include "auth/identity.h"
#include "core/http_testing.h"
#include "nodes/handlers.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/nodes_ops.h"
#include "store/pg_test_util.h"

namespace velnor::api {
namespace {

namespace http = core::http;
using http::testing::NewRequest;
using http::testing::ResponseRecorder;

// Runs each test once per store mode: the parameter is true for PostgreSQL, false for the memory
// registry. Handlers are called directly, without the route table or its guards.
class NodeHandlersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // Skipping here leaves store_ null, and TearDown still runs, hence its check.
      if (store::testing::TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
      db_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(db_->ok());
    }
    auto cfg = store::testing::TestConfig(dir_, &sink_, &clock_);
    // Without a URL the store falls back to its memory registry.
    if (db_) cfg.pg_url = db_->url();
    auto s = store::NewHybridStore(cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    nodes_ = std::make_shared<NodeStore>(store_);
    // One NodeStore fills both roles the handlers ask for.
    h_ = nodes::NewNodeHandlers(nodes_, nodes_);
  }
  void TearDown() override {
    if (store_) store_->Close().IgnoreError("test teardown");
  }

  // The key is derived from the name, so differently named nodes never share one. A failed
  // enrolment is reported and yields an empty node, letting the test go on.
  types::Node Enrol(std::string name, std::string kind = "peer") {
    auto n = store::EnrollWithKind(*store_, name, "key-" + name, "linux", "server", kind);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : types::Node{};
  }
  struct Answer {
    int status;
    std::string body;
  };
  // A node_token is put into the context as the already authenticated node id, as no guard runs
  // here to do it. Without one the call carries no node identity.
  Answer Call(const http::Handler& h, std::string method, std::string target, std::string body = "",
              std::optional<std::string> node_token = std::nullopt) {
    auto r = NewRequest(method, target, std::move(body));
    if (node_token) r.ctx = auth::WithAuthNodeID(r.ctx, *node_token);
    ResponseRecorder w;
    h(w, r);
    return {w.code, w.body};
  }
  // Gives the names in the order of the body, so that expectations need not know the ids assigned
  // at enrolment.
  std::vector<std::string> Ids(const std::string& body) {
    std::vector<types::Node> list;
    EXPECT_TRUE(json::Decode(body, list)) << body;
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.name);
    return out;
  }

  // Declaration order matters: members are destroyed in reverse, so the handlers and the store go
  // before the database, clock, sink and directory they use.
  store::testing::TempDir dir_;
  core::MemorySink sink_;
  FakeClock clock_{Time::Date(2026, 3, 1, 12, 0, 0)};
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::shared_ptr<store::HybridStore> store_;
  std::shared_ptr<NodeStore> nodes_;
  nodes::NodeHandlers h_;
};

TEST_P(NodeHandlersTest, AdministrationEndToEnd) {
  auto a = Enrol("alpha");
  auto b = Enrol("beta");
  // The platform kind marks a system identity, which the default views hide and the edits below
  // refuse.
  auto sys = Enrol("mesh-identity", "platform");

  EXPECT_EQ(Ids(Call(h_.list, "GET", "/v1/nodes").body), (std::vector<std::string>{"alpha", "beta"}));
  // The flag decodes to " YES ", so surrounding spaces and letter case must not matter.
  EXPECT_EQ(Ids(Call(h_.list, "GET", "/v1/nodes?include_system=%20YES%20").body).size(), 3u);
  // A hidden identity reads as missing, not as forbidden; the edits in the table answer 403
  // instead.
  EXPECT_EQ(Call(h_.get, "GET", "/v1/nodes/" + sys.id).status, 404);
  EXPECT_EQ(Call(h_.get, "GET", "/v1/nodes/" + sys.id + "?include_system=1").status, 200);
  EXPECT_EQ(Call(h_.get, "HEAD", "/v1/nodes/" + a.id).status, 405);

  struct Case {
    std::string name;
    http::Handler h;
    std::string method, target, body;
    std::optional<std::string> token;
    int status;
    // An empty text is found in every body, so such a case checks the status alone.
    std::string want;  // a part of the body
  };
  // The cases share one store and run in order. Alpha must be an exit node before beta can select
  // it, and the strict mode is tried while beta has none, so it fails. Renaming trims " Beta " to
  // "Beta" and turns "Web-1.VELNOR.mesh." into "web-1.velnor.mesh". The node-token cases use the
  // node's own id and still get 403: a node may neither edit nor delete itself.
  std::vector<Case> cases = {
      {"rename to a taken name", h_.update_metadata, "PUT", "/v1/nodes/" + b.id,
       R"({"name":"b","dns_name":")" + a.dns_name + R"("})", std::nullopt, 409, "magic dns name is already in use"},
      {"rename", h_.update_metadata, "PATCH", "/v1/nodes/" + b.id, R"({"name":" Beta ","dns_name":"Web-1.VELNOR.mesh."})",
       std::nullopt, 200, "\"dns_name\":\"web-1.velnor.mesh\""},
      {"rename without dns name", h_.update_metadata, "PATCH", "/v1/nodes/" + b.id, R"({"name":"x"})", std::nullopt,
       400, "magic dns must be a valid label under velnor.mesh"},
      {"rename a platform identity", h_.update_metadata, "PUT", "/v1/nodes/" + sys.id,
       R"({"name":"x","dns_name":"x"})", std::nullopt, 403, "platform identities cannot be edited as peers"},
      {"rename with a node token", h_.update_metadata, "PUT", "/v1/nodes/" + b.id, "", b.id, 403,
       "node tokens cannot edit node metadata"},
      {"rename a sub-path", h_.update_metadata, "PUT", "/v1/nodes/" + b.id + "/extra", "", std::nullopt, 404, ""},
      {"config without id", h_.config, "GET", "/v1/nodes-config/", "", std::nullopt, 404, "missing node id"},
      {"config with GET", h_.config, "GET", "/v1/nodes-config/" + a.id, "", std::nullopt, 405, ""},
      {"make alpha an exit node", h_.config, "POST", "/v1/nodes-config/" + a.id, R"({"is_exit_node":true})",
       std::nullopt, 200, "{\"ok\":true}"},
      {"bogus mode", h_.config, "PUT", "/v1/nodes-config/" + b.id, R"({"exposure_mode":"bogus"})", std::nullopt, 400,
       "validation failed: exposure_mode: must be one of: normal, block_public_inbound, strict_mesh_only"},
      {"strict without exit node", h_.config, "PUT", "/v1/nodes-config/" + b.id,
       R"({"exposure_mode":"strict_mesh_only"})", std::nullopt, 404, "node not found or update failed"},
      {"beta through alpha, mesh only", h_.config, "PUT", "/v1/nodes-config/" + b.id,
       R"({"selected_exit_node_id":")" + a.id + R"(","exposure_mode":"mesh_only"})", std::nullopt, 200, "ok"},
      {"configure a platform identity", h_.config, "POST", "/v1/nodes-config/" + sys.id, "{}", std::nullopt, 403,
       "platform identities cannot be configured as peers"},
      {"config of a missing node", h_.config, "POST", "/v1/nodes-config/node-none", "{}", std::nullopt, 404,
       "node not found or update failed"},
      {"delete a platform identity", h_.remove, "DELETE", "/v1/nodes/" + sys.id, "", std::nullopt, 403,
       "platform identities cannot be deleted as peers"},
      {"delete with a node token", h_.remove, "DELETE", "/v1/nodes/" + a.id, "", a.id, 403,
       "node tokens cannot delete nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ans = Call(c.h, c.method, c.target, c.body, c.token);
    EXPECT_EQ(ans.status, c.status) << ans.body;
    EXPECT_NE(ans.body.find(c.want), std::string::npos) << ans.body;
  }
  auto beta = store::GetNode(*store_, b.id);
  // The first test is that the read worked, the second that the node exists.
  ASSERT_TRUE(beta && *beta);
  // The later renames were all refused, so the name from the one that succeeded must still stand.
  EXPECT_EQ((*beta)->name, "Beta");
  EXPECT_EQ((*beta)->selected_exit_node_id, a.id);
  // The request said "mesh_only", which is accepted as another spelling and stored in this form.
  EXPECT_EQ((*beta)->exposure_mode, "strict_mesh_only");

  // Until the access policy exists every other node is reachable.
  auto view = Call(h_.connectivity, "GET", "/v1/nodes/" + b.id + "/connectivity");
  EXPECT_EQ(view.status, 200);
  EXPECT_NE(view.body.find("\"groups\":[],\"allowed_peers\":[{\"id\":\"" + a.id), std::string::npos) << view.body;
  // With nobody quarantined the key is left out, not sent as an empty list.
  EXPECT_EQ(view.body.find("quarantined_peers"), std::string::npos);
  EXPECT_EQ(Call(h_.connectivity, "GET", "/v1/nodes//connectivity").status, 404);
  EXPECT_EQ(Call(h_.connectivity, "GET", "/v1/nodes/" + sys.id + "/connectivity").status, 404);
  // The flag that reveals a platform identity to the get handler works for this view too.
  EXPECT_EQ(Call(h_.connectivity, "GET", "/v1/nodes/" + sys.id + "/connectivity?include_system=true").status, 200);

  // Deleting alpha leaves beta without an exit node; a second delete finds
  // nothing.
  EXPECT_EQ(Call(h_.remove, "DELETE", "/v1/nodes/" + a.id).status, 204);
  EXPECT_EQ(Call(h_.remove, "DELETE", "/v1/nodes/" + a.id).status, 404);
  beta = store::GetNode(*store_, b.id);
  ASSERT_TRUE(beta && *beta);
  // A leftover id would point beta at a node that no longer exists.
  EXPECT_EQ((*beta)->selected_exit_node_id, "");
  // The platform identity is still enrolled but stays out of the default list.
  EXPECT_EQ(Ids(Call(h_.list, "GET", "/v1/nodes").body), (std::vector<std::string>{"Beta"}));
}

// During an outage a list must not read as empty nor a node as missing.
TEST_P(NodeHandlersTest, OutageAnswers503) {
  if (!GetParam()) GTEST_SKIP() << "the memory registry has no outage";
  auto a = Enrol("alpha");
  // Closing the handle makes later queries fail. Alpha was enrolled before that, so a 404 for it
  // below would be a false answer.
  ASSERT_TRUE(store_->DB()->Close());
  // The peer list is built over the same NodeStore, so it meets the same closed database.
  for (auto [h, method, target] : std::vector<std::tuple<http::Handler, std::string, std::string>>{
           {h_.list, "GET", "/v1/nodes"},
           {h_.get, "GET", "/v1/nodes/" + a.id},
           {h_.remove, "DELETE", "/v1/nodes/" + a.id},
           {h_.config, "POST", "/v1/nodes-config/" + a.id},
           {h_.connectivity, "GET", "/v1/nodes/" + a.id + "/connectivity"},
           {nodes::ListPeersHandler(std::make_shared<nodes::PeerFeed>(nodes_, &store_->clock())), "GET",
            "/v1/peers"}}) {
    SCOPED_TRACE(target);
    // The configuration route needs a JSON body to get as far as the store; the other handlers are
    // sent it too.
    auto ans = Call(h, method, target, "{}");
    EXPECT_EQ(ans.status, 503);
    EXPECT_TRUE(ans.body.starts_with("{\"error\":\"")) << ans.body;
    // The prefix check alone would pass an empty message, so this asks for some text in the error.
    EXPECT_NE(ans.body, "{\"error\":\"\"}\n");
  }
}

// Bool() gives false and then true; the names make the mode readable in the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, NodeHandlersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Postgres" : "Memory"; });

}  // namespace
}  // namespace velnor::api
