// What the row-change triggers cost a write: single-row updates of "teams",
// whose statement trigger notifies the coordinator listening on the same
// database, beside the same updates of an equal table without triggers, one
// writer, in interleaved rounds. Prints the time per write of each, their
// difference and their ratio (min/median/max over the rounds).
//
//   row_change_triggers_bench [--rows=N] [--writes=N] [--rounds=N]
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_coordinator.h"
#include "load_tools.h"

namespace velnor {
namespace {

// Microseconds per update of writes random rows of table.
double PerWrite(store::PgPool& db, const std::string& table, int rows, int writes) {
  const std::string sql = "UPDATE " + table + " SET description = $2 WHERE id = $1";
  int64_t t0 = MonotonicNanos();
  for (int i = 0; i < writes; i++) {
    std::string id = "bench-team-" + std::to_string((i * 7919) % rows);
    if (!db.Exec(Context::Background(), sql, {id, std::to_string(i)})) {
      std::fprintf(stderr, "update of %s failed\n", table.c_str());
      return 0;
    }
  }
  return static_cast<double>(MonotonicNanos() - t0) / 1e3 / writes;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  using namespace velnor;
  using bench::load::Flag;
  const int rows = std::stoi(Flag(argc, argv, "rows", "1000"));
  const int writes = std::stoi(Flag(argc, argv, "writes", "2000"));
  const int rounds = std::stoi(Flag(argc, argv, "rounds", "7"));
  const char* pg = bench::load::TestPostgreSQLURL("bench/row-change-triggers-bench");
  if (pg == nullptr) return 1;
  curl_global_init(CURL_GLOBAL_ALL);
  bench::BenchCoordinator co;
  if (!co.Start(pg, "row_change_triggers_bench")) return 1;
  auto db = store::PgPool::Open(co.db_url());
  if (!db) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  Context ctx;
  // The coordinator made "teams" with its triggers; its twin has none.
  const std::string seed =
      "INSERT INTO teams (id, name) SELECT 'bench-team-' || i, 'bench team ' || i FROM generate_series(0, " +
      std::to_string(rows - 1) +
      ") i; CREATE TABLE bench_plain_teams (LIKE teams INCLUDING ALL); "
      "INSERT INTO bench_plain_teams SELECT * FROM teams WHERE id LIKE 'bench-team-%'";
  if (!(*db)->ExecScript(ctx, seed)) {
    std::fprintf(stderr, "cannot seed the tables\n");
    return 1;
  }
  std::vector<double> plain, watched, extra, ratio;
  PerWrite(**db, "teams", rows, writes / 10);  // connections and plans warm
  PerWrite(**db, "bench_plain_teams", rows, writes / 10);
  for (int r = 0; r < rounds; r++) {
    double a = PerWrite(**db, "bench_plain_teams", rows, writes);
    double b = PerWrite(**db, "teams", rows, writes);
    if (a <= 0 || b <= 0) return 1;
    plain.push_back(a);
    watched.push_back(b);
    extra.push_back(b - a);
    ratio.push_back(b / a);
  }
  std::printf("%d rows, %d single-row updates per round, %d rounds, one writer\n", rows, writes, rounds);
  bench::Report("without triggers", plain, "us per write");
  bench::Report("with the statement trigger", watched, "us per write");
  bench::Report("difference", extra, "us per write");
  bench::Report("with / without", ratio, "");
  (*db)->Close().IgnoreError("done");
  return 0;
}
