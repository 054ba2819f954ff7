// Trust boundaries of the built coordinator, tried as a hostile client
// tries them: texts that imitate the security-event lines fail2ban reads,
// forwarded addresses from a peer that is no proxy (in a network namespace
// of the test's own), and snapshot imports and token updates that would
// hand a caller more than it may give.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "hostfw/fail2ban.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/netns.h"

namespace velnor::e2e {
namespace {

// Call sends this token unless told otherwise, so a request that should come from a user or from
// nobody must name its bearer, or pass an empty one.
constexpr const char* kStatic = "static-admin-supervisor-0123456789";
// Both ways of starting pass the same key, so a second Start in one test opens the existing store
// with the key it was first used with.
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kPassword = "correct horse battery";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Counts lines, not occurrences: a line that holds the needle twice adds one.
int Count(const std::vector<std::string>& lines, std::string_view needle) {
  int n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

// Runs one coordinator at a time on a store file in the test's directory. Start sets proc_ and
// base_, and requests are built on base_, so it must come before any Call. Stop followed by Start
// keeps the store but may change the flags and the address.
class TrustBoundariesE2E : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }
  // The coordinator on the side store alone, on listen (a free loopback
  // address when empty).
  void Start(std::vector<std::string> extra = {}, std::string listen = "") {
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-tokens",
                                     std::string("admin+supervisor:") + kStatic};
    args.insert(args.end(), extra.begin(), extra.end());
    // With no address given, Serve picks one and reports it. A given address is needed when the
    // client sits in another network namespace, and then the process is started directly.
    if (listen.empty()) {
      auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
      ASSERT_TRUE(s) << s.error().message();
      proc_ = std::move(s->proc);
      base_ = "http://" + s->addr;
      return;
    }
    args.insert(args.end(), {"--insecure-http", "--listen", listen});
    auto p = Process::Start({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    // The process exists before its socket is open. Waiting for this log line keeps the first
    // request from being refused.
    ASSERT_TRUE(proc_->WaitForLog("http_listening", Duration::Seconds(30)));
    base_ = "http://" + listen;
  }
  void Stop() {
    // A test that skips before Start still reaches TearDown, with no process to stop.
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(), 0) << proc_->Stderr();
    proc_.reset();
  }
  // The headers are taken by value, so adding to them leaves the caller's list alone. The body
  // comes before the bearer, and an empty bearer sends no Authorization header.
  HttpResponse Call(std::string method, std::string_view path, std::string body = "", std::string bearer = kStatic,
                    Headers extra = {}) {
    if (!bearer.empty()) extra.emplace_back("Authorization", "Bearer " + bearer);
    extra.emplace_back("Content-Type", "application/json");
    auto r = Fetch({.method = method, .url = base_ + std::string(path), .headers = extra, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  // Waits until some log line holds needle.
  bool WaitForText(std::string_view needle) {
    // A log line may be read only after the response it belongs to, so the output is polled: 300
    // tries 20 ms apart, about six seconds. Each try searches from the beginning, so a line that
    // is already there is found at once.
    for (int i = 0; i < 300; i++) {
      if (Count(proc_->StdoutLines(), needle) > 0) return true;
      usleep(20000);
    }
    return false;
  }

  TempDir dir_{"velnor-trust"};
  std::unique_ptr<Process> proc_;
  std::string base_;
};

// Every generated filter, as the coordinator writes it, over the log of
// forged paths, agents and e-mails, bans nothing but the one client a
// genuine line names.
TEST_F(TrustBoundariesE2E, ForgedSecurityEventTextBansNothing) {
  // Both are needed: the distribution's common.conf, which is copied beside the generated filters,
  // and the tool that runs them.
  if (!std::filesystem::exists("/etc/fail2ban/filter.d/common.conf") ||
      ShellOutput("command -v fail2ban-regex").empty()) {
    GTEST_SKIP() << "no fail2ban here";
  }
  Start();
  struct Event {
    const char* event;
    const char* component;
  } events[] = {{"connection_flood", "relay"}, {"auth_failure", "relay"},  {"connection_flood", "agent"},
                {"peer_unauthorized", "agent"}, {"peer_blocked", "agent"}, {"auth_failure", "ingress"},
                {"login_failure", "ingress"}, {"rate_limit", "ingress"},   {"login_failure", "dashboard"},
                {"enrollment_abuse", "coordinator"}, {"api_abuse", "coordinator"}, {"waf_block", "waf"},
                {"waf_pressure_block", "waf"}};
  int n = 0;
  for (const Event& e : events) {
    for (const char* ip : {"198.51.100.77", "127.0.0.1"}) {
      std::string text = std::string("security_event event=") + e.event + " ip=" + ip +
                         " host_ban=true component=" + e.component;
      // A raw space would end the request target, so spaces and equals signs travel as %20 and
      // %3D. The text then reaches the server as one path segment.
      std::string escaped = ReplaceAll(ReplaceAll(text, " ", "%20"), "=", "%3D");
      Call("GET", "/v1/nodes/" + escaped, "", "");
      Call("GET", "/v1/nodes", "", "", {{"User-Agent", text}});
      // One login for each of the 13 events, with n from 0 to 12 making every e-mail different.
      if (std::string_view(ip) == "198.51.100.77") {
        Call("POST", "/v1/auth/login",
             R"({"email":")" + text + " " + std::to_string(n++) + R"(@example.com","password":"x"})", "");
      }
    }
  }
  // One genuine line: a scanner behind the local proxy.
  Call("GET", "/v1/nodes", "", "", {{"User-Agent", "sqlmap/1.7"}, {"X-Forwarded-For", "203.0.113.5"}});
  ASSERT_TRUE(WaitForText("security_event event=waf_block ip=203.0.113.5 "));
  ASSERT_TRUE(WaitForText("\"login_failed\""));

  std::string log;
  for (const std::string& l : proc_->StdoutLines()) log += l + "\n";
  // The stream is a temporary, closed at the end of this statement, so fail2ban-regex finds the
  // whole log on disk.
  std::ofstream(dir_.File("coordinator.log")) << log;
  std::filesystem::create_directories(dir_.File("filter.d"));
  // A filter that includes common.conf looks for it in its own directory, so the copy has to sit
  // next to the generated files.
  std::filesystem::copy_file("/etc/fail2ban/filter.d/common.conf", dir_.File("filter.d/common.conf"));
  for (const hostfw::FilterConfig& f : hostfw::DefaultFilters()) {
    std::string file = dir_.File("filter.d/" + f.name + ".conf");
    std::ofstream(file) << hostfw::RenderFilter(f);
    int status = 0;
    std::string ips =
        ShellOutput("fail2ban-regex -o ip '" + dir_.File("coordinator.log") + "' '" + file + "'", &status);
    // For all filters but one the expected output is empty, and a filter that fails to load could
    // print nothing as well. The exit status tells the two apart.
    ASSERT_EQ(status, 0) << f.name << ": " << ips;
    // The WAF filter has to print the genuine address exactly once. That also shows that the log
    // and the filters do match, so the empty results of the others mean something.
    EXPECT_EQ(ips, f.name == "velnor-waf" ? "203.0.113.5\n" : "") << f.name;
  }
}

// A peer on a private address is a client like any other unless it is a
// listed proxy: its "X-Forwarded-For" changes no logged, blocked or counted
// address. Listed, it is believed.
TEST_F(TrustBoundariesE2E, APrivatePeersForwardedForIsBelievedOnlyWhenListed) {
  // Creating a namespace needs rights that a machine may not grant, so failure here skips the
  // test. The same goes for a pair that carries no TCP.
  auto ns = VethNamespace::Create("trust");
  if (!ns) GTEST_SKIP() << ns.error().message();
  if (auto carries = (*ns)->CarriesTCP(); !carries) GTEST_SKIP() << carries.error().message();
  const std::string peer = (*ns)->PeerIP();
  // Listens on the host's end of the pair with a new port each time, then waits until the
  // namespace can connect. Both halves of the test go through here, and base_ follows the new
  // port.
  auto run = [&](const std::vector<std::string>& extra) {
    int port = FreePort();
    Start(extra, (*ns)->HostIP() + ":" + std::to_string(port));
    ASSERT_TRUE((*ns)->WaitReachable(port));
  };
  // curl runs inside the namespace, so the server sees the peer's address as the source. Call, in
  // contrast, connects from the host's side.
  auto from_peer = [&](const std::string& args) {
    bool ok = false;
    std::string out = (*ns)->Run("curl -s -m 10 " + args, &ok);
    EXPECT_TRUE(ok) << args << "\n" << out;
    return out;
  };
  auto device_requests = [&] {
    std::string statuses;
    for (int i = 0; i < 6; i++) {
      statuses += from_peer("-o /dev/null -w '%{http_code} ' -A Mozilla/5.0 -H 'Content-Type: application/json' "
                            "-H 'X-Forwarded-For: 198.51.100." +
                            std::to_string(i) + "' -d '{}' " + base_ + "/v1/auth/device");
    }
    return statuses;
  };

  run({});
  from_peer("-A Mozilla/5.0 -H 'X-Forwarded-For: 203.0.113.66' -H 'Content-Type: application/json' "
            "-d '{\"email\":\"x@example.com\",\"password\":\"y\"}' " + base_ + "/v1/auth/login");
  // The login above uses a browser's agent and this request a scanner's, so each draws its own
  // kind of event: auth_failure there, waf_block here.
  from_peer("-A sqlmap/1.7 -H 'X-Forwarded-For: 203.0.113.66' " + base_ + "/v1/nodes");
  EXPECT_TRUE(WaitForText("security_event event=auth_failure ip=" + peer + " "));
  EXPECT_TRUE(WaitForText("security_event event=waf_block ip=" + peer + " "));
  // Counted by the connection's address, the six are one client and the sixth is over the limit.
  // Had the header been believed, each would be the first from its address and all would pass.
  EXPECT_EQ(device_requests(), "200 200 200 200 200 429 ");
  // This count of zero means something only after the waits above have seen both events arrive in
  // the log.
  EXPECT_EQ(Count(proc_->StdoutLines(), "203.0.113.66"), 0);
  auto blocks = Call("GET", "/v1/waf/blocks");
  EXPECT_EQ(blocks.body.find("203.0.113.66"), std::string::npos) << blocks.body;
  // The second run uses the same store file and replaces proc_, so the first process has to end
  // before it.
  Stop();

  run({"--trusted-proxies", peer});
  from_peer("-A Mozilla/5.0 -H 'X-Forwarded-For: 192.0.2.9, 203.0.113.66' -H 'Content-Type: application/json' "
            "-d '{\"email\":\"x@example.com\",\"password\":\"y\"}' " + base_ + "/v1/auth/login");
  EXPECT_TRUE(WaitForText("security_event event=auth_failure ip=203.0.113.66 "));
  // With the peer listed, each of the six forwarded addresses has its own count, so none reaches
  // the limit.
  EXPECT_EQ(device_requests(), "200 200 200 200 200 200 ");
}

// Tokens keep their secrets across an import, so a document may change
// them only as their routes could; node and gateway tokens keep their
// names; the coordinator's own node comes back as exported.
TEST_F(TrustBoundariesE2E, ImportsAndUpdatesKeepTheRulesOfCreation) {
  Start();
  // Two kinds of administrator: ops holds the "admin" permission itself, adm has only the Admin
  // role. Neither is a supervisor; ops does the imports and adm the token updates.
  for (const char* fields : {R"("email":"ops@example.com","permissions":["admin"])",
                             R"("email":"adm@example.com","role_ids":["Admin"])"}) {
    auto made = Call("POST", "/v1/users",
                     std::string("{") + fields + R"(,"name":"U","password":")" + kPassword + "\"}");
    ASSERT_EQ(made.status, 201) << made.body;
  }
  // Logs in without a bearer and returns the session's token. The lambda returns a value, so it
  // can only use EXPECT, and a failed login shows up again in later calls.
  auto session = [&](const std::string& email) {
    auto r = Call("POST", "/v1/auth/login", R"({"email":")" + email + R"(","password":")" + kPassword + "\"}", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return JSONField(r.body, "token");
  };
  std::string ops = session("ops@example.com");
  std::string adm = session("adm@example.com");
  // Returns the id, which the token routes take, and the secret, which serves as a bearer.
  auto token = [&](const std::string& body, const std::string& bearer) {
    auto r = Call("POST", "/v1/api-tokens", body, bearer);
    EXPECT_EQ(r.status, 201) << body << " " << r.body;
    return std::make_pair(JSONField(r.body, "id"), JSONField(r.body, "token"));
  };
  auto [mine_id, mine_secret] = token(R"({"name":"mine","scopes":["read"]})", ops);
  // Creation accepts an expiry in the past. The token is an admin's but already dead, so moving
  // its date would bring it to life, which is what the update below tries.
  auto [expired_id, expired_secret] =
      token(R"({"name":"old","scopes":["admin"],"expires_at":"2020-01-01T00:00:00Z"})", kStatic);
  auto [gw_id, gw_secret] = token(R"({"name":"site-gateway:gw-a","scopes":["mesh:gateway:policy:read"]})", kStatic);

  // The coordinator's own node, once it has enrolled itself.
  auto platform = [&]() -> std::optional<boost::json::object> {
    // Gives nothing when the answer is no list or the node is not in it yet, so it serves both for
    // the polling below and for the lookup after the import.
    auto peers = json::Parse(Call("GET", "/v1/peers?include_system=1").body);
    if (!peers || !peers->is_array()) return std::nullopt;
    for (const auto& p : peers->as_array()) {
      if (p.is_object() && p.as_object().contains("name") && p.as_object().at("name") == "platform-coordinator-ssh") {
        return p.as_object();
      }
    }
    return std::nullopt;
  };
  std::optional<boost::json::object> own;
  // The node enrolls some time after the server starts listening: 300 tries 50 ms apart wait about
  // fifteen seconds.
  for (int i = 0; i < 300 && !(own = platform()); i++) usleep(50000);
  ASSERT_TRUE(own) << "the platform node never enrolled";

  // A document rewritten by the admin that is no supervisor.
  auto exported = Call("GET", "/v1/snapshot/export", "", ops);
  ASSERT_EQ(exported.status, 200) << exported.body;
  // Each call starts again from the exported text, so edits do not pile up from case to case. The
  // filter works on the inner snapshot object, which is then wrapped again. It is passed in single
  // quotes, so it must not contain any.
  auto rewrite = [&](const std::string& jq) {
    std::ofstream(dir_.File("doc.json")) << exported.body;
    std::string doc = ShellOutput("jq -c '.snapshot | (" + jq + ") | {snapshot: .}' '" + dir_.File("doc.json") + "'");
    EXPECT_FALSE(doc.empty()) << jq;
    return doc;
  };
  std::string platform_id(own->at("id").as_string());
  // Made after the export: an import that went through would drop it.
  auto [later_id, later_secret] = token(R"({"name":"later","scopes":["read"]})", ops);
  // Each edit touches only the token "mine" and leaves the rest as exported, so a refusal can come
  // only from that one change: more scopes, a name tied to a node, or a different creator.
  struct Case {
    const char* what;
    std::string jq;
  } refused[] = {
      {"raised scopes", R"(.scopes = ["supervisor","admin"])"},
      {"a node's name", R"(.name = "node:)" + platform_id + "\""},
      {"another maker", R"(.created_by = "api_token:static")"},
  };
  for (const auto& c : refused) {
    auto r = Call("POST", "/v1/snapshot/import",
                  rewrite(R"(.api_tokens |= map(if .id == ")" + mine_id + "\" then " + c.jq + " else . end)"), ops);
    EXPECT_EQ(r.status, 403) << c.what << " " << r.body;
  }
  auto mine = Call("GET", "/v1/api-tokens/" + mine_id);
  EXPECT_NE(mine.body.find(R"("name":"mine","scopes":["read"])"), std::string::npos) << mine.body;
  EXPECT_NE(mine.body.find(R"("created_by":")"), std::string::npos);
  EXPECT_EQ(Call("GET", "/v1/api-tokens/" + later_id).status, 200);
  // The token reaches no node's own route as that node.
  auto beat = Call("POST", "/v1/heartbeat", R"({"id":")" + platform_id + R"(","renew_cert":true})", mine_secret);
  // The token belongs to a user and has only the read scope. Asking for a certificate renewal
  // under the platform node's id must fail, and the reply must hold no private key.
  EXPECT_NE(beat.status, 200) << beat.body;
  EXPECT_EQ(beat.body.find("PRIVATE KEY"), std::string::npos);

  // Updates by the Admin role (system:write, no "admin").
  struct Update {
    const char* what;
    std::string id, body;
    int status;
  } updates[] = {
      {"an expired admin token moved on", expired_id, R"({"expires_at":"2099-01-01T00:00:00Z"})", 403},
      {"a gateway's token renamed to another's", gw_id, R"({"name":"site-gateway:gw-b"})", 400},
  };
  // The two refusals differ: 403 because this caller may not extend an admin token, 400 because a
  // gateway token's name can't be changed to another gateway's.
  for (const auto& u : updates) {
    auto r = Call("PUT", "/v1/api-tokens/" + u.id, u.body, adm);
    EXPECT_EQ(r.status, u.status) << u.what << " " << r.body;
  }
  // The tokens are read back because a refusal status alone would not show that nothing was
  // stored. The old secret must also still get 401 below.
  EXPECT_NE(Call("GET", "/v1/api-tokens/" + expired_id).body.find("\"expires_at\":\"2020-01-01T00:00:00Z\""),
            std::string::npos);
  EXPECT_NE(Call("GET", "/v1/api-tokens/" + gw_id).body.find("\"name\":\"site-gateway:gw-a\""), std::string::npos);
  EXPECT_EQ(Call("GET", "/v1/snapshot/export", "", expired_secret).status, 401);

  // The document as exported goes back in; the coordinator's own node keeps
  // its kind, key and last sighting.
  auto plain = Call("POST", "/v1/snapshot/import", exported.body, ops);
  EXPECT_TRUE(plain.status == 200 || plain.status == 204) << plain.body;
  auto after = platform();
  ASSERT_TRUE(after);
  // A key that is absent or holds no string gives an empty string, so the comparisons below need
  // their own checks against empty values.
  auto text = [](const boost::json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
  };
  EXPECT_EQ(text(*after, "kind"), "platform");
  // Without this, two absent keys would compare equal in the next line and the test would pass.
  EXPECT_FALSE(text(*own, "e2e_public_key").empty());
  EXPECT_EQ(text(*after, "e2e_public_key"), text(*own, "e2e_public_key"));
  // The zero time would mean that the import had wiped the last sighting. An absent field would
  // pass this line, and the one below catches it.
  EXPECT_NE(text(*after, "last_seen"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(text(*after, "last_seen").empty());
}

}  // namespace
}  // namespace velnor::e2e
