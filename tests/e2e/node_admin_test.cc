// Node administration as operators and agents see it through the built
// coordinator with a real PostgreSQL: the peer list per credential, the
// peer stream's events, node renames, configuration and deletion, the exit
// failover a heartbeat starts, install sessions, and the answers during a
// database outage.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kAdmin = "static-admin-0123456789";

std::string Field(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  const auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}
std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  return v ? Field(*v, key) : "";
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The ids of a JSON array of peers or nodes, sorted; {"?"} when it is not
// an array.
std::vector<std::string> Ids(std::string_view list) {
  auto v = json::Parse(list);
  if (!v || !v->is_array()) return {"?"};
  std::vector<std::string> ids;
  for (const auto& e : v->as_array()) ids.push_back(Field(e, "id"));
  return Sorted(std::move(ids));
}

// The entry of a JSON array with the given id, or null.
json::Value Entry(std::string_view list, const std::string& id) {
  auto v = json::Parse(list);
  if (v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      if (Field(e, "id") == id) return e;
    }
  }
  return nullptr;
}

struct Enrolled {
  std::string id, token;
};

// The frames of one open peer stream, read on a thread of its own.
class StreamReader {
 public:
  StreamReader(std::string url, std::string token) {
    thread_ = std::thread([this, url = std::move(url), token = std::move(token)] {
      // A failed transfer shows as frames missing.
      static_cast<void>(Fetch({.url = url,
                               .headers = {{"Authorization", "Bearer " + token}},
                               .timeout = Duration::Seconds(60),
                               .on_body = [this](std::string_view data) { return Take(data); }}));
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Waits for the transfer's end: the server's stop ends it.
  ~StreamReader() { thread_.join(); }
  // The first frame after the n-th whose list satisfies pred; "" when the
  // stream ends first (or nothing comes for half a minute).
  std::string WaitFor(size_t after, const std::function<bool(const std::string&)>& pred, size_t* index = nullptr) {
    std::unique_lock lock(mu_);
    for (size_t i = after;; i++) {
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_.size() > i || done_; })) return "";
      if (frames_.size() <= i) return "";
      if (pred(frames_[i])) {
        if (index) *index = i;
        return frames_[i];
      }
    }
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  bool Take(std::string_view data) {
    std::lock_guard lock(mu_);
    pending_.append(data);
    for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
      std::string frame = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      frames_.push_back(frame.starts_with("data: ") ? frame.substr(6) : "bad frame: " + frame);
    }
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::vector<std::string> frames_;
  bool done_ = false;
  std::thread thread_;
};

class NodeAdminE2E : public ::testing::Test {
 protected:
  void Start(bool pg) {
    std::vector<std::string> args = {"--api-token", kAdmin};
    if (pg) {
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
      args.insert(args.end(), {"--db-url", pgdb_->url()});
    }
    auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    if (srv_.proc) {
      srv_.proc->Signal(SIGTERM);
      EXPECT_EQ(srv_.proc->Wait(), 0) << srv_.proc->Stderr();
    }
    readers_.clear();
  }
  // A peer stream open until the server stops.
  StreamReader& Stream(const std::string& token) {
    readers_.push_back(std::make_unique<StreamReader>(srv_.URL("/v1/peers/stream"), token));
    return *readers_.back();
  }

  HttpResponse Call(std::string method, std::string_view path, std::string token = "", std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = srv_.URL(path), .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  Enrolled Enroll(const std::string& name) {
    auto key = Call("POST", "/v1/auth/device/auth-key", kAdmin, R"({"ttl_seconds":300})");
    EXPECT_EQ(key.status, 200) << key.body;
    auto r = Call("POST", "/v1/enroll", kAdmin,
                  R"({"name":")" + name + R"(","e2e_public_key":"pk-)" + name +
                      R"(","os":"linux","env":"server","auth_key":")" + Field(key.body, "auth_key") + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return {Field(r.body, "id"), Field(r.body, "token")};
  }
  std::vector<std::string> PeerIds(const std::string& token) {
    auto r = Call("GET", "/v1/peers", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return Ids(r.body);
  }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  Serving srv_;
  std::vector<std::unique_ptr<StreamReader>> readers_;
};

auto Has(std::string text) {
  return [text = std::move(text)](const std::string& f) { return f.find(text) != std::string::npos; };
}

TEST_F(NodeAdminE2E, PeersPerCredentialAndTheStream) {
  VELNOR_REQUIRE_PG();
  Start(true);
  Enrolled a = Enroll("alpha"), b = Enroll("beta");
  ASSERT_FALSE(a.id.empty());
  ASSERT_FALSE(b.id.empty());

  // The operator sees every node; a node token sees the peers its access
  // document lets through (every other node for now), not itself.
  EXPECT_EQ(PeerIds(kAdmin), Sorted({a.id, b.id}));
  EXPECT_EQ(PeerIds(a.token), Sorted({b.id}));
  EXPECT_EQ(PeerIds(b.token), Sorted({a.id}));
  EXPECT_EQ(Call("GET", "/v1/peers").status, 401);

  StreamReader& console = Stream(kAdmin);
  StreamReader& second = Stream(kAdmin);
  size_t at = 0;
  std::string first = console.WaitFor(0, [](const std::string&) { return true; });
  EXPECT_EQ(Ids(first), Sorted({a.id, b.id})) << first;
  EXPECT_EQ(second.WaitFor(0, [](const std::string&) { return true; }), first);
  // A node token's stream shows the list its /v1/peers shows.
  StreamReader& node = Stream(a.token);
  std::string own = node.WaitFor(0, [](const std::string&) { return true; });
  EXPECT_EQ(Ids(own), Sorted({b.id})) << own;

  // A rename reaches every stream.
  auto renamed = Call("PATCH", "/v1/nodes/" + b.id, kAdmin, R"({"name":"beta-2","dns_name":"beta-2"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Field(renamed.body, "name"), "beta-2");
  EXPECT_NE(console.WaitFor(0, Has("\"beta-2\""), &at), "");
  EXPECT_NE(second.WaitFor(0, Has("\"beta-2\"")), "");
  EXPECT_NE(node.WaitFor(0, Has("\"beta-2\"")), "");
  // A heartbeat after the rename keeps the new name.
  auto hb = Call("POST", "/v1/heartbeat", b.token,
                 R"({"id":")" + b.id + R"(","e2e_public_key":"pk-beta","endpoints":["10.0.0.2:51820"]})");
  EXPECT_EQ(hb.status, 200) << hb.body;
  EXPECT_EQ(Field(Entry(Call("GET", "/v1/peers", kAdmin).body, b.id), "name"), "beta-2");
  // Node tokens hold no write permission.
  EXPECT_EQ(Call("PATCH", "/v1/nodes/" + b.id, a.token, R"({"name":"x","dns_name":"x"})").status, 401);

  // So does a new node, and its deletion.
  Enrolled c = Enroll("gamma");
  std::string with_c = console.WaitFor(at, Has(c.id), &at);
  EXPECT_EQ(Ids(with_c), Sorted({a.id, b.id, c.id})) << with_c;
  EXPECT_EQ(Call("DELETE", "/v1/nodes/" + c.id, a.token).status, 401);
  EXPECT_EQ(Call("DELETE", "/v1/nodes/" + c.id, kAdmin).status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/nodes/" + c.id, kAdmin).status, 404);
  EXPECT_EQ(Call("GET", "/v1/nodes/" + c.id, kAdmin).status, 404);
  EXPECT_EQ(Ids(console.WaitFor(at, [&](const std::string& f) { return !Has(c.id)(f); })),
            Sorted({a.id, b.id}));
  for (const auto& f : console.Frames()) EXPECT_TRUE(f.starts_with("[")) << f;
}

TEST_F(NodeAdminE2E, ConfigurationAndTheNodeRecord) {
  VELNOR_REQUIRE_PG();
  Start(true);
  Enrolled exit = Enroll("exit"), client = Enroll("client");
  auto set = [&](const Enrolled& n, std::string body) {
    return Call("POST", "/v1/nodes-config/" + n.id, kAdmin, std::move(body));
  };
  EXPECT_EQ(set(exit, R"({"is_exit_node":true})").body, "{\"ok\":true}\n");
  EXPECT_EQ(set(client, R"({"selected_exit_node_id":")" + exit.id + "\"}").status, 200);
  auto peers = Call("GET", "/v1/peers", kAdmin).body;
  EXPECT_EQ(Field(Entry(peers, client.id), "selected_exit_node_id"), exit.id) << peers;
  auto node = Call("GET", "/v1/nodes/" + exit.id, kAdmin);
  ASSERT_EQ(node.status, 200);
  EXPECT_NE(node.body.find("\"is_exit_node\":true"), std::string::npos) << node.body;

  // Refusals: a missing node, a bad body.
  EXPECT_EQ(Call("POST", "/v1/nodes-config/missing", kAdmin, "{}").status, 404);
  EXPECT_EQ(set(exit, "{").status, 400);
  EXPECT_EQ(Ids(Call("GET", "/v1/nodes", kAdmin).body), Sorted({exit.id, client.id}));
  auto view = Call("GET", "/v1/nodes/" + client.id + "/connectivity", kAdmin);
  EXPECT_EQ(view.status, 200) << view.body;
}

// An exit node whose heartbeat makes it ineligible (it reports a desktop
// now) loses its role, and the failover, without the route's auto-apply
// (no client groups), moves its client to the pool's other exit node.
// Nodes enrol only with PostgreSQL: src/api/exit_failover_test.cc covers
// the side store alone.
TEST_F(NodeAdminE2E, ExitFailoverOnHeartbeat) {
  VELNOR_REQUIRE_PG();
  Start(true);
  Enrolled a = Enroll("exit-a"), b = Enroll("exit-b"), client = Enroll("client");
  auto beat = [&](const Enrolled& n, const std::string& name, const std::string& env) {
    auto r = Call("POST", "/v1/heartbeat", n.token,
                  R"({"id":")" + n.id + R"(","e2e_public_key":"pk-)" + name + R"(","os":"linux","env":")" + env +
                      "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  beat(a, "exit-a", "server");
  beat(b, "exit-b", "server");
  for (const Enrolled* n : {&a, &b}) {
    auto r = Call("POST", "/v1/nodes-config/" + n->id, kAdmin, R"({"is_exit_node":true})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto route = Call("PUT", "/v1/exit-routes/default-internet", kAdmin,
                    R"({"enabled":true,"strategy":"failover","router_peer_ids":[")" + a.id + R"(",")" + b.id +
                        R"("],"client_group_ids":[]})");
  ASSERT_EQ(route.status, 200) << route.body;
  ASSERT_NE(route.body.find("\"auto_apply\":false"), std::string::npos) << route.body;
  auto chose = Call("POST", "/v1/nodes-config/" + client.id, kAdmin, R"({"selected_exit_node_id":")" + a.id + "\"}");
  ASSERT_EQ(chose.status, 200) << chose.body;

  beat(a, "exit-a", "desktop");
  std::string selected;
  for (int i = 0; i < 200; i++) {
    selected = Field(Call("GET", "/v1/nodes/" + client.id, kAdmin).body, "selected_exit_node_id");
    if (selected == b.id) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(selected, b.id);
  auto old = Call("GET", "/v1/nodes/" + a.id, kAdmin);
  EXPECT_EQ(old.body.find("\"is_exit_node\":true"), std::string::npos) << old.body;
}

TEST_F(NodeAdminE2E, InstallSessionThroughItsStates) {
  VELNOR_REQUIRE_PG();
  Start(true);
  // The agent's install script reports without a credential.
  EXPECT_EQ(Call("POST", "/v1/install/start", "", R"({"session_id":"inst-1"})").body,
            "{\"ok\":true,\"session_id\":\"inst-1\"}\n");
  EXPECT_EQ(Field(Call("GET", "/v1/install/session/inst-1").body, "status"), "waiting");
  EXPECT_EQ(Call("POST", "/v1/install/ready", "", R"({"session_id":"inst-1"})").status, 200);
  EXPECT_EQ(Call("GET", "/v1/install/pending").status, 401);
  auto pending = Call("GET", "/v1/install/pending", kAdmin);
  EXPECT_NE(pending.body.find("\"session_id\":\"inst-1\""), std::string::npos) << pending.body;
  EXPECT_EQ(Call("POST", "/v1/install/complete", "", R"({"session_id":"inst-1","node_id":"n-1"})").status, 200);
  auto done = Call("GET", "/v1/install/session/inst-1");
  EXPECT_EQ(Field(done.body, "status"), "completed") << done.body;
  EXPECT_EQ(Field(done.body, "node_id"), "n-1");
  EXPECT_EQ(Call("POST", "/v1/install/failed", "", R"({"session_id":"inst-1","reason":"x"})").status, 200);
  EXPECT_EQ(Field(Call("GET", "/v1/install/session/inst-1").body, "status"), "expired");

  // Client text that could forge a log line is refused or escaped.
  EXPECT_EQ(Call("POST", "/v1/install/start", "", R"({"session_id":"a\nb"})").status, 400);
  EXPECT_EQ(Call("POST", "/v1/install/failed", "", R"({"session_id":"gone","reason":"a\nfake line"})").status, 200);
  EXPECT_EQ(srv_.proc->Stderr().find("\nfake line"), std::string::npos) << srv_.proc->Stderr();
}

TEST_F(NodeAdminE2E, InstallSessionsWithoutPostgreSQL) {
  Start(false);
  EXPECT_EQ(Call("POST", "/v1/install/start", "", R"({"session_id":"s"})").body, "server error\n");
  EXPECT_EQ(Call("GET", "/v1/install/pending", kAdmin).body, "{\"pending\":[]}\n");
}

// A database that refuses connections: lists and node reads answer 503
// with the error, never an empty list or a missing node.
TEST_F(NodeAdminE2E, OutageAnswers503) {
  VELNOR_REQUIRE_PG();
  Start(true);
  Enrolled a = Enroll("alpha");
  auto admin = store::PgPool::Open(store::testing::TestServerURL(), {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(admin);
  auto sql = [&](const std::string& q) { return (*admin)->ExecScript(Context::Background(), q).has_value(); };
  // The name is the test database's own, of [a-z0-9_] only.
  const std::string db = pgdb_->name();
  ASSERT_TRUE(sql("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false"));
  ASSERT_TRUE(sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db +
                  "' AND pid <> pg_backend_pid()"));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/peers"}, {"GET", "/v1/peers/stream"}, {"GET", "/v1/nodes"}, {"GET", "/v1/nodes/" + a.id},
           {"DELETE", "/v1/nodes/" + a.id}, {"POST", "/v1/nodes-config/" + a.id}}) {
    SCOPED_TRACE(method + " " + path);
    auto r = Call(method, path, kAdmin, "{}");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(Field(r.body, "error"), "") << r.body;
  }
  auto hb = Call("POST", "/v1/heartbeat", a.token, R"({"id":")" + a.id + R"(","e2e_public_key":"pk-alpha"})");
  EXPECT_NE(hb.status, 404) << hb.body;
  EXPECT_TRUE(sql("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true"));
  EXPECT_EQ(PeerIds(kAdmin), Sorted({a.id})) << "the service recovers";
  (*admin)->Close().IgnoreError("test cleanup");
}

}  // namespace
}  // namespace velnor::e2e
