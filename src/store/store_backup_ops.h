// The store's side of backups: what the Backups object needs of the store.
#pragma once

#include <memory>

#include "store/backup.h"

namespace velnor::store {

class HybridStore;

// The PostgreSQL pool and URL, and the side store's copy (VACUUM INTO under
// the read side of the store lock) and in-place restore (under the write
// side, reconnecting with the connection settings afterwards). Holds the
// store weakly: once the store is gone every member answers "not
// configured" or fails.
BackupStore MakeBackupStore(const std::shared_ptr<HybridStore>& store);

}  // namespace velnor::store
