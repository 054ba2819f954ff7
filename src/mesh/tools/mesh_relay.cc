// A stand-in mesh relay for tests: accepts QUIC connections with mesh
// mutual TLS (its certificate must be valid for "VELNOR"), reads one
// FORWARD line per stream, answers "ok\n" and splices the stream to the
// target node's relay port (a mesh_echo_node --relay-listen), or answers
// "target not found" for an unknown target, or --reply TEXT for every
// request. Prints "listening <addr>" once ready; runs until SIGTERM.
//
//   mesh_relay --listen 127.0.0.1:0 --cert relay.pem --key relay.key
//       --ca mesh-ca.pem --target NODE_ID=HOST:PORT [--reply TEXT]
#include <csignal>
#include <cstdio>

#include "mesh/standin_peers.h"
#include "mesh/tools/flags.h"

using namespace velnor;
using namespace velnor::mesh;

int main(int argc, char** argv) {
  try {
    auto f = tools::ParseFlags(argc, argv, ",");
    standin::RelayOptions o;
    o.tls.cert_pem = tools::ReadFileOr(f, "cert");
    o.tls.key_pem = tools::ReadFileOr(f, "key");
    o.tls.client_ca_pem = tools::ReadFileOr(f, "ca");
    o.tls.alpn = {"VELNOR"};
    o.listen = tools::Get(f, "listen", "127.0.0.1:0");
    if (std::string t = tools::Get(f, "target"); !t.empty()) {
      size_t eq = t.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--target wants NODE_ID=HOST:PORT\n");
        return 2;
      }
      o.targets[t.substr(0, eq)] = t.substr(eq + 1);
    }
    if (f.contains("reply")) o.reply = tools::Get(f, "reply");
    auto relay = standin::Relay::Start(o);
    if (!relay) {
      std::fprintf(stderr, "listen: %s\n", relay.error().message().c_str());
      return 1;
    }
    std::printf("listening %s\n", (*relay)->Addr().c_str());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mesh_relay: %s\n", e.what());
    return 1;
  }
}
