// The embedded store at scale on the real coordinator binary (no
// PostgreSQL): N nodes under a steady rate of heartbeats, so the
// persistence loop saves the whole snapshot about once a second. In
// interleaved rounds, "/healthz" under wrk with saves running and with
// saves paused (the process's one low-priority save thread stopped by
// ptrace while it is idle, so the loop waits before its next save with no
// lock held); p99 of each and the ratio, min/median/max. Also the binary's
// start-up on the seeded file (up to the first "/healthz" answer) and its
// resident memory per node.
//
// The start-up (to the first "/healthz" answer) is timed in rounds of its
// own, each on a fresh copy of the seeded file, beside Boost.JSON alone
// parsing the document stored in that file.
//
// Usage: embedded_saves_bench [--nodes=50000] [--rate=1000] [--rounds=5] [--duration=5] [--connections=16]
//                             [--wrk_threads=2] [--senders=4] [--start_rounds=3] [--reference=BINARY]
//                             [--start_only=1]
#include <curl/curl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "bench_coordinator.h"
#include "load_tools.h"
#include "seeded_nodes.h"

using namespace velnor;
using bench::NodeID;
using bench::NodeToken;
using bench::SeedStore;
using namespace velnor::bench::load;
using velnor::bench::Client;

namespace {

// The stored document, read straight out of the side store's file.
std::string StoredDocument(const std::string& path) {
  sqlite3* db = nullptr;
  std::string doc;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM snapshots WHERE id = 1", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      doc.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return doc;
}

double BoostParseSeconds(const std::string& doc) {
  auto t0 = std::chrono::steady_clock::now();
  boost::json::value v = boost::json::parse(doc);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!v.is_object()) return -1;
  return s;
}

std::string HeartbeatBody(int i, int tick) {
  return fmt::format(R"({{"id":"{}","e2e_public_key":"pk-bench-{}","os":"linux","env":"server",)"
                     R"("agent_version":"1.4.2","endpoints":["203.0.113.{}:51820"]}})",
                     NodeID(i), i, tick % 250 + 1);
}

// The coordinator's thread at nice 19: the save worker, made by the first
// save.
pid_t SaveThread(pid_t pid) {
  std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = ReadFile(dir + "/" + e->d_name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream is(stat.substr(close + 2));
    std::string f;
    // Fields after the name: state is 3rd overall; nice is the 19th.
    for (int k = 3; k <= 19 && is >> f; k++) {
      if (k == 19 && f == "19") found = std::atoi(e->d_name);
    }
  }
  closedir(d);
  return found;
}

// Stops tid while it waits for work (in futex), so it holds no lock.
bool Pause(pid_t pid, pid_t tid) {
  for (int attempt = 0; attempt < 200; attempt++) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
      std::perror("ptrace seize");
      return false;
    }
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    int st = 0;
    waitpid(tid, &st, __WALL);
    std::string sc = ReadFile(fmt::format("/proc/{}/task/{}/syscall", pid, tid));
    if (sc.starts_with("202 ")) return true;  // futex: idle in its queue's wait
    ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    usleep(10000);
  }
  return false;
}

void Resume(pid_t tid) { ptrace(PTRACE_DETACH, tid, nullptr, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  int nodes = std::atoi(Flag(argc, argv, "nodes", "50000").c_str());
  int rate = std::atoi(Flag(argc, argv, "rate", "1000").c_str());
  int rounds = std::atoi(Flag(argc, argv, "rounds", "5").c_str());
  int duration = std::atoi(Flag(argc, argv, "duration", "5").c_str());
  int conns = std::atoi(Flag(argc, argv, "connections", "16").c_str());
  int wrk_threads = std::atoi(Flag(argc, argv, "wrk_threads", "2").c_str());
  int senders = std::atoi(Flag(argc, argv, "senders", "4").c_str());
  int start_rounds = std::atoi(Flag(argc, argv, "start_rounds", "3").c_str());
  // Another build started in the same rounds (its empty and seeded starts
  // beside this one's, order alternating); the saves part can be left out.
  std::string reference = Flag(argc, argv, "reference", "");
  bool start_only = Flag(argc, argv, "start_only", "0") == "1";
  if (!InstallHTTPTools()) return 1;
  RaiseFileLimit();
  curl_global_init(CURL_GLOBAL_ALL);

  // One seeded file; every start below runs on a copy of it.
  std::string seeded = (std::filesystem::temp_directory_path() / fmt::format("velnor_seed-{}", getpid())).string();
  std::filesystem::create_directories(seeded);
  auto t_seed = std::chrono::steady_clock::now();
  if (!SeedStore(seeded + "/store.db", nodes)) return 1;
  double seed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_seed).count();
  std::string doc = StoredDocument(seeded + "/store.db");
  if (doc.empty()) {
    std::fprintf(stderr, "no stored document in the seeded file\n");
    return 1;
  }
  auto copy_seeded = [&seeded](const std::string& dir) {
    std::error_code ec;
    for (const char* f : {"/store.db", "/store.db-wal"}) {
      if (std::filesystem::exists(seeded + f))
        std::filesystem::copy_file(seeded + f, dir + f, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return false;
    }
    return true;
  };
  std::printf("embedded_saves_bench: %d nodes (seeded in %.1f s, document %.1f MB), load average at start %s\n", nodes,
              seed_s, static_cast<double>(doc.size()) / 1e6, LoadAverage().c_str());

  // Start-up beside Boost.JSON parsing the same document, interleaved.
  // The same binary on an empty store gives the fixed part of a start and
  // the resident memory of a process with no nodes.
  std::vector<double> start_s, parse_s, start_ratio, empty_s, store_ratio, ref_start_s, ref_empty_s, vs_ref,
      empty_vs_ref;
  long empty_rss = 0;
  // The empty and the seeded start of one build.
  auto starts = [&](const std::string& binary, double& empty_start, double& seeded_start, long* rss) {
    {
      bench::BenchCoordinator empty;
      if (!empty.Start(nullptr, "velnor_embedded_empty", {}, binary)) return false;
      empty_start = empty.start_seconds();
      if (rss) *rss = bench::load::ResidentKiB(empty.pid());
    }
    bench::BenchCoordinator once;
    once.prepare = copy_seeded;
    if (!once.Start(nullptr, "velnor_embedded_start", {}, binary)) return false;
    seeded_start = once.start_seconds();
    once.Stop();
    return true;
  };
  for (int r = 0; r < start_rounds; r++) {
    double p1 = BoostParseSeconds(doc);
    double empty = 0, st = 0, ref_empty = 0, ref_st = 0;
    bool ours_first = r % 2 == 0;
    if (!reference.empty() && !ours_first && !starts(reference, ref_empty, ref_st, nullptr)) return 1;
    if (!starts(VELNOR_BENCH_COORDINATOR, empty, st, &empty_rss)) return 1;
    if (!reference.empty() && ours_first && !starts(reference, ref_empty, ref_st, nullptr)) return 1;
    empty_s.push_back(empty);
    if (!reference.empty()) {
      ref_start_s.push_back(ref_st);
      ref_empty_s.push_back(ref_empty);
      vs_ref.push_back(ref_st > 0 ? st / ref_st : 0);
      empty_vs_ref.push_back(ref_empty > 0 ? empty / ref_empty : 0);
      std::printf("start round %d: reference start-up %.3f s (empty store %.3f s)\n", r + 1, ref_st, ref_empty);
    }
    double p2 = BoostParseSeconds(doc);
    double p = (p1 + p2) / 2;
    start_s.push_back(st);
    parse_s.push_back(p);
    start_ratio.push_back(p > 0 ? st / p : 0);
    store_ratio.push_back(p > 0 ? (st - empty_s.back()) / p : 0);
    std::printf("start round %d: start-up %.3f s (empty store %.3f s) | Boost.JSON parse %.3f s | ratio %.2f, "
                "beyond the empty start %.2f\n",
                r + 1, st, empty_s.back(), p, start_ratio.back(), store_ratio.back());
  }
  {
    Stat a = Summary(start_s), b = Summary(parse_s), q = Summary(start_ratio), e = Summary(empty_s),
         qs = Summary(store_ratio);
    std::printf("start-up s            min %.3f median %.3f max %.3f\n", a.min, a.median, a.max);
    std::printf("empty-store start s   min %.3f median %.3f max %.3f\n", e.min, e.median, e.max);
    std::printf("(start-empty)/parse   min %.2f median %.2f max %.2f\n", qs.min, qs.median, qs.max);
    std::printf("Boost.JSON parse s    min %.3f median %.3f max %.3f\n", b.min, b.median, b.max);
    std::printf("start/parse           min %.2f median %.2f max %.2f\n", q.min, q.median, q.max);
    std::printf("goal: start-up at most 2x parsing the same file with Boost.JSON alone: %s (median %.2f)\n",
                q.median <= 2 ? "met" : "MISSED", q.median);
    if (!reference.empty()) {
      Stat rs = Summary(ref_start_s), re = Summary(ref_empty_s), v = Summary(vs_ref), ve = Summary(empty_vs_ref);
      std::printf("reference start-up s  min %.3f median %.3f max %.3f (%s)\n", rs.min, rs.median, rs.max,
                  reference.c_str());
      std::printf("reference empty s     min %.3f median %.3f max %.3f\n", re.min, re.median, re.max);
      std::printf("start/reference       min %.2f median %.2f max %.2f\n", v.min, v.median, v.max);
      std::printf("empty/reference       min %.2f median %.2f max %.2f\n", ve.min, ve.median, ve.max);
    }
  }
  if (start_only) {
    std::filesystem::remove_all(seeded);
    return 0;
  }
  doc.clear();
  doc.shrink_to_fit();

  bench::BenchCoordinator server;
  server.prepare = copy_seeded;
  if (!server.Start(nullptr, "velnor_embedded_saves")) return 1;
  std::filesystem::remove_all(seeded);
  long rss = bench::load::ResidentKiB(server.pid());
  std::printf("%d heartbeats/s from %d senders, wrk -t%d -c%d on /healthz, %d interleaved rounds of %ds (saves "
              "running / saves paused, order alternating)\n",
              rate, senders, wrk_threads, conns, rounds, duration);
  std::printf("start-up of this process: %.2f s; resident after start %ld KiB (%.0f bytes per node), with an empty "
              "store %ld KiB: %.0f bytes per node beyond it\n",
              server.start_seconds(), rss, static_cast<double>(rss) * 1024 / nodes, empty_rss,
              static_cast<double>(rss - empty_rss) * 1024 / nodes);

  // Heartbeats at a steady rate, spread over the nodes.
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0}, failed{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; k++) {
    threads.emplace_back([&, k] {
      Client c;
      std::string out;
      auto every = std::chrono::nanoseconds(1000000000LL * senders / rate);
      auto next = std::chrono::steady_clock::now();
      for (int j = 0; !stop.load(); j++) {
        int i = (k + j * senders) % nodes;
        std::string body = HeartbeatBody(i, j);
        if (c.Do("POST", server.base() + "/v1/heartbeat", NodeToken(i), &body, &out) == 200) sent++;
        else failed++;
        next += every;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // The save thread exists after the first save.
  pid_t saver = -1;
  for (int i = 0; i < 100 && (saver = SaveThread(server.pid())) < 0; i++) usleep(100000);
  if (saver < 0) {
    std::fprintf(stderr, "no save thread found\n");
    stop = true;
    for (auto& t : threads) t.join();
    return 1;
  }
  std::vector<pid_t> ours{server.pid()};
  std::vector<double> ratio, with_p99, paused_p99;
  for (int r = 0; r < rounds; r++) {
    Run with, paused;
    auto run_paused = [&] {
      if (!Pause(server.pid(), saver)) {
        std::fprintf(stderr, "cannot pause the save thread\n");
        std::exit(1);
      }
      paused = Load(server.base() + "/healthz", ours, "", wrk_threads, conns, duration);
      Resume(saver);
    };
    long s0 = sent.load();
    if (r % 2 == 0) {
      with = Load(server.base() + "/healthz", ours, "", wrk_threads, conns, duration);
      run_paused();
    } else {
      run_paused();
      with = Load(server.base() + "/healthz", ours, "", wrk_threads, conns, duration);
    }
    double hb = static_cast<double>(sent.load() - s0) / (2.0 * duration);
    with_p99.push_back(with.p99_ms);
    paused_p99.push_back(paused.p99_ms);
    ratio.push_back(paused.p99_ms > 0 ? with.p99_ms / paused.p99_ms : 0);
    std::printf("round %d: saves running p99 %.2f ms max %.2f ms %.0f req/s (%ld errors) | saves paused p99 %.2f ms "
                "max %.2f ms %.0f req/s (%ld errors) | ratio %.2f | heartbeats %.0f/s\n",
                r + 1, with.p99_ms, with.max_ms, with.rps, with.errors, paused.p99_ms, paused.max_ms, paused.rps,
                paused.errors, ratio.back(), hb);
  }
  stop = true;
  for (auto& t : threads) t.join();
  Stat a = Summary(with_p99), b = Summary(paused_p99), q = Summary(ratio);
  std::printf("p99 saves running ms  min %.2f median %.2f max %.2f\n", a.min, a.median, a.max);
  std::printf("p99 saves paused ms   min %.2f median %.2f max %.2f\n", b.min, b.median, b.max);
  std::printf("running/paused        min %.2f median %.2f max %.2f\n", q.min, q.median, q.max);
  std::printf("heartbeats sent %ld, failed %ld\n", sent.load(), failed.load());
  std::printf("goal: /healthz p99 at most 2x its p99 with saves paused: %s (median %.2f)\n",
              q.median <= 2 ? "met" : "MISSED", q.median);
  server.Stop();
  curl_global_cleanup();
  return 0;
}
