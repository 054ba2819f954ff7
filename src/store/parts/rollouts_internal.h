// Helpers the rollout operations share; not for other areas.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/rollouts_ops.h"

namespace velnor::store::rollouts_internal {

// A database failure of an operation: "<prefix>: <driver text>", marked
// ErrRolloutStoreFailure.
Error DBFailure(std::string_view prefix, const Error& cause);

// The audit entry of an operation, only while the side store is open; a
// failure is ignored.
void Audit(HybridStore& store, std::string_view action, const AuditSource& who, std::string_view target,
           std::string_view target_type, std::string_view details);

// Now in UTC from the store's clock.
Time Now(HybridStore& store);

// The rollout columns as GetRollout selects them, joined with the group's
// name; scanned by ScanRollout.
extern const std::string_view kRolloutSelect;
Result<types::Rollout> ScanRollout(RowSource& row);

// Stores an edited copy of the rollout at it (memory mode, under the write
// side) and returns the copy; readers holding the old record keep it.
template <typename Edit>
const types::Rollout& EditRolloutLocked(RolloutMap::iterator it, Edit&& edit) {
  auto copy = std::make_shared<types::Rollout>(*it->second);
  edit(*copy);
  it->second = std::move(copy);
  return *it->second;
}

// A rollout state change as the fan-out carries it.
types::UpdateEvent RolloutStateEvent(const types::Rollout& r, std::string_view from, std::string_view to, Time at);

// Memory nodes changed by these operations (rollout and auto-update fields
// only): raises the change signal, so the snapshot saves them, and keeps
// the enrolment's allocation index in step when it was before. Construct
// before the first change, call Done after the last, under the write side.
// Done names the store again so that the lock analysis sees the caller's
// lock; it must be the store the edit was made with.
class MemoryNodeEdit {
 public:
  explicit MemoryNodeEdit(HybridStore& store) REQUIRES(StoreMu(store));
  void Done(HybridStore& store) REQUIRES(StoreMu(store));
  bool changed = false;

 private:
  HybridStore& store_;
  bool index_current_;
};

// The group's members in byte order; none for an unknown group. Memory
// mode, under the store lock.
std::vector<std::string> MemoryGroupPeersLocked(HybridStore& store, std::string_view group_id)
    REQUIRES_SHARED(StoreMu(store));

}  // namespace velnor::store::rollouts_internal
