// Mesh observations on the Release coordinator with PostgreSQL: 100
// enrolled nodes report denied flows to "/v1/firewall/mesh/observe" one at
// a time and to "/v1/firewall/mesh/observe:batch" 64 at a time, in
// interleaved phases of each round, while a probe asks "/healthz" every
// 2 ms; between the phases the probe asks the idle server.
//
// The per-node limiter (50 a second, 200 at once) is kept out of the
// figure. In a closed-loop phase every node sends 192 observations (192
// single posts, or 3 batches of 64) as fast as 8 clients go, and the next
// phase starts once every bucket has refilled. In a paced phase every node
// sends 48 observations a second (under the 50) for 6 s, the nodes' sends
// spread evenly over time. Refusals are counted and printed; costs are
// divided by the accepted observations only.
//
// Every observation is a denied flow to the reporting node's own mesh IP
// from a pool of 100,000 mesh sources, so that no source reaches a detector
// threshold within its window (each is seen a few times a minute): the
// figure is the observation path itself, without incident writes. The
// signals raised are counted and printed (expected: none).
//
// Prints per round and min/median/max of: coordinator CPU per accepted
// observation (user and system time of the process, which keeps the time
// of its ended threads) for batches and singles in the closed-loop phases
// and their ratio (goal at most 0.5), wall time per observation, and the
// "/healthz" p99 while the nodes send paced batches beside the idle p99
// (goal at most 2x); paced singles and closed-loop batches beside idle as
// well.
//
// Usage (under scripts/pg-test-server, see bench/threat-bench):
//   threat_server_bench [--rounds 7] [--clients 8]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_coordinator.h"
#include "load_tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using velnor::bench::Client;
using velnor::bench::kAdmin;
namespace load = velnor::bench::load;

constexpr int kNodes = 100;
constexpr int kBatch = 64;
constexpr int kPerNode = 3 * kBatch;  // under the burst of 200
constexpr int kSources = 100000;
// 192 tokens back at 50 a second, with a margin.
constexpr auto kRefill = std::chrono::milliseconds(4500);
constexpr double kPacedRate = 48;
constexpr int kPacedSeconds = 6;

struct Node {
  std::string id, token, mesh_ip;
};

// Source k: from 100.80.0.1 on, clear of the enrolled nodes' addresses.
std::string Source(int k) {
  uint32_t a = (100u << 24 | 80u << 16) + static_cast<uint32_t>(k % kSources) + 1;
  return fmt::format("{}.{}.{}.{}", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
}

std::string Flow(const std::string& src, const std::string& dst, int port) {
  return fmt::format(
      R"({{"source_ip":"{}","dest_ip":"{}","protocol":"tcp","port":{},"direction":"inbound","allowed":false}})", src,
      dst, port);
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) n++;
  return n;
}

// "/healthz" latencies (ms) on one kept-alive connection until stop, one
// request every 2 ms (a monitor's probe, not a load of its own).
std::vector<double> Probe(const std::string& base, const std::atomic<bool>& stop) {
  Client c;
  std::string out;
  std::vector<double> ms;
  auto next = Clock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(2);
    auto t0 = Clock::now();
    c.Do("GET", base + "/healthz", "", nullptr, &out);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

struct Phase {
  long accepted = 0;   // observations taken
  long refused = 0;    // observations answered 429 (or a failed item)
  long other = 0;      // requests with any other status
  long signals = 0;    // events in the answers
  double cpu_us = 0;   // coordinator CPU per accepted observation
  double wall_us = 0;  // wall time per accepted observation
  double healthz_p99 = 0;
  size_t healthz_n = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7, clients = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = v;
    else if (a == "--clients") clients = v;
  }
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr || *pg == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run bench/threat-bench)\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  velnor::bench::BenchCoordinator server;
  if (!server.Start(pg, "velnor_threat_bench")) return 1;
  const std::string base = server.base();

  Client setup;
  std::string out;
  std::vector<Node> nodes;
  std::string mint = R"({"ttl_seconds":300})";
  for (int i = 0; i < kNodes; ++i) {
    if (setup.Do("POST", base + "/v1/auth/device/auth-key", kAdmin, &mint, &out) != 200) break;
    std::string body =
        fmt::format(R"({{"name":"observer-{}","auth_key":"{}"}})", i, velnor::bench::Field(out, "auth_key"));
    if (setup.Do("POST", base + "/v1/enroll", kAdmin, &body, &out) != 201) break;
    nodes.push_back({velnor::bench::Field(out, "id"), velnor::bench::Field(out, "token"),
                     velnor::bench::Field(out, "mesh_ip")});
  }
  if (static_cast<int>(nodes.size()) != kNodes || nodes.back().mesh_ip.empty()) {
    std::fprintf(stderr, "enrolled %zu of %d nodes: %s\n", nodes.size(), kNodes, out.c_str());
    return 1;
  }

  std::atomic<int> next_source{0};
  // One phase: every node sends kPerNode observations, singly or in
  // batches, spread over the clients; a probe asks "/healthz" meanwhile.
  // paced: each node sends at kPacedRate observations a second (under the
  // limiter's 50) for kPacedSeconds, the nodes' sends spread evenly;
  // otherwise every node sends kPerNode observations as fast as the
  // clients go.
  auto run = [&](bool batch, bool paced) {
    Phase ph;
    std::atomic<long> accepted{0}, refused{0}, other{0}, signals{0};
    std::atomic<bool> stop{false};
    std::vector<double> healthz;
    std::thread probe([&] { healthz = Probe(base, stop); });
    double cpu0 = load::CPUSeconds({server.pid()});
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        Client cl;
        std::string body, resp;
        const int k = batch ? kBatch : 1;
        // (send time, node) of this client's requests, in time order.
        std::vector<std::pair<Clock::time_point, int>> plan;
        if (paced) {
          auto interval = std::chrono::duration<double>(static_cast<double>(k) / kPacedRate);
          for (int n = c; n < kNodes; n += clients) {
            auto offset = interval * (static_cast<double>(n) / kNodes);
            for (auto at = offset; at < std::chrono::seconds(kPacedSeconds); at += interval) {
              plan.emplace_back(t0 + std::chrono::duration_cast<Clock::duration>(at), n);
            }
          }
          std::sort(plan.begin(), plan.end());
        } else {
          for (int n = c; n < kNodes; n += clients) {
            for (int sent = 0; sent < kPerNode; sent += k) plan.emplace_back(t0, n);
          }
        }
        for (const auto& [at, n] : plan) {
          const Node& node = nodes[static_cast<size_t>(n)];
          {
            std::this_thread::sleep_until(at);
            int first = next_source.fetch_add(k);
            body = batch ? R"({"observations":[)" : "";
            for (int j = 0; j < k; ++j) {
              if (j) body += ',';
              body += Flow(Source(first + j), node.mesh_ip, 443);
            }
            if (batch) body += "]}";
            long code = cl.Do("POST", base + (batch ? "/v1/firewall/mesh/observe:batch" : "/v1/firewall/mesh/observe"),
                              node.token, &body, &resp);
            if (code == 200) {
              long failed = batch ? static_cast<long>(Count(resp, "\"error\"")) : 0;
              accepted += k - failed;
              refused += failed;
              signals += static_cast<long>(Count(resp, "\"kind\""));
            } else if (code == 429) {
              refused += k;
            } else {
              other++;
            }
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = load::CPUSeconds({server.pid()}) - cpu0;
    stop = true;
    probe.join();
    ph.accepted = accepted;
    ph.refused = refused;
    ph.other = other;
    ph.signals = signals;
    if (ph.accepted > 0) {
      ph.cpu_us = cpu * 1e6 / static_cast<double>(ph.accepted);
      ph.wall_us = wall * 1e6 / static_cast<double>(ph.accepted);
    }
    ph.healthz_n = healthz.size();
    if (!healthz.empty()) ph.healthz_p99 = velnor::bench::P99(healthz);
    return ph;
  };
  // The idle server's "/healthz", while the buckets refill.
  auto idle = [&] {
    auto until = Clock::now() + kRefill;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::atomic<bool> stop{false};
    std::vector<double> healthz;
    std::thread probe([&] { healthz = Probe(base, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    stop = true;
    probe.join();
    std::this_thread::sleep_until(until);
    return std::make_pair(velnor::bench::P99(healthz), healthz.size());
  };

  std::printf("threat_server_bench: %d nodes, %d clients, %d rounds, PostgreSQL (load average %s)\n", kNodes,
              clients, rounds, load::LoadAverage().c_str());
  // A phase of each first: connections, the detector's first states.
  run(false, false);
  idle();
  run(true, false);
  idle();

  std::vector<double> cost_ratio, wall_ratio, paced_cost_ratio, hz_batch_ratio, hz_single_ratio, hz_closed_ratio,
      batch_cpu, single_cpu, idle_p99, paced_single_rate;
  long refused_total = 0, other_total = 0, signals_total = 0;
  for (int r = 0; r < rounds; ++r) {
    Phase single, batch, paced_batch, paced_single;
    std::vector<double> idles;
    auto take_idle = [&] {
      auto [p99, n] = idle();
      idles.push_back(p99);
    };
    // Every other round in the opposite order.
    if (r % 2 == 0) {
      single = run(false, false);
      take_idle();
      batch = run(true, false);
      take_idle();
      paced_batch = run(true, true);
      take_idle();
      paced_single = run(false, true);
    } else {
      batch = run(true, false);
      take_idle();
      single = run(false, false);
      take_idle();
      paced_single = run(false, true);
      take_idle();
      paced_batch = run(true, true);
    }
    take_idle();
    double idle_hz = velnor::bench::Median(idles);
    double cr = single.cpu_us > 0 ? batch.cpu_us / single.cpu_us : 0;
    double wr = single.wall_us > 0 ? batch.wall_us / single.wall_us : 0;
    double pcr = paced_single.cpu_us > 0 ? paced_batch.cpu_us / paced_single.cpu_us : 0;
    double ps_rate = paced_single.wall_us > 0 ? 1e6 / paced_single.wall_us : 0;
    std::printf(
        "round %d: as fast as they go, 192 per node: single %.1f us CPU %.1f us wall per observation (%ld taken), "
        "batch %.1f us CPU %.1f us wall (%ld taken), cost batch/single %.3f, wall %.3f, healthz p99 single %.2f ms "
        "batch %.2f ms\n"
        "         paced, %.0f a second per node for %ds: batch %.1f us CPU per observation (%ld taken, %.0f/s), "
        "healthz p99 %.2f ms (%zu); single %.1f us CPU (%ld taken, %.0f/s), healthz p99 %.2f ms (%zu); cost "
        "batch/single %.3f\n"
        "         idle healthz p99 %.2f ms (median of %zu) | healthz paced batch/idle %.2f, paced single/idle %.2f, "
        "closed-loop batch/idle %.2f\n",
        r + 1, single.cpu_us, single.wall_us, single.accepted, batch.cpu_us, batch.wall_us, batch.accepted, cr, wr,
        single.healthz_p99, batch.healthz_p99, kPacedRate, kPacedSeconds, paced_batch.cpu_us, paced_batch.accepted,
        paced_batch.wall_us > 0 ? 1e6 / paced_batch.wall_us : 0, paced_batch.healthz_p99, paced_batch.healthz_n,
        paced_single.cpu_us, paced_single.accepted, ps_rate, paced_single.healthz_p99, paced_single.healthz_n, pcr,
        idle_hz, idles.size(), paced_batch.healthz_p99 / idle_hz, paced_single.healthz_p99 / idle_hz,
        batch.healthz_p99 / idle_hz);
    std::fflush(stdout);
    cost_ratio.push_back(cr);
    wall_ratio.push_back(wr);
    paced_cost_ratio.push_back(pcr);
    hz_batch_ratio.push_back(paced_batch.healthz_p99 / idle_hz);
    hz_single_ratio.push_back(paced_single.healthz_p99 / idle_hz);
    hz_closed_ratio.push_back(batch.healthz_p99 / idle_hz);
    batch_cpu.push_back(batch.cpu_us);
    single_cpu.push_back(single.cpu_us);
    idle_p99.push_back(idle_hz);
    paced_single_rate.push_back(ps_rate);
    for (const Phase* p : {&single, &batch, &paced_batch, &paced_single}) {
      refused_total += p->refused;
      other_total += p->other;
      signals_total += p->signals;
    }
  }
  velnor::bench::Report("single: CPU per observation", single_cpu, "us");
  velnor::bench::Report("batch of 64: CPU per observation", batch_cpu, "us");
  velnor::bench::Report("cost batch/single (goal <= 0.5)", cost_ratio, "");
  velnor::bench::Report("wall batch/single", wall_ratio, "");
  velnor::bench::Report("paced cost batch/single", paced_cost_ratio, "");
  velnor::bench::Report("idle healthz p99", idle_p99, "ms");
  velnor::bench::Report("healthz p99 paced batches/idle (goal <= 2)", hz_batch_ratio, "");
  velnor::bench::Report("healthz p99 paced singles/idle", hz_single_ratio, "");
  velnor::bench::Report("paced singles taken per second", paced_single_rate, "/s");
  velnor::bench::Report("healthz p99 closed-loop batches/idle", hz_closed_ratio, "");
  std::printf("refused observations %ld, other answers %ld, signals raised %ld (all rounds)\n", refused_total,
              other_total, signals_total);
  server.Stop();
  curl_global_cleanup();
  return 0;
}
