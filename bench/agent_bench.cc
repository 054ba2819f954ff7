// Heartbeat round trips per second of the real coordinator binary with
// PostgreSQL: N nodes are enrolled (each with its own auth key), then C
// client threads, each on one kept-alive connection, post full heartbeats
// (statistics included) for their share of the nodes. In interleaved
// rounds the same clients ask "/healthz" instead, so the heartbeat figure
// reads as a share of what the server answers at all; and, as the
// database's own ceiling, the same clients send each heartbeat's statements
// (the token's lookup, the token-expiry read, the token's use mark, the
// recording, in the coordinator's order) straight to PostgreSQL, in one
// transaction each, the database-only round first in every other round:
// the same texts with the same arguments the coordinator sends for that
// heartbeat (its key, its statistics as the coordinator encodes them), so
// the recording writes the row and its endpoints as the heartbeat does. With --reference, a
// second coordinator built from another commit (the two-commit heartbeat,
// say) takes the same heartbeats in the same rounds. Prints per round and
// min/median/max of: heartbeats/s, their p99 latency, healthz/s,
// database-only heartbeats/s, the reference's, and the ratios; per round
// also the CPU each heartbeat cost the coordinator, PostgreSQL (all its
// processes) and this client, and PostgreSQL's WAL flushes per heartbeat
// (below one when commits share a flush).
// With --remote-ssh-users N both servers get N operators in N/10 teams of
// ten operators and ten nodes each, with remote SSH user names per team in
// the policy, so every heartbeat's "remote_ssh" settings walk them; with
// --reference-without-remote-ssh the reference is this same binary whose
// side store holds a gateway key it cannot open, so that it runs without
// the gateway and its heartbeats without the remote SSH provider.
//
// Usage (under scripts/pg-test-server, see bench/agent-bench):
//   agent_bench [--nodes 1000] [--clients 16] [--rounds 5] [--seconds 5] [--reference BINARY]
//               [--remote-ssh-users N] [--reference-without-remote-ssh 1] [--database-beside-healthz N]
// --database-beside-healthz adds a database-only round per round with N
// clients asking the coordinator for "/healthz" beside it, on the same cores.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_coordinator.h"
#include "load_tools.h"
#include "store/parts/credentials_ops.h"
#include "store/pg_pool.h"
#include "store/prepared_statements.h"
#include "types/node.h"

namespace {

using Clock = std::chrono::steady_clock;
using velnor::bench::Client;
using velnor::bench::kAdmin;
using velnor::Context;
using velnor::SystemClock;
using velnor::Time;
namespace store = velnor::store;

std::string HeartbeatBody(const std::string& id, int tick) {
  std::string routes;
  for (int i = 0; i < 4; ++i) {
    routes += fmt::format(R"({}{{"peer_id":"node-{}","path":"relay","rtt_ms":{}}})", i ? "," : "", i + 1, 10 + tick % 7);
  }
  return fmt::format(
      R"({{"id":"{}","e2e_public_key":"pk-{}","endpoints":["203.0.113.{}:51820","[2001:db8::{}]:51820"],)"
      R"("os":"linux","env":"server","agent_version":"1.4.2","stats":{{"cpu_usage":{},"memory_usage":41.5,)"
      R"("disk_usage":63.0,"network_rx_bytes":{},"network_tx_bytes":{},"uptime_seconds":{},"mesh_routes":[{}]}}}})",
      id, id, tick % 250 + 1, tick % 250 + 1, 10 + tick % 40, 123456789 + tick, 98765432 + tick, 3600 + tick, routes);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Round {
  double rate = 0;
  double p99_ms = 0;
  long errors = 0;
  // CPU microseconds per operation; WAL flushes per operation.
  double server_us = 0, pg_us = 0, client_us = 0, flushes = 0;
};

// The heartbeat's statistics as the coordinator stores them: decoded from
// the body and encoded again.
struct StatsOnly {
  std::optional<velnor::types::NodeStats> stats;
};
VELNOR_JSON(StatsOnly, F("stats", &StatsOnly::stats))

std::string StoredStats(const std::string& body) {
  StatsOnly s;
  if (!velnor::json::Decode(body, s) || !s.stats) return "";
  auto text = velnor::json::Encode(*s.stats);
  return text ? *text : "";
}

double SelfCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  velnor::bench::BenchCoordinator server, ref_server;
  int nodes = 1000, clients = 16, rounds = 5, seconds = 5;
  std::string reference;  // another coordinator binary to compare with
  int rssh_users = 0;
  bool ref_without_rssh = false;
  int beside = 0;  // /healthz clients beside an extra database-only round
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = v;
    else if (a == "--clients") clients = v;
    else if (a == "--rounds") rounds = v;
    else if (a == "--seconds") seconds = v;
    else if (a == "--reference") reference = argv[i + 1];
    else if (a == "--remote-ssh-users") rssh_users = v;
    else if (a == "--reference-without-remote-ssh") ref_without_rssh = v != 0;
    else if (a == "--database-beside-healthz") beside = v;
  }
  if (ref_without_rssh) {
    reference = VELNOR_BENCH_COORDINATOR;
    ref_server.prepare = [](const std::string& dir) {
      std::string sql =
          "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT "
          "(datetime('now'))); INSERT INTO config (key, value) VALUES ('remote_ssh_gateway_key', "
          "'{\\\"private_key_pem\\\":\\\"enc:v3:unopenable\\\"}')";
      return std::system(("sqlite3 " + dir + "/store.db \"" + sql + "\"").c_str()) == 0;
    };
  }
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr || *pg == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run bench/agent-bench)\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  // Operators and the remote SSH policy are a supervisor's to write.
  std::vector<std::string> admin_args;
  if (rssh_users > 0) admin_args = {"--api-token", std::string("admin+supervisor:") + kAdmin};
  if (!server.Start(pg, "velnor_agent_bench", admin_args)) return 1;
  if (!reference.empty() && !ref_server.Start(pg, "velnor_agent_bench_ref", {}, reference)) return 1;
  const std::string& base = server.base();
  Client setup;
  std::string out;
  auto enroll = [&](velnor::bench::BenchCoordinator& s) {
    return s.Enroll(
        setup, nodes,
        [](int i, const std::string& key) {
          // No key at enrolment: the first heartbeat gives each node its own
          // (two nodes may not hold one).
          return fmt::format(R"({{"name":"bench-{}","auth_key":"{}"}})", i, key);
        },
        &out);
  };
  auto enrolled = enroll(server);
  if (static_cast<int>(enrolled.size()) != nodes) {
    std::fprintf(stderr, "enrolled %zu of %d nodes: %s\n", enrolled.size(), nodes, out.c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> ref_enrolled;
  if (!reference.empty()) {
    ref_enrolled = enroll(ref_server);
    if (static_cast<int>(ref_enrolled.size()) != nodes) {
      std::fprintf(stderr, "reference: enrolled %zu of %d nodes: %s\n", ref_enrolled.size(), nodes, out.c_str());
      return 1;
    }
  }

  // Operators and teams for the remote SSH settings of every heartbeat.
  // Operator writes are held to the admin limit of 10 a second per client
  // address: a refused one waits for its token and is sent again.
  auto admin_write = [&](const char* method, const std::string& url, const std::string& body) {
    long code;
    while ((code = setup.Do(method, url, kAdmin, &body, &out)) == 429) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return code;
  };
  auto seed = [&](velnor::bench::BenchCoordinator& s, const std::vector<std::pair<std::string, std::string>>& ns) {
    std::vector<std::string> users;
    for (int u = 0; u < rssh_users; ++u) {
      std::string body = fmt::format(R"({{"email":"op{}@example.com","name":"Op {}","password":"op password {}"}})",
                                     u, u, u);
      if (admin_write("POST", s.base() + "/v1/users", body) != 201) return false;
      users.push_back(velnor::bench::Field(out, "id"));
    }
    std::string names;
    for (int t = 0; t * 10 < rssh_users; ++t) {
      std::vector<std::string> members, peers;
      for (int j = t * 10; j < std::min<int>(t * 10 + 10, rssh_users); ++j) members.push_back('"' + users[j] + '"');
      for (int j = t * 10; j < std::min<int>(t * 10 + 10, static_cast<int>(ns.size())); ++j) {
        peers.push_back('"' + ns[j].first + '"');
      }
      std::string body = fmt::format(R"({{"name":"team-{}","member_ids":[{}],"peer_ids":[{}]}})", t,
                                     fmt::join(members, ","), fmt::join(peers, ","));
      if (admin_write("POST", s.base() + "/v1/teams", body) != 201) return false;
      std::string id = velnor::bench::Field(out, "id");
      names += fmt::format(R"({}"{}":["deploy-{}"])", names.empty() ? "" : ",", id, t);
    }
    std::string policy = R"({"require_peer_team_membership":true,"team_os_usernames":{)" + names + "}}";
    return admin_write("PUT", s.base() + "/v1/remote-access/ssh/policy", policy) == 200;
  };
  if (rssh_users > 0) {
    // A reference without the gateway reads none of them.
    if (!seed(server, enrolled) || (!reference.empty() && !ref_without_rssh && !seed(ref_server, ref_enrolled))) {
      std::fprintf(stderr, "seeding remote SSH operators failed: %s\n", out.c_str());
      return 1;
    }
  }

  auto db = store::PgPool::Open(server.db_url());
  if (!db) {
    std::fprintf(stderr, "cannot open the coordinator's database: %s\n", db.error().message().c_str());
    return 1;
  }
  std::vector<std::string> digests;
  for (const auto& [id, token] : enrolled) digests.push_back(store::APITokenSecretDigest(token));
  const std::string record_sql = store::RecordHeartbeatSQL();
  // The statistics text depends on the tick alone; made ahead, so the
  // database-only client does not pay for a decode and an encode per
  // heartbeat that its coordinator counterpart pays on the server.
  std::vector<std::string> stored_stats(1 << 15);
  for (size_t t = 0; t < stored_stats.size(); ++t) {
    stored_stats[t] = StoredStats(HeartbeatBody(enrolled[0].first, static_cast<int>(t)));
  }
  auto stats_at = [&](const std::string& id, int tick) {
    return static_cast<size_t>(tick) < stored_stats.size() ? stored_stats[static_cast<size_t>(tick)]
                                                           : StoredStats(HeartbeatBody(id, tick));
  };
  // What the coordinator asks PostgreSQL for one heartbeat, without HTTP,
  // in one transaction.
  auto db_heartbeat = [&](size_t i, int tick) -> bool {
    Context ctx = Context::Background();
    auto begun = (*db)->Begin(ctx);
    if (!begun) return false;
    store::PgTx& tx = *begun;
    auto tok = tx.Exec(ctx,
                           "SELECT id, name, secret_hash, scopes, expires_at, revoked_at, created_by, created_at, "
                           "updated_at, last_used_at, mint_rotation_seq FROM api_tokens WHERE secret_hash = $1",
                           {digests[i]});
    if (!tok || tok->Rows() != 1) return false;
    std::string token_id(tok->At(0).Text(0));
    Time now = SystemClock().Now().UTC();
    // In the coordinator's order: the expiry read, then the mark.
    const std::string& id = enrolled[i].first;
    auto expiry = tx.Exec(
        ctx, "SELECT node_token_issued_at, node_token_expires_at, node_token_grace_until FROM nodes WHERE id = $1",
        {id});
    if (!expiry) return false;
    auto mark = tx.Exec(ctx,
                            "UPDATE api_tokens SET last_used_at = $2, updated_at = $2 WHERE id = $1 AND "
                            "revoked_at IS NULL",
                            {token_id, now});
    if (!mark) return false;
    std::vector<std::string> endpoints = {fmt::format("203.0.113.{}:51820", tick % 250 + 1),
                                          fmt::format("[2001:db8::{}]:51820", tick % 250 + 1)};
    // The recording and COMMIT in one round trip, as the coordinator sends
    // them (BEGIN went with the first statement).
    auto rec = tx.ExecCommit(ctx, record_sql,
                             {id, now, "linux", "server", "1.4.2", "pk-" + id, stats_at(id, tick),
                              store::SqlValue(), endpoints});
    // A recording that wrote nothing (a refused key, say) is not the heartbeat's cost.
    return rec && rec->Rows() == 1 && !rec->At(0).IsNull(0);
  };

  // PostgreSQL's processes (the postmaster's family) and its WAL flushes,
  // for the CPU and flushes each heartbeat cost it.
  pid_t postmaster = 0;
  if (auto dir = (*db)->Exec(Context::Background(), "SELECT setting FROM pg_settings WHERE name = 'data_directory'");
      dir && dir->Rows() == 1) {
    postmaster = std::atoi(velnor::bench::load::ReadFile(std::string(dir->At(0).Text(0)) + "/postmaster.pid").c_str());
  }
  auto pg_cpu = [&] { return postmaster > 0 ? velnor::bench::load::CPUSeconds(velnor::bench::load::Family(postmaster)) : 0; };
  auto wal_flushes = [&]() -> double {
    auto r = (*db)->Exec(Context::Background(), "SELECT wal_sync FROM pg_stat_wal");
    return r && r->Rows() == 1 ? std::atof(std::string(r->At(0).Text(0)).c_str()) : 0;
  };

  enum class Kind { kHeartbeat, kHealthz, kDatabase, kDatabaseBeside, kReference };
  auto run = [&](Kind kind) {
    pid_t server_pid = kind == Kind::kReference ? ref_server.pid() : server.pid();
    double server0 = velnor::bench::load::CPUSeconds({server_pid}), pg0 = pg_cpu(), self0 = SelfCPUSeconds();
    double flushes0 = wal_flushes();
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<long> errors{0};
    std::vector<std::thread> ts;
    // Beside the database-only round: the coordinator kept busy on the same
    // cores, so PostgreSQL's CPU per heartbeat shows what sharing them costs.
    for (int c = 0; kind == Kind::kDatabaseBeside && c < beside; ++c) {
      ts.emplace_back([&] {
        Client cl;
        std::string resp;
        while (!stop.load(std::memory_order_relaxed)) cl.Do("GET", base + "/healthz", "", nullptr, &resp);
      });
    }
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        Client cl;
        std::string body, resp;
        int tick = 0;
        for (size_t i = static_cast<size_t>(c); !stop.load(std::memory_order_relaxed); i += static_cast<size_t>(clients)) {
          const auto& [id, token] = enrolled[i % enrolled.size()];
          auto s = Clock::now();
          long code;
          if (kind == Kind::kHeartbeat) {
            body = HeartbeatBody(id, tick++);
            code = cl.Do("POST", base + "/v1/heartbeat", token, &body, &resp);
          } else if (kind == Kind::kReference) {
            const auto& [rid, rtoken] = ref_enrolled[i % ref_enrolled.size()];
            body = HeartbeatBody(rid, tick++);
            code = cl.Do("POST", ref_server.base() + "/v1/heartbeat", rtoken, &body, &resp);
          } else if (kind == Kind::kHealthz) {
            code = cl.Do("GET", base + "/healthz", "", nullptr, &resp);
          } else {
            code = db_heartbeat(i % enrolled.size(), tick++) ? 200 : 0;
          }
          lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          if (code != 200) errors.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Round r;
    double ops = static_cast<double>(std::max<size_t>(all.size(), 1));
    r.server_us = (velnor::bench::load::CPUSeconds({server_pid}) - server0) * 1e6 / ops;
    r.pg_us = (pg_cpu() - pg0) * 1e6 / ops;
    r.client_us = (SelfCPUSeconds() - self0) * 1e6 / ops;
    r.flushes = (wal_flushes() - flushes0) / ops;
    r.rate = static_cast<double>(all.size()) / secs;
    r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.errors = errors.load();
    return r;
  };

  // Every node's first heartbeat, untimed, on both servers: it takes the
  // node's key and (with the provider) computes its remote SSH user names,
  // which later heartbeats find kept.
  {
    Client warm;
    std::string resp;
    for (size_t i = 0; i < enrolled.size(); ++i) {
      std::string body = HeartbeatBody(enrolled[i].first, 0);
      warm.Do("POST", base + "/v1/heartbeat", enrolled[i].second, &body, &resp);
      if (i < ref_enrolled.size()) {
        body = HeartbeatBody(ref_enrolled[i].first, 0);
        warm.Do("POST", ref_server.base() + "/v1/heartbeat", ref_enrolled[i].second, &body, &resp);
      }
    }
  }
  std::printf("agent_bench: %d nodes, %d clients, %d rounds of %ds, PostgreSQL\n", nodes, clients, rounds, seconds);
  std::fflush(stdout);
  std::vector<double> hb_rate, hb_p99, hz_rate, ratio, db_rate, db_ratio;
  // A thousand rows rewritten thousands of times a second leave dead
  // versions faster than autovacuum's pace; each round starts from a
  // vacuumed table so rounds compare.
  auto vacuum = [&] {
    (*db)->Exec(Context::Background(), "VACUUM nodes, node_endpoints, api_tokens")
        .IgnoreError("an unvacuumed round is only slower");
    if (reference.empty()) return;
    if (auto ref_db = store::PgPool::Open(ref_server.db_url())) {
      (*ref_db)->Exec(Context::Background(), "VACUUM nodes, node_endpoints, api_tokens")
          .IgnoreError("an unvacuumed round is only slower");
    }
  };
  std::vector<double> ref_rate, ref_ratio;
  for (int i = 0; i < rounds; ++i) {
    // The database-only round first in every other round too, so what a
    // round leaves behind (autovacuum, a checkpoint) falls after either arm.
    Round dbr;
    auto database_only = [&] {
      vacuum();
      dbr = run(Kind::kDatabase);
    };
    if (i % 2 == 1) database_only();
    vacuum();
    // The reference first in every other round.
    Round ref;
    if (!reference.empty() && i % 2 == 1) ref = run(Kind::kReference);
    Round hb = run(Kind::kHeartbeat);
    if (!reference.empty() && i % 2 == 0) ref = run(Kind::kReference);
    Round hz = run(Kind::kHealthz);
    if (i % 2 == 0) database_only();
    Round beside_r;
    if (beside > 0) {
      vacuum();
      beside_r = run(Kind::kDatabaseBeside);
    }
    std::printf("round %d: heartbeat %.0f/s p99 %.2f ms (%ld errors) | healthz %.0f/s p99 %.2f ms | ratio %.3f | "
                "database only %.0f/s p99 %.2f ms (%ld errors) | ratio %.2f",
                i + 1, hb.rate, hb.p99_ms, hb.errors, hz.rate, hz.p99_ms, hz.rate > 0 ? hb.rate / hz.rate : 0, dbr.rate,
                dbr.p99_ms, dbr.errors, dbr.rate > 0 ? hb.rate / dbr.rate : 0);
    if (!reference.empty()) {
      std::printf(" | reference %.0f/s p99 %.2f ms (%ld errors) | ratio %.2f", ref.rate, ref.p99_ms, ref.errors,
                  ref.rate > 0 ? hb.rate / ref.rate : 0);
      ref_rate.push_back(ref.rate);
      ref_ratio.push_back(ref.rate > 0 ? hb.rate / ref.rate : 0);
    }
    std::printf("\n");
    auto cost = [](const char* name, const Round& r) {
      std::printf("  %-13s CPU per heartbeat: coordinator %.0f us, PostgreSQL %.0f us, client %.0f us; "
                  "WAL flushes per heartbeat %.2f\n",
                  name, r.server_us, r.pg_us, r.client_us, r.flushes);
    };
    cost("heartbeat", hb);
    cost("database only", dbr);
    if (beside > 0) {
      std::printf("  database only beside %d /healthz clients: %.0f/s\n", beside, beside_r.rate);
      cost("db + healthz", beside_r);
    }
    if (!reference.empty()) cost("reference", ref);
    std::fflush(stdout);
    hb_rate.push_back(hb.rate);
    hb_p99.push_back(hb.p99_ms);
    hz_rate.push_back(hz.rate);
    ratio.push_back(hz.rate > 0 ? hb.rate / hz.rate : 0);
    db_rate.push_back(dbr.rate);
    db_ratio.push_back(dbr.rate > 0 ? hb.rate / dbr.rate : 0);
  }
  auto line = [](const char* name, std::vector<double> v, const char* fmt_unit) {
    std::sort(v.begin(), v.end());
    std::printf("%-18s min %s  median %s  max %s\n", name, fmt::format(fmt::runtime(fmt_unit), v.front()).c_str(),
                fmt::format(fmt::runtime(fmt_unit), Median(v)).c_str(),
                fmt::format(fmt::runtime(fmt_unit), v.back()).c_str());
  };
  line("heartbeats/s", hb_rate, "{:.0f}");
  line("heartbeat p99 ms", hb_p99, "{:.2f}");
  line("healthz/s", hz_rate, "{:.0f}");
  line("heartbeat/healthz", ratio, "{:.3f}");
  line("database only/s", db_rate, "{:.0f}");
  line("heartbeat/database", db_ratio, "{:.2f}");
  if (!reference.empty()) {
    line("reference/s", ref_rate, "{:.0f}");
    line("heartbeat/reference", ref_ratio, "{:.2f}");
  }
  ref_server.Stop();
  server.Stop();
  curl_global_cleanup();
  return 0;
}
