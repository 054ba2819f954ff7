// Authentication's audit of stale node-token rotations over the store: the
// periodic cleanup's step. The store's own audit reads PostgreSQL and finds
// nothing without it. Thread-safe.
#pragma once

#include "cmd/coordinator/subsystems.h"
#include "store/parts/node_token_audit.h"

namespace velnor {

class StoreNodeTokenAudit : public NodeTokenAudit {
 public:
  store::NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context& ctx, store::HybridStore& store,
                                                           core::StructuredLogger& logger, Duration window) override {
    return store::AuditStaleNodeTokenRotations(ctx, &store, &logger, window);
  }
};

}  // namespace velnor
