// The mesh threat detector, in interleaved rounds:
//   - Observe per second, one source fed by 100 reporters and 100,000
//     sources, beside a bare unordered_map update of the same keys in the
//     same round (goal: at least 0.1x the map's rate);
//   - with 100,000 states, the p99 of Observe on 8 threads while Snapshot
//     runs in a loop, beside the same without it (goal: at most 2x).
//
//   threat_bench [--rounds N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "threat/detector.h"

namespace velnor {
namespace {

std::string MeshIP(int i) { return fmt::format("100.{}.{}.{}", 64 + i / 65536, (i / 256) % 256, i % 256 + 0); }

void Summary(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("  %-44s min %.3f  median %.3f  max %.3f\n", name, v.front(), v[v.size() / 2], v.back());
}

std::vector<threat::MeshTrafficObservation> Flows(int sources, int reporters, int n) {
  std::vector<threat::MeshTrafficObservation> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    threat::MeshTrafficObservation o;
    o.node_id = fmt::format("node-{}", i % reporters);
    o.source_ip = MeshIP(200000 + i % sources);
    o.dest_ip = MeshIP(i % reporters + 1);
    o.protocol = "tcp";
    o.port = 1 + i % 1024;
    o.direction = "inbound";
    o.allowed = (i % 4) != 0;
    out.push_back(std::move(o));
  }
  return out;
}

// Observations per second through the detector and through a bare map
// update of the same source and target keys.
std::pair<double, double> Rates(const std::vector<threat::MeshTrafficObservation>& flows) {
  FakeClock clock(Time::Date(2026, 3, 1, 10, 0, 0));
  threat::MeshThreatDetector d(&clock);
  int64_t t = MonotonicNanos();
  for (size_t i = 0; i < flows.size(); ++i) {
    if (i % 1000 == 0) clock.Advance(Duration::Milliseconds(10));
    d.Observe(flows[i]);
  }
  double detector = static_cast<double>(flows.size()) / (static_cast<double>(MonotonicNanos() - t) / 1e9);
  std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> map;
  t = MonotonicNanos();
  for (const auto& f : flows) map[f.source_ip][f.dest_ip]++;
  double bare = static_cast<double>(flows.size()) / (static_cast<double>(MonotonicNanos() - t) / 1e9);
  return {detector, bare};
}

// The p99 in microseconds of Observe on 8 threads over 100,000 states,
// with a Snapshot loop beside them or not.
double P99(bool with_snapshot) {
  threat::MeshThreatDetector d;
  auto seed = Flows(100000, 100, 100000);
  for (auto& f : seed) d.Observe(f);
  std::atomic<bool> stop{false};
  std::thread snap;
  if (with_snapshot) {
    snap = std::thread([&] {
      while (!stop.load()) d.Snapshot();
    });
  }
  std::vector<std::vector<int64_t>> lat(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      auto flows = Flows(100000, 100, 20000);
      for (size_t i = t; i < flows.size(); i += 8) {
        int64_t s = MonotonicNanos();
        d.Observe(flows[i]);
        lat[t].push_back(MonotonicNanos() - s);
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  if (snap.joinable()) snap.join();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return static_cast<double>(all[all.size() * 99 / 100]) / 1e3;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  using namespace velnor;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  auto one = Flows(1, 100, 200000);
  auto many = Flows(100000, 100, 400000);
  std::vector<double> r_one, r_many, r_tail, one_rate, many_rate;
  for (int r = 0; r < rounds; ++r) {
    auto [d1, b1] = Rates(one);
    auto [d2, b2] = Rates(many);
    double with = P99(true), without = P99(false);
    r_one.push_back(d1 / b1);
    r_many.push_back(d2 / b2);
    r_tail.push_back(with / without);
    one_rate.push_back(d1);
    many_rate.push_back(d2);
    std::printf("round %d: one source %.0f/s (map %.0f/s), 100k sources %.0f/s (map %.0f/s), p99 %.1f us with "
                "Snapshot, %.1f us without\n",
                r + 1, d1, b1, d2, b2, with, without);
  }
  std::printf("ratios over %d rounds:\n", rounds);
  Summary("one source: Observe / map update (goal >= 0.1)", r_one);
  Summary("100k sources: Observe / map update (goal >= 0.1)", r_many);
  Summary("p99 with Snapshot / without (goal <= 2)", r_tail);
  return 0;
}
