// WAF management figures, in interleaved rounds with min/median/max:
// - reload: EngineReloader::ReloadNow over a memory store holding the
//   baseline bundle and 1,000 custom rules, beside compiling the same 1,101
//   patterns with RE2 alone (goal: at most 1.5x);
// - burst: 100 changes spread over one second with the production pacing,
//   and the reloads they cost (goal: at most 3);
// - ingest (VELNOR_TEST_PG_URL set): POST /v1/waf/blocks/ingest on the
//   Release coordinator from --clients kept-alive connections, beside bare
//   prepared inserts of the same rows into waf_blocks from as many threads
//   (goal: at least 0.5x the rate).
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_coordinator.h"
#include "store/hybrid_store.h"
#include "store/parts/waf_rules_ops.h"
#include "waf/engine.h"
#include "waf/rule.h"
#include "wafmgmt/baseline.h"
#include "wafmgmt/reload.h"

namespace {

using namespace velnor;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.2f median %.2f max %.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

std::string CustomPattern(int i) { return fmt::format("(?i)/custom-{}/(?:alpha|beta|gamma)[0-9]{{2,4}}\\.php", i); }

int Arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return def;
}

void ReloadFigures(int rounds) {
  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("wafmgmt-bench-{}", getpid())).string();
  std::filesystem::create_directories(dir);
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = dir + "/store.db";
  wafmgmt::SetWAFStoreHooks(cfg.hooks);
  auto s = store::NewHybridStore(cfg);
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  std::shared_ptr<store::HybridStore> st = *s;
  for (int i = 0; i < 1000; i++) {
    store::WAFRule r;
    r.name = fmt::format("custom-{}", i);
    r.pattern = CustomPattern(i);
    r.category = "recon";
    r.severity = 5;
    r.enabled = true;
    if (!store::CreateWAFRule(*st, r)) std::exit(1);
  }
  std::vector<std::string> patterns;
  for (const auto& r : waf::BaselineRules()) {
    if (r.pattern) patterns.push_back(r.pattern->pattern());
  }
  for (int i = 0; i < 1000; i++) patterns.push_back(CustomPattern(i));
  waf::Engine engine;
  core::MemorySink sink;
  core::Logger logger("coordinator", &sink);
  wafmgmt::EngineReloader reloader(st, &engine, &logger, {Duration(), Duration()});
  std::vector<double> ratios;
  for (int round = 0; round < rounds; round++) {
    auto a = Clock::now();
    auto counts = reloader.ReloadNow();
    auto b = Clock::now();
    size_t ok = 0;
    for (const auto& p : patterns) ok += RE2(p).ok();
    auto c = Clock::now();
    if (!counts || ok != patterns.size()) std::exit(1);
    std::printf("round %d: reload %.1f ms (%lld rules) | RE2 alone %.1f ms (%zu patterns) | ratio %.2f\n", round + 1,
                Seconds(a, b) * 1e3, static_cast<long long>(counts->active_rule_count), Seconds(b, c) * 1e3,
                patterns.size(), Seconds(a, b) / Seconds(b, c));
    ratios.push_back(Seconds(a, b) / Seconds(b, c));
  }
  Report("reload / RE2 alone", ratios);
  // 100 changes within one second, production pacing.
  wafmgmt::EngineReloader paced(st, &engine, &logger);
  std::vector<double> counts;
  for (int round = 0; round < rounds; round++) {
    int64_t before = paced.reloads();
    for (int i = 0; i < 100; i++) {
      paced.Request();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    paced.WaitIdle();
    counts.push_back(static_cast<double>(paced.reloads() - before));
    std::printf("round %d: 100 changes in 1 s cost %lld reloads\n", round + 1,
                static_cast<long long>(paced.reloads() - before));
  }
  Report("reloads per burst of 100", counts);
  paced.Stop();
  reloader.Stop();
  (void)st->Close();
  std::filesystem::remove_all(dir);
}

std::string Row(int i) {
  return fmt::format(R"({{"client_ip":"198.51.{}.{}","request_uri":"/wp-login.php","request_method":"POST",)"
                     R"("user_agent":"bench","matched_pattern":"Scanner-Paths","asn":{},"country":"de"}})",
                     (i / 250) % 250, i % 250 + 1, 64500 + i % 50);
}

double IngestRate(bench::BenchCoordinator& c, int blocks, int clients) {
  std::atomic<int> next{0}, failed{0};
  auto a = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < clients; t++) {
    ts.emplace_back([&] {
      bench::Client cl;
      std::string out;
      for (int i; (i = next.fetch_add(1)) < blocks;) {
        std::string body = Row(i);
        if (cl.Do("POST", c.base() + "/v1/waf/blocks/ingest", bench::kAdmin, &body, &out) != 201) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = Seconds(a, Clock::now());
  if (failed > 0) std::fprintf(stderr, "%d ingests failed\n", failed.load());
  return blocks / s;
}

double BareRate(const std::string& url, int blocks, int clients) {
  auto pool = store::PgPool::Open(url);
  if (!pool) std::exit(1);
  store::PgStatement stmt = (*pool)->Register(
      "INSERT INTO waf_blocks (rule_id, client_ip, asn, isp, country, request_uri, request_method, user_agent, "
      "matched_pattern, blocked_at, escalate_to_firewall, ban_expires_at, ban_reason) VALUES (NULL, $1, $2, NULL, "
      "$3, $4, $5, $6, $7, $8, false, NULL, NULL)");
  std::atomic<int> next{0};
  auto a = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < clients; t++) {
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < blocks;) {
        auto r = (*pool)->Exec(Context::Background(), stmt,
                               {fmt::format("198.51.{}.{}", (i / 250) % 250, i % 250 + 1), 64500 + i % 50, "DE",
                                "/wp-login.php", "POST", "bench", "Scanner-Paths", Time::FromUnix(std::time(nullptr))});
        if (!r) std::exit(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = Seconds(a, Clock::now());
  (void)(*pool)->Close();
  return blocks / s;
}

void IngestFigures(const char* pg_url, int rounds, int blocks, int clients) {
  bench::BenchCoordinator c;
  if (!c.Start(pg_url, "wafmgmt_bench")) std::exit(1);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; round++) {
    double ingest = IngestRate(c, blocks, clients);
    double bare = BareRate(c.db_url(), blocks, clients);
    std::printf("round %d: ingest %.0f/s | bare prepared inserts %.0f/s | ratio %.2f\n", round + 1, ingest, bare,
                ingest / bare);
    ratios.push_back(ingest / bare);
  }
  Report("ingest / bare inserts", ratios);
  c.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = Arg(argc, argv, "--rounds", 5);
  std::printf("wafmgmt_bench: %d rounds, load average at start: ", rounds);
  std::fflush(stdout);
  if (std::system("cut -d' ' -f1 /proc/loadavg") != 0) std::printf("?\n");
  ReloadFigures(rounds);
  if (const char* pg = std::getenv("VELNOR_TEST_PG_URL")) {
    IngestFigures(pg, rounds, Arg(argc, argv, "--blocks", 5000), Arg(argc, argv, "--clients", 8));
  }
  return 0;
}
