// PostgreSQL benchmarks against the server named by VELNOR_TEST_PG_URL
// (bench/pg-bench starts a throwaway one).
//
// HistoryFlush: one Flush of a registry holding 10,000 series (rows/s).
// CopySameRows: the same 10,000 rows through COPY in one transaction, the
//   server's own fastest way in (rows/s) - the flush's yardstick.
// HeartbeatUpdates: single-row "UPDATE nodes SET last_seen" through the
//   pool's prepared statement, 8 threads (updates/s).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "metrics/family.h"
#include "metrics/registry.h"
#include "store/metrics_history.h"
#include "store/pg_pool.h"
#include "store/postgres_schema.h"

namespace velnor::store {
namespace {

// Measures how fast PostgreSQL takes in metric rows and node updates. main recreates a scratch
// database, puts its URL in g_url and calls SetUpNodes, which opens g_pool, creates the schema and
// registers g_heartbeat; the benchmarks run after that. The flush and the plain COPY share one
// lazily built registry, so both start from the same series, while the heartbeat threads share the
// pool. Set-up and row building stay outside the timed loops.
constexpr int kSeries = 10000;
const Context kBg;

std::string g_url;  // the benchmark's own database

// Swaps the path of the URL for db and keeps the query: a tail of "/old?x=1" becomes "/new?x=1".
// The URL needs a scheme and a slash after the host, because the cut is made at the first slash
// past "://".
std::string WithDatabase(const std::string& url, const std::string& db) {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme + 3);
  size_t query = url.find('?');
  return url.substr(0, start + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

// The registry is handed the address of series, so the fixture must stay where it was built.
struct HistoryFixture {
  metrics::MetricsRegistry registry{"coordinator"};
  metrics::GaugeVec series{"bench_series_value", "bench", {"series", "host"}};
  std::unique_ptr<PostgresStorage> storage;

  HistoryFixture() {
    // The series label makes each label set distinct while host repeats over 50 values: i = 57
    // gives host node-7 and value 85.5.
    for (int i = 0; i < kSeries - 4; i++) {
      series.Set({{"series", std::to_string(i)}, {"host", "node-" + std::to_string(i % 50)}}, i * 1.5);
    }
    registry.MustRegister(&series);
    auto s = PostgresStorage::New(g_url, registry, Duration::Hours(1), 30, nullptr);
    if (!s) {
      std::fprintf(stderr, "history: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    storage = std::move(*s);
    if (auto st = storage->Start(); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
};

// Built on first use, so a run filtered to the heartbeats never pays for it. The object is never
// deleted, which keeps its destructors out of process exit.
HistoryFixture& History() {
  static HistoryFixture* f = new HistoryFixture();
  return *f;
}

void BM_HistoryFlush(benchmark::State& state) {
  HistoryFixture& f = History();
  // Counted from the registry rather than taken from kSeries, so the rate follows what the
  // registry really reports.
  size_t rows = f.registry.GetAllMetrics().size();
  for (auto _ : state) {
    if (auto st = f.storage->Flush(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["rows_per_flush"] = static_cast<double>(rows);
}
// Real time matters here: the client mostly waits for the server, and CPU time alone would
// overstate the rate.
BENCHMARK(BM_HistoryFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// COPY text uses tab between fields, newline between rows and backslash as escape. Without the
// doubling, the backslash in JSON such as \" would be eaten on the way in.
std::string CopyEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '\t' || c == '\n') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void BM_CopySameRows(benchmark::State& state) {
  HistoryFixture& f = History();
  // The exact rows a flush writes, in COPY text form.
  std::string data;
  for (const auto& s : f.registry.GetAllMetrics()) {
    std::string labels = json::Encode(s.Labels).value();
    int64_t count = s.Type == metrics::MetricType::kHistogram ? static_cast<int64_t>(s.Count) : 0;
    // The field order must match the column list of the COPY statement below.
    data += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", CopyEscape(s.Name), CopyEscape(labels), s.Value, count,
                        metrics::String(s.Type), "coordinator");
  }
  size_t rows = f.registry.GetAllMetrics().size();
  PGconn* c = PQconnectdb(g_url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(c));
    PQfinish(c);
    return;
  }
  PQclear(PQexec(c, "SET TimeZone = 'UTC'"));
  for (auto _ : state) {
    // BEGIN and COMMIT sit inside the loop, so each iteration also pays for its commit.
    PQclear(PQexec(c, "BEGIN"));
    PGresult* r = PQexec(c, "COPY metrics (name, labels, value, count, metric_type, service) FROM STDIN");
    PQclear(r);
    PQputCopyData(c, data.data(), static_cast<int>(data.size()));
    // A null message ends the COPY normally; a string would make the server fail it.
    PQputCopyEnd(c, nullptr);
    // Results must be drained to null before the connection accepts the next command. The error
    // text belongs to r, so it is read before PQclear.
    while ((r = PQgetResult(c)) != nullptr) {
      if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(r));
      PQclear(r);
    }
    PQclear(PQexec(c, "COMMIT"));
  }
  PQfinish(c);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_CopySameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

std::shared_ptr<PgPool> g_pool;
PgStatement g_heartbeat;
constexpr int kNodes = 1000;

void SetUpNodes() {
  auto p = PgPool::Open(g_url);
  g_pool = *p;
  if (auto st = InitPostgresSchema(g_pool.get(), nullptr); !st) {
    std::fprintf(stderr, "schema: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  // Ids run from node-1 to node-1000, the range the heartbeats draw from. Integer division splits
  // g over the last two octets: g = 1000 gives 3 and 232.
  std::string sql = "INSERT INTO nodes (id, name, mesh_ip, dns_name) SELECT 'node-' || g, 'n' || g, "
                    "'100.64.' || (g / 256) || '.' || (g % 256), 'n' || g || '.velnor.mesh' "
                    "FROM generate_series(1, " + std::to_string(kNodes) + ") g ON CONFLICT DO NOTHING";
  g_pool->Exec(kBg, sql).IgnoreError("rows left by an earlier run are fine");
  g_heartbeat = g_pool->Register("UPDATE nodes SET last_seen = $1 WHERE id = $2");
}

void BM_HeartbeatUpdates(benchmark::State& state) {
  // Seeding by thread index (1, 7920, ...) gives each thread its own sequence, repeatable between
  // runs.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919u + 1u);
  for (auto _ : state) {
    int id = static_cast<int>(rng() % kNodes) + 1;
    auto r = g_pool->Exec(kBg, g_heartbeat, {SystemClock().Now(), "node-" + std::to_string(id)});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeartbeatUpdates)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace velnor::store

int main(int argc, char** argv) {
  const char* server = std::getenv("VELNOR_TEST_PG_URL");
  if (server == nullptr || *server == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set; run bench/pg-bench\n");
    return 2;
  }
  {
    auto admin = velnor::store::PgPool::Open(server);
    if (!admin) return 1;
    (*admin)->ExecScript(velnor::store::kBg, "DROP DATABASE IF EXISTS velnor_bench WITH (FORCE)").IgnoreError("a fresh database follows");
    // A failed drop is ignored above, but if the old database is still there this statement fails
    // and ends the run.
    auto r = (*admin)->ExecScript(velnor::store::kBg, "CREATE DATABASE velnor_bench");
    if (!r) {
      std::fprintf(stderr, "create database: %s\n", r.error().message().c_str());
      return 1;
    }
    (*admin)->Close().IgnoreError("benchmark set-up");
  }
  // Must be set before SetUpNodes and the first History call, which both connect through it.
  velnor::store::g_url = velnor::store::WithDatabase(server, "velnor_bench");
  velnor::store::SetUpNodes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
