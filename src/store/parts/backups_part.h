// Backups' part of the store: what the Backups object needs of the store.
// Backups keep no data in the store and add no schema.
#pragma once

#include <memory>

#include "store/backup.h"
#include "store/store_part.h"

namespace velnor::store {


// The PostgreSQL pool and URL, and the side store's copy (VACUUM INTO under
// the read side of the store lock) and in-place restore (under the write
// side, reconnecting with the connection settings afterwards). Holds the
// store weakly: once the store is gone every member answers "not
// configured" or fails.
BackupStore MakeBackupStore(const std::shared_ptr<HybridStore>& store);

class BackupsPart : public StorePart {
 public:
  std::string_view name() const override { return "backups"; }
};

}  // namespace velnor::store
