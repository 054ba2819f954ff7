// Security views. (1) A snapshot save of a store holding 10,000 incidents
// of 20 signals each, beside a plain SELECT of the same rows in the same
// round: the save's time and its store-lock hold as ratios of that SELECT.
// (2) With VELNOR_TEST_PG_URL: "/v1/waf/blocks/stats" and
// "/v1/waf/audit-events" on two Release coordinators, one over 10,000 rows
// per table and one over 1,000,000 (the same 10,000 recent rows and 990,000
// older ones), p99 of the large beside the small in interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_coordinator.h"
#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/snapshot.h"
#include "store/sqlite_db.h"
#include "threat/quarantine_store.h"

namespace velnor {
namespace {

using Clock = std::chrono::steady_clock;

// Measures two parts of the program as ratios against a yardstick taken in the same round, so that
// the machine's speed and load largely cancel out. The first part fills a temporary SQLite store,
// with its log output discarded, then in each round times a read that builds the rows, a read in
// place and a snapshot save. The second part runs only when a PostgreSQL address is in the
// environment: it starts two coordinators, fills their databases and sends the same requests to
// one, then the other. Both parts collect one ratio per round and hand the list to a shared
// summary printer.
class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

// The value is the argument right after the name, and the first match wins. The bound i + 1 < argc
// means a name given last, with no value after it, is passed over and the fallback applies.
int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes the list by value, so sorting leaves the caller's order alone. An empty list, as with zero
// rounds, prints nothing. For an even count the median is the upper of the two middle values: four
// rounds give the third smallest.
void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("%s: min %.2f median %.2f max %.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

// ------------------------------------------------------------ snapshot

struct IncidentStore {
  std::filesystem::path dir;
  // Declared before the store, so it is destroyed after it: members go in reverse order, and the
  // logger keeps a bare pointer to this sink.
  NullSink sink;
  std::shared_ptr<threat::MeshQuarantine> hooks;
  std::shared_ptr<store::HybridStore> store;

  IncidentStore(int incidents, int signals) {
    dir = std::filesystem::temp_directory_path() / fmt::format("velnor_security_bench_{}", ::getpid());
    // A process id can come round again, so whatever an earlier run left under the same name is
    // cleared before the new store is opened.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The hooks and the store refer to each other: the hooks go into the config before the store
    // exists, and get the store through Attach once it does.
    hooks = std::make_shared<threat::MeshQuarantine>(std::make_unique<threat::QuarantineRegistry>(), &SystemClock());
    store::HybridStoreConfig c;
    c.sqlite_path = (dir / "store.db").string();
    c.logger = std::make_shared<core::Logger>("bench", &sink);
    c.hooks.mesh_threat = hooks;
    store = *store::NewHybridStore(c);
    hooks->Attach(store);
    // One transaction of bulk inserts: the rows as the detector writes them.
    Context ctx;
    auto tx = store->sqlite()->Begin(ctx);
    const std::string at = "2026-03-01 12:00:00";
    for (int i = 0; i < incidents; i++) {
      std::string id = fmt::format("mesh-inc-{}", 1700000000000000000LL + i);
      std::string peer = fmt::format("node-{}", i);
      (void)tx->Exec(ctx,
                     "INSERT INTO mesh_incidents (id, entity_key, peer_id, source_ip, severity, status, score, "
                     "signal_count, title, summary, evidence, first_seen, last_seen, updated_at) VALUES ($1, $2, $3, "
                     "'100.64.1.2', 'dangerous', 'open', 60, $4, 'Dangerous mesh activity', 'port scan', "
                     "'{\"count\":\"12\"}', $5, $5, $5)",
                     {id, "peer:" + peer, peer, signals, at});
      // Event numbers do not repeat across incidents, because s stays below signals: with 20
      // signals, incident 3 and signal 5 give 3 * 20 + 5 = 65. The defaults make 200,000 signal
      // rows.
      for (int s = 0; s < signals; s++) {
        (void)tx->Exec(ctx,
                       "INSERT INTO mesh_incident_signals (id, incident_id, event_id, entity_key, node_id, peer_id, "
                       "source_ip, kind, severity, confidence, suggested_action, score_delta, count, unique_ports, "
                       "evidence, observed_at) VALUES ($1, $2, $3, $4, 'node-r', $5, '100.64.1.2', 'port_scan', "
                       "'dangerous', 'high', 'temporary_block', 25, 12, 10, '{\"count\":\"12\",\"unique_ports\":"
                       "\"10\"}', $6)",
                       {fmt::format("mesh-signal-{}-{}", i, s), id, fmt::format("mesh-threat-{}", i * signals + s),
                        "peer:" + peer, peer, at});
      }
    }
    (void)tx->Commit();
  }
  ~IncidentStore() {
    // The store is closed before its directory is removed, since its database file lies in there.
    store->Close().IgnoreError("benchmark teardown");
    std::filesystem::remove_all(dir);
  }
};

void SnapshotFigures(int rounds, int incidents, int signals) {
  // The fill time covers opening the store as well as the inserts, as both happen in the
  // constructor.
  auto t0 = Clock::now();
  IncidentStore f(incidents, signals);
  std::printf("filled %d incidents of %d signals in %.1f s\n", incidents, signals, Seconds(t0, Clock::now()));
  std::vector<double> save_ratio, lock_ratio, save_in_place, lock_in_place;
  for (int round = 0; round < rounds; round++) {
    // The same rows with no decoding, encoding or lock.
    auto a = Clock::now();
    size_t rows = 0;
    for (const char* sql : {"SELECT * FROM mesh_incidents ORDER BY last_seen DESC",
                            "SELECT * FROM mesh_incident_signals", "SELECT * FROM mesh_incident_actions"}) {
      // The result is destroyed at the end of each pass, so freeing the built rows is part of the
      // measured time. A failed query adds nothing to the count and the round goes on.
      auto r = f.store->sqlite()->Query(Context::Background(), sql);
      if (r) rows += r->size();
    }
    double select = Seconds(a, Clock::now());
    // A stricter reference: the same rows stepped through and every value
    // read where SQLite holds it, nothing built.
    auto a2 = Clock::now();
    size_t bytes = 0;
    std::string scratch;
    for (const char* sql : {"SELECT * FROM mesh_incidents ORDER BY last_seen DESC",
                            "SELECT * FROM mesh_incident_signals", "SELECT * FROM mesh_incident_actions"}) {
      (void)f.store->sqlite()->QueryEach(Context::Background(), sql, {}, [&](const store::SQLiteRowView& row) {
        // A NULL counts as zero bytes. Incident ids are never empty here, so a total of zero after
        // the loop means that no row was read.
        for (size_t c = 0; c < row.size(); c++) bytes += row.NullableTextView(c, scratch).value_or("").size();
        return Ok();
      });
    }
    double in_place = Seconds(a2, Clock::now());
    if (bytes == 0) std::printf("no rows read in place\n");
    auto b = Clock::now();
    if (!store::SaveSnapshot(*f.store)) std::printf("save failed\n");
    double save = Seconds(b, Clock::now());
    // Read right after this round's save and turned from nanoseconds into seconds, the unit of the
    // other times: 250,000,000 becomes 0.25. The ratios below need both sides in one unit.
    double lock = static_cast<double>(f.store->snapshot_book().last_lock_hold_ns.load()) / 1e9;
    std::printf("round %d: select %zu rows %.3f s (in place %.3f s) | save %.3f s (lock held %.3f s) | "
                "save/select %.2f lock/select %.2f | save/in-place %.2f lock/in-place %.2f\n",
                round + 1, rows, select, in_place, save, lock, save / select, lock / select, save / in_place,
                lock / in_place);
    save_ratio.push_back(save / select);
    lock_ratio.push_back(lock / select);
    save_in_place.push_back(save / in_place);
    lock_in_place.push_back(lock / in_place);
  }
  Report("snapshot save / plain SELECT", save_ratio);
  Report("store lock held / plain SELECT", lock_ratio);
  Report("snapshot save / SELECT read in place", save_in_place);
  Report("store lock held / SELECT read in place", lock_in_place);
}

// ------------------------------------------------------------ PostgreSQL views

// Fills waf_blocks and waf_audit_events: 10,000 rows over the last 24
// hours, and older ones (8 to 30 days back) up to total.
bool Fill(const std::string& db_url, int total) {
  auto pool = store::PgPool::Open(db_url);
  if (!pool) return false;
  Context ctx;
  const int recent = 10000;
  // Row i gets its address from its number: 70000 gives 10.1.17.112. Recent rows go back at most
  // 85,999 seconds, just under a day; older ones start 8 days back and spread over 1,900,000
  // seconds, about 22 days more. With a total of 10,000 every row is recent. ANALYZE at the end
  // gives the planner statistics that match the new row counts.
  std::string sql = fmt::format(R"SQL(
INSERT INTO waf_blocks (client_ip, request_uri, request_method, blocked_at, matched_pattern)
SELECT ('10.' || (i / 65536) % 256 || '.' || (i / 256) % 256 || '.' || i % 256)::inet, '/login', 'POST',
       CASE WHEN i <= {0} THEN now() - (i % 86000) * interval '1 second'
            ELSE now() - interval '8 days' - (i % 1900000) * interval '1 second' END,
       'pattern-' || (i % 40)
  FROM generate_series(1, {1}) AS i;
INSERT INTO waf_audit_events (event_at, action, host, vhost, client_ip, method, path, rule_id, rule_name, status)
SELECT CASE WHEN i <= {0} THEN (now() AT TIME ZONE 'UTC') - (i % 86000) * interval '1 second'
            ELSE (now() AT TIME ZONE 'UTC') - interval '8 days' - (i % 1900000) * interval '1 second' END,
       CASE WHEN i % 3 = 0 THEN 'waf_block' ELSE 'waf_challenge' END, 'shop.example', 'shop',
       ('10.' || (i / 65536) % 256 || '.' || (i / 256) % 256 || '.' || i % 256)::inet, 'GET', '/x',
       'rule-' || (i % 30), 'Rule', 403
  FROM generate_series(1, {1}) AS i;
ANALYZE waf_blocks;
ANALYZE waf_audit_events;
)SQL",
                                recent, total);
  auto r = (*pool)->ExecScript(ctx, sql);
  if (!r) std::fprintf(stderr, "fill: %s\n", r.error().message().c_str());
  (void)(*pool)->Close();
  return static_cast<bool>(r);
}

double P99(bench::BenchCoordinator& c, const std::string& path, int requests) {
  bench::Client cl;
  std::string out;
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(requests));
  for (int i = 0; i < requests; i++) {
    auto a = Clock::now();
    long st = cl.Do("GET", c.base() + path, bench::kAdmin, nullptr, &out);
    // The time is taken before the status is checked, so printing a failure stays out of the
    // figure, while the failed request still counts as a sample.
    ms.push_back(Seconds(a, Clock::now()) * 1000);
    if (st != 200) std::fprintf(stderr, "%s: %ld\n", path.c_str(), st);
  }
  std::sort(ms.begin(), ms.end());
  // With 200 samples the index is 198, the second slowest; with 50 it is 49, the slowest. The min
  // keeps the index within the list.
  return ms[std::min(ms.size() - 1, static_cast<size_t>(static_cast<double>(ms.size()) * 0.99))];
}

void ViewFigures(const char* pg_url, int rounds, int requests) {
  bench::BenchCoordinator small, large;
  if (!small.Start(pg_url, "secviews_small") || !large.Start(pg_url, "secviews_large")) std::exit(1);
  auto t0 = Clock::now();
  // The fill comes after both starts, since it needs the database address each coordinator then
  // has.
  if (!Fill(small.db_url(), 10000) || !Fill(large.db_url(), 1000000)) std::exit(1);
  std::printf("filled 10,000 and 1,000,000 rows per table in %.1f s\n", Seconds(t0, Clock::now()));
  for (const char* path : {"/v1/waf/blocks/stats", "/v1/waf/audit-events"}) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; round++) {
      // Small and large are measured back to back in each round, so a slow spell of the machine
      // tends to touch both sides of the ratio.
      double s = P99(small, path, requests);
      double l = P99(large, path, requests);
      std::printf("round %d %s: p99 10k %.2f ms | 1M %.2f ms | ratio %.2f\n", round + 1, path, s, l, l / s);
      ratios.push_back(l / s);
    }
    // The formatted string is a temporary that lives until the call ends, so its c_str() stays
    // valid inside Report.
    Report(fmt::format("{} p99 1M / 10k", path).c_str(), ratios);
  }
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  int rounds = velnor::Arg(argc, argv, "--rounds", 5);
  std::printf("security_views_bench: %d rounds, load average at start: ", rounds);
  // The command below writes to the same output from another process. Without the flush, its
  // number could come out ahead of the buffered heading when the output is a file or pipe.
  std::fflush(stdout);
  if (std::system("cut -d' ' -f1 /proc/loadavg") != 0) std::printf("?\n");
  velnor::SnapshotFigures(rounds, velnor::Arg(argc, argv, "--incidents", 10000), velnor::Arg(argc, argv, "--signals", 20));
  if (const char* pg = std::getenv("VELNOR_TEST_PG_URL")) {
    velnor::ViewFigures(pg, rounds, velnor::Arg(argc, argv, "--requests", 200));
  }
  return 0;
}
