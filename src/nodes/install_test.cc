/*
 * Drives the install handlers directly, without a router or database, through an in-memory store
 * and a logger that collects lines. One test walks a single session through its states, one checks
 * refusals, one checks escaping of client text in the log, and one makes the store behave as if it
 * had no database. Tests inspect three things: the recorded answer, the rows left in the store and
 * the lines logged. The status and pending routes read back what earlier write calls stored, so
 * the order of calls within a test matters.
 */
#include "nodes/install.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"
#include "types/node_registry.h"

namespace velnor::nodes {
namespace {

namespace http = core::http;
using http::testing::NewRequest;
using http::testing::ResponseRecorder;

// Sessions in a map; without_db makes every call fail as without
// PostgreSQL.
class FakeInstalls : public InstallStore {
 public:
  // Starting the same id again updates the hostname but keeps the first created_via and
  // started_at. operator[] creates the row, and its still empty session_id marks it as new.
  Status StartInstall(std::string_view id, std::string_view host, std::string_view via) override {
    if (without_db) return Fail("pending_installs requires PostgreSQL (pgDB is nil)");
    auto& s = rows[std::string(id)];
    if (s.session_id.empty()) {
      s.session_id = id;
      s.created_via = via;
      s.started_at = Time::Date(2026, 3, 1, 12, 0, 0);
    }
    s.hostname = host;
    return Ok();
  }
  // An unknown id succeeds without creating a row. ready_at is set once, and not at all after
  // completion.
  Status MarkInstallReady(std::string_view id) override {
    if (without_db) return Fail("pending_installs requires PostgreSQL (pgDB is nil)");
    auto it = rows.find(std::string(id));
    if (it != rows.end() && !it->second.completed_at && !it->second.ready_at) {
      // The extra half second shows that the answer drops fractions: 12:00:05.5 is expected as
      // "12:00:05Z".
      it->second.ready_at = Time::Date(2026, 3, 1, 12, 0, 5, 500000000);
    }
    return Ok();
  }
  // A repeated completion keeps the first time, and an empty node id does not erase one recorded
  // earlier.
  Status MarkInstallComplete(std::string_view id, std::string_view node) override {
    if (without_db) return Fail("pending_installs requires PostgreSQL (pgDB is nil)");
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return Ok();
    if (!it->second.completed_at) it->second.completed_at = Time::Date(2026, 3, 1, 12, 1, 0);
    if (!node.empty()) it->second.node_id = node;
    return Ok();
  }
  // A failed session is erased rather than marked with failed_at, so a later status request finds
  // nothing and answers "expired".
  Status MarkInstallFailed(std::string_view id) override {
    if (without_db) return Fail("pending_installs requires PostgreSQL (pgDB is nil)");
    if (rows.erase(std::string(id)) == 0) return Fail(types::ErrPendingInstallNotFound);
    return Ok();
  }
  Result<types::PendingInstall> GetInstall(std::string_view id) override {
    if (without_db) return Fail("pending_installs requires PostgreSQL (pgDB is nil)");
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return Fail(types::ErrPendingInstallNotFound);
    return it->second;
  }
  Result<std::vector<types::PendingInstall>> ListReadyInstalls() override {
    std::vector<types::PendingInstall> out;
    // Unlike the other calls, this one succeeds with an empty list when there is no database, so
    // the pending route answers 200.
    if (without_db) return out;
    for (const auto& [id, s] : rows) {
      // Only sessions that are ready and not yet completed are listed; the map returns them in
      // order of id.
      if (s.ready_at && !s.completed_at) out.push_back(s);
    }
    return out;
  }

  // Public so that tests can check stored fields that no answer shows, such as created_via.
  std::map<std::string, types::PendingInstall> rows;
  bool without_db = false;
};

// GoogleTest builds a new fixture for each test, so every test starts with no rows and no logged
// lines.
class InstallTest : public ::testing::Test {
 protected:
  struct Answer {
    int status;
    std::string body;
    std::string type;
  };
  // Calls the handler as a plain function, so the method checks under test are the handlers' own
  // and not a route table's.
  Answer Call(const http::Handler& h, std::string method, std::string target, std::string body = "") {
    auto r = NewRequest(method, target, std::move(body));
    ResponseRecorder w;
    h(w, r);
    return {w.code, w.body, w.sent_header.Get("Content-Type")};
  }

  std::shared_ptr<FakeInstalls> store_ = std::make_shared<FakeInstalls>();
  std::vector<std::string> lines_;
  // Must stay declared after store_, because members are initialised in declaration order and this
  // one uses it. The logger captures the fixture and appends to lines_, and the handlers are
  // destroyed before either.
  InstallHandlers h_ = NewInstallHandlers(store_, [this](std::string_view l) { lines_.emplace_back(l); });
};

TEST_F(InstallTest, SessionThroughItsStates) {
  // Only the id is sent, so the two stored values checked below must come from the handler's
  // defaults.
  auto a = Call(h_.start, "POST", "/v1/install/start", R"({"session_id":"abc-1"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true,\"session_id\":\"abc-1\"}\n");
  EXPECT_EQ(a.type, "application/json");
  EXPECT_EQ(store_->rows["abc-1"].hostname, "unknown");
  EXPECT_EQ(store_->rows["abc-1"].created_via, "add_peer_modal");
  EXPECT_EQ(Call(h_.session_status, "GET", "/v1/install/session/abc-1").body,
            "{\"session_id\":\"abc-1\",\"hostname\":\"unknown\",\"status\":\"waiting\",\"created_at\":"
            "\"2026-03-01T12:00:00Z\",\"ready_at\":\"\",\"completed_at\":\"\"}\n");
  // A waiting session has no ready_at yet, so it is not pending.
  EXPECT_EQ(Call(h_.pending, "GET", "/v1/install/pending").body, "{\"pending\":[]}\n");
  EXPECT_EQ(Call(h_.ready, "POST", "/v1/install/ready", R"({"session_id":"abc-1"})").status, 200);
  EXPECT_EQ(Call(h_.pending, "GET", "/v1/install/pending").body,
            "{\"pending\":[{\"session_id\":\"abc-1\",\"hostname\":\"unknown\",\"ready_at\":\"2026-03-01T12:00:05Z\"}]}\n");
  EXPECT_EQ(Call(h_.complete, "POST", "/v1/install/complete", R"({"session_id":"abc-1","node_id":"node-7"})").body,
            "{\"node_id\":\"node-7\",\"ok\":true,\"session_id\":\"abc-1\"}\n");
  // A second completion without a node id is acknowledged with "", yet the status below must still
  // show "node-7" from the first.
  EXPECT_EQ(Call(h_.complete, "POST", "/v1/install/complete", R"({"session_id":"abc-1"})").body,
            "{\"node_id\":\"\",\"ok\":true,\"session_id\":\"abc-1\"}\n");
  auto s = Call(h_.session_status, "GET", "/v1/install/session/%20abc-1%20");  // trimmed
  EXPECT_NE(s.body.find("\"status\":\"completed\""), std::string::npos) << s.body;
  EXPECT_NE(s.body.find("\"node_id\":\"node-7\""), std::string::npos) << s.body;
  // The session exists, so this report succeeds and logs nothing, although the session was already
  // completed. It also removes the row.
  EXPECT_EQ(Call(h_.failed, "POST", "/v1/install/failed", R"({"session_id":"abc-1","reason":"timeout"})").status, 200);
  EXPECT_EQ(Call(h_.session_status, "GET", "/v1/install/session/abc-1").body,
            "{\"session_id\":\"abc-1\",\"status\":\"expired\"}\n");
  // The "expired" answer just above came from an ordinary not-found result, which must leave no
  // log line.
  EXPECT_TRUE(lines_.empty());
  // A failed report for a session that is gone is still acknowledged, and
  // logged.
  EXPECT_EQ(Call(h_.failed, "POST", "/v1/install/failed", R"({"session_id":"abc-1","reason":"again"})").status, 200);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "install_failed_log: session=abc-1 reason=again err=pending_install not found");
}

TEST_F(InstallTest, RefusalsAreTextAnswers) {
  struct Case {
    std::string name;
    http::Handler h;
    std::string method, target, body;
    int status;
    std::string text;
  };
  // 20000 spaces exceed the 16384-byte body cap. Placed before an object they push it out of the
  // part that is read; placed after it, in the check below, they do no harm.
  std::string big(20000, ' ');
  std::vector<Case> cases = {
      {"GET on a write route", h_.start, "GET", "/v1/install/start", "", 405, "method not allowed"},
      {"POST on the status", h_.session_status, "POST", "/v1/install/session/x", "", 405, "method not allowed"},
      {"POST on the list", h_.pending, "POST", "/v1/install/pending", "", 405, "method not allowed"},
      {"empty body", h_.ready, "POST", "/v1/install/ready", "", 400, "invalid json"},
      {"object past the cap", h_.ready, "POST", "/v1/install/ready", big + R"({"session_id":"a"})", 400,
       "invalid json"},
      {"no session id", h_.complete, "POST", "/v1/install/complete", R"({"node_id":"n"})", 400,
       "session_id is required"},
      {"empty status id", h_.session_status, "GET", "/v1/install/session/", "", 400, "session_id is required"},
      {"status id with a slash", h_.session_status, "GET", "/v1/install/session/a/b", "", 400,
       "session_id is required"},
      // Session ids are a fixed alphabet and length: a line feed, a quote or
      // 129 characters never reach the store or a log line.
      {"line feed in the id", h_.failed, "POST", "/v1/install/failed", R"({"session_id":"a\nb"})", 400,
       "invalid session_id"},
      {"dot in the id", h_.start, "POST", "/v1/install/start", R"({"session_id":"a.b"})", 400, "invalid session_id"},
      {"id too long", h_.ready, "POST", "/v1/install/ready",
       R"({"session_id":")" + std::string(129, 'a') + R"("})", 400, "invalid session_id"},
      {"odd status id", h_.session_status, "GET", "/v1/install/session/a%22b", "", 400, "invalid session_id"},
  };
  // Every refusal must be plain text ending in a line feed, whichever route sends it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call(c.h, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text + "\n");
    EXPECT_EQ(a.type, "text/plain; charset=utf-8");
  }
  // In this store only a start creates rows, so an empty map shows that no refused start reached
  // it.
  EXPECT_TRUE(store_->rows.empty());
  // An object that ends within the cap is read even when more follows.
  EXPECT_EQ(Call(h_.start, "POST", "/v1/install/start", R"({"session_id":"a"})" + big).status, 200);
  // 128 characters is the longest accepted id; the table above refuses 129.
  EXPECT_EQ(Call(h_.start, "POST", "/v1/install/start", R"({"session_id":")" + std::string(128, 'a') + R"("})").status,
            200);
}

TEST_F(InstallTest, ClientTextInLogLinesIsEscapedAndCut) {
  // No session "gone" was started, so the store reports not found and the handler logs the reason.
  // The raw string holds JSON escapes: decoding turns them into real control characters and
  // quotes, which the log line must then show escaped again.
  Call(h_.failed, "POST", "/v1/install/failed",
       R"({"session_id":"gone","reason":"disk full\ninstall_start_failed: forged \"entry\"\r\u0001"})");
  // 300 characters are cut to 256 and marked with "...".
  Call(h_.failed, "POST", "/v1/install/failed", R"({"session_id":"gone","reason":")" + std::string(300, 'x') + R"("})");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "install_failed_log: session=gone reason=disk full\\ninstall_start_failed: forged \\\"entry\\\"\\r\\x01 "
            "err=pending_install not found");
  EXPECT_EQ(lines_[1].find('\n'), std::string::npos);
  EXPECT_NE(lines_[1].find("reason=" + std::string(256, 'x') + "... err="), std::string::npos) << lines_[1];
  // The result carries no surrounding quotes.
  EXPECT_EQ(LogSafe("a\tb"), "a\\tb");
}

// Covers what each route does when the store fails: start, ready and complete answer 500, while a
// failed report is still acknowledged and a status request answers "expired".
TEST_F(InstallTest, WithoutPostgreSQL) {
  store_->without_db = true;
  EXPECT_EQ(Call(h_.start, "POST", "/v1/install/start", R"({"session_id":"s"})").body, "server error\n");
  EXPECT_EQ(Call(h_.ready, "POST", "/v1/install/ready", R"({"session_id":"s"})").status, 500);
  EXPECT_EQ(Call(h_.complete, "POST", "/v1/install/complete", R"({"session_id":"s"})").status, 500);
  EXPECT_EQ(Call(h_.failed, "POST", "/v1/install/failed", R"({"session_id":"s"})").status, 200);
  EXPECT_EQ(Call(h_.pending, "GET", "/v1/install/pending").body, "{\"pending\":[]}\n");
  EXPECT_EQ(Call(h_.session_status, "GET", "/v1/install/session/s").body,
            "{\"session_id\":\"s\",\"status\":\"expired\"}\n");
  // Six calls leave five lines, because the pending list succeeds here and logs nothing. The
  // status request came last, so its line has index 4.
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[0], "install_start_failed: pending_installs requires PostgreSQL (pgDB is nil)");
  EXPECT_EQ(lines_[4], "install_session_status_unexpected: session=s err=pending_installs requires PostgreSQL (pgDB is nil)");
}

}  // namespace
}  // namespace velnor::nodes
