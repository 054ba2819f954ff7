// WAF management figures, in interleaved rounds with min/median/max:
// - reload: EngineReloader::ReloadNow over a store holding 1,000 custom
//   rules after one of them was edited, beside compiling the same
//   patterns as the engine then holds (baseline and custom) with RE2 alone
//   (goal: at most 1.5x); also a reloader's first reload, with nothing
//   compiled before;
// - burst: 100 changes spread over one second with the production pacing,
//   and the reloads they cost (goal: at most 3);
// - ingest (VELNOR_TEST_PG_URL set): POST /v1/waf/blocks/ingest on the
//   Release coordinator from --clients kept-alive connections, beside bare
//   prepared inserts of the same rows into waf_blocks from as many threads
//   (goal: at least 0.5x the rate);
// - escalation (VELNOR_TEST_PG_URL set, in a network namespace of its own
//   with /etc/fail2ban and /run/fail2ban on private mounts, as
//   bench/wafmgmt-bench makes): "/healthz" p99 from one kept-alive client
//   probing once a millisecond while 10,000 addresses are ingested with
//   escalate_to_firewall (--escalation-rate a second) and become host bans
//   in nft, beside the same probe on the idle coordinator in the same
//   round (goal: at most 2x).
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

const char* TextArg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return def;
}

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
  const size_t first_custom = patterns.size();
  for (int i = 0; i < 1000; i++) patterns.push_back(CustomPattern(i));
  auto stored = store::ListWAFRules(*st);
  if (!stored || stored->size() < 1000) std::exit(1);
  waf::Engine engine;
  core::MemorySink sink;
  core::Logger logger("coordinator", &sink);
  wafmgmt::EngineReloader reloader(st, &engine, &logger, {Duration(), Duration()});
  if (!reloader.ReloadNow()) std::exit(1);
  auto re2_alone = [&] {
    size_t ok = 0;
    for (const auto& p : patterns) ok += RE2(p).ok();
    if (ok != patterns.size()) std::exit(1);
  };
  std::vector<double> ratios, cold_ratios;
  for (int round = 0; round < rounds; round++) {
    // An operator's edit: one stored pattern changes before the reload.
    store::WAFRule& edited = (*stored)[static_cast<size_t>(round) % stored->size()];
    size_t custom = static_cast<size_t>(std::atoi(edited.name.c_str() + std::strlen("custom-")));
    edited.pattern = fmt::format("(?i)/edited-{}-{}/(?:alpha|beta)[0-9]{{2,4}}\\.php", custom, round);
    if (!store::UpdateWAFRule(*st, edited.id, edited)) std::exit(1);
    patterns[first_custom + custom] = edited.pattern;
    auto a = Clock::now();
    auto counts = reloader.ReloadNow();
    auto b = Clock::now();
    re2_alone();
    auto c = Clock::now();
    // A first reload: nothing compiled before.
    wafmgmt::EngineReloader cold(st, &engine, &logger, {Duration(), Duration()});
    auto d = Clock::now();
    auto cold_counts = cold.ReloadNow();
    auto e = Clock::now();
    cold.Stop();
    if (!counts || !cold_counts) std::exit(1);
    std::printf("round %d: reload after one edit %.1f ms (%lld rules) | RE2 alone %.1f ms (%zu patterns) | ratio %.2f"
                " | first reload %.1f ms, ratio %.2f\n",
                round + 1, Seconds(a, b) * 1e3, static_cast<long long>(counts->active_rule_count),
                Seconds(b, c) * 1e3, patterns.size(), Seconds(a, b) / Seconds(b, c), Seconds(d, e) * 1e3,
                Seconds(d, e) / Seconds(b, c));
    ratios.push_back(Seconds(a, b) / Seconds(b, c));
    cold_ratios.push_back(Seconds(d, e) / Seconds(b, c));
  }
  Report("reload after one edit / RE2 alone", ratios);
  Report("first reload / RE2 alone", cold_ratios);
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

// Only in a network namespace with no interface but loopback, as
// bench/wafmgmt-bench makes: the machine's own nftables is never touched.
// The fail2ban folders must be mounts of their own, so the coordinator's
// fail2ban files go nowhere real.
bool OwnNamespace() {
  std::ifstream dev("/proc/self/net/dev");
  int interfaces = 0;
  bool only_lo = true;
  for (std::string line; std::getline(dev, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    interfaces++;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    only_lo = only_lo && name == "lo";
  }
  if (interfaces != 1 || !only_lo) return false;
  struct stat etc {}, f2b {}, run {}, f2b_run {};
  if (stat("/etc", &etc) != 0 || stat("/etc/fail2ban", &f2b) != 0 || etc.st_dev == f2b.st_dev) return false;
  // Without /run/fail2ban no fail2ban server listens there.
  if (stat("/run/fail2ban", &f2b_run) != 0) return true;
  return stat("/run", &run) == 0 && run.st_dev != f2b_run.st_dev;
}

// 198.18.0.0/15 holds 131,072 addresses: rounds never repeat one.
std::string EscalatedAddress(int round, int i) {
  int n = round * 10000 + i;
  return fmt::format("198.{}.{}.{}", 18 + (n >> 16), (n >> 8) & 255, n & 255);
}

bool Banned(const std::string& ip) {
  return std::system(("nft get element inet velnor f2b_bans '{ " + ip + " }' >/dev/null 2>&1").c_str()) == 0;
}

int BanCount() {
  FILE* f = popen("nft -j list set inet velnor f2b_bans 2>/dev/null", "r");
  if (f == nullptr) return -1;
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  int count = 0;
  for (size_t at = 0; (at = out.find("\"198.", at)) != std::string::npos; at++) count++;
  return count;
}

// /healthz latencies in ms from one kept-alive connection until stop, one
// request per millisecond as a health checker probes (a late tick is
// skipped, not made up). Empty when one failed.
std::vector<double> HealthzSamples(const std::string& base, const std::atomic<bool>& stop) {
  std::vector<double> ms;
  bool ok = bench::ProbeEveryMillisecond(base + "/healthz", stop, [&](Clock::time_point, double took) {
    ms.push_back(took);
  });
  return ok ? ms : std::vector<double>{};
}

// One loaded window: count escalating blocks from clients connections,
// paced at rate a second, until the last one's address is a ban (the pool
// runs them roughly in order). Listing or probing the set dumps every
// element, so it is probed only after the last block went in. False past
// the deadline.
bool Escalate(bench::BenchCoordinator& c, int round, int count, int clients, int rate) {
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < clients; t++) {
    ts.emplace_back([&] {
      bench::Client cl;
      std::string out;
      for (int i; (i = next.fetch_add(1)) < count;) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{1000000} * i / rate));
        std::string body = fmt::format(
            R"({{"client_ip":"{}","request_uri":"/wp-login.php","request_method":"POST","user_agent":"bench",)"
            R"("matched_pattern":"Scanner-Paths","escalate_to_firewall":true}})",
            EscalatedAddress(round, i));
        if (cl.Do("POST", c.base() + "/v1/waf/blocks/ingest", bench::kAdmin, &body, &out) != 201) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed > 0) std::fprintf(stderr, "%d ingests failed\n", failed.load());
  // A full escalation queue drops (the final count tells): not forever.
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (!Banned(EscalatedAddress(round, count - 1))) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void EscalationFigures(const char* pg_url, int rounds, int clients, int rate, int idle_seconds) {
  if (!OwnNamespace()) {
    std::printf("escalation: skipped (needs a network namespace and fail2ban mounts of its own: bench/wafmgmt-bench)\n");
    return;
  }
  bench::BenchCoordinator c;
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};  // nft
  if (!c.Start(pg_url, "wafmgmt_escalation", {"--firewall-mode", "nftables"})) std::exit(1);
  std::vector<double> ratios;
  const int count = 10000;
  for (int round = 0; round < rounds; round++) {
    if (std::system("nft flush set inet velnor f2b_bans") != 0) {
      std::fprintf(stderr, "the ban set went away\n");
      c.Stop();
      std::exit(1);
    }
    std::atomic<bool> stop{false};
    std::vector<double> idle;
    std::thread idle_sampler([&] { idle = HealthzSamples(c.base(), stop); });
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    stop = true;
    idle_sampler.join();
    stop = false;
    std::vector<double> loaded;
    std::thread loaded_sampler([&] { loaded = HealthzSamples(c.base(), stop); });
    auto a = Clock::now();
    bool done = Escalate(c, round, count, clients, rate);
    double took = Seconds(a, Clock::now());
    stop = true;
    loaded_sampler.join();
    int banned = done ? BanCount() : -1;
    if (banned != count || idle.empty() || loaded.empty()) {
      std::fprintf(stderr, "round %d: %d of %d addresses banned (a lower --escalation-rate drops none)\n",
                   round + 1, banned, count);
      c.Stop();
      std::exit(1);
    }
    double ratio = bench::P99(loaded) / bench::P99(idle);
    std::printf("round %d: idle p99 %.3f ms (median %.3f, %zu requests) | %d bans in %.1f s: p99 %.3f ms "
                "(median %.3f, %zu requests) | ratio %.2f\n",
                round + 1, bench::P99(idle), bench::Median(idle), idle.size(), banned, took, bench::P99(loaded),
                bench::Median(loaded), loaded.size(), ratio);
    ratios.push_back(ratio);
  }
  Report("healthz p99 escalating / idle", ratios);
  c.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = Arg(argc, argv, "--rounds", 5);
  std::printf("wafmgmt_bench: %d rounds, load average at start: ", rounds);
  std::fflush(stdout);
  if (std::system("cut -d' ' -f1 /proc/loadavg") != 0) std::printf("?\n");
  std::string only = TextArg(argc, argv, "--only", "");
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  if (wanted("reload")) ReloadFigures(rounds);
  if (const char* pg = std::getenv("VELNOR_TEST_PG_URL")) {
    int clients = Arg(argc, argv, "--clients", 8);
    if (wanted("ingest")) IngestFigures(pg, rounds, Arg(argc, argv, "--blocks", 5000), clients);
    if (wanted("escalation")) EscalationFigures(pg, rounds, clients, Arg(argc, argv, "--escalation-rate", 100),
                                                   Arg(argc, argv, "--idle-seconds", 20));
  }
  return 0;
}
