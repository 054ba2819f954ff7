// The host firewall as the start-up wires it (src/hostfw): the host
// protection of mode "nftables" and the detection of how WAF host bans
// are enforced.
#pragma once

#include "cmd/coordinator/subsystems.h"

namespace velnor {

class HostFirewallSubsystem : public HostFirewall {
 public:
  Status Bootstrap(const Context& ctx, core::StructuredLogger& logger, std::string_view mode) override;
  HostBanEnforcement DetectHostBanEnforcement(const Context& ctx, bool direct_host_firewall_ready) override;
};

}  // namespace velnor
