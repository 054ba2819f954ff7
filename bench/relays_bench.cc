// Relay store figures against the PostgreSQL named by VELNOR_TEST_PG_URL,
// in interleaved rounds, each figure beside its reference in the same run:
//
//   heartbeat: UpdateRelay with 1,000 peer-activity entries / with none
//              (goal: at most 10)
//   rebalance: the rebalancer's store steps for one offline source (relay
//              list, its node list, the move of 10,000 nodes with their
//              redirect commands) / one bare UPDATE of the same 10,000
//              assignment rows (goal: at most 5)
//
// Prints min, median and max of each ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "store/hybrid_store.h"
#include "store/parts/relays_ops.h"

namespace velnor::store {
namespace {

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char* name, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-10s rounds=%zu ratio min=%.2f median=%.2f max=%.2f\n", name, ratios.size(), ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
}

int Main() {
  const char* url = std::getenv("VELNOR_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run bench/relays-bench)\n");
    return 2;
  }
  char dir[] = "/tmp/relays-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  HybridStoreConfig cfg;
  cfg.pg_url = url;
  cfg.sqlite_path = std::string(dir) + "/store.db";
  auto s = NewHybridStore(cfg);
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    return 1;
  }
  HybridStore& store = **s;
  auto make = [&](std::string addr) {
    types::Relay r;
    r.name = addr;
    r.public_addr = std::move(addr);
    r.healthy = true;
    r.max_connections = 100000;
    auto c = CreateRelay(store, r);
    if (!c) std::exit(1);
    return *c;
  };
  types::Relay a = make("bench-a:1"), b = make("bench-b:1");

  // Heartbeats.
  types::RelayHeartbeatRequest bare, full;
  bare.connections = full.connections = 10;
  Time now = store.clock().Now();
  for (int i = 0; i < 1000; i++) {
    types::RelayPeerActivity p;
    p.peer_node_id = fmt::format("node-{}", i);
    p.first_seen = p.last_seen = now;
    p.bytes_in = p.bytes_out = i;
    full.peer_activities.push_back(p);
  }
  std::vector<double> hb;
  for (int round = 0; round < 30; round++) {
    double none = 0, many = 0;
    for (int k = 0; k < 10; k++) none += Seconds([&] { (void)UpdateRelay(store, a.id, bare); });
    for (int k = 0; k < 10; k++) {
      // Live peers: every heartbeat moves each peer's last_seen and bytes,
      // so every row is written.
      Time seen = store.clock().Now();
      for (auto& p : full.peer_activities) {
        p.last_seen = seen;
        p.bytes_in++;
      }
      many += Seconds([&] { (void)UpdateRelay(store, a.id, full); });
    }
    hb.push_back(many / none);
  }
  Report("heartbeat", hb);

  // Rebalance of 10,000 nodes, back and forth.
  std::vector<std::string> nodes;
  for (int i = 0; i < 10000; i++) nodes.push_back(fmt::format("bench-node-{:05d}", i));
  if (MoveAgentsBetweenRelays(store, b.id, nodes, a.id, a.public_addr) != 10000) return 1;
  std::vector<double> rb;
  auto pg = store.DB();
  for (int round = 0; round < 10; round++) {
    double move = Seconds([&] {
      (void)ListRelays(store).value_or(std::vector<types::Relay>{});
      auto agents = ListAgentsOnRelay(store, a.id);
      (void)MoveAgentsBetweenRelays(store, a.id, agents, b.id, b.public_addr);
    });
    (void)PopRelayCommands(store, a.id);
    double update = Seconds([&] {
      auto c = HybridStore::DBContext();
      (void)pg->Exec(c.ctx, "UPDATE relay_agents SET relay_id = $1 WHERE relay_id = $2", {a.id, b.id});
    });
    rb.push_back(move / update);
  }
  Report("rebalance", rb);
  (void)store.Close();
  return 0;
}

}  // namespace
}  // namespace velnor::store

int main() { return velnor::store::Main(); }
