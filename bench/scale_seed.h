// A PostgreSQL store of many enrolled nodes for the benchmarks of the
// coordinator binary at scale: N nodes as enrolment and a first heartbeat
// leave them (row, endpoint, node token, membership of "All"), beside a
// set of operators, teams, access rules, DNS records and ingress services
// of the size a mesh of that many nodes has, so that heartbeats, peer
// lists, access documents, DNS and ingress feeds have something to answer.
//
// The schema and the small records are written by the store's own code
// (an in-process HybridStore on the same database and side store), the
// nodes and their tokens in bulk statements with the store's row mapping;
// the sequences are moved past what was written, so the binary started on
// the result enrols further nodes as it would on a grown mesh.
//
// Node i (0-based) has the id ScaleNodeID(i), the node token NodeToken(i),
// the name "bench-<i>", the mesh address MeshIP(i + 1) and the key
// "pk-bench-<i>" (seeded_nodes.h's conventions, ids in PostgreSQL's form).
//
// Use it as the prepare step of a BenchCoordinator, which has made the
// database by then:
//   server.prepare = [&](const std::string& dir) {
//     return bench::SeedScaleStore(server.db_url(), dir + "/store.db", opts);
//   };
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "seeded_nodes.h"
#include "store/hybrid_store.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/config_part.h"
#include "store/parts/dns_ops.h"
#include "store/parts/ingress_ops.h"
#include "store/parts/policy_ops.h"
#include "store/parts/users_store.h"
#include "store/pg_pool.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"
#include "types/addressing.h"
#include "types/node.h"

namespace velnor::bench {

struct ScaleSeedOptions {
  int nodes = 1000;
  // Teams of operators, each holding peers_per_team peers (node i is in
  // team i % teams while i < teams * peers_per_team) and users_per_team
  // operators with a remote SSH user name of the team's.
  int teams = 20;
  int users_per_team = 5;
  int peers_per_team = 50;
  // Access rules between neighbouring teams, beside the default All to All.
  int acls = 20;
  // A records of one zone, pointing at the first nodes' mesh addresses.
  int dns_records = 100;
  // Ingress services on one verified domain, each published from a peer.
  int services = 50;
  // One node in exit_every is an exit node.
  int exit_every = 1000;
};

inline std::string ScaleNodeID(int i) { return fmt::format("node-{}", i + 1); }
inline std::string ScaleNodeName(int i) { return fmt::format("bench-{}", i); }

namespace scale_seed_detail {

// The store's own log lines would mix with a benchmark's report; its
// failures reach the report through Check.
class Discard : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

inline bool Check(const Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "scale seed: %s: %s\n", what, st.error().message().c_str());
  return static_cast<bool>(st);
}

template <typename T>
bool Check(const Result<T>& r, const char* what) {
  if (!r) std::fprintf(stderr, "scale seed: %s: %s\n", what, r.error().message().c_str());
  return r.has_value();
}

// "($1,...,$k),($k+1,...)" for rows of k values.
inline std::string ValueRows(size_t rows, size_t k) {
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    out += r ? ",(" : "(";
    for (size_t c = 0; c < k; ++c) out += fmt::format("{}${}", c ? "," : "", r * k + c + 1);
    out += ")";
  }
  return out;
}

// Inserts rows of k values each into "table (columns)", a few hundred rows
// a statement (PostgreSQL takes at most 65,535 arguments), in one
// transaction.
inline bool InsertRows(store::PgPool& db, std::string_view table, std::string_view columns, size_t k,
                       std::vector<store::SqlArgs> rows) {
  Context ctx = Context::Background();
  auto tx = db.Begin(ctx);
  if (!Check(tx, "begin")) return false;
  const size_t per = std::max<size_t>(1, 30000 / k);
  for (size_t at = 0; at < rows.size(); at += per) {
    size_t n = std::min(per, rows.size() - at);
    store::SqlArgs args;
    args.reserve(n * k);
    for (size_t r = at; r < at + n; ++r) {
      for (auto& v : rows[r]) args.push_back(std::move(v));
    }
    auto done = tx->Exec(ctx, fmt::format("INSERT INTO {} ({}) VALUES {}", table, columns, ValueRows(n, k)), args);
    if (!Check(done, fmt::format("insert into {}", table).c_str())) return false;
  }
  return Check(tx->Commit(ctx), "commit");
}

inline types::Node SeedNode(int i, const ScaleSeedOptions& o, Time registered) {
  types::Node n;
  n.id = ScaleNodeID(i);
  n.name = ScaleNodeName(i);
  n.mesh_ip = MeshIP(i + 1);
  n.mesh_ipv6 = types::MeshIPv6FromMeshIP(n.mesh_ip);
  n.dns_name = fmt::format("bench-{}.velnor.mesh", i);
  n.registered_at = registered;
  n.last_seen = registered.Add(Duration::Minutes(5));
  n.e2e_public_key = fmt::format("pk-bench-{}", i);
  n.kind = std::string(types::kNodeKindPeer);
  n.os = "linux";
  n.env = "server";
  n.agent_version = "1.4.2";
  n.exposure_mode = std::string(types::kExposureNormal);
  n.can_be_exit_node = true;
  n.is_exit_node = o.exit_every > 0 && i % o.exit_every == 0;
  return n;
}

}  // namespace scale_seed_detail

// Seeds the (empty) database of pg_url and the side store at sqlite_path
// with o's records. False, after a line on stderr, when a step failed.
inline bool SeedScaleStore(const std::string& pg_url, const std::string& sqlite_path, const ScaleSeedOptions& o) {
  using namespace scale_seed_detail;
  store::HybridStoreConfig c;
  c.pg_url = pg_url;
  c.sqlite_path = sqlite_path;
  static Discard discard;
  c.logger = std::make_shared<core::Logger>("scale-seed", &discard);
  auto opened = store::NewHybridStore(std::move(c));
  if (!Check(opened, "open the store")) return false;
  store::HybridStore& s = **opened;
  store::PgPool& db = *s.DB();
  const Time t0 = Time::Date(2026, 1, 1);

  // Nodes, their endpoints and their node tokens, as enrolment and a first
  // heartbeat leave them.
  std::vector<store::SqlArgs> nodes, endpoints, tokens;
  nodes.reserve(static_cast<size_t>(o.nodes));
  for (int i = 0; i < o.nodes; ++i) {
    Time at = t0.Add(Duration::Seconds(i));
    types::Node n = SeedNode(i, o, at);
    nodes.push_back(store::NodeInsertArgs(n));
    endpoints.push_back({n.id, fmt::format("203.0.113.{}:51820", i % 250 + 1)});
    types::APIToken t;
    t.id = fmt::format("apitoken-{}", i + 1);
    t.name = "node:" + n.id;
    t.secret_hash = store::APITokenSecretDigest(NodeToken(i));
    t.scopes = json::List<std::string>(std::vector<std::string>{"heartbeat", "read"});
    t.expires_at = at.Add(Duration::Hours(24 * 365));
    t.created_by = "system:enroll";
    t.created_at = t.updated_at = at;
    tokens.push_back(store::APITokenInsertArgs(t));
  }
  if (!InsertRows(db, "nodes", store::kNodeColumns, 28, std::move(nodes)) ||
      !InsertRows(db, "node_endpoints", "node_id, endpoint", 2, std::move(endpoints)) ||
      !InsertRows(db, "api_tokens", store::kAPITokenColumns, 11, std::move(tokens))) {
    return false;
  }
  // Later enrolments draw ids, addresses and token ids after these.
  Context ctx = Context::Background();
  if (o.nodes > 0 && !Check(db.Exec(ctx, fmt::format("SELECT setval('coordinator_node_seq', {0}), "
                                                     "setval('coordinator_ip_seq', {0}), "
                                                     "setval('coordinator_api_token_seq', {0})",
                                                     o.nodes)),
                            "move the sequences")) {
    return false;
  }
  // Every peer in "All", with the default rule, as the start makes them.
  if (!Check(store::SyncAllGroupPeers(s), "fill All")) return false;
  store::EnsureDefaultPolicy(s, store::EnsureAllGroup(s));

  // Operators and their teams, with the remote SSH user names of each team
  // in the policy, so that every heartbeat's remote SSH settings walk them.
  store::UserStore users(s);
  std::vector<std::string> team_ids;
  std::string team_names;
  for (int t = 0; t < o.teams; ++t) {
    types::Team team;
    team.name = fmt::format("team-{}", t);
    team.description = fmt::format("operators of group {}", t);
    std::vector<std::string> members, peers;
    for (int u = 0; u < o.users_per_team; ++u) {
      types::User user;
      user.email = fmt::format("op{}-{}@example.com", t, u);
      user.name = fmt::format("Operator {}.{}", t, u);
      // A bcrypt hash of nothing anyone logs in with.
      user.password = "$2a$10$abcdefghijklmnopqrstuuQ3vJk0Zf5q1xW8lYx7mH2nKpR0sT6uG";
      auto made = users.CreateUser(std::move(user));
      if (!Check(made, "create an operator")) return false;
      members.push_back(made->id);
    }
    for (int i = t; i < o.nodes && i < o.teams * o.peers_per_team; i += o.teams) peers.push_back(ScaleNodeID(i));
    team.member_ids = json::List<std::string>(std::move(members));
    team.peer_ids = json::List<std::string>(std::move(peers));
    auto made = users.CreateTeam(std::move(team));
    if (!Check(made, "create a team")) return false;
    team_ids.push_back(made->id);
    team_names += fmt::format(R"({}"{}":["deploy-{}"])", team_names.empty() ? "" : ",", made->id, t);
  }
  std::string policy = R"({"require_peer_team_membership":true,"allowed_os_usernames":["root"],)"
                       R"("team_os_usernames":{)" +
                       team_names + "}}";
  if (!Check(store::SetSQLiteConfig(s, "remote_ssh_policy", policy), "store the remote SSH policy")) return false;

  for (int a = 0; a < o.acls && !team_ids.empty(); ++a) {
    types::ACLRule rule;
    rule.name = fmt::format("team {} to team {}", a % team_ids.size(), (a + 1) % team_ids.size());
    rule.enabled = true;
    rule.source_groups = json::List<std::string>{team_ids[static_cast<size_t>(a) % team_ids.size()]};
    rule.dest_groups = json::List<std::string>{team_ids[static_cast<size_t>(a + 1) % team_ids.size()]};
    rule.protocol = "tcp";
    rule.ports = a % 2 ? "22" : "443,8443";
    rule.action = "allow";
    rule.bidirectional = a % 3 == 0;
    if (!Check(store::CreateACL(s, std::move(rule)), "create an access rule")) return false;
  }

  types::DNSZone zone;
  zone.domain = "corp.internal";
  zone.enabled = true;
  zone.team_ids = "[]";
  auto made_zone = store::CreateDNSZone(s, zone);
  if (!Check(made_zone, "create the DNS zone")) return false;
  for (int r = 0; r < o.dns_records; ++r) {
    types::DNSRecord rec;
    rec.zone_id = made_zone->id;
    rec.name = fmt::format("host-{}", r);
    rec.type = "A";
    rec.content = MeshIP(r % std::max(o.nodes, 1) + 1);
    rec.ttl = 300;
    rec.enabled = true;
    if (!Check(store::CreateDNSRecord(s, rec), "create a DNS record")) return false;
  }

  types::Domain domain;
  domain.base_domain = "apps.example.test";
  domain.type = "wildcard";
  domain.verified = domain.dns_ready = true;
  domain.last_validation_at = t0;
  auto made_domain = store::CreateDomain(s, domain);
  if (!Check(made_domain, "create the ingress domain")) return false;
  for (int k = 0; k < o.services && o.nodes > 0; ++k) {
    types::ServiceRecord r;
    r.name = fmt::format("service {}", k);
    r.type = "http";
    r.domain_id = made_domain->id;
    r.subdomain = fmt::format("svc{}", k);
    r.public_host = r.subdomain + "." + domain.base_domain;
    r.path = "/";
    r.target_peer_id = ScaleNodeID((k * 97) % o.nodes);
    r.target_port = 8000 + k;
    r.protocol = "http";
    r.enabled = true;
    r.pass_host_header = true;
    // Every fourth service is open to one team's console sessions only.
    if (k % 4 == 3 && !team_ids.empty()) {
      r.protection_mode = "session_acl";
      r.allowed_team_ids = json::List<std::string>{team_ids[static_cast<size_t>(k) % team_ids.size()]};
    }
    if (!Check(store::CreateService(s, r), "create an ingress service")) return false;
  }
  // Closing saves the snapshot the binary then starts from.
  return Check(s.Close(), "close the store");
}

}  // namespace velnor::bench
