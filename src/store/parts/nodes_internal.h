// Helpers the node operations share; not for other areas.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/hybrid_store_lock.h"
#include "types/node.h"

namespace velnor::store {

class HybridStore;

// A stored node as reads hand it out: mesh IPv6 derived when blank, kind
// normalised.
types::Node AdjustedNode(const types::Node& stored);

// The node's endpoint rows, sorted; a failed query gives none (the node is
// then shown without endpoints), a row that cannot be read is skipped and
// logged.
std::vector<std::string> LoadNodeEndpointsPG(HybridStore& store, const Context& ctx, std::string_view id);
// Every node's endpoint rows, each list sorted; a failed query gives none.
std::unordered_map<std::string, std::vector<std::string>> LoadAllNodeEndpointsPG(HybridStore& store,
                                                                                 const Context& ctx);

// The nodes with ids among ids as ListNodes reads them (PostgreSQL only),
// in no order; ids without a row are left out.
Result<std::vector<types::Node>> ListNodesByIDPG(HybridStore& store, const Context& ctx,
                                                 const std::vector<std::string>& ids);

// Every node as ListNodes reads it (PostgreSQL only), handed to fn in
// batches of up to batch nodes in id order, so that a reader of all of
// them holds one batch of records at a time. The batches share one
// read-only transaction.
Status ForEachNodeBatchPG(HybridStore& store, const Context& ctx, int batch,
                          const std::function<void(std::vector<types::Node>&)>& fn);

// The nodes whose rows heartbeats recorded since the last take (PostgreSQL
// only): the persistence loop's kept copy reads those again, not all.
void NoteRecordedNode(HybridStore& store, std::string_view id);
std::vector<std::string> TakeRecordedNodes(HybridStore& store);

// The highest mesh address sequence among the memory nodes (0 with none).
// The caller holds the store lock.
int64_t HighestMeshSequenceLocked(HybridStore& store) REQUIRES_SHARED(StoreMu(store));

// The allocation index (nodes_part.h), under the write side of the store
// lock. Current: in step with the map. Keep: after a change under the same
// hold that left names and addresses as they were (or whose effect the
// caller applied to the index), in step again; call it only when the index
// was current before the change. Locked: the index, built again from the
// map when it is not current.
bool AllocationIndexCurrentLocked(HybridStore& store) REQUIRES(StoreMu(store));
void KeepAllocationIndexLocked(HybridStore& store) REQUIRES(StoreMu(store));
NodeAllocationIndex& AllocationIndexLocked(HybridStore& store) REQUIRES(StoreMu(store));

// Exit-node eligibility: a "peer" (normalised kind) with OS exactly
// "linux" and environment exactly "server".
inline bool EligibleExitNode(std::string_view normalized_kind, std::string_view os, std::string_view env) {
  return normalized_kind == "peer" && os == "linux" && env == "server";
}

}  // namespace velnor::store
