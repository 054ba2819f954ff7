// The WAF in front of the coordinator's own clients, from a client in a
// network namespace (neither loopback nor on the coordinator's host) with
// the user agents of curl, python-requests and Go: every credential that
// authentication accepts passes the bot rule and is left out of abuse
// pressure, whatever its scopes; without one the same requests are
// refused; a signed-in client's injection is still blocked; and "/metrics"
// shows none of the WAF's own counters. On both store modes.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kPrimary = "tok-primary-0123456789";
// A static token of every scope.
const std::vector<std::pair<std::string, std::string>> kStatic = {
    {"admin", "tok-admin-0123"},     {"read", "tok-read-0123"},     {"write", "tok-write-0123"},
    {"heartbeat", "tok-hb-0123"},    {"enroll", "tok-enroll-0123"}, {"ingress", "tok-ingress-0123"},
    {"supervisor", "tok-sup-0123"},
};
const char* const kAgents[] = {"curl/7.88.1", "python-requests/2.28.1", "Go-http-client/1.1"};

class WAFClientsE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      VELNOR_REQUIRE_PG();
      pg_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(pg_->ok());
    }
    auto ns = VethNamespace::Create("wafc");
    if (!ns) GTEST_SKIP() << ns.error().message();
    ns_ = std::move(*ns);
    auto carries = ns_->CarriesTCP();
    if (!carries) GTEST_SKIP() << carries.error().message();
    int port = FreePort();
    std::string list;
    for (const auto& [scope, token] : kStatic) list += (list.empty() ? "" : ",") + scope + ":" + token;
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--insecure-http", "--listen",
                                     ns_->HostIP() + ":" + std::to_string(port), "--api-token",
                                     std::string("admin+supervisor:") + kPrimary, "--api-tokens", list};
    if (pg_) args.insert(args.end(), {"--db-url", pg_->url()});
    auto p = Process::Start({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    ASSERT_TRUE(proc_->WaitForLog("http_listening", Duration::Seconds(20)));
    auto reachable = ns_->WaitReachable(port);
    ASSERT_TRUE(reachable) << reachable.error().message();
    base_ = "http://" + ns_->HostIP() + ":" + std::to_string(port);
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(), 0);
    }
  }
  // A call from this host with the primary token (or token, or none).
  HttpResponse Call(std::string method, std::string path, std::string body, std::string token = kPrimary) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = Fetch({.method = method, .url = base_ + path, .headers = headers, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  std::string InNamespace(const std::string& script) {
    bool ok = false;
    std::string out = ns_->Run(script, &ok);
    EXPECT_TRUE(ok) << script << "\n" << out;
    return out;
  }

  std::unique_ptr<store::testing::TestDatabase> pg_;
  TempDir dir_{"velnor-wafc"};
  std::unique_ptr<VethNamespace> ns_;
  std::unique_ptr<Process> proc_;
  std::string base_;
};

TEST_P(WAFClientsE2E, SignedInScriptsPassTheBotRuleAndPressure) {
  // Every kind of credential: the static tokens, a stored API token, a
  // node token (enrolment needs PostgreSQL) and a console session, as a
  // bearer token and as the cookie.
  std::vector<std::pair<std::string, std::string>> creds;  // name, header
  for (const auto& [scope, token] : kStatic) creds.emplace_back("static-" + scope, "Authorization: Bearer " + token);
  creds.emplace_back("static-primary", std::string("Authorization: Bearer ") + kPrimary);
  auto api = Call("POST", "/v1/api-tokens", R"({"name":"ci","scopes":["read"]})");
  ASSERT_EQ(api.status, 201) << api.body;
  creds.emplace_back("api-token", "Authorization: Bearer " + JSONField(api.body, "token"));
  if (pg_) {
    auto key = Call("POST", "/v1/auth/device/auth-key", R"({"ttl_seconds":300})");
    ASSERT_EQ(key.status, 200) << key.body;
    auto node = Call("POST", "/v1/enroll",
                     R"({"name":"box","os":"linux","e2e_public_key":"k","auth_key":")" + JSONField(key.body, "auth_key") +
                         "\"}");
    ASSERT_EQ(node.status, 201) << node.body;
    creds.emplace_back("node-token", "Authorization: Bearer " + JSONField(node.body, "token"));
  }
  auto user = Call("POST", "/v1/users",
                   R"({"email":"op@example.com","name":"Op","password":"op password 1","permissions":["nodes:read"]})");
  ASSERT_EQ(user.status, 201) << user.body;
  auto login = Call("POST", "/v1/auth/login", R"({"email":"op@example.com","password":"op password 1"})", "");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string session = JSONField(login.body, "token");
  ASSERT_FALSE(session.empty()) << login.body;
  creds.emplace_back("session", "Authorization: Bearer " + session);
  creds.emplace_back("session-cookie", "Cookie: velnor_session=" + session);

  // Per credential: 170 quick requests with curl's own agent (an untrusted
  // client meets the challenge at 81 and the block at 161), then one with
  // each other agent. The WAF answers in plain text, the API in JSON.
  const std::string url = base_ + "/v1/nodes";
  std::string script;
  for (const auto& [name, header] : creds) {
    script += "printf '%s ' " + name + "\n";
    script += "curl -s -o /dev/null -w '%{content_type}\\n' -A '" + std::string(kAgents[0]) + "' -H '" + header +
              "' '" + url + "?n=[1-170]' | grep -c text/plain || true\n";
    for (const char* agent : {kAgents[1], kAgents[2]}) {
      script += "curl -s -o /dev/null -w '%{http_code} %{content_type}\\n' -A '" + std::string(agent) + "' -H '" +
                header + "' '" + url + "'\n";
    }
  }
  std::string out = InNamespace(script);
  for (const auto& [name, header] : creds) {
    size_t at = out.find(name + " ");
    ASSERT_NE(at, std::string::npos) << out;
    std::vector<std::string> lines = Split(out.substr(at + name.size() + 1), "\n");
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "0") << name << ": answers of the WAF among 170\n" << out;
    for (int i = 1; i <= 2; ++i) EXPECT_NE(lines[i].find("application/json"), std::string::npos) << name << ": " << lines[i];
  }

  // None of them was counted: a browser request from the same address
  // reaches the handler (401 without a credential), not the pressure
  // controls.
  EXPECT_EQ(InNamespace("curl -s -o /dev/null -w '%{http_code}\\n' -A 'Mozilla/5.0' -H 'Cookie: pref=1' '" + url + "'"),
            "401\n");

  // Without a credential, or with one authentication does not accept, each
  // agent is refused by the bot rule.
  std::string refused;
  for (const char* agent : kAgents) {
    for (std::string header : {"X-None: 1", "Authorization: Bearer tok-unknown-0123"}) {
      refused += InNamespace("curl -s -A '" + std::string(agent) + "' -H '" + header + "' '" + url + "'");
    }
  }
  std::string want;
  for (int i = 0; i < 6; ++i) want += "403 Forbidden - Request blocked by WAF\n";
  EXPECT_EQ(refused, want);

  // A signed-in script's injection is blocked, by the first signature and
  // by one that comes after the bot rule alike.
  EXPECT_EQ(InNamespace("curl -s -H 'Authorization: Bearer tok-admin-0123' '" + url + "?id=1%20UNION%20SELECT%20pw'; " +
                        "curl -s -H 'Authorization: Bearer tok-admin-0123' '" + url + "?id=1%20AND%20SLEEP(5)'"),
            "403 Forbidden - Request blocked by WAF\n403 Forbidden - Request blocked by WAF\n");

  // The WAF counted all of this in memory only.
  auto metrics = Call("GET", "/metrics", "");
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_NE(metrics.body.find("# TYPE "), std::string::npos);
  EXPECT_EQ(metrics.body.find("velnor_waf_"), std::string::npos);
  EXPECT_EQ(metrics.body.find("velnor_l4_"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, WAFClientsE2E, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Postgres" : "Memory"; });

}  // namespace
}  // namespace velnor::e2e
