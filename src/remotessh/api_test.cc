/*
 * Drives the remote SSH handlers directly, without a router or login, and checks the status, error
 * code and side effects of their replies. The fixture joins a gateway, a memory store and a fake
 * clock, and replaces the mesh dial and the SSH login with functions that connect at once, so
 * session input ends in a string the test can read. A request names its operator in a header,
 * which the API's actor function reads back. A session opens once the node's host key is approved,
 * so tests that need one approve the key first. Two tests swap in a second API with a certificate
 * issuer over the same gateway.
 */
#include "remotessh/api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/http_testing.h"
#include "remotessh/testing.h"
#include "sshca/sshca.h"

namespace velnor::remotessh {
namespace {

namespace ht = core::http::testing;

// A remote shell that appends its input to a string and ignores resizes and closes, so a test can
// compare exactly what reached the node.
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

// A mesh connection that carries nothing. The connectors in these tests ignore the connection they
// are handed, so it needs to exist but not to work.
class NullConn : public MeshConn {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override { return Ok(); }
  void SetDeadline(Time) override {}
};

// The host key that node-1 reports. It is not pinned at the start, so opening a session is refused
// until a test approves it.
const char* kAPIHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// The API over a memory store with one ready node "node-1", operators
// "user-1" and "user-2" on its team, and a gateway whose dial always
// connects.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryStore>();
    store->users = {TestUser("user-1"), TestUser("user-2")};
    // One team joins both operators to node-1, so user-2 is refused on user-1's session for not
    // owning it and not for lack of access to the node.
    store->teams = {TestTeam("team", {"user-1", "user-2"}, {"node-1"})};
    // The gateway shares its store and clock with the API built below, so both see the same
    // policy, pins and time.
    gw = RemoteSSHGateway::newRemoteSSHGateway(store, nullptr, {}, &clock);
    ASSERT_TRUE(gw);
    gw->setMeshDialer([](const Context&, const types::Node&, std::string_view, std::string_view)
                          -> Result<std::unique_ptr<MeshConn>> { return std::unique_ptr<MeshConn>(new NullConn); });
    // Takes the place of the SSH handshake and login. It keeps the newest shell in the fixture, so
    // after a second open the tests would read that session's input and no longer the first one's.
    gw->setConnector([this](RemoteSSHGateway& g, const std::string& id, std::unique_ptr<MeshConn>,
                            const std::string&, const sshca::PublicKey&, int64_t, int64_t,
                            std::string_view transport) -> Status {
      shell = std::make_shared<NullShell>();
      // A failed install returns here, so a session without a shell is never recorded as
      // connected.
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
    // Computed from the gateway's own key, so the node acknowledges whatever key this gateway
    // holds and the key check lets sessions through.
    caps.remote_ssh_gateway_key_fingerprints = std::vector<std::string>{
        remoteSSHGatewayKeyFingerprint(gw->publicKeyLine())};
    // The node is filled from the inside out because each assignment copies: a change to caps or
    // stats after this point would not reach the store.
    stats.capabilities = caps;
    n.stats = stats;
    store->nodes = {n};
    RemoteSSHAPIOptions o;
    o.store = store;
    o.gateway = gw;
    // The identity comes from a test header, so one API can serve several operators within a test.
    o.actor = [this](const core::http::Request& r) { return r.header.Get("X-Test-Actor"); };
    o.clock = &clock;
    api = std::make_shared<RemoteSSHAPI>(std::move(o));
    // The validator holds a plain pointer because the API already owns a reference to the gateway;
    // a shared pointer here would make a cycle and neither would be freed. In return, the API must
    // outlive any check the gateway makes through it.
    gw->setValidator([a = api.get()](const types::RemoteSSHSession& s) { return a->validateRemoteSSHSession(s); });
  }

  // Calls one handler through a member pointer, which lets a table of cases mix handlers. It
  // returns when the handler does, even for an event stream: the recorder then still holds the
  // open stream, and output published later shows up in it.
  ht::ResponseRecorder Call(void (RemoteSSHAPI::*h)(core::http::ResponseWriter&, core::http::Request&) const,
                            std::string method, std::string path, std::string actor, std::string body = "") {
    auto r = ht::NewRequest(method, path, std::move(body));
    r.header.Set("X-Test-Actor", actor);
    ht::ResponseRecorder w;
    ((*api).*h)(w, r);
    return w;
  }
  // The "code" field of an error reply, or "" when the body is not a JSON object or has no such
  // field. The case tables rely on this: a row that expects success has "" as its code.
  static std::string Code(const ht::ResponseRecorder& w) {
    auto v = json::Parse(w.body);
    if (!v || !v->is_object() || !v->as_object().contains("code")) return "";
    return std::string(v->as_object().at("code").as_string());
  }
  // Opens a session as root on node-1 and returns its id. The host key must be approved
  // beforehand, or the reply is 409. The status check is EXPECT because ASSERT cannot be used in a
  // function that returns a value; callers assert that the id is not empty.
  std::string Open(std::string actor = "user-1") {
    auto w = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", actor,
                  R"({"node_id":"node-1","username":"root"})");
    EXPECT_EQ(w.code, 201) << w.body;
    auto v = json::Parse(w.body);
    return v ? std::string(v->as_object().at("session").as_object().at("id").as_string()) : "";
  }

  // Declared first and so destroyed last, because the gateway and the API keep pointers to it. It
  // starts at midnight UTC, which the certificate times below build on.
  FakeClock clock{Time::Date(2026, 3, 1)};
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<RemoteSSHGateway> gw;
  std::shared_ptr<RemoteSSHAPI> api;
  std::shared_ptr<NullShell> shell;
};

TEST_F(APITest, HostKeyApprovalThenSessionItems) {
  auto first = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", "user-1",
                    R"({"node_id":"node-1","username":"root"})");
  // A first contact is a conflict and not a plain refusal: the same request succeeds once the key
  // has been approved.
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
  // The rows run in order against one live session. The refused close must leave it open, or the
  // later input and GET would not answer 200. The input row with "{" is sent by the owner, so the
  // 400 comes from the body and not from the ownership check.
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
  // The backslash and n in the request are a JSON escape, so the shell receives three bytes: l, s
  // and a newline. Equality also shows that the rejected input rows delivered nothing.
  EXPECT_EQ(shell->input, "ls\n");

  // The event stream: replay, one status, then live output.
  gw->publishOutput(id, "hi");
  // "hi" was published before this subscription, so it can arrive only by replay; "there" is
  // published afterwards and must come through the live path.
  auto ev = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, "GET", item + "/events", "user-1");
  ASSERT_TRUE(ev.stream());
  gw->publishOutput(id, "there");
  std::string data = ev.stream()->data();
  EXPECT_EQ(ev.stream()->header().Get("Content-Type"), "text/event-stream");
  // Each pattern is a whole event with the blank line that ends it, apart from the status event,
  // whose JSON varies and is matched up to its opening brace. The three offsets must rise, which
  // fixes the order replay, status, live.
  size_t a = data.find("event: output\ndata: {\"data\":\"hi\"}\n\n");
  size_t b = data.find("event: status\ndata: {");
  size_t c = data.find("event: output\ndata: {\"data\":\"there\"}\n\n");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << data;

  // Close needs no re-check: a withdrawn operator may still close, while a
  // GET re-checks and expires.
  auto policy = defaultRemoteSSHPolicy();
  policy.allowed_user_ids = std::vector<std::string>{"user-2"};
  // Saved straight to the store and not through PUT, so the GET below is the first request to meet
  // the new policy.
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(store.get(), policy));
  std::string id2 = id;
  auto get = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, "GET", item, "user-1");
  EXPECT_EQ(get.code, 403);
  EXPECT_EQ(Code(get), "REMOTE_SSH_SESSION_EXPIRED");
  EXPECT_NE(get.body.find("remote SSH operator is not allowed by policy"), std::string::npos);
  // The GET has already expired the session, so this also shows that closing a session that has
  // ended answers 200.
  auto close = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, "POST", item + "/close", "user-1");
  EXPECT_EQ(close.code, 200) << close.body;
  ev.stream()->ClientGone();
}

TEST_F(APITest, PolicyNodeAccessAndKeys) {
  // An empty policy would leave access open to everyone and is refused. The GET that follows
  // therefore still sees the default policy.
  auto empty = Call(&RemoteSSHAPI::handleRemoteSSHPolicy, "PUT", "/v1/remote-access/ssh/policy", "boss", "{}");
  EXPECT_EQ(empty.code, 400);
  EXPECT_EQ(Code(empty), "REMOTE_SSH_POLICY_INVALID");
  EXPECT_NE(empty.body.find("must restrict allowed users or teams"), std::string::npos);
  auto get = Call(&RemoteSSHAPI::handleRemoteSSHPolicy, "GET", "/v1/remote-access/ssh/policy", "boss");
  ASSERT_EQ(get.code, 200);
  // A ready node without a pin is listed pending; its host-key route 404s.
  EXPECT_NE(get.body.find(R"("pending_host_key":"ssh-ed25519 )"), std::string::npos) << get.body;
  // The closing "}]" ties the match to the last entry of a list, which is the single node's entry
  // here.
  EXPECT_NE(get.body.find(R"("status":"approval_required"}])"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find(R"("node_usernames":{"node-1":["root"]})"), std::string::npos) << get.body;
  EXPECT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "GET", "/v1/remote-access/ssh/host-keys/node-1", "b").code,
            404);
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  // The one row that succeeds comes last because it disables node-1. "{}" is valid JSON but must
  // not be read as enabled=false, or an empty body would switch a node off. In the last row "%2D"
  // is an escaped hyphen, so "node%2D1" has to reach the same node as "node-1".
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
  // Exactly one id, in its decoded form: storing "node%2D1" would leave the real node enabled.
  EXPECT_EQ(std::vector<std::string>(loadRemoteSSHPolicyConfig(store.get()).disabled_node_ids),
            std::vector<std::string>{"node-1"});
  // This test never approves the host key, yet the reply names the disabled node: that check is
  // reported ahead of the missing approval.
  auto disabled = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", "user-1",
                       R"({"node_id":"node-1","username":"root"})");
  EXPECT_EQ(Code(disabled), "REMOTE_SSH_PEER_DISABLED");

  auto key = Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "GET", "/v1/remote-access/ssh/gateway-key/", "boss");
  EXPECT_EQ(key.code, 200);
  // Rotation changes state, so a GET must not trigger it. Both paths exist, which makes a wrong
  // method 405 and not 404.
  EXPECT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "GET", "/v1/remote-access/ssh/gateway-key/rotate", "b").code,
            405);
  EXPECT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "POST", "/v1/remote-access/ssh/gateway-key", "b").code, 405);
  // Rotation stays the last step because node-1 still lists the fingerprint of the earlier key,
  // and nothing here updates it.
  auto rotated = Call(&RemoteSSHAPI::handleRemoteSSHGatewayKey, "POST", "/v1/remote-access/ssh/gateway-key/rotate", "b");
  EXPECT_EQ(rotated.code, 200) << rotated.body;
}

// A database that cannot be reached: every route answers 503 with
// Retry-After and none of the database's text, and a live session stays
// live until the store is back.
TEST_F(APITest, StoreOutageAnswers503AndKeepsSessions) {
  // The approval and the session need a working store, so both are done before the failure flags
  // are set.
  ASSERT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "POST", "/v1/remote-access/ssh/host-keys/node-1/approve",
                 "boss").code,
            200);
  std::string id = Open();
  ASSERT_FALSE(id.empty());
  std::string item = "/v1/remote-access/ssh/sessions/" + id;
  using H = void (RemoteSSHAPI::*)(core::http::ResponseWriter&, core::http::Request&) const;
  struct Case {
    H handler;
    std::string method, path, body;
  };
  // The bodies are well formed, so a 503 cannot be hidden by a 400. Closing has no row, as it does
  // not depend on a fresh policy check.
  const Case cases[] = {
      {&RemoteSSHAPI::handleRemoteSSHPolicy, "GET", "/v1/remote-access/ssh/policy", ""},
      {&RemoteSSHAPI::handleRemoteSSHPolicy, "PUT", "/v1/remote-access/ssh/policy",
       R"({"require_peer_team_membership":true})"},
      {&RemoteSSHAPI::handleRemoteSSHNodeAccess, "GET", "/v1/remote-access/ssh/nodes/node-1", ""},
      {&RemoteSSHAPI::handleRemoteSSHNodeAccess, "PUT", "/v1/remote-access/ssh/nodes/node-1", R"({"enabled":false})"},
      {&RemoteSSHAPI::handleRemoteSSHGatewayKey, "GET", "/v1/remote-access/ssh/gateway-key", ""},
      {&RemoteSSHAPI::handleRemoteSSHGatewayKey, "POST", "/v1/remote-access/ssh/gateway-key/rotate", ""},
      {&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "GET", "/v1/remote-access/ssh/host-keys/node-1", ""},
      {&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "POST", "/v1/remote-access/ssh/host-keys/node-1/approve", ""},
      {&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "DELETE", "/v1/remote-access/ssh/host-keys/node-1", ""},
      {&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions",
       R"({"node_id":"node-1","username":"root"})"},
      {&RemoteSSHAPI::handleRemoteSSHSessionItem, "GET", item, ""},
      {&RemoteSSHAPI::handleRemoteSSHSessionItem, "POST", item + "/input", R"({"data":"ls\n"})"},
      {&RemoteSSHAPI::handleRemoteSSHSessionItem, "GET", item + "/events", ""},
  };
  store->fail_reads = store->fail_writes = true;
  for (const auto& c : cases) {
    // Sent as user-1, who owns the session, so an ownership refusal cannot come ahead of the
    // outage.
    auto w = Call(c.handler, c.method, c.path, "user-1", c.body);
    EXPECT_EQ(w.code, 503) << c.method << " " << c.path << " " << w.body;
    EXPECT_EQ(Code(w), "STORE_UNAVAILABLE") << c.method << " " << c.path;
    EXPECT_EQ(w.header().Get("Retry-After"), "5") << c.method << " " << c.path;
    EXPECT_EQ(w.body.find("database is locked"), std::string::npos) << w.body;
    EXPECT_EQ(w.body.find("disk I/O error"), std::string::npos) << w.body;
  }
  // Runs the gateway's re-check by hand. An empty result, with the active status and empty error
  // below, shows that "could not ask" is not treated as "not allowed".
  EXPECT_TRUE(gw->RevalidateActiveSessions().empty());
  auto kept = gw->GetSession(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, types::kRemoteSSHStatusActive);
  EXPECT_TRUE(kept->error.empty()) << kept->error;
  auto check = api->validateRemoteSSHSession(*kept);
  ASSERT_FALSE(check);
  // The mark is what separates an outage from a refusal. In the first test a refusal by policy
  // expires the session; this error must not.
  EXPECT_TRUE(Is(check.error(), ErrStoreUnavailable));
  EXPECT_EQ(check.error().message(), "remote SSH authorization store unavailable");
  // Nothing was written while the store was down, and the session goes on.
  EXPECT_TRUE(loadRemoteSSHPolicyConfig(store.get()).disabled_node_ids.empty());
  EXPECT_TRUE(shell->input.empty());
  store->fail_reads = store->fail_writes = false;
  auto input = Call(&RemoteSSHAPI::handleRemoteSSHSessionItem, "POST", item + "/input", "user-1",
                    R"({"data":"ls\n"})");
  EXPECT_EQ(input.code, 200) << input.body;
  // One "ls\n" and not two: the input refused during the outage was dropped, not queued for later
  // delivery.
  EXPECT_EQ(shell->input, "ls\n");
}

// What a command printed (stdout and stderr) and its exit status.
std::pair<int, std::string> RunShell(const std::string& cmd) {
  std::string out;
  // The redirect is appended to the command text, so in a pipeline it would cover the last command
  // alone.
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, ""};
  char buf[4096];
  // Reads to the end before pclose, so the command is not cut off while it still has output to
  // write.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns a wait status and not the bare exit code: on Linux an exit code of 1 appears as
  // 256. Compare it with 0 for success.
  return {::pclose(f), out};
}

// The certificate a created session carries, as OpenSSH reads it.
TEST_F(APITest, AttachedSessionCertificateReadsWithSSHKeygen) {
  // The authority runs on the fixture's clock, which makes the validity times in the certificate
  // predictable.
  auto ca = sshca::NewSSHCA(clock);
  ASSERT_TRUE(ca) << ca.error().message();
  RemoteSSHAPIOptions o;
  o.store = store;
  o.gateway = gw;
  o.actor = [](const core::http::Request& r) { return r.header.Get("X-Test-Actor"); };
  o.clock = &clock;
  // Adapts the authority to the API's issuer. The lambda keeps its own copy of the handle, so the
  // authority lives as long as the API's options do.
  o.issue_cert = [ca = *ca](std::string_view node, std::string_view session,
                            std::string_view user) -> Result<RemoteSSHSessionCert> {
    VELNOR_ASSIGN_OR_RETURN(auto c, ca->IssueSessionCert(node, session, user));
    // Filled by position, so the order must follow the struct. The certificate line and the
    // fingerprint are both strings, and swapping them would still build.
    return RemoteSSHSessionCert{c.cert_line, c.fingerprint, c.serial, c.expiry,
                                sessionKeySigner(c.signer)};
  };
  api = std::make_shared<RemoteSSHAPI>(std::move(o));
  // The earlier validator points at the API that was just replaced, so it has to be set again
  // before the gateway checks a session.
  gw->setValidator([a = api.get()](const types::RemoteSSHSession& s) { return a->validateRemoteSSHSession(s); });
  // What the login offers, in order, read when the dial runs.
  std::vector<std::string> offered;
  // Asks for the login signers inside the connector because the certificate must be attached
  // before the dial; reading them after the request would not prove that. It captures locals by
  // reference, so no dial may run once this test has returned.
  gw->setConnector([&](RemoteSSHGateway& g, const std::string& id, std::unique_ptr<MeshConn>, const std::string&,
                       const sshca::PublicKey&, int64_t, int64_t, std::string_view) -> Status {
    for (const auto& signer : g.loginSigners(id)) offered.push_back(signer->public_key_blob());
    return g.installConnection(id, std::make_shared<NullShell>());
  });
  ASSERT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "POST", "/v1/remote-access/ssh/host-keys/node-1/approve",
                 "boss").code,
            200);
  auto created = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", "user-1",
                      R"({"node_id":"node-1","username":"root"})");
  ASSERT_EQ(created.code, 201) << created.body;
  types::RemoteSSHCreateResponse resp;
  ASSERT_TRUE(json::Decode(created.body, resp)) << created.body;
  const std::string& id = resp.session.id;
  // One hour after the fake clock's midnight, and the clock is not advanced in this test.
  EXPECT_EQ(resp.session.cert_expires_at, Time::Date(2026, 3, 1, 1, 0, 0));
  EXPECT_TRUE(resp.session.cert_line.empty());
  // The decoded field would also be empty if the reply carried "cert_line":"". The text search
  // shows that the name is absent altogether.
  EXPECT_EQ(created.body.find("cert_line"), std::string::npos);
  auto s = gw->GetSession(id);
  ASSERT_TRUE(s);
  // The gateway keeps the line that the reply leaves out, because the login needs it.
  ASSERT_FALSE(s->cert_line.empty());

  // The session id gives the test a directory of its own, which can then be removed whole.
  auto dir = std::filesystem::temp_directory_path() / ("velnor-cert-" + id);
  std::filesystem::create_directories(dir);
  std::string file = (dir / "session-cert.pub").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ssh-keygen opens the file.
  std::ofstream(file) << s->cert_line << "\n";
  // ssh-keygen prints validity in local time, so the zone is fixed to match the UTC times expected
  // below.
  auto [status, out] = RunShell("TZ=UTC ssh-keygen -L -f " + file);
  // Removed before the first assertion on the output, so a failure leaves no files behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << out;
  auto has = [&](const std::string& t) { return out.find(t) != std::string::npos; };
  EXPECT_TRUE(has("Type: ssh-ed25519-cert-v01@openssh.com user certificate")) << out;
  EXPECT_TRUE(has("Key ID: \"gateway-node-1-" + id + "\"")) << out;
  EXPECT_TRUE(has(fmt::format("Serial: {}", resp.session.cert_serial))) << out;
  // Both ends are exact to the second: the certificate starts at the clock's time, with no margin
  // before it, and lasts one hour.
  EXPECT_TRUE(has("Valid: from 2026-03-01T00:00:00 to 2026-03-01T01:00:00")) << out;
  EXPECT_TRUE(has("Principals: \n                root\n")) << out;
  EXPECT_TRUE(has("Critical Options: (none)")) << out;
  EXPECT_TRUE(has("permit-pty")) << out;
  // The fingerprint helper works on any public key line and is used here on the authority's key,
  // not the gateway's. Its text has to match the form ssh-keygen prints.
  EXPECT_TRUE(has("Signing CA: ED25519 " + remoteSSHGatewayKeyFingerprint((*ca)->PublicKeyLine()) +
                  " (using ssh-ed25519)"))
      << out;
  // The dial already offered the certificate, then the gateway's own key.
  ASSERT_EQ(offered.size(), 2u);
  // An SSH key blob carries its type name as plain text, so a substring search tells a certificate
  // from a bare key. The certificate has to come first.
  EXPECT_NE(offered[0].find("ssh-ed25519-cert-v01@openssh.com"), std::string::npos);
  EXPECT_EQ(offered[1].find("-cert-"), std::string::npos);
}

// A certificate that cannot be issued ends the request before any dial,
// with 500 and no word of the cause.
TEST_F(APITest, CertificateFailureClosesTheSessionBeforeTheDial) {
  RemoteSSHAPIOptions o;
  o.store = store;
  o.gateway = gw;
  o.actor = [](const core::http::Request& r) { return r.header.Get("X-Test-Actor"); };
  o.clock = &clock;
  o.issue_cert = [](std::string_view, std::string_view, std::string_view) -> Result<RemoteSSHSessionCert> {
    // "entropy" is the word to look for: it appears in the cause and must not appear in the reply.
    return Fail("sign cert: no entropy");
  };
  api = std::make_shared<RemoteSSHAPI>(std::move(o));
  // Counts connector calls, as a failing connector alone would not show whether a dial was tried.
  int dials = 0;
  gw->setConnector([&](RemoteSSHGateway&, const std::string&, std::unique_ptr<MeshConn>, const std::string&,
                       const sshca::PublicKey&, int64_t, int64_t, std::string_view) -> Status {
    dials++;
    return Fail("not reached");
  });
  // Without the approval the request would stop at 409 and never reach the certificate step.
  ASSERT_EQ(Call(&RemoteSSHAPI::handleRemoteSSHHostKeyItem, "POST", "/v1/remote-access/ssh/host-keys/node-1/approve",
                 "boss").code,
            200);
  auto created = Call(&RemoteSSHAPI::handleRemoteSSHSessions, "POST", "/v1/remote-access/ssh/sessions", "user-1",
                      R"({"node_id":"node-1","username":"root"})");
  EXPECT_EQ(created.code, 500) << created.body;
  EXPECT_EQ(Code(created), "REMOTE_SSH_CERT_ISSUE_FAILED");
  EXPECT_EQ(created.body.find("entropy"), std::string::npos) << created.body;
  EXPECT_EQ(dials, 0);
}

TEST(RemoteSSHPathTest, Segments) {
  // " a%20b " decodes to " a b " and is then trimmed to "a b", so the inner space survives. The
  // third segment, "x", is dropped.
  EXPECT_EQ(parseRemoteSSHItemPath("/p/ a%20b /approve/x", "/p/"), (std::pair<std::string, std::string>{"a b", "approve"}));
  // "zz" is not hexadecimal, so the id becomes empty and is not passed on in its raw form.
  EXPECT_EQ(parseRemoteSSHItemPath("/p/%zz", "/p/"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(parseRemoteSSHItemPath("/q/a", "/p/"), (std::pair<std::string, std::string>{"", ""}));
  // The extra slash before "n1" is skipped and does not count as an empty first segment; the
  // trailing slashes give an empty action.
  EXPECT_EQ(parseRemoteSSHItemPath("/p//n1//", "/p/"), (std::pair<std::string, std::string>{"n1", ""}));
}

}  // namespace
}  // namespace velnor::remotessh
