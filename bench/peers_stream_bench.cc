// The peer stream of the real coordinator binary under load (PostgreSQL
// mode): many open "/v1/peers/stream" streams while the enrolled nodes
// heartbeat through "/v1/heartbeat". Reports, over interleaved rounds, the
// time from one rename ("PATCH /v1/nodes/<id>") to its arrival on the last
// stream beside a bare fan-out of the same bytes (as many threads writing
// them to plain loopback sockets as the coordinator has I/O threads), the
// frames and distinct lists sent per change, the CPU of both sides, and the
// coordinator's resident memory per stream and its threads before and
// after the streams opened and after the rounds.
//
// Usage (under scripts/pg-test-server, see bench/peers-bench):
//   peers_stream_bench [--streams=500] [--nodes=1000] [--heartbeats=33] [--rounds=5] [--client-threads=4]
//                      [--cycles=N] [--settle=35] [--env=NAME=VALUE ...]
//
// --heartbeats is heartbeats per second across all nodes (1,000 nodes every
// 30 seconds is 33). The streams' clients live in a child process, so the
// coordinator's figures are its own.
//
// --cycles=N measures instead whether bursts of streams leave memory
// behind: N times, --streams streams are opened, fed three changes (each
// seen on every stream) and closed; the coordinator's resident size is
// taken a second after each close, and the last one is reported as a
// multiple of the one after the third cycle (goal: at most 1.2). It is
// taken once more after --settle quiet seconds, once the idle workers
// have retired.
//
// --env adds an entry to the coordinator's environment (MALLOC_ARENA_MAX=2,
// say, to compare allocator settings).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "bench_coordinator.h"
#include "stream_client.h"

namespace {

using namespace velnor;

// The coordinator's I/O threads on this machine (its default: up to 4).
const int kServerIOThreads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
using bench::Client;
using bench::Field;
using bench::kAdmin;

// Child commands over the pipe: open n streams; watch for a marker; count
// frames from now; report the counts; quit; close every open stream.
enum Cmd : int { kOpen = 1, kWatch = 2, kCount = 3, kReport = 4, kQuit = 5, kClose = 6 };

// One stream of the clients' process.
struct Peer {
  int fd = -1;
  int gen = -1;  // the watch it last showed the marker for
  bool sampled = false;
  uint32_t window = 0;  // the last four bytes seen, for frame ends
  uint64_t hash = 0;    // of the sampled stream's current frame so far
  // The chunked body of the others: skipped by its sizes, not scanned.
  enum : uint8_t { kSync, kSize, kData, kCRLF } chunk = kSync;
  size_t size = 0;  // of the chunk being read
  size_t tail_len = 0;
  char tail[64];
};

// The clients read every stream all the time, as live consoles do, on
// several threads (one epoll each) so that reading is not what sets the
// pace. A watch reports the monotonic time at which the last stream showed
// its marker. Frames are counted on every stream; on one stream in 50 their
// bytes are hashed, so that the distinct lists sent are known.
struct Clients {
  static constexpr size_t kMax = 1 << 16;
  static constexpr int kSampleEvery = 50;
  int port = 0;
  int report_fd = -1;
  std::string request;
  std::vector<Peer> peers = std::vector<Peer>(kMax);
  std::atomic<size_t> open{0};
  size_t first = 0;  // streams [first, open) are open; the ones before were closed
  std::vector<int> eps;
  std::atomic<int> gen{-1};
  std::atomic<int64_t> left{0};
  std::atomic<bool> counting{false};
  std::atomic<uint64_t> frames{0};
  std::mutex hashes_mu;
  std::unordered_set<uint64_t> hashes;

  // A frame of a sampled stream ended.
  void FrameDone(uint64_t h) {
    std::lock_guard lock(hashes_mu);
    hashes.insert(h);
  }

  void Read(Peer& p, int watch, const std::string& marker, char* buf, size_t cap) {
    for (;;) {
      ssize_t got = read(p.fd, buf, cap);
      if (got <= 0) return;
      size_t n = static_cast<size_t>(got);
      bool count = counting.load(std::memory_order_relaxed);
      uint64_t ends = 0;
      if (p.sampled) {
        // Byte by byte: frame ends ("\n\n" and the chunk's "\r\n") and FNV-1a.
        uint32_t w = p.window;
        uint64_t h = p.hash;
        for (size_t i = 0; i < n; i++) {
          unsigned char c = static_cast<unsigned char>(buf[i]);
          w = (w << 8) | c;
          h = (h ^ c) * 1099511628211ULL;
          if (w == 0x0a0a0d0aU) {
            ends++;
            if (count) FrameDone(h);
            h = 14695981039346656037ULL;
          }
        }
        p.window = w;
        p.hash = h;
      } else {
        // Frame ends by the chunk framing (one frame a chunk), so the bytes
        // need no scan of their own; the first frame, read in part when the
        // stream opened, is found by its end.
        uint32_t w = p.window;
        for (size_t i = 0; i < n;) {
          switch (p.chunk) {
            case Peer::kSync:
              w = (w << 8) | static_cast<unsigned char>(buf[i++]);
              if (w == 0x0a0a0d0aU) {
                p.chunk = Peer::kSize;
                p.size = 0;
              }
              break;
            case Peer::kSize: {
              char c = buf[i++];
              if (c == '\n') {
                p.chunk = p.size > 0 ? Peer::kData : Peer::kSync;
              } else if (c >= '0' && c <= '9') {
                p.size = p.size * 16 + static_cast<size_t>(c - '0');
              } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
                p.size = p.size * 16 + static_cast<size_t>((c | 0x20) - 'a' + 10);
              }
              break;
            }
            case Peer::kData: {
              size_t take = std::min(p.size, n - i);
              i += take;
              p.size -= take;
              if (p.size == 0) {
                ends++;
                p.chunk = Peer::kCRLF;
                p.size = 2;
              }
              break;
            }
            case Peer::kCRLF:
              i++;
              if (--p.size == 0) p.chunk = Peer::kSize;
              break;
          }
        }
        p.window = w;
      }
      if (count) frames.fetch_add(ends, std::memory_order_relaxed);
      if (watch >= 0 && p.gen != watch) {
        // The marker may cross a read boundary: search the kept tail with
        // the head of this read, then this read.
        size_t m = marker.size();
        bool found = false;
        if (p.tail_len > 0) {
          std::string joined(p.tail, p.tail_len);
          joined.append(buf, std::min(n, m));
          found = joined.find(marker) != std::string::npos;
        }
        if (!found) found = memmem(buf, n, marker.data(), m) != nullptr;
        if (found) {
          p.gen = watch;
          if (left.fetch_sub(1) == 1) {
            int64_t last = MonotonicNanos();
            (void)!write(report_fd, &last, sizeof last);
          }
        }
      }
      size_t keep = std::min(n, sizeof p.tail);
      if (keep == sizeof p.tail || p.tail_len + keep > sizeof p.tail) {
        size_t old = std::min(p.tail_len, sizeof p.tail - keep);
        std::memmove(p.tail, p.tail + p.tail_len - old, old);
        p.tail_len = old;
      }
      std::memcpy(p.tail + p.tail_len, buf + n - keep, keep);
      p.tail_len += keep;
    }
  }

  void Loop(int ep) {
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(1 << 16);
    int watch = -1;
    std::string marker;
    for (;;) {
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
      int g = gen.load();
      if (g != watch) {
        watch = g;
        marker = "\"bench-mark-" + std::to_string(g) + "\"";
      }
      for (int i = 0; i < n; i++) Read(peers[evs[i].data.u32], watch, marker, buf.data(), buf.size());
    }
  }

  // Opens n more streams on as many threads as there are epolls. The
  // number opened.
  int OpenMore(int n) {
    size_t base = open.load();
    if (base + static_cast<size_t>(n) > kMax) return 0;
    std::atomic<int> opened{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> ts;
    int t = static_cast<int>(eps.size());
    for (int k = 0; k < t; k++) {
      ts.emplace_back([&, k] {
        for (int i = k; i < n && !failed.load(); i += t) {
          size_t idx = base + static_cast<size_t>(i);
          int fd = bench::OpenStream(port, request, "data: ", 5000);
          if (fd < 0) {
            failed.store(true);
            return;
          }
          (void)!fcntl(fd, F_SETFL, O_NONBLOCK);
          Peer& p = peers[idx];
          p.fd = fd;
          p.sampled = idx % kSampleEvery == 0;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLET;
          ev.data.u32 = static_cast<uint32_t>(idx);
          epoll_ctl(eps[idx % eps.size()], EPOLL_CTL_ADD, fd, &ev);
          opened.fetch_add(1);
        }
      });
    }
    for (auto& th : ts) th.join();
    if (failed.load()) return opened.load();
    open.store(base + static_cast<size_t>(n));
    return n;
  }

  // Closes every open stream; later ones take new slots. The number closed.
  int CloseAll() {
    size_t end = open.load();
    for (size_t i = first; i < end; i++) {
      epoll_ctl(eps[i % eps.size()], EPOLL_CTL_DEL, peers[i].fd, nullptr);
      close(peers[i].fd);
      peers[i].fd = -1;
    }
    int n = static_cast<int>(end - first);
    first = end;
    return n;
  }
};

[[noreturn]] void ClientProcess(int cmd_fd, int report_fd, int threads) {
  static Clients c;
  c.report_fd = report_fd;
  if (read(cmd_fd, &c.port, sizeof c.port) != sizeof c.port) _exit(1);
  c.request = fmt::format("GET /v1/peers/stream HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n", kAdmin);
  for (int i = 0; i < threads; i++) {
    c.eps.push_back(epoll_create1(0));
    std::thread([ep = c.eps.back()] { c.Loop(ep); }).detach();
  }
  for (;;) {
    int cmd = 0, arg = 0;
    if (read(cmd_fd, &cmd, sizeof cmd) != sizeof cmd || cmd == kQuit) _exit(0);
    if (read(cmd_fd, &arg, sizeof arg) != sizeof arg) _exit(1);
    if (cmd == kOpen) {
      int opened = c.OpenMore(arg);
      (void)!write(report_fd, &opened, sizeof opened);
    } else if (cmd == kClose) {
      int closed = c.CloseAll();
      (void)!write(report_fd, &closed, sizeof closed);
    } else if (cmd == kWatch) {
      c.left.store(static_cast<int64_t>(c.open.load() - c.first));
      c.gen.store(arg);
      // Threads asleep in epoll_wait see the new watch at their next event.
    } else if (cmd == kCount) {
      c.counting.store(arg != 0);
    } else if (cmd == kReport) {
      uint64_t out[2] = {c.frames.load(), 0};
      {
        std::lock_guard lock(c.hashes_mu);
        out[1] = c.hashes.size();
      }
      (void)!write(report_fd, out, sizeof out);
    }
  }
}

// The reference: n plain loopback connections, `threads` threads writing
// frame to their share of them (as the server's I/O threads do) while as
// many read them all. Milliseconds until the last byte was read.
double BareFanOut(const std::string& frame, int n, int threads) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(lfd, 4096);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  std::vector<int> cfds, sfds;
  for (int i = 0; i < n; i++) {
    cfds.push_back(bench::ConnectLoopback(port));
    sfds.push_back(accept(lfd, nullptr, nullptr));
  }
  std::vector<std::thread> readers, writers;
  int64_t t0 = MonotonicNanos();
  for (int t = 0; t < threads; t++) {
    readers.emplace_back([&, t] {
      std::vector<char> buf(1 << 16);
      for (int i = t; i < n; i += threads) {
        size_t want = frame.size();
        while (want > 0) {
          ssize_t got = read(cfds[i], buf.data(), std::min(buf.size(), want));
          if (got <= 0) break;
          want -= static_cast<size_t>(got);
        }
      }
    });
    writers.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) {
        size_t off = 0;
        while (off < frame.size()) {
          ssize_t got = write(sfds[i], frame.data() + off, frame.size() - off);
          if (got <= 0) break;
          off += static_cast<size_t>(got);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  for (auto& r : readers) r.join();
  double ms = (MonotonicNanos() - t0) / 1e6;
  for (int fd : cfds) close(fd);
  for (int fd : sfds) close(fd);
  close(lfd);
  return ms;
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
  int streams = 500, nodes = 1000, heartbeats = 33, rounds = 5, client_threads = 4, cycles = 0, settle = 35;
  std::vector<std::string> env;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--client-threads=", 17) == 0) client_threads = std::max(1, std::atoi(argv[i] + 17));
    if (std::strncmp(argv[i], "--streams=", 10) == 0) streams = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--nodes=", 8) == 0) nodes = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--heartbeats=", 13) == 0) heartbeats = std::atoi(argv[i] + 13);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--cycles=", 9) == 0) cycles = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--settle=", 9) == 0) settle = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--env=", 6) == 0) env.emplace_back(argv[i] + 6);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr || *pg == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run bench/peers-bench)\n");
    return 2;
  }
  // The coordinator inherits the raised limit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The clients' process first, before this one has threads.
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t clients = fork();
  if (clients == 0) ClientProcess(to_child[0], from_child[1], client_threads);
  auto send_cmd = [&](int cmd, int arg) {
    (void)!write(to_child[1], &cmd, sizeof cmd);
    (void)!write(to_child[1], &arg, sizeof arg);
  };

  curl_global_init(CURL_GLOBAL_ALL);
  bench::BenchCoordinator coordinator;
  coordinator.env = env;
  // The streams, the set-up and the references' spare room.
  if (!coordinator.Start(pg, "velnor_peers_bench", {"--max-connections", std::to_string(2 * streams + 1000)})) {
    return 1;
  }
  const std::string& base = coordinator.base();
  const pid_t server = coordinator.pid();
  const int port = coordinator.port();
  auto finish = [&](int code) {
    send_cmd(kQuit, 0);
    waitpid(clients, nullptr, 0);
    coordinator.Stop();
    curl_global_cleanup();
    return code;
  };

  Client setup;
  std::string out;
  int64_t e0 = MonotonicNanos();
  auto enrolled = coordinator.Enroll(
      setup, nodes,
      [](int i, const std::string& key) {
        return fmt::format(R"({{"name":"node{}","e2e_public_key":"pk-{}","auth_key":"{}"}})", i, i, key);
      },
      &out);  // id, node token
  if (static_cast<int>(enrolled.size()) != nodes) {
    std::fprintf(stderr, "enrolled %zu of %d nodes: %s\n", enrolled.size(), nodes, out.c_str());
    return finish(1);
  }
  double enrol_s = (MonotonicNanos() - e0) / 1e9;
  std::fprintf(stderr, "enrolled %d nodes in %.1f s\n", nodes, enrol_s);
  // Every node heartbeats once, so the list carries endpoints and times.
  // A distinct endpoint per node: shared ones would mark every pair as an
  // address conflict.
  auto heartbeat = [](const std::string& id, size_t i) {
    return fmt::format(R"({{"id":"{}","e2e_public_key":"pk-{}","endpoints":["10.{}.{}.{}:51820"]}})", id, i,
                       i / 62500 % 250, i / 250 % 250, i % 250 + 1);
  };
  for (size_t i = 0; i < enrolled.size(); i++) {
    const auto& [id, token] = enrolled[i];
    std::string body = heartbeat(id, i);
    setup.Do("POST", base + "/v1/heartbeat", token, &body, &out);
  }
  if (setup.Do("GET", base + "/v1/peers", kAdmin, nullptr, &out) != 200) return finish(1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::string first = "data: " + out + "\n\n";

  std::fprintf(stderr, "heartbeats sent, list %zu bytes\n", out.size());
  (void)!write(to_child[1], &port, sizeof port);
  // Warm-up streams, then the figures before and after opening the rest.
  send_cmd(kOpen, 20);
  int got = 0;
  if (read(from_child[0], &got, sizeof got) != sizeof got || got != 20) return finish(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = bench::ProcStatus(server, "VmRSS:"), threads0 = bench::ProcStatus(server, "Threads:");
  int64_t t0 = MonotonicNanos();
  send_cmd(kOpen, cycles > 0 ? 0 : streams);
  if (read(from_child[0], &got, sizeof got) != sizeof got || got != (cycles > 0 ? 0 : streams)) {
    std::fprintf(stderr, "opened %d of %d streams\n", got, streams);
    return finish(1);
  }
  double open_ms = (MonotonicNanos() - t0) / 1e6;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = bench::ProcStatus(server, "VmRSS:"), threads1 = bench::ProcStatus(server, "Threads:");
  int total = streams + 20;

  // The nodes heartbeat in the background for the rest of the run, from
  // several senders so that one slow answer does not hold the rest back.
  constexpr int kBeaters = 4;
  std::atomic<bool> beating{true};
  std::atomic<int64_t> beats{0}, failed{0};
  std::vector<std::thread> beaters;
  for (int b = 0; b < kBeaters && heartbeats > 0; b++) {
    beaters.emplace_back([&, b] {
      Client c;
      std::string resp;
      size_t i = static_cast<size_t>(b);
      int64_t period = 1000000000LL * kBeaters / heartbeats;
      int64_t next = MonotonicNanos() + period * b / kBeaters;
      while (beating.load()) {
        int64_t wait = next - MonotonicNanos();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        next += period;
        size_t k = i % enrolled.size();
        i += kBeaters;
        const auto& [id, token] = enrolled[k];
        std::string body = heartbeat(id, k);
        if (c.Do("POST", base + "/v1/heartbeat", token, &body, &resp) == 200) beats.fetch_add(1);
        else failed.fetch_add(1);
      }
    });
  }
  auto stop_beating = [&] {
    beating.store(false);
    for (auto& t : beaters) t.join();
    beaters.clear();
  };

  if (cycles > 0) {
    // Bursts of streams: what each leaves resident once it is gone.
    std::vector<long> rss;
    int mark = 0;
    for (int cycle = 1; cycle <= cycles; cycle++) {
      send_cmd(kOpen, streams);
      if (read(from_child[0], &got, sizeof got) != sizeof got || got != streams) {
        std::fprintf(stderr, "cycle %d: opened %d of %d streams\n", cycle, got, streams);
        stop_beating();
        return finish(1);
      }
      long open_rss = bench::ProcStatus(server, "VmRSS:");
      for (int change = 0; change < 3; change++, mark++) {
        send_cmd(kWatch, mark);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string body = R"({"name":"bench-mark-)" + std::to_string(mark) + R"(","dns_name":"node0"})";
        int64_t last = 0;
        if (setup.Do("PATCH", base + "/v1/nodes/" + enrolled[0].first, kAdmin, &body, &out) != 200 ||
            read(from_child[0], &last, sizeof last) != sizeof last || last == 0) {
          std::fprintf(stderr, "cycle %d: change %d did not reach every stream\n", cycle, change);
          stop_beating();
          return finish(1);
        }
      }
      send_cmd(kClose, 0);
      if (read(from_child[0], &got, sizeof got) != sizeof got) return finish(1);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss.push_back(bench::ProcStatus(server, "VmRSS:"));
      std::printf("cycle %2d: %d streams; resident %ld KiB open, %ld KiB a second after closing; %ld threads\n",
                  cycle, got, open_rss, rss.back(), bench::ProcStatus(server, "Threads:"));
    }
    stop_beating();
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    long settled = bench::ProcStatus(server, "VmRSS:"), settled_threads = bench::ProcStatus(server, "Threads:");
    double load[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
      std::fclose(f);
    }
    std::printf("stream bursts (coordinator binary, PostgreSQL): %d cycles of %d streams, 3 changes each, %d nodes, "
                "%d heartbeats/s, load %.1f %.1f %.1f\n",
                cycles, streams, nodes, heartbeats, load[0], load[1], load[2]);
    if (rss.size() >= 3) {
      std::printf("resident after the last cycle / after the third: %ld / %ld KiB = %.2f (goal <= 1.2); "
                  "before the first %ld KiB\n",
                  rss.back(), rss[2], static_cast<double>(rss.back()) / static_cast<double>(rss[2]), rss0);
    }
    std::printf("resident %d s after the last cycle: %ld KiB, %ld threads\n", settle, settled, settled_threads);
    return finish(0);
  }

  std::vector<double> ours, bare, ratio;
  // The reference's sockets stay within this process's descriptor budget.
  const int ref = std::min<int>(total, static_cast<int>(rl.rlim_cur / 2) - 500);
  send_cmd(kCount, 1);
  int64_t run0 = MonotonicNanos();
  double server_cpu0 = bench::ProcCPUSeconds(server), client_cpu0 = bench::ProcCPUSeconds(clients);
  int64_t beats0 = beats.load();
  double ours_s = 0;
  double server_cpu_ours = 0, client_cpu_ours = 0;
  for (int round = 0; round < rounds; round++) {
    // One marked change, as an operator's rename makes it.
    std::string mark = "bench-mark-" + std::to_string(round);
    send_cmd(kWatch, round);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string body = R"({"name":")" + mark + R"(","dns_name":"node0"})";
    double scpu = bench::ProcCPUSeconds(server), ccpu = bench::ProcCPUSeconds(clients);
    int64_t start = MonotonicNanos();
    if (setup.Do("PATCH", base + "/v1/nodes/" + enrolled[0].first, kAdmin, &body, &out) != 200) {
      std::fprintf(stderr, "round %d: rename failed: %s\n", round, out.c_str());
      stop_beating();
      return finish(1);
    }
    int64_t last = 0;
    if (read(from_child[0], &last, sizeof last) != sizeof last || last == 0) {
      std::fprintf(stderr, "round %d: not every stream saw the change\n", round);
      stop_beating();
      return finish(1);
    }
    double ms = (last - start) / 1e6;
    ours_s += ms / 1e3;
    server_cpu_ours += bench::ProcCPUSeconds(server) - scpu;
    client_cpu_ours += bench::ProcCPUSeconds(clients) - ccpu;
    // Scaled to the same number of streams as ours.
    double bms = BareFanOut("data: " + mark + first.substr(6), ref, kServerIOThreads) * static_cast<double>(total) / ref;
    ours.push_back(ms);
    bare.push_back(bms);
    ratio.push_back(ms / bms);
    std::printf("round %d: change to last stream %.1f ms, bare fan-out %.1f ms\n", round + 1, ms, bms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double run_s = (MonotonicNanos() - run0) / 1e9;
  double server_cpu = bench::ProcCPUSeconds(server) - server_cpu0;
  double client_cpu = bench::ProcCPUSeconds(clients) - client_cpu0;
  int64_t changes = beats.load() - beats0 + rounds;
  send_cmd(kCount, 0);
  stop_beating();
  send_cmd(kReport, 0);
  uint64_t counts[2] = {0, 0};
  if (read(from_child[0], counts, sizeof counts) != sizeof counts) return finish(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss2 = bench::ProcStatus(server, "VmRSS:"), threads2 = bench::ProcStatus(server, "Threads:");
  int sampled = (total + Clients::kSampleEvery - 1) / Clients::kSampleEvery;

  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  Stat o = Summary(ours), b = Summary(bare), r = Summary(ratio);
  std::printf("peer stream (coordinator binary, PostgreSQL): %d streams, %d nodes (enrolled in %.1f s), "
              "%d heartbeats/s asked, %.1f/s done (%lld failed), frame %zu bytes, %d rounds, %d client threads, "
              "load %.1f %.1f %.1f\n",
              total, nodes, enrol_s, heartbeats, static_cast<double>(beats.load() - beats0) / run_s,
              static_cast<long long>(failed.load()), first.size(), rounds, client_threads, load[0], load[1], load[2]);
  std::printf("change to last stream: min %.1f / median %.1f / max %.1f ms (goal <= 1000 ms)\n", o.min, o.median,
              o.max);
  std::printf("bare fan-out of the same bytes: min %.1f / median %.1f / max %.1f ms\n", b.min, b.median, b.max);
  std::printf("ratio ours / bare: min %.2f / median %.2f / max %.2f\n", r.min, r.median, r.max);
  std::printf("changes during the rounds: %lld in %.1f s; frames per stream per change %.2f; distinct lists sent "
              "per change %.2f (hashed on %d streams)\n",
              static_cast<long long>(changes), run_s,
              static_cast<double>(counts[0]) / static_cast<double>(total) / static_cast<double>(changes),
              static_cast<double>(counts[1]) / static_cast<double>(changes), sampled);
  std::printf("cpu while a change went out: coordinator %.0f%%, clients %.0f%% (of one core; %d client threads); "
              "over the whole run: coordinator %.0f%%, clients %.0f%%\n",
              100 * server_cpu_ours / ours_s, 100 * client_cpu_ours / ours_s, client_threads,
              100 * server_cpu / run_s, 100 * client_cpu / run_s);
  std::printf("coordinator resident memory: %ld KiB -> %ld KiB for %d streams, %.2f KiB per stream (goal <= 20 KiB); "
              "opened in %.0f ms; %ld KiB after the rounds\n",
              rss0, rss1, streams, static_cast<double>(rss1 - rss0) / streams, open_ms, rss2);
  std::printf("coordinator threads: %ld with 20 streams, %ld with %d, %ld after the rounds (goal: not growing)\n",
              threads0, threads1, total, threads2);
  return finish(0);
}
