// The peer stream under load: many open "/v1/peers/stream" streams while
// the nodes heartbeat. Reports, over interleaved rounds, the time from one
// store change to its arrival on the last stream beside a bare fan-out of
// the same bytes (one thread writing them to every socket), encodings per
// change, resident memory per idle stream and the server's threads before
// and after the streams opened.
//
//   build/bench/bench/peers_stream_bench [--streams=2000] [--nodes=1000]
//       [--heartbeats=33] [--rounds=5]
//
// --heartbeats is the recorded heartbeats per second across all nodes
// (1,000 nodes every 30 seconds is 33). The streams' clients live in a
// child process, so the figures are the server's alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/node_store.h"
#include "core/http_server.h"
#include "nodes/peers.h"
#include "store/hybrid_store.h"
#include "store/parts/nodes_ops.h"

namespace {

using namespace velnor;
using namespace velnor::core;

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Child commands over the pipe: open n streams; watch for a marker; quit.
enum Cmd : int { kOpen = 1, kWatch = 2, kQuit = 3 };

// The clients read every stream all the time, as live consoles do; a
// watch reports the monotonic time at which the last stream showed its
// marker. Only a tail of each stream is kept.
[[noreturn]] void ClientProcess(int cmd_fd, int report_fd) {
  int port = 0;
  if (read(cmd_fd, &port, sizeof port) != sizeof port) _exit(1);
  std::vector<int> fds;
  std::vector<std::string> tail;
  std::vector<bool> seen;
  std::string marker;
  size_t left = 0;
  int64_t last = 0;
  int ep = epoll_create1(0);
  epoll_event cev{};
  cev.events = EPOLLIN;
  cev.data.u32 = UINT32_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, cmd_fd, &cev);
  std::vector<epoll_event> evs(1024);
  static char buf[1 << 16];
  for (;;) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
    for (int i = 0; i < n; i++) {
      uint32_t idx = evs[i].data.u32;
      if (idx == UINT32_MAX) {
        int cmd = 0, arg = 0;
        if (read(cmd_fd, &cmd, sizeof cmd) != sizeof cmd || cmd == kQuit) _exit(0);
        if (read(cmd_fd, &arg, sizeof arg) != sizeof arg) _exit(1);
        if (cmd == kOpen) {
          int opened = 0;
          for (int k = 0; k < arg; k++) {
            int fd = Connect(port);
            const char req[] = "GET /v1/peers/stream HTTP/1.1\r\nHost: bench\r\n\r\n";
            if (fd < 0 || write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) break;  // the first frame is on its way
            (void)!fcntl(fd, F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLET;
            ev.data.u32 = static_cast<uint32_t>(fds.size());
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            fds.push_back(fd);
            tail.emplace_back();
            seen.push_back(false);
            opened++;
          }
          (void)!write(report_fd, &opened, sizeof opened);
        } else if (cmd == kWatch) {
          marker = "\"bench-mark-" + std::to_string(arg) + "\"";
          std::fill(seen.begin(), seen.end(), false);
          for (auto& t : tail) t.clear();
          left = fds.size();
          last = 0;
        }
        continue;
      }
      for (;;) {
        ssize_t got = read(fds[idx], buf, sizeof buf);
        if (got <= 0) break;
        if (marker.empty() || seen[idx]) continue;
        std::string& t = tail[idx];
        t.append(buf, static_cast<size_t>(got));
        if (t.find(marker) != std::string::npos) {
          seen[idx] = true;
          t.clear();
          last = MonotonicNanos();
          if (--left == 0) {
            marker.clear();
            (void)!write(report_fd, &last, sizeof last);
          }
        } else if (t.size() > marker.size()) {
          t.erase(0, t.size() - marker.size());
        }
      }
    }
  }
}

struct Stat {
  double min = 0, median = 0, max = 0;
};
Stat Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 2000, nodes = 1000, heartbeats = 33, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--streams=", 10) == 0) streams = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--nodes=", 8) == 0) nodes = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--heartbeats=", 13) == 0) heartbeats = std::atoi(argv[i] + 13);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  char dir_template[] = "/tmp/peers-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = std::string(dir_template) + "/side.db";
  cfg.persistence.save_interval = Duration::Seconds(3600);  // keep snapshot saves out of the figures
  auto made = store::NewHybridStore(cfg);
  if (!made) {
    std::fprintf(stderr, "store: %s\n", made.error().message().c_str());
    return 1;
  }
  auto st = *made;
  std::vector<std::string> ids;
  for (int i = 0; i < nodes; i++) {
    auto n = store::EnrollWithKind(*st, "node" + std::to_string(i), "key-" + std::to_string(i), "linux", "server",
                                   "peer");
    if (!n) {
      std::fprintf(stderr, "enrol: %s\n", n.error().message().c_str());
      return 1;
    }
    ids.push_back(n->id);
  }

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t child = fork();
  if (child == 0) ClientProcess(to_child[0], from_child[1]);

  auto node_store = std::make_shared<api::NodeStore>(st);
  auto feed = std::make_shared<nodes::PeerFeed>(node_store, &SystemClock());
  auto stop = std::make_shared<StopSignal>();
  http::Server server(nodes::StreamHandler(feed, {}, stop));
  if (!server.Listen("127.0.0.1:0")) return 1;
  std::thread serving([&] { server.Serve().IgnoreError("the benchmark measures the streams"); });
  std::string addr = server.Addr();
  int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
  auto send_cmd = [&](int cmd, int arg) {
    (void)!write(to_child[1], &cmd, sizeof cmd);
    (void)!write(to_child[1], &arg, sizeof arg);
  };
  (void)!write(to_child[1], &port, sizeof port);

  // Warm-up streams, then the figures before and after opening the rest.
  send_cmd(kOpen, 20);
  int got = 0;
  if (read(from_child[0], &got, sizeof got) != sizeof got || got != 20) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = StatusField("VmRSS:"), threads0 = StatusField("Threads:");
  int64_t t0 = MonotonicNanos();
  send_cmd(kOpen, streams);
  if (read(from_child[0], &got, sizeof got) != sizeof got || got != streams) {
    std::fprintf(stderr, "opened %d of %d streams\n", got, streams);
    return 1;
  }
  double open_ms = (MonotonicNanos() - t0) / 1e6;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = StatusField("VmRSS:"), threads1 = StatusField("Threads:");
  auto first_frame = feed->Frame(nodes::PeerView{});
  if (!first_frame) return 1;
  std::string first = **first_frame;
  int total = streams + 20;

  // The nodes heartbeat in the background for the rest of the run.
  std::atomic<bool> beating{true};
  std::atomic<int64_t> beats{0};
  std::thread beater([&] {
    size_t i = 0;
    int64_t period = heartbeats > 0 ? 1000000000LL / heartbeats : 0;
    int64_t next = MonotonicNanos();
    while (beating.load() && heartbeats > 0) {
      types::HeartbeatReport r;
      r.node_id = ids[i++ % ids.size()];
      r.endpoints = {"198.51.100.1:51820"};
      (void)store::UpdateHeartbeat(*st, r);
      beats.fetch_add(1);
      next += period;
      int64_t wait = next - MonotonicNanos();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
  });

  std::vector<double> ours, bare, ratio, per_change;
  for (int round = 0; round < rounds; round++) {
    // One marked change through the store, as the rename route makes it.
    uint64_t enc0 = feed->encodings(), ch0 = node_store->ChangeCount();
    std::string mark = "bench-mark-" + std::to_string(round);
    send_cmd(kWatch, round);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t start = MonotonicNanos();
    (void)store::UpdateNodeMetadata(*st, ids[0], mark, "node0");
    int64_t last = 0;
    if (read(from_child[0], &last, sizeof last) != sizeof last || last == 0) {
      std::fprintf(stderr, "round %d: not every stream saw the change\n", round);
      return 1;
    }
    double ms = (last - start) / 1e6;
    uint64_t encs = feed->encodings() - enc0, changes = node_store->ChangeCount() - ch0;
    ours.push_back(ms);
    per_change.push_back(changes ? static_cast<double>(encs) / static_cast<double>(changes) : 0);

    // The reference: the same number of bytes, one thread writing them to
    // every socket of a plain fan-out, with its own client connections.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(lfd, 4096);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    int bport = ntohs(sa.sin_port);
    int ref = std::min(total, 2000);  // the reference's clients stay within the descriptor budget
    std::vector<int> cfds, sfds;
    for (int i = 0; i < ref; i++) {
      cfds.push_back(Connect(bport));
      sfds.push_back(accept(lfd, nullptr, nullptr));
    }
    std::string frame = "data: " + mark + first.substr(6);
    std::thread reader([&] {
      std::vector<char> buf(1 << 16);
      for (int fd : cfds) {
        size_t want = frame.size();
        while (want > 0) {
          ssize_t n = read(fd, buf.data(), std::min(buf.size(), want));
          if (n <= 0) break;
          want -= static_cast<size_t>(n);
        }
      }
    });
    int64_t b0 = MonotonicNanos();
    for (int fd : sfds) {
      size_t off = 0;
      while (off < frame.size()) {
        ssize_t n = write(fd, frame.data() + off, frame.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    reader.join();
    // Scaled to the same number of streams as ours.
    double bms = (MonotonicNanos() - b0) / 1e6 * static_cast<double>(total) / ref;
    for (int fd : cfds) close(fd);
    for (int fd : sfds) close(fd);
    close(lfd);
    bare.push_back(bms);
    ratio.push_back(ms / bms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  beating.store(false);
  beater.join();

  Stat o = Summary(ours), b = Summary(bare), r = Summary(ratio), e = Summary(per_change);
  std::printf("peer stream: %d streams, %d nodes, %d heartbeats/s (%lld recorded), frame %zu bytes, %d rounds\n",
              total, nodes, heartbeats, static_cast<long long>(beats.load()), first.size(), rounds);
  std::printf("change to last stream: min %.1f / median %.1f / max %.1f ms (goal <= 1000 ms)\n", o.min, o.median,
              o.max);
  std::printf("bare fan-out of the same bytes: min %.1f / median %.1f / max %.1f ms\n", b.min, b.median, b.max);
  std::printf("ratio ours / bare: min %.2f / median %.2f / max %.2f\n", r.min, r.median, r.max);
  std::printf("encodings per change: min %.2f / median %.2f / max %.2f (goal <= 1)\n", e.min, e.median, e.max);
  std::printf("resident memory: %ld KiB -> %ld KiB for %d streams, %.2f KiB per stream (goal <= 20 KiB); opened in "
              "%.0f ms\n",
              rss0, rss1, streams, static_cast<double>(rss1 - rss0) / streams, open_ms);
  std::printf("threads: %ld with 20 streams, %ld with %d (goal: not growing)\n", threads0, threads1, total);

  stop->Fire();
  server.Shutdown(Duration::Seconds(30)).IgnoreError("end of the benchmark");
  serving.join();
  send_cmd(kQuit, 0);
  waitpid(child, nullptr, 0);
  st->Close().IgnoreError("end of the benchmark");
  std::string rm = std::string("rm -rf ") + dir_template;
  (void)!std::system(rm.c_str());
  return 0;
}
