/*
 * Adapts a store operation that can fail to an interface returning a plain count, so 0 means
 * nothing pruned or a logged failure.
 */
#include "cmd/coordinator/dns_subsystem.h"

#include "store/hybrid_store.h"
#include "store/parts/dns_ops.h"

namespace velnor {

int64_t StoreDNSTombstones::PruneDNSTombstones(store::HybridStore& store, int days) {
  auto pruned = store::PruneDNSTombstones(store, days);
  if (!pruned) {
    store.logger().Warn("dns_tombstone_prune_failed", {{"error", pruned.error()}});
    return 0;
  }
  return *pruned;
}

}  // namespace velnor
