// Relays against the built coordinator with PostgreSQL: the README's lines
// exactly as written, then a scripted relay over HTTPS (registration,
// heartbeats, renewal with openssl's checks, re-registration, the drain of
// a removed relay, races for one token, one key and one command) and the
// client certificates of the relay authority, and of another, at the
// handshake.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "store/pg_test_util.h"
#include "tests/e2e/harness.h"

namespace velnor::e2e {
namespace {

constexpr const char* kToken = "static-relays-0123456789";
// Both ways of starting pass the same value, so the coordinator restarted in the HTTPS test gets
// the key it had on its first run over the same store.
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// Runs a shell command; its standard output and error.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // The redirection is appended to the end of the command, so in a pipeline it covers the last
  // program. For the s_client call below that is openssl, whose error text the test searches.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Reading to the end comes first: a child blocked on a full pipe would not exit, and pclose
  // waits for that exit.
  int st = pclose(p);
  // pclose returns a wait status, not an exit code: on Linux an exit with 1 arrives as 256 and is
  // turned back into 1 here. A shell killed by a signal gives -1.
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// SetUp makes just the database; a test calls Start itself because it has to choose between HTTP
// and HTTPS. Start leaves the choice in base_, and Try reads the scheme there to decide whether to
// add the TLS files. Database, store and certificate files outlive Stop, so the HTTPS test can
// restart with a client authority and still find its relays.
class RelaysE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    pgdb_ = std::make_unique<store::testing::TestDatabase>();
    ASSERT_TRUE(pgdb_->ok());
  }
  void TearDown() override { Stop(); }
  // Plain HTTP, or HTTPS with a certificate for 127.0.0.1 and, when
  // client_ca is given, client certificates verified against it.
  void Start(bool tls, std::string client_ca = "") {
    // Shared by both ways of starting, so a restart comes back to the same database and side
    // store.
    std::vector<std::string> args = {"--api-token", std::string("admin+supervisor:") + kToken, "--db-url",
                                     pgdb_->url(), "--store", dir_.File("store.db")};
    if (!tls) {
      auto s = Serve({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
      ASSERT_TRUE(s) << s.error().message();
      srv_ = std::move(*s);
      base_ = "http://" + srv_.addr;
      return;
    }
    // The certificate is made on the first HTTPS start and reused by the next one, so clients keep
    // the same file as their authority across a restart.
    if (!std::ifstream(dir_.File("tls.crt")).good()) {
      int st = 0;
      // Self-signed, so tls.crt serves clients as ca_file too. They connect by address, which is
      // why the alternative name has to hold the IP, and -nodes keeps openssl from asking for a
      // passphrase.
      std::string out = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                              "/CN=coordinator -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                  dir_.File("tls.key") + " -out " + dir_.File("tls.crt"),
                              &st);
      ASSERT_EQ(st, 0) << out;
    }
    // Serve is not used on this path, so the address has to be chosen before the process starts
    // and passed with --listen.
    std::string addr = FreeLoopbackAddr();
    args.insert(args.end(), {"--listen", addr, "--tls-cert", dir_.File("tls.crt"), "--tls-key", dir_.File("tls.key")});
    if (!client_ca.empty()) args.insert(args.end(), {"--mesh-ca-cert", client_ca, "--mesh-ca-key", client_ca});
    auto p = Process::Start({.args = args, .env = {{"VELNOR_COORDINATOR_CA_KEK", kKEK}}});
    ASSERT_TRUE(p) << p.error().message();
    // Stored before the wait below, so that TearDown stops the process even when the log line does
    // not come.
    srv_.proc = std::move(*p);
    srv_.addr = addr;
    ASSERT_TRUE(srv_.proc->WaitForLog("https_listening", Duration::Seconds(30)))
        << (srv_.proc->StdoutLines().empty() ? "" : srv_.proc->StdoutLines().back());
    base_ = "https://" + addr;
    // Up to 100 tries with 50 ms between them, about 5 seconds of sleep plus the time of the
    // requests. Running out is not reported here; the test's next request would show it. No client
    // certificate is presented, not even when client_ca is set.
    for (int i = 0; i < 100; i++) {
      auto r = Fetch({.url = base_ + "/healthz", .tls = {.ca_file = dir_.File("tls.crt")}});
      if (r && r->status == 200) break;
      usleep(50000);
    }
  }
  void Stop() {
    // Lets the HTTPS test stop the coordinator midway and TearDown call this again.
    if (!srv_.proc) return;
    srv_.proc->Signal(SIGTERM);
    EXPECT_EQ(srv_.proc->Wait(), 0) << srv_.proc->Stderr();
    srv_.proc.reset();
  }
  // A field left empty is not sent, so a test names just the credential it wants to try: {.secret
  // = secret} is a relay without bearer or certificate, and {} is an anonymous caller.
  struct Who {
    std::string token{};   // bearer
    std::string secret{};  // relay secret header
    std::string cert{}, key{};  // client certificate files
  };
  // For requests that must get an answer. Where a failed connection is an acceptable result, or
  // the caller counts outcomes on its own threads, the tests use Try.
  HttpResponse Call(std::string method, std::string_view path, const Who& who, std::string body = "") {
    auto r = Try(method, path, who, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }
  Result<HttpResponse> Try(std::string method, std::string_view path, const Who& who, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!who.token.empty()) headers.emplace_back("Authorization", "Bearer " + who.token);
    if (!who.secret.empty()) headers.emplace_back("X-Velnor-Relay-Secret", who.secret);
    HttpRequest req{.method = method, .url = base_ + std::string(path), .headers = headers, .body = body};
    // Over HTTPS the server is checked against its own certificate. The client files stay empty
    // unless the caller brings them.
    if (base_.starts_with("https")) {
      req.tls.ca_file = dir_.File("tls.crt");
      req.tls.client_cert = who.cert;
      req.tls.client_key = who.key;
    }
    return Fetch(req);
  }
  // Returns a new registration token on each call. The race below shows that one token admits one
  // relay.
  std::string Mint() {
    auto r = Call("POST", "/v1/relay-tokens", {.token = kToken}, R"({"name":"edge","region":"eu"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return JSONField(r.body, "token");
  }
  // The purpose decides what the key is for: "add_relay" is used at the relay exchange, and an
  // empty string leaves the field out for an ordinary node's enrolment.
  std::string AuthKey(std::string purpose) {
    std::string body = purpose.empty() ? std::string(R"({"ttl_seconds":300})")
                                       : R"({"ttl_seconds":300,"purpose":")" + purpose + "\"}";
    auto r = Call("POST", "/v1/auth/device/auth-key", {.token = kToken}, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return JSONField(r.body, "auth_key");
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // shell or openssl opens the file.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.File(name)) << text; }

  std::unique_ptr<store::testing::TestDatabase> pgdb_;
  Serving srv_;
  std::string base_;
  TempDir dir_{"velnor-relays"};
};

TEST_F(RelaysE2E, ReadmeLines) {
  Start(false);
  std::string steps = ReadmeBlock(std::string(VELNOR_SOURCE_DIR) + "/README.md", "relays");
  // Catches a missing block before it runs as an empty script that succeeds.
  ASSERT_GT(steps.size(), 500u) << "no relays block in the README";
  steps = ReplaceAll(steps, "127.0.0.1:8080", srv_.addr);
  ASSERT_EQ(::system(("mkdir -p '" + dir_.File("data") + "'").c_str()), 0);
  Write("data/api-token", kToken);
  Write("steps.sh", steps);
  int status = std::system(("cd '" + dir_.path() + "' && sh -eu steps.sh >steps.out 2>&1").c_str());
  std::string out = ReadFile(dir_.File("steps.out"));
  ASSERT_EQ(status, 0) << out;
  // The laptop's id (the coordinator's own mesh node may have enrolled first).
  std::string laptop;
  // Ids are made by the coordinator, so the one expected in the redirect line has to be looked up
  // by the node's name.
  auto nodes = json::Parse(Call("GET", "/v1/nodes", {.token = kToken}).body);
  ASSERT_TRUE(nodes && nodes->is_array());
  for (const auto& n : nodes->as_array()) {
    if (n.is_object() && n.as_object().at("name") == "laptop") laptop = std::string(n.as_object().at("id").as_string());
  }
  ASSERT_FALSE(laptop.empty());
  // With edge-1 the one relay listed, its redirect has an empty target and the placement after it
  // an empty primary. Line order counts as well as content.
  EXPECT_EQ(out,
            "{\"error\":\"token invalid, expired, or already consumed\"}\n"
            "{\"commands\":null}\n"
            "{\"primary\":\"edge-1\",\"backups\":[]}\n"
            "[{\"name\":\"edge-1\",\"region\":\"eu\",\"connections\":3,\"agent_count\":1}]\n"
            "202\n"
            "[{\"type\":\"redirect\",\"agent_id\":\"" + laptop + "\",\"target\":\"\"}]\n"
            "{\"primary\":\"\"}\n"
            "200\n"
            "[]\n");
  auto events = Call("GET", "/v1/monitoring/events", {.token = kToken});
  EXPECT_NE(events.body.find("\"type\":\"relay.registered\""), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("\"type\":\"relay_token.created\""), std::string::npos) << events.body;
}

// A relay that names a node's mesh address is refused at registration, at
// the exchange and in its heartbeat, and no certificate it gets names one.
TEST_F(RelaysE2E, AMeshAddressGetsNoCertificate) {
  Start(false);
  const std::string refusal =
      "{\"error\":\"public_addr must not be a mesh address (100.64.0.0/10, fd76:656c:6e6f::/48)\"}\n";
  // One token serves the refused registration and the accepted one further down, which is how the
  // test shows that a refusal does not use it up.
  std::string token = Mint();
  auto inside =
      Call("POST", "/v1/relay/register", {}, R"({"token":")" + token + R"(","public_addr":"100.64.0.3:4243"})");
  EXPECT_EQ(inside.status, 400);
  EXPECT_EQ(inside.body, refusal);
  // The same rule by the other way in, with an IPv6 address inside the /48. What matters here is
  // that the answer holds no certificate.
  auto exchange = Call("POST", "/v1/relay/enroll-exchange", {},
                       R"({"auth_key":")" + AuthKey("add_relay") + R"(","public_addr":"[fd76:656c:6e6f::3]:4243"})");
  EXPECT_EQ(exchange.status, 400);
  EXPECT_EQ(exchange.body.find("BEGIN CERTIFICATE"), std::string::npos);
  // The token was not spent on the refusal.
  auto reg = Call("POST", "/v1/relay/register", {}, R"({"token":")" + token + R"(","public_addr":"127.0.0.1:4243"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  std::string relay = JSONField(reg.body, "relay_id");
  std::string secret = JSONField(reg.body, "relay_secret");
  // The relay is known by now and tries to move to a mesh address afterwards.
  auto hb = Call("POST", "/v1/relay/heartbeat", {.secret = secret},
                 R"({"relay_id":")" + relay + R"(","public_addr":"100.64.0.3:4243"})");
  EXPECT_EQ(hb.status, 400);
  EXPECT_EQ(hb.body, refusal);
  auto renew = Call("POST", "/v1/relay/cert-renew", {.secret = secret}, R"({"relay_id":")" + relay + "\"}");
  // Renewal comes after the refused heartbeat on purpose: had that address been stored, it would
  // turn up in this certificate.
  ASSERT_EQ(renew.status, 200) << renew.body;
  Write("relay.pem", JSONField(renew.body, "cert"));
  std::string names = Shell("openssl x509 -in '" + dir_.File("relay.pem") + "' -noout -ext subjectAltName");
  // The address given at registration must be there and the refused one absent; checking just the
  // absence would also pass on empty output.
  EXPECT_NE(names.find("IP Address:127.0.0.1"), std::string::npos) << names;
  EXPECT_EQ(names.find("100.64."), std::string::npos) << names;
}

TEST_F(RelaysE2E, ScriptedRelayOverHTTPSWithClientCertificates) {
  Start(true);
  const Who admin{.token = kToken};

  // Two registrations race for one token, two exchanges for one key: one
  // winner each.
  std::string token = Mint();
  std::string key = AuthKey("add_relay");
  // Both threads write these. The counters are atomic, while the strings are guarded by mu and
  // read after the joins.
  std::atomic<int> registered{0}, enrolled{0}, refused_token{0}, refused_key{0};
  std::string reg_body, enr_body, reg_ip;
  std::mutex mu;
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; i++) {
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, as they are joined in this scope.
    racers.emplace_back([&, i] {
      auto r = Try("POST", "/v1/relay/register", {},
                   R"({"token":")" + token + R"(","name":"reg-)" + std::to_string(i) +
                       R"(","public_addr":"127.0.0.)" + std::to_string(10 + i) + R"(:4243","region":"eu"})");
      if (r && r->status == 201) {
        registered++;
        std::lock_guard l(mu);
        reg_body = r->body;
        reg_ip = "127.0.0." + std::to_string(10 + i);
      } else if (r && r->status == 401) {
        refused_token++;
      }
      auto e = Try("POST", "/v1/relay/enroll-exchange", {},
                   R"({"auth_key":")" + key + R"(","name":"enr-)" + std::to_string(i) +
                       R"(","public_addr":"127.0.0.)" + std::to_string(20 + i) + R"(:4243","region":"eu"})");
      if (e && e->status == 201) {
        enrolled++;
        std::lock_guard l(mu);
        enr_body = e->body;
      } else if (e && e->status == 401 && e->body == "{\"error\":\"auth_key invalid or expired\"}\n") {
        refused_key++;
      }
    });
  }
  for (auto& t : racers) t.join();
  // One winner and one refusal account for both threads. Another status or a dropped connection is
  // counted nowhere and makes one of these four checks fail.
  ASSERT_EQ(registered, 1);
  ASSERT_EQ(refused_token, 1);
  ASSERT_EQ(enrolled, 1);
  ASSERT_EQ(refused_key, 1);
  auto list = Call("GET", "/v1/relays", admin);
  // One relay from the token and one from the key: the losers left no entry behind.
  EXPECT_EQ(json::Parse(list.body)->as_array().size(), 2u) << list.body;

  std::string relay = JSONField(reg_body, "relay_id");
  std::string secret = JSONField(reg_body, "relay_secret");
  ASSERT_EQ(secret.size(), 64u);
  // Reports 1 connection of 100. This light load is what draws the node to this relay later.
  auto hb = Call("POST", "/v1/relay/heartbeat", {.secret = secret},
                 R"({"relay_id":")" + relay + R"(","connections":1,"max_connections":100})");
  EXPECT_EQ(hb.status, 200) << hb.body;
  EXPECT_NE(JSONField(hb.body, "mesh_ca_cert").find("BEGIN CERTIFICATE"), std::string::npos) << hb.body;

  // Renewal: a certificate for the relay's public IP that openssl verifies
  // against the authority "/v1/mesh-ca" shows.
  auto renew = Call("POST", "/v1/relay/cert-renew", {.secret = secret}, R"({"relay_id":")" + relay + "\"}");
  ASSERT_EQ(renew.status, 200) << renew.body;
  // The authority is fetched apart from the renewal answer, so the check below does not rest on a
  // certificate delivered with the one it verifies.
  auto ca = Call("GET", "/v1/mesh-ca", admin);
  ASSERT_EQ(ca.status, 200) << ca.body;
  // mesh-ca.pem is used again as the client authority when the coordinator restarts.
  Write("mesh-ca.pem", JSONField(ca.body, "ca_cert"));
  Write("relay.pem", JSONField(renew.body, "cert"));
  Write("relay.key", JSONField(renew.body, "key"));
  int st = 0;
  std::string san = Shell("openssl x509 -noout -ext subjectAltName -in " + dir_.File("relay.pem"), &st);
  EXPECT_EQ(st, 0) << san;
  EXPECT_NE(san.find("IP Address:" + reg_ip), std::string::npos) << san;
  std::string subject = Shell("openssl x509 -noout -subject -in " + dir_.File("relay.pem"));
  // Relies on openssl's own way of printing a subject, blanks around the equals sign included.
  EXPECT_NE(subject.find("CN = " + relay), std::string::npos) << subject;
  std::string verified =
      Shell("openssl verify -CAfile " + dir_.File("mesh-ca.pem") + " " + dir_.File("relay.pem"), &st);
  EXPECT_EQ(st, 0) << verified;
  EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
  // The enrolment's certificate too.
  Write("enrolled.pem", JSONField(enr_body, "cert"));
  // Kept with its certificate for the handshake at the end, where this relay signs in without a
  // secret.
  Write("enrolled.key", JSONField(enr_body, "key"));
  EXPECT_EQ(Shell("openssl verify -CAfile " + dir_.File("mesh-ca.pem") + " " + dir_.File("enrolled.pem"), &st)
                .find(": OK") != std::string::npos,
            true);

  // Re-registration rotates the secret; the old one stops working.
  auto again = Call("POST", "/v1/relay/register", {.secret = secret},
                    R"({"relay_id":")" + relay + R"(","public_addr":"","max_connections":100})");
  // 200 and not the 201 of a first registration: the relay exists and proves itself with its
  // current secret, so no token is spent.
  ASSERT_EQ(again.status, 200) << again.body;
  std::string fresh = JSONField(again.body, "relay_secret");
  // Three things are checked: the secret changed, the old one gets 401 and the new one 200. From
  // here on the test uses fresh.
  EXPECT_NE(fresh, secret);
  EXPECT_EQ(Call("POST", "/v1/relay/heartbeat", {.secret = secret}, R"({"relay_id":")" + relay + "\"}").status, 401);
  EXPECT_EQ(Call("POST", "/v1/relay/heartbeat", {.secret = fresh},
                 R"({"relay_id":")" + relay + R"(","connections":1,"max_connections":100})")
                .status,
            200);

  // A node on the registered relay (the less loaded), then the relay's
  // removal: one redirect, delivered to exactly one of two heartbeats.
  std::string node_key = AuthKey("");
  auto node = Call("POST", "/v1/enroll", admin,
                   R"({"name":"laptop","os":"linux","e2e_public_key":"laptop-key","auth_key":")" + node_key + "\"}");
  ASSERT_EQ(node.status, 201) << node.body;
  // With a node's token GET /v1/relays answers a placement with a primary; with the admin's token
  // it answers the array of relays counted above.
  const Who node_who{.token = JSONField(node.body, "token")};
  std::string enrolled_id = JSONField(enr_body, "relay_id");
  // The enrolled relay reports a heavier load, so the node goes to `relay`.
  EXPECT_EQ(Call("POST", "/v1/relay/heartbeat", {.secret = JSONField(enr_body, "relay_secret")},
                 R"({"relay_id":")" + enrolled_id + R"(","connections":50,"max_connections":100})")
                .status,
            200);
  // The loads are now 1 of 100 against 50 of 100.
  auto placed = Call("GET", "/v1/relays", node_who);
  ASSERT_EQ(placed.status, 200) << placed.body;
  EXPECT_NE(placed.body.find("\"primary\":{\"id\":\"" + relay + "\""), std::string::npos) << placed.body;
  // 202 because the relay is not gone yet. It still has a node to hand over, and its secret keeps
  // working for the heartbeats that fetch the redirect.
  EXPECT_EQ(Call("DELETE", "/v1/relays/" + relay, admin).status, 202);
  // 0 would mean that the command was lost, 2 that it was handed out twice.
  std::atomic<int> carried{0};
  std::vector<std::thread> beats;
  for (int i = 0; i < 2; i++) {
    beats.emplace_back([&] {
      auto r = Try("POST", "/v1/relay/heartbeat", {.secret = fresh},
                   R"({"relay_id":")" + relay + R"(","connections":1,"max_connections":100})");
      if (r && r->body.find("\"type\":\"redirect\"") != std::string::npos) carried++;
    });
  }
  for (auto& t : beats) t.join();
  EXPECT_EQ(carried, 1);
  // The node asks again and is placed on the other relay; the next
  // heartbeat finds the removed relay empty and deletes it.
  auto moved = Call("GET", "/v1/relays", node_who);
  EXPECT_NE(moved.body.find("\"primary\":{\"id\":\"" + enrolled_id + "\""), std::string::npos) << moved.body;
  // The same request twice: the first is still answered, and after it the relay no longer exists,
  // so its secret is refused.
  EXPECT_EQ(Call("POST", "/v1/relay/heartbeat", {.secret = fresh}, R"({"relay_id":")" + relay + "\"}").status, 200);
  EXPECT_EQ(Call("POST", "/v1/relay/heartbeat", {.secret = fresh}, R"({"relay_id":")" + relay + "\"}").status, 401);
  list = Call("GET", "/v1/relays", admin);
  // The enrolled relay is the one left.
  EXPECT_EQ(json::Parse(list.body)->as_array().size(), 1u) << list.body;

  // With the relay authority as the client authority, the certificate
  // names the relay; a certificate of another authority fails the handshake.
  Stop();
  // Same database and store as before the stop, so the enrolled relay is still registered when it
  // returns with its certificate.
  Start(true, dir_.File("mesh-ca.pem"));
  const Who by_cert{.cert = dir_.File("enrolled.pem"), .key = dir_.File("enrolled.key")};
  // No secret, no bearer and no relay_id in the body: the certificate is the one thing that says
  // which relay is calling.
  auto cert_hb = Call("POST", "/v1/relay/heartbeat", by_cert, R"({"connections":2,"max_connections":100})");
  EXPECT_EQ(cert_hb.status, 200) << cert_hb.body;
  // A body naming another relay than the certificate does is refused, not ignored.
  EXPECT_EQ(Call("POST", "/v1/relay/heartbeat", by_cert, R"({"relay_id":")" + relay + "\"}").body,
            "{\"error\":\"certificate identity mismatch\"}\n");
  EXPECT_EQ(Call("POST", "/v1/relay/cert-renew", by_cert, "{}").status, 200);

  // Self-signed but with the enrolled relay's id as its common name, so it differs from a valid
  // certificate in its issuer and not in the name it claims.
  ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" +
                      enrolled_id + " -keyout " + dir_.File("other.key") + " -out " + dir_.File("other.pem"),
                  &st)
                .empty(),
            false);
  ASSERT_EQ(st, 0);
  auto other = Try("POST", "/v1/relay/heartbeat", {.cert = dir_.File("other.pem"), .key = dir_.File("other.key")},
                   R"({"connections":2})");
  // A broken connection and a status other than 200 both count as refusal, which is why Try is
  // used: Call would record the broken connection as a failure.
  EXPECT_FALSE(other && other->status == 200) << (other ? other->body : other.error().message());
  // Drives openssl directly because its output shows the TLS alert. The doubled backslashes reach
  // printf as \r\n. -ign_eof keeps the connection open once printf's input has ended, and
  // "Connection: close" lets the server end it, so the command returns.
  auto s_client = [&](const std::string& cert, const std::string& key) {
    return Shell("printf 'GET /healthz HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' | "
                 "openssl s_client -ign_eof -connect " + srv_.addr + " -CAfile " + dir_.File("tls.crt") +
                 " -cert " + cert + " -key " + key);
  };
  // The control run: the same command line gets a 200 with the good certificate, so the refusal
  // below is down to the certificate.
  std::string good = s_client(dir_.File("enrolled.pem"), dir_.File("enrolled.key"));
  EXPECT_NE(good.find("HTTP/1.1 200"), std::string::npos) << good;
  std::string refused = s_client(dir_.File("other.pem"), dir_.File("other.key"));
  EXPECT_EQ(refused.find("HTTP/1.1 200"), std::string::npos) << refused;
  // The missing 200 alone could come from a failed connection; the alert shows that the TLS layer
  // turned the client away.
  EXPECT_NE(refused.find("alert"), std::string::npos) << refused;
}

}  // namespace
}  // namespace velnor::e2e
