// Automatic certificates against a local ACME authority (pebble), with its
// mock DNS server resolving every test name to loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/json.h"
#include "core/acme.h"
#include "core/http_server.h"
#include "core/http_testing.h"
#include "http_test_util.h"

namespace velnor::core::http {
namespace {

using velnor::testing::ChildProcess;
using velnor::testing::Client;
using velnor::testing::FreePort;

// Both programs are needed, pebble and its DNS server. If either is absent, no Pebble is made and
// the fixture's tests are skipped.
bool HavePebble() { return access("/usr/bin/pebble", X_OK) == 0 && access("/usr/bin/pebble-challtestsrv", X_OK) == 0; }

// A libcurl write callback, which may run several times for one reply, so it appends. Returning
// anything other than the size received would make curl abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// pebble on loopback, shared by the tests of this file. Its validation
// ports are the ports the coordinator's listeners use.
class Pebble {
 public:
  // Picks ports, writes a throwaway CA, a listener certificate and the configuration, and then
  // starts the DNS server ahead of pebble, which is pointed at it. A failed start is only noted in
  // up; the fixture's SetUp turns it into a test failure.
  Pebble() {
    dir = velnor::testing::MakeTempDir();
    https_port = FreePort();
    http_port = FreePort();
    int listen = FreePort(), mgmt = FreePort(), dns = FreePort(), dns_mgmt = FreePort();
    auto ca = velnor::testing::MakeCA("pebble listener ca");
    auto leaf = velnor::testing::MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"}, false);
    root_file = velnor::testing::WriteTemp(dir, "listener-ca.pem", ca.cert_pem);
    std::string cert = velnor::testing::WriteTemp(dir, "listener.pem", leaf.cert_pem);
    std::string key = velnor::testing::WriteTemp(dir, "listener.key", leaf.key_pem);
    // httpPort and tlsPort tell pebble where to connect when it validates http-01 and tls-alpn-01,
    // in place of 80 and 443, so the tests need no privileged ports.
    std::string cfg = velnor::testing::WriteTemp(
        dir, "pebble.json",
        R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(listen) +
            R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(mgmt) + R"(","certificate":")" + cert +
            R"(","privateKey":")" + key + R"(","httpPort":)" + std::to_string(http_port) +
            R"(,"tlsPort":)" + std::to_string(https_port) +
            R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})");
    dns_server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                                 "127.0.0.1:" + std::to_string(dns), "-http01", "", "-https01", "", "-tlsalpn01", "",
                                 "-management", "127.0.0.1:" + std::to_string(dns_mgmt)},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir + "/challtestsrv.log");
    // PEBBLE_VA_NOSLEEP turns off the random delay pebble otherwise adds before a validation. The
    // child gets only the environment listed here.
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pebble", "-config", cfg, "-dnsserver", "127.0.0.1:" + std::to_string(dns)},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "PEBBLE_VA_NOSLEEP=1"}, dir + "/pebble.log");
    directory = "https://127.0.0.1:" + std::to_string(listen) + "/dir";
    roots_url = "https://127.0.0.1:" + std::to_string(mgmt) + "/roots/0";
    // pebble starts slowly on a loaded machine; waiting longer costs nothing when it is quick.
    constexpr int kStartMs = 60000;
    // True only if all three ports answer. The DNS port itself is not probed; its management port
    // stands in for it. The two validation ports are left out, since the coordinator opens them
    // later.
    up = velnor::testing::WaitForPort(listen, kStartMs) && velnor::testing::WaitForPort(mgmt, kStartMs) &&
         velnor::testing::WaitForPort(dns_mgmt, kStartMs);
  }

  // The root that signs what pebble issues (made fresh at each start).
  std::string IssuingRoot() {
    // The connection is verified with root_file, while the text returned is a different root, the
    // one for issued certificates. A failed fetch shows as a text without a PEM header, which the
    // first test asserts on.
    std::string out;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, roots_url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, root_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return out;
  }

  // root_file vouches for pebble's own listeners only. Clients that check an issued certificate
  // need the result of IssuingRoot instead.
  std::string dir, root_file, directory, roots_url;
  int https_port = 0, http_port = 0;
  bool up = false;
  // Members are destroyed in reverse order, so the pebble handle goes before that of the DNS
  // server it queries.
  std::unique_ptr<ChildProcess> dns_server, server;
};

// Runs the coordinator's ACME server in a background task, with its log kept in memory. One pebble
// serves the whole suite, while context, log and task are new for each test.
class ACMETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (HavePebble()) pebble_ = new Pebble();
  }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
  }
  void SetUp() override {
    // A missing installation skips the test, but a pebble that is installed and does not come up
    // fails it.
    if (!pebble_) GTEST_SKIP() << "pebble is not installed (scripts/deps installs it)";
    ASSERT_TRUE(pebble_->up) << "pebble did not start; see " << pebble_->dir;
  }

  // Runs RunACME until Stop(); waits until the challenge listener is up.
  void Start(std::vector<std::string> names, std::vector<std::string> challenges, const std::string& cache) {
    std::promise<void> https_up, http_up;
    RunOptions o;
    o.acme_directory_url = pebble_->directory;
    o.acme_extra_root_file = pebble_->root_file;
    o.acme_challenges = std::move(challenges);
    o.on_listening = [&](const std::string&) { https_up.set_value(); };
    o.on_acme_http_listening = [&](const std::string&) { http_up.set_value(); };
    std::string https = "127.0.0.1:" + std::to_string(pebble_->https_port);
    std::string http = "127.0.0.1:" + std::to_string(pebble_->http_port);
    // The task outlives this call, so it takes copies of the addresses, names, cache path and
    // options. RunACME returns once ctx_ is cancelled, and its status waits in result_ for Stop.
    result_ = std::async(std::launch::async, [=, this] {
      return RunACME(ctx_.ctx, "coordinator", https, http, names, cache, " ops@velnor.test ",
                     [](ResponseWriter& w, Request& r) { w.Write("served " + r.host); }, &log_, "", o);
    });
    ASSERT_EQ(https_up.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(http_up.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Cancels first, because get() blocks until RunACME has returned. get() also uses up the future,
  // so a second call needs a new run in result_.
  Status Stop() {
    ctx_.cancel();
    return result_.get();
  }
  void TearDown() override {
    // Catches tests that ended early through a failed assertion. The task uses ctx_ and log_, and
    // destroying a future from std::async waits for the task, so without the cancel in Stop the
    // fixture would hang.
    if (result_.valid()) Stop().IgnoreError("teardown: tests that care check Stop");
  }

  // Handshakes with SNI name until a certificate is served (it is being
  // obtained in the background).
  std::unique_ptr<Client> Connect(const std::string& name, const std::string& root, int timeout_ms = 60000,
                                  std::vector<std::string> alpn = {"http/1.1"}) {
    // Makes a new client for each try, 100 ms apart, since a failed handshake ends its connection.
    // Null means that the time ran out, and callers assert on that.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      auto c = std::make_unique<Client>("127.0.0.1:" + std::to_string(pebble_->https_port));
      if (c->StartTLS({.ca_pem = root, .server_name = name, .alpn = alpn})) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  // Picks the log records whose msg equals the given text, in the order written. It takes for
  // granted that each line is a JSON object.
  std::vector<boost::json::object> Lines(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (const auto& l : sink_.Lines()) {
      auto o = json::Parse(l).value().as_object();
      if (o["msg"].as_string() == msg) out.push_back(o);
    }
    return out;
  }

  static Pebble* pebble_;
  MemorySink sink_;
  Logger log_{"coordinator", &sink_};
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::future<Status> result_;
};

Pebble* ACMETest::pebble_ = nullptr;

// Follows one server from issuance through serving to shutdown. The names include a padded and an
// empty one; the log check at the end expects a single clean host name from them.
TEST_F(ACMETest, IssuesOverTLSALPNAndServesTheChallengeListener) {
  std::string cache = velnor::testing::MakeTempDir() + "/acme";
  Start({" velnor.test ", ""}, {"tls-alpn-01"}, cache);
  // Read from the running pebble, because its root differs from start to start and cannot be kept
  // as a fixture file.
  std::string root = pebble_->IssuingRoot();
  ASSERT_NE(root.find("BEGIN CERTIFICATE"), std::string::npos);
  auto c = Connect("velnor.test", root);
  ASSERT_TRUE(c) << "no certificate was obtained; pebble log in " << pebble_->dir;
  EXPECT_EQ(c->NegotiatedALPN(), "http/1.1");
  ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: velnor.test\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served velnor.test");
  // The certificate exists by now, so five seconds are enough. With h2 offered next to http/1.1
  // the server must choose h2, while the first client offered only http/1.1.
  auto h2 = Connect("velnor.test", root, 5000, {"h2", "http/1.1"});
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->NegotiatedALPN(), "h2");

  // Only the listed name gets a certificate.
  Client other("127.0.0.1:" + std::to_string(pebble_->https_port));
  EXPECT_FALSE(other.StartTLS({.server_name = "other.test"}));

  // The cache holds the account key and the certificate, private to us.
  struct stat st {};
  ASSERT_EQ(stat((cache + "/velnor.test").c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner alone. For the account key
  // below only its existence is checked.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((cache + "/acme_account+key").c_str(), &st), 0);
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The challenge listener: redirects GET/HEAD, refuses the rest.
  std::string plain = "127.0.0.1:" + std::to_string(pebble_->http_port);
  // The port 8080 of the Host header must not appear in the target, while path and query are kept.
  auto redirect = velnor::testing::Fetch(plain, "GET /v1/nodes?x=1 HTTP/1.1\r\nHost: velnor.test:8080\r\n\r\n");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->Header("location"), "https://velnor.test/v1/nodes?x=1");
  auto post = velnor::testing::Fetch(plain, "POST /v1/nodes HTTP/1.1\r\nHost: velnor.test\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 400);
  EXPECT_EQ(post->body, "Use HTTPS\n");
  auto unknown = velnor::testing::Fetch(plain, "GET /.well-known/acme-challenge/nope HTTP/1.1\r\nHost: velnor.test\r\n\r\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The same path as above, where a listed host got 404. The 403 shows that the host is judged
  // before the token is looked up.
  auto unlisted = velnor::testing::Fetch(plain, "GET /.well-known/acme-challenge/nope HTTP/1.1\r\nHost: evil.test\r\n\r\n");
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->status, 403);
  EXPECT_EQ(unlisted->body, "acme/autocert: host \"evil.test\" not configured in HostWhitelist\n");

  // Stopped before the log is read, since the shutdown record is written only as the server ends.
  EXPECT_TRUE(Stop());
  auto https = Lines("acme_https_listening");
  ASSERT_EQ(https.size(), 1u);
  EXPECT_EQ(https[0]["service"].as_string(), "coordinator");
  EXPECT_EQ(https[0]["hostnames"].as_array().size(), 1u);
  EXPECT_EQ(https[0]["hostnames"].as_array()[0].as_string(), "velnor.test");
  EXPECT_EQ(https[0]["cache_dir"].as_string(), cache);
  EXPECT_EQ(Lines("acme_http_listening").size(), 1u);
  EXPECT_EQ(Lines("acme_graceful_shutdown_complete").size(), 1u);
  EXPECT_TRUE(Lines("acme_certificate_error").empty());
}

// Issues once over the plain listener, then starts a second server on the same cache directory.
// The second run is given an authority address expected to be dead, so a certificate equal to the
// first one can only come from the cache.
TEST_F(ACMETest, IssuesOverHTTP01AndReusesTheCache) {
  std::string cache = velnor::testing::MakeTempDir() + "/acme";
  Start({"www.velnor.test"}, {"http-01"}, cache);
  std::string root = pebble_->IssuingRoot();
  auto c = Connect("www.velnor.test", root);
  ASSERT_TRUE(c) << "no certificate was obtained; pebble log in " << pebble_->dir;
  std::string first = c->PeerCertificatePEM();
  // Closes the client before the shutdown, so that no connection from it is left open.
  c.reset();
  // This cancels ctx_ and uses up result_, which is why the second run sets both again.
  EXPECT_TRUE(Stop());

  // A restart serves the cached certificate without reaching the authority.
  ctx_ = WithCancel(Context::Background());
  std::promise<void> up;
  RunOptions o;
  o.acme_directory_url = "https://127.0.0.1:1/dir";
  o.on_listening = [&](const std::string&) { up.set_value(); };
  // By value: a failed assertion returns while the server still runs.
  result_ = std::async(std::launch::async, [=, this] {
    return RunACME(ctx_.ctx, "coordinator", "127.0.0.1:" + std::to_string(pebble_->https_port),
                   "127.0.0.1:" + std::to_string(pebble_->http_port), {"www.velnor.test"}, cache, "",
                   [](ResponseWriter& w, Request&) { w.Write("again"); }, &log_, "", o);
  });
  // Waits for the listener, so that Connect spends its ten seconds on the handshake and not on the
  // start.
  up.get_future().wait();
  auto again = Connect("www.velnor.test", root, 10000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PeerCertificatePEM(), first);
}

// Drives the manager directly, without RunACME: the test calls Refresh itself and moves a fake
// clock, so renewal needs no waiting. It still needs a real listener on http_port, where pebble
// fetches the http-01 answer.
TEST_F(ACMETest, RenewsBeforeExpiry) {
  FakeClock clock(SystemClock().Now());
  acme::ManagerOptions mo;
  mo.hostnames = {"renew.velnor.test"};
  mo.cache_dir = velnor::testing::MakeTempDir() + "/acme";
  mo.directory_url = pebble_->directory;
  mo.extra_root_file = pebble_->root_file;
  mo.challenges = {"http-01"};
  mo.clock = &clock;
  acme::Manager manager(mo);
  Server challenge(manager.HTTPHandler(acme::RedirectToHTTPS));
  ASSERT_TRUE(challenge.Listen("127.0.0.1:" + std::to_string(pebble_->http_port)));
  // Serve blocks until Close, hence a thread of its own.
  std::thread serving([&] { challenge.Serve().IgnoreError("the test checks what the server answers"); });

  // Before the first Refresh there is nothing to hand out, and asking for a listed name gives
  // null.
  EXPECT_EQ(manager.GetCertificate("renew.velnor.test", false), nullptr);
  ASSERT_TRUE(manager.Refresh(Context::Background()));
  auto first = manager.GetCertificate("renew.velnor.test", false);
  ASSERT_NE(first, nullptr);
  // Host names compare without regard to case, and the same object comes back, not a second
  // certificate.
  EXPECT_EQ(manager.GetCertificate("RENEW.velnor.test", false), first);
  EXPECT_EQ(manager.GetCertificate("other.velnor.test", false), nullptr);

  // Still far from expiry: nothing happens.
  ASSERT_TRUE(manager.Refresh(Context::Background()));
  EXPECT_EQ(manager.GetCertificate("renew.velnor.test", false), first);

  // Within the renewal window: a new certificate replaces it.
  clock.Set(Time::FromUnix(first->NotAfterUnix()).Add(-Duration::Hours(24 * 29)));
  // The clock now stands 24 * 29 = 696 hours before expiry, so the test relies on a renewal window
  // of at least 29 days.
  ASSERT_TRUE(manager.Refresh(Context::Background()));
  auto second = manager.GetCertificate("renew.velnor.test", false);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->ChainPEM(), first->ChainPEM());
  // Close lets Serve return, so it must come before the join. The thread has to be joined, as
  // destroying a joinable one ends the process.
  challenge.Close();
  serving.join();
}

// A bound but unserved listener holds the port that RunACME is told to use for challenges. The run
// has to log the clash, keep HTTPS open and still end with success when cancelled.
TEST(ACMEUnitTest, TakenChallengePortIsLoggedAndHTTPSGoesOn) {
  Server holder([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(holder.Listen("127.0.0.1:0"));
  MemorySink sink;
  Logger log("coordinator", &sink);
  CancelableContext ctx = WithCancel(Context::Background());
  std::promise<std::string> up;
  RunOptions o;
  o.acme_directory_url = "https://127.0.0.1:1/dir";  // nothing there: no certificate, no harm
  // Port 0 lets the system choose, so the callback is the way to learn the real address.
  o.on_listening = [&](const std::string& a) { up.set_value(a); };
  auto result = std::async(std::launch::async, [&] {
    return RunACME(ctx.ctx, "coordinator", "127.0.0.1:0", holder.Addr(), {"velnor.test"}, "", "",
                   [](ResponseWriter&, Request&) {}, &log, "", o);
  });
  std::string addr = up.get_future().get();
  // The HTTPS callback may come before the failed bind is logged, so the log is polled, at most
  // 500 times 10 ms, about five seconds. Running out is not reported here; the search further down
  // fails instead.
  for (int i = 0; i < 500; ++i) {
    bool seen = false;
    for (const auto& l : sink.Lines()) seen = seen || l.find("acme_http_error") != std::string::npos;
    if (seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Client(addr).fd() >= 0, true);  // HTTPS still listens
  ctx.cancel();
  EXPECT_TRUE(result.get());
  std::string all;
  // Joined into one text so that a search covers all records; its first use below also prints it
  // on failure.
  for (const auto& l : sink.Lines()) all += l + "\n";
  EXPECT_NE(all.find("\"msg\":\"acme_http_error\""), std::string::npos) << all;
  EXPECT_NE(all.find("address already in use"), std::string::npos);
  EXPECT_NE(all.find("acme_graceful_shutdown_complete"), std::string::npos);
  EXPECT_EQ(all.find("cache_dir"), std::string::npos);  // left out when empty
}

TEST(ACMEUnitTest, EmptyNamesAndRedirects) {
  // Blanks count as no name at all, so this list is refused as empty and RunACME returns instead
  // of serving.
  Status st = RunACME(Context::Background(), "coordinator", "127.0.0.1:0", "127.0.0.1:0", {" ", ""}, "", "",
                      [](ResponseWriter&, Request&) {}, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acme hostnames are empty");

  Request head = testing::NewRequest("HEAD", "/a?b=c");
  head.host = "[::1]:80";
  testing::ResponseRecorder w;
  acme::RedirectToHTTPS(w, head);
  EXPECT_EQ(w.code, 302);
  EXPECT_EQ(w.sent_header.Get("Location"), "https://::1/a?b=c");
}

}  // namespace
}  // namespace velnor::core::http
