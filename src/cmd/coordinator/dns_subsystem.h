// Mesh DNS tombstone pruning over the store: the periodic cleanup's step.
// A failed prune (rolled back whole) is logged as "dns_tombstone_prune_failed"
// and counts 0. Thread-safe.
#pragma once

#include "cmd/coordinator/subsystems.h"

namespace velnor {

class StoreDNSTombstones : public DNSTombstones {
 public:
  int64_t PruneDNSTombstones(store::HybridStore& store, int days) override;
};

}  // namespace velnor
