// What agents and operators send to mesh threat detection, cut from the
// fuzz data at NUL bytes: a node id for the node token, a single
// observation body, a batch body and a remediation policy document. The
// observation handlers run without a store (so no node address binding and
// no incidents), the policy through its parser. Checks that no answer is a
// 500 and that a parsed policy is already normal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/identity.h"
#include "fuzz_http.h"
#include "threat/api.h"
#include "types/remediation.h"

namespace {

using namespace velnor;

struct Rig {
  FakeClock clock{Time::Date(2026, 3, 1, 10, 0, 0)};
  threat::MeshThreatDetector detector{&clock, 4096};
  threat::ObserveRateLimiter limiter{&clock};
  threat::ObservationAPI api{[this] {
    threat::ObservationDeps d;
    d.detector = &detector;
    d.limiter = &limiter;
    d.clock = &clock;
    return d;
  }()};
};

int Run(const threat::ObservationAPI& api, void (threat::ObservationAPI::*h)(core::http::ResponseWriter&,
                                                                           core::http::Request&) const,
        const std::string& node, const std::string& body) {
  core::http::Request r;
  r.method = "POST";
  r.path = "/v1/firewall/mesh/observe";
  r.body = std::make_shared<fuzz::StringBody>(body);
  r.ctx = auth::WithAuthNodeID(Context::Background(), node);
  fuzz::StatusRecorder w;
  (api.*h)(w, r);
  return w.code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  auto f = fuzz::Fields(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  rig->clock.Advance(Duration::Milliseconds(20));
  // Without a store an event cannot be kept: 503, never 500.
  for (int code : {Run(rig->api, &threat::ObservationAPI::Observe, f[0], f[1]),
                   Run(rig->api, &threat::ObservationAPI::ObserveBatch, f[0], f[2])}) {
    if (code == 500 || code == 0) std::abort();
  }
  if (auto p = types::ParseRemediationPolicySettingsJSON(f[3])) {
    if (!(types::NormalizeRemediationPolicySettings(*p) == *p)) std::abort();
    (void)types::RemediationPolicyChangeSummary(types::DefaultRemediationPolicySettings(), *p);
  }
  return 0;
}
