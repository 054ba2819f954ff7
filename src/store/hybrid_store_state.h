// The store's memory-mode state: the containers that hold the entities
// when there is no PostgreSQL. Guarded by the store lock (HybridStore::mu());
// reach it through HybridStore::MemoryLocked() with the lock held, and hand
// out copies, never references into it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/store_node_ops.h"
#include "store/store_waf_ops.h"
#include "types/relay.h"
#include "types/users.h"

namespace velnor::store {

struct MemoryState {
  // Nodes are immutable behind their pointers: change a node by storing a
  // changed copy (nodes[id] = std::move(changed)).
  NodeMap nodes;
  std::map<std::string, types::SetupKey> setup_keys;
  std::map<std::string, types::APIToken> api_tokens;
  std::map<std::string, WAFRule> waf_rules;
  std::vector<WAFBlock> waf_blocks;
  std::vector<WAFAuditEvent> waf_audit_events;
  // Queued relay commands per relay id, and relays whose deletion is
  // pending; kept in both modes as the fallback of the relay queue.
  std::map<std::string, std::vector<types::RelayCommand>> relay_commands;
  std::set<std::string> pending_relay_deletes;

  MemoryState() { waf_blocks.reserve(32); }
};

}  // namespace velnor::store
