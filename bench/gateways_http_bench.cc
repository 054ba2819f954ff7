// A router's policy fetch and status report as routers make them: the
// Release coordinator with PostgreSQL over loopback HTTP with each
// gateway's own credential, holding 100 gateways of 500 devices and 1,000 LAN
// resources, beside one holding one gateway of one device (and one of one gateway
// with 10 resources, the policy of each large gateway), in interleaved
// rounds. Each round takes the p99 of N calls on each server from one
// kept-alive connection; the figures are min/median/max over the rounds of
// large p99 / small p99 (goal: at most 2 for both calls).
//
//   gateways_http_bench [--rounds 7] [--calls 2000] [--gateways 100] [--devices 500] [--resources 1000]
//                       [--coordinator PATH]   (another build of the binary, to compare with)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "bench_coordinator.h"
#include "base/encoding.h"

namespace velnor::bench {
namespace {

struct Gateway {
  std::string id, token, policy_path, status_path, status_body;
};

// The JSON value of key in body, as its text ("" when absent).
std::string Raw(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f ? boost::json::serialize(*f) : "";
}

// Pairs, claims and reports `gateways` gateways of `devices` devices each,
// publishes `resources` LAN resources spread over them, each the target of
// one rule, and fetches each policy once (the first fetch writes its first
// version). Empty when a step failed, after a line on stderr.
std::vector<Gateway> Populate(BenchCoordinator& c, int gateways, int devices, int resources) {
  Client cl;
  std::string out;
  const std::string& api = c.base();
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, out.c_str());
    return std::vector<Gateway>();
  };
  auto nodes = c.Enroll(cl, gateways + 1, [](int i, const std::string& key) {
    return fmt::format(R"({{"name":"router-{}","e2e_public_key":"pk-{}","os":"linux","env":"server","auth_key":"{}"}})",
                       i, i, key);
  }, &out);
  if (static_cast<int>(nodes.size()) != gateways + 1) return fail("enrol");
  for (size_t i = 0; i < nodes.size(); i++) {
    std::string beat = fmt::format(R"({{"id":"{}","e2e_public_key":"pk-{}","stats":{{"capabilities":{{"can_manage_routes":true}}}}}})",
                                   nodes[i].first, i);
    if (cl.Do("POST", api + "/v1/heartbeat", nodes[i].second, &beat, &out) != 200) return fail("heartbeat");
  }
  std::vector<Gateway> gws;
  for (int g = 0; g < gateways; g++) {
    std::string secret = fmt::format("bench-pairing-secret-{:04d}-0123456789", g);
    std::string claim = fmt::format(
        R"({{"contract_version":"site-gateway.pairing.v1","pairing_id":"pair-{}","pairing_secret":"{}",)"
        R"("router_gateway_id":"gw-{:03d}","linked_peer_id":"{}","expires_at":"2099-01-01T00:00:00Z"}})",
        g, secret, g, nodes[g].first);
    std::string approve = fmt::format(R"({{"pairing_code":"vsgp_{}"}})", Base64URLEncode(claim));
    if (cl.Do("POST", api + "/v1/network-resources/gateway-pairings", kAdmin, &approve, &out) != 201) return fail("approve");
    std::string none;
    if (cl.Do("POST", fmt::format("{}/v1/network-resources/gateway-pairings/pair-{}/claim", api, g), secret, &none, &out) !=
        200) {
      return fail("claim");
    }
    auto cred = json::Parse(out);
    Gateway gw;
    gw.id = fmt::format("gw-{:03d}", g);
    gw.token = std::string(cred->as_object().at("gateway_credential").as_object().at("token").as_string());
    std::string devs;
    for (int d = 0; d < devices; d++) {
      devs += fmt::format(R"({}{{"hostname":"host-{}","mac_address":"02:00:00:00:{:02x}:{:02x}","ip_addresses":["192.168.{}.{}"]}})",
                          d ? "," : "", d, d / 256, d % 256, d / 250, d % 250 + 1);
    }
    std::string report = fmt::format(
        R"({{"contract_version":"site-gateway.v1","router_gateway_id":"{}","linked_peer_id":"{}","enabled":true,)"
        R"("status":"active","networks":[{{"cidr":"192.168.0.0/22","exported":true}}],"devices":[{}]}})",
        gw.id, nodes[g].first, devs);
    if (cl.Do("POST", api + "/v1/network-resources/gateways/report", gw.token, &report, &out) != 200) return fail("report");
    gw.policy_path = fmt::format("{}/v1/network-resources/gateways/{}/policy", api, gw.id);
    gw.status_path = fmt::format("{}/v1/network-resources/gateways/{}/status", api, gw.id);
    gws.push_back(std::move(gw));
  }
  if (cl.Do("GET", api + "/v1/network-resources", kAdmin, nullptr, &out) != 200) return fail("overview");
  std::map<std::string, std::string> network_of;
  auto overview = json::Parse(out);
  for (const auto& n : overview->as_object().at("networks").as_array()) {
    network_of[std::string(n.as_object().at("router_gateway_id").as_string())] = std::string(n.as_object().at("id").as_string());
  }
  const std::string& source = nodes[gateways].first;
  for (int i = 0; i < resources; i++) {
    const Gateway& gw = gws[static_cast<size_t>(i) % gws.size()];
    int k = i / gateways;
    std::string res = fmt::format(
        R"({{"name":"res-{}","router_gateway_id":"{}","network_id":"{}","target_address":"192.168.{}.{}","ports":["443"],"enabled":true}})",
        i, gw.id, network_of[gw.id], k / 250, k % 250 + 1);
    if (cl.Do("POST", api + "/v1/network-resources/resources", kAdmin, &res, &out) != 201) return fail("resource");
    std::string rule = fmt::format(
        R"({{"name":"allow-{}","enabled":true,"action":"allow","bidirectional":false,"source_groups":["peer:{}"],)"
        R"("destination_groups":["resource:res-{}"],"protocol":"tcp","ports":"443"}})",
        i, source, i);
    long st = cl.Do("POST", api + "/v1/acls", kAdmin, &rule, &out);
    if (st != 200 && st != 201) return fail("rule");
  }
  for (auto& gw : gws) {
    if (cl.Do("GET", gw.policy_path, gw.token, nullptr, &out) != 200) return fail("first fetch");
    gw.status_body = fmt::format(
        R"({{"contract_version":"site-gateway.v1","applied_policy_version":{},"applied_policy_hash":{},"status":"active"}})",
        Raw(out, "desired_policy_version"), Raw(out, "policy_hash"));
  }
  return gws;
}

// The p99 in microseconds of n calls rotating over gws, from one
// connection; false in *ok when a call did not answer 200.
double Measure(const std::vector<Gateway>& gws, int n, bool status, bool* ok) {
  Client cl;
  std::string out;
  std::vector<double> t;
  t.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const Gateway& g = gws[static_cast<size_t>(i) % gws.size()];
    auto a = std::chrono::steady_clock::now();
    long st = status ? cl.Do("POST", g.status_path, g.token, &g.status_body, &out)
                     : cl.Do("GET", g.policy_path, g.token, nullptr, &out);
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
    if (st != 200) {
      std::fprintf(stderr, "%s %s: %ld %s\n", status ? "status" : "fetch", g.id.c_str(), st, out.c_str());
      *ok = false;
      return 0;
    }
  }
  return P99(std::move(t));
}

}  // namespace
}  // namespace velnor::bench

int main(int argc, char** argv) {
  using namespace velnor::bench;
  int rounds = 7, calls = 2000, gateways = 100, devices = 500, resources = 1000;
  std::string binary = VELNOR_BENCH_COORDINATOR;
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--coordinator")) binary = argv[i + 1];
    if (!std::strcmp(argv[i], "--rounds")) rounds = v;
    else if (!std::strcmp(argv[i], "--calls")) calls = v;
    else if (!std::strcmp(argv[i], "--gateways")) gateways = v;
    else if (!std::strcmp(argv[i], "--devices")) devices = v;
    else if (!std::strcmp(argv[i], "--resources")) resources = v;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Enrolment by auth key, as the linked peers join, needs PostgreSQL.
  const char* pg = std::getenv("VELNOR_TEST_PG_URL");
  if (pg == nullptr || *pg == '\0') {
    std::fprintf(stderr, "VELNOR_TEST_PG_URL is not set (run bench/gateways-bench)\n");
    return 1;
  }
  BenchCoordinator small_c, large_c, same_c;
  if (!small_c.Start(pg, "gw_http_small", {}, binary) || !large_c.Start(pg, "gw_http_large", {}, binary) ||
      !same_c.Start(pg, "gw_http_same", {}, binary)) {
    return 1;
  }
  std::fprintf(stderr, "populating the stores\n");
  auto small = Populate(small_c, 1, 1, 1);
  auto large = Populate(large_c, gateways, devices, resources);
  auto same = Populate(same_c, 1, 1, resources / gateways);
  if (small.empty() || large.empty() || same.empty()) return 1;
  std::vector<Gateway> large_one{large.front()};
  std::fprintf(stderr, "measuring\n");

  std::vector<double> sf, lf, qf, of, ss, ls, qs, fetch_ratio, same_ratio, one_ratio, status_ratio, status_same;
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    sf.push_back(Measure(small, calls, false, &ok));
    lf.push_back(Measure(large, calls, false, &ok));
    qf.push_back(Measure(same, calls, false, &ok));
    of.push_back(Measure(large_one, calls, false, &ok));
    ss.push_back(Measure(small, calls, true, &ok));
    ls.push_back(Measure(large, calls, true, &ok));
    qs.push_back(Measure(same, calls, true, &ok));
    fetch_ratio.push_back(lf.back() / sf.back());
    same_ratio.push_back(lf.back() / qf.back());
    one_ratio.push_back(of.back() / sf.back());
    status_ratio.push_back(ls.back() / ss.back());
    status_same.push_back(ls.back() / qs.back());
  }
  if (!ok) return 1;
  std::printf("coordinator over loopback HTTP, PostgreSQL, %d rounds of %d calls from one connection;\n"
              "large: %d gateways x %d devices, %d LAN resources (each a rule's target), rotated per call\n",
              rounds, calls, gateways, devices, resources);
  Report("policy fetch p99, small", sf, "us");
  Report("policy fetch p99, large", lf, "us");
  Report("policy fetch p99 large / small", fetch_ratio, "");
  Report("policy fetch p99 large one gateway / small", one_ratio, "");
  Report("policy fetch p99 large / same answers", same_ratio, "");
  Report("status report p99, small", ss, "us");
  Report("status report p99, large", ls, "us");
  Report("status report p99 large / small", status_ratio, "");
  Report("status report p99 large / same answers", status_same, "");
  return 0;
}
