// Ingress domains and certificates on the Release coordinator with
// PostgreSQL (durable commits), two figures. Run inside a network
// namespace whose DNS server reads queries and never answers
// (bench/ingress-domains-bench makes it).
//
// 1. C domain checks at once ("/v1/domains/check"), each of which must end
//    at the resolver's deadline with the "timed out" outcome; "/healthz"
//    p99 (one client, a request every 2 ms) while they wait over its p99
//    without them, interleaved per round (goal: at most 1.5).
// 2. "/v1/certificates" with N records: its p99 over the p99 of one store
//    read of the same rows (the same SELECT, prepared, scanned into
//    records) plus their policy view and encoding in this process,
//    interleaved per request (goal: at most 1.5).
//
//   ingress_domains_bench [--checks C] [--certificates N] [--rounds R] [--requests K]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_coordinator.h"
#include "ingress/certificates.h"
#include "store/row_mapping.h"

namespace velnor {
namespace {

using bench::Median;
using bench::P99;
using bench::Report;

double Ms(int64_t t0) { return static_cast<double>(MonotonicNanos() - t0) / 1e6; }

// One health request every 2 ms until n are taken or stop is set; the
// times in ms.
std::vector<double> SampleHealth(const std::string& url, size_t n, const std::atomic<bool>* stop) {
  bench::Client c;
  std::string out;
  std::vector<double> v;
  // The flag is looked at only between requests, so a request already under way is finished and
  // counted. A null stop leaves n as the only limit.
  while (v.size() < n && (stop == nullptr || !stop->load())) {
    int64_t t0 = MonotonicNanos();
    c.Do("GET", url, "", nullptr, &out);
    v.push_back(Ms(t0));
    // The pause starts after the answer arrives, so the spacing is 2 ms plus the time of the
    // request.
    usleep(2000);
  }
  return v;
}

// Builds the same records for the same arguments, with the fields varied by remainders of the
// index. For i = 2 and 100 domains that gives cert-00003 for h2.d3.example.test, managed by
// "external", with status "failed" and an error text.
std::vector<types::Certificate> MakeCertificates(int n, const std::vector<types::Domain>& domains) {
  Time t = Time::Date(2026, 3, 1, 12, 0, 0);
  const char* statuses[] = {"issued", "pending", "failed", "expired"};
  const char* managers[] = {"acme", "manual", "external"};
  std::vector<types::Certificate> out;
  for (int i = 0; i < n; ++i) {
    const types::Domain& d = domains[static_cast<size_t>(i) % domains.size()];
    types::Certificate c;
    // Zero padding makes text order equal to number order up to 99999, so ORDER BY id returns the
    // rows in the order they were made.
    c.id = fmt::format("cert-{:05d}", i + 1);
    c.domain_id = d.id;
    c.domain = i % 3 == 0 ? d.base_domain : fmt::format("h{}.{}", i, d.base_domain);
    c.wildcard = i % 3 == 0;
    c.managed_by = managers[i % 3];
    c.status = statuses[i % 4];
    c.issuer = "R3";
    if (c.status == std::string("failed")) c.last_error = "acme: order failed <rate limited>";
    c.issued_at = t.Add(Duration::Hours(i % 48));
    // Even indexes last 90 days and odd ones 2000, so the list mixes short and long lifetimes. The
    // renewal date below is 30 days before the expiry.
    c.expires_at = c.issued_at.Add(Duration::Hours(24 * (i % 2 == 0 ? 90 : 2000)));
    c.last_renewal_at = c.issued_at;
    c.next_renewal_at = c.expires_at.Add(-Duration::Hours(24 * 30));
    // One record in five also carries runtime values; the others keep the defaults of those
    // fields.
    if (i % 5 == 0) {
      c.runtime_observed_at = t;
      c.runtime_status = "issued";
      c.runtime_issuer = "R3";
      c.runtime_issued_at = c.issued_at;
      c.runtime_expires_at = c.expires_at;
    }
    c.updated_at = t.Add(Duration::Seconds(i));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  using namespace velnor;
  int checks = 50, certificates = 1000, rounds = 3, requests = 200;
  // Options are read in pairs of name and value. An unknown name is skipped together with its
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--checks")) checks = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--certificates")) certificates = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
  }
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr) {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run under scripts/pg-test-server)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  bench::BenchCoordinator co;
  if (!co.Start(pg, "ingress_domains_bench")) return 1;

  // --- 1. domain checks against the silent DNS server
  if (checks > 0) {
    std::string health = co.base() + "/healthz", check = co.base() + "/v1/domains/check";
    std::vector<double> idle_p99, busy_p99, ratio, check_seconds;
    int timed_out = 0, other = 0;
    size_t busy_samples = 0;
    for (int r = 0; r < rounds; ++r) {
      // The idle sample is taken first in each round, before any check thread exists. With the
      // default of 200 requests it holds 1000 times.
      std::vector<double> idle = SampleHealth(health, static_cast<size_t>(requests) * 5, nullptr);
      // Each check counts this down when it ends, and the one that reaches zero sets done, which
      // stops the health sampling below.
      std::atomic<int> left{checks};
      std::atomic<bool> done{false};
      // Both vectors get their full size before the threads start. Each thread writes only to slot
      // k, so they need no lock and no element moves.
      std::vector<double> seconds(static_cast<size_t>(checks));
      std::vector<std::string> answers(static_cast<size_t>(checks));
      std::vector<std::thread> clients;
      for (int k = 0; k < checks; ++k) {
        clients.emplace_back([&, k] {
          bench::Client c;
          // A source address per check: the admin rate limit counts per client.
          std::string source = fmt::format("127.0.{}.{}", 1 + k / 250, 1 + k % 250);
          curl_easy_setopt(c.h, CURLOPT_INTERFACE, source.c_str());
          // The round and the check number are both in the name, so no two checks of a run ask
          // about the same domain.
          std::string body = fmt::format(R"({{"base_domain":"r{}-c{}.silent.test"}})", r, k);
          int64_t t0 = MonotonicNanos();
          if (c.Do("POST", check, bench::kAdmin, &body, &answers[static_cast<size_t>(k)]) != 200) {
            // An answer with another status is emptied, so that it cannot match the expected text
            // and is counted under "otherwise".
            answers[static_cast<size_t>(k)].clear();
          }
          seconds[static_cast<size_t>(k)] = Ms(t0) / 1000;
          if (--left == 0) done = true;
        });
      }
      usleep(200000);  // every check is in flight
      // SIZE_MAX takes away the limit on the count, so sampling goes on until the last check has
      // ended.
      std::vector<double> busy = SampleHealth(health, SIZE_MAX, &done);
      // The threads refer to left, done and the two vectors of this round, so they must be joined
      // before the results are read and before these go out of scope.
      for (auto& t : clients) t.join();
      for (int k = 0; k < checks; ++k) {
        std::string probe = fmt::format("_velnor-ingress-check.r{}-c{}.silent.test", r, k);
        // Only this exact text counts as timed out. For round 0 and check 0 the probed name is
        // _velnor-ingress-check.r0-c0.silent.test, and it appears twice in the message.
        std::string want = "dns lookup failed for " + probe + ": lookup " + probe + ": timed out";
        if (bench::Field(answers[static_cast<size_t>(k)], "validation_error") == want) timed_out++;
        else other++;
        check_seconds.push_back(seconds[static_cast<size_t>(k)]);
      }
      busy_samples += busy.size();
      idle_p99.push_back(P99(idle));
      busy_p99.push_back(P99(busy));
      ratio.push_back(P99(busy) / P99(idle));
    }
    std::printf("/v1/domains/check: %d rounds of %d checks at once against a DNS server that never answers\n",
                rounds, checks);
    std::printf("  ended \"timed out\": %d, otherwise: %d\n", timed_out, other);
    Report("check duration", check_seconds, "s");
    std::printf("  /healthz samples: %d idle, %zu while the checks waited, per round %s\n", requests * 5,
                busy_samples / static_cast<size_t>(rounds), "(average)");
    Report("/healthz idle p99", idle_p99, "ms");
    Report("/healthz p99 while checks wait", busy_p99, "ms");
    Report("busy p99 / idle p99", ratio, "");
  }

  // --- 2. the certificate list
  {
    // The rows are written straight into the database of the running coordinator, not through its
    // API.
    auto db = store::PgPool::Open(co.db_url());
    if (!db) {
      std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
      return 1;
    }
    Context ctx = Context::Background();
    std::vector<types::Domain> domains;
    for (int d = 0; d < 100; ++d) {
      types::Domain dom;
      dom.id = fmt::format("domain-{}", d + 1);
      dom.base_domain = fmt::format("d{}.example.test", d + 1);
      dom.type = "wildcard";
      domains.push_back(dom);
      if (!(*db)->Exec(ctx,
                       "INSERT INTO domains (id, base_domain, type, verified, dns_ready, validation_error, "
                       "verification_token, created_at, updated_at) VALUES ($1,$2,$3,true,true,'','t',now(),now())",
                       {dom.id, dom.base_domain, dom.type})) {
        std::fprintf(stderr, "seeding domains failed\n");
        return 1;
      }
    }
    std::vector<types::Certificate> seed = MakeCertificates(certificates, domains);
    std::string cols(store::kCertificateColumns), ph;
    // Builds "$1,$2,...,$21". The number must equal the columns in kCertificateColumns and the
    // values from CertificateInsertArgs, or the insert fails.
    for (int i = 1; i <= 21; ++i) ph += fmt::format("{}${}", i > 1 ? "," : "", i);
    for (const auto& c : seed) {
      if (!(*db)->Exec(ctx, "INSERT INTO certificates (" + cols + ") VALUES (" + ph + ")",
                       store::CertificateInsertArgs(c))) {
        std::fprintf(stderr, "seeding certificates failed\n");
        return 1;
      }
    }
    // The column list is the one used for the insert, and the order by id makes the rows
    // comparable with the served list, whose bytes are checked against this encoding.
    store::PgStatement select = (*db)->Register("SELECT " + cols + " FROM certificates ORDER BY id");
    // One store read, the operator view and the encoding, in this process.
    auto local = [&]() -> Result<std::string> {
      VELNOR_ASSIGN_OR_RETURN(store::PgResult rows, (*db)->Exec(ctx, select));
      // The clock is read on every call because the policy view is worked out relative to the
      // present time.
      Time now = SystemClock().Now().UTC();
      auto out = json::List<types::Certificate>::Empty();
      for (auto row : rows) {
        VELNOR_ASSIGN_OR_RETURN(types::Certificate c, store::ScanCertificate(row));
        out.push_back(ingress::CertificateWithPolicy(std::move(c), now));
      }
      return json::Encode(out);
    };
    bench::Client c;
    std::string url = co.base() + "/v1/certificates", out;
    // This first request is not timed. It confirms that the endpoint answers before the rounds
    // start and supplies the body for the comparison.
    if (c.Do("GET", url, bench::kAdmin, nullptr, &out) != 200) {
      std::fprintf(stderr, "certificates: %s\n", out.c_str());
      return 1;
    }
    auto mine = local();
    if (!mine) {
      std::fprintf(stderr, "local read: %s\n", mine.error().message().c_str());
      return 1;
    }
    // The served body ends in a newline that the encoder does not add. The result is only printed,
    // so a difference does not stop the run.
    bool same = *mine + "\n" == out;
    std::vector<double> served_p99, local_p99, ratio, served_median, local_median;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> a, b;
      // Served and local runs take turns within the loop, so a change in the load of the machine
      // falls on both sides of the ratio.
      for (int i = 0; i < requests; ++i) {
        int64_t t0 = MonotonicNanos();
        c.Do("GET", url, bench::kAdmin, nullptr, &out);
        a.push_back(Ms(t0));
        t0 = MonotonicNanos();
        if (!local()) return 1;
        b.push_back(Ms(t0));
      }
      served_p99.push_back(P99(a));
      local_p99.push_back(P99(b));
      // The ratio is taken per round and then reported over the rounds, so one disturbed round
      // does not decide the figure. With 3 ms served and 2 ms local it is 1.5.
      ratio.push_back(P99(a) / P99(b));
      served_median.push_back(Median(a));
      local_median.push_back(Median(b));
    }
    std::printf("/v1/certificates: %d records, %zu bytes, %s the local encoding; %d rounds of %d requests\n",
                certificates, out.size(), same ? "the same bytes as" : "DIFFERENT from", rounds, requests);
    Report("served p99", served_p99, "ms");
    Report("store read + encode in process p99", local_p99, "ms");
    Report("served p99 / in-process p99", ratio, "");
    Report("served median", served_median, "ms");
    Report("store read + encode in process median", local_median, "ms");
  }
  return 0;
}
