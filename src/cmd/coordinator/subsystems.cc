#include "cmd/coordinator/subsystems.h"

#include "cmd/coordinator/api_subsystem.h"
#include "cmd/coordinator/rollout_subsystem.h"
#include "cmd/coordinator/standins.h"
#include "cmd/coordinator/waf_subsystem.h"

namespace velnor {

const Error ErrHostProtectionUnavailable("host protection unavailable");

Dependencies CoordinatorDependencies() {
  Dependencies deps;
  // One line per subsystem: a real one replaces its stand-in here.
  deps.waf = std::make_shared<WAFSubsystem>();
  deps.host_firewall = std::make_shared<standins::HostFirewall>();
  deps.mesh = std::make_shared<standins::MeshTransport>();
  deps.rollouts = std::make_shared<RolloutWorkerSubsystem>();
  deps.api = std::make_shared<APISubsystem>();
  auto store_ops = std::make_shared<standins::StoreOperations>();
  deps.node_token_audit = store_ops;
  deps.dns_tombstones = store_ops;
  deps.peers = store_ops;
  deps.relays = store_ops;
  return deps;
}

}  // namespace velnor
