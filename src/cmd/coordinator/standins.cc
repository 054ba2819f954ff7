#include "cmd/coordinator/standins.h"

#include "base/strings.h"
#include "cmd/coordinator/readiness.h"
#include "core/health.h"

namespace velnor::standins {

Result<std::shared_ptr<Resolver>> NewResolver(core::StructuredLogger&, std::string_view, std::string_view) {
  return std::shared_ptr<Resolver>();
}

void SetResolver(std::shared_ptr<Resolver>) {}

std::shared_ptr<BlockLogger> NewCallbackBlockLogger(Duration, CallbackBlockFunc) { return nullptr; }

core::http::Handler MiddlewareWithOptions(core::StructuredLogger&, std::shared_ptr<BlockLogger>,
                                          core::http::Handler next, const MiddlewareOptions&) {
  return next;
}

const Error ErrHostProtectionUnavailable("host protection unavailable");

Status BootstrapHostProtection(const Context&, core::StructuredLogger&, std::string_view mode) {
  if (AsciiLower(TrimSpace(mode)) != "nftables") return Ok();
  // Reporting it unavailable keeps HostFirewallReady honest: nothing here
  // would enforce a ban.
  return Fail(WrapWith(ErrHostProtectionUnavailable,
                       ErrHostProtectionUnavailable.message() + ": the host firewall is not part of this build"));
}

WAFHostBanEnforcement DetectWAFHostBanEnforcement(const Context&, bool direct_host_firewall_ready) {
  WAFHostBanEnforcement e;
  e.enforcement = direct_host_firewall_ready ? "direct_nftables" : "detect_only";
  e.external_mode = "fail2ban_nftables";
  e.external_ready = false;
  e.direct_host_firewall = direct_host_firewall_ready;
  e.external_enforcer = "fail2ban";
  e.external_enforcer_reason = "fail2ban_inactive";
  return e;
}

std::shared_ptr<RemoteSSHMeshDialer> NewRemoteSSHMeshDialer(const core::Config&, std::shared_ptr<store::HybridStore>,
                                                            core::StructuredLogger&, metrics::Metrics&) {
  return nullptr;
}

void StartRolloutWorker(store::HybridStore&, std::shared_ptr<StopSignal>) {}

std::unique_ptr<Handler> NewHandlerWithOptions(std::shared_ptr<store::HybridStore> store, std::string_view,
                                               std::string_view, std::vector<std::string>, metrics::Metrics&,
                                               core::Logger&, Duration, HandlerOptions) {
  return std::make_unique<Handler>(core::http::NewMuxWithReady("coordinator", CoordinatorReadiness(std::move(store))));
}

store::NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context&, store::HybridStore&, core::StructuredLogger&,
                                                         Duration) {
  return {};
}

int64_t PruneDNSTombstones(store::HybridStore&, int) { return 0; }

std::vector<types::PeerStatus> ListPeers(store::HybridStore&) { return {}; }
int64_t PendingRelayCommandsCount(store::HybridStore&) { return 0; }
std::vector<types::Relay> ListRelays(store::HybridStore&) { return {}; }

}  // namespace velnor::standins
