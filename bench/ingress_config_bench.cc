// Ingress publishing on the Release coordinator with PostgreSQL (durable
// commits), two figures:
//
// 1. "/v1/ingress/config" with N services (up to 3 path rules each, on 100
//    verified domains): the p99 time per request of the endpoint over the
//    p99 of building and encoding the same document in this process from
//    the same records already in memory, in interleaved rounds (goal: at
//    most 2); the statements PostgreSQL ran per request and per read of
//    the document (pg_stat_statements) with N and with N/10 services
//    (goal: the same); and how long a write made straight in PostgreSQL,
//    as another process would, took to show in the document.
// 2. "/healthz" p99 while C clients create password-protected services
//    (bcrypt cost 10 each) over its idle p99, interleaved (goal: at most 2).
//
//   ingress_config_bench [--services N] [--rounds N] [--requests N] [--creators N] [--coordinator PATH]
//
// --coordinator runs another build of the coordinator (an earlier commit's,
// for before and after figures).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_coordinator.h"
#include "ingress/document.h"
#include "store/row_mapping.h"

namespace velnor {
namespace {

using bench::P99;
using bench::Report;

constexpr const char* kHash = "$2a$10$abcdefghijklmnopqrstuuQ3vJk0Zf5q1xW8lYx7mH2nKpR0sT6uG";

struct Seed {
  std::vector<types::ServiceRecord> services;
  ingress::RulesByService rules;
  std::vector<types::Domain> domains;
};

Seed MakeSeed(int n, int domains) {
  Seed s;
  Time t = Time::Date(2026, 3, 1, 12, 0, 0);
  for (int d = 0; d < domains; ++d) {
    types::Domain dom;
    dom.id = fmt::format("domain-{}", d + 1);
    dom.base_domain = fmt::format("d{}.example.test", d + 1);
    dom.type = "wildcard";
    dom.verified = dom.dns_ready = true;
    dom.last_validation_at = dom.created_at = dom.updated_at = t;
    s.domains.push_back(dom);
  }
  for (int i = 0; i < n; ++i) {
    types::ServiceRecord r;
    r.id = fmt::format("resource-{}", i + 1);
    r.name = fmt::format("service {}", i + 1);
    r.type = "http";
    r.domain_id = s.domains[static_cast<size_t>(i % domains)].id;
    r.subdomain = fmt::format("s{}", i + 1);
    r.public_host = r.subdomain + "." + s.domains[static_cast<size_t>(i % domains)].base_domain;
    r.path = "/";
    r.target_ip = "127.0.0.1";
    r.target_port = 8000 + i % 1000;
    r.protocol = "http";
    r.protection_mode = "password";
    r.password_hash = kHash;
    r.has_password_secret = true;
    r.pass_host_header = r.enabled = true;
    r.status = "healthy";
    r.status_checked = r.created_at = r.updated_at = t.Add(Duration::Seconds(i));
    r.allowed_methods = json::List<std::string>(std::vector<std::string>{"GET", "POST"});
    s.services.push_back(r);
    for (int k = 0; k < i % 4; ++k) {
      types::PathProtectionRule rule;
      rule.id = fmt::format("pathrule-{}-{}", i + 1, k);
      rule.path = fmt::format("/p{}", k);
      rule.path_match_type = "prefix";
      rule.mode = "pin";
      rule.pin_hash = kHash;
      rule.has_pin_secret = true;
      rule.enabled = true;
      s.rules[r.id].push_back(rule);
    }
  }
  // The store lists services in id text order ("resource-10" before "resource-2").
  std::sort(s.services.begin(), s.services.end(),
            [](const types::ServiceRecord& a, const types::ServiceRecord& b) { return a.id < b.id; });
  return s;
}

bool Insert(store::PgPool& db, const Seed& s) {
  Context c = Context::Background();
  for (const auto& d : s.domains) {
    if (!db.Exec(c,
                 "INSERT INTO domains (id, base_domain, type, verified, dns_ready, last_validation_at, "
                 "validation_error, verification_token, created_at, updated_at) VALUES ($1,$2,$3,$4,$5,$6,'','t',$7,$8)",
                 {d.id, d.base_domain, d.type, d.verified, d.dns_ready, d.last_validation_at, d.created_at,
                  d.updated_at})) {
      return false;
    }
  }
  std::string cols(store::kServiceColumns), rcols(store::kPathRuleColumns);
  std::string ph, rph;
  for (int i = 1; i <= 44; ++i) ph += fmt::format("{}${}", i > 1 ? "," : "", i);
  for (int i = 1; i <= 12; ++i) rph += fmt::format("{}${}", i > 1 ? "," : "", i);
  for (const auto& r : s.services) {
    if (!db.Exec(c, "INSERT INTO services (" + cols + ") VALUES (" + ph + ")", store::ServiceRecordInsertArgs(r))) {
      return false;
    }
    auto it = s.rules.find(r.id);
    if (it == s.rules.end()) continue;
    for (const auto& rule : it->second) {
      if (!db.Exec(c, "INSERT INTO service_path_rules (" + rcols + ") VALUES (" + rph + ")",
                   store::PathRuleInsertArgs(r.id, r.created_at, r.updated_at, rule))) {
        return false;
      }
    }
  }
  return true;
}

double Ms(int64_t t0) { return static_cast<double>(MonotonicNanos() - t0) / 1e6; }

// What PostgreSQL ran for the coordinator's database while url was asked
// for again and again over about two seconds (the document is read at most
// twice a second in steady use, so a handful of requests may read nothing).
struct Statements {
  double per_request = -1;
  double per_read = -1;  // per read of the service list
  int requests = 0;
};
Statements StatementsPerRequest(store::PgPool& db, bench::Client& c, const std::string& url) {
  Context ctx = Context::Background();
  Statements out;
  if (!db.Exec(ctx, "SELECT pg_stat_statements_reset()")) return out;
  std::string body;
  for (int64_t t0 = MonotonicNanos(); MonotonicNanos() - t0 < 2'000'000'000; ++out.requests) {
    c.Do("GET", url, bench::kAdmin, nullptr, &body);
  }
  auto r = db.Exec(ctx,
                   "SELECT COALESCE(SUM(calls), 0)::bigint, COALESCE(SUM(calls) FILTER (WHERE s.query ILIKE "
                   "'%FROM services ORDER BY id%'), 0)::bigint FROM pg_stat_statements s JOIN pg_database d ON "
                   "d.oid = s.dbid WHERE d.datname = current_database() AND s.query NOT ILIKE '%pg_stat_statements%'");
  if (!r) return out;
  int64_t calls = 0, reads = 0;
  for (auto row : *r) (void)row.ScanAll(&calls, &reads);
  out.per_request = static_cast<double>(calls) / out.requests;
  if (reads > 0) out.per_read = static_cast<double>(calls) / static_cast<double>(reads);
  return out;
}

// How many entries the document holds ("bridge_service_id" is written once
// per entry).
size_t Entries(const std::string& doc) {
  size_t n = 0;
  for (size_t at = doc.find("\"bridge_service_id\""); at != std::string::npos;
       at = doc.find("\"bridge_service_id\"", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  using namespace velnor;
  // 500 requests a round: the p99 of 100 would be each round's slowest one.
  int services = 1000, rounds = 5, requests = 500, creators = 20;
  std::string binary = VELNOR_BENCH_COORDINATOR;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--services")) services = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--creators")) creators = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--coordinator")) binary = argv[i + 1];
  }
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr) {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run under scripts/pg-test-server)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);

  // --- 1. the configuration document
  Seed seed = MakeSeed(services, 100);
  ingress::DocumentInputs in;
  in.services = seed.services;
  for (const auto& d : seed.domains) in.domains[d.id] = d;
  in.rules = seed.rules;
  ingress::IngressConfig cfg = ingress::DefaultIngressConfig();
  size_t entries = 0, bytes = 0;
  {
    bench::BenchCoordinator co;
    if (!co.Start(pg, "ingress_config_bench", {}, binary)) return 1;
    auto db = store::PgPool::Open(co.db_url());
    if (!db || !Insert(**db, seed)) {
      std::fprintf(stderr, "seeding failed\n");
      return 1;
    }
    bool stats = static_cast<bool>((*db)->Exec(Context::Background(), "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
    bench::Client c;
    std::string url = co.base() + "/v1/ingress/config", out;
    if (c.Do("GET", url, bench::kAdmin, nullptr, &out) != 200) {
      std::fprintf(stderr, "document: %s\n", out.c_str());
      return 1;
    }
    bytes = out.size();
    auto local = json::Encode(ingress::BuildIngressConfigDocument(in, cfg, ""));
    entries = ingress::BuildIngressConfigDocument(in, cfg, "").services.size();
    if (!local || *local + "\n" != out) {
      std::string mine = local ? *local + "\n" : "";
      size_t at = 0;
      while (at < mine.size() && at < out.size() && mine[at] == out[at]) ++at;
      size_t from = at < 120 ? 0 : at - 120;
      std::fprintf(stderr, "note: the local document differs from the served one at byte %zu\n  local:  %s\n  served: %s\n", at,
                   mine.substr(from, 240).c_str(), out.substr(from, 240).c_str());
      if (const char* dump = std::getenv("INGRESS_BENCH_DUMP")) {
        if (FILE* f = std::fopen(fmt::format("{}.local", dump).c_str(), "w")) { std::fputs(mine.c_str(), f); std::fclose(f); }
        if (FILE* f = std::fopen(fmt::format("{}.served", dump).c_str(), "w")) { std::fputs(out.c_str(), f); std::fclose(f); }
      }
    }
    const std::string expected = local ? *local + "\n" : "";
    int differing = 0;
    std::vector<double> served_p99, local_p99, ratio, median_ratio;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> a, b;
      for (int i = 0; i < requests; ++i) {
        int64_t t0 = MonotonicNanos();
        c.Do("GET", url, bench::kAdmin, nullptr, &out);
        a.push_back(Ms(t0));
        if (out != expected) ++differing;
        t0 = MonotonicNanos();
        auto doc = json::Encode(ingress::BuildIngressConfigDocument(in, cfg, ""));
        b.push_back(Ms(t0));
        if (!doc) return 1;
      }
      served_p99.push_back(P99(a));
      local_p99.push_back(P99(b));
      ratio.push_back(P99(a) / P99(b));
      // The medians show the usual request beside the p99.
      median_ratio.push_back(bench::Median(a) / bench::Median(b));
    }
    std::printf("/v1/ingress/config: %d services, %zu entries, %zu bytes, %d rounds of %d requests, %d answers "
                "differing from the in-memory document\n",
                services, entries, bytes, rounds, requests, differing);
    Report("served p99", served_p99, "ms");
    Report("in-memory build+encode p99", local_p99, "ms");
    Report("served p99 / in-memory p99", ratio, "");
    Report("served median / in-memory median", median_ratio, "");
    if (stats) {
      Statements full = StatementsPerRequest(**db, c, url);
      // A tenth of the services, deleted the way another process would: no
      // change of this coordinator's counts, so it shows once the kept
      // document is read again (within a second).
      (void)(*db)->Exec(Context::Background(),
                        "DELETE FROM service_path_rules WHERE service_id IN (SELECT id FROM services OFFSET $1)",
                        {static_cast<int64_t>(services / 10)});
      (void)(*db)->Exec(Context::Background(), "DELETE FROM services WHERE id NOT IN (SELECT id FROM services ORDER BY id LIMIT $1)",
                        {static_cast<int64_t>(services / 10)});
      int64_t t0 = MonotonicNanos();
      while (c.Do("GET", url, bench::kAdmin, nullptr, &out) == 200 && Entries(out) == entries &&
             MonotonicNanos() - t0 < 10'000'000'000) {
      }
      double seen = Ms(t0);
      Statements tenth = StatementsPerRequest(**db, c, url);
      std::printf("  statements per request: %.2f with %d services, %.2f with %d (%d and %d requests in 2 s)\n",
                  full.per_request, services, tenth.per_request, services / 10, full.requests, tenth.requests);
      std::printf("  statements per read of the document: %.1f with %d services, %.1f with %d\n", full.per_read,
                  services, tenth.per_read, services / 10);
      std::printf("  a write of another process shown after %.0f ms (%zu entries, then %zu)\n", seen, entries,
                  Entries(out));
    } else {
      std::printf("  statements per request: pg_stat_statements is not loaded (VELNOR_PG_STAT_STATEMENTS=1)\n");
    }
  }

  // --- 2. /healthz while services with passwords are created
  {
    bench::BenchCoordinator co;
    if (!co.Start(pg, "ingress_hash_bench", {}, binary)) return 1;
    std::string health = co.base() + "/healthz", create = co.base() + "/v1/ingress/services";
    auto sample = [&](int n) {
      bench::Client c;
      std::string out;
      std::vector<double> v;
      for (int i = 0; i < n; ++i) {
        int64_t t0 = MonotonicNanos();
        c.Do("GET", health, "", nullptr, &out);
        v.push_back(Ms(t0));
        usleep(2000);
      }
      return v;
    };
    std::vector<double> idle_p99, busy_p99, ratio;
    std::atomic<int64_t> created{0}, failed{0};
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> idle = sample(requests * 2);
      std::atomic<bool> stop{false};
      std::vector<std::thread> makers;
      for (int k = 0; k < creators; ++k) {
        makers.emplace_back([&, k] {
          bench::Client c;
          std::string out;
          for (int i = 0; !stop.load(); ++i) {
            std::string body = fmt::format(
                R"({{"name":"s-{}-{}-{}","mode":"http","enabled":true,"public_host":"h{}-{}-{}.example.test",)"
                R"("target":{{"type":"direct_host","ip":"127.0.0.1","port":8081}},)"
                R"("protection":{{"mode":"password"}},"password_secret":"correct horse {}"}})",
                r, k, i, r, k, i, i);
            if (c.Do("POST", create, bench::kAdmin, &body, &out) == 201) created++;
            else failed++;
          }
        });
      }
      usleep(300000);  // the creators reach their pace
      std::vector<double> busy = sample(requests * 2);
      stop = true;
      for (auto& t : makers) t.join();
      idle_p99.push_back(P99(idle));
      busy_p99.push_back(P99(busy));
      ratio.push_back(P99(busy) / P99(idle));
    }
    std::printf("/healthz beside %d clients creating password-protected services: %lld created, %lld refused\n",
                creators, static_cast<long long>(created.load()), static_cast<long long>(failed.load()));
    Report("/healthz idle p99", idle_p99, "ms");
    Report("/healthz p99 while creating", busy_p99, "ms");
    Report("busy p99 / idle p99", ratio, "");
  }
  return 0;
}
