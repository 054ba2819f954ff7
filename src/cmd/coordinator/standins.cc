#include "cmd/coordinator/standins.h"

#include "base/strings.h"
#include "cmd/coordinator/readiness.h"
#include "core/health.h"

namespace velnor::standins {

Status HostFirewall::Bootstrap(const Context&, core::StructuredLogger&, std::string_view mode) {
  if (AsciiLower(TrimSpace(mode)) != "nftables") return Ok();
  return Fail(WrapWith(ErrHostProtectionUnavailable,
                       ErrHostProtectionUnavailable.message() + ": the host firewall is not part of this build"));
}

HostBanEnforcement HostFirewall::DetectHostBanEnforcement(const Context&, bool direct_host_firewall_ready) {
  HostBanEnforcement e;
  e.enforcement = direct_host_firewall_ready ? "direct_nftables" : "detect_only";
  e.external_mode = "fail2ban_nftables";
  e.external_ready = false;
  e.direct_host_firewall = direct_host_firewall_ready;
  e.external_enforcer = "fail2ban";
  e.external_enforcer_reason = "fail2ban_inactive";
  return e;
}

namespace {

class HealthOnlyHandler : public APIHandler {
 public:
  explicit HealthOnlyHandler(std::shared_ptr<core::http::Mux> mux) : mux_(std::move(mux)) {}
  std::shared_ptr<core::http::Mux> Mux() const override { return mux_; }
  void HandleLocalWAFBlock(const api::BlockRecord&) override {}
  void SetMonitoringHistory(store::MetricsHistoryReader*) override {}
  void SetHostTelemetry(metrics::HostCollector*) override {}
  void SetObservabilityStorage(metrics::HistoryStorage*) override {}

 private:
  std::shared_ptr<core::http::Mux> mux_;
};

}  // namespace

std::unique_ptr<APIHandler> API::NewHandler(APIInputs inputs) {
  return std::make_unique<HealthOnlyHandler>(
      core::http::NewMuxWithReady("coordinator", CoordinatorReadiness(std::move(inputs.store))));
}

}  // namespace velnor::standins
