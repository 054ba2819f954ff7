// The rollouts area through the API object over a real store: the group
// and rollout routes, the nodes' auto-update routes and update-event
// stream, the heartbeat's rollout fields, the worker over the store
// adapter, and the update status against a loopback HTTPS release server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/api_test_util.h"
#include "api/rollout_store_adapter.h"
#include "api/rollouts_wiring.h"
#include "core/http_server.h"
#include "core/middleware.h"
#include "tests/http_test_util.h"
#include "rollouts/worker.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/rollouts_ops.h"

namespace velnor::api::testing {
namespace {

// Reads one member of a JSON object as text: a string comes back bare, null as "null", and
// everything else is written out again as JSON, so true gives "true" and 1 gives "1". A nested
// object therefore comes back as a body that can be passed to Field again. A body that is not an
// object, or has no such key, gives "", the same as a member that holds an empty string.
std::string Field(const std::string& body, const std::string& key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
  const auto& f = v->as_object().at(key);
  if (f.is_string()) return std::string(f.as_string());
  if (f.is_null()) return "null";
  std::string out;
  json::Writer w(&out);
  json::detail::WriteValue(w, f);
  return out;
}

// Each TEST_P below runs twice, with the parameter false for the in-memory mode and true for
// PostgreSQL, so an expectation here has to hold in both.
class RolloutAPITest : public ::testing::TestWithParam<bool> {
 protected:
  // The PostgreSQL run is skipped unless a test server is configured. The 30 ms ping lets the
  // stream tests see a ping within their short polling loops. The credentials given to Build are
  // the administrator token that Call uses by default, one that can read, and one limited to
  // heartbeats.
  void SetUp() override {
    if (GetParam() && store::testing::TestServerURL().empty()) GTEST_SKIP() << "VELNOR_TEST_PG_URL is not set";
    HandlerServices extra;
    extra.update_stream_ping = Duration::Milliseconds(30);
    f_ = std::make_unique<APIFixture>(GetParam(), extra);
    f_->Build("static-admin", "read:static-read,heartbeat:static-beat");
  }
  Handler& h() { return *f_->handler; }
  store::HybridStore& store() { return *f_->store; }

  // Sends one request through the API object. An empty token sends no Authorization header at all,
  // which is how the unauthenticated cases are made.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "static-admin") {
    auto r = APIFixture::Req(method, path, body);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    return f_->Do(std::move(r));
  }
  // The update-event stream, opened by the read-only operator.
  std::shared_ptr<core::http::testing::RecordedStream> OpenUpdateStream() {
    // The recorder is a local, but the stream it hands back is shared and outlives it. It may be
    // null when the route answered without opening a stream, so callers assert on it first.
    core::http::testing::ResponseRecorder w;
    auto r = APIFixture::Req("GET", "/v1/peers/stream-updates");
    r.header.Set("Authorization", "Bearer static-read");
    h().Mux()->ServeHTTP(w, r);
    return w.stream();
  }
  // Enrols a node under the key "key-" plus its name, which a later heartbeat has to repeat. The
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value; on failure the test goes on with an empty node.
  types::Node Node(const std::string& name) {
    auto n = store::Enroll(store(), name, "key-" + name, "linux", "server");
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : types::Node{};
  }
  // A node token for node, as enrolment mints one.
  std::string NodeToken(const types::Node& node) {
    // The secret is derived from the node's id, so two nodes in one test get different tokens. The
    // token's name, "node:" plus the id, is what ReportsMarkTheirTokensUse searches for.
    std::string secret = "nt-" + node.id;
    auto t = store::CreateAPIToken(store(), "node:" + node.id, secret, {"heartbeat"}, Time(), "test");
    EXPECT_TRUE(t) << t.error().message();
    return secret;
  }
  std::unique_ptr<APIFixture> f_;
};

// The dispatch of both collections: each row one request, its status, its
// content type and (a prefix of) its body.
TEST_P(RolloutAPITest, GroupAndRolloutRoutes) {
  auto n = Node("n1");
  // One request covers three rules of creation: the name is trimmed from " edge " to "edge", an
  // unrecognised strategy falls back to "manual" (matching is case sensitive, so "Staged" does not
  // count as "staged"), and the unknown member x is ignored.
  Answer created = Call("POST", "/v1/update-groups", R"({"name":" edge ","default_strategy":"Staged","x":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header.Get("Content-Type"), "application/json");
  std::string g = Field(created.body, "id");
  EXPECT_EQ(Field(created.body, "name"), "edge");
  EXPECT_EQ(Field(created.body, "default_strategy"), "manual");
  // The node has to join before the rollout is created, since the new rollout's pending count of 1
  // comes from this membership.
  ASSERT_EQ(Call("POST", "/v1/update-groups/" + g + "/peers/" + n.id).status, 204);
  Answer r = Call("POST", "/v1/rollouts", R"({"group_id":")" + g + R"(","target_version":"1.2.0","dry_run":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string rid = Field(r.body, "id");
  EXPECT_EQ(Field(r.body, "pending"), "1");
  EXPECT_EQ(Field(r.body, "status"), "pending");

  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // body prefix; "" checks nothing
    bool plain = false;
  };
  // The rows run in order against one group and one rollout, and later rows rely on what earlier
  // ones did. The active route gives null while the rollout is pending and the rollout itself once
  // the pause row has run; resume is refused because its row comes before that pause; the second
  // abort fails because the first one made the rollout terminal. Moving a row can change the
  // answers of the others.
  const Case cases[] = {
      {"GET", "/v1/update-groups/", "", 200, R"({"groups":[{"id":")"},
      {"GET", "/v1/update-groups/" + g, "", 200, R"({"id":")" + g},
      {"GET", "/v1/update-groups/updgrp_none", "", 404, "update group updgrp_none not found\n", true},
      {"POST", "/v1/update-groups", "", 400, "invalid JSON body\n", true},
      {"POST", "/v1/update-groups", "[1]", 400, "invalid JSON body\n", true},
      {"POST", "/v1/update-groups", R"({"name":"  "})", 400, "name is required\n", true},
      {"POST", "/v1/update-groups", R"({"name":"edge"})", 400, "update group \"edge\" already exists\n", true},
      {"PATCH", "/v1/update-groups/" + g, "", 405, "method not allowed\n", true},
      {"PUT", "/v1/update-groups/updgrp_none", R"({"name":"x"})", 400, "update group updgrp_none not found\n", true},
      {"POST", "/v1/update-groups/" + g + "/peers", "", 200, R"({"peers":[")" + n.id + R"("]})"},
      {"GET", "/v1/update-groups/" + g + "/peers/" + n.id, "", 405, "method not allowed\n", true},
      {"GET", "/v1/update-groups/" + g + "/members", "", 404, "404 page not found\n", true},
      {"GET", "/v1/update-groups/a/peers/b/c", "", 404, "404 page not found\n", true},
      {"POST", "/v1/update-groups/updgrp_none/peers/" + n.id, "", 400, "update group updgrp_none not found\n", true},
      {"DELETE", "/v1/update-groups/" + g, "", 409, "update group " + g, true},
      {"DELETE", "/v1/update-groups/updgrp_none", "", 204, ""},
      {"GET", "/v1/rollouts?limit=abc", "", 200, R"({"rollouts":[{"id":")" + rid},
      {"GET", "/v1/rollouts/active", "", 200, R"({"rollout":null})"},
      {"POST", "/v1/rollouts/active", "", 405, "method not allowed\n", true},
      {"POST", "/v1/rollouts", R"({"target_version":"1"})", 400, "group_id and target_version are required\n", true},
      {"POST", "/v1/rollouts", R"({"group_id":")" + g + R"(","target_version":"2"})", 400,
       "group " + g + " already has an active rollout (" + rid + "); abort it first\n", true},
      {"GET", "/v1/rollouts/" + rid, "", 200, R"({"id":")" + rid},
      {"GET", "/v1/rollouts/roll_none", "", 404, "rollout roll_none not found\n", true},
      {"PUT", "/v1/rollouts/" + rid, "", 405, "method not allowed\n", true},
      {"GET", "/v1/rollouts/" + rid + "/events", "", 405, "method not allowed\n", true},
      {"POST", "/v1/rollouts/" + rid + "/events", "", 200, R"({"events":[]})"},
      {"POST", "/v1/rollouts/" + rid + "/rollback", "", 400, "invalid JSON body\n", true},
      {"POST", "/v1/rollouts/" + rid + "/restart", "", 404, "404 page not found\n", true},
      {"POST", "/v1/rollouts/" + rid + "/a/b", "", 404, "404 page not found\n", true},
      {"POST", "/v1/rollouts/" + rid + "/resume", "", 400, "cannot resume rollout in status pending\n", true},
      {"POST", "/v1/rollouts/" + rid + "/pause", "", 200, R"({"id":")" + rid},
      {"GET", "/v1/rollouts/active", "", 200, R"({"rollout":{"id":")" + rid},
      {"POST", "/v1/rollouts/" + rid + "/abort", "", 200, R"({"id":")" + rid},
      {"POST", "/v1/rollouts/" + rid + "/abort", "", 400, "rollout " + rid + " is already terminal (status=aborted)\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A prefix match lets a row pin the start of a JSON answer without spelling out ids and times.
    // Every string starts with "", so a row with an empty want checks only its status.
    EXPECT_TRUE(a.body.starts_with(c.want)) << a.body;
    if (c.plain) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Reads need nodes:read, changes nodes:write; node tokens are refused
  // (a credential without the route's scopes answers 401, as everywhere).
  EXPECT_EQ(Call("GET", "/v1/rollouts", "", "static-read").status, 200);
  // The same token has just been accepted for a read, so this 401 comes from the missing write
  // scope and not from an unknown credential.
  EXPECT_EQ(Call("POST", "/v1/update-groups", R"({"name":"x"})", "static-read").status, 401);
  EXPECT_EQ(Call("GET", "/v1/rollouts", "", NodeToken(n)).status, 401);
  EXPECT_EQ(Call("GET", "/v1/rollouts", "", "").status, 401);
}

TEST_P(RolloutAPITest, NodeAutoUpdateRoutes) {
  auto n = Node("n1"), other = Node("n2");
  std::string token = NodeToken(n);
  const std::string path = "/v1/nodes/" + n.id + "/auto-update";
  struct Case {
    std::string method, path, body, token;
    int status;
    std::string want;  // the whole body
  };
  // The length limits are tested from just above: 33 characters are refused for strategy and
  // window, and 65 for pinned_version. The accepted PUT sends a strategy of exactly 32 characters,
  // which passes the length check and is then stored as "manual" because it is no known strategy;
  // its window is stored trimmed. That row and the final "download" report leave the state that is
  // read back after the loop.
  const Case cases[] = {
      // Refused before authentication.
      {"GET", path, "", "", 405, ""},
      {"PUT", "/v1/nodes/" + n.id + "/extra/auto-update", "{}", "static-admin", 404, ""},
      // A node token is refused, even for its own node.
      {"PUT", path, "{}", token, 403, "{\"error\":\"node tokens cannot edit auto-update config\"}\n"},
      {"PUT", path, "{", "static-admin", 400, "{\"error\":\"invalid json\"}\n"},
      {"PUT", path, R"({"strategy":")" + std::string(33, 's') + R"("})", "static-admin", 400,
       "{\"error\":\"strategy too long\"}\n"},
      {"PUT", path, R"({"window":")" + std::string(33, 'w') + R"("})", "static-admin", 400,
       "{\"error\":\"window too long\"}\n"},
      {"PUT", path, R"({"pinned_version":")" + std::string(65, 'p') + R"("})", "static-admin", 400,
       "{\"error\":\"pinned_version too long\"}\n"},
      {"PUT", "/v1/nodes/node-none/auto-update", "{}", "static-admin", 404, ""},
      {"PUT", path, R"({"enabled":true,"strategy":")" + std::string(32, 's') + R"(","window":" 01:00-02:00 ","pinned_version":"1.0"})",
       "static-admin", 200,
       R"({"auto_update_enabled":true,"auto_update_strategy":"manual","auto_update_window":"01:00-02:00","id":")" +
           n.id + R"(","pinned_version":"1.0"})" + "\n"},
      {"POST", "/v1/auto-update/result", "", "", 401, ""},
      {"GET", "/v1/auto-update/result", "", token, 405, ""},
      {"POST", "/v1/auto-update/result", R"({"peer_id":")" + n.id + R"(","status":"Success"})", token, 400,
       "{\"error\":\"unknown status\"}\n"},
      {"POST", "/v1/auto-update/result", R"({"peer_id":")" + n.id + R"(","status":"success","x":1})", token, 400,
       "{\"error\":\"invalid json: json: unknown field \\\"x\\\"\"}\n"},
      {"POST", "/v1/auto-update/result", R"({"status":"success"})", token, 400, "{\"error\":\"peer_id is required\"}\n"},
      {"POST", "/v1/auto-update/result", R"({"peer_id":"x"})", token, 400, "{\"error\":\"status is required\"}\n"},
      {"POST", "/v1/auto-update/result", R"({"peer_id":")" + other.id + R"(","status":"success"})", token, 403,
       "{\"error\":\"node token cannot report for another peer\"}\n"},
      // Without a node token only an administrator reports, for any peer: a
      // heartbeat-only token that is not a node's is known, and forbidden.
      {"POST", "/v1/auto-update/result", R"({"peer_id":")" + other.id + R"(","status":"success"})", "static-beat",
       403, "{\"error\":\"forbidden\",\"message\":\"forbidden\"}\n"},
      {"POST", "/v1/auto-update/result", R"({"peer_id":")" + other.id + R"(","status":"failed","detail":"disk"})",
       "static-admin", 200, "{\"ok\":true}"},
      // An unknown peer is client input: the same 404 in both storage modes.
      {"POST", "/v1/auto-update/result", R"({"peer_id":"node-none","status":"failed"})", "static-admin", 404,
       "{\"error\":\"record result: node node-none not found\"}\n"},
      {"POST", "/v1/auto-update/result",
       R"({"peer_id":")" + n.id + R"(","from_version":"1.0","to_version":"1.1","status":"download","timestamp":"t"})",
       token, 200, "{\"ok\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body + " as " + c.token);
    Answer a = Call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    // For a 401 only the status is compared, so the want of such a row is left empty and means
    // nothing.
    if (c.status != 401) {
      EXPECT_EQ(a.body, c.want);
    }
  }
  // Reads the node straight from the store, to show that the accepted rows were saved and that the
  // refused ones before and between them left no trace. The first test is for the read itself, the
  // second for the node being there.
  auto node = store::GetNode(store(), n.id);
  ASSERT_TRUE(node && *node);
  EXPECT_EQ((*node)->last_update_status, "download");
  EXPECT_EQ((*node)->auto_update_window, "01:00-02:00");
  // The filter on target leaves out the administrator's accepted report for the other node. A
  // single row then proves that none of the refused reports for this node was audited.
  auto audit = store().sqlite()->Query(Context::Background(),
                                       "SELECT details FROM audit_logs WHERE action = 'peer.auto_update.result' "
                                       "AND target = $1",
                                       {n.id});
  ASSERT_TRUE(audit && audit->size() == 1);
  // The report carried no detail of its own, so the audited detail is built from its two versions,
  // 1.0 and 1.1.
  EXPECT_EQ(*(*audit)[0].Text(0), "status=download detail=1.0->1.1");
}

// A report marks its node token's use whether the report is taken or
// refused after the check, and the mark moves forward with each report.
TEST_P(RolloutAPITest, ReportsMarkTheirTokensUse) {
  auto n = Node("n1");
  std::string secret = NodeToken(n);
  // Finds the node's token by name and returns its last use. A token that is missing gives the
  // zero time, just like one that was never used, so the non-zero check after each report also
  // catches a lost token.
  auto used = [&] {
    auto tokens = store::ListAPITokens(store());
    EXPECT_TRUE(tokens);
    for (const auto& t : tokens ? *tokens : std::vector<types::APIToken>{}) {
      if (t.name == "node:" + n.id) return t.last_used_at;
    }
    return Time();
  };
  // Minting a token does not count as using it, so the first mark seen below must come from a
  // report.
  ASSERT_TRUE(used().IsZero());
  const std::string report = R"({"peer_id":")" + n.id + R"(","status":"success"})";
  // The refused report sits between two accepted ones, so its mark has to be later than the first
  // and earlier than the third.
  const struct {
    std::string body;
    int status;
  } cases[] = {{report, 200}, {R"({"peer_id":")" + n.id + R"(","status":"nope"})", 400}, {report, 200}};
  Time last;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The fixture's clock moves only when told to. Without this step two reports could carry the
    // same time and the strict comparison with the previous mark would fail.
    f_->clock.Advance(Duration::Seconds(1));
    EXPECT_EQ(Call("POST", "/v1/auto-update/result", c.body, secret).status, c.status);
    // The mark must lie less than one millisecond before the clock's present time and never after
    // it. With the clock at 10.000 s, a mark of 9.9995 s passes, while 9.999 s or 10.001 s fails.
    Time at = used();
    EXPECT_FALSE(at.IsZero());
    // At the report's time (PostgreSQL keeps microseconds).
    EXPECT_TRUE(f_->clock.Now().Add(Duration::Milliseconds(-1)) < at && !(f_->clock.Now() < at));
    EXPECT_TRUE(last < at);
    last = at;
  }
}

// The stream writes nothing until the first event or ping, then each event
// as one frame, pings on its period, and ends with the API object.
TEST_P(RolloutAPITest, UpdateEventStream) {
  auto n = Node("n1");
  EXPECT_EQ(Call("PUT", "/v1/peers/stream-updates").status, 405);
  // The stream is opened before the store is written to, so that its subscription is in place when
  // the two events are published.
  auto s = OpenUpdateStream();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->header().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(s->header().Get("Cache-Control"), "no-cache");
  // Both changes go directly to the store and not through a route, which shows that the store
  // itself publishes the events.
  ASSERT_TRUE(store::UpdateNodeAutoUpdateConfig(store(), n.id, true, "staged", "", "", {"user-1", "a"}));
  ASSERT_TRUE(store::RecordNodeUpdateResult(store(), n.id, "success", "<ok> & done"));
  // Writes are paced: the second event may go out with the next write.
  std::string data = s->data();
  // Polls for up to two seconds (200 waits of 10 ms) for the later of the two events. Once it has
  // arrived the earlier one must be there too, since events go out in the order published.
  for (int i = 0; i < 200 && data.find("result_success") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    data = s->data();
  }
  // The match stops at the opening quote of the timestamp, whose value the test does not fix. The
  // empty window and pinned version still appear by name, with nothing after the equals sign.
  EXPECT_NE(data.find("data: {\"peer_id\":\"" + n.id + "\",\"status\":\"config_changed\",\"detail\":\"enabled=true "
                      "strategy=staged window= pinned=\",\"timestamp\":\""),
            std::string::npos)
      << data;
  EXPECT_NE(data.find("\"status\":\"result_success\",\"detail\":\"\\u003cok\\u003e \\u0026 done\""), std::string::npos)
      << data;
  // Pings come on their own.
  for (int i = 0; i < 200 && s->data().find(": ping\n\n") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(s->data().find(": ping\n\n"), std::string::npos);
  // Closing the API object must end the open stream before Close returns, as the next check does
  // not wait.
  h().Close();
  EXPECT_TRUE(s->Closed());
  // Its subscription went with it.
  auto sub = store::SubscribeUpdateEvents(store());
  // The one subscriber counted is the subscription made on the line before. Had the closed stream
  // left its own behind, the count would be 2.
  EXPECT_EQ(store().hooks().update_events->SubscriberCount(), 1u);
}

// Events that come faster than the stream writes are taken into its next
// write as they come: a burst arrives whole, each frame as encoded alone,
// in the order published.
TEST_P(RolloutAPITest, UpdateEventStreamTakesABurstWhole) {
  auto s = OpenUpdateStream();
  ASSERT_TRUE(s);
  // The expected text is every event's frame, encoded alone and joined in publishing order. Each
  // event has its own peer id, so a frame that is lost, repeated or out of place changes the text.
  std::string want;
  for (int i = 0; i < 40; i++) {
    types::UpdateEvent e;
    e.peer_id = "p" + std::to_string(i);
    e.status = "result_idle";
    e.timestamp = "2026-01-02T03:04:05Z";
    want += rollouts::UpdateEventFrame(e);
    store::PublishUpdateEvent(store(), e);
  }
  std::string data;
  for (int i = 0; i < 200; i++) {
    // Pings that came before the first event are cut off, 8 bytes each, so that they do not count
    // towards the expected length. Pings between frames are dropped later, when the text is split.
    data = s->data();
    while (data.starts_with(": ping\n\n")) data.erase(0, 8);
    if (data.size() >= want.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string frames;
  // Splits the text at blank lines and keeps everything but pings. From ": ping\n\ndata: a\n\n"
  // the first blank line is found at 6, so bytes 0 to 7 are the ping and are skipped, and the next
  // frame starts at 8.
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find("\n\n", at);
    // Text after the last blank line is a frame not fully written yet and is left out.
    if (end == std::string::npos) break;
    std::string frame = data.substr(at, end + 2 - at);
    if (frame != ": ping\n\n") frames += frame;
    at = end + 2;
  }
  EXPECT_EQ(frames, want);
}

TEST_P(RolloutAPITest, HeartbeatCarriesTheRollout) {
  auto n = Node("n1");
  std::string token = NodeToken(n);
  auto g = store::CreateUpdateGroup(store(), "edge", "", "", "", "", {});
  ASSERT_TRUE(g);
  ASSERT_TRUE(store::AddPeerToUpdateGroup(store(), g->id, n.id, {}));
  store::RolloutTargets t;
  t.version = "1.3.0";
  t.strategy = "staged";
  t.dry_run = true;
  auto r = store::CreateRollout(store(), g->id, t, {});
  ASSERT_TRUE(r);
  // The worker runs here without its loop: each tickRollouts call is one complete pass on the
  // test's own thread, so no waiting is needed.
  rollouts::Worker worker(std::make_shared<RolloutStoreAdapter>(f_->store));
  // This pass moves the pending rollout to active and writes it to the member node. The heartbeat
  // reports what the node holds, so without the pass it would have no active rollout to carry.
  worker.tickRollouts();
  // The key must be the one Node enrolled, "key-" plus "n1". The version sent here is the one that
  // comes back as current_version below.
  Answer beat = Call("POST", "/v1/heartbeat",
                     R"({"id":")" + n.id + R"(","e2e_public_key":"key-n1","agent_version":"1.2.0"})", token);
  ASSERT_EQ(beat.status, 200) << beat.body;
  // The member auto_update is an object, which Field returns as JSON text, so the checks below can
  // read its members with Field again.
  std::string au = Field(beat.body, "auto_update");
  EXPECT_EQ(Field(au, "current_rollout_id"), r->id);
  EXPECT_EQ(Field(au, "current_rollout_status"), "active");
  EXPECT_EQ(Field(au, "rollout_target_version"), "1.3.0");
  EXPECT_EQ(Field(au, "strategy"), "staged");
  EXPECT_EQ(Field(au, "rollout_dry_run"), "true");
  EXPECT_EQ(Field(au, "current_version"), "1.2.0");
}

// A store whose apply can be watched and interfered with.
class WatchedStore : public RolloutStoreAdapter {
 public:
  using RolloutStoreAdapter::RolloutStoreAdapter;
  // The call is counted and the hook run before the real apply, so whatever the hook does falls
  // between the worker's choice of a rollout and its write. The count is of attempts, including
  // those that end up writing nothing.
  Result<int64_t> ApplyRolloutToPeers(std::string_view id) override {
    applies++;
    if (before_apply) before_apply(id);
    return RolloutStoreAdapter::ApplyRolloutToPeers(id);
  }
  int applies = 0;
  // May be empty, in which case the apply goes straight through.
  std::function<void(std::string_view)> before_apply;
};

TEST_P(RolloutAPITest, WorkerStartsAppliesAndCompletes) {
  auto store_ = std::make_shared<WatchedStore>(f_->store);
  rollouts::WorkerOptions o;
  // Every fourth pass is a full one. The test counts its passes against this number, so an extra
  // tickRollouts before the full pass would shift the expectations that follow.
  o.full_pass_every = 4;
  rollouts::Worker worker(store_, o);
  std::vector<types::Node> peers = {Node("a"), Node("b"), Node("c")};
  auto g = store::CreateUpdateGroup(store(), "edge", "", "", "", "", {});
  ASSERT_TRUE(g);
  for (const auto& p : peers) ASSERT_TRUE(store::AddPeerToUpdateGroup(store(), g->id, p.id, {}));
  store::RolloutTargets t;
  t.version = "2.0.0";
  // Created after the three peers joined, so the rollout counts three targets. The peer that joins
  // later is given the rollout but does not raise that number.
  auto r = store::CreateRollout(store(), g->id, t, {});
  ASSERT_TRUE(r);
  // Subscribed after the set-up and before the first pass, so the first event in the queue has to
  // be the worker's own move to active.
  auto sub = store::SubscribeUpdateEvents(store());

  worker.tickRollouts();  // started within one pass, and applied
  auto read = store::GetRollout(store(), r->id);
  EXPECT_EQ(read->status, "active");
  for (const auto& p : peers) EXPECT_EQ((*store::GetNode(store(), p.id))->current_rollout_id, r->id);
  EXPECT_EQ(sub.queue()->TryPop()->status, "rollout_active");

  // Steady passes apply nothing; a new member is applied on the next one;
  // a full pass applies anyway.
  worker.tickRollouts();  // the move above changed the count: one more apply
  // The baseline is taken after pass 2, which still applies once more. Pass 3 finds nothing
  // changed and must leave the count alone.
  int before = store_->applies;
  worker.tickRollouts();
  EXPECT_EQ(store_->applies, before);
  auto late = Node("late");
  ASSERT_TRUE(store::AddPeerToUpdateGroup(store(), g->id, late.id, {}));
  worker.tickRollouts();  // pass 4: also the full one
  // Pass 4 has two reasons to apply, the new member and the full pass, and must still apply only
  // once.
  EXPECT_EQ(store_->applies, before + 1);
  EXPECT_EQ((*store::GetNode(store(), late.id))->current_rollout_id, r->id);

  // Two successes and a failure (a peer that went through the stages
  // counts once it finished); the fourth peer joined after the count.
  ASSERT_TRUE(store::RecordNodeUpdateResult(store(), peers[0].id, "download", ""));
  // This peer has reported stages but no result, so it is still in progress when the other two
  // have finished.
  ASSERT_TRUE(store::RecordNodeUpdateResult(store(), peers[0].id, "apply", ""));
  ASSERT_TRUE(store::RecordNodeUpdateResult(store(), peers[1].id, "success", ""));
  ASSERT_TRUE(store::RecordNodeUpdateResult(store(), peers[2].id, "failed", ""));
  worker.tickRollouts();
  EXPECT_EQ(store::GetRollout(store(), r->id)->status, "active");  // a peer is between stages
  // With this report two successes and one failure make up the three counted targets. The rollout
  // completes in spite of the failure, and without any report from the late peer.
  ASSERT_TRUE(store::RecordNodeUpdateResult(store(), peers[0].id, "success", ""));
  worker.tickRollouts();
  read = store::GetRollout(store(), r->id);
  EXPECT_EQ(read->status, "completed");
  EXPECT_EQ(read->succeeded, 2);
  EXPECT_EQ(read->failed, 1);
  EXPECT_EQ(read->in_progress, 0);
  // Only the last event is compared; the ones queued before it, from the reports and the second
  // peer's results, are drained without being checked.
  std::vector<std::string> statuses;
  while (auto e = sub.queue()->TryPop()) statuses.push_back(e->status);
  EXPECT_EQ(statuses.back(), "rollout_completed");
  auto audit = store().sqlite()->Query(Context::Background(),
                                       "SELECT actor, details FROM audit_logs WHERE action = 'rollout.completed'");
  // Passes that see a finished rollout must not record its completion twice, and the entry names
  // the worker as actor, not an operator.
  ASSERT_TRUE(audit && audit->size() == 1);
  EXPECT_EQ(*(*audit)[0].Text(0), "rollout_worker");
}

TEST_P(RolloutAPITest, WorkerNeverWritesARolloutEndedBeforeItsApply) {
  auto store_ = std::make_shared<WatchedStore>(f_->store);
  rollouts::Worker worker(store_);
  auto n = Node("a");
  auto g = store::CreateUpdateGroup(store(), "edge", "", "", "", "", {});
  ASSERT_TRUE(store::AddPeerToUpdateGroup(store(), g->id, n.id, {}));
  store::RolloutTargets t;
  t.version = "2.0.0";
  auto r = store::CreateRollout(store(), g->id, t, {});
  // An operator aborts between the worker's list and its write.
  store_->before_apply = [&](std::string_view id) {
    ASSERT_TRUE(store::AbortRollout(store(), id, {"op", ""}));
  };
  worker.tickRollouts();
  // The worker still holds the rollout it listed before the abort. Its apply must neither turn the
  // aborted rollout active again nor hand it to the node.
  EXPECT_EQ(store::GetRollout(store(), r->id)->status, "aborted");
  EXPECT_EQ((*store::GetNode(store(), n.id))->current_rollout_id, "");

  // A rollout of an empty group is never completed.
  auto empty = store::CreateUpdateGroup(store(), "empty", "", "", "", "", {});
  auto r2 = store::CreateRollout(store(), empty->id, t, {});
  // The hook has to go first, or it would abort this second rollout as well.
  store_->before_apply = nullptr;
  // With no members, zero finished out of zero targets could pass for complete. Several passes
  // show that the rollout stays active instead.
  for (int i = 0; i < 3; i++) worker.tickRollouts();
  EXPECT_EQ(store::GetRollout(store(), r2->id)->status, "active");

  // The loop: a pass per period; the stop signal ends it within one.
  EXPECT_TRUE(store::ClaimRolloutWorker(store()));
  // The first claim is still held, so a second one on the same store is refused.
  EXPECT_FALSE(store::ClaimRolloutWorker(store()));
  rollouts::WorkerOptions fast;
  fast.period = Duration::Milliseconds(5);
  rollouts::Worker loop(store_, fast);
  auto stop = std::make_shared<StopSignal>();
  loop.Start(stop);
  // Waits until three passes have run, for at most 2.5 seconds, so a slow machine does not fail
  // the test.
  for (int i = 0; i < 500 && loop.passes() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(loop.passes(), 3);
  stop->Fire();
  loop.Stop();
  // The count is read after Stop has returned. The 30 ms wait covers six periods of 5 ms, in which
  // a loop still running would add passes.
  int64_t passes = loop.passes();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(loop.passes(), passes);
}

INSTANTIATE_TEST_SUITE_P(Modes, RolloutAPITest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Memory"; });

// ------------------------------------------------------------- update status

class UpdateStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velnor::testing::MakeTempDir();
    ca_ = velnor::testing::MakeCA("release test ca");
    auto leaf = velnor::testing::MakeLeaf(ca_, "127.0.0.1", {"localhost"}, {"127.0.0.1"}, false);
    cert_ = velnor::testing::WriteTemp(dir_, "server.crt", leaf.cert_pem);
    key_ = velnor::testing::WriteTemp(dir_, "server.key", leaf.key_pem);
    ca_file_ = velnor::testing::WriteTemp(dir_, "ca.crt", ca_.cert_pem);
    // The server asks for port 0, so the system picks a free one. This promise carries the real
    // address from the server's thread back to SetUp, which waits for it before building any URL.
    std::promise<std::string> bound;
    core::http::RunOptions o;
    o.on_listening = [&](const std::string& a) { bound.set_value(a); };
    core::http::Handler h = [this](core::http::ResponseWriter& w, core::http::Request& r) {
      if (r.path == "/stall/mesh/version.json") {
        // Holds the request for up to 8 seconds, longer than the client's five-second limit, so
        // the client must be the one that gives up. TearDown fires the signal to release a request
        // still held.
        stalled_.WaitFor(Duration::Seconds(8));
        return;
      }
      if (r.path == "/down/mesh/version.json") return core::http::Error(w, "down", 503);
      core::http::WriteJSONText(w, 200, R"({"version":"1.2.10","channel":"stable","date":"2026-02-01",)"
                                        R"("changelog":"https://example.test/notes"})");
    };
    // RunTLS does not return until its context is cancelled, so it runs on a thread of its own.
    server_ = std::async(std::launch::async, [this, h, o] {
      return core::http::RunTLS(ctx_.ctx, "release", "127.0.0.1:0", h, &log_, cert_, key_, "", o);
    });
    auto f = bound.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    addr_ = f.get();
  }
  // The order matters: the held request is released first, then the server is told to stop, and
  // only then is its result awaited. Waiting before cancelling would never end. The future is not
  // valid if SetUp failed before the launch.
  void TearDown() override {
    stalled_.Fire();
    ctx_.cancel();
    if (server_.valid()) {
      EXPECT_TRUE(server_.get());
    }
  }

  struct Result {
    Answer answer;
    std::string log;
  };
  // Runs one update-status request with a fresh handler and logger and returns the answer with the
  // log lines. An empty ca_file means the authority that signed the test server's certificate.
  Result Status(const std::string& path, std::optional<rollouts::VersionManifest> build = std::nullopt,
                std::string ca_file = "") {
    core::MemorySink sink;
    core::Logger logger("coordinator", &sink);
    rollouts::UpdateStatusOptions o;
    o.manifest_url = "https://" + addr_ + path;
    o.fetch = CurlManifestFetcher(ca_file.empty() ? ca_file_ : ca_file);
    // No candidates are offered, so the result does not depend on the machine that runs the test;
    // the installed version is whatever the caller passes in build.
    o.candidates = [] { return std::vector<std::string>{}; };
    o.build = std::move(build);
    o.logger = &logger;
    auto handler = rollouts::handleSystemUpdateStatus(std::move(o));
    core::http::testing::ResponseRecorder w;
    auto r = APIFixture::Req("GET", "/v1/system/update-status");
    handler(w, r);
    Result out;
    auto s = w.stream();
    // The answer may come after the handler has returned, through a stream, and is then awaited
    // for up to ten seconds, well past the fetch limit. The handler keeps pointers to the local
    // logger, so this function must not return while the request is running. Without a stream the
    // recorder already holds the answer.
    for (int i = 0; s && !s->Closed() && i < 1000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out.answer.status = s ? s->status() : w.code;
    out.answer.body = s ? s->data() : w.body;
    for (const auto& line : sink.Lines()) out.log += line + "\n";
    return out;
  }

  std::string dir_, cert_, key_, ca_file_, addr_;
  velnor::testing::TestCert ca_;
  core::MemorySink sink_;
  // Points to sink_, which is therefore declared first.
  core::Logger log_{"release", &sink_};
  CancelableContext ctx_ = WithCancel(Context::Background());
  StopSignal stalled_;
  // Declared last so that it is destroyed first: a future from std::async waits for its thread,
  // which uses the members above. The type is qualified because the method Status hides it inside
  // this class.
  std::future<velnor::Status> server_;
};

TEST_F(UpdateStatusTest, ComparesWithTheReleaseManifest) {
  // 1.2.9 against 1.2.10 needs a comparison by number. Compared as text, 1.2.10 would sort first
  // and no update would be offered.
  rollouts::VersionManifest installed{"1.2.9", "abc", "stable", "2026-01-01", ""};
  auto ok = Status("/mesh/version.json", installed);
  EXPECT_EQ(ok.answer.status, 200);
  EXPECT_EQ(Field(ok.answer.body, "current_version"), "1.2.9");
  EXPECT_EQ(Field(ok.answer.body, "latest_version"), "1.2.10");
  EXPECT_EQ(Field(ok.answer.body, "changelog_url"), "https://example.test/notes");
  EXPECT_EQ(Field(ok.answer.body, "update_available"), "true");
  EXPECT_EQ(Field(ok.answer.body, "repo_reachable"), "true");
  EXPECT_EQ(Field(ok.answer.body, "update_method"), "manual_host_terminal");
  EXPECT_EQ(Field(ok.answer.body, "manual_update_required"), "true");
  EXPECT_EQ(Field(ok.answer.body, "check_error"), "");

  // A failed fetch is still answered with 200. The answer carries only a general message, while
  // the status code 503 goes to the log.
  auto down = Status("/down/mesh/version.json", installed);
  EXPECT_EQ(down.answer.status, 200);
  EXPECT_EQ(Field(down.answer.body, "repo_reachable"), "false");
  EXPECT_EQ(Field(down.answer.body, "check_error"), "failed to fetch the latest version manifest from the repository");
  EXPECT_NE(down.log.find("\"msg\":\"system_update_remote_manifest_error\""), std::string::npos);
  EXPECT_NE(down.log.find("unexpected status code: 503"), std::string::npos);

  // A certificate from an authority the client does not trust is refused.
  auto untrusted = Status("/mesh/version.json", installed, velnor::testing::WriteTemp(
                                                               dir_, "other.crt", velnor::testing::MakeCA("x").cert_pem));
  EXPECT_EQ(Field(untrusted.answer.body, "repo_reachable"), "false");

  // Without an installed version nothing is available, however new.
  auto unknown = Status("/mesh/version.json", rollouts::VersionManifest{});
  EXPECT_EQ(Field(unknown.answer.body, "latest_version"), "1.2.10");
  // An empty manifest counts as an unknown installed version. The remote part of the answer is
  // still filled in, but no update is offered since there is nothing to compare with.
  EXPECT_EQ(Field(unknown.answer.body, "update_available"), "false");
  EXPECT_EQ(Field(unknown.answer.body, "check_error"), "failed to determine the currently installed version");
  EXPECT_NE(unknown.log.find("system_update_local_manifest_error"), std::string::npos);
}

TEST_F(UpdateStatusTest, AStalledServerEndsAfterFiveSeconds) {
  int64_t start = MonotonicNanos();
  auto stalled = Status("/stall/mesh/version.json", rollouts::VersionManifest{"1.0", "", "stable", "", ""});
  Duration took = Duration::Nanoseconds(MonotonicNanos() - start);
  EXPECT_EQ(Field(stalled.answer.body, "repo_reachable"), "false");
  // The limits leave room around the five seconds. The upper one, 7.5, is below the server's
  // 8-second hold, so passing shows that the client's own limit ended the request.
  EXPECT_GE(took.SecondsF(), 4.5);
  EXPECT_LT(took.SecondsF(), 7.5);
}

}  // namespace
}  // namespace velnor::api::testing
