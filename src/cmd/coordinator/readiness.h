// The coordinator's readiness: what "/healthz" and "/readyz" report.
#pragma once

#include <cstddef>
#include <memory>

#include "core/health.h"
#include "store/hybrid_store.h"

namespace velnor {

// The node-address problems among the store's nodes (duplicate or invalid
// mesh addresses and names). Without PostgreSQL the memory-mode nodes are
// checked; with it, the nodes that the store's node listing returns. Takes
// the read side of the store lock; the caller must not hold it.
size_t NodeAddressIssueCount(store::HybridStore& store);

// Fails with "node address integrity failed: %d issue(s)" while the store
// has node-address problems, else with the error of a PostgreSQL ping under
// the caller's context when PostgreSQL is configured; succeeds otherwise.
// Safe for concurrent calls; keeps store alive.
core::http::ReadinessFunc CoordinatorReadiness(std::shared_ptr<store::HybridStore> store);

}  // namespace velnor
