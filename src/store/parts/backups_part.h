// Backups' part of the store: what the Backups object needs of the store.
// Backups keep no data in the store and add no schema.
#pragma once

#include <memory>
#include <string>

#include "store/backup.h"
#include "store/store_part.h"

namespace velnor::store {


// The PostgreSQL pool and URL, and the side store's copy (VACUUM INTO under
// the read side of the store lock) and in-place restore
// (RestoreSideStoreInPlace). Holds the
// store weakly: once the store is gone every member answers "not
// configured" or fails.
BackupStore MakeBackupStore(const std::shared_ptr<HybridStore>& store);

// Restores the side store from the file at backup_path while the store runs
// and restarts the store on it in place: the backup's snapshot is checked
// first (an unusable one refuses the restore with "backup holds an unusable
// snapshot: ..." and changes nothing), then, under the write side of the
// store lock, the file is replaced, the connection made again, the schema
// upgraded, every part's side-store caches dropped and the memory state
// replaced by the backup's document; a change signal follows. Takes the
// store lock itself.
Status RestoreSideStoreInPlace(HybridStore& store, const std::string& backup_path);

class BackupsPart : public StorePart {
 public:
  std::string_view name() const override { return "backups"; }
};

}  // namespace velnor::store
