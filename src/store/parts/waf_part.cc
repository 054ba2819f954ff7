/*
 * Carries the WAF's records through the store's life: seeding at start, saving, loading and the
 * retention sweep. With PostgreSQL the start step migrates the tables and reconciles the baseline
 * bundle into them; without it the same baseline fills the memory map. A save has two stages that
 * must come in order: CopyLocked gathers rules and block pointers under the store lock, then
 * FinishCopy builds the block records from those pointers. RestoreLocked goes the other way and,
 * like CopyLocked, does nothing with PostgreSQL.
 */
#include "store/parts/waf_part.h"

#include <algorithm>
#include <mutex>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/snapshot.h"
#include "store/parts/waf_audit_ops.h"
#include "store/parts/waf_blocks_ops.h"
#include "store/parts/waf_rules_ops.h"
#include "store/waf_tables.h"

namespace velnor::store {

bool IsActiveHostBan(const WAFBlock& b, Time now) {
  // A lifted ban is over whatever its expiry says, so unbanned_at is tested first. The expiry is
  // exclusive: a ban that runs out at 12:00 is no longer active when now is 12:00.
  if (!b.escalate_to_firewall || b.unbanned_at.has_value()) return false;
  return !b.ban_expires_at.has_value() || b.ban_expires_at->After(now);
}

int64_t PruneWAFBlocks(std::vector<WAFBlock>& blocks, Time cutoff, Time now) {
  auto gone = std::remove_if(blocks.begin(), blocks.end(), [&](const WAFBlock& b) {
    // Both tests must hold, so an old ban without an expiry stays while an ordinary block of the
    // same age goes. A block made exactly at cutoff also stays.
    return b.blocked_at.Before(cutoff) && !IsActiveHostBan(b, now);
  });
  // Counted before the erase, which invalidates gone and moves the end.
  auto n = static_cast<int64_t>(blocks.end() - gone);
  blocks.erase(gone, blocks.end());
  return n;
}

void InitMemoryWAFRules(HybridStore& store) {
  if (!store.hooks().waf) return;
  // Fetched before the lock is taken, so the engine's work does not hold up other users of the
  // store.
  std::vector<WAFBundleRule> baseline = store.hooks().waf->BaselineRules();
  StoreWriteLock lock(store.mu());
  auto& rules = store.MemoryLocked().waf_rules;
  if (!rules.empty()) return;
  Time now = store.clock().Now().UTC();
  for (size_t i = 0; i < baseline.size(); i++) {
    WAFBundleRule& b = baseline[i];
    WAFRule r;
    // Copied, not moved, because signature_id is still needed further down. Entries that share an
    // id collapse into one, the last of them winning.
    r.id = b.signature_id.empty() ? fmt::format("waf-system-{}", i + 1) : b.signature_id;
    r.name = std::move(b.name);
    r.description = std::move(b.description);
    r.pattern = std::move(b.pattern);
    r.category = std::move(b.category);
    r.severity = b.severity;
    r.action = std::move(b.action);
    r.priority = 1000;
    r.mode = "active";
    r.fields = std::move(b.fields);
    r.enabled = true;
    r.source = std::move(b.source);
    r.managed = true;
    r.editable = false;
    r.enabled_by_default = true;
    r.signature_id = std::move(b.signature_id);
    r.bundle_id = std::move(b.bundle_id);
    r.bundle_version = std::move(b.bundle_version);
    r.created_at = now;
    r.updated_at = now;
    rules[r.id] = std::move(r);
  }
}

// ------------------------------------------------------------------ part

namespace {

// Creates and upgrades the WAF tables and installs the baseline bundle.
Status MigrateWAFTables(HybridStore& store) {
  return MigrateWAF(store.DB().get(), &store.logger(), [&store] { return InstallBaselineWAFBundle(store); });
}

constexpr PostgresStartStep kStartSteps[] = {
    {"waf.tables", &MigrateWAFTables, "waf_migration_failed", ""},
};

// The side store has no waf_audit_events or waf_blocks table, so the
// PostgreSQL steps run only with PostgreSQL.
void SweepAuditEventsPG(HybridStore& store, const SweepContext& sweep) {
  if (!store.HasPostgreSQL()) return;
  if (auto n = CleanupWAFAuditEventsPG(store, sweep.now, sweep.retention_days); !n) {
    store.logger().Warn("waf_audit_events_cleanup_failed", {{"error", n.error()}});
  }
}

void SweepAuditEventsMemory(HybridStore& store, const SweepContext& sweep) {
  CleanupWAFAuditEventsSQLite(store, sweep.now, sweep.retention_days);
}

// The memory-mode list is bounded by its cap instead of by age.
void SweepBlocks(HybridStore& store, const SweepContext& sweep) {
  if (!store.HasPostgreSQL()) return;
  if (auto n = CleanupWAFBlocksPG(store, sweep.now, static_cast<int>(sweep.retention_days)); !n) {
    store.logger().Warn("waf_blocks_cleanup_failed", {{"error", n.error()}});
  }
}

constexpr SweepStep kSweepSteps[] = {
    {"waf.audit_events_pg", &SweepAuditEventsPG},
    {"waf.audit_events_memory", &SweepAuditEventsMemory},
    {"waf.blocks", &SweepBlocks},
};

}  // namespace

// The step tables have static storage, so the returned spans stay valid.
std::span<const PostgresStartStep> WAFPart::PostgresStartSteps() const { return kStartSteps; }
std::span<const SweepStep> WAFPart::SweepSteps() const { return kSweepSteps; }

void WAFPart::PrepareMemory(HybridStore& store) const { InitMemoryWAFRules(store); }

void WAFPart::CopyLocked(HybridStore& store, StoreSnapshot& snap, const Context&, Time) const {
  if (store.HasPostgreSQL()) return;
  const WAFMemory& mem = store.MemoryLocked();
  for (const auto& [id, rule] : mem.waf_rules) snap.waf_rules.emplace(id, rule);
  // Copies only pointers; the records are const, so they can be read later without the lock.
  snap.copied_waf_blocks.assign(mem.waf_blocks.begin(), mem.waf_blocks.end());
}

void WAFPart::FinishCopy(StoreSnapshot& snap) const {
  if (snap.copied_waf_blocks.empty()) return;
  snap.waf_blocks.reserve(snap.waf_blocks.size() + snap.copied_waf_blocks.size());
  for (const SharedWAFBlock& b : snap.copied_waf_blocks) snap.waf_blocks.push_back(CloneWAFBlock(*b));
  // Emptied so that a second call cannot append the same blocks again.
  snap.copied_waf_blocks.clear();
}

void WAFPart::RestoreLocked(HybridStore& store, const StoreSnapshot& snap, Time) const {
  if (store.HasPostgreSQL()) return;
  WAFMemory& mem = store.MemoryLocked();
  // Null means the document lacked the member; a member that is present but empty does wipe the
  // current rules.
  if (!snap.waf_rules.IsNull()) {
    mem.waf_rules.clear();
    for (const auto& [id, rule] : snap.waf_rules) mem.waf_rules.emplace(id, rule);
  }
  if (!snap.waf_blocks.IsNull()) {
    mem.waf_blocks.clear();
    for (const auto& b : snap.waf_blocks) mem.waf_blocks.push_back(std::make_shared<const WAFBlock>(b));
  }
}

}  // namespace velnor::store
