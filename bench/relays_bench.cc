// Relay store figures against the PostgreSQL named by VELNOR_TEST_PG_URL,
// in interleaved rounds, each figure beside its reference in the same run:
//
//   heartbeat: UpdateRelay with 1,000 peer-activity entries / with none
//              (goal: at most 10)
//   rebalance: the rebalancer's store steps for one offline source (relay
//              list, its node list, the move of 10,000 nodes with their
//              redirect commands) / one bare UPDATE of the same 10,000
//              assignment rows (goal: at most 5)
//   healthz:   "/healthz" p99 of the Release coordinator from one kept-alive
//              client probing once a millisecond while POST
//              "/v1/relays/{id}/rebalance" moves 10,000 nodes off an offline
//              relay / the same probe on the idle coordinator in the same
//              round (goal: at most 2)
//
// Prints min, median and max of each ratio. --only heartbeat|rebalance|
// healthz picks one; --rounds N and --rebalances N (per round) shape the
// last, and --control 1 replaces its route by the same writes sent
// straight to PostgreSQL.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_coordinator.h"
#include "store/hybrid_store.h"
#include "store/parts/relays_ops.h"

namespace velnor::store {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char* name, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-10s rounds=%zu ratio min=%.2f median=%.2f max=%.2f\n", name, ratios.size(), ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
}

int StoreFigures(const char* url, bool heartbeat, bool rebalance) {
  char dir[] = "/tmp/relays-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  HybridStoreConfig cfg;
  cfg.pg_url = url;
  cfg.sqlite_path = std::string(dir) + "/store.db";
  auto s = NewHybridStore(cfg);
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    return 1;
  }
  HybridStore& store = **s;
  auto make = [&](std::string addr) {
    types::Relay r;
    r.name = addr;
    r.public_addr = std::move(addr);
    r.healthy = true;
    r.max_connections = 100000;
    auto c = CreateRelay(store, r);
    if (!c) std::exit(1);
    return *c;
  };
  types::Relay a = make("bench-a:1"), b = make("bench-b:1");

  // Heartbeats.
  types::RelayHeartbeatRequest bare, full;
  bare.connections = full.connections = 10;
  Time now = store.clock().Now();
  for (int i = 0; i < 1000; i++) {
    types::RelayPeerActivity p;
    p.peer_node_id = fmt::format("node-{}", i);
    p.first_seen = p.last_seen = now;
    p.bytes_in = p.bytes_out = i;
    full.peer_activities.push_back(p);
  }
  std::vector<double> hb, none_ms, many_ms;
  for (int round = 0; heartbeat && round < 30; round++) {
    double none = 0, many = 0;
    for (int k = 0; k < 10; k++) none += Seconds([&] { (void)UpdateRelay(store, a.id, bare); });
    for (int k = 0; k < 10; k++) {
      // Live peers: every heartbeat moves each peer's last_seen and bytes,
      // so every row is written.
      Time seen = store.clock().Now();
      for (auto& p : full.peer_activities) {
        p.last_seen = seen;
        p.bytes_in++;
      }
      many += Seconds([&] { (void)UpdateRelay(store, a.id, full); });
    }
    hb.push_back(many / none);
    none_ms.push_back(none * 100);  // ten calls: ms per call
    many_ms.push_back(many * 100);
  }
  if (heartbeat) {
    Report("heartbeat", hb);
    std::sort(none_ms.begin(), none_ms.end());
    std::sort(many_ms.begin(), many_ms.end());
    std::printf("           median ms per heartbeat: none %.3f, 1,000 peer entries %.3f\n", none_ms[none_ms.size() / 2],
                many_ms[many_ms.size() / 2]);
  }

  // Rebalance of 10,000 nodes, back and forth.
  std::vector<std::string> nodes;
  for (int i = 0; i < 10000; i++) nodes.push_back(fmt::format("bench-node-{:05d}", i));
  if (MoveAgentsBetweenRelays(store, b.id, nodes, a.id, a.public_addr) != 10000) return 1;
  std::vector<double> rb;
  auto pg = store.DB();
  for (int round = 0; rebalance && round < 10; round++) {
    double move = Seconds([&] {
      (void)ListRelays(store).value_or(std::vector<types::Relay>{});
      auto agents = ListAgentsOnRelay(store, a.id).value_or(std::vector<std::string>{});
      (void)MoveAgentsBetweenRelays(store, a.id, agents, b.id, b.public_addr);
    });
    (void)PopRelayCommands(store, a.id);
    double update = Seconds([&] {
      auto c = HybridStore::DBContext();
      (void)pg->Exec(c.ctx, "UPDATE relay_agents SET relay_id = $1 WHERE relay_id = $2", {a.id, b.id});
    });
    rb.push_back(move / update);
  }
  if (rebalance) Report("rebalance", rb);
  (void)store.Close();
  std::filesystem::remove_all(dir);
  return 0;
}

// ------------------------------------------- /healthz during a rebalance

constexpr int kNodes = 10000;
constexpr const char* kSource = "bench-relay-src";
constexpr const char* kTarget = "bench-relay-dst";

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// One "/healthz" request: when it started and how long it took.
struct Sample {
  Clock::time_point at;
  double ms;
};

// Probes "/healthz" from one kept-alive connection from construction to
// Stop, one request a millisecond as a health checker probes (a late tick
// is skipped, not made up). It runs through a whole round, pauses
// included, so the coordinator's kept readiness answer ages as it does
// under a steady checker: a window that began after a quiet pause would
// otherwise always open with a fresh readiness take.
class Prober {
 public:
  explicit Prober(std::string url) : url_(std::move(url)), thread_([this] { Run(); }) {}
  ~Prober() { Stop(); }
  // The samples; empty when one request failed.
  std::vector<Sample> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failed_ ? std::vector<Sample>{} : samples_;
  }

 private:
  void Run() {
    failed_ = !bench::ProbeEveryMillisecond(url_, stop_, [&](Clock::time_point at, double ms) {
      samples_.push_back({at, ms});
    });
  }

  std::string url_;
  std::atomic<bool> stop_{false};
  bool failed_ = false;
  std::vector<Sample> samples_;
  std::thread thread_;
};

struct Window {
  Clock::time_point from, to;
};

// The latencies of the samples that started inside one of the windows.
std::vector<double> Within(const std::vector<Sample>& samples, const std::vector<Window>& windows) {
  std::vector<double> out;
  for (const Sample& s : samples) {
    for (const Window& w : windows) {
      if (s.at >= w.from && s.at < w.to) {
        out.push_back(s.ms);
        break;
      }
    }
  }
  return out;
}

int64_t Count(PgPool& db, const std::string& sql) {
  auto r = db.Exec(Context::Background(), sql);
  if (!r || r->Rows() != 1) return -1;
  return std::atoll(std::string(r->Text(0, 0)).c_str());
}

bool Exec(PgPool& db, const std::string& sql) {
  auto r = db.Exec(Context::Background(), sql);
  if (!r) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
  return static_cast<bool>(r);
}

// Every node back on the source, no command queued, the target freshly
// seen (so the health checker keeps it healthy) and the tables vacuumed,
// so each rebalance starts from the same state. Then a pause, so that
// neither the reseed's writes nor what a rebalance before it set going
// (the side store's save a second after a change, PostgreSQL's writer)
// falls in the window that follows.
bool Reseed(PgPool& db) {
  bool ok =
      Exec(db, fmt::format("UPDATE relay_agents SET relay_id = '{}' WHERE relay_id <> '{}'", kSource, kSource)) &&
      Exec(db, "TRUNCATE relay_commands") &&
      Exec(db, fmt::format("UPDATE relays SET last_seen = NOW(), healthy = true WHERE id = '{}'", kTarget)) &&
      Exec(db, "VACUUM ANALYZE relay_agents") &&
      Count(db, fmt::format("SELECT count(*) FROM relay_agents WHERE relay_id = '{}'", kSource)) == kNodes;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return ok;
}

// Waits (up to deadline) until the coordinator's health checker has seen
// the source: its first check clears the flag and starts a rebalance of an
// empty source; later checks start none while the source stays offline.
bool AwaitFirstCheck(PgPool& db, std::chrono::seconds deadline) {
  auto until = Clock::now() + deadline;
  std::string q = fmt::format("SELECT count(*) FROM relays WHERE id = '{}' AND NOT healthy", kSource);
  while (Count(db, q) != 1) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Past the check, its background rebalance of nothing has had its time.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return true;
}

// With control set, the benchmark sends the rebalance's own writes (the
// move and the redirect commands, in one transaction) straight to
// PostgreSQL instead of the route: what PostgreSQL's work alone does to
// "/healthz" on the same cores.
int HealthzFigures(const char* url, int rounds, int rebalances, bool control) {
  curl_global_init(CURL_GLOBAL_ALL);
  bench::BenchCoordinator co;
  if (!co.Start(url, "relays_bench")) return 1;
  auto opened = PgPool::Open(co.db_url());
  if (!opened) return 1;
  PgPool& db = **opened;
  // The source was last seen an hour ago but is still flagged healthy, so
  // the checker's first look at it shows in its flag. The store writes
  // every text column, version included (a NULL one is unreadable).
  if (!Exec(db, fmt::format("INSERT INTO relays (id, name, public_addr, region, version, last_seen, healthy, "
                            "max_connections) VALUES ('{}', 'bench source', 'bench-src:1', 'bench', '', "
                            "NOW() - INTERVAL '1 hour', true, 100000), ('{}', 'bench target', 'bench-dst:1', 'bench', "
                            "'', NOW(), true, 100000)",
                            kSource, kTarget))) {
    return 1;
  }
  if (!AwaitFirstCheck(db, std::chrono::seconds(120))) {
    std::fprintf(stderr, "the coordinator's health checker never marked the offline relay\n");
    return 1;
  }
  if (!Exec(db, fmt::format("INSERT INTO relay_agents (agent_id, relay_id) SELECT 'bench-node-' || g, '{}' "
                            "FROM generate_series(1, {}) g",
                            kSource, kNodes))) {
    return 1;
  }
  bench::Client admin;
  std::string out;
  const std::string route = fmt::format("{}/v1/relays/{}/rebalance", co.base(), kSource);
  const std::string moved_q = fmt::format("SELECT count(*) FROM relay_agents WHERE relay_id = '{}'", kTarget);
  const std::string queued_q =
      fmt::format("SELECT count(*) FROM relay_commands WHERE relay_id = '{}' AND type = 'redirect'", kSource);
  const std::string control_sql = fmt::format(
      "BEGIN; UPDATE relay_agents SET relay_id = '{1}', created_at = NOW() WHERE relay_id = '{0}'; "
      "INSERT INTO relay_commands (relay_id, type, agent_id, target, created_at) SELECT '{0}', 'redirect', agent_id, "
      "'bench-dst:1', NOW() FROM relay_agents WHERE relay_id = '{1}' ORDER BY agent_id; COMMIT",
      kSource, kTarget);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; round++) {
    std::vector<Window> idle_windows, loaded_windows;
    double took_ms = 0;
    Prober prober(co.base() + "/healthz");
    auto idle_window = [&] {
      if (!Reseed(db)) return false;
      // As long as the loaded windows of the round, but at least a second.
      auto a = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::max(1000.0, took_ms)));
      idle_windows.push_back({a, Clock::now()});
      return true;
    };
    auto rebalances_window = [&] {
      took_ms = 0;
      for (int k = 0; k < rebalances; k++) {
        if (!Reseed(db)) return false;
        auto a = Clock::now();
        long code = 202;
        if (control) {
          if (!db.ExecScript(Context::Background(), control_sql)) code = 0;
        } else {
          code = admin.Do("POST", route, bench::kAdmin, nullptr, &out);
        }
        auto b = Clock::now();
        if (code != 202) {
          std::fprintf(stderr, "rebalance answered %ld\n", code);
          return false;
        }
        loaded_windows.push_back({a, b});
        took_ms += Ms(a, b);
        int64_t moved = Count(db, moved_q), queued = Count(db, queued_q);
        if (moved != kNodes || queued != kNodes) {
          std::fprintf(stderr, "round %d: the rebalance moved %lld of %d nodes and queued %lld redirects\n",
                       round + 1, static_cast<long long>(moved), kNodes, static_cast<long long>(queued));
          return false;
        }
      }
      return true;
    };
    // The order alternates so that neither side always runs first.
    bool ok = round % 2 == 0 ? rebalances_window() && idle_window() : idle_window() && rebalances_window();
    std::vector<Sample> samples = prober.Stop();
    std::vector<double> idle = Within(samples, idle_windows), loaded = Within(samples, loaded_windows);
    if (!ok || idle.empty() || loaded.empty()) return 1;
    double ratio = bench::P99(loaded) / bench::P99(idle);
    std::printf("round %d: idle p99 %.3f ms (median %.3f, %zu requests) | %d rebalances of %d nodes, %.1f ms each: "
                "p99 %.3f ms (median %.3f, %zu requests) | ratio %.2f\n",
                round + 1, bench::P99(idle), bench::Median(idle), idle.size(), rebalances, kNodes,
                took_ms / rebalances, bench::P99(loaded), bench::Median(loaded), loaded.size(), ratio);
    std::fflush(stdout);
    ratios.push_back(ratio);
  }
  Report(control ? "healthz-sql" : "healthz", ratios);
  co.Stop();
  return 0;
}

int Arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return def;
}

int Main(int argc, char** argv) {
  const char* url = std::getenv("VELNOR_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run bench/relays-bench)\n");
    return 2;
  }
  std::string only;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  std::printf("relays_bench: load average at start: ");
  std::fflush(stdout);
  if (std::system("cut -d' ' -f1-3 /proc/loadavg") != 0) std::printf("?\n");
  if (wanted("heartbeat") || wanted("rebalance")) {
    if (int rc = StoreFigures(url, wanted("heartbeat"), wanted("rebalance")); rc != 0) return rc;
  }
  if (wanted("healthz")) {
    return HealthzFigures(url, Arg(argc, argv, "--rounds", 10), Arg(argc, argv, "--rebalances", 5),
                          Arg(argc, argv, "--control", 0) != 0);
  }
  return 0;
}

}  // namespace
}  // namespace velnor::store

int main(int argc, char** argv) { return velnor::store::Main(argc, argv); }
