// A mesh dial tool for tests: dials a node over QUIC with mesh mutual TLS,
// passes the hybrid handshake as the client, sends a message on a new
// stream, half-closes it, prints everything the node sends back, and
// closes the connection with code 0 and the given reason. Without the
// echo it waits for the node's close and exits 1.
//
// --forward NODE_ID first asks a relay to splice the stream to that node
// (FORWARD line, "ok\n" expected; dial the relay with --server-name VELNOR
// --no-hybrid); --service ID then sends the service-stream header and
// expects status 0x00. A refusal is printed and exits 1.
//
//   mesh_dial --addr 127.0.0.1:4433 --server-name 100.64.0.7 --cert c.pem
//       --key c.key --ca mesh-ca.pem [--message TEXT] [--reason TEXT]
//       [--alpn VELNOR] [--no-hybrid] [--forward NODE_ID] [--service ID]
#include <chrono>
#include <cstdio>
#include <thread>

#include "mesh/hybrid.h"
#include "mesh/hybrid_quic.h"
#include "mesh/quic.h"
#include "mesh/tools/flags.h"
#include "mesh/wire.h"

using namespace velnor;
using namespace velnor::mesh;

int main(int argc, char** argv) {
  try {
    auto f = tools::ParseFlags(argc, argv, ",no-hybrid,");
    quic::ClientTlsConfig tls;
    tls.cert_pem = tools::ReadFileOr(f, "cert");
    tls.key_pem = tools::ReadFileOr(f, "key");
    tls.ca_pem = tools::ReadFileOr(f, "ca");
    tls.server_name = tools::Get(f, "server-name");
    tls.alpn = {tools::Get(f, "alpn", "VELNOR")};
    auto ctx = WithTimeout(Context(), Duration::Seconds(10));
    auto conn = quic::Dial(ctx.ctx, tools::Get(f, "addr"), tls);
    ctx.cancel();
    if (!conn) {
      std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
      return 1;
    }
    if (!f.contains("no-hybrid")) {
      auto session = hybrid::Handshake(Context(), hybrid::WrapConnection(*conn).get(), false);
      if (!session) {
        (*conn)->Close(0, "hybrid handshake failed");
        std::fprintf(stderr, "hybrid handshake: %s\n", session.error().message().c_str());
        return 1;
      }
    }
    auto s = (*conn)->OpenStream(Context());
    if (!s) {
      std::fprintf(stderr, "open stream: %s\n", s.error().message().c_str());
      return 1;
    }
    auto read = [&](char* b, size_t n) { return (*s)->Read(b, n); };
    if (f.contains("forward")) {
      auto w = (*s)->Write(wire::ForwardRequest(tools::Get(f, "forward")));
      auto reply = w ? wire::ReadForwardReply(read) : Result<wire::ForwardReply>(Fail(w.error()));
      if (!reply || !reply->ok) {
        std::fprintf(stderr, "forward: %s\n", reply ? reply->refusal.c_str() : reply.error().message().c_str());
        return 1;
      }
    }
    if (f.contains("service")) {
      char status = 0;
      auto w = (*s)->Write(wire::ServiceHeader(tools::Get(f, "service")));
      auto r = w ? wire::ReadFull(read, &status, 1) : w;
      if (!r || status != 0) {
        std::fprintf(stderr, "service: %s\n",
                     r ? fmt::format("status 0x{:02x}", static_cast<uint8_t>(status)).c_str()
                       : r.error().message().c_str());
        return 1;
      }
    }
    std::string message = tools::Get(f, "message", "hello");
    if (auto w = (*s)->Write(message); !w) {
      std::fprintf(stderr, "write: %s\n", w.error().message().c_str());
      return 1;
    }
    (*s)->Close().IgnoreError("the read below reports a broken stream");
    char buf[65536];
    std::string echoed;
    for (;;) {
      auto n = (*s)->Read(buf, sizeof(buf));
      if (!n) {
        std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
        return 1;
      }
      if (*n == 0) break;
      std::fwrite(buf, 1, *n, stdout);
      echoed.append(buf, *n);
    }
    std::fflush(stdout);
    if (echoed != message) {
      // A node that refused us may still be closing: let its reason arrive.
      for (int i = 0; i < 100 && !(*conn)->Done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      auto err = (*conn)->Err();
      std::fprintf(stderr, "no echo%s%s\n", err ? ": " : "", err ? err->message().c_str() : "");
      return 1;
    }
    (*conn)->Close(0, tools::Get(f, "reason", "transport closing"));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mesh_dial: %s\n", e.what());
    return 1;
  }
}
