/*
 * Allocates DNS names for nodes and repairs stored ones. Allocation tries numbered candidates in
 * order until one is free, checking against a set built from memory or against PostgreSQL in
 * batches. Repair first computes a plan from plain assignments, touching no store, and then
 * applies it to the database or the in-memory map, so both kinds of store follow the same rules.
 */
#include "store/parts/nodes_dns.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/snapshot.h"
#include "types/addressing.h"

namespace velnor::store {

std::pair<std::string, bool> ReserveExistingMagicDNS(UsedDNSNames& used, std::string_view stored) {
  auto [canonical, ok] = types::NormalizeStoredPeerDNSName(stored);
  if (!ok || used.contains(canonical)) return {"", false};
  used.insert(canonical);
  return {canonical, true};
}

std::string FirstFreeDNSName(std::string_view name, const std::function<bool(std::string_view)>& taken) {
  std::string base = types::NormalizeDNSLabel(name);
  // The loop has no upper bound, so taken must answer false for some candidate; a fixed set of
  // held names ensures that as long as the candidates keep differing.
  for (int64_t i = 1;; i++) {
    std::string candidate = types::BuildPeerDNSName(types::PeerDNSLabelCandidate(base, i));
    if (!taken(candidate)) return candidate;
  }
}

std::map<std::string, std::string> PlanNodeDNSRepairs(const std::vector<NodeDNSAssignment>& nodes) {
  // Pointers are sorted instead of the nodes, which leaves the caller's list in its own order;
  // they hold because that list does not change here.
  std::vector<const NodeDNSAssignment*> order;
  order.reserve(nodes.size());
  for (const auto& n : nodes) order.push_back(&n);
  std::stable_sort(order.begin(), order.end(), [](const NodeDNSAssignment* a, const NodeDNSAssignment* b) {
    if (a->registered_at != b->registered_at) return a->registered_at < b->registered_at;
    return a->id < b->id;
  });
  UsedDNSNames used;
  std::map<std::string, std::string> plan;
  for (const NodeDNSAssignment* n : order) {
    if (TrimSpace(n->id).empty()) continue;
    auto [kept, ok] = ReserveExistingMagicDNS(used, n->dns_name);
    // If a and b both store "web.velnor.mesh" and a registered first, a reserves it and b gets a
    // generated name, chosen with the names used so far in view.
    std::string next = ok ? std::move(kept) : types::UniquePeerDNSName(n->name, &used);
    // A kept name can still enter the plan: when the stored spelling differs from its canonical
    // form, the canonical one is written.
    if (next != n->dns_name) plan[n->id] = std::move(next);
  }
  return plan;
}

std::vector<NodeDNSAssignment> NodeDNSAssignmentsFromMap(const NodeMap& nodes) {
  std::vector<NodeDNSAssignment> out;
  out.reserve(nodes.size());
  for (const auto& [key, node] : nodes) {
    std::string_view id = TrimSpace(key);
    if (id.empty()) id = TrimSpace(node->id);
    out.push_back({std::string(id), node->name, node->dns_name, node->registered_at});
  }
  return out;
}

std::string NodeDNSRepairStagingName(int64_t seed, int64_t ordinal) {
  return fmt::format("repair-{}-{}.{}", seed, ordinal, types::kMeshDNSDomain);
}

std::string AllocateUniqueDNSNameMemoryLocked(HybridStore& store, std::string_view name, std::string_view exclude_id) {
  const NodeMap& nodes = store.MemoryLocked().nodes;
  UsedDNSNames used;
  for (const auto& [id, node] : nodes) {
    if (!exclude_id.empty() && id == exclude_id) continue;
    if (!ReserveExistingMagicDNS(used, node->dns_name).second) used.insert(types::BuildPeerDNSName(
        types::NormalizeDNSLabel(node->name)));
  }
  // The chosen name is recorded nowhere here. The caller must store it on a node before giving up
  // the lock, or the next call may return the same name.
  return FirstFreeDNSName(name, [&](std::string_view c) { return used.contains(c); });
}

Result<std::string> AllocateUniqueDNSNamePG(const Context& ctx, PgQuerier& tx, std::string_view name,
                                            std::string_view exclude_id) {
  std::string base = types::NormalizeDNSLabel(name);
  constexpr int64_t kBatch = 16;
  // The first query covers candidates 1 to 16, the next 17 to 32, and so on, so a name with few
  // clashes costs a single query.
  for (int64_t first = 1;; first += kBatch) {
    std::vector<std::string> candidates;
    candidates.reserve(kBatch);
    for (int64_t i = first; i < first + kBatch; i++) {
      candidates.push_back(types::BuildPeerDNSName(types::PeerDNSLabelCandidate(base, i)));
    }
    VELNOR_ASSIGN_OR_RETURN(PgResult rows, tx.Exec(ctx, "SELECT dns_name FROM nodes WHERE dns_name = ANY($1) AND id <> $2",
                                                   {candidates, std::string(exclude_id)}));
    UsedDNSNames held;
    for (auto row : rows) held.emplace(row.Text(0));
    // Checked in candidate order, so the lowest free number wins: with the first two candidates
    // held, the third is returned.
    for (auto& c : candidates) {
      if (!held.contains(c)) return std::move(c);
    }
  }
}

namespace {

Status RepairPostgres(HybridStore& store) {
  auto c = HybridStore::DBContext();
  // Every return goes through here so that the context is cancelled. The argument is evaluated
  // first, which means the final commit has completed before the cancel.
  auto finish = [&](Status st) {
    c.cancel();
    return st;
  };
  auto tx = store.DB()->Begin(c.ctx);
  if (!tx) return finish(Fail(tx.error()));
  auto rows = tx->Exec(c.ctx, "SELECT id, name, registered_at, dns_name FROM nodes ORDER BY registered_at ASC, id ASC");
  if (!rows) return finish(Fail(rows.error()));
  std::vector<NodeDNSAssignment> nodes;
  nodes.reserve(static_cast<size_t>(rows->Rows()));
  for (auto row : *rows) {
    NodeDNSAssignment a;
    if (auto st = row.ScanAll(&a.id, &a.name, &a.registered_at, &a.dns_name); !st) return finish(st);
    nodes.push_back(std::move(a));
  }
  std::map<std::string, std::string> plan = PlanNodeDNSRepairs(nodes);
  // One seed serves the whole run, and the growing ordinal keeps the staging names within it
  // distinct.
  const int64_t seed = store.clock().Now().UnixNano();
  int64_t ordinal = 0;
  std::vector<std::pair<std::string, std::string>> finals;
  for (const auto& n : nodes) {
    auto it = plan.find(n.id);
    if (it == plan.end() || it->second.empty() || it->second == n.dns_name) continue;
    // A final name may still be held by a node that is itself waiting for a new one; writing it
    // directly would break the unique index. Moving every affected node to a staging name first
    // frees all the contested names.
    auto st = tx->Exec(c.ctx, "UPDATE nodes SET dns_name = $1 WHERE id = $2",
                       {NodeDNSRepairStagingName(seed, ++ordinal), n.id});
    if (!st) return finish(Fail(st.error()));
    finals.emplace_back(n.id, it->second);
  }
  // Starts only once every affected node has left its old name.
  for (const auto& [id, dns] : finals) {
    auto st = tx->Exec(c.ctx, "UPDATE nodes SET dns_name = $1 WHERE id = $2", {dns, id});
    if (!st) return finish(Fail(st.error()));
  }
  return finish(tx->Commit(c.ctx));
}

Status RepairMemory(HybridStore& store) {
  StoreWriteLock lock(store.mu());
  NodeMap& nodes = store.MemoryLocked().nodes;
  std::map<std::string, std::string> plan = PlanNodeDNSRepairs(NodeDNSAssignmentsFromMap(nodes));
  // With nothing to repair, no snapshot is saved and no change is signalled.
  if (plan.empty()) return Ok();
  for (const auto& [id, dns] : plan) {
    auto it = nodes.find(id);
    if (it == nodes.end()) continue;
    types::Node changed = *it->second;
    changed.dns_name = dns;
    it->second = SharedNode(std::move(changed));
  }
  auto c = HybridStore::DBContext();
  // Saved under the same lock as the edits, so no other writer can come between them and the
  // snapshot.
  Status saved = SaveSnapshotLocked(store, c.ctx);
  c.cancel();
  if (!saved) return saved;
  store.NotifyLocked();
  return Ok();
}

}  // namespace

Status RepairNodeDNSNames(HybridStore& store) {
  return store.HasPostgreSQL() ? RepairPostgres(store) : RepairMemory(store);
}

}  // namespace velnor::store
