// A stand-in mesh node for tests: accepts QUIC connections with mesh mutual
// TLS, runs the server side of the hybrid handshake (closing with "hybrid
// handshake failed" when it fails), then echoes every stream until the peer
// ends it. Prints "listening <addr>" once ready.
//
//   mesh_echo_node --listen 127.0.0.1:0 --cert node.pem --key node.key
//       --ca mesh-ca.pem [--alpn VELNOR] [--no-hybrid]
#include <cstdio>
#include <thread>
#include <vector>

#include "mesh/hybrid.h"
#include "mesh/hybrid_quic.h"
#include "mesh/quic.h"
#include "mesh/tools/flags.h"

using namespace velnor;
using namespace velnor::mesh;

namespace {

void Echo(std::unique_ptr<quic::Stream> s) {
  char buf[65536];
  for (;;) {
    auto n = s->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    if (!s->Write(std::string_view(buf, *n))) return;
  }
  s->Close().IgnoreError("the peer may be gone");
}

void Serve(std::shared_ptr<quic::Connection> c, bool hybrid_gate) {
  if (hybrid_gate) {
    auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(c).get(), true);
    if (!session) {
      std::fprintf(stderr, "hybrid handshake: %s\n", session.error().message().c_str());
      c->Close(0, "hybrid handshake failed");
      return;
    }
  }
  std::vector<std::thread> streams;
  for (;;) {
    auto s = c->AcceptStream(Context());
    if (!s) break;
    streams.emplace_back(Echo, std::move(*s));
  }
  for (auto& t : streams) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto f = tools::ParseFlags(argc, argv, ",no-hybrid,");
    quic::ServerTlsConfig tls;
    tls.cert_pem = tools::ReadFileOr(f, "cert");
    tls.key_pem = tools::ReadFileOr(f, "key");
    tls.client_ca_pem = tools::ReadFileOr(f, "ca");
    tls.alpn = {tools::Get(f, "alpn", "VELNOR")};
    auto l = quic::Listener::Listen(tools::Get(f, "listen", "127.0.0.1:0"), tls);
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
      return 1;
    }
    std::printf("listening %s\n", (*l)->Addr().c_str());
    std::fflush(stdout);
    bool gate = !f.contains("no-hybrid");
    for (;;) {
      auto c = (*l)->Accept(Context());
      if (!c) return 1;
      std::thread(Serve, *c, gate).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mesh_echo_node: %s\n", e.what());
    return 1;
  }
}
