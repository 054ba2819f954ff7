// The access documents of N peers (default 1,000) with R LAN resources
// (default 100) on ten router gateways, each resource targeted by one allow
// rule from a handful of peers, and every gateway's exit access enabled:
// one full build per round as the access-document builder makes it (the
// nodes, groups and rules, the site-gateway reads, the index, one document
// per peer), timed part by part. Prints min/median/max over rounds of the
// whole build and of the site-gateway share (the overview's LAN resources
// and the router exit access by peer), in both storage modes.
//
//   lan_access_bench [--peers N] [--resources R] [--rounds N] [--mode memory|postgres|both]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/log.h"
#include "policy/access.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"
#include "store/parts/site_gateway_ops.h"
#include "store/pg_pool.h"
#include "types/router_exit_rules.h"
#include "pg_database.h"

namespace velnor {
namespace {

// Drops every log line, so that writing logs does not add to the timings or mix with the printed
// figures.
class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

// Sorts its own copy, so the caller's order is kept. The list must not be empty. The median is the
// element at size / 2: index 3 of 7 values, and the upper of the two middle ones for an even
// count.
void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-44s min %.3f  median %.3f  max %.3f\n", what, v.front(), v[v.size() / 2], v.back());
}

constexpr int kGateways = 10;

int RunMode(bool pg, int peers, int resources, int rounds) {
  // The process id and the mode are both in the name, so the memory and PostgreSQL runs of one
  // process, and runs side by side, use separate directories.
  std::string dir = (std::filesystem::temp_directory_path() / fmt::format("lan-bench-{}-{}", getpid(), pg)).string();
  std::filesystem::create_directories(dir);
  NullSink sink;
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = dir + "/store.db";
  cfg.logger = std::make_shared<core::Logger>("coordinator", &sink);
  cfg.hooks.site_gateway = std::make_shared<store::SiteGatewayDocument>();
  std::shared_ptr<store::PgPool> admin;
  std::string dbname = fmt::format("lan_bench_{}", getpid());
  if (pg) {
    const char* url = std::getenv("VELNOR_TEST_PG_URL");
    if (url == nullptr) {
      std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set; PostgreSQL skipped\n");
      // A missing URL counts as a skip and not as a failure, so the default mode "both" still ends
      // with 0 after the memory run.
      return 0;
    }
    admin = *store::PgPool::Open(url);
    if (!admin->Exec(Context::Background(), "CREATE DATABASE " + dbname)) return 1;
    cfg.pg_url = bench::DatabaseURLBeside(url, dbname);
  }
  auto opened = store::NewHybridStore(cfg);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::shared_ptr<store::HybridStore> s = *opened;
  Time now = SystemClock().Now().UTC();
  std::vector<std::string> exits;
  for (int i = 0; i < peers; i++) {
    types::Node node;
    node.id = fmt::format("node-{:06d}", i);
    node.name = node.dns_name = fmt::format("host-{}", i);
    node.mesh_ip = fmt::format("100.{}.{}.{}", 64 + i / 65536, (i / 256) % 256, i % 256 + 1);
    node.kind = "peer";
    node.registered_at = now;
    node.last_seen = now;
    // Peers 50, 150, 250 and so on are exit nodes, which makes ten of 1000. Their ids go into the
    // default exit route preferences below.
    bool exit = i % 100 == 50;
    node.can_be_exit_node = node.is_exit_node = exit;
    if (exit) exits.push_back(node.id);
    // The nodes are put directly where each mode keeps them: as rows in PostgreSQL, or in the
    // in-memory state under the store's write lock.
    if (pg) {
      auto inserted = s->DB()->Exec(Context::Background(),
                                      "INSERT INTO nodes (id, name, mesh_ip, dns_name, registered_at, last_seen, "
                                      "e2e_public_key, kind, os, env, can_be_exit_node, is_exit_node, selected_exit_node_id) VALUES "
                                      "($1, $2, $3, $4, $5, $6, '', 'peer', 'linux', 'server', $7, $7, '')",
                                      {node.id, node.name, node.mesh_ip, node.dns_name, now, now, exit});
      if (!inserted) return 1;
    } else {
      store::StoreWriteLock lock(s->mu());
      s->MemoryLocked().nodes[node.id] = node;
    }
  }
  store::ExitRoutePrefs prefs = store::LoadDefaultExitRoutePrefs(*s);
  prefs.router_peer_ids = exits;
  if (!store::SaveDefaultExitRoutePrefs(*s, prefs)) return 1;
  {
    // Ten gateways, each linked to a node, with one exported network.
    std::lock_guard<std::mutex> l(s->site_gateway_mu());
    // The document is opened, changed and committed while the site-gateway mutex is held. The
    // gateways and networks set below are handed to the store by Commit.
    auto doc = store::OpenSiteGatewayDocLocked(*s, now);
    if (!doc) return 1;
    for (int g = 0; g < kGateways; g++) {
      types::RouterGateway gw;
      gw.id = fmt::format("gw-{}", g);
      gw.name = gw.id;
      // Gateway g is linked to peer 10 * g, so gw-9 needs node-000090. With fewer than 91 peers
      // some links name a node that was not created.
      gw.linked_peer_id = fmt::format("node-{:06d}", g * 10);
      gw.enabled = true;
      gw.status = "active";
      gw.last_seen = now;
      doc->state().gateways[gw.id] = gw;
      types::RouterGatewayNetwork n;
      // The resources below build this same id as "net-gw-" plus the number, so both spellings
      // have to change together.
      n.id = "net-" + gw.id;
      n.cidr = fmt::format("192.168.{}.0/24", g);
      n.exported = true;
      doc->state().networks[gw.id] = std::vector<types::RouterGatewayNetwork>{n};
    }
    if (!doc->Commit()) return 1;
  }
  for (int r = 0; r < resources; r++) {
    types::LANResourceRequest req;
    int g = r % kGateways;
    req.name = fmt::format("res-{}", r);
    req.router_gateway_id = fmt::format("gw-{}", g);
    req.network_id = fmt::format("net-gw-{}", g);
    req.target_address = fmt::format("192.168.{}.{}", g, r / kGateways + 1);
    req.ports = std::vector<std::string>{"443"};
    req.enabled = true;
    auto made = store::CreateLANResource(*s, req);
    if (!made) {
      std::fprintf(stderr, "resource: %s\n", made.error().code.c_str());
      return 1;
    }
    types::ACLRule rule;
    rule.name = "to " + made->id;
    rule.enabled = true;
    rule.action = "allow";
    std::vector<std::string> sources;
    // The steps 7 and 131 spread the sources over the peers. With 1000 peers, r = 1 gives the
    // peers 7, 138, 269, 400 and 531.
    for (int k = 0; k < 5; k++) sources.push_back(fmt::format("peer:node-{:06d}", (r * 7 + k * 131) % peers));
    rule.source_groups = sources;
    rule.dest_groups = std::vector<std::string>{"resource:" + made->id};
    rule.protocol = "tcp";
    rule.ports = "443";
    if (!store::CreateACL(*s, rule)) return 1;
  }
  // Each router applies its policy, so every resource is active.
  for (int g = 0; g < kGateways; g++) {
    // The policy is read after all resources and rules exist, so the version and hash sent back in
    // the report are those of a policy made with them in place.
    auto p = store::RouterGatewayPolicy(*s, fmt::format("gw-{}", g));
    if (!p || !*p) return 1;
    types::RouterGatewayStatusReport rep;
    rep.contract_version = "site-gateway.v1";
    rep.applied_policy_version = (*p)->policy->desired_policy_version;
    rep.applied_policy_hash = (*p)->policy->policy_hash;
    rep.status = "active";
    if (!store::UpdateRouterGatewayPolicyStatus(*s, fmt::format("gw-{}", g), rep)) return 1;
  }
  for (int g = 0; g < kGateways; g++) {
    types::RouterExitAccessUpdateRequest req;
    req.enabled = true;
    if (!store::UpdateRouterExitAccess(*s, fmt::format("gw-{}", g), req)) return 1;
  }

  std::vector<double> total_ms, share, lan_ms, exit_ms;
  size_t routes = 0;
  for (int round = 0; round < rounds; round++) {
    // The five clock readings split a round: t0 to t1 reads nodes, groups and rules, t1 to t2 the
    // LAN resources, t2 to t3 the exit access, and t3 to t4 builds the index and the documents.
    int64_t t0 = MonotonicNanos();
    policy::AccessInputs in;
    in.now = SystemClock().Now().UTC();
    in.nodes = *store::ListNodes(*s);
    in.groups = *store::LoadGroupMembers(*s);
    in.rules = *store::ListACLs(*s);
    int64_t t1 = MonotonicNanos();
    auto o = store::SiteGatewayOverview(*s, {});
    if (!o) return 1;
    // Copying the resources into the inputs falls before t2, so it is counted in the site-gateway
    // share.
    in.lan_resources.assign(o->resources.begin(), o->resources.end());
    int64_t t2 = MonotonicNanos();
    auto active = store::ActiveRouterExitAccessByPeer(*s);
    if (!active) return 1;
    for (auto& [peer, d] : *active) {
      in.router_exits[peer] = policy::RouterExitGrant{d.router_gateway_id, types::RouterExitAccessPeerIDs(d)};
    }
    int64_t t3 = MonotonicNanos();
    // The inputs are moved into the index, so from here on they are read through index.inputs()
    // and not through in.
    policy::AccessIndex index(std::move(in));
    // The counter starts again in each round, so the printed number of routes is that of the last
    // round and not a sum.
    routes = 0;
    for (const auto& n : index.inputs().nodes) routes += index.Build(n.id).sync.lan_routes.size();
    int64_t t4 = MonotonicNanos();
    double total = static_cast<double>(t4 - t0);
    total_ms.push_back(total / 1e6);
    lan_ms.push_back(static_cast<double>(t2 - t1) / 1e6);
    exit_ms.push_back(static_cast<double>(t3 - t2) / 1e6);
    // The share covers both site-gateway reads, from t1 to t3. If they take 3 ms of a 20 ms round,
    // it is 0.15.
    share.push_back(static_cast<double>(t3 - t1) / total);
  }
  std::printf("%s, %d peers, %d LAN resources on %d gateways (exit access on), %d rounds, %zu LAN routes handed out\n",
              pg ? "PostgreSQL" : "memory", peers, resources, kGateways, rounds, routes);
  Report("whole build of every document (ms)", total_ms);
  Report("  LAN resources of the overview (ms)", lan_ms);
  Report("  router exit access by peer (ms)", exit_ms);
  Report("site-gateway share of the build (goal <= 0.20)", share);
  // The store is closed before its database is dropped, and FORCE ends connections that are still
  // open to it. The drop goes through the admin pool because PostgreSQL refuses to drop the
  // database a session is connected to.
  static_cast<void>(s->Close());
  if (admin) static_cast<void>(admin->Exec(Context::Background(), "DROP DATABASE " + dbname + " WITH (FORCE)"));
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  int peers = 1000, resources = 100, rounds = 7;
  std::string mode = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--peers")) peers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--resources")) resources = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
  }
  int rc = 0;
  // Any mode other than "memory" or "postgres" runs both, one after the other. The results are
  // combined with OR, so a failure in the first run is kept even if the second succeeds.
  if (mode != "postgres") rc |= velnor::RunMode(false, peers, resources, rounds);
  if (mode != "memory") rc |= velnor::RunMode(true, peers, resources, rounds);
  return rc;
}
