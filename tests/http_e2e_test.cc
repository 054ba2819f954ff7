// The built binary serving plain HTTP and HTTPS over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e/harness.h"
#include "http_test_util.h"

namespace velnor::e2e {
namespace {

// Polls until the listener (opened just after the start line) answers.
bool WaitUp(const HttpRequest& probe) {
  // At least three seconds of tries, more when probes run into their own timeout. Any HTTP answer
  // counts, whatever its status.
  for (int i = 0; i < 300; ++i) {
    if (Fetch(probe)) return true;
    usleep(10000);
  }
  return false;
}

TEST(HttpE2E, PlainServesHealthThroughTheChain) {
  std::string addr = FreeLoopbackAddr();
  auto p = Process::Start({.args = {"--insecure-http", "--listen", addr}});
  ASSERT_TRUE(p) << p.error().message();
  auto& proc = **p;
  auto listening = proc.WaitForLog("http_listening");
  ASSERT_TRUE(listening);
  EXPECT_EQ(LogText(*listening, "addr"), addr);
  // Probes /readyz because the log loop below expects each /healthz record to carry the id of the
  // one fetch that follows; a probe of /healthz would break that.
  ASSERT_TRUE(WaitUp({.url = "http://" + addr + "/readyz", .timeout = Duration::Seconds(2)}));

  auto h = Fetch({.url = "http://" + addr + "/healthz"});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "ok");
  EXPECT_EQ(h->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h->Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(h->Header("Referrer-Policy"), "no-referrer");
  // This header belongs to HTTPS alone; the TLS test below expects it to be set.
  EXPECT_EQ(h->Header("Strict-Transport-Security"), "");
  std::string id = h->Header("X-Request-Id");
  EXPECT_EQ(id.size(), 32u);

  auto info = Fetch({.method = "POST", .url = "http://" + addr + "/info"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Header("Content-Type"), "application/json");
  auto parsed = json::Parse(info->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as_object().at("service").as_string(), "coordinator");

  // An id sent by the client is kept, in the reply and in the log, instead of being replaced by a
  // new one.
  auto tagged = Fetch({.url = "http://" + addr + "/v1/unknown", .headers = {{"X-Request-Id", "trace-42"}}});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->status, 404);
  EXPECT_EQ(tagged->Header("X-Request-Id"), "trace-42");

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(Duration::Seconds(40)), 0);
  // The process has already exited, so a short wait is enough for a line it wrote before leaving.
  auto done = proc.WaitForLog("graceful_shutdown_complete", Duration::Seconds(1));
  ASSERT_TRUE(done);
  EXPECT_EQ(LogText(*done, "addr"), addr);

  // Without these flags the loop would pass even if neither request had been logged.
  bool saw_health = false, saw_tagged = false;
  for (const auto& line : proc.Logs()) {
    if (LogText(line, "msg") != "http_request") continue;
    const auto& o = line.as_object();
    if (LogText(line, "path") == "/healthz") {
      saw_health = true;
      EXPECT_EQ(LogText(line, "method"), "GET");
      EXPECT_EQ(o.at("status").as_int64(), 200);
      // The two bytes are the body "ok"; headers are not counted.
      EXPECT_EQ(o.at("bytes_out").as_int64(), 2);
      EXPECT_EQ(o.at("bytes_in").as_int64(), 0);
      EXPECT_TRUE(o.at("latency_ms").is_int64());
      EXPECT_EQ(LogText(line, "request_id"), id);
    }
    if (LogText(line, "request_id") == "trace-42") {
      saw_tagged = true;
      EXPECT_EQ(o.at("status").as_int64(), 404);
    }
  }
  EXPECT_TRUE(saw_health);
  EXPECT_TRUE(saw_tagged);
}

TEST(HttpE2E, TLSWithOptionalClientCertificates) {
  std::string dir = velnor::testing::MakeTempDir();
  auto ca = velnor::testing::MakeCA("server ca");
  auto leaf = velnor::testing::MakeLeaf(ca, "localhost", {"localhost"}, {"127.0.0.1"}, false);
  // Two separate authorities: clients check the server against the first, and the server is given
  // this one for client certificates.
  auto mesh = velnor::testing::MakeCA("mesh ca");
  auto node = velnor::testing::MakeLeaf(mesh, "node-7", {}, {}, true);
  std::string ca_file = velnor::testing::WriteTemp(dir, "ca.crt", ca.cert_pem);
  std::string cert = velnor::testing::WriteTemp(dir, "tls.crt", leaf.cert_pem);
  std::string key = velnor::testing::WriteTemp(dir, "tls.key", leaf.key_pem);
  std::string mesh_file = velnor::testing::WriteTemp(dir, "mesh.crt", mesh.cert_pem);
  std::string mesh_key = velnor::testing::WriteTemp(dir, "mesh.key", mesh.key_pem);
  std::string node_cert = velnor::testing::WriteTemp(dir, "node.crt", node.cert_pem);
  std::string node_key = velnor::testing::WriteTemp(dir, "node.key", node.key_pem);

  std::string addr = FreeLoopbackAddr();
  auto p = Process::Start(
      {.args = {"--listen", addr, "--tls-cert", cert, "--tls-key", key, "--mesh-ca-cert", mesh_file,
                "--mesh-ca-key", mesh_key}});
  ASSERT_TRUE(p) << p.error().message();
  auto& proc = **p;
  auto listening = proc.WaitForLog("https_listening");
  // back() on an empty list is undefined, hence the check before the last output line is shown.
  ASSERT_TRUE(listening) << (proc.StdoutLines().empty() ? "" : proc.StdoutLines().back());
  // True because a mesh CA was given, though a client without a certificate is still served, as
  // the next fetch shows.
  EXPECT_TRUE(listening->as_object().at("mtls").as_bool());
  std::string url = "https://" + addr + "/healthz";
  ASSERT_TRUE(WaitUp({.url = url, .tls = {.ca_file = ca_file}, .timeout = Duration::Seconds(2)}));

  auto anon = Fetch({.url = url, .tls = {.ca_file = ca_file}});
  ASSERT_TRUE(anon) << anon.error().message();
  EXPECT_EQ(anon->body, "ok");
  // The age is 730 days in seconds: 730 * 86,400 = 63,072,000.
  EXPECT_EQ(anon->Header("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");

  auto member = Fetch({.url = url, .tls = {.ca_file = ca_file, .client_cert = node_cert, .client_key = node_key}});
  ASSERT_TRUE(member) << member.error().message();
  EXPECT_EQ(member->status, 200);

  // The same headers must appear over HTTP/2 as over HTTP/1.1.
  auto h2 = Fetch({.url = url, .tls = {.ca_file = ca_file}, .http2 = true});
  ASSERT_TRUE(h2) << h2.error().message();
  EXPECT_EQ(h2->body, "ok");
  EXPECT_EQ(h2->Header("X-Frame-Options"), "DENY");

  // The same URL and CA worked above, so only the cap at TLS 1.2 can explain the failure: the
  // server must insist on a newer version.
  auto old = Fetch({.url = url, .tls = {.ca_file = ca_file, .max_version = "1.2"}});
  EXPECT_FALSE(old);

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(Duration::Seconds(40)), 0);
  EXPECT_TRUE(proc.WaitForLog("graceful_shutdown_complete", Duration::Seconds(1)));
}

TEST(HttpE2E, MaxConnectionsIsHonoured) {
  std::string addr = FreeLoopbackAddr();
  auto p = Process::Start({.args = {"--insecure-http", "--listen", addr, "--max-connections", "1"}});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->WaitForLog("http_listening"));
  ASSERT_TRUE(WaitUp({.url = "http://" + addr + "/healthz", .timeout = Duration::Seconds(2)}));
  // One kept-alive connection fills the cap (once the probe's connection
  // has gone); the next is turned away.
  std::unique_ptr<velnor::testing::Client> held;
  // While the probe's connection still counts, an attempt gets 503 and is retried after 10 ms, up
  // to 300 times.
  for (int i = 0; i < 300; ++i) {
    held = std::make_unique<velnor::testing::Client>(addr);
    // HTTP/1.1 keeps the connection open unless told otherwise, so a client that got 200 goes on
    // filling the single slot.
    ASSERT_TRUE(held->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = held->Read();
    ASSERT_TRUE(first);
    if (first->status == 200) break;
    // Closes the refused connection before the pause. It also leaves held null if every try fails,
    // which the assertion after the loop catches.
    held.reset();
    usleep(10000);
  }
  ASSERT_TRUE(held);
  // held is still open, so this second connection is one too many and must get a proper 503 reply,
  // not a bare disconnect.
  auto over = Fetch({.url = "http://" + addr + "/healthz"});
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->status, 503);
  EXPECT_EQ(over->Header("Retry-After"), "1");
  (*p)->Signal(SIGTERM);
  // The idle connection in held is still open, and must not keep the process from exiting cleanly.
  EXPECT_EQ((*p)->Wait(Duration::Seconds(40)), 0);
}

}  // namespace
}  // namespace velnor::e2e
