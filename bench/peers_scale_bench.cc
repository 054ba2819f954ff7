// The peer list at scale on the real coordinator binary with PostgreSQL:
//  - GET "/v1/peers" (static token and node token) beside nginx serving the
//    same bytes from a file, in interleaved rounds: requests per second, CPU
//    per request of each server (all its processes), and the ratio;
//  - PostgreSQL transactions per request in steady state (the database's
//    own commit and rollback counts; every statement the list could send
//    autocommits, so this counts its statements too);
//  - one heartbeat with many open streams: the frames each stream gets.
//
// Usage (durable PostgreSQL, see bench/peers-scale-bench):
//   peers_scale_bench [--nodes=1000] [--rounds=5] [--duration=5] [--connections=16] [--streams=100]
//                     [--wrk_threads=2] [--cpus=LIST]
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench_coordinator.h"
#include "load_tools.h"

using namespace velnor;
using namespace velnor::bench::load;
using velnor::bench::Client;

namespace {

// Transactions the server counted for the database; they reach the
// statistics within a second or so of each backend's last one.
double Transactions(store::PgPool& db) {
  auto r = db.Exec(Context::Background(),
                   "SELECT (xact_commit + xact_rollback)::bigint FROM pg_stat_database WHERE datname = "
                   "current_database()");
  if (!r || r->Rows() != 1) return -1;
  return std::atof(std::string(r->At(0).Text(0)).c_str());
}

// A raw HTTP/1.1 peer stream; counts the frames it has read.
struct Stream {
  int fd = -1;
  std::string seen;
  int frames = 0;
  bool Open(int port, const std::string& token) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET /v1/peers/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return true;
  }
  // Reads what is there; a frame starts every "data: [".
  void Drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    for (size_t p; (p = seen.find("data: [")) != std::string::npos;) {
      frames++;
      seen.erase(0, p + 7);
    }
    // Keep a tail that may hold the start of the next marker.
    if (seen.size() > 8) seen.erase(0, seen.size() - 8);
  }
  ~Stream() {
    if (fd >= 0) close(fd);
  }
};

std::string HeartbeatBody(const std::string& id, int i, int tick) {
  return fmt::format(R"({{"id":"{}","e2e_public_key":"pk-bench-{}","os":"linux","env":"server",)"
                     R"("agent_version":"1.4.2","endpoints":["203.0.113.{}:51820"]}})",
                     id, i, tick % 250 + 1);
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = std::atoi(Flag(argc, argv, "nodes", "1000").c_str());
  int rounds = std::atoi(Flag(argc, argv, "rounds", "5").c_str());
  int duration = std::atoi(Flag(argc, argv, "duration", "5").c_str());
  int conns = std::atoi(Flag(argc, argv, "connections", "16").c_str());
  int streams = std::atoi(Flag(argc, argv, "streams", "100").c_str());
  int wrk_threads = std::atoi(Flag(argc, argv, "wrk_threads", "2").c_str());
  std::string cpus = Flag(argc, argv, "cpus", "");
  const char* pg = TestPostgreSQLURL("bench/peers-scale-bench");
  if (pg == nullptr) return 2;
  if (!InstallHTTPTools()) return 1;
  RaiseFileLimit();
  curl_global_init(CURL_GLOBAL_ALL);

  bench::BenchCoordinator server;
  if (!server.Start(pg, "velnor_peers_scale")) return 1;
  Client c;
  std::string out;
  auto enrolled = server.Enroll(
      c, nodes,
      [](int i, const std::string& key) {
        return fmt::format(R"({{"name":"bench-{}","auth_key":"{}","e2e_public_key":"pk-bench-{}"}})", i, key, i);
      },
      &out);
  if (static_cast<int>(enrolled.size()) != nodes) {
    std::fprintf(stderr, "enrolled %zu of %d nodes: %s\n", enrolled.size(), nodes, out.c_str());
    return 1;
  }
  // Every node seen once, as agents that report.
  for (int i = 0; i < nodes; ++i) {
    std::string body = HeartbeatBody(enrolled[i].first, i, 0);
    if (c.Do("POST", server.base() + "/v1/heartbeat", enrolled[i].second, &body, &out) != 200) {
      std::fprintf(stderr, "heartbeat failed: %s\n", out.c_str());
      return 1;
    }
  }
  auto db = store::PgPool::Open(server.db_url());
  if (!db) return 1;

  // The same bytes, for nginx.
  std::string dir = std::filesystem::temp_directory_path() / "velnor-bench-peers-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  chmod(dir.c_str(), 0755);
  struct View {
    const char* name;
    std::string token;
    std::string body;
  };
  std::vector<View> views = {{"static token", bench::kAdmin, ""}, {"node token", enrolled[0].second, ""}};
  for (auto& v : views) {
    if (c.Do("GET", server.base() + "/v1/peers", v.token, nullptr, &v.body) != 200) {
      std::fprintf(stderr, "GET /v1/peers (%s) failed: %s\n", v.name, v.body.c_str());
      return 1;
    }
    std::ofstream(dir + "/" + (v.token == bench::kAdmin ? "static" : "node")) << v.body;
  }
  int their_port = FreePort();
  pid_t theirs = StartNginx(dir, their_port, cpus);
  std::string their_base = "http://127.0.0.1:" + std::to_string(their_port);
  for (int i = 0; i < 100 && !Answers(their_base + "/static"); ++i) usleep(50000);
  std::vector<pid_t> their_pids = Family(theirs);
  std::vector<pid_t> our_pids{server.pid()};

  std::printf("peers_scale_bench: %d nodes, GET /v1/peers (%zu and %zu bytes) vs nginx serving the same bytes, "
              "wrk -t%d -c%d, %d interleaved rounds of %ds (order alternating); load average at start %s\n",
              nodes, views[0].body.size(), views[1].body.size(), wrk_threads, conns, rounds, duration,
              LoadAverage().c_str());
  std::vector<double> cpu_ratio_median;
  for (auto& v : views) {
    std::string header = "Authorization: Bearer " + v.token;
    std::string ours = server.base() + "/v1/peers";
    std::string mine = their_base + (v.token == bench::kAdmin ? "/static" : "/node");
    std::vector<double> rps_ratio, cpu_ratio;
    for (int r = 0; r < rounds; ++r) {
      Run a, b;
      if (r % 2 == 0) {
        a = Load(ours, our_pids, "", wrk_threads, conns, duration, header);
        b = Load(mine, their_pids, "", wrk_threads, conns, duration);
      } else {
        b = Load(mine, their_pids, "", wrk_threads, conns, duration);
        a = Load(ours, our_pids, "", wrk_threads, conns, duration, header);
      }
      rps_ratio.push_back(b.rps > 0 ? a.rps / b.rps : 0);
      cpu_ratio.push_back(b.cpu_us_per_req > 0 ? a.cpu_us_per_req / b.cpu_us_per_req : 0);
      std::printf("  %s round %d: ours %.0f req/s %.1f us CPU/req p99 %.2f ms (%ld errors) | nginx %.0f req/s %.1f us "
                  "CPU/req p99 %.2f ms\n",
                  v.name, r + 1, a.rps, a.cpu_us_per_req, a.p99_ms, a.errors, b.rps, b.cpu_us_per_req, b.p99_ms);
    }
    Stat rr = Summary(rps_ratio), cr = Summary(cpu_ratio);
    cpu_ratio_median.push_back(cr.median);
    std::printf("%s: req/s ratio min %.2f median %.2f max %.2f; CPU per request ratio min %.2f median %.2f max %.2f\n",
                v.name, rr.min, rr.median, rr.max, cr.min, cr.median, cr.max);
  }

  // Steady state: only reads, then time for the backends' counts to arrive.
  std::printf("\nPostgreSQL transactions per request (steady state, %ds per view, counts read 12 s later):\n",
              duration * 2);
  for (auto& v : views) {
    sleep(12);
    double t0 = Transactions(**db);
    Run a = Load(server.base() + "/v1/peers", our_pids, "", wrk_threads, conns, duration * 2,
                 "Authorization: Bearer " + v.token);
    sleep(12);
    double t1 = Transactions(**db);
    // The two reads of the counts are transactions of their own.
    double per = a.requests > 0 ? (t1 - t0 - 1) / a.requests : 0;
    std::printf("  %s: %.0f requests, %.0f transactions, %.5f per request\n", v.name, a.requests, t1 - t0 - 1, per);
  }

  // One heartbeat with open streams.
  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < streams; ++i) {
    auto s = std::make_unique<Stream>();
    if (!s->Open(server.port(), bench::kAdmin)) {
      std::fprintf(stderr, "cannot open stream %d\n", i);
      return 1;
    }
    open.push_back(std::move(s));
  }
  for (int i = 0; i < 100; ++i) {
    bool all = true;
    for (auto& s : open) {
      s->Drain();
      all = all && s->frames >= 1;
    }
    if (all) break;
    usleep(50000);
  }
  for (auto& s : open) s->frames = 0;
  std::string body = HeartbeatBody(enrolled[1].first, 1, 7);
  long code = c.Do("POST", server.base() + "/v1/heartbeat", enrolled[1].second, &body, &out);
  sleep(2);
  int lo = 1 << 30, hi = 0;
  for (auto& s : open) {
    s->Drain();
    lo = std::min(lo, s->frames);
    hi = std::max(hi, s->frames);
  }
  std::printf("\none heartbeat (answer %ld) with %d open streams at %d nodes: frames per stream min %d max %d\n", code,
              streams, nodes, lo, hi);
  std::printf("\ngoals: CPU per request at most 3x nginx's: static %.2f, node %.2f (%s); one frame per stream: %s\n",
              cpu_ratio_median[0], cpu_ratio_median[1],
              cpu_ratio_median[0] <= 3 && cpu_ratio_median[1] <= 3 ? "met" : "MISSED",
              lo == 1 && hi == 1 ? "met" : "MISSED");
  open.clear();
  kill(theirs, SIGQUIT);
  waitpid(theirs, nullptr, 0);
  server.Stop();
  std::filesystem::remove_all(dir);
  curl_global_cleanup();
  return 0;
}
