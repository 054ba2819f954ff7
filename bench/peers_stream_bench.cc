// The peer stream of the real coordinator binary under load (PostgreSQL
// mode): many open "/v1/peers/stream" streams while the enrolled nodes
// heartbeat through "/v1/heartbeat". Reports, over interleaved rounds, the
// time from one rename ("PATCH /v1/nodes/<id>") to its arrival on the last
// stream beside a bare fan-out of the same bytes (one thread writing them to
// every socket), and the coordinator's resident memory per stream and its
// threads before and after the streams opened.
//
// Usage (under scripts/pg-test-server, see bench/peers-bench):
//   peers_stream_bench [--streams=500] [--nodes=1000] [--heartbeats=33] [--rounds=5]
//
// --heartbeats is heartbeats per second across all nodes (1,000 nodes every
// 30 seconds is 33). The streams' clients live in a child process, so the
// coordinator's figures are its own.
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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "store/pg_pool.h"
#include "stream_client.h"

namespace {

using namespace velnor;

constexpr const char* kAdmin = "bench-admin-token-0123456789";
constexpr const char* kKEK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One kept-alive connection for the set-up, heartbeats and renames.
struct Client {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Client() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  // One request; the status, the body in *out.
  long Do(const char* method, const std::string& url, const std::string& token, const std::string* body,
          std::string* out) {
    out->clear();
    curl_slist_free_all(headers);
    headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
    if (!body) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (curl_easy_perform(h) != CURLE_OK) return 0;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

std::string Field(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// Child commands over the pipe: open n streams; watch for a marker; quit.
enum Cmd : int { kOpen = 1, kWatch = 2, kQuit = 3 };

// The clients read every stream all the time, as live consoles do; a
// watch reports the monotonic time at which the last stream showed its
// marker. Only a tail of each stream is kept.
[[noreturn]] void ClientProcess(int cmd_fd, int report_fd) {
  int port = 0;
  if (read(cmd_fd, &port, sizeof port) != sizeof port) _exit(1);
  const std::string request = fmt::format(
      "GET /v1/peers/stream HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n", kAdmin);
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
            int fd = bench::OpenStream(port, request, "data: ", 3000);
            if (fd < 0) break;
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

// The reference: n plain loopback connections, one thread writing frame to
// every one while another reads them all. Milliseconds.
double BareFanOut(const std::string& frame, int n) {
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
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (int fd : cfds) {
      size_t want = frame.size();
      while (want > 0) {
        ssize_t got = read(fd, buf.data(), std::min(buf.size(), want));
        if (got <= 0) break;
        want -= static_cast<size_t>(got);
      }
    }
  });
  int64_t t0 = MonotonicNanos();
  for (int fd : sfds) {
    size_t off = 0;
    while (off < frame.size()) {
      ssize_t got = write(fd, frame.data() + off, frame.size() - off);
      if (got <= 0) break;
      off += static_cast<size_t>(got);
    }
  }
  reader.join();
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
  int streams = 500, nodes = 1000, heartbeats = 33, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--streams=", 10) == 0) streams = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--nodes=", 8) == 0) nodes = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--heartbeats=", 13) == 0) heartbeats = std::atoi(argv[i] + 13);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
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
  if (clients == 0) ClientProcess(to_child[0], from_child[1]);
  auto send_cmd = [&](int cmd, int arg) {
    (void)!write(to_child[1], &cmd, sizeof cmd);
    (void)!write(to_child[1], &arg, sizeof arg);
  };

  curl_global_init(CURL_GLOBAL_ALL);
  std::string dbname = fmt::format("velnor_peers_bench_{}", getpid());
  auto admin = store::PgPool::Open(pg);
  if (!admin || !(*admin)->Exec(Context::Background(), "CREATE DATABASE " + dbname)) {
    std::fprintf(stderr, "cannot create the benchmark database\n");
    return 1;
  }
  std::string url(pg);
  size_t slash = url.rfind('/');
  size_t q = url.find('?', slash);
  url = url.substr(0, slash + 1) + dbname + (q == std::string::npos ? "" : url.substr(q));

  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("velnor-peers-bench-{}", getpid())).string();
  std::filesystem::create_directories(dir);
  int port = 20000 + getpid() % 20000;
  std::string listen = fmt::format("127.0.0.1:{}", port);
  std::string base = "http://" + listen;
  std::vector<std::string> args = {VELNOR_BENCH_COORDINATOR, "--insecure-http", "--listen", listen, "--store",
                                   dir + "/store.db", "--db-url", url, "--api-token", kAdmin};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::string kek = std::string("VELNOR_COORDINATOR_CA_KEK=") + kKEK;
  std::vector<char*> envp = {kek.data(), nullptr};
  pid_t server = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawn(&server, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", argp[0]);
    return 1;
  }
  auto finish = [&](int code) {
    send_cmd(kQuit, 0);
    waitpid(clients, nullptr, 0);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
    (*admin)->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)")
        .IgnoreError("a throwaway server");
    curl_global_cleanup();
    return code;
  };

  Client setup;
  std::string out;
  for (int i = 0; i < 600 && setup.Do("GET", base + "/healthz", "", nullptr, &out) != 200; ++i) usleep(50000);
  std::vector<std::pair<std::string, std::string>> enrolled;  // id, token
  std::string mint = R"({"ttl_seconds":300})";
  int64_t e0 = MonotonicNanos();
  for (int i = 0; i < nodes; ++i) {
    if (setup.Do("POST", base + "/v1/auth/device/auth-key", kAdmin, &mint, &out) != 200) break;
    std::string body = fmt::format(R"({{"name":"node{}","e2e_public_key":"pk-{}","auth_key":"{}"}})", i, i,
                                   Field(out, "auth_key"));
    if (setup.Do("POST", base + "/v1/enroll", kAdmin, &body, &out) != 201) break;
    enrolled.emplace_back(Field(out, "id"), Field(out, "token"));
  }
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
  send_cmd(kOpen, streams);
  if (read(from_child[0], &got, sizeof got) != sizeof got || got != streams) {
    std::fprintf(stderr, "opened %d of %d streams\n", got, streams);
    return finish(1);
  }
  double open_ms = (MonotonicNanos() - t0) / 1e6;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss1 = bench::ProcStatus(server, "VmRSS:"), threads1 = bench::ProcStatus(server, "Threads:");
  int total = streams + 20;

  // The nodes heartbeat in the background for the rest of the run.
  std::atomic<bool> beating{true};
  std::atomic<int64_t> beats{0}, failed{0};
  std::thread beater([&] {
    Client c;
    std::string resp;
    size_t i = 0;
    int64_t period = heartbeats > 0 ? 1000000000LL / heartbeats : 0;
    int64_t next = MonotonicNanos();
    while (beating.load() && heartbeats > 0) {
      size_t k = i++ % enrolled.size();
      const auto& [id, token] = enrolled[k];
      std::string body = heartbeat(id, k);
      if (c.Do("POST", base + "/v1/heartbeat", token, &body, &resp) == 200) beats.fetch_add(1);
      else failed.fetch_add(1);
      next += period;
      int64_t wait = next - MonotonicNanos();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
  });

  std::vector<double> ours, bare, ratio;
  const int ref = std::min(total, 2000);  // the reference's clients stay within the descriptor budget
  int64_t run0 = MonotonicNanos();
  for (int round = 0; round < rounds; round++) {
    // One marked change, as an operator's rename makes it.
    std::string mark = "bench-mark-" + std::to_string(round);
    send_cmd(kWatch, round);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string body = R"({"name":")" + mark + R"(","dns_name":"node0"})";
    int64_t start = MonotonicNanos();
    if (setup.Do("PATCH", base + "/v1/nodes/" + enrolled[0].first, kAdmin, &body, &out) != 200) {
      std::fprintf(stderr, "round %d: rename failed: %s\n", round, out.c_str());
      beating.store(false);
      beater.join();
      return finish(1);
    }
    int64_t last = 0;
    if (read(from_child[0], &last, sizeof last) != sizeof last || last == 0) {
      std::fprintf(stderr, "round %d: not every stream saw the change\n", round);
      beating.store(false);
      beater.join();
      return finish(1);
    }
    double ms = (last - start) / 1e6;
    // Scaled to the same number of streams as ours.
    double bms = BareFanOut("data: " + mark + first.substr(6), ref) * static_cast<double>(total) / ref;
    ours.push_back(ms);
    bare.push_back(bms);
    ratio.push_back(ms / bms);
    std::printf("round %d: change to last stream %.1f ms, bare fan-out %.1f ms\n", round + 1, ms, bms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double run_s = (MonotonicNanos() - run0) / 1e9;
  beating.store(false);
  beater.join();

  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  Stat o = Summary(ours), b = Summary(bare), r = Summary(ratio);
  std::printf("peer stream (coordinator binary, PostgreSQL): %d streams, %d nodes (enrolled in %.1f s), "
              "%d heartbeats/s asked, %.1f/s done (%lld failed), frame %zu bytes, %d rounds, load %.1f %.1f %.1f\n",
              total, nodes, enrol_s, heartbeats, static_cast<double>(beats.load()) / run_s,
              static_cast<long long>(failed.load()), first.size(), rounds, load[0], load[1], load[2]);
  std::printf("change to last stream: min %.1f / median %.1f / max %.1f ms (goal <= 1000 ms)\n", o.min, o.median,
              o.max);
  std::printf("bare fan-out of the same bytes: min %.1f / median %.1f / max %.1f ms\n", b.min, b.median, b.max);
  std::printf("ratio ours / bare: min %.2f / median %.2f / max %.2f\n", r.min, r.median, r.max);
  std::printf("coordinator resident memory: %ld KiB -> %ld KiB for %d streams, %.2f KiB per stream (goal <= 20 KiB); "
              "opened in %.0f ms\n",
              rss0, rss1, streams, static_cast<double>(rss1 - rss0) / streams, open_ms);
  std::printf("coordinator threads: %ld with 20 streams, %ld with %d (goal: not growing)\n", threads0, threads1, total);
  return finish(0);
}
