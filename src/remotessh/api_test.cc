#include "remotessh/api.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "remotessh/testing.h"

namespace velnor::remotessh {
namespace {

namespace ht = core::http::testing;

class NullShell : public remoteSSHShell {
 public:
  Status WriteInput(std::string_view data) override {
    input += data;
    return Ok();
  }
  void WindowChange(int64_t, int64_t) override {}
  void CloseInput() override {}
  void CloseSession() override {}
  void CloseClient() override {}
  std::string input;
};

class NullConn : public MeshConn {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override { return Ok(); }
  void SetDeadline(Time) override {}
};

const char* kAPIHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// The API over a memory store with one ready node "node-1", operators
// "user-1" and "user-2" on its team, and a gateway whose dial always
// connects.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryStore>();
    store->users = {TestUser("user-1"), TestUser("user-2")};
    store->teams = {TestTeam("team", {"user-1", "user-2"}, {"node-1"})};
    gw = RemoteSSHGateway::newRemoteSSHGateway(store, nullptr, {}, &clock);
    ASSERT_TRUE(gw);
    gw->setMeshDialer([](const Context&, const types::Node&, std::string_view, std::string_view)
                          -> Result<std::unique_ptr<MeshConn>> { return std::unique_ptr<MeshConn>(new NullConn); });
    gw->setConnector([this](RemoteSSHGateway& g, const std::string& id, std::unique_ptr<MeshConn>,
                            const std::string&, const sshca::PublicKey&, int64_t, int64_t,
                            std::string_view transport) -> Status {
      shell = std::make_shared<NullShell>();
      VELNOR_RETURN_IF_ERROR(g.installConnection(id, shell));
      g.recordConnected(id, transport);
      return Ok();
    });
    types::Node n;
    n.id = "node-1";
    n.kind = "peer";
    n.mesh_ip = "100.64.0.2";
    types::NodeStats stats;
    types::AgentCapabilities caps;
    caps.supports_remote_ssh = caps.remote_ssh_enabled = true;
    caps.remote_ssh_port = 22022;
    caps.remote_ssh_host_key = kAPIHostKey;
    caps.remote_ssh_gateway_key_fingerprints = std::vector<std::string>{
        remoteSSHGatewayKeyFingerprint(gw->publicKeyLine())};
    stats.capabilities = caps;
    n.stats = stats;
    store->nodes = {n};
    RemoteSSHAPIOptions o;
    o.store = store;
    o.gateway = gw;
    o.actor = [this](const core::http::Request& r) { return r.header.Get("X-Test-Actor"); };
    o.clock = &clock;
    api = std::make_shared<RemoteSSHAPI>(std::move(o));
    gw->setValidator([a = api.get()](const types::RemoteSSHSession& s) { return a->validateRemoteSSHSession(s); });
  }

  ht::ResponseRecorder Call(void (RemoteSSHAPI::*h)(core::http::ResponseWriter&, core::http::Request&) const,
                            std::string method, std::string path, std::string actor, std::string body = "") {
    auto r = ht::NewRequest(method, path, std::move(body));
    r.header.Set("X-Test-Actor", actor);
    ht::ResponseRecorder w;
    ((*api).*h)(w, r);
    return w;
  }
  static std::string Code(const ht::ResponseRecorder& w) {
    auto v = json::Parse(w.body);
    if (!v || !v->is_object() || !v->as_object().contains("code")) return "";
    return std::string(v->as_object().at("code").as_string());
  }
  std::string Open(std::string actor = "user-1") {
    auto w = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", actor,
                  R"({"node_id":"node-1","username":"root"})");
    EXPECT_EQ(w.code, 201) << w.body;
    auto v = json::Parse(w.body);
    return v ? std::string(v->as_object().at("session").as_object().at("id").as_string()) : "";
  }

  FakeClock clock{Time::Date(2026, 3, 1)};
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<RemoteSSHGateway> gw;
  std::shared_ptr<RemoteSSHAPI> api;
  std::shared_ptr<NullShell> shell;
};

TEST_F(APITest, HostKeyApprovalThenSessionItems) {
  auto first = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", "user-1",
                    R"({"node_id":"node-1","username":"root"})");
  EXPECT_EQ(first.code, 409);
  EXPECT_EQ(Code(first), "REMOTE_SSH_HOST_KEY_APPROVAL_REQUIRED");
  EXPECT_NE(first.body.find("remote SSH host key approval required"), std::string::npos);
  auto approve = Call(&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "POST",
                      "/v1/remote-access/ssh/host-keys/node-1/approve", "boss");
  ASSERT_EQ(approve.code, 200) << approve.body;
  std::string id = Open();
  ASSERT_FALSE(id.empty());

  // Another operator, an API token, an unknown action, input, close.
  std::string item = "/v1/remote-access/ssh/sessions/" + id;
  struct Case {
    std::string method, path, actor, body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"GET", item, "user-2", "", 403, "REMOTE_SSH_SESSION_FORBIDDEN"},
      {"POST", item + "/close", "user-2", "", 403, "REMOTE_SSH_SESSION_FORBIDDEN"},
      {"GET", item, "api_token:static", "", 403, "REMOTE_SSH_INTERACTIVE_SESSION_REQUIRED"},
      {"GET", "/v1/remote-access/ssh/sessions/rss_none", "user-1", "", 404, "REMOTE_SSH_NOT_FOUND"},
      {"GET", item + "/nope", "user-1", "", 404, "REMOTE_SSH_ENDPOINT_NOT_FOUND"},
      {"GET", item + "/input", "user-1", "", 405, "METHOD_NOT_ALLOWED"},
      {"POST", item + "/input", "user-1", "{", 400, "INVALID_JSON"},
      {"POST", item + "/input", "user-1", R"({"data":"ls\n"})", 200, ""},
      {"GET", item, "user-1", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, c.method, c.path, c.actor, c.body);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path << " " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.method << " " << c.path;
  }
  EXPECT_EQ(shell->input, "ls\n");

  // The event stream: replay, one status, then live output.
  gw->publishOutput(id, "hi");
  auto ev = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, "GET", item + "/events", "user-1");
  ASSERT_TRUE(ev.stream());
  gw->publishOutput(id, "there");
  std::string data = ev.stream()->data();
  EXPECT_EQ(ev.stream()->header().Get("Content-Type"), "text/event-stream");
  size_t a = data.find("event: output\ndata: {\"data\":\"hi\"}\n\n");
  size_t b = data.find("event: status\ndata: {");
  size_t c = data.find("event: output\ndata: {\"data\":\"there\"}\n\n");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << data;

  // Close needs no re-check: a withdrawn operator may still close, while a
  // GET re-checks and expires.
  auto policy = defaultRemoteSSHPolicy();
  policy.allowed_user_ids = std::vector<std::string>{"user-2"};
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(store.get(), policy));
  std::string id2 = id;
  auto get = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, "GET", item, "user-1");
  EXPECT_EQ(get.code, 403);
  EXPECT_EQ(Code(get), "REMOTE_SSH_SESSION_EXPIRED");
  EXPECT_NE(get.body.find("remote SSH operator is not allowed by policy"), std::string::npos);
  auto close = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, "POST", item + "/close", "user-1");
  EXPECT_EQ(close.code, 200) << close.body;
  ev.stream()->ClientGone();
}

TEST_F(APITest, PolicyNodeAccessAndKeys) {
  auto empty = Call(&RemoteSSHAPI::handleRemoteSSHPolicy, "PUT", "/v1/remote-access/ssh/policy", "boss", "{}");
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(Code(empty), "REMOTE_SSH_POLICY_INVALID");
  EXPECT_NE(empty.body.find("must restrict allowed users or teams"), std::string::npos);
  auto get = Call(&RemoteSSHAPI::handleRemoteSSHPolicy, "GET", "/v1/remote-access/ssh/policy", "boss");
  ASSERT_EQ(get.code, 200);
  // A ready node without a pin is listed pending; its host-key route 404s.
  EXPECT_NE(get.body.find(R"("pending_host_key":"ssh-ed25519 )"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find(R"("status":"approval_required"}])"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find(R"("node_usernames":{"node-1":["root"]})"), std::string::npos) << get.body;
  EXPECT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "GET", "/v1/remote-access/ssh/host-keys/node-1", "b").code,
            404);
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"PUT", "/v1/remote-access/ssh/nodes/", R"({"enabled":false})", 404, "REMOTE_SSH_NODE_NOT_FOUND"},
      {"GET", "/v1/remote-access/ssh/nodes/nope", "", 404, "NODE_NOT_FOUND"},
      {"DELETE", "/v1/remote-access/ssh/nodes/node-1", "", 405, "METHOD_NOT_ALLOWED"},
      {"PUT", "/v1/remote-access/ssh/nodes/node-1", "{}", 400, "REMOTE_SSH_ENABLED_REQUIRED"},
      {"PUT", "/v1/remote-access/ssh/nodes/node-1", "[", 400, "INVALID_JSON"},
      {"PUT", "/v1/remote-access/ssh/nodes/node%2D1", R"({"enabled":false})", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = Call(&RemoteSSHAPI::handleRemoteSSHNodeAccess, c.method, c.path, "boss", c.body);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path << " " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.method << " " << c.path;
  }
  EXPECT_EQ(std::vector<std::string>(loadRemoteSSHPolicyConfig(store.get()).disabled_node_ids),
            std::vector<std::string>{"node-1"});
  auto disabled = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", "user-1",
                       R"({"node_id":"node-1","username":"root"})");
  EXPECT_EQ(Code(disabled), "REMOTE_SSH_PEER_DISABLED");

  auto key = Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "GET", "/v1/remote-access/ssh/gateway-key/", "boss");
  EXPECT_EQ(key.code, 200);
  EXPECT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "GET", "/v1/remote-access/ssh/gateway-key/rotate", "b").code,
            405);
  EXPECT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "POST", "/v1/remote-access/ssh/gateway-key", "b").code, 405);
  auto rotated = Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "POST", "/v1/remote-access/ssh/gateway-key/rotate", "b");
  EXPECT_EQ(rotated.code, 200) << rotated.body;
}

TEST(RemoteSSHPathTest, Segments) {
  EXPECT_EQ(parseRemoteSSHItemPath("/p/ a%20b /approve/x", "/p/"), (std::pair<std::string, std::string>{"a b", "approve"}));
  EXPECT_EQ(parseRemoteSSHItemPath("/p/%zz", "/p/"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(parseRemoteSSHItemPath("/q/a", "/p/"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(parseRemoteSSHItemPath("/p//n1//", "/p/"), (std::pair<std::string, std::string>{"n1", ""}));
}

}  // namespace
}  // namespace velnor::remotessh
