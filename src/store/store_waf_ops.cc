/*
 * Seeds the in-memory WAF rules when there are none and drops old blocks and audit events. The
 * functions that take a store lock store.mu() and hand its lists to the prune helpers, which do no
 * locking themselves.
 */
#include "store/store_waf_ops.h"

#include <algorithm>
#include <mutex>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"

namespace velnor::store {

// A ban without an expiry holds until unbanned_at is set.
bool IsActiveHostBan(const WAFBlock& b, Time now) {
  if (!b.escalate_to_firewall || b.unbanned_at.has_value()) return false;
  return !b.ban_expires_at.has_value() || b.ban_expires_at->After(now);
}

// An active ban stays however old its block is, and the survivors keep their order.
int64_t PruneWAFBlocks(std::vector<WAFBlock>& blocks, Time cutoff, Time now) {
  auto gone = std::remove_if(blocks.begin(), blocks.end(), [&](const WAFBlock& b) {
    return b.blocked_at.Before(cutoff) && !IsActiveHostBan(b, now);
  });
  auto n = static_cast<int64_t>(blocks.end() - gone);
  blocks.erase(gone, blocks.end());
  return n;
}

int64_t PruneWAFAuditEvents(std::vector<WAFAuditEvent>& events, Time cutoff) {
  auto gone = std::remove_if(events.begin(), events.end(),
                             [&](const WAFAuditEvent& e) { return e.event_at.Before(cutoff); });
  auto n = static_cast<int64_t>(events.end() - gone);
  events.erase(gone, events.end());
  return n;
}

void InitMemoryWAFRules(HybridStore& store) {
  if (!store.hooks().waf) return;
  // Fetched before the lock is taken, so the hook doesn't run under store.mu().
  std::vector<WAFRule> baseline = store.hooks().waf->BaselineRules();
  std::unique_lock lock(store.mu());
  auto& rules = store.MemoryLocked().waf_rules;
  if (!rules.empty()) return;
  Time now = store.clock().Now();
  for (size_t i = 0; i < baseline.size(); i++) {
    WAFRule r = std::move(baseline[i]);
    // Without a signature_id, the first rule (i = 0) becomes waf-system-1.
    r.id = r.signature_id.empty() ? fmt::format("waf-system-{}", i + 1) : r.signature_id;
    r.created_at = now;
    r.updated_at = now;
    // std::move is only a cast, so r.id is still whole when the key is read.
    rules[r.id] = std::move(r);
  }
}

int64_t CleanupWAFAuditEventsSQLite(HybridStore& store, Time cutoff) {
  std::unique_lock lock(store.mu());
  return PruneWAFAuditEvents(store.MemoryLocked().waf_audit_events, cutoff);
}

int64_t CleanupWAFBlocksMemory(HybridStore& store, Time cutoff, Time now) {
  std::unique_lock lock(store.mu());
  int64_t n = PruneWAFBlocks(store.MemoryLocked().waf_blocks, cutoff, now);
  // The blocks are part of the snapshot: save their removal too.
  if (n > 0) store.NotifyLocked();
  return n;
}

}  // namespace velnor::store
