// Small helpers shared by the parts' snapshot code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace velnor::store {

class HybridStore;

// Puts every record that list returns into out under its id; an empty list
// function contributes nothing.
template <typename M, typename F>
void FillByID(HybridStore& store, const F& list, M& out) {
  if (!list) return;
  for (auto& item : list(store)) {
    std::string id = item.id;
    out.insert_or_assign(std::move(id), std::move(item));
  }
}

// Puts the records of rows, a read's result, into out under their ids. A
// failed read is logged and marks member unreadable in snap, so that the
// save or export fails rather than keep the member empty. (Templates over
// the store and snapshot types, which this header only declares.)
template <typename Store, typename Snapshot, typename R, typename M>
void FillReadByID(Store& store, Snapshot& snap, R rows, M& out, std::string_view member) {
  if (!rows) {
    store.logger().Warn("snapshot_copy_failed", {{"member", member}, {"error", rows.error()}});
    snap.unreadable.emplace_back(member);
    return;
  }
  for (auto& item : *rows) {
    std::string id = item.id;
    out.insert_or_assign(std::move(id), std::move(item));
  }
}

}  // namespace velnor::store

namespace velnor::store {

// Runs one DELETE whose $1 is cutoff as side-store time text, under the
// write side of the store lock; returns the rows deleted.
Result<int64_t> DeleteSideStoreRowsBefore(HybridStore& store, std::string_view sql, Time cutoff);

}  // namespace velnor::store
