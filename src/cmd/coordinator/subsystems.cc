/*
 * Fills a Dependencies with newly made objects, each stored through its interface's shared_ptr, so
 * callers work with the interfaces and not with the concrete types.
 */
#include "cmd/coordinator/subsystems.h"

#include "cmd/coordinator/api_subsystem.h"
#include "cmd/coordinator/dns_subsystem.h"
#include "cmd/coordinator/host_firewall_subsystem.h"
#include "cmd/coordinator/mesh_subsystem.h"
#include "cmd/coordinator/node_token_audit_subsystem.h"
#include "cmd/coordinator/peer_subsystem.h"
#include "cmd/coordinator/relay_subsystem.h"
#include "cmd/coordinator/rollout_subsystem.h"
#include "cmd/coordinator/waf_subsystem.h"

namespace velnor {

Dependencies CoordinatorDependencies() {
  Dependencies deps;
  // One line per subsystem; tests pass their own.
  deps.waf = std::make_shared<WAFSubsystem>();
  deps.host_firewall = std::make_shared<HostFirewallSubsystem>();
  deps.mesh = std::make_shared<MeshSubsystem>();
  deps.rollouts = std::make_shared<RolloutWorkerSubsystem>();
  deps.api = std::make_shared<APISubsystem>();
  deps.node_token_audit = std::make_shared<StoreNodeTokenAudit>();
  deps.dns_tombstones = std::make_shared<StoreDNSTombstones>();
  deps.peers = std::make_shared<StorePeerListing>();
  deps.relays = std::make_shared<StoreRelayListing>();
  // Each call makes a fresh set, so two results share no subsystem object. A slot without its line
  // above would stay a null pointer.
  return deps;
}

}  // namespace velnor
