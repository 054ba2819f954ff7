// A stand-in mesh node for tests: accepts QUIC connections with mesh mutual
// TLS, runs the server side of the hybrid handshake (closing with "hybrid
// handshake failed" when it fails), then echoes every stream until the peer
// ends it. Prints "listening <addr>" once ready.
//
// With --service, --status or --relay-listen it speaks the service-stream
// header first: it reads the 17 header bytes, answers a status byte (0x00
// for --service ID, 0x01 for any other, or --status N for all), then
// echoes the stream or splices it to --splice HOST:PORT (a loopback sshd).
// --relay-listen ADDR also serves relayed streams on a TCP port, one per
// connection, and prints "relay <addr>".
//
//   mesh_echo_node --listen 127.0.0.1:0 --cert node.pem --key node.key
//       --ca mesh-ca.pem [--alpn VELNOR] [--no-hybrid] [--service ID
//       [--splice HOST:PORT]] [--status N] [--relay-listen ADDR]
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "mesh/hybrid.h"
#include "mesh/hybrid_quic.h"
#include "mesh/quic.h"
#include "mesh/standin_peers.h"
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

int ServeWithHeader(const std::map<std::string, std::string>& f, const quic::ServerTlsConfig& tls) {
  standin::NodeOptions o;
  o.tls = tls;
  o.listen = tools::Get(f, "listen", "127.0.0.1:0");
  o.hybrid = !f.contains("no-hybrid");
  if (f.contains("service")) o.services[tools::Get(f, "service")] = tools::Get(f, "splice");
  if (f.contains("status")) o.status = static_cast<uint8_t>(std::stoi(tools::Get(f, "status"), nullptr, 0));
  o.relay_listen = tools::Get(f, "relay-listen");
  auto node = standin::Node::Start(o);
  if (!node) {
    std::fprintf(stderr, "listen: %s\n", node.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*node)->Addr().c_str());
  if (!o.relay_listen.empty()) std::printf("relay %s\n", (*node)->RelayAddr().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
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
    if (f.contains("service") || f.contains("status") || f.contains("relay-listen")) return ServeWithHeader(f, tls);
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
