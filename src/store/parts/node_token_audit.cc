/*
 * Queries the nodes table twice against one cutoff, the current time plus the warning window, and
 * logs each matching row. Rows with a grace end are reported and counted as stale; rows without
 * one but with an expiry are only logged as candidates. Whether the grace column is null decides
 * between the two, so unchanged data never puts a node in both.
 */
#include "store/parts/node_token_audit.h"

#include <optional>

#include "store/hybrid_store.h"

namespace velnor::store {

const std::string_view kNodeTokenCandidateRecommendation =
    "node has expires_at but no rotation policy; consider auto-rotation (1.4.0)";

// This text is only logged, not executed here. Clearing the grace end takes the node out of the
// stale query, and clearing the expiry keeps it from turning up as a candidate instead.
std::string StaleNodeTokenRemediation(std::string_view node_id) {
  return "Run: UPDATE nodes SET node_token_issued_at = NOW(), node_token_expires_at = NULL, "
         "node_token_grace_until = NULL WHERE id = '" +
         std::string(node_id) + "';";
}

namespace {

// An unset time is logged as an empty string.
std::string Format(const std::optional<Time>& t) { return t ? t->UTC().FormatRFC3339() : std::string(); }

}  // namespace

NodeTokenAuditResult AuditStaleNodeTokenRotations(const Context& ctx, HybridStore* store, core::StructuredLogger* log,
                                         Duration window) {
  NodeTokenAuditResult out;
  if (store == nullptr || !store->HasPostgreSQL()) return out;
  // At 12:00 with a 24-hour window the cutoff is 12:00 the next day. Grace ends already past are
  // below it too, so a zero window still reports those.
  Time cutoff = store->clock().Now().UTC().Add(window);
  auto stale = store->DB()->Exec(ctx,
                                 "SELECT id, name, node_token_issued_at, node_token_expires_at, node_token_grace_until "
                                 "FROM nodes WHERE node_token_grace_until IS NOT NULL AND node_token_grace_until <= $1 "
                                 "ORDER BY node_token_grace_until",
                                 {cutoff});
  if (!stale) {
    out.error = stale.error();
    return out;
  }
  std::string window_text = window.String();
  for (auto row : *stale) {
    std::string id, name;
    std::optional<Time> issued, expires, grace;
    if (auto st = row.ScanAll(&id, &name, &issued, &expires, &grace); !st) {
      out.error = st.error();
      return out;
    }
    if (log != nullptr) {
      log->Warn("stale_node_token_rotation", {{"node_id", id},
                                              {"name", name},
                                              {"grace_until", Format(grace)},
                                              {"expires_at", Format(expires)},
                                              {"warning_window", window_text},
                                              {"remediation", StaleNodeTokenRemediation(id)}});
    }
    // Counted outside the log check, so a null log still gives the right number.
    ++out.count;
  }
  auto candidates = store->DB()->Exec(ctx,
                                      "SELECT id, name, node_token_expires_at FROM nodes "
                                      "WHERE node_token_grace_until IS NULL AND node_token_expires_at IS NOT NULL "
                                      "AND node_token_expires_at <= $1",
                                      {cutoff});
  // The stale count is final by now; a failure from here on returns it in full beside the error.
  if (!candidates) {
    out.error = candidates.error();
    return out;
  }
  for (auto row : *candidates) {
    std::string id, name;
    std::optional<Time> expires;
    if (auto st = row.ScanAll(&id, &name, &expires); !st) {
      out.error = st.error();
      return out;
    }
    if (log != nullptr) {
      log->Info("node_token_rotation_candidate", {{"node_id", id},
                                                  {"name", name},
                                                  {"expires_at", Format(expires)},
                                                  {"recommendation", kNodeTokenCandidateRecommendation}});
    }
  }
  return out;
}

}  // namespace velnor::store
