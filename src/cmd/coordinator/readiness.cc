#include "cmd/coordinator/readiness.h"

#include <shared_mutex>

#include "store/db_metrics.h"
#include "store/hybrid_store_state.h"
#include "store/parts/nodes_part.h"

namespace velnor {

size_t NodeAddressIssueCount(store::HybridStore& store) {
  store::NodeMap nodes;
  if (store.HasPostgreSQL()) {
    const auto& list = store.hooks().list_nodes;
    if (list) {
      for (types::Node& n : list(store)) {
        std::string id = n.id;
        nodes.emplace(std::move(id), store::SharedNode(std::move(n)));
      }
    }
  } else {
    // Copies pointers only; the check runs without the lock.
    std::shared_lock lock(store.mu());
    nodes = store.MemoryLocked().nodes;
  }
  if (nodes.empty()) return 0;
  return store::NodeAddressIssuesFromMap(store, nodes).size();
}

core::http::ReadinessFunc CoordinatorReadiness(std::shared_ptr<store::HybridStore> store) {
  return [store = std::move(store)](const Context& ctx) -> Status {
    if (size_t issues = NodeAddressIssueCount(*store); issues > 0) {
      return Fail(Errorf("node address integrity failed: {} issue(s)", issues));
    }
    return store::PingPostgreSQL(store->DB().get(), ctx);
  };
}

}  // namespace velnor
