// Abuse pressure and the browser challenge over the built binary, with the
// client in a network namespace behind a veth pair (a loopback client is
// trusted and never counted): the README's lines, curl and wrk bursts
// through the thresholds, and headless chromium solving the proof of work
// over HTTP and TLS.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"
#include "waf/challenge_page.h"

namespace velnor::e2e {
namespace {

constexpr std::string_view kBrowser = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                      "Chrome/156.0.0.0 Safari/537.36";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class WAFPressureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = VethNamespace::Create("wafp");
    if (!ns) GTEST_SKIP() << ns.error().message();
    ns_ = std::move(*ns);
    auto carries = ns_->CarriesTCP();
    if (!carries) GTEST_SKIP() << carries.error().message();
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(), 0);
    }
  }
  // The coordinator on the host end of the veth pair; tls: with a
  // self-signed certificate for coord.test.
  void Start(bool tls = false) {
    port_ = FreePort();
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--listen",
                                     ns_->HostIP() + ":" + std::to_string(port_)};
    if (tls) {
      bool ok = false;
      std::string out = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                              "/CN=coord.test -addext subjectAltName=DNS:coord.test -keyout " +
                                  dir_.File("tls.key") + " -out " + dir_.File("tls.crt"),
                              &ok);
      ASSERT_TRUE(ok) << out;
      args.insert(args.end(), {"--tls-cert", dir_.File("tls.crt"), "--tls-key", dir_.File("tls.key")});
    } else {
      args.push_back("--insecure-http");
    }
    auto p = Process::Start({.args = args});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    ASSERT_TRUE(proc_->WaitForLog(tls ? "https_listening" : "http_listening", Duration::Seconds(20)));
    // A bare connection, so no request is counted before the test's own.
    auto reachable = ns_->WaitReachable(port_);
    ASSERT_TRUE(reachable) << reachable.error().message();
    base_ = std::string(tls ? "https" : "http") + "://" + ns_->HostIP() + ":" + std::to_string(port_);
  }
  std::string InNamespace(const std::string& script) {
    bool ok = false;
    std::string out = ns_->Run(script, &ok);
    EXPECT_TRUE(ok) << script << "\n" << out;
    return out;
  }
  // The security-event lines of event for address ip, as they arrive.
  int Events(std::string_view event, std::string_view ip, int want) {
    std::string needle = "security_event event=" + std::string(event) + " ip=" + std::string(ip) + " ";
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      n = 0;
      for (const std::string& line : proc_->StdoutLines()) n += line.find(needle) != std::string::npos;
      if (n >= want) break;
      usleep(50000);
    }
    return n;
  }

  TempDir dir_{"wafp-pressure"};
  std::unique_ptr<VethNamespace> ns_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string base_;
};

// The shell lines of README block name.
std::string ReadmeBlock(const std::string& name) {
  std::string readme = ReadFile(std::string(VELNOR_SOURCE_DIR) + "/README.md");
  std::string open = "<!-- " + name + " -->\n";
  size_t a = readme.find(open);
  size_t b = readme.find("<!-- /" + name + " -->");
  if (a == std::string::npos || b == std::string::npos) return "";
  std::string script;
  std::istringstream lines(readme.substr(a + open.size(), b - a - open.size()));
  std::string line;
  while (std::getline(lines, line)) script += (line.starts_with("    ") ? line.substr(4) : line) + "\n";
  return script;
}

TEST_F(WAFPressureE2E, ReadmeLinesAnswerAsDocumented) {
  Start();
  std::string script = ReadmeBlock("waf-pressure");
  ASSERT_FALSE(script.empty());
  script = ReplaceAll(script, "http://192.0.2.1:8080", base_);
  EXPECT_EQ(InNamespace(script),
            "     80 401\n     80 429\n     10 403\n"
            "403 Forbidden - Request blocked by WAF pressure controls\n"
            "Missing challenge token\n");
  EXPECT_GE(Events("waf_pressure_block", ns_->PeerIP(), 1), 1);
}

TEST_F(WAFPressureE2E, BurstsMeetEachAnswer) {
  Start();
  // One keep-alive curl: the bodies of the three answers, in the order of
  // the thresholds, and the pause the throttle asks for.
  std::string out = InNamespace("curl -s -m 60 -i -A 'Mozilla/5.0' -H 'Cookie: pref=1' '" + base_ + "/v1/nodes?n=[1-165]'");
  const std::string challenge = "429 Too Many Requests - Suspicious traffic requires browser verification or backoff\n";
  const std::string throttle = "429 Too Many Requests - Request throttled by WAF pressure controls\n";
  const std::string block = "403 Forbidden - Request blocked by WAF pressure controls\n";
  EXPECT_EQ(Count(out, challenge), 40);
  EXPECT_EQ(Count(out, throttle), 40);
  EXPECT_EQ(Count(out, block), 5);
  EXPECT_LT(out.find(challenge), out.find(throttle));
  EXPECT_LT(out.rfind(throttle), out.find(block));
  EXPECT_EQ(Count(out, "Retry-After: 15\r\n"), 80);
  EXPECT_EQ(Events("waf_pressure_block", ns_->PeerIP(), 5), 5);

  // wrk from a second client of the same subnet: its own burst ends in
  // blocks, which a trusted client never meets.
  ASSERT_TRUE(ns_->AddPeerAddress(2));
  // Each wrk thread counts in its own Lua state; done() gathers them.
  std::ofstream(dir_.File("count.lua")) << R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) seen = {} end
function response(status, headers, body)
  local key = status .. " " .. (body or "")
  seen[key] = (seen[key] or 0) + 1
end
function done(summary, latency, requests)
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("seen")) do io.write(v, " ", k) end
  end
end
)";
  // wrk has no source-address flag: the second address becomes the
  // namespace's preferred one for the coordinator's subnet.
  std::string wrk = InNamespace("ip route replace " + ns_->HostIP() + " dev $(ip -o -4 addr show | awk '/" +
                                ns_->PeerIP(2) + "/{print $2}') src " + ns_->PeerIP(2) +
                                " && wrk -t1 -c2 -d1s --timeout 5s -s " + dir_.File("count.lua") +
                                " -H 'User-Agent: Mozilla/5.0' -H 'Cookie: pref=1' " + base_ + "/v1/nodes");
  EXPECT_NE(wrk.find(" 403 " + block), std::string::npos) << wrk;
  EXPECT_GE(Events("waf_pressure_block", ns_->PeerIP(2), 1), 1);
}

// The first challenge comes at score 5, whose score minus 3 would be 2:
// the page asks for the base difficulty (4) instead, never fewer digits.
TEST_F(WAFPressureE2E, ChallengeIsNeverEasierThanTheBase) {
  Start();
  // 80 page requests without cookies: the next one scores 5 (address
  // burst, same address and path, no-cookie burst).
  std::string page = InNamespace("curl -s -o /dev/null -A 'Mozilla/5.0' '" + base_ + "/dashboard?n=[1-80]'; " +
                                 "curl -s -A 'Mozilla/5.0' -H 'Accept: text/html' '" + base_ + "/dashboard?n=81'");
  EXPECT_NE(page.find("var difficulty = parseInt(\"4\", 10)"), std::string::npos) << page;
  EXPECT_EQ(Events("waf_pressure_challenge", ns_->PeerIP(), 1), 1);
  std::string score;
  for (const std::string& line : proc_->StdoutLines()) {
    if (line.find("event=waf_pressure_challenge") != std::string::npos) score = line;
  }
  EXPECT_NE(score.find(" score=5 "), std::string::npos) << score;
}

// Headless chromium in the namespace, driven through chromedriver's
// WebDriver endpoint on the namespace's loopback.
class Browser {
 public:
  Browser(VethNamespace& ns, const TempDir& dir) : ns_(ns), dir_(dir) {}
  ~Browser() { Stop(); }

  bool Start(std::string* error) {
    bool ok = false;
    Shell("command -v chromedriver && command -v chromium", &ok);
    if (!ok) {
      *error = "no chromium or chromedriver here";
      return false;
    }
    auto p = Process::Start({.args = {"netns", "exec", ns_.name(), "chromedriver", "--port=9515"},
                             .inherit_env = true,
                             .binary = "/usr/sbin/ip"});
    if (!p) {
      *error = p.error().message();
      return false;
    }
    driver_ = std::move(*p);
    for (int i = 0; i < 100 && !Call("GET", "/status", "", 5).is_object(); ++i) usleep(50000);
    profile_ = dir_.File("chromium-profile");
    std::string caps = std::string(R"({"capabilities":{"alwaysMatch":{"browserName":"chrome",)") +
                       R"("acceptInsecureCerts":true,"goog:chromeOptions":{"binary":"/usr/bin/chromium","args":[)" +
                       R"("--headless=new","--no-sandbox","--disable-gpu","--user-agent=)" + std::string(kBrowser) +
                       R"(","--user-data-dir=)" + profile_ + R"(","--host-resolver-rules=MAP coord.test )" +
                       ns_.HostIP() + R"("]}}}})";
    json::Value v = Call("POST", "/session", caps);
    if (!v.is_object() || !v.as_object().contains("value") || !v.at("value").is_object() ||
        !v.at("value").as_object().contains("sessionId")) {
      *error = "no session: " + json::Encode(v).value_or("");
      return false;
    }
    session_ = "/session/" + std::string(v.at("value").at("sessionId").as_string());
    return true;
  }
  void Stop() {
    if (!session_.empty()) Call("DELETE", session_, "");
    session_.clear();
    // A browser left behind is found by its profile folder, and goes before
    // its driver: it holds the driver's output open, which the driver's
    // reader waits for.
    if (!profile_.empty()) {
      DIR* d = opendir("/proc");
      while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid > 0 && ReadFile("/proc/" + std::string(e->d_name) + "/cmdline").find(profile_) != std::string::npos) {
          kill(pid, SIGKILL);
        }
      }
      if (d != nullptr) closedir(d);
    }
    driver_.reset();
  }
  // A WebDriver command; the parsed answer (null on failure).
  json::Value Call(const std::string& method, const std::string& path, const std::string& body, int max_s = 90) {
    std::string file = dir_.File("webdriver.json");
    std::ofstream(file, std::ios::trunc) << body;
    bool ok = false;
    std::string out = ns_.Run("curl -s -m " + std::to_string(max_s) + " -X " + method + " -H 'Content-Type: application/json' " +
                                  (body.empty() ? std::string() : "--data-binary @" + file + " ") +
                                  "http://127.0.0.1:9515" + path,
                              &ok);
    auto v = json::Parse(out);
    return ok && v ? *v : json::Value();
  }
  json::Value Value(const std::string& method, const std::string& command, const std::string& body = "") {
    json::Value v = Call(method, session_ + command, body);
    return v.is_object() && v.as_object().contains("value") ? v.at("value") : json::Value();
  }
  std::string Text(const std::string& command) {
    json::Value v = Value("GET", command);
    return v.is_string() ? std::string(v.as_string()) : "";
  }
  json::Value Run(const std::string& script, bool async = false) {
    auto quoted = json::Encode(script);
    return Value("POST", async ? "/execute/async" : "/execute/sync",
                 "{\"script\":" + quoted.value_or("\"\"") + ",\"args\":[]}");
  }

 private:
  VethNamespace& ns_;
  const TempDir& dir_;
  std::unique_ptr<Process> driver_;
  std::string session_, profile_;
};

// Each digest of texts by Python's hashlib, for the page's own SHA-256.
std::vector<std::string> PythonDigests(const std::vector<std::string>& texts) {
  std::string script = "import hashlib,sys\nfor t in sys.argv[1:]: print(hashlib.sha256(t.encode()).hexdigest())\n";
  std::string cmd = "python3 -c '" + script + "'";
  for (const std::string& t : texts) cmd += " '" + t + "'";
  bool ok = false;
  std::vector<std::string> out = Split(Shell(cmd, &ok), "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

class WAFChallengeBrowserE2E : public WAFPressureE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(WAFChallengeBrowserE2E, ChromiumSolvesTheChallenge) {
  bool tls = GetParam();
  Start(tls);
  Browser browser(*ns_, dir_);
  std::string why;
  if (!browser.Start(&why)) GTEST_SKIP() << why;
  std::string page = base_;
  page.replace(page.find(ns_->HostIP()), ns_->HostIP().size(), "coord.test");
  page += "/dashboard";

  // The browser's own 80 requests to the page, sent at once and without
  // cookies from a page of the same origin that is never scored, make its
  // next request a challenge well within their 10 seconds: score 5 (address
  // burst, same address and path, no-cookie burst), so the base difficulty
  // 4, and no clearance would let it by. With the clearance cookie the
  // request after verification scores 4 and passes.
  std::string origin = page.substr(0, page.size() - std::string_view("/dashboard").size());
  ASSERT_FALSE(browser.Value("POST", "/url", "{\"url\":\"" + origin + "/health\"}").is_object());
  json::Value sent = browser.Run(
      "var done = arguments[arguments.length - 1];"
      "Promise.all(Array.from({length: 80}, function (_, i) {"
      "  return fetch('" + page + "?n=' + i, {mode: 'no-cors', credentials: 'omit'});"
      "})).then(function (r) { done(r.length); }, function (e) { done(String(e)); });",
      true);
  ASSERT_TRUE(sent.is_int64() || sent.is_uint64()) << json::Encode(sent).value_or("");
  ASSERT_FALSE(browser.Value("POST", "/url", "{\"url\":\"" + page + "\"}").is_object());
  // The challenge stands at the page's own address until its script has
  // found the proof (65,536 tries on average at difficulty 4) and come
  // back through the verification.
  std::string url, source;
  for (int i = 0; i < 600; ++i) {
    url = browser.Text("/url");
    source = browser.Text("/source");
    if (url == page && source.find("404 page not found") != std::string::npos) break;
    usleep(50000);
  }
  EXPECT_EQ(url, page);
  EXPECT_NE(source.find("404 page not found"), std::string::npos) << source;
  EXPECT_EQ(Events("waf_pressure_challenge", ns_->PeerIP(), 1), 1);

  json::Value cookies = browser.Value("GET", "/cookie");
  ASSERT_TRUE(cookies.is_array());
  bool found = false;
  for (const json::Value& c : cookies.as_array()) {
    if (c.at("name").as_string() != "velnor_clearance") continue;
    found = true;
    EXPECT_TRUE(c.at("httpOnly").as_bool());
    EXPECT_EQ(c.at("secure").as_bool(), tls);
    EXPECT_EQ(c.at("sameSite").as_string(), "Lax");
    EXPECT_EQ(c.at("path").as_string(), "/");
  }
  EXPECT_TRUE(found);
  json::Value secure = browser.Run("return window.isSecureContext;");
  ASSERT_TRUE(secure.is_bool());
  EXPECT_EQ(secure.as_bool(), tls);

  // The page's own SHA-256, run by the browser, against Python's.
  std::string html = waf::RenderChallengePage({});
  size_t from = html.find("  function utf8(s)"), to = html.find("  function submit(nonce)");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::vector<std::string> texts = {"", "abc", std::string(55, 'a'), std::string(56, 'a'),
                                          std::string(64, 'a'), std::string(200, 'b'), "h\xC3\xA9llo \xE2\x82\xAC"};
  std::string list = json::Encode(texts).value_or("[]");
  json::Value digests =
      browser.Run(html.substr(from, to - from) + "\nreturn " + list + ".map(function (t) { return sha256(utf8(t)); });");
  ASSERT_TRUE(digests.is_array());
  std::vector<std::string> got;
  for (const json::Value& d : digests.as_array()) got.push_back(std::string(d.as_string()));
  EXPECT_EQ(got, PythonDigests(texts));
}

INSTANTIATE_TEST_SUITE_P(HTTPAndTLS, WAFChallengeBrowserE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "HTTP"; });

}  // namespace
}  // namespace velnor::e2e
