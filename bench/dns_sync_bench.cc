// "/v1/dns/sync" of the Release coordinator on PostgreSQL with 10,000 zones
// of 10 records: 200 pollers that already hold the current version (a
// "nothing changed" poll) against "/healthz" from the same 200 pollers, in
// interleaved rounds of a few seconds each; reports min/median/max of the
// time per request of the poll over that of "/healthz" (goal: at most 1.5),
// and the time and size of one full document.
//
//   dns_sync_bench [--zones N] [--pollers N] [--rounds N] [--seconds S]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_coordinator.h"

namespace velnor {
namespace {

// Requests per second of pollers hammering url for seconds.
double Rate(const std::string& url, int pollers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; i++) {
    threads.emplace_back([&] {
      bench::Client c;
      std::string out;
      while (!stop.load()) {
        if (c.Do("GET", url, bench::kAdmin, nullptr, &out) == 200) done++;
        else failed++;
      }
    });
  }
  int64_t t0 = MonotonicNanos();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = static_cast<double>(MonotonicNanos() - t0) / 1e9;
  if (failed.load() > 0) std::fprintf(stderr, "%s: %lld failed requests\n", url.c_str(), static_cast<long long>(failed.load()));
  return static_cast<double>(done.load()) / elapsed;
}

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-40s min %.2f  median %.2f  max %.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  using namespace velnor;
  int zones = 10000, pollers = 200, rounds = 5;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--zones")) zones = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--pollers")) pollers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
  }
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr) {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run under scripts/pg-test-server)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  bench::BenchCoordinator co;
  if (!co.Start(pg, "dns_sync_bench")) return 1;
  auto db = store::PgPool::Open(co.db_url());
  if (!db) return 1;
  auto c = Context::Background();
  auto seeded = (*db)->Exec(c,
                            "INSERT INTO dns_zones (id, domain, enabled, team_ids, version) "
                            "SELECT 'dnszone-' || g, 'z' || g || '.example', true, '[]', g FROM generate_series(1, $1) g",
                            {zones});
  auto records = (*db)->Exec(c,
                             "INSERT INTO dns_records (id, zone_id, name, type, content, ttl, enabled) "
                             "SELECT 'dnsrec-' || z || '-' || r, 'dnszone-' || z, 'h' || r, 'A', '10.0.' || (r % 250) "
                             "|| '.' || (z % 250 + 1), 30, true FROM generate_series(1, $1) z, generate_series(1, 10) r",
                             {zones});
  if (!seeded || !records) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  (void)(*db)->Exec(c, "SELECT setval('coordinator_dns_version_seq', $1)", {zones});

  bench::Client one;
  std::string body;
  int64_t t0 = MonotonicNanos();
  long code = one.Do("GET", co.base() + "/v1/dns/sync", bench::kAdmin, nullptr, &body);
  double full_ms = static_cast<double>(MonotonicNanos() - t0) / 1e6;
  auto v = json::Parse(body);
  int64_t version = v && v->is_object() ? v->as_object().at("version").to_number<int64_t>() : 0;
  std::printf("full document: status %ld, %.1f ms, %zu bytes, version %lld\n", code, full_ms, body.size(),
              static_cast<long long>(version));

  std::string poll = fmt::format("{}/v1/dns/sync?since_version={}", co.base(), version);
  std::string healthz = co.base() + "/healthz";
  std::vector<double> ratio, poll_rps, health_rps;
  for (int r = 0; r < rounds; r++) {
    // The order alternates so that neither side always runs first.
    double p = 0, h = 0;
    if (r % 2 == 0) {
      p = Rate(poll, pollers, seconds);
      h = Rate(healthz, pollers, seconds);
    } else {
      h = Rate(healthz, pollers, seconds);
      p = Rate(poll, pollers, seconds);
    }
    poll_rps.push_back(p);
    health_rps.push_back(h);
    ratio.push_back(h / p);  // time per poll over time per /healthz
  }
  std::printf("%d zones of 10 records, %d pollers, %d rounds of %.0f s each\n", zones, pollers, rounds, seconds);
  Report("nothing-changed poll (req/s)", poll_rps);
  Report("/healthz (req/s)", health_rps);
  Report("poll time / healthz time", ratio);
  co.Stop();
  return 0;
}
