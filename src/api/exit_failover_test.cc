// An exit node whose heartbeat makes it ineligible: the heartbeat route,
// the store and the failover task as the process wires them, in both
// storage modes, until its client has moved.
#include <gtest/gtest.h>

#include <thread>

#include "api/api_test_util.h"
#include "api/dns_wiring.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"

namespace velnor::api::testing {
namespace {

class ExitFailoverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && store::testing::TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
    f_ = std::make_unique<APIFixture>(GetParam(), HandlerServices{}, false, false, SetExitRouteStoreHooks);
    f_->Build();
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body,
              const std::string& token = "static-admin") {
    auto r = APIFixture::Req(method, path, body);
    r.header.Set("Authorization", "Bearer " + token);
    return f_->Do(std::move(r));
  }
  // An enrolled Linux server and its node token.
  std::pair<types::Node, std::string> Node(const std::string& name) {
    auto n = store::Enroll(*f_->store, name, "key-" + name, "linux", "server");
    EXPECT_TRUE(n) << n.error().message();
    if (!n) return {};
    std::string secret = "nt-" + name;
    EXPECT_TRUE(store::CreateAPIToken(*f_->store, "node:" + n->id, secret, {"heartbeat"}, Time(), "test"));
    return {*n, secret};
  }
  void Beat(const std::pair<types::Node, std::string>& n, const std::string& env) {
    Answer a = Call("POST", "/v1/heartbeat",
                    R"({"id":")" + n.first.id + R"(","e2e_public_key":"key-)" + n.first.name +
                        R"(","os":"linux","env":")" + env + "\"}",
                    n.second);
    EXPECT_EQ(a.status, 200) << a.body;
  }
  std::string Selected(const std::string& id) {
    auto n = store::GetNode(*f_->store, id);
    return n && *n ? (*n)->selected_exit_node_id : "<missing>";
  }
  std::unique_ptr<APIFixture> f_;
};

// The route's auto-apply is off (no client groups): the failover itself
// moves the client to the pool's other exit node.
TEST_P(ExitFailoverTest, HeartbeatThatLosesEligibilityMovesTheClients) {
  auto a = Node("exit-a"), b = Node("exit-b"), client = Node("client");
  Beat(a, "server");
  Beat(b, "server");
  for (const auto* n : {&a, &b}) {
    Answer r = Call("POST", "/v1/nodes-config/" + n->first.id, R"({"is_exit_node":true})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Answer route = Call("PUT", "/v1/exit-routes/default-internet",
                      R"({"enabled":true,"strategy":"failover","router_peer_ids":[")" + a.first.id + R"(",")" +
                          b.first.id + R"("],"client_group_ids":[]})");
  ASSERT_EQ(route.status, 200) << route.body;
  ASSERT_NE(route.body.find("\"auto_apply\":false"), std::string::npos) << route.body;
  Answer chose = Call("POST", "/v1/nodes-config/" + client.first.id,
                      R"({"selected_exit_node_id":")" + a.first.id + "\"}");
  ASSERT_EQ(chose.status, 200) << chose.body;
  ASSERT_EQ(Selected(client.first.id), a.first.id);

  Beat(a, "desktop");
  auto old = store::GetNode(*f_->store, a.first.id);
  ASSERT_TRUE(old && *old);
  EXPECT_FALSE((*old)->is_exit_node);
  // The failover runs on a task of its own, after the heartbeat answered.
  for (int i = 0; i < 500 && Selected(client.first.id) != b.first.id; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Selected(client.first.id), b.first.id);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitFailoverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "PostgreSQL" : "Memory"; });

}  // namespace
}  // namespace velnor::api::testing
