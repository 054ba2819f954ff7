/*
 * Forwards both calls to hostfw and keeps no state of its own, translating the detection result
 * into the start-up's HostBanEnforcement type.
 */
#include "cmd/coordinator/host_firewall_subsystem.h"

namespace velnor {

Status HostFirewallSubsystem::Bootstrap(const Context& ctx, core::StructuredLogger& logger, std::string_view mode) {
  return hostfw::BootstrapHostProtection(ctx, &logger, mode);
}

HostBanEnforcement HostFirewallSubsystem::DetectHostBanEnforcement(const Context& ctx,
                                                                   bool direct_host_firewall_ready) {
  hostfw::HostBanDetection d = hostfw::DetectWAFHostBanEnforcement(ctx, direct_host_firewall_ready);
  HostBanEnforcement e;
  e.enforcement = d.enforcement;
  e.external_mode = d.external_mode;
  e.external_ready = d.external_ready;
  e.direct_host_firewall = d.direct_host_firewall;
  // The detection has one readiness value for the external side; it fills this field,
  // external_ready and external_enforcer_ready, so the three always agree.
  e.external_host_firewall = d.external_ready;
  e.external_enforcer = d.external_enforcer;
  e.external_enforcer_ready = d.external_ready;
  e.external_enforcer_reason = d.external_enforcer_reason;
  e.missing_path = d.missing_path;
  return e;
}

}  // namespace velnor
