// The store's memory-mode state: the containers of every part (store
// parts' `Memory`), which hold the entities when there is no PostgreSQL.
// Guarded by the store lock (HybridStore::mu()); reach it through
// HybridStore::MemoryLocked() with the lock held, and hand out copies,
// never references into it.
#pragma once

#include "store/store_parts.h"

namespace velnor::store {

struct MemoryState : MemoryOfParts<StoreParts> {};

}  // namespace velnor::store
