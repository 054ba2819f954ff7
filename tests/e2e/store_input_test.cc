// Input the stores cannot hold, against the built coordinator on the side
// store alone and with PostgreSQL: NUL characters, bytes that are not
// UTF-8, values longer than their columns and addresses that are none are
// answered 400 before the store in both modes, never 5xx; the WAF's own
// block of a path with a raw 0xff byte is stored escaped; the routes whose
// data lives in PostgreSQL answer 501 naming it when it is absent; and the
// update-event stream sends its headers at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

using namespace std::string_literals;

// Each test starts its own coordinator process and talks to it over HTTP, so what is checked is
// the answer a client gets rather than a function's result. The fixture's bool parameter picks the
// store mode, and the suite at the end runs the tests under both values. SetUp must finish before
// a request can be sent, as it yields the server address that the tests build on. Most requests go
// through the fixture's helper with the admin token; the block test fetches without that token,
// and the stream test writes to a bare socket.
constexpr const char* kToken = "static-input-0123456789";

class StoreInputE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // In the side-store mode pgdb_ stays null, and that null is what later leaves "--db-url" off
    // the command line.
    if (GetParam()) {
      VELNOR_REQUIRE_PG();
      pgdb_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pgdb_->ok());
    }
    std::vector<std::string> args = {"--api-token", std::string("admin+supervisor:") + kToken, "--store",
                                     dir_.File("coordinator.db")};
    if (pgdb_) {
      args.push_back("--db-url");
      args.push_back(pgdb_->url());
    }
    auto s = Serve({.args = args});
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
  }
  // gtest runs this even when SetUp failed or skipped, so without the null check a coordinator
  // that did not start would be dereferenced here. The exit status is part of every test: SIGTERM
  // must end the process with 0, and its stderr is printed otherwise.
  void TearDown() override {
    if (!srv_.proc) return;
    srv_.proc->Signal(SIGTERM);
    EXPECT_EQ(srv_.proc->Wait(), 0) << srv_.proc->Stderr();
  }
  // A transport failure is recorded as a test failure and gives back an empty response, so callers
  // can read status and body without checking first.
  HttpResponse Call(std::string method, std::string_view path, std::string body = "") {
    auto r = Fetch({.method = method,
                    .url = srv_.URL(path),
                    .headers = {{"Content-Type", "application/json"},
                                {"Authorization", std::string("Bearer ") + kToken},
                                {"User-Agent", "Mozilla/5.0"}},
                    .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }

  // Members are destroyed in reverse order: srv_ goes first, then the folder holding its store
  // file, then the database it was connected to. Keep srv_ last.
  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  TempDir dir_{"velnor-input"};
  Serving srv_;
};

struct Refusal {
  std::string method, path, body;
  std::string says;  // in the answer's body
};

TEST_P(StoreInputE2E, UnstorableValuesAre400BeforeTheStore) {
  // Long, yet within the routes' 1 MiB bodies.
  const std::string mib(64 << 10, 'x');
  // The two PUT cases need a group that exists, so that the refusal comes from the body and not
  // from an unknown id.
  auto group = Call("POST", "/v1/update-groups", R"({"name":"canary"})");
  ASSERT_EQ(group.status, 201) << group.body;
  std::string gid = JSONField(group.body, "id");
  // An object left open after a comma: each use appends its remaining fields and the closing
  // brace, as in service + R"("name":"ok"})".
  const std::string service = R"({"mode":"tcp","target":{"type":"direct_host","ip":"10.0.0.5","port":22},)";
  ASSERT_EQ(Call("POST", "/v1/ingress/services", service + R"("name":"ok"})").status, 201);
  // This prefix already holds client_ip and request_method, and some cases append the same key
  // again. They count on the later duplicate being the value that is validated.
  const std::string block = R"({"request_uri":"/x","request_method":"GET","client_ip":"203.0.113.5",)";
  const std::string rule = R"({"category":"sqli","severity":5,"pattern":"x1y2","enabled":true,)";
  // NUL is sent in bodies as the six-character JSON escape, so it appears only once the JSON is
  // decoded, while \xff and \xfe go out as raw bytes. In the query strings both are
  // percent-encoded. The 65536-character text exceeds each of the limits it is tried against: 64,
  // 200 and 255.
  const Refusal cases[] = {
      {"POST", "/v1/ingress/services", service + "\"name\":\"a\\u0000b\"}", "name: must not contain NUL"},
      {"POST", "/v1/ingress/services", service + "\"name\":\"ok\",\"public_host\":\"h\\u0000.example\"}",
       "public_host: must not contain NUL"},
      {"POST", "/v1/ingress/services", service + "\"name\":\"a\xff\"}", "name: must be valid UTF-8"},
      {"POST", "/v1/ingress/services", service + "\"name\":\"" + mib + "\"}", "name: must be 200 characters"},
      {"POST", "/v1/ingress/services", service + "\"name\":\"ok\",\"dial_timeout\":1099511627776}",
       "dial_timeout: must be between"},
      {"POST", "/v1/ingress/protection/state", R"({"action":"failure","client_ip":"192.0.2.1","target_id":"a\u0000"})",
       "target_id: must not contain NUL"},
      {"POST", "/v1/ingress/protection/state",
       R"({"action":"failure","client_ip":"192.0.2.1","target_id":")" + mib + "\"}", "target_id: must be 255"},
      {"POST", "/v1/ingress/protection/state", R"({"action":"failure","client_ip":"1.2\u0000","target_id":"t"})",
       "client_ip: must not contain NUL"},
      {"POST", "/v1/ingress/protection/state",
       R"({"action":"failure","client_ip":")" + mib + R"(","target_id":"t"})", "client_ip: must be 64"},
      {"POST", "/v1/ingress/protection/state", R"({"action":"failure","client_ip":"nobody","target_id":"t"})",
       "client_ip: must be an IP address"},
      {"GET", "/v1/ingress/protection/state?target_id=t%00&client_ip=192.0.2.1", "", "valid UTF-8 without NUL"},
      {"GET", "/v1/ingress/protection/state?target_id=t%ff&client_ip=192.0.2.1", "", "valid UTF-8 without NUL"},
      {"POST", "/v1/update-groups", "{\"name\":\"" + mib + "\"}", "name: must be 255 characters"},
      {"POST", "/v1/update-groups", R"({"name":"a\u0000b"})", "name: must not contain NUL"},
      {"POST", "/v1/update-groups", "{\"name\":\"g\",\"description\":\"\xff\"}", "description: must be valid UTF-8"},
      {"PUT", "/v1/update-groups/" + gid, "{\"name\":\"" + mib + "\"}", "name: must be 255 characters"},
      {"PUT", "/v1/update-groups/" + gid, R"({"name":"x","default_window":"\u0000"})", "default_window: must not"},
      {"POST", "/v1/waf/rules", rule + "\"name\":\"" + std::string(300, 'n') + "\"}", "Name too long"},
      {"POST", "/v1/waf/rules", rule + R"("name":"n","description":"a\u0000"})", "must not contain NUL"},
      {"POST", "/v1/waf/rules", rule + R"("name":"n","definition_json":{"a":"\u0000"}})", "must not contain NUL"},
      {"POST", "/v1/waf/blocks/ingest", block + R"("client_ip":"no-address"})", "client_ip: must be an IP address"},
      {"POST", "/v1/waf/blocks/ingest", block + R"("request_method":"PROPFINDXYZ"})", "request_method: must be 10"},
      {"POST", "/v1/waf/blocks/ingest", block + R"("user_agent":"a\u0000"})", "user_agent: must not contain NUL"},
      {"POST", "/v1/waf/blocks/ingest", block + "\"matched_pattern\":\"\xfe\"}", "matched_pattern: must be valid"},
      {"POST", "/v1/waf/blocks/ingest", block + R"("country":"USA"})", "country: must be 2 characters"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    // The coordinator's own WAF may refuse a NUL in a body first: a 4xx
    // too, and the store never sees it.
    if (r.status == 403 && r.body.find("blocked by WAF") != std::string::npos) continue;
    // The request text is cut to 120 characters because some bodies run to 64 KiB and would drown
    // the failure message.
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body.substr(0, 120) << ": " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.path << " " << c.body.substr(0, 120) << ": " << r.body;
  }
  // Nothing of it reached a store; what fits still goes through.
  auto groups = Call("GET", "/v1/update-groups");
  EXPECT_EQ(groups.body.find("\\u0000"), std::string::npos) << groups.body;
  // The same prefix with "US" passes where "USA" was refused, which shows that the country's
  // length alone caused that refusal.
  EXPECT_EQ(Call("POST", "/v1/waf/blocks/ingest", block + R"("country":"US"})").status, 201);
  EXPECT_EQ(Call("POST", "/v1/ingress/protection/state",
                 R"({"action":"failure","client_ip":"192.0.2.1","target_id":"t"})")
                .status,
            200);
}

// A scanner's path with a raw 0xff byte: the WAF's own block lands in the
// block view, escaped.
TEST_P(StoreInputE2E, RawByteBlockIsStoredEscaped) {
  auto hit = Fetch({.url = srv_.URL("/wp-admin/%ffx"), .headers = {{"User-Agent", "Mozilla/5.0 \xff"}}});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 403) << hit->body;
  std::string blocks;
  // The block may show up in the view after the 403 has been sent, so the list is polled up to 100
  // times, 100 ms apart, about 10 s in all.
  for (int i = 0; i < 100; i++) {
    blocks = Call("GET", "/v1/waf/blocks").body;
    // The request had lower-case %ff and the view must show upper-case %FF, so a match means the
    // path was escaped anew, not kept as it was typed.
    if (blocks.find("/wp-admin/%FFx") != std::string::npos) break;
    usleep(100000);
  }
  EXPECT_NE(blocks.find("\"request_uri\":\"/wp-admin/%FFx\""), std::string::npos) << blocks;
  // The log is read as well, so that a failure while handling the block is reported with its error
  // text.
  for (const auto& l : srv_.proc->Logs()) {
    EXPECT_NE(LogText(l, "msg"), "local_waf_block_handling_failed") << LogText(l, "error");
  }
}

// Without PostgreSQL the features whose data lives only there say so.
TEST_P(StoreInputE2E, PostgreSQLOnlyRoutesAnswer501WithoutIt) {
  if (GetParam()) GTEST_SKIP() << "only without PostgreSQL";
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/auth/device/auth-key", "{}"},
      {"/v1/relay-tokens", R"({"name":"edge"})"},
      {"/v1/enroll", R"({"name":"n1","e2e_public_key":"k","auth_key":"ak_NOPE"})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = Call("POST", path, body);
    EXPECT_EQ(r.status, 501) << path << ": " << r.body;
    EXPECT_NE(r.body.find("require PostgreSQL"), std::string::npos) << path << ": " << r.body;
  }
}

// The update-event stream's status line and headers come at once, not
// with its first event or ping.
TEST_P(StoreInputE2E, UpdateEventStreamHeadersAtOnce) {
  // The response is a stream that stays open, so a plain socket is used to look at the headers
  // while it is still running.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is the text after the first colon of the address; the host part is ignored and
  // loopback is used.
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(srv_.addr.substr(srv_.addr.find(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /v1/peers/stream-updates HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer "s + kToken +
                    "\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string head;
  Time deadline = SystemClock().Now().Add(Duration::Seconds(3));
  // The blank line is searched for in all the text gathered so far, so it is found even when split
  // between two reads.
  while (head.find("\r\n\r\n") == std::string::npos && SystemClock().Now().Before(deadline)) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop check its 3 s deadline again while the server sends nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the server closed the connection and a negative value is an error; either way the
    // check after the loop decides.
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_NE(head.find("\r\n\r\n"), std::string::npos) << "no headers within 3 s: " << head;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
}

// The parameter becomes the test name's suffix, so a failure shows which store mode it came from.
INSTANTIATE_TEST_SUITE_P(Modes, StoreInputE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SideStore"; });

}  // namespace
}  // namespace velnor::e2e
