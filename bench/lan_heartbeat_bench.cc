// Heartbeats per second of the real coordinator binary with PostgreSQL at N
// enrolled nodes (default 1,000) with ten router gateways linked to ten of
// them (exit access on, an exit node in the default route, so each linked
// peer's heartbeat reply carries a ready "router_lan_exit"), beside a
// second coordinator with the same nodes and no gateway, in interleaved
// rounds. C client threads, each on one kept-alive connection, post
// heartbeats for their share of the nodes in turn. Prints per round and
// min/median/max of both rates and of their ratio (goal: at least 0.8).
//
// Usage (under scripts/pg-test-server, see bench/lan-bench):
//   lan_heartbeat_bench [--nodes 1000] [--clients 8] [--rounds 5] [--seconds 4]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "bench_coordinator.h"

namespace {

using Clock = std::chrono::steady_clock;
using velnor::bench::BenchCoordinator;
using velnor::bench::Client;
using velnor::bench::kAdmin;
using Nodes = std::vector<std::pair<std::string, std::string>>;

constexpr int kGateways = 10;

// The heartbeat of the node enrolled i-th, with the key it enrolled with.
std::string Beat(const std::string& id, size_t i) {
  return fmt::format(R"({{"id":"{}","e2e_public_key":"pk-host-{}","os":"linux","env":"server","agent_version":"1.4.2",)"
                     R"("stats":{{"capabilities":{{"can_manage_routes":true,"exit_node_dataplane_state":"ready",)"
                     R"("exit_node_dataplane_ready":true}}}}}})",
                     id, i);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-36s min %.2f  median %.2f  max %.2f\n", what, v.front(), Median(v), v.back());
}

bool Setup(BenchCoordinator& server, int n, bool gateways, Nodes* out) {
  Client c;
  std::string body;
  *out = server.Enroll(
      c, n,
      [](int i, const std::string& key) {
        return fmt::format(R"({{"name":"host-{}","e2e_public_key":"pk-host-{}","os":"linux","env":"server",)"
                           R"("auth_key":"{}"}})",
                           i, i, key);
      },
      &body);
  if (static_cast<int>(out->size()) != n) {
    std::fprintf(stderr, "enrolment stopped at %zu: %s\n", out->size(), body.c_str());
    return false;
  }
  for (size_t i = 0; i < out->size(); ++i) {
    const auto& [id, token] = (*out)[i];
    std::string b = Beat(id, i);
    if (c.Do("POST", server.base() + "/v1/heartbeat", token, &b, &body) != 200) {
      std::fprintf(stderr, "heartbeat: %s\n", body.c_str());
      return false;
    }
  }
  if (!gateways) return true;
  // The last node serves as exit node of the default route.
  const std::string& exit = out->back().first;
  std::string cfg = R"({"is_exit_node":true})";
  std::string route = R"({"router_peer_ids":[")" + exit + R"("],"strategy":"failover","enabled":true})";
  if (c.Do("POST", server.base() + "/v1/nodes-config/" + exit, kAdmin, &cfg, &body) != 200 ||
      c.Do("PUT", server.base() + "/v1/exit-routes/default-internet", kAdmin, &route, &body) != 200) {
    std::fprintf(stderr, "exit route: %s\n", body.c_str());
    return false;
  }
  for (int g = 0; g < kGateways; ++g) {
    const std::string& peer = (*out)[static_cast<size_t>(g) * (out->size() / kGateways)].first;
    std::string claim = fmt::format(
        R"({{"contract_version":"site-gateway.pairing.v1","pairing_id":"bench-{}","pairing_secret":"bench-pairing-secret-{:08d}",)"
        R"("router_gateway_id":"gw-{}","linked_peer_id":"{}","expires_at":"2999-01-01T00:00:00Z"}})",
        g, g, g, peer);
    std::string pair = R"({"pairing_code":"vsgp_)" + velnor::Base64URLEncode(claim) + R"("})";
    std::string exit_on = R"({"enabled":true})";
    if (c.Do("POST", server.base() + "/v1/network-resources/gateway-pairings", kAdmin, &pair, &body) != 201 ||
        c.Do("PUT", server.base() + fmt::format("/v1/network-resources/gateways/gw-{}/exit-access", g), kAdmin,
             &exit_on, &body) != 200) {
      std::fprintf(stderr, "gateway: %s\n", body.c_str());
      return false;
    }
  }
  // A linked peer's reply carries its ready LAN exit.
  const auto& [id, token] = out->front();
  std::string b = Beat(id, 0);
  c.Do("POST", server.base() + "/v1/heartbeat", token, &b, &body);
  if (body.find(R"("router_lan_exit":{"supported":true,"ready":true)") == std::string::npos) {
    std::fprintf(stderr, "no ready router_lan_exit in a linked peer's reply: %s\n", body.c_str());
    return false;
  }
  return true;
}

// Heartbeats per second over the nodes for seconds, clients at once.
double Rate(const BenchCoordinator& server, const Nodes& nodes, int clients, int seconds) {
  std::atomic<long> done{0}, failed{0};
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Client c;
      std::string out;
      for (size_t i = static_cast<size_t>(t); Clock::now() < until; i += static_cast<size_t>(clients)) {
        const auto& [id, token] = nodes[i % nodes.size()];
        std::string b = Beat(id, i % nodes.size());
        if (c.Do("POST", server.base() + "/v1/heartbeat", token, &b, &out) == 200) done++;
        else failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) std::fprintf(stderr, "%ld heartbeats failed\n", failed.load());
  return static_cast<double>(done.load()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 1000, clients = 8, rounds = 5, seconds = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = v;
    else if (a == "--clients") clients = v;
    else if (a == "--rounds") rounds = v;
    else if (a == "--seconds") seconds = v;
  }
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr) {
    std::fprintf(stderr, "run under scripts/pg-test-server (VELNOR_TEST_PG_URL is not set)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  BenchCoordinator with, without;
  Nodes with_nodes, without_nodes;
  if (!with.Start(pg, "lan_hb_gw") || !without.Start(pg, "lan_hb_plain")) return 1;
  if (!Setup(with, nodes, true, &with_nodes) || !Setup(without, nodes, false, &without_nodes)) return 1;
  std::printf("lan_heartbeat_bench: %d nodes, %d linked gateways beside none, %d clients, %d rounds of %ds, PostgreSQL\n",
              nodes, kGateways, clients, rounds, seconds);
  std::vector<double> a, b, ratio;
  for (int r = 0; r < rounds; ++r) {
    // Interleaved, the order swapped every round.
    double x, y;
    if (r % 2 == 0) {
      x = Rate(with, with_nodes, clients, seconds);
      y = Rate(without, without_nodes, clients, seconds);
    } else {
      y = Rate(without, without_nodes, clients, seconds);
      x = Rate(with, with_nodes, clients, seconds);
    }
    a.push_back(x);
    b.push_back(y);
    ratio.push_back(y > 0 ? x / y : 0);
    std::printf("  round %d: with gateways %.0f/s, without %.0f/s, ratio %.2f\n", r + 1, x, y, ratio.back());
  }
  Summary("heartbeats/s with 10 linked gateways", a);
  Summary("heartbeats/s without gateways", b);
  Summary("ratio (goal >= 0.8)", ratio);
  std::printf("  -> %s\n", Median(ratio) >= 0.8 ? "met" : "NOT met");
  return 0;
}
