// What operators and agents send to mesh DNS and the exit routes, cut from
// the fuzz data at NUL bytes: a method, a path, a query and a body for the
// DNS handlers over an in-memory store, and a domain, record and forwarder
// text for the validation rules. Checks that no answer is a 5xx.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/handlers.h"
#include "dns/memory_store.h"
#include "fuzz_http.h"
#include "types/dns.h"

namespace {

using namespace velnor;

class NoExitRoutes : public dns::ExitRoutes {
 public:
  Result<types::ExitRoute> DefaultExitRoute() override { return types::ExitRoute{}; }
  Result<types::ExitRoute> ApplyDefaultExitRoute(const types::ExitRouteUpdateRequest&) override {
    return types::ExitRoute{};
  }
  void AddEvent(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> p = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 5);
  types::ValidateDNSZoneDomain(p[4]).IgnoreError("fuzzing the domain rule");
  types::ValidateDNSRecord(p[4], p[3], p[4], 30).IgnoreError("fuzzing the record rule");
  types::ValidateDNSForwarderTargets({p[4]}).IgnoreError("fuzzing the target rule");
  types::ValidateDNSForwarderVia(p[4]).IgnoreError("fuzzing the via rule");
  types::ParseJSONTeamIDs(p[4]);

  auto store = std::make_shared<dns::MemoryStore>();
  types::Team t;
  t.id = "team-1";
  t.peer_ids = std::vector<std::string>{"node-1"};
  store->teams = {t};
  dns::HandlerOptions o;
  o.store = store;
  o.exit_routes = std::make_shared<NoExitRoutes>();
  o.node_id = [](const core::http::Request& r) { return r.raw_query.size() % 2 ? std::string("node-1") : ""; };
  dns::Handlers h = dns::NewHandlers(std::move(o));
  // A zone to find, then the fuzzed request.
  for (int i = 0; i < 2; i++) {
    core::http::Request r;
    r.method = i == 0 ? "POST" : p[0];
    r.path = i == 0 ? "/v1/dns-zones" : "/" + p[1];
    r.raw_query = i == 0 ? "" : p[2];
    r.body = std::make_shared<fuzz::StringBody>(i == 0 ? R"({"domain":"corp.example","team_ids":["team-1"]})" : p[3]);
    fuzz::StatusRecorder w;
    if (r.path == "/v1/dns-zones") h.Zones(w, r);
    else if (r.path.starts_with("/v1/dns-zones/")) h.ZonesSub(w, r);
    else if (r.path == "/v1/dns-forwarders") h.Forwarders(w, r);
    else if (r.path.starts_with("/v1/dns-forwarders/")) h.ForwarderItem(w, r);
    else if (r.path.starts_with("/v1/exit-routes")) h.ExitRoutes(w, r);
    else h.Sync(w, r);
    if (w.code >= 500) std::abort();
  }
  return 0;
}
