#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kAdmin = "static-admin-0123456789";
constexpr std::string_view kBlocked = "403 Forbidden - Request blocked by WAF\n";

// Runs a shell script; its standard output, or "" with ok false.
std::string Shell(const std::string& script, bool* ok) {
  FILE* p = popen(("sh -eu -c '" + ReplaceAll(script, "'", "'\\''") + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = p != nullptr && pclose(p) == 0;
  return out;
}

class WAFE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto s = Serve({.args = {"--store", dir_.File("store.db"), "--api-token", kAdmin}});
    ASSERT_TRUE(s) << s.error().message();
    proc_ = std::move(s->proc);
    addr_ = s->addr;
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(), 0);
    }
  }
  HttpResponse Call(std::string method, std::string path, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = Fetch({.method = method, .url = "http://" + addr_ + path, .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  int SecurityEvents(std::string_view needle) {
    int n = 0;
    for (const std::string& line : proc_->StdoutLines()) {
      if (line.find("security_event event=waf_") != std::string::npos && line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  // The count once it reaches want, or what it is after a few seconds (the
  // log is read as it arrives).
  int WaitForSecurityEvents(std::string_view needle, int want) {
    int n = 0;
    for (int i = 0; i < 100 && (n = SecurityEvents(needle)) < want; ++i) usleep(50000);
    return n;
  }

  TempDir dir_{"velnor-waf"};
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

TEST_F(WAFE2E, ReadmeLinesAnswerAsDocumented) {
  std::ifstream in(std::string(VELNOR_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string readme = ss.str();
  size_t a = readme.find("<!-- waf -->\n");
  size_t b = readme.find("<!-- /waf -->");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  std::string script;
  std::istringstream lines(readme.substr(a + 13, b - a - 13));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("    ")) line = line.substr(4);
    script += ReplaceAll(line, "127.0.0.1:8080", addr_) + "\n";
  }
  bool ok = false;
  std::string out = Shell(script, &ok);
  ASSERT_TRUE(ok) << out;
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
      EXPECT_NE(r.body, kBlocked) << c.method << " " << c.path << " " << c.body;
    }
  }
}

TEST_F(WAFE2E, LargeBodyReachesTheHandler) {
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
  std::string out = Shell("timeout 240 sqlmap -u 'http://" + addr_ +
                              "/v1/nodes?id=1' --headers='Authorization: Bearer " + std::string(kAdmin) + "' --batch --random-agent --level=1 --risk=1 --technique=BEU "
                              "--flush-session --disable-coloring --output-dir='" + out_dir + "' || true",
                          &ok);
  EXPECT_EQ(out.find("is vulnerable"), std::string::npos) << out;
  EXPECT_EQ(out.find("appears to be injectable"), std::string::npos) << out;
  EXPECT_EQ(out.find("sqlmap identified the following injection point"), std::string::npos) << out;
  // The level-1 set: a handful of its payloads are answered by the WAF.
  EXPECT_GE(WaitForSecurityEvents("category=sqli", 5), 5) << out;
}

}  // namespace
}  // namespace velnor::e2e
