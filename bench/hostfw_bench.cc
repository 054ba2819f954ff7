// The host ban sets with nft, in interleaved rounds:
//   - 100,000 AddBan calls from 64 threads into f2b_bans, beside
//     `nft -f` of a file that adds the same elements (goal: at most 5x);
//   - ListBans of the 100,000 elements, beside `nft -j list set` of the
//     same set (goal: at most 2x), and the growth of the process's peak
//     resident memory over the listing (goal: under 64 MiB).
// Every round starts from empty sets. It changes the ruleset of its
// network namespace: run it through bench/hostfw-bench.
//
//   hostfw_bench [--rounds N] [--bans N] [--threads N]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/time.h"
#include "hostfw/ban_sets.h"
#include "hostfw/nftables.h"
#include "hostfw/runner.h"

namespace velnor::hostfw {
namespace {

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void Summary(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("  %-34s min %.3f  median %.3f  max %.3f\n", name, v.front(), v[v.size() / 2], v.back());
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Resets the peak so the next VmHWM is the listing's own.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Address(int i) { return fmt::format("11.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); }

int Die(const std::string& what) {
  std::fprintf(stderr, "hostfw_bench: %s\n", what.c_str());
  return 1;
}

int Main(int argc, char** argv) {
  int rounds = 5, count = 100000, threads = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = v;
    if (a == "--bans") count = v;
    if (a == "--threads") threads = v;
  }
  auto runner = NewRealCommandRunner();
  auto exec = std::make_shared<NftablesExecutor>(nullptr);
  const Context bg = Context::Background();
  if (Status st = exec->ApplyRuleset(bg, exec->BuildBaseTable("velnor", "inet")); !st) {
    return Die("base table: " + st.error().message());
  }
  BanSetManager bans(nullptr, exec);
  // Long enough for the biggest nft run of a round.
  bans.SetTimeout(Duration::Seconds(120));

  std::string file = fmt::format("/tmp/hostfw_bench_{}.nft", getpid());
  {
    std::ofstream out(file);
    for (int i = 0; i < count; ++i) out << "add element inet velnor f2b_bans { " << Address(i) << " timeout 10m }\n";
  }
  auto nft = [&](const std::vector<std::string>& args) {
    CommandOutput out = runner->Run(bg, "nft", std::nullopt, args);
    if (out.error) std::fprintf(stderr, "nft: %s %s\n", out.error->message().c_str(), out.stderr_text.c_str());
    return out;
  };
  auto flush = [&] { nft({"flush", "set", "inet", "velnor", "f2b_bans"}); };

  std::printf("hostfw_bench: %d bans from %d threads, %d rounds (load average at start: ", count, threads, rounds);
  {
    std::ifstream la("/proc/loadavg");
    std::string one;
    la >> one;
    std::printf("%s, %u cores)\n", one.c_str(), std::thread::hardware_concurrency());
  }
  std::vector<double> add_ms, file_ms, add_ratio, list_ms, json_ms, list_ratio, rss_mib;
  for (int r = 1; r <= rounds; ++r) {
    flush();
    std::atomic<int> next{0}, failed{0};
    int64_t t0 = MonotonicNanos();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        while (true) {
          int i = next.fetch_add(1);
          if (i >= count) return;
          if (!bans.AddBan(Address(i), Duration::Seconds(600), "bench")) failed++;
        }
      });
    }
    for (auto& t : pool) t.join();
    int64_t add = MonotonicNanos() - t0;

    // The listing of the full set, then the same set through nft's JSON.
    int64_t rss_before = StatusKiB("VmRSS");
    ResetPeak();
    t0 = MonotonicNanos();
    auto listed = bans.ListBans();
    int64_t list = MonotonicNanos() - t0;
    int64_t peak = StatusKiB("VmHWM");
    size_t n = listed ? listed->size() : 0;
    listed = {};
    t0 = MonotonicNanos();
    CommandOutput json = nft({"-j", "list", "set", "inet", "velnor", "f2b_bans"});
    int64_t js = MonotonicNanos() - t0;

    flush();
    t0 = MonotonicNanos();
    nft({"-f", file});
    int64_t ref = MonotonicNanos() - t0;

    double growth = static_cast<double>(peak - rss_before) / 1024.0;
    std::printf(
        "round %d: AddBan %.0f ms (%d failed) | nft -f %.0f ms | ratio %.2f || ListBans %.0f ms (%zu) | "
        "nft -j list set %.0f ms (%zu bytes) | ratio %.2f | peak RSS growth %.1f MiB\n",
        r, Ms(add), failed.load(), Ms(ref), Ms(add) / Ms(ref), Ms(list), n, Ms(js), json.stdout_text.size(),
        Ms(list) / Ms(js), growth);
    std::fflush(stdout);
    add_ms.push_back(Ms(add));
    file_ms.push_back(Ms(ref));
    add_ratio.push_back(Ms(add) / Ms(ref));
    list_ms.push_back(Ms(list));
    json_ms.push_back(Ms(js));
    list_ratio.push_back(Ms(list) / Ms(js));
    rss_mib.push_back(growth);
  }
  flush();
  std::remove(file.c_str());
  Summary("AddBan x N, ms", add_ms);
  Summary("nft -f file, ms", file_ms);
  Summary("ratio AddBan / nft -f (goal <= 5)", add_ratio);
  Summary("ListBans, ms", list_ms);
  Summary("nft -j list set, ms", json_ms);
  Summary("ratio ListBans / nft -j (goal <= 2)", list_ratio);
  Summary("peak RSS growth, MiB (goal < 64)", rss_mib);
  return 0;
}

}  // namespace
}  // namespace velnor::hostfw

int main(int argc, char** argv) { return velnor::hostfw::Main(argc, argv); }
