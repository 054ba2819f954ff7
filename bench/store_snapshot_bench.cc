// Snapshot save with realistic nodes: time, size and store-lock hold; the
// save beside bare writes of its document (to a file, and as the row), with
// the page faults of each; the wait of a concurrent writer while a save
// runs, and the coalescing of a write burst into one save and one wake-up
// per idle subscriber; a save's CPU and a start-up beside Boost.JSON alone
// on the same document, with the memory a started store keeps per node;
// a WAF block into the full memory list, and a save's lock hold with it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/waf_blocks_ops.h"
#include "store/snapshot.h"

namespace velnor::store {
namespace {

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

std::string MeshIP(int n) { return fmt::format("100.{}.{}.{}", 64 + n / 65536, (n / 256) % 256, n % 256); }

// A node as a busy agent reports it: three interfaces, eight mesh routes,
// a device inventory.
types::Node RealisticNode(int n) {
  types::Node node;
  node.id = fmt::format("node-{}", 1700000000000000000LL + n);
  node.name = fmt::format("host-{}", n);
  node.mesh_ip = MeshIP(n + 1);
  node.mesh_ipv6 = fmt::format("fd76:656c:6e6f::{:x}:{:x}", (n + 1) >> 16, (n + 1) & 0xffff);
  node.dns_name = fmt::format("host-{}.velnor.mesh", n);
  node.registered_at = Time::Date(2026, 1, 1).Add(Duration::Seconds(n));
  node.last_seen = Time::Date(2026, 3, 1, 12, 0, 0, 123456789);
  node.endpoints = std::vector<std::string>{"203.0.113.10:51820", "[2001:db8::10]:51820", "192.168.1.10:51820"};
  // Its own key: a key shared by two nodes is an address issue.
  node.e2e_public_key = fmt::format("c2VjcmV0LXB1YmxpYy1rZXktb2YtdGhlLW5vZGUt{:016d}==", n);
  node.kind = "peer";
  node.os = "linux";
  node.env = "prod";
  node.agent_version = "1.42.0";
  types::NodeStats st;
  st.cpu_usage = 12.5 + n % 50;
  st.memory_usage = 43.25;
  st.disk_usage = 71.0;
  st.network_rx_bytes = 1234567890ULL + n;
  st.network_tx_bytes = 987654321ULL + n;
  st.network.MarkSet();
  for (const char* ifname : {"eth0", "wg0", "docker0"}) {
    types::NodeNetworkStats ns;
    ns.name = ifname;
    ns.oper_state = "up";
    ns.is_up = true;
    ns.rx_bytes = 1000000ULL * n + 17;
    ns.tx_bytes = 2000000ULL * n + 29;
    ns.rx_errors = 3;
    st.network.push_back(ns);
  }
  st.mesh_routes.MarkSet();
  for (int r = 0; r < 8; r++) {
    types::MeshRouteStats rs;
    rs.peer_id = fmt::format("node-{}", 1700000000000000000LL + (n + r + 1) % 10000);
    rs.mesh_ip = MeshIP((n + r + 1) % 10000 + 1);
    rs.path = r % 3 == 0 ? "relay" : "direct";
    rs.current_endpoint = "198.51.100.7:51820";
    rs.direct_endpoint = "198.51.100.7:51820";
    rs.relay_endpoint = "relay-1.example.net:3478";
    rs.direct_bytes_in = 123456ULL * r;
    rs.direct_bytes_out = 654321ULL * r;
    rs.relay_bytes_in = 1111ULL * r;
    rs.last_direct_at = Time::Date(2026, 3, 1, 11, 59, 0);
    st.mesh_routes.push_back(rs);
  }
  st.uptime_seconds = 86400ULL * 12;
  st.process_started_at = Time::Date(2026, 2, 17);
  st.package_version = "1.42.0-1";
  st.package_manager = "apt";
  st.collected_at = node.last_seen;
  node.stats = st;
  types::NodeInventory inv;
  inv.collected_at = node.last_seen;
  inv.host = {fmt::format("host-{}", n), "debian", "12", "6.1.0-18-amd64", "x86_64", "linux"};
  inv.cpu = {"AMD EPYC 7B13", "AuthenticAMD", 8, 16, 2450.0, 512};
  inv.memory = {17179869184ULL, "DDR4", 3200, 2, "Samsung"};
  inv.storage = {"/", "ssd", "ext4", 512000000000ULL, 212000000000ULL, 300000000000ULL};
  inv.network.MarkSet();
  for (int i = 0; i < 3; i++) {
    types::NodeInventoryNetworkNIC nic;
    nic.name = fmt::format("eth{}", i);
    nic.mac_address = "52:54:00:12:34:56";
    nic.ip_addresses = std::vector<std::string>{"192.168.1.10/24", "fe80::5054:ff:fe12:3456/64"};
    nic.mtu = 1500;
    nic.speed_mbps = 10000;
    nic.oper_state = "up";
    nic.is_up = true;
    nic.kind = "ethernet";
    nic.is_physical = true;
    inv.network.push_back(nic);
  }
  node.inventory = inv;
  return node;
}

struct Fixture {
  std::filesystem::path dir;
  NullSink sink;
  std::shared_ptr<HybridStore> store;

  explicit Fixture(int nodes, PersistenceOptions persistence = {}) {
    dir = std::filesystem::temp_directory_path() / fmt::format("velnor_store_bench_{}_{}", ::getpid(), nodes);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    HybridStoreConfig c;
    c.sqlite_path = (dir / "store.db").string();
    c.logger = std::make_shared<core::Logger>("bench", &sink);
    c.persistence = persistence;
    store = *NewHybridStore(c);
    std::unique_lock lock(store->mu());
    for (int i = 0; i < nodes; i++) {
      auto n = RealisticNode(i);
      store->MemoryLocked().nodes[n.id] = n;
    }
  }
  ~Fixture() {
    store->Close().IgnoreError("benchmark teardown");
    std::filesystem::remove_all(dir);
  }
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// One whole save, and its phases: the copy under the write lock, the
// encoding and the write after it.
void BM_SnapshotSave(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  int64_t lock_ns = 0, encode_ns = 0, size = 0;
  for (auto _ : state) {
    if (!SaveSnapshot(*f.store)) state.SkipWithError("save failed");
    state.PauseTiming();
    lock_ns += f.store->snapshot_book().last_lock_hold_ns.load();
    int64_t t1 = MonotonicNanos();
    StoreSnapshot snap;
    {
      std::unique_lock lock(f.store->mu());
      snap = SnapshotLocked(*f.store, Context::Background());
    }
    auto data = EncodeSnapshotForStorage(*f.store, std::move(snap));
    int64_t t2 = MonotonicNanos();
    encode_ns += t2 - t1;
    size = static_cast<int64_t>(data->size());
    state.ResumeTiming();
  }
  state.counters["lock_held_ms"] = Ms(lock_ns) / static_cast<double>(state.iterations());
  state.counters["build_encode_ms"] = Ms(encode_ns) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SnapshotSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);

// A blocked request's record as the WAF hands it on.
WAFBlock FloodBlock(int n) {
  return {.rule_id = "velnor-sqli-union",
          .client_ip = fmt::format("10.{}.{}.{}", 128 + n / 65536 % 128, n / 256 % 256, n % 256),
          .country = "DE",
          .request_uri = "/v1/nodes",
          .request_method = "GET",
          .user_agent = fmt::format("Mozilla/5.0 (client {})", n % 4096),
          .matched_pattern = "SQL Injection - UNION"};
}

// Memory-mode blocks once the list holds its 1000: one AddWAFBlock (the
// oldest then goes), and the store-lock hold of a save of that list.
void BM_WAFBlockIntoFullList(benchmark::State& state) {
  Fixture f(0);
  for (int i = 0; i < 1000; i++) {
    if (!AddWAFBlock(*f.store, FloodBlock(i))) state.SkipWithError("add failed");
  }
  int n = 1000;
  for (auto _ : state) {
    if (!AddWAFBlock(*f.store, FloodBlock(n++))) state.SkipWithError("add failed");
  }
  int64_t lock_ns = 0;
  constexpr int kSaves = 20;
  for (int i = 0; i < kSaves; i++) {
    if (!AddWAFBlock(*f.store, FloodBlock(n++)) || !SaveSnapshot(*f.store)) state.SkipWithError("save failed");
    lock_ns += f.store->snapshot_book().last_lock_hold_ns.load();
  }
  state.counters["save_lock_held_us"] = static_cast<double>(lock_ns) / kSaves / 1e3;
}
BENCHMARK(BM_WAFBlockIntoFullList)->Unit(benchmark::kMicrosecond);

int64_t MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// The reference: the document's bytes written to a file of their own with
// nothing around them (truncated, rewritten in place, no sync: the store's
// WAL commit does not sync either).
class BareFileWrite {
 public:
  BareFileWrite(const std::filesystem::path& path, std::string doc) : doc_(std::move(doc)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~BareFileWrite() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Write() {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < doc_.size()) {
      ssize_t n = ::pwrite(fd_, doc_.data() + done, doc_.size() - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  std::string doc_;
  int fd_ = -1;
};

// The floor inside SQLite: the same bytes as the snapshot row, through a
// prepared statement with the text bound in place, into a database of the
// store's settings. SQLite builds the whole record in a fresh allocation,
// so its faults are what a save cannot get below.
class BareRowWrite {
 public:
  BareRowWrite(const std::filesystem::path& path, std::string doc) : doc_(std::move(doc)) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -64000;"
                 "PRAGMA mmap_size = 268435456; CREATE TABLE IF NOT EXISTS snapshots (id INTEGER PRIMARY KEY,"
                 " data TEXT NOT NULL, version INTEGER NOT NULL, created_at TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO snapshots (id, data, version, created_at) VALUES (1, ?1, 1, datetime('now')) "
                       "ON CONFLICT(id) DO UPDATE SET data = excluded.data, version = excluded.version, "
                       "created_at = excluded.created_at",
                       -1, &st_, nullptr);
  }
  ~BareRowWrite() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  bool Write() {
    sqlite3_bind_text64(st_, 1, doc_.data(), doc_.size(), SQLITE_STATIC, SQLITE_UTF8);
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    return rc == SQLITE_DONE;
  }

 private:
  std::string doc_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

struct Spread {
  std::vector<double> v;
  void Report(benchmark::State& state, const std::string& name) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
  }
};

// Rounds of one save, one bare file write of the encoded document and one
// bare row write of it, the order rotating: the ratio of the save's time to
// the file write's, the absolute times, and the page faults of each. A save
// whose buffers are kept faults no more than the bare row write, so its
// time does not follow the cost of a fault.
void BM_SnapshotSaveBesideBareWrite(benchmark::State& state) {
  constexpr int kRounds = 9;
  Fixture f(static_cast<int>(state.range(0)));
  std::string doc;
  {
    StoreSnapshot snap;
    {
      std::unique_lock lock(f.store->mu());
      snap = SnapshotLocked(*f.store, Context::Background());
    }
    doc = *EncodeSnapshotForStorage(*f.store, std::move(snap));
  }
  size_t size = doc.size();
  BareFileWrite file(f.dir / "bare.json", doc);
  BareRowWrite row(f.dir / "bare.db", std::move(doc));
  // All warm: the first of each fills caches once.
  if (!SaveSnapshot(*f.store) || !file.Write() || !row.Write()) state.SkipWithError("warm-up failed");
  Spread ratio, row_ratio, save_ms, file_ms, row_ms, save_faults, file_faults, row_faults;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      double t[3], faults[3];
      for (int k = 0; k < 3; k++) {
        int side = (k + r) % 3;
        int64_t f0 = MinorFaults(), t0 = MonotonicNanos();
        bool ok = side == 0 ? SaveSnapshot(*f.store).has_value() : side == 1 ? file.Write() : row.Write();
        t[side] = Ms(MonotonicNanos() - t0);
        faults[side] = static_cast<double>(MinorFaults() - f0);
        if (!ok) state.SkipWithError("write failed");
      }
      ratio.v.push_back(t[0] / t[1]);
      row_ratio.v.push_back(t[0] / t[2]);
      save_ms.v.push_back(t[0]);
      file_ms.v.push_back(t[1]);
      row_ms.v.push_back(t[2]);
      save_faults.v.push_back(faults[0]);
      file_faults.v.push_back(faults[1]);
      row_faults.v.push_back(faults[2]);
    }
  }
  ratio.Report(state, "ratio");
  row_ratio.Report(state, "row_ratio");
  save_ms.Report(state, "save_ms");
  file_ms.Report(state, "file_ms");
  row_ms.Report(state, "row_ms");
  save_faults.Report(state, "save_faults");
  file_faults.Report(state, "file_faults");
  row_faults.Report(state, "row_faults");
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SnapshotSaveBesideBareWrite)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A writer that changes one node every 200 µs while saves of the whole
// state run back to back: how long each write waits for the store lock.
void BM_WriterWaitDuringSave(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::vector<std::string> ids;
  {
    std::shared_lock lock(f.store->mu());
    for (const auto& [id, n] : f.store->MemoryLocked().nodes) ids.push_back(id);
  }
  std::atomic<bool> stop{false};
  std::vector<int64_t> waits;
  std::thread writer([&] {
    size_t i = 0;
    while (!stop.load()) {
      int64_t t0 = MonotonicNanos();
      std::unique_lock lock(f.store->mu());
      int64_t t1 = MonotonicNanos();
      // A heartbeat: the node is replaced by a changed copy.
      auto& slot = f.store->MemoryLocked().nodes[ids[i++ % ids.size()]];
      types::Node node = *slot;
      node.last_seen = node.last_seen.Add(Duration::Seconds(1));
      node.stats->cpu_usage += 0.5;
      slot = std::move(node);
      f.store->NotifyLocked();
      lock.unlock();
      waits.push_back(t1 - t0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto _ : state) {
    if (!SaveSnapshot(*f.store)) state.SkipWithError("save failed");
  }
  stop = true;
  writer.join();
  std::sort(waits.begin(), waits.end());
  auto pct = [&](double p) {
    if (waits.empty()) return 0.0;
    return Ms(waits[std::min(waits.size() - 1, static_cast<size_t>(p * static_cast<double>(waits.size())))]);
  };
  state.counters["writes"] = static_cast<double>(waits.size());
  state.counters["wait_p50_ms"] = pct(0.50);
  state.counters["wait_p99_ms"] = pct(0.99);
  state.counters["wait_max_ms"] = waits.empty() ? 0.0 : Ms(waits.back());
}
BENCHMARK(BM_WriterWaitDuringSave)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// 1,000 writes within one save interval: saves written by the loop and
// wake-ups seen by an idle subscriber (one that waits without draining in
// between) and by a subscriber that drains at once.
void BM_WriteBurstCoalescing(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f(0, PersistenceOptions{Duration::Seconds(1), Duration::Hours(1)});
    auto idle = f.store->Subscribe();
    auto eager = f.store->Subscribe();
    std::atomic<int> eager_wakes{0};
    std::thread drainer([&] {
      while (eager.signal->Wait() == ChangeSignal::Wake::kChanged) eager_wakes++;
    });
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto done = f.store->StartPersistenceAsync(ctx);
    auto saves = f.store->save_events();
    int64_t t0 = MonotonicNanos();
    for (int i = 0; i < 1000; i++) {
      std::unique_lock lock(f.store->mu());
      auto n = RealisticNode(i);
      f.store->MemoryLocked().nodes[n.id] = n;
      f.store->NotifyLocked();
    }
    int64_t burst_ns = MonotonicNanos() - t0;
    // Wait for the tick's save, then one more interval to see nothing else.
    saves->Wait(Duration::Seconds(5));
    saves->Wait(Duration::Milliseconds(1500));
    int idle_wakes = 0;
    while (idle.signal->TryTake()) idle_wakes++;
    state.counters["burst_ms"] = Ms(burst_ns);
    state.counters["saves"] = static_cast<double>(f.store->snapshot_saves());
    state.counters["idle_wakeups"] = idle_wakes;
    state.counters["eager_wakeups"] = eager_wakes.load();
    cancel();
    done->Wait();
    eager.Unsubscribe();
    drainer.join();
  }
}
BENCHMARK(BM_WriteBurstCoalescing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU seconds of this process so far.
double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A store opened on an empty folder and closed again: the fixed part of
// every start (the side store's schema built on a new file, the parts'
// memory prepared), and the same on the file it left (the schema checked
// and found current).
void BM_EmptyStoreStart(benchmark::State& state) {
  const bool fresh = state.range(0) == 1;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("velnor_store_bench_empty_{}", ::getpid());
  NullSink sink;
  HybridStoreConfig c;
  c.sqlite_path = (dir / "store.db").string();
  c.logger = std::make_shared<core::Logger>("bench", &sink);
  Spread ms;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    if (fresh) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
    int64_t t0 = MonotonicNanos();
    auto store = NewHybridStore(c);
    ms.v.push_back(Ms(MonotonicNanos() - t0));
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
    (*store)->Close().IgnoreError("benchmark");
  }
  std::filesystem::remove_all(dir);
  ms.Report(state, "start_ms");
}
BENCHMARK(BM_EmptyStoreStart)->Arg(1)->Arg(0)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copies the side store's files into a folder of their own, so that a
// store can start on them while the one that wrote them stays open. The
// log is checkpointed and emptied first, as a clean stop leaves the files.
std::string CopyStoreFiles(HybridStore& store, const std::filesystem::path& from, const std::string& to) {
  if (auto r = store.sqlite()->Exec(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
    std::fprintf(stderr, "checkpoint: %s\n", r.error().message().c_str());
  }
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  for (const char* name : {"store.db", "store.db-wal"}) {
    if (std::filesystem::exists(from / name)) std::filesystem::copy_file(from / name, std::filesystem::path(to) / name);
  }
  return to + "/store.db";
}

// In rounds, the order alternating: a save's CPU beside Boost.JSON alone
// serialising the same document (as a parsed value), and the start-up (a
// store opened on a copy of the saved files) beside Boost.JSON alone
// parsing the stored document. Also the save's encoding alone (the copy
// finished and the document built, no write) and the start's reading of the
// document alone, each beside the same reference, and the resident memory a
// started store keeps per node.
void BM_SaveAndStartBesideBoostJSON(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  Spread save_ms, encode_ms, boost_encode_ms, start_ms, decode_ms, boost_parse_ms, save_ratio, encode_ratio,
      start_ratio, decode_ratio;
  double rss_per_node = 0;
  size_t bytes = 0;
  std::string err;
  for (auto _ : state) {
    Fixture f(nodes);
    // The first save grows the document buffer that later ones reuse, as
    // the persistence loop's saves after the first.
    if (auto saved = SaveSnapshot(*f.store); !saved) err = "save failed: " + saved.error().message();
    for (int r = 0; r < rounds && err.empty(); r++) {
      {
        std::unique_lock lock(f.store->mu());
        auto& first = f.store->MemoryLocked().nodes.begin()->second;
        types::Node changed = *first;
        changed.last_seen = Time::Date(2026, 3, 2).Add(Duration::Seconds(r));
        first = SharedNode(std::move(changed));
        f.store->NotifyLocked();
      }
      const bool ours_first = r % 2 == 0;
      double save = 0, encode = 0, boost_encode = 0, start = 0, decode = 0, boost_parse = 0;
      std::string data;
      auto ours_save = [&] {
        double c0 = ProcessCPUSeconds();
        if (auto saved = SaveSnapshot(*f.store); !saved) err = "save failed: " + saved.error().message();
        save = ProcessCPUSeconds() - c0;
        auto snap = ExportSnapshot(*f.store);
        c0 = ProcessCPUSeconds();
        auto encoded = EncodeSnapshotForStorage(*f.store, std::move(*snap));
        encode = ProcessCPUSeconds() - c0;
        data = std::move(*encoded);
      };
      auto ours_start = [&] {
        std::string path = CopyStoreFiles(*f.store, f.dir, f.dir.string() + ".start");
        NullSink sink;
        HybridStoreConfig c;
        c.sqlite_path = path;
        c.logger = std::make_shared<core::Logger>("bench", &sink);
        int64_t rss0 = ResidentBytes();
        int64_t t0 = MonotonicNanos();
        auto started = NewHybridStore(c);
        start = static_cast<double>(MonotonicNanos() - t0) / 1e9;
        if (!started) {
          err = "start failed: " + started.error().message();
        } else {
          rss_per_node = static_cast<double>(ResidentBytes() - rss0) / nodes;
          (*started)->Close().IgnoreError("benchmark");
        }
        std::filesystem::remove_all(f.dir.string() + ".start");
        t0 = MonotonicNanos();
        auto decoded = DecodeStoredSnapshot(*f.store, data, nullptr, /*accept_address_issues=*/true);
        decode = static_cast<double>(MonotonicNanos() - t0) / 1e9;
        if (!decoded) err = "decode failed: " + decoded.error().message();
      };
      auto boost_side = [&] {
        int64_t t0 = MonotonicNanos();
        boost::json::value v = boost::json::parse(data);
        boost_parse = static_cast<double>(MonotonicNanos() - t0) / 1e9;
        double c0 = ProcessCPUSeconds();
        std::string again = boost::json::serialize(v);
        boost_encode = ProcessCPUSeconds() - c0;
        benchmark::DoNotOptimize(again);
      };
      // The reference needs the document, so it goes between our save and
      // our start in one order and around them in the other.
      ours_save();
      if (ours_first) {
        ours_start();
        boost_side();
      } else {
        boost_side();
        ours_start();
      }
      if (!err.empty()) break;
      bytes = data.size();
      save_ms.v.push_back(save * 1e3);
      encode_ms.v.push_back(encode * 1e3);
      boost_encode_ms.v.push_back(boost_encode * 1e3);
      start_ms.v.push_back(start * 1e3);
      decode_ms.v.push_back(decode * 1e3);
      boost_parse_ms.v.push_back(boost_parse * 1e3);
      save_ratio.v.push_back(save / boost_encode);
      encode_ratio.v.push_back(encode / boost_encode);
      start_ratio.v.push_back(start / boost_parse);
      decode_ratio.v.push_back(decode / boost_parse);
    }
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  save_ms.Report(state, "save_cpu_ms");
  boost_encode_ms.Report(state, "boost_encode_ms");
  save_ratio.Report(state, "save_vs_boost");
  encode_ms.Report(state, "encode_cpu_ms");
  encode_ratio.Report(state, "encode_vs_boost");
  start_ms.Report(state, "start_ms");
  boost_parse_ms.Report(state, "boost_parse_ms");
  start_ratio.Report(state, "start_vs_boost");
  decode_ms.Report(state, "decode_ms");
  decode_ratio.Report(state, "decode_vs_boost");
  state.counters["rss_per_node"] = rss_per_node;
}
BENCHMARK(BM_SaveAndStartBesideBoostJSON)
    ->Args({10000, 5})
    ->Args({50000, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velnor::store
