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

}  // namespace velnor::store

namespace velnor::store {

// Runs one DELETE whose $1 is cutoff as side-store time text, under the
// write side of the store lock; returns the rows deleted.
Result<int64_t> DeleteSideStoreRowsBefore(HybridStore& store, std::string_view sql, Time cutoff);

}  // namespace velnor::store
