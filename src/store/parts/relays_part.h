// Relays' part of the store: the queued relay commands and pending relay
// deletions (kept in memory in both modes as the queue's fallback), the
// relay tables and the relay runtime tables' start-up step.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/store_part.h"
#include "types/relay.h"

namespace velnor::store {

struct RelaysMemory {
  // Queued relay commands per relay id, and relays whose deletion is
  // pending.
  std::map<std::string, std::vector<types::RelayCommand>, std::less<>> relay_commands;
  std::set<std::string, std::less<>> pending_relay_deletes;
};

class RelaysPart : public StorePart {
 public:
  using Memory = RelaysMemory;
  std::string_view name() const override { return "relays"; }
  std::span<const SchemaSection> PostgresSchema() const override;
  std::span<const SchemaSection> PostgresIndexes() const override;
  std::span<const PostgresStartStep> PostgresStartSteps() const override;
};

}  // namespace velnor::store
