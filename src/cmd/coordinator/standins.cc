#include "cmd/coordinator/standins.h"

#include "base/strings.h"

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

}  // namespace velnor::standins
