// The rollout worker's pass with one active rollout over 10,000 members,
// in both storage modes, in interleaved rounds:
//   - the first pass (start and apply) beside one bare UPDATE of the same
//     member rows;
//   - a steady pass beside one ListRollouts(500) in the same run;
//   - heartbeat p99 while first passes run beside idle heartbeats, each
//     over at least --samples heartbeats (a round runs as many first
//     passes as that takes, at most --max-passes).
// The heartbeats are the store's recording from 4 threads on random
// members, paced (333 a second unless --heartbeat-rate says otherwise).
// With PostgreSQL (VELNOR_TEST_PG_URL; bench/rollouts-bench starts a
// durable throwaway server) each mode gets a database of its own.
//
//   rollouts_bench [--members N] [--rounds N] [--mode memory|postgres|both]
//                  [--heartbeat-rate N (a second; 0: back to back)]
//                  [--samples N (1000)] [--max-passes N (400)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/rollout_store_adapter.h"
#include "core/log.h"
#include "rollouts/worker.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/rollouts_ops.h"
#include "store/pg_pool.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "pg_database.h"

namespace velnor {
namespace {

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

template <typename F>
int64_t Timed(F&& f) {
  int64_t t = MonotonicNanos();
  f();
  return MonotonicNanos() - t;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return Ms(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

struct Figures {
  std::vector<double> first_ratio, steady_ratio, heartbeat_ratio;
  std::vector<double> first_ms, bare_ms, steady_ms, list_ms, hb_pass_ms, hb_idle_ms;
};

void Summary(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("  %-22s min %.3f  median %.3f  max %.3f\n", name, v.front(), v[v.size() / 2], v.back());
}

// Heartbeats from 4 threads, each latency with the instant it ended.
// Paced at rate a second in all; one sent late because an earlier one
// was held up is timed from the instant it was due, so the wait counts
// for every heartbeat it delayed. Rate 0 sends them back to back, which on
// two cores leaves the pass few turns at the lock.
class Heartbeats {
 public:
  Heartbeats(store::HybridStore& s, const std::vector<std::string>& ids, int rate) {
    const int64_t interval = rate > 0 ? static_cast<int64_t>(4e9 / rate) : 0;
    const int64_t begin = MonotonicNanos();
    for (int t = 0; t < 4; t++) {
      threads_.emplace_back([this, &s, &ids, t, interval, begin] {
        std::mt19937 rnd(t);
        int64_t due = begin + interval * t / 4;
        while (!stop_) {
          types::HeartbeatReport r;
          r.node_id = ids[rnd() % ids.size()];
          r.agent_version = "1.0.0";
          int64_t start = MonotonicNanos();
          if (interval > 0) {
            // Early: timed from the wake-up (a late wake-up is the
            // sleep's, not the store's). Behind: from when it was due.
            if (start < due) {
              std::this_thread::sleep_for(std::chrono::nanoseconds(due - start));
              start = MonotonicNanos();
            } else {
              start = due;
            }
            due += interval;
          }
          auto recorded = store::UpdateHeartbeat(s, r);
          int64_t end = MonotonicNanos();
          // A failed heartbeat is no figure.
          if (!recorded || recorded->status != store::HeartbeatStatus::kRecorded) {
            failures_++;
            continue;
          }
          std::lock_guard lock(mu_);
          samples_.push_back({start, end});
        }
      });
    }
  }
  ~Heartbeats() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int64_t failures() const { return failures_.load(); }
  // The latencies of heartbeats that overlapped [from, to].
  std::vector<int64_t> Between(int64_t from, int64_t to) {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto [s, e] : samples_) {
      if (e >= from && s <= to) out.push_back(e - s);
    }
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> failures_{0};
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> samples_;
  std::vector<std::thread> threads_;
};

int RunMode(bool pg, int members, int rounds, int beat_rate, int min_samples, int max_passes) {
  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("rollouts-bench-{}-{}", getpid(), pg)).string();
  std::filesystem::create_directories(dir);
  NullSink sink;
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = dir + "/store.db";
  cfg.logger = std::make_shared<core::Logger>("coordinator", &sink);
  std::shared_ptr<store::PgPool> admin;
  std::string dbname = fmt::format("rollouts_bench_{}", getpid());
  if (pg) {
    const char* url = std::getenv("VELNOR_TEST_PG_URL");
    if (url == nullptr) {
      std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set; PostgreSQL skipped\n");
      return 0;
    }
    admin = *store::PgPool::Open(url);
    if (!admin->Exec(Context::Background(), "CREATE DATABASE " + dbname)) return 1;
    cfg.pg_url = bench::DatabaseURLBeside(url, dbname);
  }
  auto opened = store::NewHybridStore(cfg);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::shared_ptr<store::HybridStore> s = *opened;
  auto group = store::CreateUpdateGroup(*s, "bench", "", "", "", "", {});
  std::vector<std::string> ids;
  for (int i = 0; i < members; i++) ids.push_back(fmt::format("node-{:06d}", i));
  // The members, written straight into the store.
  if (pg) {
    auto c = Context::Background();
    static_cast<void>(s->DB()->Exec(
        c,
        // Text where the node writes store text: a NULL there fails every
        // read of the row (heartbeats and GetNode included).
        "INSERT INTO nodes (id, name, mesh_ip, dns_name, registered_at, last_seen, e2e_public_key, kind, "
        "selected_exit_node_id, os, env) "
        "SELECT 'node-' || lpad(g::text, 6, '0'), 'host-' || g, '100.64.' || (g / 250) || '.' || (g % 250 + 1), "
        "'host-' || g || '.mesh', now(), now(), 'key-' || g, 'peer', '', 'linux', 'server' "
        "FROM generate_series(0, $1 - 1) g",
        {members}));
    static_cast<void>(s->DB()->Exec(
        c, "INSERT INTO update_group_peers (group_id, peer_id) SELECT $1, id FROM nodes", {group->id}));
  } else {
    store::StoreWriteLock lock(s->mu());
    auto& m = s->MemoryLocked();
    for (int i = 0; i < members; i++) {
      types::Node n;
      n.id = ids[i];
      n.name = fmt::format("host-{}", i);
      n.mesh_ip = fmt::format("100.64.{}.{}", i / 250, i % 250 + 1);
      n.dns_name = n.name + ".mesh";
      n.kind = "peer";
      n.os = "linux";
      n.env = "server";
      n.agent_version = "1.0.0";
      m.nodes[n.id] = n;
      m.update_group_peers[group->id].insert(n.id);
    }
  }
  auto adapter = std::make_shared<api::RolloutStoreAdapter>(s);
  rollouts::WorkerOptions wo;
  wo.full_pass_every = 1000000;  // steady passes only
  rollouts::Worker worker(adapter, wo);
  // Completed rollouts fill the list to its 500, as on a long-lived system.
  for (int i = 0; i < 499; i++) {
    auto g = store::CreateUpdateGroup(*s, fmt::format("old-{}", i), "", "", "", "", {});
    store::RolloutTargets t;
    t.version = "0.9";
    auto r = store::CreateRollout(*s, g->id, t, {});
    static_cast<void>(store::TransitionRollout(*s, r->id, "aborted", {}));
  }

  Figures f;
  Heartbeats beats(*s, ids, beat_rate);
  // A p99 needs samples: a memory pass sees a handful of paced heartbeats,
  // so each round runs first passes (abort, create, drain, idle window,
  // pass) until both windows hold min_samples heartbeats. The idle window
  // lasts as long as the pass before it, so a stall of the shared disk is
  // as likely to land in either.
  const auto drain = std::chrono::milliseconds(pg ? 500 : 30);
  auto idle_window = std::chrono::nanoseconds(pg ? 500'000'000 : 25'000'000);
  std::string previous;
  for (int round = 0; round < rounds; round++) {
    if (!previous.empty()) static_cast<void>(store::AbortRollout(*s, previous, {}));  // empties the members
    std::this_thread::sleep_for(drain);
    // The reference: one UPDATE of the member rows.
    int64_t bare = Timed([&] {
      if (pg) {
        static_cast<void>(s->DB()->Exec(Context::Background(),
                                        "UPDATE nodes n SET rollout_target_version = $2 FROM update_group_peers p "
                                        "WHERE p.group_id = $1 AND n.id = p.peer_id",
                                        {group->id, fmt::format("bare-{}", round)}));
      } else {
        store::StoreWriteLock lock(s->mu());
        auto& m = s->MemoryLocked();
        for (const auto& id : m.update_group_peers[group->id]) {
          auto it = m.nodes.find(id);
          types::Node n = *it->second;
          n.rollout_target_version = fmt::format("bare-{}", round);
          it->second = store::SharedNode(std::move(n));
        }
        s->NotifyLocked();
      }
    });
    int64_t first = 0;
    int passes = 0;
    std::vector<int64_t> in_pass, idle;
    std::string r_id;
    while (passes < max_passes && (passes == 0 || in_pass.size() < static_cast<size_t>(min_samples) ||
                                   idle.size() < static_cast<size_t>(min_samples))) {
      if (passes > 0) static_cast<void>(store::AbortRollout(*s, r_id, {}));
      store::RolloutTargets t;
      t.version = fmt::format("2.{}.{}", round, passes);
      auto r = store::CreateRollout(*s, group->id, t, {});
      r_id = r->id;
      // Idle: a window after the heartbeats held up by the bare UPDATE's
      // or the abort's writes have drained.
      std::this_thread::sleep_for(drain);
      int64_t idle_from = MonotonicNanos();
      std::this_thread::sleep_for(idle_window);
      int64_t idle_to = MonotonicNanos();
      int64_t took = Timed([&] { worker.tickRollouts(); });
      int64_t pass_to = MonotonicNanos();
      if (passes == 0) first = took;
      idle_window = std::chrono::nanoseconds(took);
      passes++;
      for (int64_t v : beats.Between(pass_to - took, pass_to)) in_pass.push_back(v);
      for (int64_t v : beats.Between(idle_from, idle_to)) idle.push_back(v);
    }
    previous = r_id;
    worker.tickRollouts();  // the move changed the count: one more apply
    std::vector<int64_t> steady, list;
    for (int i = 0; i < 20; i++) {
      steady.push_back(Timed([&] { worker.tickRollouts(); }));
      list.push_back(Timed([&] { static_cast<void>(store::ListRollouts(*s, 500)); }));
    }
    double steady_ms = Percentile(steady, 0.5), list_ms = Percentile(list, 0.5);
    double hb_pass = Percentile(in_pass, 0.99);
    double hb_idle = Percentile(idle, 0.99);
    std::printf("round %d: first pass %.2f ms (bare UPDATE %.2f ms, ratio %.2f) | steady %.3f ms (list %.3f ms, "
                "ratio %.2f) | heartbeat p99 %.3f ms in %d passes (%zu), %.3f ms idle (%zu) (ratio %.2f)\n",
                round + 1, Ms(first), Ms(bare), static_cast<double>(first) / static_cast<double>(bare), steady_ms,
                list_ms, steady_ms / list_ms, hb_pass, passes, in_pass.size(), hb_idle, idle.size(),
                hb_idle > 0 ? hb_pass / hb_idle : 0);
    f.first_ratio.push_back(static_cast<double>(first) / static_cast<double>(bare));
    f.steady_ratio.push_back(steady_ms / list_ms);
    if (hb_idle > 0) f.heartbeat_ratio.push_back(hb_pass / hb_idle);
    // Every member carries the rollout, the last one read back as a sample.
    auto node = store::GetNode(*s, ids.back());
    if (!node) {
      std::fprintf(stderr, "  the member cannot be read: %s\n", node.error().message().c_str());
    } else if (!*node || (*node)->current_rollout_id != r_id) {
      std::fprintf(stderr, "  the pass missed a member\n");
    }
    if (beats.failures() > 0) std::fprintf(stderr, "  %lld heartbeats failed\n", static_cast<long long>(beats.failures()));
  }
  const std::string beats_text =
      beat_rate > 0 ? fmt::format("{} a second", beat_rate) : std::string("back to back from 4 threads");
  std::printf("%s, %d members, %d rounds, heartbeats %s:\n", pg ? "PostgreSQL" : "memory", members, rounds,
              beats_text.c_str());
  Summary("first / bare UPDATE", f.first_ratio);
  Summary("steady / ListRollouts", f.steady_ratio);
  Summary("heartbeat p99 pass/idle", f.heartbeat_ratio);
  std::printf("goals: first <= 3, steady <= 2, heartbeat p99 <= 2\n");
  s->Close().IgnoreError("benchmark end");
  s.reset();
  if (admin) {
    static_cast<void>(admin->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)"));
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  // Heartbeats: what 10,000 agents send at one every 30 s (durable
  // PostgreSQL commits on two cores take little more).
  int members = 10000, rounds = 5, beat_rate = 333, min_samples = 1000, max_passes = 400;
  std::string mode = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--members") members = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--mode") mode = argv[i + 1];
    else if (a == "--heartbeat-rate") beat_rate = std::atoi(argv[i + 1]);
    else if (a == "--samples") min_samples = std::atoi(argv[i + 1]);
    else if (a == "--max-passes") max_passes = std::atoi(argv[i + 1]);
  }
  int st = 0;
  if (mode != "postgres") st |= velnor::RunMode(false, members, rounds, beat_rate, min_samples, max_passes);
  if (mode != "memory") st |= velnor::RunMode(true, members, rounds, beat_rate, min_samples, max_passes);
  return st;
}
