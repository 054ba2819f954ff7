// The node-token rotation audit: a read-only report over the node-token
// columns of `nodes` (PostgreSQL only) that logs every node whose grace
// window ends within the warning window or has ended, and every node whose
// token expires within it without a rotation policy. Changes nothing.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/log.h"
#include "store/housekeeping.h"

namespace velnor::store {

class HybridStore;

// The fixed texts of the log lines.
std::string StaleNodeTokenRemediation(std::string_view node_id);
extern const std::string_view kNodeTokenCandidateRecommendation;

// Logs "stale_node_token_rotation" (warn) for each node whose
// node_token_grace_until is set and not after now + window, earliest
// first, and "node_token_rotation_candidate" (info) for each node with
// node_token_expires_at within the window and no grace end. Returns the
// number of stale nodes (candidates are not counted). Without a store or
// PostgreSQL: 0, nothing logged. ctx bounds both queries; log may be null.
// A query or row failure ends the audit with the count reached so far.
NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context& ctx, HybridStore* store, core::StructuredLogger* log,
                                         Duration window);

}  // namespace velnor::store
