// HTTPS from certificate files: protocol floor, optional client
// certificates and the CA file errors.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "base/json.h"
#include "core/http_server.h"
#include "core/middleware.h"
#include "http_test_util.h"

namespace velnor::core::http {
namespace {

using velnor::testing::Client;
using velnor::testing::TestCert;

// Runs an HTTPS server on a background thread, with fresh certificates for each test. Three
// separate authorities are used: ca signs the server, mesh_ca signs the client certificate the
// server should accept, and stranger_ca signs one it should refuse. Tests call Start first, then
// connect to addr.
struct TLSFixture : ::testing::Test {
  void SetUp() override {
    dir = velnor::testing::MakeTempDir();
    ca = velnor::testing::MakeCA("test server ca");
    server = velnor::testing::MakeLeaf(ca, "coordinator.test", {"coordinator.test"}, {"127.0.0.1"}, false);
    mesh_ca = velnor::testing::MakeCA("mesh ca");
    node = velnor::testing::MakeLeaf(mesh_ca, "node-1", {}, {}, true);
    stranger_ca = velnor::testing::MakeCA("other ca");
    stranger = velnor::testing::MakeLeaf(stranger_ca, "intruder", {}, {}, true);
    cert_file = velnor::testing::WriteTemp(dir, "server.crt", server.cert_pem);
    key_file = velnor::testing::WriteTemp(dir, "server.key", server.key_pem);
    mesh_ca_file = velnor::testing::WriteTemp(dir, "mesh-ca.crt", mesh_ca.cert_pem);
  }

  // Starts the server and waits up to ten seconds for its address. Port 0 lets the system choose a
  // free port, so the real address is known only once on_listening reports it through the promise.
  // An empty ca_file runs the server without client certificate checks.
  void Start(const std::string& ca_file) {
    std::promise<std::string> bound;
    RunOptions o;
    o.on_listening = [&](const std::string& a) { bound.set_value(a); };
    // Answers with what the server knows about the connection, for example "tls certs=0
    // sni=coordinator.test alpn=http/1.1", so tests can check the server's view from the client
    // side.
    Handler h = WrapHandlerWithSecurityHeaders([this](ResponseWriter& w, Request& r) {
      std::string out = r.tls ? "tls" : "plain";
      out += " certs=" + std::to_string(r.tls ? r.tls->peer_certificates.size() : 0);
      out += " sni=" + (r.tls ? r.tls->server_name : "");
      out += " alpn=" + (r.tls ? r.tls->negotiated_protocol : "");
      w.Write(out);
    });
    result = std::async(std::launch::async, [this, h, o, ca_file] {
      return RunTLS(ctx.ctx, "coordinator", "127.0.0.1:0", h, &log, cert_file, key_file, ca_file, o);
    });
    auto f = bound.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    addr = f.get();
  }
  void TearDown() override {
    ctx.cancel();
    // The future is invalid if a test never called Start or has already collected the result
    // itself, and get() may be called only once.
    if (result.valid()) {
      EXPECT_TRUE(result.get());
    }
  }

  std::optional<velnor::testing::Response> Get(Client& c) {
    if (!c.Send("GET / HTTP/1.1\r\nHost: coordinator.test\r\n\r\n")) return std::nullopt;
    return c.Read();
  }

  std::string dir, cert_file, key_file, mesh_ca_file, addr;
  TestCert ca, server, mesh_ca, node, stranger_ca, stranger;
  MemorySink sink;
  Logger log{"coordinator", &sink};
  CancelableContext ctx = WithCancel(Context::Background());
  // Declared last so that it is destroyed first: the destructor of a std::async future waits for
  // the task, which still uses ctx, log and the file paths.
  std::future<Status> result;
};

TEST_F(TLSFixture, ServesTLS13WithHSTSAndRefusesTLS12) {
  Start("");
  Client c(addr);
  // The connection goes to an IP address, but the certificate is checked against the name given
  // here.
  ASSERT_TRUE(c.StartTLS({.ca_pem = ca.cert_pem, .server_name = "coordinator.test", .alpn = {"http/1.1"}}));
  EXPECT_EQ(c.NegotiatedALPN(), "http/1.1");
  auto r = Get(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tls certs=0 sni=coordinator.test alpn=http/1.1");
  EXPECT_EQ(r->Header("strict-transport-security"), "max-age=63072000; includeSubDomains");

  Client old(addr);
  std::string err;
  // This client offers nothing above TLS 1.2, so the handshake itself has to fail.
  EXPECT_FALSE(old.StartTLS({.ca_pem = ca.cert_pem, .server_name = "coordinator.test", .max_version = TLS1_2_VERSION},
                            &err));

  // Stopping the server and collecting its result before reading the sink makes sure the shutdown
  // lines have been written. TearDown then finds no valid future and skips its own check.
  ctx.cancel();
  EXPECT_TRUE(result.get());
  auto lines = sink.Lines();
  ASSERT_GE(lines.size(), 2u);
  auto first = json::Parse(lines[0]).value().as_object();
  EXPECT_EQ(first["msg"].as_string(), "https_listening");
  EXPECT_EQ(first["mtls"].as_bool(), false);
  EXPECT_NE(lines.back().find("graceful_shutdown_complete"), std::string::npos);
}

TEST_F(TLSFixture, SpeaksHTTP2) {
  Start("");
  std::string ca_file = velnor::testing::WriteTemp(dir, "ca.pem", ca.cert_pem);
  std::string port = addr.substr(addr.rfind(':'));
  auto r = velnor::testing::CurlFetch({.url = "https://127.0.0.1" + port + "/x?y=1", .ca_file = ca_file, .http2 = true});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.http_version, 2);
  EXPECT_EQ(r.status, 200);
  // Compares just the first 11 characters, up to and including the certificate count. The server
  // name is left out because clients send no SNI for an IP address.
  EXPECT_EQ(r.body.substr(0, 11), "tls certs=0");
  EXPECT_NE(r.body.find("alpn=h2"), std::string::npos);
  EXPECT_EQ(r.Header("strict-transport-security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
}

TEST_F(TLSFixture, ClientCertificateIsOptionalButVerified) {
  Start(mesh_ca_file);
  Client anon(addr);
  // Even with a client CA configured, a client that presents no certificate must get through, and
  // the handler then sees a count of 0.
  ASSERT_TRUE(anon.StartTLS({.ca_pem = ca.cert_pem, .server_name = "coordinator.test"}));
  auto r = Get(anon);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 10), "tls certs=");
  EXPECT_EQ(r->body.substr(0, 11), "tls certs=0");

  Client member(addr);
  ASSERT_TRUE(member.StartTLS({.ca_pem = ca.cert_pem, .server_name = "coordinator.test", .client_cert = &node}));
  auto r2 = Get(member);
  ASSERT_TRUE(r2);
  // The client loads only its leaf, so a count of 2 shows that the server reports the chain it
  // verified and not just what was sent.
  EXPECT_EQ(r2->body.substr(0, 11), "tls certs=2");  // leaf and the mesh CA

  // A certificate from another authority is refused; TLS 1.3 reports that
  // after the client's side of the handshake, so look at the first read.
  Client intruder(addr);
  bool handshake = intruder.StartTLS({.ca_pem = ca.cert_pem, .server_name = "coordinator.test", .client_cert = &stranger});
  if (handshake) {
    // An empty result covers both a request that can't be sent and a response that never arrives.
    EXPECT_FALSE(Get(intruder));
  }

  ctx.cancel();
  EXPECT_TRUE(result.get());
  auto first = json::Parse(sink.Lines()[0]).value().as_object();
  EXPECT_EQ(first["mtls"].as_bool(), true);
}

TEST_F(TLSFixture, CAFileErrorsComeBeforeListening) {
  // Runs on the test's own thread, with a context nobody cancels, so the test relies on RunTLS
  // returning an error before it starts to serve.
  Status missing = RunTLS(Context::Background(), "coordinator", "127.0.0.1:0", [](ResponseWriter&, Request&) {}, &log,
                          cert_file, key_file, dir + "/nope.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read ca cert: open " + dir + "/nope.crt: no such file or directory");
  std::string junk = velnor::testing::WriteTemp(dir, "junk.crt", "not a certificate\n");
  Status invalid = RunTLS(Context::Background(), "coordinator", "127.0.0.1:0", [](ResponseWriter&, Request&) {}, &log,
                          cert_file, key_file, junk);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid ca cert");
  // Both CA failures must happen before anything is logged.
  EXPECT_TRUE(sink.Lines().empty());

  // With no CA path given, the missing key file is the error that surfaces.
  Status no_key = RunTLS(Context::Background(), "coordinator", "127.0.0.1:0", [](ResponseWriter&, Request&) {}, &log,
                         cert_file, dir + "/missing.key", "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "open " + dir + "/missing.key: no such file or directory");
  EXPECT_EQ(sink.Lines().size(), 1u);  // the start line comes first
}

}  // namespace
}  // namespace velnor::core::http
