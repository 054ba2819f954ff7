// Stand-ins for the subsystems the start-up wires that are not part of this
// build yet, one per interface of subsystems.h. Each does nothing, passes
// through or makes nothing, so the service runs without the subsystem; the
// area that builds the real thing replaces its line in
// CoordinatorDependencies() (subsystems.cc) and deletes its stand-in here.
// All are thread-safe.
#pragma once

#include "cmd/coordinator/subsystems.h"
#include "store/parts/node_token_audit.h"

namespace velnor::standins {

// No host firewall: the mode "nftables" (trimmed, any case) fails with an
// error wrapping ErrHostProtectionUnavailable, which keeps "ready" honest
// (nothing here would enforce a ban); other modes succeed doing nothing.
// Bans are "direct_nftables" when the direct firewall is ready, else
// "detect_only" with fail2ban reported inactive.
class HostFirewall : public velnor::HostFirewall {
 public:
  Status Bootstrap(const Context& ctx, core::StructuredLogger& logger, std::string_view mode) override;
  HostBanEnforcement DetectHostBanEnforcement(const Context& ctx, bool direct_host_firewall_ready) override;
};

// No mesh transport: no dialer is made.
class MeshTransport : public velnor::MeshTransport {
 public:
  std::shared_ptr<MeshDialer> NewDialer(const core::Config&, std::shared_ptr<store::HybridStore>,
                                        core::StructuredLogger&, metrics::Metrics&) override {
    return nullptr;
  }
};

// Audits node tokens; finds nothing else, prunes nothing, lists nothing.
class StoreOperations : public NodeTokenAudit, public DNSTombstones, public PeerListing, public RelayListing {
 public:
  // The store's own audit (PostgreSQL only; nothing without it).
  store::NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context& ctx, store::HybridStore& store,
                                                           core::StructuredLogger& logger, Duration window) override {
    return store::AuditStaleNodeTokenRotations(ctx, &store, &logger, window);
  }
  int64_t PruneDNSTombstones(store::HybridStore&, int) override { return 0; }
  std::vector<types::PeerStatus> ListPeers(store::HybridStore&) override { return {}; }
  std::vector<types::Relay> ListRelays(store::HybridStore&) override { return {}; }
  int64_t PendingRelayCommandsCount(store::HybridStore&) override { return 0; }
};

}  // namespace velnor::standins
