// Store outages and unstorable input against the built binary.
//
// Outage: the coordinator runs on a PostgreSQL cluster of this test's own
// (made as scripts/pg-test-server makes one, so stopping it touches no
// other test), under a steady load of heartbeats and token-checked reads;
// the cluster is stopped, every route of the table answers 503 with
// "Retry-After" (never 401 or 500), the load sees nothing else, and once
// the cluster is started again the routes work again; the same for the
// routes of the later areas, relays and monitoring to rollouts.
//
// Bad ids: ids and text that no store can hold (%00, %ff, NUL in names)
// and bad "/v1/mesh-ca" bodies are a 400 without driver text, in both
// store modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kAdmin = "static-admin-0123456789";

// Text that only a database driver or library would write...
bool HasDriverText(const std::string& body) {
  for (const char* s : {"SQLSTATE", "ERROR:", "pq:", "libpq", "server closed", "connection to server",
                        "invalid byte sequence", "sqlite", "SQLite", "postgres", "Connection refused"}) {
    if (body.find(s) != std::string::npos) return true;
  }
  return false;
}
// ...less the names of the databases, which the health routes report on.
bool HasLibpqText(const std::string& body) {
  for (const char* s : {"SQLSTATE", "ERROR:", "pq:", "libpq", "server closed", "connection to server",
                        "Connection refused"}) {
    if (body.find(s) != std::string::npos) return true;
  }
  return false;
}

// s as one shell word (so a quoted command can be quoted again).
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// A PostgreSQL cluster of the test's own in a temporary folder, on a fixed
// loopback port for its life, that the test stops and starts.
class PrivateCluster {
 public:
  PrivateCluster() {
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec_)) {
      std::string bin = e.path().string() + "/bin";
      if (access((bin + "/initdb").c_str(), X_OK) == 0 && bin > bindir_) bindir_ = bin;
    }
    if (bindir_.empty()) return;
    char tmpl[] = "/tmp/velnor-outage-pg.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    password_ = RandomHex();
    std::string pwfile = root_ + "/pwfile";
    std::ofstream(pwfile) << password_ << "\n";
    std::string own = geteuid() == 0 ? "chown -R postgres:postgres " + Quoted(root_) + " && " : "";
    std::string setup = "mkdir " + Quoted(root_ + "/data") + " " + Quoted(root_ + "/sock") + " && " + own +
                        "chmod 0700 " + Quoted(root_ + "/data") + " " + Quoted(root_ + "/sock") + " && chmod 0600 " +
                        Quoted(pwfile);
    if (std::system(setup.c_str()) != 0) return;
    std::string init = AsPG(Quoted(bindir_ + "/initdb") + " -D " + Quoted(root_ + "/data") +
                            " -U velnor --pwfile=" + Quoted(pwfile) +
                            " --auth=scram-sha-256 -E UTF8 --locale=C >" + Quoted(root_ + "/initdb.log") + " 2>&1");
    if (std::system(init.c_str()) != 0) return;
    std::remove(pwfile.c_str());
    // A port free when picked may be taken before the server binds it.
    for (int tries = 0; tries < 5 && !ready_; tries++) {
      port_ = FreePort();
      ready_ = Start();
    }
  }
  ~PrivateCluster() {
    if (!root_.empty()) {
      Stop("immediate");
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  bool ready() const { return ready_; }
  bool found() const { return !bindir_.empty(); }
  std::string url() const {
    return "postgres://velnor:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  }
  bool Start() {
    std::string cmd = AsPG(Quoted(bindir_ + "/pg_ctl") + " -D " + Quoted(root_ + "/data") + " -l " +
                           Quoted(root_ + "/server.log") + " -w -t 60 -o " +
                           Quoted("-p " + std::to_string(port_) + " -k " + root_ +
                                  "/sock -c listen_addresses=127.0.0.1 -c fsync=off "
                                  "-c synchronous_commit=off -c full_page_writes=off") +
                           " start >/dev/null 2>&1");
    return std::system(cmd.c_str()) == 0;
  }
  // "fast" ends the sessions as an administrator's shutdown does.
  bool Stop(const std::string& mode = "fast") {
    std::string cmd = AsPG(Quoted(bindir_ + "/pg_ctl") + " -D " + Quoted(root_ + "/data") + " -m " + mode +
                           " -w stop >/dev/null 2>&1");
    return std::system(cmd.c_str()) == 0;
  }

 private:
  static std::string AsPG(const std::string& cmd) {
    return geteuid() == 0 ? "runuser -u postgres -- sh -c " + Quoted(cmd) : cmd;
  }
  static std::string RandomHex() {
    std::ifstream in("/dev/urandom", std::ios::binary);
    unsigned char b[16] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    std::string out;
    for (unsigned char c : b) {
      static const char* kHex = "0123456789abcdef";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    return out;
  }

  std::error_code ec_;
  std::string bindir_;
  std::string root_;
  std::string password_;
  int port_ = 0;
  bool ready_ = false;
};

class Coordinator {
 public:
  // pg_url "" runs embedded.
  void Start(const std::string& pg_url) {
    ASSERT_FALSE(dir_.path().empty());
    // The static token with "supervisor", as scripts/run hands it out: the
    // mesh authority issues only to that scope.
    std::vector<std::string> args = {"--store", dir_.File("store.db"), "--api-token",
                                     std::string("admin+supervisor:") + kAdmin};
    if (!pg_url.empty()) args.insert(args.end(), {"--db-url", pg_url});
    auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(s) << s.error().message();
    proc_ = std::move(s->proc);
    addr_ = s->addr;
  }
  ~Coordinator() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(), 0);
    }
  }
  HttpResponse Call(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return CallWith(method, path, std::move(headers), body);
  }
  HttpResponse CallWith(const std::string& method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "") const {
    headers.emplace_back("Content-Type", "application/json");
    auto r = Fetch({.method = method, .url = "http://" + addr_ + path, .headers = headers, .body = body});
    if (!r) return HttpResponse{.status = -1, .headers = {}, .body = r.error().message()};
    return *r;
  }
  std::string MintKey() const {
    auto r = Call("POST", "/v1/auth/device/auth-key", kAdmin, R"({"ttl_seconds":300})");
    EXPECT_EQ(r.status, 200) << r.body;
    return JSONField(r.body, "auth_key");
  }
  Process* proc() { return proc_.get(); }

 private:
  TempDir dir_{"velnor-outage"};
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

std::string EnrollBody(const std::string& auth_key, const std::string& e2e_key) {
  return R"({"name":"web","e2e_public_key":")" + e2e_key + R"(","os":"linux","env":"server","auth_key":")" +
         auth_key + R"("})";
}
std::string HeartbeatBody(const std::string& id) {
  return R"({"id":")" + id + R"(","e2e_public_key":"pk-1","endpoints":["203.0.113.5:51820"]})";
}

// Statuses a load loop saw, and the answers it should never have had.
struct LoadRecord {
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::string> wrong;

  void Add(const std::string& what, const HttpResponse& r) {
    std::lock_guard lock(mu);
    statuses[r.status]++;
    bool ok = r.status == 200 || (r.status == 503 && !r.Header("Retry-After").empty() && !HasDriverText(r.body));
    if (!ok && wrong.size() < 20) wrong.push_back(what + ": " + std::to_string(r.status) + " " + r.body);
  }
};

TEST(StoreOutageE2E, EveryRouteAnswers503WhilePostgreSQLIsDownAndRecovers) {
  PrivateCluster pg;
  if (!pg.found()) GTEST_SKIP() << "no PostgreSQL server programs under /usr/lib/postgresql";
  ASSERT_TRUE(pg.ready()) << "the private cluster did not start";
  Coordinator c;
  ASSERT_NO_FATAL_FAILURE(c.Start(pg.url()));

  auto enrolled = c.Call("POST", "/v1/enroll", kAdmin, EnrollBody(c.MintKey(), "pk-1"));
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string node = JSONField(enrolled.body, "id");
  const std::string node_token = JSONField(enrolled.body, "token");
  auto setup_key = c.Call("POST", "/v1/setup-keys", kAdmin, R"({"name":"edge"})");
  ASSERT_EQ(setup_key.status, 201) << setup_key.body;
  const std::string setup_secret = JSONField(setup_key.body, "token");
  auto stored = c.Call("POST", "/v1/api-tokens", kAdmin, R"({"name":"ci","scopes":["admin"]})");
  ASSERT_EQ(stored.status, 201) << stored.body;
  const std::string stored_token = JSONField(stored.body, "token");
  ASSERT_FALSE(setup_secret.empty());
  ASSERT_FALSE(stored_token.empty());
  const std::string spare_key = c.MintKey();  // minted while it still can be
  ASSERT_EQ(c.Call("POST", "/v1/heartbeat", node_token, HeartbeatBody(node)).status, 200);

  // The load: a node heartbeating and a client reading with a stored token,
  // from before the stop to after the start.
  std::atomic<bool> stop{false};
  LoadRecord load;
  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    while (!stop) {
      load.Add("heartbeat", c.Call("POST", "/v1/heartbeat", node_token, HeartbeatBody(node)));
      usleep(10 * 1000);
    }
  });
  workers.emplace_back([&] {
    while (!stop) {
      load.Add("setup-key list", c.Call("GET", "/v1/setup-keys", stored_token));
      usleep(10 * 1000);
    }
  });
  auto join = [&] {
    stop = true;
    for (auto& t : workers) t.join();
    workers.clear();
  };

  ASSERT_TRUE(pg.Stop()) << "pg_ctl stop failed";
  // The first calls after the stop may still find the broken connections:
  // the heartbeat is asked until it reports the outage.
  HttpResponse first;
  for (int i = 0; i < 200; i++) {
    first = c.Call("POST", "/v1/heartbeat", node_token, HeartbeatBody(node));
    if (first.status != 200) break;
    usleep(50 * 1000);
  }
  EXPECT_EQ(first.status, 503) << first.body;

  struct Case {
    const char* what;
    std::string method, path, token, body;
  };
  const Case cases[] = {
      {"heartbeat (node token)", "POST", "/v1/heartbeat", node_token, HeartbeatBody(node)},
      {"node token rotation", "POST", "/v1/auth/node-token/rotate", node_token, R"({"node_id":")" + node + "\"}"},
      {"enrolment (static token, auth key)", "POST", "/v1/enroll", kAdmin, EnrollBody(spare_key, "pk-2")},
      {"enrolment (setup key)", "POST", "/v1/enroll", setup_secret, EnrollBody(spare_key, "pk-3")},
      {"enrolment (stored token)", "POST", "/v1/enroll", stored_token, EnrollBody(spare_key, "pk-4")},
      {"setup-key creation", "POST", "/v1/setup-keys", kAdmin, R"({"name":"during"})"},
      {"API token creation", "POST", "/v1/api-tokens", kAdmin, R"({"name":"during","scopes":["read"]})"},
      {"read with a stored token", "GET", "/v1/setup-keys", stored_token, ""},
      {"node list with a stored token", "GET", "/v1/nodes", stored_token, ""},
  };
  for (const auto& tc : cases) {
    auto r = c.Call(tc.method, tc.path, tc.token, tc.body);
    EXPECT_EQ(r.status, 503) << tc.what << ": " << r.body;
    EXPECT_FALSE(r.Header("Retry-After").empty()) << tc.what;
    EXPECT_FALSE(HasDriverText(r.body)) << tc.what << ": " << r.body;
  }
  // The static token needs no store to pass the credential check, so these
  // reach each area's own read: a failed read is an outage, never an empty
  // list.
  const char* static_reads[] = {
      "/v1/nodes",        "/v1/setup-keys", "/v1/api-tokens",   "/v1/users",       "/v1/roles",
      "/v1/teams",        "/v1/acls",       "/v1/firewall-rules", "/v1/relays",    "/v1/update-groups",
      "/v1/rollouts",     "/v1/exit-routes", "/v1/dns-zones",   "/v1/dns-forwarders", "/v1/domains",
      "/v1/certificates", "/v1/peers",      "/v1/remote-access/ssh/sessions", "/v1/snapshot/export",
  };
  for (const char* path : static_reads) {
    auto r = c.Call("GET", path, kAdmin);
    EXPECT_EQ(r.status, 503) << "GET " << path << " (static token): " << r.status << " " << r.body.substr(0, 200);
    EXPECT_FALSE(HasDriverText(r.body)) << path << ": " << r.body;
  }

  ASSERT_TRUE(pg.Start()) << "pg_ctl start failed";
  HttpResponse back;
  for (int i = 0; i < 600; i++) {
    back = c.Call("POST", "/v1/heartbeat", node_token, HeartbeatBody(node));
    if (back.status == 200) break;
    usleep(100 * 1000);
  }
  ASSERT_EQ(back.status, 200) << back.body;
  join();

  EXPECT_TRUE(load.wrong.empty()) << "first wrong answers:\n" << [&] {
    std::string s;
    for (const auto& w : load.wrong) s += w + "\n";
    return s;
  }();
  EXPECT_GT(load.statuses[503], 0) << "the load never met the outage";

  // Recovered: every route of the table works again.
  EXPECT_EQ(c.Call("GET", "/v1/setup-keys", stored_token).status, 200);
  EXPECT_EQ(c.Call("GET", "/v1/nodes", stored_token).status, 200);
  EXPECT_EQ(c.Call("POST", "/v1/setup-keys", kAdmin, R"({"name":"after"})").status, 201);
  EXPECT_EQ(c.Call("POST", "/v1/api-tokens", kAdmin, R"({"name":"after","scopes":["read"]})").status, 201);
  auto again = c.Call("POST", "/v1/enroll", setup_secret, EnrollBody(spare_key, "pk-5"));
  EXPECT_EQ(again.status, 201) << again.body;
  auto rotated = c.Call("POST", "/v1/auth/node-token/rotate", node_token, R"({"node_id":")" + node + "\"}");
  EXPECT_EQ(rotated.status, 200) << rotated.body;
}

// The routes of the later areas (access policy, relays, monitoring and
// telemetry, DNS and exit routes, network resources, publishing, remote
// SSH, WAF management, mesh threat detection, rollouts) with PostgreSQL
// stopped: every route that needs the database answers 503 with
// "Retry-After" (never a refusal of the caller, "not found" for what
// exists, an empty or zero answer, or a driver's text), the few that need
// none answer as they did, and every route works again once the cluster is
// back, without a restart.
TEST(StoreOutageE2E, EveryLaterAreaAnswers503WhilePostgreSQLIsDownAndRecovers) {
  PrivateCluster pg;
  if (!pg.found()) GTEST_SKIP() << "no PostgreSQL server programs under /usr/lib/postgresql";
  ASSERT_TRUE(pg.ready()) << "the private cluster did not start";
  Coordinator c;
  ASSERT_NO_FATAL_FAILURE(c.Start(pg.url()));
  auto made = [&](const std::string& method, const std::string& path, const std::string& body,
                  const char* field = "id") {
    auto r = c.Call(method, path, kAdmin, body);
    EXPECT_TRUE(r.status >= 200 && r.status < 300) << method << " " << path << ": " << r.status << " " << r.body;
    return JSONField(r.body, field);
  };

  // What the routes name: a route-managing node, a relay, and one record
  // of each area, all made while the database answers.
  auto enrolled = c.Call("POST", "/v1/enroll", kAdmin, EnrollBody(c.MintKey(), "pk-1"));
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string node = JSONField(enrolled.body, "id");
  const std::string node_token = JSONField(enrolled.body, "token");
  const std::string node_ip = JSONField(enrolled.body, "mesh_ip");
  ASSERT_EQ(c.Call("POST", "/v1/heartbeat", node_token,
                   R"({"id":")" + node + R"(","e2e_public_key":"pk-1","stats":{"capabilities":{"can_manage_routes":true}}})")
                .status,
            200);
  const std::string relay_token = made("POST", "/v1/relay-tokens", R"({"name":"edge"})", "token");
  auto registered = c.Call("POST", "/v1/relay/register", "", R"({"token":")" + relay_token +
                                                               R"(","public_addr":"203.0.113.7:4243"})");
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string relay = JSONField(registered.body, "relay_id");
  const std::string relay_secret = JSONField(registered.body, "relay_secret");
  const std::string spare_relay_token = made("POST", "/v1/relay-tokens", R"({"name":"spare"})", "token");
  const std::string relay_key =
      made("POST", "/v1/auth/device/auth-key", R"({"ttl_seconds":300,"purpose":"add_relay"})", "auth_key");
  const std::string team = made("POST", "/v1/teams", R"({"name":"ops"})");
  const std::string acl = made("POST", "/v1/acls",
                               R"({"name":"ops","action":"allow","source_groups":[")" + team +
                                   R"("],"destination_groups":[")" + team + R"("],"protocol":"tcp","ports":"443"})");
  const std::string rule = made(
      "POST", "/v1/firewall-rules", R"({"name":"ssh","direction":"inbound","action":"allow","protocol":"tcp","ports":"22"})");
  const std::string zone = made("POST", "/v1/dns-zones", R"({"domain":"lab.example"})");
  const std::string forwarder = made("POST", "/v1/dns-forwarders", R"({"domain":"corp.example","targets":["10.0.0.53:53"]})");
  const std::string domain = made("POST", "/v1/domains", R"({"base_domain":"apps.example.test","type":"wildcard"})");
  const std::string service = made("POST", "/v1/ingress/services",
                                   R"({"name":"Wiki","mode":"http","enabled":true,"public_host":"wiki.apps.example.test",)"
                                   R"("target":{"type":"direct_host","ip":"127.0.0.1","port":8081}})");
  const std::string waf_rule =
      made("POST", "/v1/waf/rules", R"({"name":"probe","category":"recon","severity":5,"pattern":"/probe/","enabled":true})");
  const std::string group = made("POST", "/v1/update-groups", R"({"name":"canary","default_strategy":"staged"})");
  ASSERT_FALSE(node.empty() || relay.empty() || team.empty() || acl.empty() || rule.empty() || zone.empty() ||
               forwarder.empty() || domain.empty() || service.empty() || waf_rule.empty() || group.empty());

  // What the database is to a route: needed (503 while it is down), not
  // needed (the answer stays a success), or the source of a view kept
  // until the data changes (its last reading, else 503).
  enum Needs { kDatabase, kNothing, kKeptView };
  struct Case {
    std::string method, path, token, body;
    Needs needs = kDatabase;
    // Header of the relay's secret.
    bool relay_auth = false;
  };
  const std::string A = kAdmin;
  const std::string hb = R"({"relay_id":")" + relay + R"(","connections":1,"max_connections":100})";
  const std::vector<Case> reads = {
      // Access policy.
      {"GET", "/v1/acls", A, ""},
      {"GET", "/v1/acls/sync", node_token, ""},
      {"GET", "/v1/teams", A, ""},
      {"GET", "/v1/teams/" + team, A, ""},
      {"GET", "/v1/firewall-rules", A, ""},
      {"GET", "/v1/firewall-rules/sync", node_token, ""},
      {"GET", "/v1/firewall-bans", A, "", kNothing},  // the ban sets
      // Relays.
      {"GET", "/v1/relays", A, ""},
      {"GET", "/v1/relays", node_token, ""},
      {"GET", "/v1/relays/" + relay + "/agents", A, ""},
      {"GET", "/v1/relays/" + relay + "/peers", A, ""},
      {"GET", "/v1/relays/" + relay + "/telemetry", A, ""},
      {"GET", "/v1/relays/" + relay + "/history", A, ""},
      // Monitoring and telemetry.
      {"GET", "/v1/monitoring/summary", A, ""},
      {"GET", "/v1/monitoring/series", A, ""},
      {"GET", "/v1/monitoring/events", A, "", kNothing},  // the events are the side store's
      {"GET", "/v1/monitoring/live/coordinator", A, ""},
      {"GET", "/v1/monitoring/live/relay", A, ""},
      {"GET", "/v1/monitoring/live/ingress", A, ""},
      {"GET", "/v1/telemetry/services/coordinator", A, ""},
      {"GET", "/v1/intelligence/status", A, "", kNothing},
      {"GET", "/v1/intelligence/events", A, "", kNothing},
      {"GET", "/v1/intelligence/incidents", A, "", kNothing},
      {"GET", "/v1/intelligence/compliance", A, "", kNothing},
      {"GET", "/v1/settings/telemetry", A, "", kNothing},  // a side-store setting
      // The store's health, in its own words.
      {"GET", "/v1/database/health", A, ""},
      {"GET", "/v1/system/integrity", A, ""},
      // DNS and exit routes.
      {"GET", "/v1/dns-zones", A, ""},
      {"GET", "/v1/dns-zones/" + zone, A, ""},
      {"GET", "/v1/dns-forwarders", A, ""},
      {"GET", "/v1/dns/sync", node_token, ""},
      {"GET", "/v1/exit-routes", A, ""},
      // Network resources.
      {"GET", "/v1/network-resources", A, ""},
      {"GET", "/v1/network-resources/resources", A, "", kNothing},  // the side store's document
      // Publishing.
      {"GET", "/v1/ingress/services", A, ""},
      {"GET", "/v1/ingress/services/" + service, A, ""},
      {"GET", "/v1/domains", A, ""},
      {"GET", "/v1/domains/" + domain, A, ""},
      {"GET", "/v1/certificates", A, ""},
      // The agents' document as last built: nothing can change it meanwhile.
      {"GET", "/v1/ingress/config", A, "", kKeptView},
      {"GET", "/v1/ingress/config/summary", A, "", kKeptView},
      {"GET", "/v1/agent/ingress-services", node_token, ""},
      {"GET", "/v1/ingress/status", A, ""},
      {"GET", "/v1/ingress/protection/state?target_id=" + service + "&client_ip=203.0.113.5", A, ""},
      // Remote SSH.
      {"GET", "/v1/remote-access/ssh/policy", A, ""},
      {"GET", "/v1/remote-access/ssh/nodes/" + node, A, ""},
      // WAF management.
      {"GET", "/v1/waf/rules", A, ""},
      {"GET", "/v1/waf/categories", A, "", kNothing},  // built in
      {"GET", "/v1/waf/blocks", A, ""},
      {"GET", "/v1/waf/blocks/stats", A, ""},
      {"GET", "/v1/waf/bans", A, ""},
      {"GET", "/v1/waf/audit-events", A, ""},
      {"GET", "/v1/waf/audit-events/stats", A, ""},
      {"GET", "/v1/waf/audit-events/top-rules", A, ""},
      {"GET", "/v1/waf/intel/asn-reputation", A, ""},
      // Mesh threat detection.
      // Incidents, signals and the quarantine are the side store's.
      {"GET", "/v1/firewall/mesh/events", A, "", kNothing},
      {"GET", "/v1/firewall/mesh/incidents", A, "", kNothing},
      {"GET", "/v1/firewall/mesh/quarantine", A, "", kNothing},
      {"GET", "/v1/settings/security/remediation", A, "", kNothing},
      // Rollouts.
      {"GET", "/v1/update-groups", A, ""},
      {"GET", "/v1/update-groups/" + group, A, ""},
      {"GET", "/v1/rollouts", A, ""},
  };
  const std::vector<Case> writes = {
      {"POST", "/v1/acls", A,
       R"({"name":"during","action":"allow","source_groups":[")" + team + R"("],"destination_groups":[")" + team +
           R"("],"protocol":"tcp","ports":"80"})"},
      {"PUT", "/v1/acls/" + acl, A,
       R"({"name":"ops","action":"allow","source_groups":[")" + team + R"("],"destination_groups":[")" + team +
           R"("],"protocol":"tcp","ports":"8443"})"},
      {"POST", "/v1/teams", A, R"({"name":"during"})"},
      {"PUT", "/v1/teams/" + team, A, R"({"name":"ops"})"},
      {"POST", "/v1/firewall-rules", A,
       R"({"name":"during","direction":"inbound","action":"allow","protocol":"tcp","ports":"80"})"},
      {"POST", "/v1/relay/heartbeat", "", hb, kDatabase, true},
      {"POST", "/v1/relay/cert-renew", "", R"({"relay_id":")" + relay + "\"}", kDatabase, true},
      {"POST", "/v1/relay/register", "",
       R"({"relay_id":")" + relay + R"(","public_addr":"203.0.113.7:4243"})", kDatabase, true},
      {"POST", "/v1/relay/register", "", R"({"token":")" + spare_relay_token + R"(","public_addr":"203.0.113.8:4243"})"},
      {"POST", "/v1/relay/enroll-exchange", "", R"({"auth_key":")" + relay_key + R"(","public_addr":"203.0.113.9:4243"})"},
      {"POST", "/v1/relay-tokens", A, R"({"name":"during"})"},
      {"PUT", "/v1/relays/" + relay, A, R"({"name":"edge-1","region":"eu"})"},
      {"POST", "/v1/relays/" + relay + "/rebalance", A, ""},
      {"PUT", "/v1/settings/telemetry", A, R"({"retention_days":21})"},
      {"POST", "/v1/dns-zones", A, R"({"domain":"during.example"})"},
      {"POST", "/v1/dns-forwarders", A, R"({"domain":"during.lab","targets":["10.0.0.53:53"]})"},
      {"POST", "/v1/domains", A, R"({"base_domain":"during.example.test","type":"wildcard"})"},
      {"POST", "/v1/ingress/services", A,
       R"({"name":"During","mode":"http","enabled":true,"public_host":"during.apps.example.test",)"
       R"("target":{"type":"direct_host","ip":"127.0.0.1","port":8082}})"},
      {"POST", "/v1/waf/rules", A, R"({"name":"during","category":"recon","severity":5,"pattern":"/during/","enabled":true})"},
      {"POST", "/v1/waf/blocks/ingest", A,
       R"({"client_ip":"203.0.113.50","request_uri":"/login","request_method":"POST","matched_pattern":"SQLi-OR"})"},
      {"POST", "/v1/waf/audit-events/ingest", A,
       R"([{"action":"waf_block","client_ip":"203.0.113.9","rule_id":"sqli","host":"shop.example"}])"},
      {"POST", "/v1/update-groups", A, R"({"name":"during","default_strategy":"staged"})"},
      {"PUT", "/v1/settings/security/remediation", A, R"({"mesh":{"lateral_spread_quarantine_seconds":2700}})", kNothing},
      // Reports of agents and what the console does besides.
      {"POST", "/v1/auto-update/result", node_token,
       R"({"peer_id":")" + node + R"(","from_version":"1.3.0","to_version":"1.4.0","status":"success"})"},
      {"POST", "/v1/firewall/mesh/observe", node_token,
       R"({"source_ip":"100.64.9.9","dest_ip":")" + node_ip + R"(","protocol":"tcp","port":22,"direction":"inbound",)"
       R"("allowed":true})"},
      {"POST", "/v1/ingress/status", A, R"({"services":[{"id":")" + service + R"(","status":"degraded"}]})"},
      {"POST", "/v1/notifications/ack", A, R"({"notification_ids":["monitoring-event:none"]})", kNothing},
      {"POST", "/v1/waf/rules/" + waf_rule + "/toggle", A, R"({"enabled":false})"},
      {"DELETE", "/v1/waf/bans/unban?ip=203.0.113.50", A, ""},
      {"GET", "/v1/exit-routes/default-internet", A, ""},
      {"PUT", "/v1/exit-routes/default-internet", A, R"({"enabled":false})"},
      {"DELETE", "/v1/dns-forwarders/" + forwarder, A, ""},
  };
  auto call = [&](const Case& tc) {
    if (!tc.relay_auth) return c.Call(tc.method, tc.path, tc.token, tc.body);
    return c.CallWith(tc.method, tc.path, {{"X-Velnor-Relay-Secret", relay_secret}}, tc.body);
  };
  // A pass (the outage's, the recovery's) calls a dozen routes that the
  // per-client rate limit counts (10 a second, 20 at once): each starts
  // with the bucket full again.
  auto refill = [] { usleep(1500 * 1000); };
  for (const Case& tc : reads) {
    if (tc.needs == kDatabase) continue;
    auto r = call(tc);
    EXPECT_EQ(r.status, 200) << "before: " << tc.method << " " << tc.path << ": " << r.body.substr(0, 200);
  }

  ASSERT_TRUE(pg.Stop()) << "pg_ctl stop failed";
  // The first calls after the stop may still find broken connections.
  HttpResponse first;
  for (int i = 0; i < 200; i++) {
    first = c.Call("GET", "/v1/acls", kAdmin);
    if (first.status != 200) break;
    usleep(50 * 1000);
  }
  ASSERT_EQ(first.status, 503) << first.body;
  refill();
  for (const std::vector<Case>* list : {&reads, &writes}) {
    for (const Case& tc : *list) {
      auto r = call(tc);
      SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body.substr(0, 60));
      bool health = tc.path.starts_with("/v1/database/") || tc.path == "/v1/system/integrity";
      EXPECT_FALSE(health ? HasLibpqText(r.body) : HasDriverText(r.body)) << r.body;
      if (tc.needs == kNothing || (tc.needs == kKeptView && r.status == 200)) {
        EXPECT_TRUE(r.status >= 200 && r.status < 300) << r.status << " " << r.body.substr(0, 200);
        continue;
      }
      EXPECT_EQ(r.status, 503) << r.body.substr(0, 200);
      EXPECT_FALSE(r.Header("Retry-After").empty());
    }
  }

  ASSERT_TRUE(pg.Start()) << "pg_ctl start failed";
  HttpResponse back;
  for (int i = 0; i < 600; i++) {
    back = c.Call("GET", "/v1/acls", kAdmin);
    if (back.status == 200) break;
    usleep(100 * 1000);
  }
  ASSERT_EQ(back.status, 200) << back.body;
  refill();
  for (const Case& tc : reads) {
    auto r = call(tc);
    EXPECT_EQ(r.status, 200) << "after: " << tc.method << " " << tc.path << ": " << r.body.substr(0, 200);
  }
  for (const Case& tc : writes) {
    auto r = call(tc);
    EXPECT_TRUE(r.status >= 200 && r.status < 300)
        << "after: " << tc.method << " " << tc.path << ": " << r.status << " " << r.body.substr(0, 200);
  }
}

// ------------------------------------------------------------- bad input

class BadInputE2E : public ::testing::TestWithParam<bool> {};

TEST_P(BadInputE2E, UnstorableIDsAndTextAre400WithoutDriverText) {
  const bool with_pg = GetParam();
  std::unique_ptr<store::testing::TestDatabase> db;
  if (with_pg) {
    VELNOR_REQUIRE_PG();
    db = std::make_unique<store::testing::TestDatabase>();
    ASSERT_TRUE(db->ok());
  }
  Coordinator c;
  ASSERT_NO_FATAL_FAILURE(c.Start(db ? db->url() : ""));
  auto key = c.Call("POST", "/v1/setup-keys", kAdmin, R"({"name":"edge"})");
  ASSERT_EQ(key.status, 201) << key.body;
  const std::string key_id = JSONField(key.body, "id");

  struct Case {
    const char* what;
    std::string method, path, body;
    // 0: any 4xx. kScreened: 400 from validation, or 403 when the WAF,
    // which reads JSON bodies and refuses NUL in them, screens it first.
    int want;
  };
  constexpr int kScreened = -1;
  const std::string long_id(300, 'a');
  const Case cases[] = {
      {"NUL in a setup-key id", "GET", "/v1/setup-keys/sk%00x", "", 400},
      {"0xff in a setup-key id", "GET", "/v1/setup-keys/%ff", "", 400},
      {"NUL in a token id", "DELETE", "/v1/api-tokens/a%00b", "", 400},
      {"0xff in a node id", "GET", "/v1/nodes/%ff", "", 400},
      {"a cut UTF-8 sequence in a node id", "DELETE", "/v1/nodes/n%c3", "", 400},
      // The WAF screens query text too and may refuse it first.
      {"NUL in a query value", "GET", "/v1/nodes?search=%00", "", 0},
      {"an overlong id", "GET", "/v1/setup-keys/" + long_id, "", 0},
      {"NUL in a setup-key name", "POST", "/v1/setup-keys", R"({"name":"a\u0000b"})", kScreened},
      {"NUL in a renamed setup key", "PATCH", "/v1/setup-keys/" + key_id, R"({"name":"\u0000"})", kScreened},
      {"NUL in an auto group", "POST", "/v1/setup-keys", R"({"name":"g","auto_group_ids":["x\u0000"]})", kScreened},
      {"NUL in a token name", "POST", "/v1/api-tokens", R"({"name":"t\u0000","scopes":["read"]})", kScreened},
      {"NUL in an enrolling node's name", "POST", "/v1/enroll",
       R"({"name":"w\u0000","e2e_public_key":"pk","auth_key":"ak"})", 400},
      {"NUL in a heartbeat's node id", "POST", "/v1/heartbeat", R"({"id":"n\u0000","e2e_public_key":"pk"})", 400},
      {"mesh-ca: not JSON", "POST", "/v1/mesh-ca", "{", 400},
      {"mesh-ca: a name no certificate takes", "POST", "/v1/mesh-ca", R"({"name":"bad name!","ip":"100.64.0.5"})",
       400},
      {"mesh-ca: NUL in the name", "POST", "/v1/mesh-ca", R"({"name":"n\u0000","ip":"100.64.0.5"})", kScreened},
      {"mesh-ca: no address", "POST", "/v1/mesh-ca", R"({"name":"n1"})", 400},
      {"mesh-ca: an address outside the mesh", "POST", "/v1/mesh-ca", R"({"name":"n1","ip":"10.0.0.1"})", 400},
      {"mesh-ca: a bad mesh IPv6", "POST", "/v1/mesh-ca",
       R"({"name":"n1","ip":"100.64.0.5","mesh_ipv6":"2001:db8::1"})", 400},
      {"mesh-ca: a bad public IP", "POST", "/v1/mesh-ca", R"({"name":"r1","ip":"nope","public_ip":true})", 400},
  };
  for (const auto& tc : cases) {
    auto r = c.Call(tc.method, tc.path, kAdmin, tc.body);
    if (tc.want == 0) {
      EXPECT_TRUE(r.status >= 400 && r.status < 500) << tc.what << ": " << r.status << " " << r.body;
    } else if (tc.want == kScreened) {
      EXPECT_TRUE(r.status == 400 || (r.status == 403 && r.body.find("blocked by WAF") != std::string::npos))
          << tc.what << ": " << r.status << " " << r.body;
    } else {
      EXPECT_EQ(r.status, tc.want) << tc.what << ": " << r.body;
    }
    EXPECT_FALSE(HasDriverText(r.body)) << tc.what << ": " << r.body;
  }
  // A good request still passes, and the refused names were not stored.
  EXPECT_EQ(c.Call("POST", "/v1/mesh-ca", kAdmin, R"({"name":"n1","ip":"100.64.0.5"})").status, 200);
  auto list = c.Call("GET", "/v1/setup-keys", kAdmin);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("\\u0000"), std::string::npos) << list.body;
}

INSTANTIATE_TEST_SUITE_P(BothStores, BadInputE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "PostgreSQL" : "Embedded"; });

}  // namespace
}  // namespace velnor::e2e
