/*
 * Starts the coordinator as a separate process and checks from the client side which requests the
 * WAF refuses with its own 403 and which go on to a handler. Verdicts rest on two sources: the
 * answer's body or status, and the security-event lines the process writes to stdout. Those lines
 * arrive asynchronously, so counts that must reach a number are polled. One fixture talks to the
 * server from the host; the other sends curl from a network namespace, so the client address is
 * not loopback. Both start a server in SetUp with a store in a temporary folder and stop it with
 * SIGTERM in TearDown.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"
#include "base/encoding.h"

namespace velnor::e2e {
namespace {

constexpr const char* kAdmin = "static-admin-0123456789";
// Tests compare the whole body with this text, newline included, because a handler may also answer
// 403 and the status alone would not show who refused the request.
constexpr std::string_view kBlocked = "403 Forbidden - Request blocked by WAF\n";

// Counts lines that hold both the block event and needle, so events that were only logged
// (waf_log) do not add to the total.
int SecurityLines(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const std::string& line : lines) {
    if (line.find("security_event event=waf_block") != std::string::npos && line.find(needle) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

class WAFE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto s = Serve({.args = {"--store", dir_.File("store.db"), "--api-token", kAdmin}});
    ASSERT_TRUE(s) << s.error().message();
    // The process moves into the fixture, so it outlives the local s and TearDown can stop it.
    proc_ = std::move(s->proc);
    addr_ = s->addr;
  }
  void TearDown() override {
    // proc_ is null when SetUp failed before the server was up. Otherwise a clean exit with status
    // 0 after SIGTERM is part of passing for the tests on this fixture.
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(), 0);
    }
  }
  // A transport failure is recorded without ending the test, and the caller goes on with a default
  // response.
  HttpResponse Call(std::string method, std::string path, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = Fetch({.method = method, .url = "http://" + addr_ + path, .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  int SecurityEvents(std::string_view needle) {
    int n = 0;
    for (const std::string& line : proc_->StdoutLines()) {
      // The prefix waf_ takes in both waf_block and waf_log. An empty needle is found in every
      // string, so it counts all WAF events.
      if (line.find("security_event event=waf_") != std::string::npos && line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  // The count once it reaches want, or what it is after a few seconds (the
  // log is read as it arrives).
  int WaitForSecurityEvents(std::string_view needle, int want) {
    int n = 0;
    // The loop makes up to 100 reads with 50 ms pauses, about 5 seconds. It stops as soon as n
    // reaches want but returns the real count, so a caller that expects exactly 4 still fails if 5
    // lines are already there.
    for (int i = 0; i < 100 && (n = SecurityEvents(needle)) < want; ++i) usleep(50000);
    return n;
  }

  TempDir dir_{"velnor-waf"};
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

// The shell lines of README block name, aimed at addr.
std::string ReadmeBlock(const std::string& name, const std::string& addr) {
  std::ifstream in(std::string(VELNOR_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string readme = ss.str();
  // The closing part of the marker directly follows the name, so asking for "waf" does not match
  // the block named "waf-scope".
  std::string open = "<!-- " + name + " -->\n";
  size_t a = readme.find(open);
  size_t b = readme.find("<!-- /" + name + " -->");
  // A missing marker gives an empty script; callers assert that it is not empty, since running
  // nothing would prove nothing.
  if (a == std::string::npos || b == std::string::npos) return "";
  std::string script;
  std::istringstream lines(readme.substr(a + open.size(), b - a - open.size()));
  std::string line;
  while (std::getline(lines, line)) {
    // The four-space indent is Markdown's code block and not part of the command. Less indented
    // lines stay as they are.
    if (line.starts_with("    ")) line = line.substr(4);
    script += ReplaceAll(line, "127.0.0.1:8080", addr) + "\n";
  }
  return script;
}

TEST_F(WAFE2E, ReadmeLinesAnswerAsDocumented) {
  std::string script = ReadmeBlock("waf", addr_);
  ASSERT_FALSE(script.empty());
  bool ok = false;
  std::string out = Shell(script, &ok);
  ASSERT_TRUE(ok) << out;
  // The last command of the block is expected to print the health answer, so the wanted text is
  // fetched from the same server and not written out here.
  std::string health = Call("GET", "/healthz").body;
  ASSERT_FALSE(health.empty());
  std::string want;
  for (int i = 0; i < 4; ++i) want += kBlocked;
  EXPECT_EQ(out, want + health);
  EXPECT_EQ(WaitForSecurityEvents("event=waf_block ip=127.0.0.1", 4), 4);
}

TEST_F(WAFE2E, PassThroughListAndAnswerFormat) {
  struct Case {
    std::string method, path, body;
    bool blocked;
  };
  // The rows pair payloads with places. The script tag is blocked on /healthz and /v1/nodes, while
  // a union select on /metrics and a shell command in a heartbeat pass. For /v1/users, SQL words
  // in an ordinary name pass, but a quote followed by OR 1=1-- is blocked.
  const Case cases[] = {
      {"GET", "/metrics?q=1%20union%20select%202", "", false},
      {"GET", "/healthz?q=%3Cscript%3Ex%3C/script%3E", "", true},
      {"GET", "/v1/nodes?q=%3Cscript%3Ex%3C/script%3E", "", true},
      {"POST", "/v1/heartbeat", R"({"id":"x; curl http://e"})", false},
      {"GET", "/v1/install/script.sh?x=../../../etc/passwd", "", false},
      {"POST", "/v1/users", R"({"name":"Select Union, Drop Script"})", false},
      {"POST", "/v1/users", R"({"name":"x' OR 1=1--"})", true},
      {"GET", "/v1/nodes?select=name&order=union", "", false},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(c.method, c.path, c.body,
                          {{"Authorization", std::string("Bearer ") + kAdmin}, {"Content-Type", "application/json"}});
    if (c.blocked) {
      EXPECT_EQ(r.status, 403) << c.path;
      EXPECT_EQ(r.body, kBlocked) << c.path;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // Only the body is checked here: the handler may answer with whatever status it likes, as
      // long as the text is not the WAF's.
      EXPECT_NE(r.body, kBlocked) << c.method << " " << c.path << " " << c.body;
    }
  }
}

TEST_F(WAFE2E, LargeBodyReachesTheHandler) {
  // 3 << 20 is 3,145,728, so the name alone is 3 MiB of harmless text. The test needs an answer
  // that is not the WAF's, and no WAF event of either kind.
  std::string body = R"({"email":"big@example.com","name":")" + std::string(3 << 20, 'x') + R"(","password":"p"})";
  HttpResponse r = Call("POST", "/v1/users", body,
                        {{"Authorization", std::string("Bearer ") + kAdmin}, {"Content-Type", "application/json"}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.body, kBlocked);
  EXPECT_EQ(SecurityEvents(""), 0);
}

// sqlmap with browser user agents, so the payload rules (not the scanner
// rule) must do the work; bounded in techniques and time.
TEST_F(WAFE2E, BoundedSqlmapRunIsBlocked) {
  bool have = false;
  Shell("command -v sqlmap", &have);
  ASSERT_TRUE(have) << "sqlmap is installed by scripts/deps";
  std::string out_dir = dir_.File("sqlmap");
  bool ok = false;
  // timeout ends sqlmap after 240 seconds, and "|| true" turns that or any other non-zero exit
  // into success. The verdict therefore comes from the printed text and the event count below, not
  // from ok.
  std::string out = Shell("timeout 240 sqlmap -u 'http://" + addr_ +
                              "/v1/nodes?id=1' --headers='Authorization: Bearer " + std::string(kAdmin) + "' --batch --random-agent --level=1 --risk=1 --technique=BEU "
                              "--flush-session --disable-coloring --output-dir='" + out_dir + "' || true",
                          &ok, 250);
  EXPECT_EQ(out.find("is vulnerable"), std::string::npos) << out;
  EXPECT_EQ(out.find("appears to be injectable"), std::string::npos) << out;
  EXPECT_EQ(out.find("sqlmap identified the following injection point"), std::string::npos) << out;
  // The level-1 set: a handful of its payloads are answered by the WAF.
  EXPECT_GE(WaitForSecurityEvents("category=sqli", 5), 5) << out;
}


TEST_F(WAFE2E, ReadmeScopeLinesAnswerAsDocumented) {
  std::string script = ReadmeBlock("waf-scope", addr_);
  ASSERT_FALSE(script.empty());
  bool ok = false;
  std::string out = Shell(script, &ok);
  ASSERT_TRUE(ok) << out;
  // The first two commands are refused by the WAF. The third prints only a status, and 401 shows
  // that it was turned down for its credentials and not blocked.
  EXPECT_EQ(out, std::string(kBlocked) + std::string(kBlocked) + "401\n");
  EXPECT_EQ(WaitForSecurityEvents("category=ssrf", 2), 2);
}

// A token of tenant t (RS256 in its header: the built-in rules refuse
// "none" and the HMAC algorithms; the check never looks at the signature).
std::string Token(const std::string& tenant) {
  // For tenant "A" the middle segment encodes {"tenant_id":"A"}. The name goes into the JSON
  // unescaped, so it must hold no quotes or backslashes.
  return "Bearer eyJhbGciOiJSUzI1NiJ9." + Base64URLEncode(R"({"tenant_id":")" + tenant + R"("})") + ".c2ln";
}

TEST_F(WAFE2E, CrossTenantAccessIsLogged) {
  // Tenant A reaches the node first; B reaching it is logged (the request
  // still reaches its handler); A again is not.
  for (const char* t : {"A", "B", "A"}) {
    HttpResponse r = Call("GET", "/v1/nodes/node-abc", "", {{"Authorization", Token(t)}});
    EXPECT_NE(r.body, kBlocked);
  }
  EXPECT_EQ(WaitForSecurityEvents("rule=BOLA-CrossTenant", 1), 1);
  // The count above accepts blocks as well as logs, so this loop checks that the matching lines
  // carry the log event and the log action.
  for (const std::string& line : proc_->StdoutLines()) {
    if (line.find("rule=BOLA-CrossTenant") == std::string::npos) continue;
    EXPECT_NE(line.find("event=waf_log"), std::string::npos) << line;
    EXPECT_NE(line.find("action=log"), std::string::npos) << line;
  }
}

// Covers both outcomes of opening the reputation databases: with two generated files the server
// reports both as enabled, and with a missing file it logs the failure and exits non-zero. It
// needs its own start arguments, so it uses no fixture.
TEST(WAFResolver, StartupOpensTheDatabasesOrEnds) {
  TempDir dir("velnor-waf-mmdb");
  bool ok = false;
  std::string out = Shell("perl " + std::string(VELNOR_SOURCE_DIR) + "/src/waf/testdata/write_mmdb.pl " + dir.path(),
                          &ok);
  ASSERT_TRUE(ok) << out;
  auto s = Serve({.args = {"--store", dir.File("store.db"), "--waf-asn-db", dir.File("asn.mmdb"), "--waf-country-db",
                           dir.File("country.mmdb")}});
  ASSERT_TRUE(s) << s.error().message();
  auto enabled = s->proc->WaitForLog("waf_reputation_resolver_enabled", Duration::Seconds(5));
  ASSERT_TRUE(enabled);
  const auto& fields = enabled->as_object();
  EXPECT_TRUE(fields.contains("asn_db") && fields.at("asn_db").is_bool() && fields.at("asn_db").as_bool());
  EXPECT_TRUE(fields.contains("country_db") && fields.at("country_db").is_bool() &&
              fields.at("country_db").as_bool());
  s->proc->Signal(SIGTERM);
  EXPECT_EQ(s->proc->Wait(), 0);

  // This start is meant to fail, so the test waits for the failure line and not for a listening
  // address. It has a store of its own, apart from the first run's.
  auto p = Process::Start({.args = {"--store", dir.File("store2.db"), "--insecure-http", "--listen", FreeLoopbackAddr(),
                                    "--waf-country-db", dir.File("missing.mmdb")}});
  ASSERT_TRUE(p) << p.error().message();
  auto fatal = (*p)->WaitForLog("waf_resolver_init_failed", Duration::Seconds(10));
  ASSERT_TRUE(fatal);
  EXPECT_NE(LogText(*fatal, "error").find("missing.mmdb"), std::string::npos);
  std::optional<int> code = (*p)->Wait();
  // Wait may return no code, so this must hold before the value is read.
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
}

// The coordinator on a veth address, curl in a network namespace behind
// it: a client that is neither loopback nor trusted-internal.
class WAFNetnsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = VethNamespace::Create("vwaf");
    // A host that cannot provide a working namespace skips the test; once that is in place, a
    // coordinator that does not start or cannot be reached is a failure.
    if (!ns) GTEST_SKIP() << ns.error().message();
    ns_ = std::move(*ns);
    if (Status st = ns_->CarriesTCP(); !st) GTEST_SKIP() << st.error().message();
    peer_ip_ = ns_->PeerIP();
    int port = FreePort();
    addr_ = ns_->HostIP() + ":" + std::to_string(port);
    auto p = Process::Start({.args = {"--store", dir_.File("store.db"), "--api-token", kAdmin, "--insecure-http",
                                      "--listen", addr_}});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    ASSERT_TRUE(proc_->WaitForLog("http_listening", Duration::Seconds(20)));
    Status reachable = ns_->WaitReachable(port);
    ASSERT_TRUE(reachable) << reachable.error().message() << "\n" << Diagnostics();
  }
  void TearDown() override {
    // TearDown also runs after a skip, when no process was started. The exit status is not checked
    // here, unlike in the loopback fixture.
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->Wait(Duration::Seconds(60));
    }
  }
  // curl inside the namespace with a browser agent: the status, or curl's
  // error text after "000" when no answer came.
  std::string Curl(const std::string& args) {
    bool ok = false;
    // The page goes to /dev/null and only the status is written, so a normal result is exactly
    // three characters. args is pasted into a shell line and must bring its own quoting.
    return ns_->Run("curl -sS --connect-timeout 5 --max-time 20 -o /dev/null -w '%{http_code}' "
                    "-A 'Mozilla/5.0' --noproxy '*' " + args,
                    &ok, 30);
  }
  // What the links and the coordinator looked like, for a failure message.
  std::string Diagnostics() {
    bool ok = false;
    std::string out = ns_->Run("ip addr; ip neigh", &ok, 10) + Shell("ip -o addr; ss -ltn", &ok, 10);
    if (!proc_) return out;
    for (const std::string& line : proc_->StdoutLines()) out += line + "\n";
    return out + proc_->Stderr();
  }

  // Members are destroyed in reverse order, so the process handle goes before the namespace and
  // the folder that holds its store.
  TempDir dir_{"velnor-waf-netns"};
  std::unique_ptr<VethNamespace> ns_;
  std::unique_ptr<Process> proc_;
  std::string peer_ip_, addr_;
};

TEST_F(WAFNetnsE2E, SSRFScope) {
  const std::string base = "http://" + addr_;
  const std::string auth = " -H 'Authorization: Bearer " + std::string(kAdmin) + "'";
  const std::string json = " -H 'Content-Type: application/json'";
  const std::string post = " -X POST '" + base + "/v1/users'" + auth;
  struct Case {
    std::string args;
    bool blocked;
  };
  // The rows mark the edges of the rule. "Webhook" shows that case does not matter, and "uri2"
  // that a name merely containing a listed word is not enough. A url key in the fifth nested JSON
  // object is found, while one in the seventh is not. The same address in a form body passes.
  const Case cases[] = {
      {"'" + base + "/v1/nodes?redirect_uri=http://10.0.0.5:8500/'" + auth, true},
      {"'" + base + "/v1/nodes?Webhook=http://127.0.0.1/'" + auth, true},
      {"'" + base + "/v1/nodes?comment=http://10.0.0.5:8500/'" + auth, false},
      {"'" + base + "/v1/nodes?uri2=http://127.0.0.1/'" + auth, false},
      {"-d '{\"a\":{\"b\":{\"c\":{\"d\":{\"url\":\"http://127.0.0.1/\"}}}}}'" + json + post, true},
      {"-d '{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":{\"url\":\"http://127.0.0.1/\"}}}}}}}'" + json + post,
       false},
      {"-d 'url=http://127.0.0.1/' -H 'Content-Type: application/x-www-form-urlencoded'" + post, false},
  };
  for (const Case& c : cases) {
    std::string status = Curl(c.args);
    // Curl's error text makes the result longer than three characters, so a failed connection
    // stops here and is not mistaken for a request the WAF let through.
    ASSERT_EQ(status.size(), 3u) << c.args << ": " << status << "\n" << Diagnostics();
    EXPECT_EQ(status == "403", c.blocked) << c.args << ": " << status;
  }
  // The peer is no loopback client: the internal-address rule is not
  // waived for it.
  int lines = 0;
  // Three is the number of blocked rows above, and the filter on the peer's address shows that the
  // events were recorded for the namespace client.
  for (int i = 0; i < 100 && (lines = SecurityLines(proc_->StdoutLines(), "ip=" + peer_ip_)) < 3; ++i) usleep(50000);
  EXPECT_EQ(lines, 3);
}

}  // namespace
}  // namespace velnor::e2e
