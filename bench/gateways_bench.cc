// A router's policy fetch and status report on a store holding 100
// gateways of 500 devices and 1,000 LAN resources, beside the same calls on
// a store holding one gateway of one device, in interleaved rounds. Each
// round takes the p99 of N calls on each store; the figures are the
// min/median/max over the rounds of large p99 / small p99 (goal: at most 2
// for both calls). Also counts the side store's writes of fetches that
// change nothing (goal: 0). Beside the goal's reference, a third store of
// one gateway of one device with 10 LAN resources (the policy size of each
// large gateway) gives the ratio at equal answers.
//
//   gateways_bench [--rounds N] [--calls N]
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
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/policy_ops.h"
#include "store/parts/site_gateway_ops.h"
#include "store/snapshot.h"

namespace velnor {
namespace {

class NullSink : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

template <typename E>
std::nullopt_t Fail(const char* what, const E& e) {
  if constexpr (requires { e.message(); }) std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  else std::fprintf(stderr, "%s: %s\n", what, e.message.c_str());
  return std::nullopt;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<store::HybridStore> s;
  std::vector<std::string> gateways;
};

// A store with `gateways` paired gateways of `devices` devices each and
// `resources` LAN resources spread over them, each targeted by one rule.
std::optional<Fixture> Build(const std::string& name, int gateways, int devices, int resources) {
  Fixture f;
  f.dir = (std::filesystem::temp_directory_path() / fmt::format("gw-bench-{}-{}", getpid(), name)).string();
  std::filesystem::create_directories(f.dir);
  static NullSink sink;
  store::HybridStoreConfig cfg;
  cfg.sqlite_path = f.dir + "/store.db";
  cfg.logger = std::make_shared<core::Logger>("coordinator", &sink);
  cfg.hooks.site_gateway = std::make_shared<store::SiteGatewayDocument>();
  auto opened = store::NewHybridStore(cfg);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    return std::nullopt;
  }
  f.s = *opened;
  Time now = SystemClock().Now().UTC();
  {
    store::StoreWriteLock lock(f.s->mu());
    for (int i = 0; i < gateways + 1; i++) {
      types::Node n;
      n.id = fmt::format("node-{:04d}", i);
      n.name = n.dns_name = n.id;
      n.mesh_ip = fmt::format("100.64.{}.{}", i / 250, i % 250 + 1);
      n.registered_at = n.last_seen = now;
      n.stats.emplace().capabilities.emplace().can_manage_routes = true;
      std::string id = n.id;  // the right side moves n first
      f.s->MemoryLocked().nodes[id] = store::SharedNode(std::move(n));
    }
  }
  for (int g = 0; g < gateways; g++) {
    types::RouterGatewayPairingClaim c;
    c.contract_version = "site-gateway.pairing.v1";
    c.pairing_id = fmt::format("pair-{}", g);
    c.pairing_secret = "bench-pairing-secret-0123456789";
    c.router_gateway_id = fmt::format("gw-{:03d}", g);
    c.linked_peer_id = fmt::format("node-{:04d}", g + 1);
    c.expires_at = now.Add(Duration::Hours(1));
    if (auto ok = store::ApproveRouterGatewayPairing(*f.s, "bench", c); !ok) return Fail("pairing", ok.error());
    types::RouterGatewayInventoryReport r;
    r.contract_version = "site-gateway.v1";
    r.router_gateway_id = c.router_gateway_id;
    r.linked_peer_id = c.linked_peer_id;
    r.enabled = true;
    r.status = "active";
    types::RouterGatewayNetwork net;
    net.id = "net-lan";
    net.cidr = "192.168.0.0/16";
    net.exported = true;
    r.networks = std::vector<types::RouterGatewayNetwork>{net};
    r.devices = json::List<types::RouterGatewayDevice>::Empty();
    for (int d = 0; d < devices; d++) {
      types::RouterGatewayDevice dev;
      dev.network_id = "net-lan";
      dev.hostname = fmt::format("host-{}", d);
      dev.mac_address = fmt::format("02:00:00:00:{:02x}:{:02x}", d / 256, d % 256);
      dev.ip_addresses = std::vector<std::string>{fmt::format("192.168.{}.{}", d / 250, d % 250 + 1)};
      r.devices.push_back(dev);
    }
    if (auto ok = store::UpsertRouterGatewayInventory(*f.s, r); !ok) return Fail("inventory", ok.error());
    f.gateways.push_back(c.router_gateway_id);
  }
  {
    std::lock_guard<std::mutex> l(f.s->site_gateway_mu());
    auto doc = store::OpenSiteGatewayDocLocked(*f.s, now);
    if (!doc) return Fail("document", doc.error());
    for (int i = 0; i < resources; i++) {
      types::LANResourceSummary res;
      res.id = fmt::format("lanres-{}", i + 1);
      res.name = res.id;
      res.network_id = "net-lan";
      res.address = fmt::format("192.168.{}.{}", i / 250, i % 250 + 1);
      res.router_gateway_id = f.gateways[i % gateways];
      res.enabled = true;
      doc->state().resources[res.id] = res;
    }
    if (auto ok = doc->Commit(); !ok) return Fail("commit", ok.error());
  }
  for (int i = 0; i < resources; i++) {
    types::ACLRule rule;
    rule.name = fmt::format("allow-{}", i);
    rule.enabled = true;
    rule.action = "allow";
    rule.source_groups = std::vector<std::string>{fmt::format("peer:node-{:04d}", gateways)};
    rule.dest_groups = std::vector<std::string>{fmt::format("resource:lanres-{}", i + 1)};
    rule.protocol = "tcp";
    rule.ports = "443";
    if (auto ok = store::CreateACL(*f.s, rule); !ok) return Fail("rule", ok.error());
  }
  return f;
}

double P99(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
}

// The p99 in nanoseconds of n calls of op on gateway g of f.
template <typename Op>
double Measure(Fixture& f, int n, Op op) {
  std::vector<int64_t> t;
  for (int i = 0; i < n; i++) {
    const std::string& g = f.gateways[static_cast<size_t>(i) % f.gateways.size()];
    int64_t start = MonotonicNanos();
    op(g);
    t.push_back(MonotonicNanos() - start);
  }
  return P99(std::move(t));
}

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-44s min %.2f  median %.2f  max %.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  using namespace velnor;
  int rounds = 7, calls = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
  }
  auto small = Build("small", 1, 1, 1);
  auto large = Build("large", 100, 500, 1000);
  auto same = Build("same", 1, 1, 10);
  if (!small || !large || !same) {
    std::fprintf(stderr, "could not build the fixtures\n");
    return 1;
  }
  auto fetch = [](Fixture& f) {
    // The route's own work: the store's answer and its JSON.
    return [&f](const std::string& g) {
      auto p = store::RouterGatewayPolicy(*f.s, g);
      if (p && *p) static_cast<void>((*p)->EncodeJSON());
    };
  };
  auto status = [](Fixture& f) {
    return [&f](const std::string& g) {
      auto p = store::RouterGatewayPolicy(*f.s, g);
      types::RouterGatewayStatusReport r;
      r.contract_version = "site-gateway.v1";
      r.status = "active";
      r.applied_policy_version = (*p)->policy->desired_policy_version;
      r.applied_policy_hash = (*p)->policy->policy_hash;
      static_cast<void>(store::UpdateRouterGatewayPolicyStatus(*f.s, g, r));
    };
  };
  // The first fetch of a gateway writes its first policy version; the figures are about the fetches after it.
  for (auto* f : {&*small, &*large, &*same}) {
    for (const auto& g : f->gateways) fetch(*f)(g);
  }
  std::vector<double> fetch_ratio, status_ratio, small_fetch_us, large_fetch_us, small_status_us, large_status_us;
  std::vector<double> same_fetch_ratio, same_status_ratio, same_fetch_us, same_status_us;
  // The large store's first gateway alone, fetched again and again: its
  // data stay in the caches, as the one small gateway's do.
  std::vector<double> one_fetch_us, one_fetch_ratio;
  Fixture large_one{large->dir, large->s, {large->gateways.front()}};
  int64_t noop_writes = 0;
  for (int round = 0; round < rounds; round++) {
    double sf = Measure(*small, calls, fetch(*small));
    int64_t before = large->s->sqlite_write_ops().load();
    double lf = Measure(*large, calls, fetch(*large));
    noop_writes += large->s->sqlite_write_ops().load() - before;
    double qf = Measure(*same, calls, fetch(*same));
    double of = Measure(large_one, calls, fetch(large_one));
    one_fetch_us.push_back(of / 1e3);
    one_fetch_ratio.push_back(of / sf);
    double ss = Measure(*small, calls, status(*small));
    double ls = Measure(*large, calls, status(*large));
    double qs = Measure(*same, calls, status(*same));
    same_fetch_ratio.push_back(lf / qf);
    same_status_ratio.push_back(ls / qs);
    same_fetch_us.push_back(qf / 1e3);
    same_status_us.push_back(qs / 1e3);
    fetch_ratio.push_back(lf / sf);
    status_ratio.push_back(ls / ss);
    small_fetch_us.push_back(sf / 1e3);
    large_fetch_us.push_back(lf / 1e3);
    small_status_us.push_back(ss / 1e3);
    large_status_us.push_back(ls / 1e3);
  }
  std::printf("side store, %d rounds of %d calls; large: 100 gateways x 500 devices, 1,000 LAN resources\n", rounds,
              calls);
  Report("policy fetch p99, small (us)", small_fetch_us);
  Report("policy fetch p99, large (us)", large_fetch_us);
  Report("policy fetch p99 large / small", fetch_ratio);
  Report("policy fetch p99, large, one gateway (us)", one_fetch_us);
  Report("policy fetch p99 large one gateway / small", one_fetch_ratio);
  Report("status report p99, small (us)", small_status_us);
  Report("status report p99, large (us)", large_status_us);
  Report("status report p99 large / small", status_ratio);
  std::printf("  side-store writes of %d fetches that change nothing: %lld\n", rounds * calls,
              static_cast<long long>(noop_writes));
  std::printf("  beside one gateway of one device with 10 LAN resources (equal answers):\n");
  Report("policy fetch p99, same answers (us)", same_fetch_us);
  Report("policy fetch p99 large / same", same_fetch_ratio);
  Report("status report p99, same answers (us)", same_status_us);
  Report("status report p99 large / same", same_status_ratio);
  // A save's time under the store lock with the large document, written
  // and then unchanged since the save before.
  for (int i = 0; i < 3; i++) {
    if (auto st = store::SaveSnapshot(*large->s); !st) {
      std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("  snapshot save %d, store lock held (ms)%*s %.2f\n", i + 1, 19, "",
                static_cast<double>(large->s->snapshot_book().last_lock_hold_ns.load()) / 1e6);
  }
  for (auto* f : {&*small, &*large, &*same}) {
    static_cast<void>(f->s->Close());
    std::filesystem::remove_all(f->dir);
  }
  return 0;
}
