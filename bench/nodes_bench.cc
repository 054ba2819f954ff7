// Node registry figures, in memory mode and (with VELNOR_TEST_PG_URL, see
// bench/nodes-bench) with PostgreSQL:
//
//   heartbeat: recordings per second from 8 threads over 1,000 and 10,000
//     nodes, each report carrying realistic statistics and an inventory;
//     beside it, in interleaved rounds, the bare write a heartbeat cannot go
//     below (memory: swapping one node record under the store lock;
//     PostgreSQL: a prepared one-column UPDATE of the row). Prints
//     min/median/max over rounds of the rate, of the p99 of one recording
//     and of the ratio to the bare write.
//   enrolment: one store grows from 0 to 10,000 nodes by enrolment (each
//     node then reports once, so the store holds realistic records); the
//     time of one enrolment in windows at 0, 1k, 5k and 10k nodes, with the
//     ratio of each window's median to the first window's.
//
// Usage: nodes_bench [--rounds N] [--seconds S] [--modes memory,postgres]
//                    [--figures heartbeat,enrolment] [--enrol-to N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_ops.h"
#include "store/pg_pool.h"
#include "types/addressing.h"

namespace velnor::store {
namespace {

// Discards log text, so the figures do not include writing it anywhere.
class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

std::string MeshIP(int n) { return fmt::format("100.{}.{}.{}", 64 + n / 65536, (n / 256) % 256, n % 256); }

types::NodeStats Stats(int n, int tick) {
  types::NodeStats st;
  // Varies with node and tick, so a node's next report differs from its last: node 7 at tick 1
  // gives 20.5. The remainder keeps it between 12.5 and 61.5.
  st.cpu_usage = 12.5 + (n + tick) % 50;
  st.memory_usage = 43.25;
  st.disk_usage = 71.0;
  st.network_rx_bytes = 1234567890ULL + static_cast<uint64_t>(n + tick);
  st.network_tx_bytes = 987654321ULL + static_cast<uint64_t>(n);
  st.network.MarkSet();
  for (const char* ifname : {"eth0", "wg0", "docker0"}) {
    types::NodeNetworkStats ns;
    ns.name = ifname;
    ns.oper_state = "up";
    ns.is_up = true;
    ns.rx_bytes = 1000000ULL * static_cast<uint64_t>(n) + 17;
    ns.tx_bytes = 2000000ULL * static_cast<uint64_t>(n) + 29;
    st.network.push_back(ns);
  }
  st.mesh_routes.MarkSet();
  for (int r = 0; r < 8; r++) {
    types::MeshRouteStats rs;
    // Peers are the eight nodes after n, wrapping at 10000: for n = 9995 the last one is node-3.
    // Its mesh address uses index + 1, as the records in HeartbeatFigures do.
    rs.peer_id = fmt::format("node-{}", (n + r + 1) % 10000);
    rs.mesh_ip = MeshIP((n + r + 1) % 10000 + 1);
    // r of 0, 3 and 6 are relayed, giving three relayed and five direct routes per report.
    rs.path = r % 3 == 0 ? "relay" : "direct";
    rs.current_endpoint = "198.51.100.7:51820";
    rs.direct_bytes_in = 123456ULL * static_cast<uint64_t>(r);
    rs.last_direct_at = Time::Date(2026, 3, 1, 11, 59, 0);
    st.mesh_routes.push_back(rs);
  }
  st.uptime_seconds = 86400ULL * 12;
  st.process_started_at = Time::Date(2026, 2, 17);
  st.package_version = "1.42.0-1";
  st.collected_at = Time::Date(2026, 3, 1, 12, 0, 0);
  return st;
}

// Depends on the node alone, not on the tick, so repeated reports from one node carry an identical
// inventory.
types::NodeInventory Inventory(int n) {
  types::NodeInventory inv;
  inv.host = {fmt::format("host-{}", n), "debian", "12", "6.1.0-18-amd64", "x86_64", "linux"};
  inv.cpu = {"AMD EPYC 7B13", "AuthenticAMD", 8, 16, 2450.0, 512};
  inv.memory = {17179869184ULL, "DDR4", 3200, 2, "Samsung"};
  inv.storage = {"/", "ssd", "ext4", 512000000000ULL, 212000000000ULL, 300000000000ULL};
  inv.network.MarkSet();
  for (int i = 0; i < 3; i++) {
    types::NodeInventoryNetworkNIC nic;
    nic.name = fmt::format("eth{}", i);
    nic.mac_address = fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", (n >> 16) & 255, (n >> 8) & 255, i);
    nic.ip_addresses = std::vector<std::string>{"192.168.1.10/24"};
    nic.mtu = 1500;
    nic.is_up = true;
    nic.is_physical = true;
    inv.network.push_back(nic);
  }
  return inv;
}

types::HeartbeatReport Report(const std::string& id, int n, int tick) {
  types::HeartbeatReport r;
  r.node_id = id;
  r.endpoints = {"203.0.113.10:51820", "192.168.1.10:51820"};
  r.e2e_public_key = fmt::format("key-{}", n);
  r.os = "linux";
  r.env = "server";
  r.agent_version = "1.42.0";
  r.stats = Stats(n, tick);
  r.inventory = Inventory(n);
  return r;
}

// ------------------------------------------------------------- the stores

std::string WithDatabase(const std::string& url, const std::string& db) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme + 3);
  size_t query = url.find('?');
  return url.substr(0, start + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

struct Bench {
  bool pg = false;
  std::filesystem::path dir;
  // The store's logger holds a plain pointer to this sink, so it is declared before store and
  // outlives it.
  NullSink sink;
  std::shared_ptr<HybridStore> store;
  std::string db_name;

  explicit Bench(bool with_pg) : pg(with_pg) {
    // Counts the instances within the process, so each gets its own directory and database.
    // db_name is built after the increment, so its number is one higher than the directory's.
    static int seq = 0;
    dir = std::filesystem::temp_directory_path() / fmt::format("velnor_nodes_bench_{}_{}", ::getpid(), seq++);
    // Process ids are reused, so a directory left by an earlier run could have this name. Clearing
    // it makes the store start empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    HybridStoreConfig c;
    c.sqlite_path = (dir / "store.db").string();
    c.logger = std::make_shared<core::Logger>("bench", &sink);
    if (pg) {
      // Needs VELNOR_TEST_PG_URL to be set, because a std::string cannot be built from the null
      // that getenv returns otherwise.
      std::string server = std::getenv("VELNOR_TEST_PG_URL");
      db_name = fmt::format("velnor_nodes_bench_{}_{}", ::getpid(), seq);
      auto admin = *PgPool::Open(server, PgPoolOptions{.max_open = 1, .max_idle = 0});
      // A database name cannot be a bound parameter, so it is joined into the statement. It
      // consists of a fixed prefix and two numbers, which need no quoting.
      admin->ExecScript(Context::Background(), "CREATE DATABASE " + db_name).value();
      admin->Close().IgnoreError("bench setup");
      c.pg_url = WithDatabase(server, db_name);
    }
    auto s = NewHybridStore(c);
    if (!s) {
      std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    store = *s;
  }
  ~Bench() {
    // The store is closed before its directory, which holds the SQLite file, is removed.
    store->Close().IgnoreError("bench teardown");
    std::filesystem::remove_all(dir);
  }

  types::Node Enrol(int n) {
    auto node = EnrollWithKind(*store, fmt::format("host-{}", n), fmt::format("key-{}", n), "linux", "server", "peer");
    // A failure ends the process, so no failed enrolment is ever timed as a fast one.
    if (!node) {
      std::fprintf(stderr, "enrol: %s\n", node.error().message().c_str());
      std::exit(1);
    }
    return *node;
  }
  void Beat(const std::string& id, int n, int tick) {
    auto r = UpdateHeartbeat(*store, Report(id, n, tick));
    // A call that succeeds but reports another status counts as a failure too, since nothing would
    // have been recorded.
    if (!r || r->status != types::HeartbeatStatus::kRecorded) {
      std::fprintf(stderr, "heartbeat: %s\n", r ? "not recorded" : r.error().message().c_str());
      std::exit(1);
    }
  }
};

// ------------------------------------------------------------ statistics

struct Spread {
  double min = 0, median = 0, max = 0;
};

// Sorts its own copy. An empty input gives zeros, and an even count gives the upper middle value:
// index 2 of 4.
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

// Sorts the caller's vector in place, which avoids copying what may be millions of samples, but
// the order of recording is lost. For 1000 samples and p 0.99 it returns index 990.
double Percentile(std::vector<int64_t>& ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  size_t i = std::min(ns.size() - 1, static_cast<size_t>(p * static_cast<double>(ns.size())));
  return static_cast<double>(ns[i]) / 1e3;  // microseconds
}

struct Run {
  double per_second = 0;
  double p99_us = 0;
};

// Runs op on 8 threads for the given time; op(thread, i) does one unit.
template <typename Op>
Run Threads(double seconds, Op op) {
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  // Each thread appends to its own vector, so recording a latency takes no lock that would disturb
  // the figures.
  std::vector<std::vector<int64_t>> lat(kThreads);
  std::vector<std::thread> threads;
  int64_t start = MonotonicNanos();
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Room for 1048576 samples up front, so that growing the vector does not interrupt the loop
      // before that many.
      lat[t].reserve(1 << 20);
      // Relaxed order is enough, because the flag guards no other data: the latencies are read
      // after join, which does the synchronising.
      for (int i = 0; !stop.load(std::memory_order_relaxed); i++) {
        int64_t t0 = MonotonicNanos();
        // The one op object is shared by the 8 threads, so whatever it touches must allow
        // concurrent calls.
        op(t, i);
        lat[t].push_back(MonotonicNanos() - t0);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  // Measured after the joins instead of using seconds, because each thread finishes the operation
  // it is in. 17000 operations in a real 2.125 s give 8000 per second.
  double elapsed = static_cast<double>(MonotonicNanos() - start) / 1e9;
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Run r;
  r.per_second = static_cast<double>(all.size()) / elapsed;
  r.p99_us = Percentile(all, 0.99);
  return r;
}

// --------------------------------------------------------------- heartbeat

void HeartbeatFigures(bool pg, int nodes, int rounds, double seconds) {
  Bench b(pg);
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(nodes));
  if (pg) {
    for (int i = 0; i < nodes; i++) ids.push_back(b.Enrol(i).id);
  } else {
    // Setting up 10,000 nodes through enrolment is the other figure's job.
    std::unique_lock lock(b.store->mu());
    for (int i = 0; i < nodes; i++) {
      types::Node n;
      n.id = fmt::format("node-{}", 1700000000000000000LL + i);
      n.name = fmt::format("host-{}", i);
      n.mesh_ip = MeshIP(i + 1);
      n.mesh_ipv6 = types::MeshIPv6FromMeshIP(n.mesh_ip);
      n.dns_name = fmt::format("host-{}.velnor.mesh", i);
      n.kind = "peer";
      n.e2e_public_key = fmt::format("key-{}", i);
      b.store->MemoryLocked().nodes[n.id] = n;
      ids.push_back(n.id);
    }
  }
  // One untimed report per node, so that the timed ones replace full records. It also comes before
  // prebuilt is filled, which gives the reference records of the same size.
  for (int i = 0; i < nodes; i++) b.Beat(ids[static_cast<size_t>(i)], i, 0);

  // The reference: the least a heartbeat writes.
  std::shared_ptr<PgPool> pool = b.store->DB();
  PgStatement bare;
  // Registered once here; the timed loop then passes just the two parameters.
  if (pg) bare = pool->Register("UPDATE nodes SET last_seen = $1 WHERE id = $2");
  // Takes the records as they stand now, so the reference only puts an existing one back and pays
  // nothing for building it.
  std::vector<SharedNode> prebuilt;
  if (!pg) {
    std::shared_lock lock(b.store->mu());
    for (const auto& id : ids) prebuilt.push_back(b.store->MemoryLocked().nodes.at(id));
  }
  auto reference = [&](int t, int i) {
    // Spreads threads over the nodes without a shared random generator. With 1000 nodes thread 0
    // visits 0, 503, 6 and thread 1 starts at 761. The step shares no factor with 1000 or 10000,
    // so a thread reaches each node once per full cycle. heartbeat must use the same formula to
    // touch nodes in the same pattern.
    size_t k = static_cast<size_t>((static_cast<uint64_t>(t) * 2654435761u + static_cast<uint64_t>(i) * 40503u) %
                                   static_cast<uint64_t>(nodes));
    if (pg) {
      pool->Exec(Context::Background(), bare, {SystemClock().Now(), ids[k]}).IgnoreError("bench reference");
    } else {
      std::unique_lock lock(b.store->mu());
      b.store->MemoryLocked().nodes[ids[k]] = prebuilt[k];
      // Kept inside the lock and counted in the reference, along with the swap itself.
      b.store->NotifyLocked();
    }
  };
  std::vector<types::HeartbeatReport> reports;
  // Built beforehand so that formatting strings is not timed. Tick 1 makes the first timed report
  // differ from the tick 0 one above; later passes repeat it. The threads share these and only
  // read them.
  for (int i = 0; i < nodes; i++) reports.push_back(Report(ids[static_cast<size_t>(i)], i, 1));
  auto heartbeat = [&](int t, int i) {
    size_t k = static_cast<size_t>((static_cast<uint64_t>(t) * 2654435761u + static_cast<uint64_t>(i) * 40503u) %
                                   static_cast<uint64_t>(nodes));
    auto r = UpdateHeartbeat(*b.store, reports[k]);
    if (!r || r->status != types::HeartbeatStatus::kRecorded) std::abort();
  };

  std::vector<double> rate, p99, ratio, ref_rate;
  for (int round = 0; round < rounds; round++) {
    // The two sides alternate and are divided within the round, so slow drift of the machine
    // weighs less. A ratio of 0.75 means heartbeats run at three quarters of the bare write's
    // rate.
    Run ref = Threads(seconds, reference);
    Run hb = Threads(seconds, heartbeat);
    rate.push_back(hb.per_second);
    p99.push_back(hb.p99_us);
    ref_rate.push_back(ref.per_second);
    ratio.push_back(hb.per_second / ref.per_second);
  }
  Spread r = SpreadOf(rate), p = SpreadOf(p99), q = SpreadOf(ratio), f = SpreadOf(ref_rate);
  std::printf("heartbeat %-8s %6d nodes  8 threads: %9.0f /%9.0f /%9.0f per s   p99 %7.1f /%7.1f /%7.1f us   "
              "bare write %9.0f /%9.0f /%9.0f per s   ratio %.3f /%.3f /%.3f\n",
              pg ? "postgres" : "memory", nodes, r.min, r.median, r.max, p.min, p.median, p.max, f.min, f.median,
              f.max, q.min, q.median, q.max);
  std::fflush(stdout);
}

// --------------------------------------------------------------- enrolment

void EnrolmentFigures(bool pg, int total) {
  Bench b(pg);
  // total must be at least this, as each window copies 200 entries from times.
  constexpr int kWindow = 200;
  const int marks[] = {0, 1000, 5000, 10000};
  std::vector<double> times;  // microseconds, one per enrolment
  times.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; i++) {
    int64_t t0 = MonotonicNanos();
    types::Node n = b.Enrol(i);
    times.push_back(static_cast<double>(MonotonicNanos() - t0) / 1e3);
    // Outside the timed part, but it must follow each enrolment: the next one then meets a store
    // whose records are full.
    b.Beat(n.id, i, 0);
  }
  double base = 0;
  for (int mark : marks) {
    if (mark > total) break;
    // Centres the window on the mark and shifts it back if it would pass the end. With total
    // 10000, mark 1000 covers 900 to 1099, while mark 10000 covers 9800 to 9999.
    int from = std::max(0, std::min(total - kWindow, mark - kWindow / 2));
    if (mark == 0) from = 0;
    std::vector<double> w(times.begin() + from, times.begin() + from + kWindow);
    Spread s = SpreadOf(w);
    // The marks ascend from 0, so base is set before any other window divides by it.
    if (mark == 0) base = s.median;
    std::printf("enrolment %-8s at %5d nodes: %8.1f /%8.1f /%8.1f us  (median / median at 0: %.2f)\n",
                pg ? "postgres" : "memory", mark, s.min, s.median, s.max, s.median / base);
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace velnor::store

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 2;
  // Without the variable the default leaves PostgreSQL out, since Bench cannot connect without it.
  std::string modes = std::getenv("VELNOR_TEST_PG_URL") ? "memory,postgres" : "memory";
  std::string figures = "heartbeat,enrolment";
  int enrol_to = 10000;
  // Options are read as name and value pairs. A last name without a value is ignored, and so is an
  // unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--modes") modes = argv[i + 1];
    if (a == "--figures") figures = argv[i + 1];
    if (a == "--enrol-to") enrol_to = std::atoi(argv[i + 1]);
  }
  for (bool pg : {false, true}) {
    // Looks for the word anywhere in the list, so "memory,postgres" selects both in either order.
    // figures is matched the same way.
    if (modes.find(pg ? "postgres" : "memory") == std::string::npos) continue;
    if (figures.find("heartbeat") != std::string::npos) {
      // Each call builds its own Bench, so the 10000-node run does not inherit the records of the
      // 1000-node run.
      for (int nodes : {1000, 10000}) velnor::store::HeartbeatFigures(pg, nodes, rounds, seconds);
    }
    if (figures.find("enrolment") != std::string::npos) velnor::store::EnrolmentFigures(pg, enrol_to);
  }
  return 0;
}
