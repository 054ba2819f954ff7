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

// Audits node tokens.
class StoreOperations : public NodeTokenAudit {
 public:
  // The store's own audit (PostgreSQL only; nothing without it).
  store::NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context& ctx, store::HybridStore& store,
                                                           core::StructuredLogger& logger, Duration window) override {
    return store::AuditStaleNodeTokenRotations(ctx, &store, &logger, window);
  }
};

}  // namespace velnor::standins
