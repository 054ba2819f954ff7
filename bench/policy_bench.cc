// The per-peer access document (what "/v1/acls/sync" and the node-token
// peer list answer) at 1,000 and 5,000 nodes, with the default rule and
// with 50 team rules, in both storage modes, in interleaved rounds:
//   - a document from the shared index of one store generation, beside
//     encoding the same document from a ready structure (goal: at most 2x);
//   - a document right after a store change (the inputs read again and the
//     index built), beside the same encoding;
//   - the reads of one gathering with 50 and with 500 teams (the statements
//     are the same: nodes, memberships and rules, whatever the teams).
// With PostgreSQL (VELNOR_TEST_PG_URL; bench/policy-bench starts a durable
// throwaway server) each case gets a database of its own.
//
//   policy_bench [--rounds N] [--mode memory|postgres|both]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/policy_wiring.h"
#include "core/log.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/policy_ops.h"
#include "store/parts/sql_call.h"
#include "store/parts/users_store.h"
#include "store/pg_pool.h"
#include "pg_database.h"

namespace velnor {
namespace {

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

template <typename F>
int64_t Timed(F&& f) {
  int64_t t = MonotonicNanos();
  f();
  return MonotonicNanos() - t;
}

void Summary(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("  %-34s min %.3f  median %.3f  max %.3f\n", name, v.front(), v[v.size() / 2], v.back());
}

std::string NodeID(int i) { return fmt::format("node-{:06d}", i); }

struct Store {
  std::shared_ptr<store::HybridStore> s;
  std::shared_ptr<store::PgPool> admin;
  std::string dbname, dir;
  ~Store() {
    if (s) s->Close().IgnoreError("bench cleanup");
    if (admin) static_cast<void>(admin->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + dbname));
    std::filesystem::remove_all(dir);
  }
};

bool Open(Store& st, bool pg, NullSink& sink, const std::string& tag) {
  st.dir = (std::filesystem::temp_directory_path() / fmt::format("policy-bench-{}-{}", getpid(), tag)).string();
  std::filesystem::create_directories(st.dir);
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = st.dir + "/store.db";
  cfg.logger = std::make_shared<core::Logger>("coordinator", &sink);
  if (pg) {
    const char* url = std::getenv("VELNOR_TEST_PG_URL");
    st.admin = *store::PgPool::Open(url);
    st.dbname = fmt::format("policy_bench_{}_{}", getpid(), tag);
    if (!st.admin->Exec(Context::Background(), "CREATE DATABASE " + st.dbname)) return false;
    cfg.pg_url = bench::DatabaseURLBeside(url, st.dbname);
  }
  auto opened = store::NewHybridStore(cfg);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return false;
  }
  st.s = *opened;
  return true;
}

// n nodes, all in "All"; with teams > 0, that many teams of n / teams
// nodes each and one rule from each team to the next in place of the
// default rule.
void Fill(store::HybridStore& s, bool pg, int n, int teams) {
  std::string all = store::EnsureAllGroup(s);
  if (pg) {
    auto c = Context::Background();
    static_cast<void>(s.DB()->Exec(
        c,
        "INSERT INTO nodes (id, name, mesh_ip, dns_name, registered_at, last_seen, e2e_public_key, kind, os, env, "
        "selected_exit_node_id) "
        "SELECT 'node-' || lpad(g::text, 6, '0'), 'host-' || g, '100.64.' || (g / 250) || '.' || (g % 250 + 1), "
        "'host-' || g || '.velnor.mesh', now(), now(), 'key-' || g, 'peer', 'linux', 'server', '' "
        "FROM generate_series(0, $1 - 1) g",
        {n}));
  } else {
    store::StoreWriteLock lock(s.mu());
    auto& m = s.MemoryLocked();
    for (int i = 0; i < n; i++) {
      types::Node node;
      node.id = NodeID(i);
      node.name = fmt::format("host-{}", i);
      node.mesh_ip = fmt::format("100.64.{}.{}", i / 250, i % 250 + 1);
      node.dns_name = node.name + ".velnor.mesh";
      node.e2e_public_key = fmt::format("key-{}", i);
      node.kind = "peer";
      m.nodes[node.id] = node;
    }
    s.NotifyLocked();
  }
  {
    store::SqlCall call(s, true);
    static_cast<void>(call.Begin());
    auto run = call.run();
    for (int i = 0; i < n; i++) {
      static_cast<void>(run.Exec(call.ctx(), "INSERT INTO group_peers (group_id, peer_id) VALUES ($1, $2)", {all, NodeID(i)}));
    }
    static_cast<void>(call.Commit());
  }
  store::EnsureDefaultPolicy(s, all);
  if (teams == 0) return;
  // Held in a variable: a range-for over *ListACLs(s) would walk a
  // destroyed temporary.
  auto acls = store::ListACLs(s);
  if (acls) {
    for (auto& r : *acls) static_cast<void>(store::DeleteACL(s, r.id));
  }
  std::vector<std::string> ids;
  int per = std::max(1, n / teams);
  for (int t = 0; t < teams; t++) {
    types::Team team;
    team.name = fmt::format("team-{}", t);
    std::vector<std::string> peers;
    for (int i = t * per; i < std::min(n, (t + 1) * per); i++) peers.push_back(NodeID(i));
    team.peer_ids = peers;
    ids.push_back(store::UserStore(s).CreateTeam(team)->id);
  }
  for (int t = 0; t + 1 < teams; t++) {
    types::ACLRule r;
    r.name = fmt::format("rule-{}", t);
    r.enabled = true;
    r.source_groups = std::vector<std::string>{ids[t]};
    r.dest_groups = std::vector<std::string>{ids[t + 1]};
    r.protocol = "tcp";
    r.ports = "443";
    r.action = "allow";
    static_cast<void>(store::CreateACL(s, r));
  }
}

void Bump(store::HybridStore& s) {
  store::StoreWriteLock lock(s.mu());
  s.NotifyLocked();
}

int RunCase(bool pg, int n, int teams, int rounds) {
  NullSink sink;
  Store st;
  if (!Open(st, pg, sink, fmt::format("{}_{}_{}", pg ? "pg" : "mem", n, teams))) return 1;
  Fill(*st.s, pg, n, teams);
  api::AccessDocuments docs(st.s, nullptr, nullptr);
  // A peer in the middle of the list (and of a team).
  std::string peer = NodeID(n / 2);
  std::vector<double> warm_ratio, cold_ratio, warm_ms, cold_ms, encode_ms;
  size_t bytes = 0;
  size_t rules = 0, peers = 0;
  for (int round = 0; round < rounds; round++) {
    Bump(*st.s);
    Result<types::PeerACLSync> doc;
    int64_t cold = Timed([&] { doc = docs.Build(peer); });
    if (!doc) {
      std::fprintf(stderr, "build: %s\n", doc.error().message().c_str());
      return 1;
    }
    // One document takes from 0.1 to 30 ms: ten of each make a round's
    // figures steadier than one on a shared machine.
    constexpr int kRepeat = 10;
    int64_t warm = Timed([&] {
                     for (int k = 0; k < kRepeat; k++) doc = docs.Build(peer);
                   }) / kRepeat;
    std::string body;
    int64_t encode = Timed([&] {
                       for (int k = 0; k < kRepeat; k++) body = *json::Encode(*doc);
                     }) / kRepeat;
    bytes = body.size();
    rules = doc->peer_rules.size();
    peers = doc->allowed_peers.size();
    warm_ratio.push_back(static_cast<double>(warm) / static_cast<double>(encode));
    cold_ratio.push_back(static_cast<double>(cold) / static_cast<double>(encode));
    warm_ms.push_back(Ms(warm));
    cold_ms.push_back(Ms(cold));
    encode_ms.push_back(Ms(encode));
  }
  std::printf("%s, %d nodes, %s (%zu allowed peers, %zu rules, %zu bytes per document), %d rounds:\n",
              pg ? "PostgreSQL" : "memory", n, teams == 0 ? "default rule" : fmt::format("{} team rules", teams - 1).c_str(),
              peers, rules, bytes, rounds);
  Summary("document (shared index) ms", warm_ms);
  Summary("document after a change ms", cold_ms);
  Summary("encoding ms", encode_ms);
  Summary("shared index / encoding", warm_ratio);
  Summary("after a change / encoding", cold_ratio);
  return 0;
}

// The gathering's reads with few and many teams: the same statements.
int RunTeams(bool pg, int rounds) {
  for (int teams : {51, 501}) {
    NullSink sink;
    Store st;
    if (!Open(st, pg, sink, fmt::format("{}_teams_{}", pg ? "pg" : "mem", teams))) return 1;
    Fill(*st.s, pg, 1000, teams);
    api::AccessDocuments docs(st.s, nullptr, nullptr);
    // With pg_stat_statements loaded (VELNOR_PG_STAT_STATEMENTS=1), the
    // statements one gathering runs.
    auto c = Context::Background();
    bool counting = pg && st.admin->Exec(c, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements").has_value();
    int64_t statements = -1;
    std::vector<double> gather;
    for (int round = 0; round < rounds; round++) {
      if (counting) static_cast<void>(st.admin->Exec(c, "SELECT pg_stat_statements_reset()"));
      gather.push_back(Ms(Timed([&] { static_cast<void>(docs.Gather()); })));
      if (!counting) continue;
      auto calls = st.admin->Exec(c,
                                  "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query NOT LIKE "
                                  "'%pg_stat_statements%'");
      if (calls && calls->Rows() == 1) statements = std::atoll(std::string(calls->Text(0, 0)).c_str());
    }
    std::printf("%s, 1000 nodes, %d teams: gathering the inputs", pg ? "PostgreSQL" : "memory", teams);
    if (statements >= 0) std::printf(" (%lld statements)", static_cast<long long>(statements));
    std::printf("\n");
    Summary("gathering ms", gather);
  }
  return 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  int rounds = 7;
  std::string mode = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--mode") mode = argv[i + 1];
  }
  std::vector<bool> modes;
  if (mode != "postgres") modes.push_back(false);
  if (mode != "memory") {
    if (std::getenv("VELNOR_TEST_PG_URL") == nullptr) {
      std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set; PostgreSQL skipped\n");
    } else {
      modes.push_back(true);
    }
  }
  for (bool pg : modes) {
    for (int n : {1000, 5000}) {
      for (int teams : {0, 51}) {
        if (int rc = velnor::RunCase(pg, n, teams, rounds); rc != 0) return rc;
      }
    }
    if (int rc = velnor::RunTeams(pg, rounds); rc != 0) return rc;
  }
  std::printf("goal: a document at most 2x the encoding of the same document\n");
  return 0;
}
