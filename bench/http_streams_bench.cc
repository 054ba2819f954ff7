// Holds many idle server-sent-event streams open at once and reports the
// server's resident memory per stream and its thread count.
//
//   build/bench/bench/http_streams_bench [--streams=10000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_client.h"
#include "core/http_server.h"

namespace {

using namespace velnor;
using namespace velnor::core;

long StatusField(const char* key) { return bench::ProcStatus(0, key); }

// The clients live in a child process, so that each side has the whole
// descriptor limit and the parent's figures are the server's alone.
[[noreturn]] void ClientProcess(int port_fd, int report_fd) {
  // The child reads two ints before it does any work: first the port, then the size of the first
  // batch. Both reads block until main has the server listening and writes them, so no client can
  // connect too early.
  int port = 0;
  if (read(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  int want = 0;
  if (read(port_fd, &want, sizeof want) != sizeof want) _exit(1);
  std::vector<int> fds;
  // Each pass opens another batch on top of the streams already held, reports, and then waits for
  // the next size.
  for (;;) {
    for (int i = 0; i < want; ++i) {
      int fd = bench::OpenStream(port, "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n", "data: hello\n\n");
      if (fd < 0) {
        int failed = -1;
        (void)!write(report_fd, &failed, sizeof failed);
        _exit(1);
      }
      // The descriptors are kept and never closed here, so every stream stays open until this
      // process exits.
      fds.push_back(fd);
    }
    // The answer is the running total, not the size of the batch. After 100 and then 10000 it is
    // 10100, which main compares with streams + 100.
    int done = static_cast<int>(fds.size());
    (void)!write(report_fd, &done, sizeof done);
    if (read(port_fd, &want, sizeof want) != sizeof want || want == 0) _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--streams=", 10) == 0) streams = std::atoi(argv[i] + 10);
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The soft limit is raised before the fork, so the child inherits it as well.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < static_cast<rlim_t>(streams) + 1000) {
    std::fprintf(stderr, "descriptor limit %lu is too low for %d streams\n", static_cast<unsigned long>(rl.rlim_max),
                 streams);
    return 1;
  }
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t child = fork();
  // The fork comes before the server and its threads exist, so the child starts from a
  // single-threaded process. ClientProcess does not return, so the child never runs the code
  // below.
  if (child == 0) ClientProcess(to_child[0], from_child[1]);

  std::mutex mu;
  std::vector<std::shared_ptr<http::ResponseStream>> held;
  // Reserving room up front, with space for the 100 warm-up streams, keeps growth of this vector
  // out of the measured memory.
  held.reserve(static_cast<size_t>(streams) + 200);
  http::Server server([&](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    auto s = w.Detach();
    s->Write("data: hello\n\n");
    std::lock_guard lock(mu);
    held.push_back(std::move(s));
  });
  if (!server.Listen("127.0.0.1:0")) return 1;
  std::thread serving([&] { server.Serve().IgnoreError("the benchmark measures the answers"); });
  std::string addr = server.Addr();
  // Port 0 lets the system choose a free port, so the real one is read from the text after the
  // last colon.
  int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);

  auto open_streams = [&](int n) {
    if (write(to_child[1], &n, sizeof n) != sizeof n) return -1;
    int got = -1;
    if (read(from_child[0], &got, sizeof got) != sizeof got) return -1;
    return got;
  };
  // Warm up pools and allocator arenas with a few streams, then measure.
  if (write(to_child[1], &port, sizeof port) != sizeof port || open_streams(100) != 100) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The baseline is taken with 100 streams open, so start-up costs are not charged to the streams
  // added next.
  long rss0 = StatusField("VmRSS:");
  long threads0 = StatusField("Threads:");
  int64_t t0 = MonotonicNanos();
  int total = open_streams(streams);
  double open_ms = (MonotonicNanos() - t0) / 1e6;
  if (total != streams + 100) {
    std::fprintf(stderr, "the clients could not open every stream\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = StatusField("VmRSS:");
  long threads1 = StatusField("Threads:");
  size_t conns = server.ConnectionCount();

  std::printf("idle streams held: %d more after 100 (server connections %zu), opened in %.0f ms\n", streams, conns,
              open_ms);
  std::printf("server resident memory: %ld KiB -> %ld KiB, %.2f KiB per stream (goal < 20 KiB)\n", rss0, rss1,
              static_cast<double>(rss1 - rss0) / streams);
  std::printf("server threads: %ld with 100 streams, %ld with %d more (goal: not growing)\n", threads0, threads1,
              streams);

  t0 = MonotonicNanos();
  // The child still holds its sockets here, so the server has to end the streams itself. Only
  // afterwards does the zero let the child exit.
  Status st = server.Shutdown(Duration::Seconds(30));
  std::printf("shutdown ending every stream: %.0f ms (%s)\n", (MonotonicNanos() - t0) / 1e6,
              st ? "ok" : st.error().message().c_str());
  serving.join();
  int zero = 0;
  (void)!write(to_child[1], &zero, sizeof zero);
  waitpid(child, nullptr, 0);
  return 0;
}
