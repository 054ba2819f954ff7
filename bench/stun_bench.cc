// STUN Binding answers per second: one responder on 127.0.0.1 logging each
// answer to /dev/null, one sender that keeps at most `window` requests in
// flight (so nothing is lost to full socket buffers).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"
#include "core/stun.h"

namespace {

using velnor::core::stun::Server;

void BM_StunAnswers(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  velnor::core::FdSink sink(null_fd);
  velnor::core::Logger logger("coordinator", &sink);
  auto fd = velnor::core::stun::ListenUDP("127.0.0.1:0");
  if (!fd) {
    state.SkipWithError(fd.error().message().c_str());
    return;
  }
  Server server(*fd, logger);
  server.Start();
  std::string local = server.LocalAddr();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));

  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  uint8_t reply[64];
  uint32_t tx = 0;
  auto send_one = [&] {
    tx++;
    std::memcpy(req + 8, &tx, sizeof(tx));
    [[maybe_unused]] ssize_t n = send(client, req, sizeof(req), 0);
  };
  for (int i = 0; i < window; i++) send_one();
  int64_t lost = 0;
  for (auto _ : state) {
    if (recv(client, reply, sizeof(reply), 0) != static_cast<ssize_t>(velnor::core::stun::kReplyLen)) lost++;
    send_one();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = static_cast<double>(lost);
  // Drain what is still in flight before the server goes away.
  for (int i = 0; i < window; i++) recv(client, reply, sizeof(reply), 0);
  close(client);
  server.Shutdown().IgnoreError("benchmark teardown");
  close(null_fd);
}
BENCHMARK(BM_StunAnswers)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
