// Test peers of the QUIC layer: mesh-CA certificates for a node and a
// dialling client, and a node that accepts connections and echoes every
// stream until the peer ends it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/quic.h"
#include "mesh/testing_pki.h"

namespace velnor::mesh::quic::testing {

inline constexpr std::string_view kNodeMeshIP = "100.64.0.7";
inline constexpr std::string_view kClientMeshIP = "100.64.0.2";

struct MeshPki {
  std::shared_ptr<const mesh::testing::TestCA> ca;
  mesh::testing::CertPair node;    // for kNodeMeshIP
  mesh::testing::CertPair client;  // for kClientMeshIP

  static MeshPki Make() {
    MeshPki p;
    p.ca = std::make_shared<mesh::testing::TestCA>();
    p.node = p.ca->Issue("node-1", std::string(kNodeMeshIP));
    p.client = p.ca->Issue("coordinator", std::string(kClientMeshIP));
    return p;
  }

  ServerTlsConfig NodeTls(std::vector<std::string> alpn = {"VELNOR"}) const {
    ServerTlsConfig t;
    t.cert_pem = node.cert_pem;
    t.key_pem = node.key_pem;
    t.client_ca_pem = ca->cert_pem();
    t.alpn = std::move(alpn);
    return t;
  }
  ClientTlsConfig ClientTls(std::string server_name = std::string(kNodeMeshIP)) const {
    ClientTlsConfig t;
    t.cert_pem = client.cert_pem;
    t.key_pem = client.key_pem;
    t.ca_pem = ca->cert_pem();
    t.server_name = std::move(server_name);
    t.alpn = {"VELNOR"};
    return t;
  }
};

// Runs fn for every accepted connection on a thread of its own, until the
// node is destroyed.
class TestNode {
 public:
  using Handler = std::function<void(std::shared_ptr<Connection>)>;

  TestNode(const ServerTlsConfig& tls, Handler handler, const Config& config = {}) {
    auto l = Listener::Listen("127.0.0.1:0", tls, config);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    listener_ = std::move(*l);
    auto cancel = WithCancel(Context());
    ctx_ = cancel.ctx;
    cancel_ = cancel.cancel;
    acceptor_ = std::thread([this, handler] {
      for (;;) {
        auto c = listener_->Accept(ctx_);
        if (!c) return;
        workers_.emplace_back([handler, conn = *c] { handler(conn); });
      }
    });
  }
  ~TestNode() {
    cancel_();
    acceptor_.join();
    listener_.reset();  // ends every connection, so handlers return
    for (auto& w : workers_) w.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  Listener& listener() { return *listener_; }

 private:
  std::unique_ptr<Listener> listener_;
  Context ctx_;
  std::function<void()> cancel_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only until it ends
};

// Echoes one stream until the peer ends its direction, then ends ours.
inline void EchoStream(std::unique_ptr<Stream> s) {
  char buf[16384];
  for (;;) {
    auto n = s->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    if (!s->Write(std::string_view(buf, *n))) return;
  }
  s->Close().IgnoreError("test echo");
}

// Accepts streams and echoes each on a thread until the connection ends.
inline void EchoConnection(std::shared_ptr<Connection> conn) {
  std::vector<std::thread> streams;
  for (;;) {
    auto s = conn->AcceptStream(Context());
    if (!s) break;
    streams.emplace_back([st = std::move(*s)]() mutable { EchoStream(std::move(st)); });
  }
  for (auto& t : streams) t.join();
}

// A context that ends after d; its cancel function is kept until the test
// program exits (tests are short).
inline Context Timeout(Duration d) {
  static std::mutex mu;
  static std::vector<std::function<void()>> cancels;
  auto c = WithTimeout(Context(), d);
  std::lock_guard<std::mutex> l(mu);
  cancels.push_back(c.cancel);
  return c.ctx;
}

inline std::string ReadAll(Stream& s, size_t limit = SIZE_MAX) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    auto n = s.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace velnor::mesh::quic::testing
