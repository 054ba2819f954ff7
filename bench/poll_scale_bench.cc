// The answers agents and the console poll, on the real coordinator binary
// with durable PostgreSQL as the mesh grows. For each size the store is
// seeded (scale_seed.h: N nodes with their tokens in "All" under the
// default rule, teams, access rules, DNS records, ingress services) and the
// Release binary started on it; then for each poll route, in interleaved
// rounds (order alternating) beside nginx serving the same bytes from a
// file: requests per second, CPU per request of the coordinator and of
// PostgreSQL (all its processes) against nginx's, and the ratio. The
// unchanged DNS poll is also set beside "/healthz" of the coordinator.
// Then PostgreSQL statements per poll in steady state (pg_stat_statements:
// every statement the database ran while only that route was polled, less
// those of as many seconds without polls: the coordinator's background
// work), and, at the first size, the
// peer lists while heartbeats run beside them (--heartbeat_rate a second,
// nodes in turn): latency and CPU per request with the heartbeats' own CPU
// (measured alone first) taken out.
// Prints per size min/median/max over the rounds, and the growth exponent
// k (cost ~ N^k) of the coordinator's CPU per request between sizes.
//
// Usage (durable PostgreSQL, see bench/poll-scale-bench):
//   poll_scale_bench [--sizes=1000,10000,50000] [--rounds=3] [--duration=5] [--connections=8]
//                    [--wrk_threads=2] [--heartbeat_rate=80] [--statement_seconds=20] [--cpus=LIST]
//                    [--coordinator=PATH]
//                    [--only=peers-console,peers-node,acls-sync,dns-sync,agent-feed,ingress-config,healthz]
//                    [--perf=PATH: perf record of the coordinator's rounds into PATH.<nodes>.<route>]
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include "bench_coordinator.h"
#include "load_tools.h"
#include "scale_seed.h"

using namespace velnor;
using namespace velnor::bench::load;
using bench::Client;

namespace {

using Steady = std::chrono::steady_clock;

struct Route {
  std::string name;
  std::string path;
  std::string token;
  double goal;  // CPU per request at most this many times nginx's
  std::string file;
  size_t bytes = 0;
};

struct Figures {
  std::vector<double> ours_us, pg_us, theirs_us, ratio, rps_ratio;
  double statements_per_poll = -1, statements_idle = -1;
  std::string top;  // the most frequent statements while polled
};

// Every statement PostgreSQL finished, but the benchmark's own reads of
// the count.
// The statements PostgreSQL ran most often since the last reset, for the
// report of where a route's statements came from.
std::string TopStatements(store::PgPool& db, int k) {
  auto r = db.Exec(Context::Background(),
                   "SELECT calls::bigint, left(regexp_replace(query, '\\s+', ' ', 'g'), 100) FROM pg_stat_statements "
                   "WHERE query NOT LIKE '%pg_stat_statements%' ORDER BY calls DESC LIMIT " +
                       std::to_string(k));
  std::string out;
  if (!r) return out;
  for (int i = 0; i < r->Rows(); i++) {
    out += fmt::format("      {} x {}\n", std::string(r->At(i).Text(0)), std::string(r->At(i).Text(1)));
  }
  return out;
}

double Statements(store::PgPool& db) {
  auto r = db.Exec(Context::Background(),
                   "SELECT coalesce(sum(calls), 0)::bigint FROM pg_stat_statements WHERE query NOT LIKE "
                   "'%pg_stat_statements%'");
  if (!r || r->Rows() != 1) return -1;
  return std::atof(std::string(r->At(0).Text(0)).c_str());
}

std::string HeartbeatBody(int i, int tick) {
  return fmt::format(R"({{"id":"{}","e2e_public_key":"pk-bench-{}","endpoints":["203.0.113.{}:51820"],)"
                     R"("os":"linux","env":"server","agent_version":"1.4.2"}})",
                     bench::ScaleNodeID(i), i, tick % 250 + 1);
}

// Heartbeats at rate a second, nodes in turn, on a thread of its own.
class Heartbeats {
 public:
  Heartbeats(std::string base, int nodes, double rate) {
    thread_ = std::thread([this, base = std::move(base), nodes, rate] {
      Client c;
      std::string out;
      auto start = Steady::now();
      for (long k = 0; !stop_; ++k) {
        auto due = start + std::chrono::microseconds(static_cast<long>(1e6 * static_cast<double>(k) / rate));
        std::this_thread::sleep_until(due);
        int i = static_cast<int>(k % nodes);
        std::string body = HeartbeatBody(i, static_cast<int>(k));
        if (c.Do("POST", base + "/v1/heartbeat", bench::NodeToken(i), &body, &out) == 200) sent_++;
        else failed_++;
      }
    });
  }
  ~Heartbeats() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long sent() const { return sent_.load(); }
  long failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0}, failed_{0};
  std::thread thread_;
};

// CPU seconds of PostgreSQL so far: its live processes, listed afresh, and
// those the postmaster has reaped (a backend that ended during a round
// would otherwise take its CPU with it, one born during it be missed).
double PostgresCPUSeconds(pid_t postmaster) {
  if (postmaster <= 0) return 0;
  std::string st = ReadFile("/proc/" + std::to_string(postmaster) + "/stat");
  double reaped = 0;
  if (auto close_paren = st.rfind(')'); close_paren != std::string::npos) {
    std::istringstream rest(st.substr(close_paren + 2));
    std::string field;
    // Fields 3..15, then cutime (16) and cstime (17).
    for (int i = 3; i <= 15; ++i) rest >> field;
    double cu = 0, cs = 0;
    rest >> cu >> cs;
    reaped = (cu + cs) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return CPUSeconds(Family(postmaster)) + reaped;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = Sizes(argc, argv);
  int rounds = std::atoi(Flag(argc, argv, "rounds", "3").c_str());
  int duration = std::atoi(Flag(argc, argv, "duration", "5").c_str());
  int conns = std::atoi(Flag(argc, argv, "connections", "8").c_str());
  int wrk_threads = std::atoi(Flag(argc, argv, "wrk_threads", "2").c_str());
  int statement_seconds = std::atoi(Flag(argc, argv, "statement_seconds", "20").c_str());
  double hb_rate = std::atof(Flag(argc, argv, "heartbeat_rate", "80").c_str());
  std::string cpus = Flag(argc, argv, "cpus", "");
  std::string binary = Flag(argc, argv, "coordinator", VELNOR_BENCH_COORDINATOR);
  std::string only = Flag(argc, argv, "only", "");
  std::string perf = Flag(argc, argv, "perf", "");
  const char* pg = TestPostgreSQLURL("bench/poll-scale-bench");
  if (pg == nullptr) return 2;
  if (!InstallHTTPTools()) return 1;
  RaiseFileLimit();
  curl_global_init(CURL_GLOBAL_ALL);
  std::printf("poll_scale_bench: wrk -t%d -c%d, %d interleaved rounds of %ds per route and size (order "
              "alternating); load average at start %s\n",
              wrk_threads, conns, rounds, duration, LoadAverage().c_str());

  struct SizeResult {
    int nodes;
    std::map<std::string, Figures> routes;
  };
  std::vector<SizeResult> results;
  std::vector<std::string> order;
  for (size_t size_at = 0; size_at < sizes.size(); size_at++) {
    const int n = sizes[size_at];
    SizeResult res{n, {}};
    bench::BenchCoordinator server;
    bench::ScaleSeedOptions seed;
    seed.nodes = n;
    server.prepare = [&](const std::string& dir) { return bench::SeedScaleStore(server.db_url(), dir + "/store.db", seed); };
    if (!server.Start(pg, "velnor_poll_scale", {}, binary)) return 1;
    auto db = store::PgPool::Open(server.db_url());
    if (!db) return 1;
    Context ctx = Context::Background();
    bool counting = static_cast<bool>((*db)->Exec(ctx, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
    pid_t postmaster = 0;
    if (auto dir = (*db)->Exec(ctx, "SELECT setting FROM pg_settings WHERE name = 'data_directory'");
        dir && dir->Rows() == 1) {
      postmaster = std::atoi(ReadFile(std::string(dir->At(0).Text(0)) + "/postmaster.pid").c_str());
    }
    std::printf("\n%d nodes: started in %.1f s\n", n, server.start_seconds());

    Client c;
    std::string out;
    const std::string node_token = bench::NodeToken(0);  // the target of the first ingress service
    c.Do("GET", server.base() + "/v1/dns/sync?since_version=0", node_token, nullptr, &out);
    std::string dns_version;
    if (auto v = json::Parse(out); v && v->is_object()) {
      if (const auto* f = v->as_object().if_contains("version"); f && f->is_int64()) {
        dns_version = std::to_string(f->as_int64());
      }
    }
    std::vector<Route> routes = {
        {"GET /v1/peers, console", "/v1/peers", bench::kAdmin, 2, "peers-console"},
        {"GET /v1/peers, node token", "/v1/peers", node_token, 2, "peers-node"},
        {"GET /v1/acls/sync, node token", "/v1/acls/sync", node_token, 3, "acls-sync"},
        {"DNS sync unchanged, node token", "/v1/dns/sync?since_version=" + dns_version, node_token, 3, "dns-sync"},
        {"ingress agent feed, node token", "/v1/agent/ingress-services", node_token, 3, "agent-feed"},
        {"ingress configuration, console", "/v1/ingress/config", bench::kAdmin, 3, "ingress-config"},
        {"/healthz", "/healthz", "", 0, "healthz"},
    };
    if (!only.empty()) {
      std::erase_if(routes, [&](const Route& r) { return ("," + only + ",").find("," + r.file + ",") == std::string::npos; });
    }
    std::string dir = std::filesystem::temp_directory_path() / "velnor-bench-polls-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return 1;
    chmod(dir.c_str(), 0755);
    for (auto& r : routes) {
      // Twice: the first answer after the start may build what the views
      // keep.
      for (int i = 0; i < 2; i++) {
        if (c.Do("GET", server.base() + r.path, r.token, nullptr, &out) != 200) {
          std::fprintf(stderr, "%s failed: %.200s\n", r.name.c_str(), out.c_str());
          return 1;
        }
      }
      r.bytes = out.size();
      std::ofstream(dir + "/" + r.file) << out;
    }
    int their_port = FreePort();
    pid_t nginx = StartNginx(dir, their_port, cpus);
    std::string their_base = "http://127.0.0.1:" + std::to_string(their_port);
    for (int i = 0; i < 100 && !Answers(their_base + "/healthz"); ++i) usleep(50000);
    std::vector<pid_t> their_pids = Family(nginx);

    for (const auto& r : routes) {
      if (size_at == 0) order.push_back(r.name);
      Figures& f = res.routes[r.name];
      std::string header = r.token.empty() ? "" : "Authorization: Bearer " + r.token;
      for (int round = 0; round < rounds; ++round) {
        Run a, b;
        double pg0 = 0, pg1 = 0;
        auto ours = [&] {
          // A profile of the coordinator while it answers (--perf).
          pid_t profiler = -1;
          if (!perf.empty()) {
            profiler = Spawn({"perf", "record", "-e", "cpu-clock", "-g", "-p", std::to_string(server.pid()), "-o",
                              fmt::format("{}.{}.{}", perf, n, r.file), "--", "sleep", std::to_string(duration)},
                             "/dev/null");
          }
          pg0 = PostgresCPUSeconds(postmaster);
          a = Load(server.base() + r.path, {server.pid()}, "", wrk_threads, conns, duration, header);
          pg1 = PostgresCPUSeconds(postmaster);
          if (profiler > 0) waitpid(profiler, nullptr, 0);
        };
        auto theirs = [&] { b = Load(their_base + "/" + r.file, their_pids, "", wrk_threads, conns, duration); };
        if (round % 2 == 0) {
          ours();
          theirs();
        } else {
          theirs();
          ours();
        }
        double pg_us = a.requests > 0 ? (pg1 - pg0) * 1e6 / a.requests : 0;
        f.ours_us.push_back(a.cpu_us_per_req);
        f.pg_us.push_back(pg_us);
        f.theirs_us.push_back(b.cpu_us_per_req);
        f.ratio.push_back(b.cpu_us_per_req > 0 ? (a.cpu_us_per_req + pg_us) / b.cpu_us_per_req : 0);
        f.rps_ratio.push_back(b.rps > 0 ? a.rps / b.rps : 0);
        std::printf("  %s round %d: ours %.0f req/s %.1f + %.1f us CPU/req p99 %.2f ms (%ld errors) | nginx %.0f "
                    "req/s %.1f us CPU/req\n",
                    r.name.c_str(), round + 1, a.rps, a.cpu_us_per_req, pg_us, a.p99_ms, a.errors, b.rps,
                    b.cpu_us_per_req);
        std::fflush(stdout);
      }
      // Steady state: only this route for a while, the statements counted
      // (and as many seconds of no polls beside it).
      if (counting) {
        // Windows long enough to hold the same number of the background's
        // periodic writes (the metric history's every 10 s).
        double s0 = Statements(**db);
        sleep(static_cast<unsigned>(statement_seconds));
        double s1 = Statements(**db);
        (void)(*db)->Exec(ctx, "SELECT pg_stat_statements_reset()");
        Run a = Load(server.base() + r.path, {server.pid()}, "", wrk_threads, conns, statement_seconds, header);
        double s2 = Statements(**db);
        if (a.requests > 0 && s0 >= 0) {
          f.statements_idle = (s1 - s0) / a.requests;
          f.statements_per_poll = s2 / a.requests;
          f.top = TopStatements(**db, 4);
        }
      }
    }

    std::printf("\n%d nodes, per route (answer bytes; min / median / max over %d rounds):\n", n, rounds);
    const Figures& hz = res.routes["/healthz"];
    for (const auto& r : routes) {
      const Figures& f = res.routes[r.name];
      Stat o = Summary(f.ours_us), p = Summary(f.pg_us), t = Summary(f.theirs_us), q = Summary(f.ratio);
      std::printf("  %s (%zu bytes)\n", r.name.c_str(), r.bytes);
      std::printf("    coordinator CPU/req us %.1f / %.1f / %.1f; PostgreSQL %.1f / %.1f / %.1f; nginx %.1f / %.1f / "
                  "%.1f\n",
                  o.min, o.median, o.max, p.min, p.median, p.max, t.min, t.median, t.max);
      if (r.goal > 0) {
        std::printf("    (coordinator + PostgreSQL) / nginx %.2f / %.2f / %.2f (goal %.0fx: %s)\n", q.min, q.median,
                    q.max, r.goal, q.median <= r.goal ? "met" : "MISSED");
      }
      if (r.file == "dns-sync") {
        std::vector<double> vs;
        for (size_t i = 0; i < f.ours_us.size() && i < hz.ours_us.size(); i++) {
          vs.push_back((f.ours_us[i] + f.pg_us[i]) / std::max(hz.ours_us[i] + hz.pg_us[i], 1e-9));
        }
        Stat h = Summary(vs);
        std::printf("    beside \"/healthz\" (CPU per request, coordinator + PostgreSQL) %.2f / %.2f / %.2f (goal 5x: "
                    "%s)\n",
                    h.min, h.median, h.max, h.median <= 5 ? "met" : "MISSED");
      }
      if (f.statements_per_poll >= 0) {
        // What the polls sent: the statements while polled less those of
        // as many seconds without polls (the background's).
        double polls = std::max(0.0, f.statements_per_poll - f.statements_idle);
        std::printf("    PostgreSQL statements per poll %.5f: %.5f while polled, %.5f in as many seconds without polls "
                    "(goal below 0.01: %s)\n",
                    polls, f.statements_per_poll, f.statements_idle, polls < 0.01 ? "met" : "MISSED");
        if (polls >= 0.01) std::printf("    the most frequent while polled:\n%s", f.top.c_str());
      }
    }

    if (size_at == 0 && hb_rate > 0) {
      std::printf("\n%d nodes, peer lists with %.0f heartbeats a second beside them (wrk -t1 -c1, %d rounds of "
                  "%ds):\n",
                  n, hb_rate, rounds, duration);
      // The heartbeats' own CPU a second, alone.
      double hb_cpu_per_s = 0;
      {
        double c0 = CPUSeconds({server.pid()});
        auto t0 = Steady::now();
        Heartbeats hb(server.base(), n, hb_rate);
        sleep(static_cast<unsigned>(duration));
        hb.Stop();
        hb_cpu_per_s = (CPUSeconds({server.pid()}) - c0) / std::chrono::duration<double>(Steady::now() - t0).count();
        std::printf("  heartbeats alone: %ld sent (%ld failed), coordinator CPU %.3f s a second\n", hb.sent(),
                    hb.failed(), hb_cpu_per_s);
      }
      for (int k = 0; k < 2; k++) {
        const Route& r = routes[static_cast<size_t>(k)];
        std::string header = "Authorization: Bearer " + r.token;
        std::vector<double> quiet_lat, busy_lat, busy_p99, quiet_cpu, busy_cpu;
        for (int round = 0; round < rounds; ++round) {
          Run q = Load(server.base() + r.path, {server.pid()}, "", 1, 1, duration, header);
          Heartbeats hb(server.base(), n, hb_rate);
          Run b = Load(server.base() + r.path, {server.pid()}, "", 1, 1, duration, header);
          hb.Stop();
          quiet_lat.push_back(q.requests > 0 ? duration * 1000.0 / q.requests : 0);
          busy_lat.push_back(b.requests > 0 ? duration * 1000.0 / b.requests : 0);
          busy_p99.push_back(b.p99_ms);
          quiet_cpu.push_back(q.cpu_us_per_req);
          busy_cpu.push_back(b.requests > 0 ? b.cpu_us_per_req - hb_cpu_per_s * duration * 1e6 / b.requests : 0);
        }
        Stat ql = Summary(quiet_lat), bl = Summary(busy_lat), bp = Summary(busy_p99), qc = Summary(quiet_cpu),
             bc = Summary(busy_cpu);
        std::printf("  %s: mean latency quiet %.3f / %.3f / %.3f ms, with heartbeats %.3f / %.3f / %.3f ms (p99 %.2f / "
                    "%.2f / %.2f ms); coordinator CPU/req quiet %.1f / %.1f / %.1f us, with heartbeats (theirs "
                    "taken out) %.1f / %.1f / %.1f us\n",
                    r.name.c_str(), ql.min, ql.median, ql.max, bl.min, bl.median, bl.max, bp.min, bp.median, bp.max,
                    qc.min, qc.median, qc.max, bc.min, bc.median, bc.max);
      }
    }
    kill(nginx, SIGQUIT);
    waitpid(nginx, nullptr, 0);
    std::filesystem::remove_all(dir);
    server.Stop();
    results.push_back(std::move(res));
  }

  if (results.size() > 1) {
    std::printf("\ngrowth exponent k of the coordinator's CPU per request (medians), cost ~ N^k:\n");
    for (const auto& name : order) {
      std::string line = "  " + name + ":";
      for (size_t i = 1; i < results.size(); i++) {
        double a = Summary(results[i - 1].routes[name].ours_us).median;
        double b = Summary(results[i].routes[name].ours_us).median;
        double k = GrowthExponent(results[i - 1].nodes, a, results[i].nodes, b);
        line += fmt::format(" {}->{} {:.2f}", results[i - 1].nodes, results[i].nodes, k);
      }
      std::printf("%s\n", line.c_str());
    }
  }
  curl_global_cleanup();
  return 0;
}
