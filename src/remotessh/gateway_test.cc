#include "remotessh/gateway.h"

#include <gtest/gtest.h>

#include "remotessh/testing.h"

namespace velnor::remotessh {
namespace {

using types::RemoteSSHSession;

struct Recorded {
  std::string type, severity, actor, resource, detail;
};

class FakeShell : public remoteSSHShell {
 public:
  Status WriteInput(std::string_view data) override {
    std::lock_guard lock(mu);
    input += data;
    return Ok();
  }
  void WindowChange(int64_t cols, int64_t rows) override {
    std::lock_guard lock(mu);
    resizes.emplace_back(cols, rows);
  }
  void CloseInput() override { closes.push_back("stdin"); }
  void CloseSession() override { closes.push_back("session"); }
  void CloseClient() override { closes.push_back("client"); }
  std::mutex mu;
  std::string input;
  std::vector<std::pair<int64_t, int64_t>> resizes;
  std::vector<std::string> closes;
};

class FakeConn : public MeshConn {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override {
    closed = true;
    return Ok();
  }
  void SetDeadline(Time) override {}
  bool closed = false;
};

const char* kHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

types::Node ReadyNode(std::string id) {
  types::Node n;
  n.id = std::move(id);
  n.name = " box ";
  n.mesh_ip = "100.64.0.2";
  types::NodeStats stats;
  types::AgentCapabilities caps;
  caps.remote_ssh_host_key = kHostKey;
  stats.capabilities = caps;
  n.stats = stats;
  return n;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryStore>();
    gw = RemoteSSHGateway::newRemoteSSHGateway(store, nullptr, [this](auto t, auto s, auto a, auto r, auto d) {
      // Calls back into the gateway: deadlocks if recorded under its mutex.
      (void)gw->publicKeyLine();
      std::lock_guard lock(events_mu);
      events.push_back({std::string(t), std::string(s), std::string(a), std::string(r), std::string(d)});
    }, &clock);
    ASSERT_TRUE(gw);
    gw->setMeshDialer([this](const Context&, const types::Node&, std::string_view service, std::string_view family)
                          -> Result<std::unique_ptr<MeshConn>> {
      dialed.emplace_back(std::string(service) + " " + std::string(family));
      if (!dial_error.empty()) return Fail(dial_error);
      return std::unique_ptr<MeshConn>(std::make_unique<FakeConn>());
    });
    gw->setConnector([this](RemoteSSHGateway& g, const std::string& id, std::unique_ptr<MeshConn>,
                            const std::string& target, const sshca::PublicKey&, int64_t rows, int64_t cols,
                            std::string_view transport) -> Status {
      last_target = target;
      last_size = {cols, rows};
      if (!connect_error.empty()) return Fail(connect_error);
      auto shell = std::make_shared<FakeShell>();
      shells[id] = shell;
      VELNOR_RETURN_IF_ERROR(g.installConnection(id, shell));
      g.recordConnected(id, transport);
      return Ok();
    });
  }

  RemoteSSHSession Open(std::string actor = "user-1", std::string node = "node-1") {
    auto s = gw->CreateSession(Context::Background(), ReadyNode(node), "root", actor, 0, 0, "");
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : RemoteSSHSession{};
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  static std::vector<std::string> Drain(const std::shared_ptr<remoteSSHEventQueue>& q) {
    std::vector<std::string> out;
    while (auto e = q->TryPop()) out.push_back(std::string(e->Event()) + " " + std::string(e->Data()));
    return out;
  }

  FakeClock clock{Time::Date(2026, 3, 1)};
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<RemoteSSHGateway> gw;
  std::mutex events_mu;
  std::vector<Recorded> events;
  std::vector<std::string> dialed;
  std::string dial_error, connect_error, last_target;
  std::pair<int64_t, int64_t> last_size;
  std::map<std::string, std::shared_ptr<FakeShell>> shells;
};

TEST_F(GatewayTest, CreateChecksAndShape) {
  struct Case {
    std::string user, family;
    std::string err;
  };
  const Case cases[] = {
      {"root", "", ""},
      {"_svc", "4", ""},
      {std::string(64, 'a'), "auto", ""},
      {"9lives", "", "valid username is required"},
      {"-x", "", "valid username is required"},
      {std::string(65, 'a'), "", "valid username is required"},
      {"a b", "", "valid username is required"},
      {"jos\xc3\xa9", "", "valid username is required"},
      {"root", "ipx", "valid remote SSH address family is required"},
      {"root", "ipv6", "remote SSH address family is unavailable on this peer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    n++;
    auto s = gw->CreateSession(Context::Background(), ReadyNode("node-" + std::to_string(n)), " " + c.user + " ",
                               "user-" + std::to_string(n), 0, 0, c.family);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.user << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.user;
      EXPECT_EQ(s.error().message(), c.err) << c.user;
    }
  }
  auto s = gw->CreateSession(Context::Background(), ReadyNode("node-x"), "root", "user-x", 300, 500, "ipv4");
  ASSERT_TRUE(s);
  EXPECT_EQ(last_size, (std::pair<int64_t, int64_t>{400, 200}));
  EXPECT_EQ(last_target, "mesh:velnor.remote-ssh:node-x");
  EXPECT_EQ(dialed.back(), "velnor.remote-ssh:node-x ipv4");
  EXPECT_EQ(s->status, "active");
  EXPECT_EQ(s->node_name, "box");
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_TRUE(s->id.starts_with("rss_"));
  EXPECT_EQ(s->expires_at, clock.Now().Add(Duration::Minutes(30)));
  Open("user-y", "node-y");
  EXPECT_EQ(last_size, (std::pair<int64_t, int64_t>{80, 24}));
  // The record never shows the certificate line and always the expiry.
  gw->SetSessionCertLine(s->id, "ssh-ed25519-cert-v01@openssh.com AAAA", nullptr);
  auto enc = json::Encode(*gw->GetSession(s->id));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->find("cert_line"), std::string::npos);
  EXPECT_NE(enc->find(R"("cert_expires_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(enc->find("cert_serial"), std::string::npos);
  EXPECT_EQ(Types().back(), "remote_ssh.connected");
}

TEST_F(GatewayTest, Limits) {
  // 4th of one operator, 5th on one node, 33rd in all.
  for (int i = 0; i < 3; i++) Open("op", "node-" + std::to_string(i));
  auto fourth = gw->CreateSession(Context::Background(), ReadyNode("node-9"), "root", "op", 0, 0, "");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message(), "remote SSH operator session limit reached");
  auto one = gw->GetSession(Open("other", "node-a").id);
  ASSERT_TRUE(gw->CloseSession(Open("op2", "node-b").id, "op2", "bye"));
  for (int i = 0; i < 3; i++) Open("n" + std::to_string(i), "node-a");
  auto fifth = gw->CreateSession(Context::Background(), ReadyNode("node-a"), "root", "n9", 0, 0, "");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "remote SSH peer session limit reached");
  // Ended sessions do not count: 3 + 4 open, 25 more reach 32.
  for (int i = 0; i < 25; i++) Open("u" + std::to_string(i), "m" + std::to_string(i));
  auto last = gw->CreateSession(Context::Background(), ReadyNode("node-z"), "root", "new", 0, 0, "");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "remote SSH session limit reached");
  // A closed session of the operator frees a place.
  ASSERT_TRUE(gw->CloseSession(one->id, "other", "done"));
  EXPECT_TRUE(gw->CreateSession(Context::Background(), ReadyNode("node-z"), "root", "new", 0, 0, ""));
}

TEST_F(GatewayTest, PruneReasonsAndRemoval) {
  auto orphan = Open("a", "n1");
  auto idle = Open("b", "n2");
  auto watched = gw->Subscribe(idle.id);
  ASSERT_TRUE(watched);
  clock.Advance(Duration::Seconds(121));
  EXPECT_EQ(gw->GetSession(orphan.id)->error, "session expired: orphaned");
  EXPECT_EQ(shells[orphan.id]->closes, (std::vector<std::string>{"stdin", "session", "client"}));
  EXPECT_EQ(gw->GetSession(idle.id)->status, "active");
  clock.Advance(Duration::Seconds(480));  // 601 s without activity
  EXPECT_EQ(gw->GetSession(idle.id)->error, "session expired: idle");
  // Ended records leave 60 seconds after their last change.
  clock.Advance(Duration::Seconds(60));
  EXPECT_TRUE(gw->GetSession(idle.id));
  clock.Advance(Duration::Seconds(1));
  EXPECT_FALSE(gw->GetSession(idle.id));
  EXPECT_FALSE(gw->GetSession(orphan.id));
  watched->cancel();  // closes the channel of a removed session
  EXPECT_TRUE(watched->events->Closed());

  // Output keeps a session from idling; the 30-minute lifetime ends it.
  auto busy = Open("c", "n3");
  auto sub = gw->Subscribe(busy.id);
  for (int i = 0; i < 6; i++) {
    clock.Advance(Duration::Seconds(300));
    gw->publishOutput(busy.id, "tick");
    Drain(sub->events);
  }
  EXPECT_EQ(gw->GetSession(busy.id)->error, "session expired: ttl");
  int expired = 0;
  for (const auto& e : events) {
    if (e.type == "remote_ssh.expired") {
      expired++;
      EXPECT_EQ(e.severity, "warning");
    }
  }
  EXPECT_EQ(expired, 3);
  EXPECT_EQ(events.back().detail, "node=n3 reason=ttl");
}

TEST_F(GatewayTest, CloseExpireFailRevalidate) {
  auto s = Open("op", "n1");
  auto closed = gw->CloseSession(s.id, "closer", "  done ");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, "closed");
  EXPECT_EQ(events.back().type, "remote_ssh.closed");
  EXPECT_EQ(events.back().actor, "closer");
  EXPECT_EQ(events.back().detail, "done");
  size_t n = events.size();
  EXPECT_EQ(gw->CloseSession(s.id, "closer", "again")->status, "closed");
  EXPECT_EQ(gw->expireSession(s.id, "x", std::nullopt).status, "closed");
  // The shell's end after an operator close adds no event.
  gw->waitSSHSession(s.id, shells[s.id], {"Process exited with status 1", true});
  EXPECT_EQ(events.size(), n);
  EXPECT_EQ(gw->CloseSession("rss_missing", "x", "").error().message(), "session not found");

  // A shell that exits ends the session cleanly.
  auto ended = Open("op", "n2");
  gw->waitSSHSession(ended.id, shells[ended.id], {"Process exited with status 1", true});
  EXPECT_EQ(gw->GetSession(ended.id)->status, "closed");
  EXPECT_EQ(gw->GetSession(ended.id)->error, "");
  EXPECT_EQ(events.back().detail, "native ssh session ended");
  EXPECT_EQ(events.back().severity, "info");
  auto dropped = Open("op", "n3");
  gw->waitSSHSession(dropped.id, shells[dropped.id], {"connection lost", false});
  EXPECT_EQ(gw->GetSession(dropped.id)->error, "connection lost");

  // A validator that refuses expires the session.
  auto live = Open("op2", "n4");
  gw->setValidator([](const RemoteSSHSession& s) -> Status {
    if (s.username == "root") return Fail("operator disabled");
    return Ok();
  });
  EXPECT_TRUE(gw->RevalidateSession(ended.id).err);  // ended: no call
  auto re = gw->RevalidateSession(live.id);
  ASSERT_FALSE(re.err);
  EXPECT_EQ(re.err.error().message(), "operator disabled");
  EXPECT_EQ(re.session.error, "session expired: authorization_revoked: operator disabled");
  EXPECT_EQ(events.back().detail, "node=n4 reason=authorization_revoked");
  EXPECT_EQ(gw->RevalidateSession("rss_x").err.error().message(), "session not found");
  auto live2 = Open("op3", "n5");
  auto expired = gw->RevalidateActiveSessions();
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, live2.id);
  gw->setValidator({});

  // Node-wide expiry touches only open sessions.
  auto a = Open("p", "shared");
  auto b = Open("q", "shared");
  ASSERT_TRUE(gw->CloseSession(a.id, "p", ""));
  auto by_node = gw->expireSessionsForNode(" shared ", "peer_disabled");
  ASSERT_EQ(by_node.size(), 1u);
  EXPECT_EQ(by_node[0].id, b.id);
  EXPECT_TRUE(gw->expireSessionsForNode(" ", "x").empty());
}

TEST_F(GatewayTest, DialFailures) {
  types::Node no_key = ReadyNode("n1");
  no_key.stats->capabilities->remote_ssh_host_key = " ";
  auto r = gw->CreateSession(Context::Background(), no_key, "root", "op", 0, 0, "");
  EXPECT_EQ(r.error().message(), "peer did not report a valid SSH host key");
  EXPECT_TRUE(dialed.empty());

  dial_error = "no route";
  clock.Advance(Duration::Milliseconds(1));
  auto failed = gw->CreateSession(Context::Background(), ReadyNode("n\"2"), "root", "op", 0, 0, "");
  ASSERT_FALSE(failed);
  std::string text = failed.error().message();
  EXPECT_EQ(text, "remote SSH dial failed for peer \"n\\\"2\"\nat 2026-03-01T00:00:00Z\nafter 0s\nattempts:\n"
                  "  - mesh bridge: no route\nlast step: mesh bridge: no route");
  // The failed session stays with its replay: starting, failed, error.
  std::vector<std::string> ids;
  std::string id;
  for (const auto& e : events) {
    if (e.type == "remote_ssh.failed") id = e.resource;
  }
  ASSERT_FALSE(id.empty());
  // The host-key refusal came after the session was stored, as the dial's.
  EXPECT_EQ(Types(), (std::vector<std::string>{"remote_ssh.requested", "remote_ssh.failed", "remote_ssh.requested",
                                               "remote_ssh.failed"}));
  auto sub = gw->Subscribe(id);
  ASSERT_TRUE(sub);
  auto got = Drain(sub->events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("error {\"error\":\"remote SSH dial failed")) << got[0];
  EXPECT_TRUE(got[1].starts_with("status ")) << got[1];
  EXPECT_NE(got[1].find("\"status\":\"failed\""), std::string::npos);
  clock.Advance(Duration::Seconds(61));
  EXPECT_FALSE(gw->GetSession(id));

  dial_error = "";
  connect_error = "ssh handshake: peer SSH host key mismatch";
  auto mismatch = gw->CreateSession(Context::Background(), ReadyNode("n3"), "root", "op", 0, 0, "");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("  - mesh bridge: ssh handshake: peer SSH host key mismatch\n"),
            std::string::npos);

  gw->setMeshDialer({});
  auto none = gw->CreateSession(Context::Background(), ReadyNode("n4"), "root", "op", 0, 0, "");
  EXPECT_TRUE(none.error().message().starts_with("peer did not report a reachable SSH mesh address"));
}

TEST_F(GatewayTest, ReplayStatusAndSubscribers) {
  auto s = Open();
  for (int i = 0; i < 10; i++) gw->publishOutput(s.id, "line" + std::to_string(i));
  auto one = gw->Subscribe(s.id);
  auto two = gw->Subscribe(s.id);
  ASSERT_TRUE(one && two);
  auto got = Drain(one->events);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], "output {\"data\":\"line0\"}");
  EXPECT_TRUE(got[10].starts_with("status ")) << got[10];
  EXPECT_NE(got[10].find("\"active\""), std::string::npos);
  Drain(two->events);
  gw->publishOutput(s.id, "live\xff");
  EXPECT_EQ(Drain(one->events), (std::vector<std::string>{"output {\"data\":\"live\\ufffd\"}"}));
  EXPECT_EQ(Drain(two->events).size(), 1u);
  one->cancel();
  one->cancel();
  EXPECT_TRUE(one->events->Closed());
  clock.Advance(Duration::Seconds(400));
  EXPECT_EQ(gw->GetSession(s.id)->status, "active");  // one still watches
  two->cancel();
  clock.Advance(Duration::Seconds(100));
  EXPECT_EQ(gw->GetSession(s.id)->status, "active");
  clock.Advance(Duration::Seconds(21));
  EXPECT_EQ(gw->GetSession(s.id)->error, "session expired: orphaned");

  // A cut chunk.
  auto big = Open("u2", "n2");
  auto sub = gw->Subscribe(big.id);
  Drain(sub->events);
  gw->publishOutput(big.id, std::string(remoteSSHMaxOutputBytes + 1, 'x'));
  auto chunk = sub->events->TryPop();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Data().size(), remoteSSHMaxOutputBytes + 11);
  EXPECT_EQ(*chunk->frame(), "event: output\ndata: " + std::string(chunk->Data()) + "\n\n");
}

TEST_F(GatewayTest, Overflow) {
  // Unwatched: 512 buffered events, then the next chunk fails the session.
  auto s = Open();  // "starting" and "active" are buffered
  for (size_t i = 2; i < remoteSSHMaxReplayEvents; i++) gw->publishOutput(s.id, "x");
  EXPECT_EQ(gw->GetSession(s.id)->status, "active");
  gw->publishOutput(s.id, "x");
  auto failed = gw->GetSession(s.id);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, remoteSSHOverflowText);
  EXPECT_EQ(shells[s.id]->closes, (std::vector<std::string>{"stdin", "session", "client"}));
  EXPECT_EQ(events.back().type, "remote_ssh.failed");
  EXPECT_EQ(events.back().severity, "error");

  // A stalled subscriber: its queue fills, every subscription ends without
  // a status event, and a later one gets the output then "failed".
  auto t = Open("u2", "n2");
  auto stalled = gw->Subscribe(t.id);
  auto reader = gw->Subscribe(t.id);
  size_t cap = stalled->events->capacity();
  for (size_t i = 0; i < cap; i++) {
    gw->publishOutput(t.id, "y");
    Drain(reader->events);
  }
  EXPECT_EQ(gw->GetSession(t.id)->status, "failed");
  EXPECT_TRUE(stalled->events->Closed());
  EXPECT_TRUE(reader->events->Closed());
  auto later = gw->Subscribe(t.id);
  ASSERT_TRUE(later);
  auto got = Drain(later->events);
  EXPECT_EQ(got.size(), remoteSSHMaxReplayEvents + 1);
  EXPECT_NE(got.back().find("\"failed\""), std::string::npos);
}

TEST_F(GatewayTest, BrowserInput) {
  auto s = Open();
  types::RemoteSSHInputRequest req;
  req.data = std::string(remoteSSHMaxInputBytes, 'a');
  EXPECT_TRUE(gw->BrowserInput(s.id, req));
  req.data += "a";
  EXPECT_EQ(gw->BrowserInput(s.id, req).error().message(), "input chunk too large");
  req.data = "ls\n";
  req.rows = 1000;
  req.cols = 1000;
  ASSERT_TRUE(gw->BrowserInput(s.id, req));
  req = {};
  req.cols = 100;
  ASSERT_TRUE(gw->BrowserInput(s.id, req));
  auto shell = shells[s.id];
  EXPECT_EQ(shell->resizes, (std::vector<std::pair<int64_t, int64_t>>{{400, 200}}));
  EXPECT_TRUE(shell->input.ends_with("ls\n"));
  // An empty input resets the idle time.
  auto sub = gw->Subscribe(s.id);
  clock.Advance(Duration::Seconds(590));
  ASSERT_TRUE(gw->BrowserInput(s.id, {}));
  clock.Advance(Duration::Seconds(590));
  EXPECT_EQ(gw->GetSession(s.id)->status, "active");
  EXPECT_EQ(gw->BrowserInput("rss_none", {}).error().message(), "session not found");
  ASSERT_TRUE(gw->CloseSession(s.id, "x", ""));
  EXPECT_EQ(gw->BrowserInput(s.id, {}).error().message(), "session is not active");
}

// The heartbeat's user names are read once per change count and stored
// policy text; a failed read is never kept.
TEST_F(GatewayTest, AgentUserNamesCachedUntilAWrite) {
  auto p = defaultRemoteSSHPolicy();
  p.team_os_usernames["t1"] = std::vector<std::string>{"deploy"};
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(store.get(), p));
  store->users = {TestUser("u1")};
  store->teams = {TestTeam("t1", {"u1"}, {"n1"})};
  auto names = [&](const char* node) { return gw->AgentConfigForNode(node)->allowed_users; };
  using L = std::vector<std::string>;
  // Without a change count every call reads.
  EXPECT_EQ(names("n1"), (L{"deploy", "root"}));
  EXPECT_EQ(names("n1"), (L{"deploy", "root"}));
  EXPECT_EQ(store->team_reads, 0) << "the uncached path reads with ListTeams";
  store->changes = 7;
  EXPECT_EQ(names("n1"), (L{"deploy", "root"}));
  EXPECT_EQ(names("n1"), (L{"deploy", "root"}));
  EXPECT_EQ(names("n2"), (L{"root"}));
  EXPECT_EQ(store->team_reads, 1);
  // A team write the count does not show yet: still the cached names.
  store->teams = {TestTeam("t1", {"u1"}, {"n1", "n2"})};
  EXPECT_EQ(names("n2"), (L{"root"}));
  store->changes = 8;
  EXPECT_EQ(names("n2"), (L{"deploy", "root"}));
  EXPECT_EQ(store->team_reads, 2);
  // A policy row written behind the gateway's back is seen at once.
  p.team_os_usernames["t1"] = std::vector<std::string>{"ops"};
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(store.get(), p));
  EXPECT_EQ(names("n2"), (L{"ops", "root"}));
  EXPECT_EQ(store->team_reads, 3);
  // An outage of the teams answers without them and is not kept.
  store->changes = 9;
  store->fail_team_reads = true;
  EXPECT_EQ(names("n1"), (L{"root"}));
  store->fail_team_reads = false;
  EXPECT_EQ(names("n1"), (L{"ops", "root"}));
  // A node's kept settings follow a policy text the count does not show:
  // disabled, then enabled again.
  auto kept = p;
  p.disabled_node_ids = std::vector<std::string>{"n1"};
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(store.get(), p));
  auto off = gw->AgentConfigForNode("n1");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(off->allowed_users.empty());
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(store.get(), kept));
  EXPECT_EQ(names("n1"), (L{"ops", "root"}));
  EXPECT_TRUE(gw->AgentConfigForNode("n1")->enabled);
}

TEST_F(GatewayTest, AgentConfigAndRotation) {
  auto cfg = gw->AgentConfigForNode(" node-1 ");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->enabled);
  EXPECT_EQ(cfg->port, 22022);
  EXPECT_EQ(cfg->authorized_keys, (std::vector<std::string>{gw->publicKeyLine()}));
  EXPECT_EQ(cfg->allowed_users, (std::vector<std::string>{"root"}));
  EXPECT_FALSE(gw->AgentConfigForNode(" "));
  auto p = defaultRemoteSSHPolicy();
  p.disabled_node_ids = std::vector<std::string>{"node-1"};
  p.gateway_key_rotation_required = true;
  ASSERT_TRUE(saveRemoteSSHPolicyConfig(store.get(), p));
  auto off = gw->AgentConfigForNode("node-1");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->port, 22022);
  EXPECT_TRUE(off->authorized_keys.empty());
  EXPECT_TRUE(off->allowed_users.empty());

  std::string old_line = gw->publicKeyLine();
  std::string old_fp = remoteSSHGatewayKeyFingerprint(old_line);
  auto a = Open("a", "n1");
  auto b = Open("b", "n2");
  auto c = Open("c", "n3");
  ASSERT_TRUE(gw->CloseSession(c.id, "c", ""));
  auto sub = gw->Subscribe(a.id);
  Drain(sub->events);
  events.clear();
  clock.Advance(Duration::Seconds(5));
  auto st = gw->RotateGatewayKey("boss");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(gw->publicKeyLine(), old_line);
  EXPECT_EQ(st->public_key, gw->publicKeyLine());
  EXPECT_FALSE(st->rotation_required);
  EXPECT_FALSE(loadRemoteSSHPolicyConfig(store.get()).gateway_key_rotation_required);
  for (const auto& id : {a.id, b.id}) {
    auto s = gw->GetSession(id);
    EXPECT_EQ(s->status, "expired");
    EXPECT_EQ(s->error, "session expired: gateway key rotated");
    EXPECT_EQ(s->updated_at, clock.Now());
  }
  EXPECT_EQ(gw->GetSession(c.id)->status, "closed");
  auto got = Drain(sub->events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("gateway key rotated"), std::string::npos);
  EXPECT_EQ(Types(), (std::vector<std::string>{"remote_ssh.expired", "remote_ssh.expired",
                                               "remote_ssh.gateway_key_rotated"}));
  EXPECT_EQ(events.back().severity, "critical");
  EXPECT_EQ(events.back().actor, "boss");
  EXPECT_EQ(events.back().detail, "old=" + old_fp + " new=" + st->fingerprint);
  EXPECT_EQ(gw->AgentConfigForNode("n9")->authorized_keys, (std::vector<std::string>{gw->publicKeyLine()}));
}

}  // namespace
}  // namespace velnor::remotessh
