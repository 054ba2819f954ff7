// Heartbeats, enrolment and node-token polls of the real coordinator binary
// with durable PostgreSQL as the mesh grows: for each size the store is
// seeded (scale_seed.h: nodes with their tokens, operators, teams with
// remote SSH user names, access rules, DNS records, ingress services) and
// the Release binary started on it; then, in interleaved rounds (order
// alternating):
//  - C clients post heartbeats of all nodes in turn for S seconds, while a
//    prober asks "/healthz" once a millisecond: heartbeats per second, their
//    p99, CPU per heartbeat of the coordinator and of PostgreSQL (all its
//    processes), and "/healthz" p99 during them;
//  - the prober alone for S seconds: "/healthz" p99 idle;
// then, as an idle mesh where one node reports a second, the CPU per second
// of the coordinator and PostgreSQL with one heartbeat a second beside none
// at all; E enrolments one after the other (auth key minted first, untimed):
// their latency; and node-token polls ("/v1/dns/sync" of an unchanged
// document, the tokens of 1,000 nodes in turn, each used once before the
// count): PostgreSQL statements per poll (pg_stat_statements), all of them
// and those on api_tokens; the coordinator's resident size after its start
// and after the rounds.
// Prints per size min/median/max over the rounds, and the growth exponent k
// (cost ~ N^k) between sizes of the medians.
//
// Usage (durable PostgreSQL, see bench/heartbeat-scale-bench):
//   heartbeat_scale_bench [--sizes=1000,10000,50000] [--clients=16] [--rounds=3] [--seconds=5]
//                         [--enrolments=20] [--polls=2000] [--coordinator=PATH] [--hold=SECONDS]
#include <curl/curl.h>
#include <sys/resource.h>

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
using bench::Client;
using bench::load::Flag;

namespace {

using Steady = std::chrono::steady_clock;

std::string HeartbeatBody(int i, int tick) {
  std::string routes;
  for (int r = 0; r < 4; ++r) {
    routes += fmt::format(R"({}{{"peer_id":"node-{}","path":"relay","rtt_ms":{}}})", r ? "," : "", r + 1,
                          10 + tick % 7);
  }
  return fmt::format(
      R"({{"id":"{}","e2e_public_key":"pk-bench-{}","endpoints":["203.0.113.{}:51820"],)"
      R"("os":"linux","env":"server","agent_version":"1.4.2","stats":{{"cpu_usage":{},"memory_usage":41.5,)"
      R"("disk_usage":63.0,"network_rx_bytes":{},"network_tx_bytes":{},"uptime_seconds":{},"mesh_routes":[{}]}}}})",
      bench::ScaleNodeID(i), i, tick % 250 + 1, 10 + tick % 40, 123456789 + tick, 98765432 + tick, 3600 + tick,
      routes);
}

struct HeartbeatRound {
  double rate = 0, p99_ms = 0, server_us = 0, pg_us = 0, healthz_p99_ms = 0;
  long errors = 0;
};

// "/healthz" once a millisecond on a thread of its own until stopped; the
// p99 of its answers.
class Prober {
 public:
  explicit Prober(const std::string& base) {
    thread_ = std::thread([this, url = base + "/healthz"] {
      ok_ = bench::ProbeEveryMillisecond(url, stop_, [this](auto, double ms) { samples_.push_back(ms); });
    });
  }
  double StopP99() {
    stop_ = true;
    thread_.join();
    return samples_.empty() || !ok_ ? -1 : bench::P99(samples_);
  }

 private:
  std::atomic<bool> stop_{false};
  bool ok_ = true;
  std::vector<double> samples_;
  std::thread thread_;
};

struct SizeResult {
  int nodes = 0;
  std::vector<double> rate, p99, server_us, pg_us, hz_busy, hz_idle, hz_ratio, enroll_median, enroll_p99;
  std::vector<double> trickle_server, trickle_pg, quiet_server, quiet_pg;
  double statements_per_poll = -1, token_statements_per_poll = -1;
  // The coordinator's resident size after its start and after the rounds.
  long rss_start_kib = -1, rss_end_kib = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = bench::load::Sizes(argc, argv);
  int clients = std::atoi(Flag(argc, argv, "clients", "16").c_str());
  int rounds = std::atoi(Flag(argc, argv, "rounds", "3").c_str());
  int seconds = std::atoi(Flag(argc, argv, "seconds", "5").c_str());
  int enrolments = std::atoi(Flag(argc, argv, "enrolments", "20").c_str());
  int polls = std::atoi(Flag(argc, argv, "polls", "2000").c_str());
  std::string binary = Flag(argc, argv, "coordinator", VELNOR_BENCH_COORDINATOR);
  // Seconds the coordinator is kept running after each size's figures, for
  // a look at its memory from outside.
  int hold = std::atoi(Flag(argc, argv, "hold", "0").c_str());
  const char* pg = bench::load::TestPostgreSQLURL("bench/heartbeat-scale-bench");
  if (pg == nullptr) return 2;
  bench::load::RaiseFileLimit();
  curl_global_init(CURL_GLOBAL_ALL);
  std::printf("heartbeat_scale_bench: %d clients, %d rounds of %ds per size, %d enrolments a round, %d polls; "
              "load average at start %s\n",
              clients, rounds, seconds, enrolments, polls, bench::load::LoadAverage().c_str());

  std::vector<SizeResult> results;
  for (int n : sizes) {
    SizeResult res;
    res.nodes = n;
    bench::BenchCoordinator server;
    bench::ScaleSeedOptions seed;
    seed.nodes = n;
    auto seed_t0 = Steady::now();
    double seed_s = 0;
    server.prepare = [&](const std::string& dir) {
      bool ok = bench::SeedScaleStore(server.db_url(), dir + "/store.db", seed);
      seed_s = std::chrono::duration<double>(Steady::now() - seed_t0).count();
      return ok;
    };
    if (!server.Start(pg, "velnor_heartbeat_scale", {}, binary)) return 1;
    auto db = store::PgPool::Open(server.db_url());
    if (!db) return 1;
    Context ctx = Context::Background();
    bool counting = static_cast<bool>((*db)->Exec(ctx, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements")) &&
                    static_cast<bool>((*db)->Exec(ctx, "SELECT pg_stat_statements_reset()"));
    pid_t postmaster = 0;
    if (auto dir = (*db)->Exec(ctx, "SELECT setting FROM pg_settings WHERE name = 'data_directory'");
        dir && dir->Rows() == 1) {
      postmaster = std::atoi(bench::load::ReadFile(std::string(dir->At(0).Text(0)) + "/postmaster.pid").c_str());
    }
    auto pg_cpu = [&] { return postmaster > 0 ? bench::load::CPUSeconds(bench::load::Family(postmaster)) : 0.0; };
    res.rss_start_kib = bench::load::ResidentKiB(server.pid());
    std::printf("\n%d nodes: seeded in %.1f s, started in %.1f s, resident %.1f MiB\n", n, seed_s,
                server.start_seconds(), static_cast<double>(res.rss_start_kib) / 1024);
    std::fflush(stdout);

    std::atomic<int> next{0};
    auto heartbeats = [&](int secs, bool probe) {
      HeartbeatRound r;
      double c0 = bench::load::CPUSeconds({server.pid()}), p0 = pg_cpu();
      std::optional<Prober> prober;
      if (probe) prober.emplace(server.base());
      std::atomic<bool> stop{false};
      std::atomic<long> errors{0};
      std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
      std::vector<std::thread> ts;
      auto t0 = Steady::now();
      for (int c = 0; c < clients; ++c) {
        ts.emplace_back([&, c] {
          Client cl;
          std::string body, out;
          while (!stop.load(std::memory_order_relaxed)) {
            int k = next.fetch_add(1);
            int i = k % n;
            body = HeartbeatBody(i, k / n);
            auto s = Steady::now();
            long code = cl.Do("POST", server.base() + "/v1/heartbeat", bench::NodeToken(i), &body, &out);
            lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Steady::now() - s).count());
            if (code != 200) errors.fetch_add(1);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(secs));
      stop = true;
      for (auto& t : ts) t.join();
      double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
      if (prober) r.healthz_p99_ms = prober->StopP99();
      std::vector<double> all;
      for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
      double count = static_cast<double>(std::max<size_t>(all.size(), 1));
      r.rate = static_cast<double>(all.size()) / elapsed;
      r.p99_ms = all.empty() ? 0 : bench::P99(all);
      r.server_us = (bench::load::CPUSeconds({server.pid()}) - c0) * 1e6 / count;
      r.pg_us = (pg_cpu() - p0) * 1e6 / count;
      r.errors = errors.load();
      return r;
    };
    auto idle = [&](int secs) {
      Prober p(server.base());
      std::this_thread::sleep_for(std::chrono::seconds(secs));
      return p.StopP99();
    };

    // Untimed: the first heartbeats after a start fill what later ones
    // find kept.
    heartbeats(seconds, false);
    Client admin;
    std::string out;
    for (int r = 0; r < rounds; ++r) {
      HeartbeatRound hb;
      double hz_idle;
      if (r % 2 == 0) {
        hb = heartbeats(seconds, true);
        hz_idle = idle(seconds);
      } else {
        hz_idle = idle(seconds);
        hb = heartbeats(seconds, true);
      }
      // One heartbeat a second, beside none: CPU seconds per second.
      auto per_second = [&](bool beat) {
        double c0 = bench::load::CPUSeconds({server.pid()}), p0 = pg_cpu();
        auto t0 = Steady::now();
        Client one;
        std::string body, resp;
        for (int k = 0; k < seconds * 2; ++k) {
          if (beat) {
            body = HeartbeatBody(k % n, 1000 + k);
            one.Do("POST", server.base() + "/v1/heartbeat", bench::NodeToken(k % n), &body, &resp);
          }
          std::this_thread::sleep_until(t0 + std::chrono::seconds(k + 1));
        }
        double secs = std::chrono::duration<double>(Steady::now() - t0).count();
        return std::pair((bench::load::CPUSeconds({server.pid()}) - c0) / secs, (pg_cpu() - p0) / secs);
      };
      auto [ts, tp] = per_second(true);
      auto [qs, qp] = per_second(false);
      res.trickle_server.push_back(ts);
      res.trickle_pg.push_back(tp);
      res.quiet_server.push_back(qs);
      res.quiet_pg.push_back(qp);
      // Enrolments one at a time, the auth key minted untimed before each.
      std::vector<double> enroll_ms;
      std::string mint = R"({"ttl_seconds":300})";
      // The last round's statements, per enrolment (the minting and the
      // saves that follow included): what an enrolment costs PostgreSQL.
      bool breakdown = counting && r == rounds - 1;
      if (breakdown) (void)(*db)->Exec(ctx, "SELECT pg_stat_statements_reset()");
      for (int e = 0; e < enrolments; ++e) {
        if (admin.Do("POST", server.base() + "/v1/auth/device/auth-key", bench::kAdmin, &mint, &out) != 200) break;
        std::string body = fmt::format(R"({{"name":"late-{}-{}","auth_key":"{}","e2e_public_key":"pk-late-{}-{}"}})",
                                       r, e, bench::Field(out, "auth_key"), r, e);
        auto s = Steady::now();
        long code = admin.Do("POST", server.base() + "/v1/enroll", bench::kAdmin, &body, &out);
        double ms = std::chrono::duration<double, std::milli>(Steady::now() - s).count();
        if (code != 201) {
          std::fprintf(stderr, "enrolment answered %ld: %s\n", code, out.c_str());
          break;
        }
        enroll_ms.push_back(ms);
      }
      if (breakdown && !enroll_ms.empty()) {
        auto top = (*db)->Exec(
            ctx,
            "SELECT total_exec_time / $1::float8, calls::float8 / $1::float8, left(regexp_replace(query, '\\s+', ' ', "
            "'g'), 110) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = "
            "current_database() AND s.query NOT ILIKE '%pg_stat_statements%' ORDER BY total_exec_time DESC LIMIT 8",
            {static_cast<int64_t>(enroll_ms.size())});
        std::printf("  PostgreSQL per enrolment (ms, calls, statement):%s\n",
                    top ? "" : (" " + top.error().message()).c_str());
        if (top) {
          for (auto row : *top) {
            double ms = 0, calls = 0;
            std::string q;
            if (row.ScanAll(&ms, &calls, &q)) std::printf("    %7.3f %5.2f  %s\n", ms, calls, q.c_str());
          }
        }
      }
      double em = enroll_ms.empty() ? -1 : bench::Median(enroll_ms), ep = enroll_ms.empty() ? -1 : bench::P99(enroll_ms);
      std::printf("  round %d: heartbeats %.0f/s p99 %.2f ms (%ld errors), CPU per heartbeat coordinator %.0f us + "
                  "PostgreSQL %.0f us | /healthz p99 during %.2f ms, idle %.2f ms | one heartbeat a second: CPU "
                  "%.3f + %.3f s/s, none: %.3f + %.3f s/s | enrolment median %.1f ms p99 %.1f ms\n",
                  r + 1, hb.rate, hb.p99_ms, hb.errors, hb.server_us, hb.pg_us, hb.healthz_p99_ms, hz_idle, ts, tp, qs,
                  qp, em, ep);
      std::fflush(stdout);
      res.rate.push_back(hb.rate);
      res.p99.push_back(hb.p99_ms);
      res.server_us.push_back(hb.server_us);
      res.pg_us.push_back(hb.pg_us);
      res.hz_busy.push_back(hb.healthz_p99_ms);
      res.hz_idle.push_back(hz_idle);
      res.hz_ratio.push_back(hz_idle > 0 ? hb.healthz_p99_ms / hz_idle : 0);
      res.enroll_median.push_back(em);
      res.enroll_p99.push_back(ep);
    }

    // Node-token polls of an unchanged DNS document: every token used once
    // first, then counted.
    if (counting && polls > 0) {
      std::string since;
      if (admin.Do("GET", server.base() + "/v1/dns/sync", bench::NodeToken(0), nullptr, &out) == 200) {
        auto v = json::Parse(out);
        if (v && v->is_object()) {
          if (const auto* ver = v->as_object().if_contains("version"); ver && ver->is_int64()) {
            since = std::to_string(ver->as_int64());
          }
        }
      }
      const int tokens = std::min(n, 1000);
      std::string url = server.base() + "/v1/dns/sync" + (since.empty() ? "" : "?since=" + since);
      auto poll_all = [&](int count) {
        std::atomic<int> k{0};
        std::vector<std::thread> ts;
        for (int c = 0; c < clients; ++c) {
          ts.emplace_back([&] {
            Client cl;
            std::string body;
            for (int i; (i = k.fetch_add(1)) < count;) cl.Do("GET", url, bench::NodeToken(i % tokens), nullptr, &body);
          });
        }
        for (auto& t : ts) t.join();
      };
      poll_all(tokens);
      // What the first uses left behind (a held-back write) settles first.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      (void)(*db)->Exec(ctx, "SELECT pg_stat_statements_reset()");
      poll_all(polls);
      auto r = (*db)->Exec(ctx,
                           "SELECT COALESCE(SUM(calls), 0)::bigint, COALESCE(SUM(calls) FILTER (WHERE s.query ILIKE "
                           "'%api_tokens%'), 0)::bigint FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
                           "WHERE d.datname = current_database() AND s.query NOT ILIKE '%pg_stat_statements%'");
      int64_t calls = 0, token_calls = 0;
      if (r && r->Rows() == 1) (void)r->At(0).ScanAll(&calls, &token_calls);
      res.statements_per_poll = static_cast<double>(calls) / polls;
      res.token_statements_per_poll = static_cast<double>(token_calls) / polls;
      std::printf("  node-token polls (%s): %lld statements for %d polls: %.4f per poll, %.4f on api_tokens\n",
                  url.c_str(), static_cast<long long>(calls), polls, res.statements_per_poll,
                  res.token_statements_per_poll);
    }
    res.rss_end_kib = bench::load::ResidentKiB(server.pid());
    if (hold > 0) {
      std::printf("  holding the coordinator (pid %d) for %d s\n", static_cast<int>(server.pid()), hold);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(hold));
    }
    server.Stop();
    results.push_back(std::move(res));
  }

  std::printf("\nsummary (min / median / max over rounds)\n");
  for (const auto& r : results) {
    std::printf("%d nodes:\n", r.nodes);
    bench::Report("heartbeats per second", r.rate, "/s");
    bench::Report("heartbeat p99", r.p99, "ms");
    bench::Report("coordinator CPU per heartbeat", r.server_us, "us");
    bench::Report("PostgreSQL CPU per heartbeat", r.pg_us, "us");
    bench::Report("/healthz p99 during heartbeats", r.hz_busy, "ms");
    bench::Report("/healthz p99 idle", r.hz_idle, "ms");
    bench::Report("/healthz p99 during / idle", r.hz_ratio, "");
    bench::Report("CPU at 1 heartbeat/s, coordinator", r.trickle_server, "s/s");
    bench::Report("CPU at 1 heartbeat/s, PostgreSQL", r.trickle_pg, "s/s");
    bench::Report("CPU with no heartbeats, coordinator", r.quiet_server, "s/s");
    bench::Report("CPU with no heartbeats, PostgreSQL", r.quiet_pg, "s/s");
    bench::Report("enrolment median", r.enroll_median, "ms");
    bench::Report("enrolment p99", r.enroll_p99, "ms");
    std::printf("  %-46s %.4f (api_tokens %.4f)\n", "statements per node-token poll", r.statements_per_poll,
                r.token_statements_per_poll);
    auto per_node = [&](long kib) { return static_cast<double>(kib) * 1024 / 1000 / r.nodes; };
    std::printf("  %-46s %.1f MiB, %.1f KB per node; after the rounds %.1f MiB, %.1f KB per node\n",
                "resident size after start", static_cast<double>(r.rss_start_kib) / 1024, per_node(r.rss_start_kib),
                static_cast<double>(r.rss_end_kib) / 1024, per_node(r.rss_end_kib));
  }
  for (size_t i = 1; i < results.size(); ++i) {
    const auto &a = results[i - 1], &b = results[i];
    auto k = [&](const std::vector<double>& x, const std::vector<double>& y) {
      return bench::load::GrowthExponent(a.nodes, bench::Median(x), b.nodes, bench::Median(y));
    };
    std::printf("growth %d -> %d nodes: k(coordinator CPU per heartbeat) %.2f, k(PostgreSQL CPU) %.2f, "
                "k(heartbeat rate) %.2f, k(enrolment median) %.2f\n",
                a.nodes, b.nodes, k(a.server_us, b.server_us), k(a.pg_us, b.pg_us), k(a.rate, b.rate),
                k(a.enroll_median, b.enroll_median));
  }
  if (results.size() >= 2) {
    const auto &lo = results.front(), &hi = results.back();
    double rate_ratio = bench::Median(hi.rate) / bench::Median(lo.rate);
    double hz = bench::Median(hi.hz_ratio);
    std::printf("goals: heartbeat rate at %d nodes / at %d nodes %.2f (at least 0.8: %s); /healthz p99 during "
                "heartbeats at %d nodes %.2fx idle (at most 3: %s)\n",
                hi.nodes, lo.nodes, rate_ratio, rate_ratio >= 0.8 ? "met" : "MISSED", hi.nodes, hz,
                hz <= 3 ? "met" : "MISSED");
  }
  curl_global_cleanup();
  return 0;
}
