// ReconcileDefaultExitRoutePolicy over N nodes (default 5,000) beside
// listing the same nodes from the store, in both storage modes, in
// interleaved rounds. A quarter of the nodes are exit nodes of the pool,
// the rest clients of one group; each round first clears every selection so
// the reconcile writes a full batch, then once more with nothing to change.
// Reports min/median/max of reconcile / list.
//
//   exit_routes_bench [--nodes N] [--rounds N] [--mode memory|postgres|both]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/users_store.h"
#include "store/pg_pool.h"
#include "pg_database.h"

namespace velnor {
namespace {

// Silent unless BENCH_LOG is set, to any value. The variable is looked up on each line logged.
class NullSink : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    if (std::getenv("BENCH_LOG")) std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

template <typename F>
int64_t Timed(F&& f) {
  int64_t t = MonotonicNanos();
  f();
  return MonotonicNanos() - t;
}

// Takes a copy to sort and needs at least one value. With the default 7 rounds the median is v[3].
void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-34s min %.2f  median %.2f  max %.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

int RunMode(bool pg, int n, int rounds, int exit_every) {
  // fmt prints the bool as true or false, so the two modes of one process get separate
  // directories.
  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("exit-bench-{}-{}", getpid(), pg)).string();
  std::filesystem::create_directories(dir);
  NullSink sink;
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = dir + "/store.db";
  cfg.logger = std::make_shared<core::Logger>("coordinator", &sink);
  std::shared_ptr<store::PgPool> admin;
  std::string dbname = fmt::format("exit_bench_{}", getpid());
  if (pg) {
    const char* url = std::getenv("VELNOR_TEST_PG_URL");
    if (url == nullptr) {
      std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set; PostgreSQL skipped\n");
      // A missing URL counts as a skip and not as a failure, so a run of both modes still succeeds
      // without a PostgreSQL server.
      return 0;
    }
    // A separate pool on the database named in the URL. It creates the scratch database and later
    // drops it, which cannot be done from a connection to the scratch database itself.
    admin = *store::PgPool::Open(url);
    if (!admin->Exec(Context::Background(), "CREATE DATABASE " + dbname)) return 1;
    // pg_url is set only in this mode. Left empty, the store keeps its nodes in memory, where the
    // code below puts them directly.
    cfg.pg_url = bench::DatabaseURLBeside(url, dbname);
  }
  auto opened = store::NewHybridStore(cfg);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::shared_ptr<store::HybridStore> s = *opened;
  Time now = SystemClock().Now().UTC();
  std::vector<std::string> exits, clients;
  for (int i = 0; i < n; i++) {
    types::Node node;
    node.id = fmt::format("node-{:06d}", i);
    node.name = node.dns_name = fmt::format("host-{}", i);
    node.mesh_ip = fmt::format("100.{}.{}.{}", 64 + i / 65536, (i / 256) % 256, i % 256 + 1);
    node.kind = "peer";
    node.os = "linux";
    node.env = "server";
    node.registered_at = now;
    node.last_seen = now;
    // Exit nodes are those whose index divides evenly: 5,000 nodes with exit_every 100 give 50
    // exit nodes and 4,950 clients, so 247,500 pairs to weigh. With exit_every 1 there are no
    // clients.
    bool exit = i % exit_every == 0;
    node.can_be_exit_node = node.is_exit_node = exit;
    (exit ? exits : clients).push_back(node.id);
    if (pg) {
      auto inserted = s->DB()->Exec(Context::Background(),
                                      "INSERT INTO nodes (id, name, mesh_ip, dns_name, registered_at, last_seen, "
                                      "e2e_public_key, kind, os, env, can_be_exit_node, is_exit_node, selected_exit_node_id) VALUES "
                                      "($1, $2, $3, $4, $5, $6, '', 'peer', 'linux', 'server', $7, $7, '')",
                                      {node.id, node.name, node.mesh_ip, node.dns_name, now, now, exit});
      if (!inserted) {
        std::fprintf(stderr, "insert node: %s\n", inserted.error().message().c_str());
        return 1;
      }
    } else {
      // MemoryLocked needs the store's mutex held. The lock is taken anew for each node and
      // released at the end of this branch.
      store::StoreWriteLock lock(s->mu());
      s->MemoryLocked().nodes[node.id] = node;
    }
  }
  types::Team t;
  t.name = "clients";
  // The group holds exactly the clients. The id the store gives it is what the policy below refers
  // to, so the team has to exist before the policy is applied.
  t.peer_ids = clients;
  auto team = store::UserStore(*s).CreateTeam(t);
  if (!team) {
    std::fprintf(stderr, "team: %s\n", team.error().message().c_str());
    return 1;
  }
  types::ExitRouteUpdateRequest req;
  req.enabled = true;
  req.strategy = "balanced";
  req.router_peer_ids = exits;
  req.client_group_ids = std::vector<std::string>{team->id};
  if (auto r = store::ApplyDefaultExitRoute(*s, req); !r) {
    std::fprintf(stderr, "apply: %s\n", r.error().message().c_str());
    return 1;
  }
  std::vector<double> full, steady, list_ms, bare;
  for (int round = 0; round < rounds; round++) {
    std::vector<store::ExitRouteNodeUpdate> clear;
    // An empty selection for each client. Applying the policy or the previous round may have left
    // selections behind, and the first timed reconcile would then have little to write.
    for (const auto& id : clients) clear.push_back({id, "", std::nullopt});
    static_cast<void>(store::ApplyExitRouteNodeUpdates(*s, clear));
    // The yardstick is measured in the same round, right before the reconciles, so that a change
    // in the machine's load affects both parts of the ratio.
    int64_t listed = Timed([&] { static_cast<void>(store::ListNodes(*s)); });
    int64_t reconciled = Timed([&] { store::ReconcileDefaultExitRoutePolicy(*s); });
    // The first call has just stored the selections, so this one works through the policy again
    // without changes to write.
    int64_t again = Timed([&] { store::ReconcileDefaultExitRoutePolicy(*s); });
    full.push_back(static_cast<double>(reconciled) / static_cast<double>(listed));
    steady.push_back(static_cast<double>(again) / static_cast<double>(listed));
    list_ms.push_back(static_cast<double>(listed) / 1e6);
    if (pg) {
      // PostgreSQL's own cost of writing what the reconcile wrote: the same
      // selections by one bare UPDATE over arrays, in its own transaction.
      std::vector<std::string> ids, sel;
      if (auto nodes = store::ListNodes(*s)) {
        for (const auto& node : *nodes) {
          // Nodes without a selection are left out, so the bare UPDATE touches only rows the
          // reconcile chose for. ids and sel grow together, and unnest pairs them by position.
          if (node.selected_exit_node_id.empty()) continue;
          ids.push_back(node.id);
          sel.push_back(node.selected_exit_node_id);
        }
      }
      // Clears again so that the UPDATE starts from the same empty selections as the reconcile
      // did. It is outside the timed part.
      static_cast<void>(store::ApplyExitRouteNodeUpdates(*s, clear));
      int64_t updated = Timed([&] {
        static_cast<void>(s->DB()->Exec(Context::Background(),
                                        "UPDATE nodes SET selected_exit_node_id = u.sel FROM unnest($1::text[], "
                                        "$2::text[]) AS u(id, sel) WHERE nodes.id = u.id",
                                        {ids, sel}));
      });
      bare.push_back(static_cast<double>(reconciled) / static_cast<double>(updated));
    }
  }
  std::printf("%s, %d nodes (%zu exit nodes, %zu clients, balanced), %d rounds\n", pg ? "PostgreSQL" : "memory", n,
              exits.size(), clients.size(), rounds);
  Report("list nodes (ms)", list_ms);
  Report("reconcile writing all / list", full);
  Report("reconcile, nothing to write / list", steady);
  if (pg) Report("reconcile writing all / bare UPDATE", bare);
  // The store must close its connections first, because PostgreSQL refuses to drop a database that
  // still has sessions.
  static_cast<void>(s->Close());
  if (admin) static_cast<void>(admin->Exec(Context::Background(), "DROP DATABASE " + dbname));
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  // Balanced choice hashes every client with every exit node, so its cost
  // grows with their product: one node in exit_every is an exit node.
  int nodes = 5000, rounds = 7, exit_every = 100;
  std::string mode = "both";
  // Options come as name and value pairs with a space between them. A last name without a value is
  // ignored, and so is a pair with an unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--nodes")) nodes = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
    else if (!std::strcmp(argv[i], "--exit-every")) exit_every = std::max(1, std::atoi(argv[i + 1]));
  }
  int rc = 0;
  // Each mode is skipped only when the other is named exactly, so "both" runs the two. Joining the
  // results with |= lets the second mode run after a failure in the first and still report it.
  if (mode != "postgres") rc |= velnor::RunMode(false, nodes, rounds, exit_every);
  if (mode != "memory") rc |= velnor::RunMode(true, nodes, rounds, exit_every);
  return rc;
}
