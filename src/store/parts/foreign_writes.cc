#include "store/parts/foreign_writes.h"

#include <algorithm>

#include "store/hybrid_store.h"
#include "store/parts/row_change_triggers.h"

namespace velnor::store {
namespace {

// One sum of row hashes per table the views read; for nodes only the
// columns other writes than heartbeats change.
constexpr std::string_view kProbe =
    "SELECT concat_ws(',', "
    "(SELECT count(*) FROM nodes), "
    "(SELECT coalesce(sum(hashtext(concat_ws('|', id, name, mesh_ip, mesh_ipv6, dns_name, kind, e2e_public_key, "
    "is_exit_node, selected_exit_node_id, exposure_mode))::bigint), 0) FROM nodes), "
    "(SELECT coalesce(sum(hashtext(t::text)::bigint), 0) FROM group_peers t), "
    "(SELECT coalesce(sum(hashtext(t::text)::bigint), 0) FROM teams t), "
    "(SELECT coalesce(sum(hashtext(t::text)::bigint), 0) FROM acls t), "
    "(SELECT coalesce(sum(hashtext(t::text)::bigint), 0) FROM services t), "
    "(SELECT coalesce(sum(hashtext(t::text)::bigint), 0) FROM service_path_rules t), "
    "(SELECT coalesce(sum(hashtext(t::text)::bigint), 0) FROM domains t))";

}  // namespace

uint64_t ForeignWrites::Generation(HybridStore& store) {
  if (!store.HasPostgreSQL()) return 0;
  std::call_once(follow_once_, [&] { Follow(store); });
  // What the triggers tell needs no probe.
  if (store.RowChangesHeard()) return generation_.load();
  int64_t now = store.clock().Now().UnixNano();
  if (!Due(now)) return generation_.load();
  if (!mu_.try_lock()) return generation_.load();
  if (Due(now)) Probe(store, now);
  mu_.unlock();
  return generation_.load();
}

bool ForeignWrites::Due(int64_t now) const {
  return now >= std::max(next_probe_ns_.load(), last_probe_ns_.load() + min_wait_ns_.load());
}

std::optional<uint64_t> ForeignWrites::KeptGeneration(HybridStore& store) const {
  if (!store.HasPostgreSQL()) return 0;
  if (!following_.load()) return std::nullopt;
  if (store.RowChangesHeard()) return generation_.load();
  if (Due(store.clock().Now().UnixNano())) return std::nullopt;
  return generation_.load();
}

void ForeignWrites::Probe(HybridStore& store, int64_t now) {
  last_probe_ns_.store(now);
  next_probe_ns_.store(now + kPeriod.count());
  probes_.fetch_add(1);
  int64_t started = MonotonicNanos();
  auto c = HybridStore::DBContext();
  auto rows = store.DB()->Exec(c.ctx, kProbe);
  c.cancel();
  // The probe reads every row of its tables: on a large mesh it waits
  // longer, so that it keeps to a hundredth of the database's time.
  int64_t took = MonotonicNanos() - started;
  next_probe_ns_.store(now + std::max(kPeriod.count(), kBudget * took));
  if (!rows || rows->Rows() != 1) return;
  std::string fp(rows->At(0).Text(0));
  if (!fingerprint_.empty() && fp != fingerprint_) generation_.fetch_add(1);
  fingerprint_ = std::move(fp);
}

void ForeignWrites::Follow(HybridStore& store) {
  std::weak_ptr<HybridStore> weak = store.weak_from_this();
  follow_ = store.OnRowChange([weak](std::string_view table, std::string_view, bool own) {
    if (own) return;
    auto s = weak.lock();
    if (!s) return;
    if (table.empty()) {
      // Listening again: anything may have changed while nobody listened.
      // A loss changes nothing yet: the probe takes over, and the views
      // keep answering through an outage.
      if (s->RowChangesHeard()) s->NotifyOtherProcessWrite();
      return;
    }
    if (table == "nodes" || std::ranges::find(kWatchedTables, table) != std::end(kWatchedTables)) {
      s->NotifyOtherProcessWrite();
    }
  });
  following_.store(true);
}

Status InstallViewTableTriggers(HybridStore& store) {
  return InstallTableChangeTriggers(store, ForeignWrites::kWatchedTables);
}

uint64_t ForeignWriteGeneration(HybridStore& store) {
  const auto& probe = store.hooks().foreign_writes;
  return probe ? probe->Generation(store) : 0;
}

std::optional<uint64_t> KeptForeignWriteGeneration(HybridStore& store) {
  const auto& probe = store.hooks().foreign_writes;
  return probe ? probe->KeptGeneration(store) : 0;
}

}  // namespace velnor::store
