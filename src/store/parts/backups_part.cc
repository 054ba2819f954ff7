#include "store/parts/backups_part.h"

#include <mutex>
#include <shared_mutex>

#include "store/hybrid_store.h"

namespace velnor::store {

BackupStore MakeBackupStore(const std::shared_ptr<HybridStore>& store) {
  std::weak_ptr<HybridStore> weak = store;
  BackupStore b;
  b.pg = store->DB();
  b.pg_url = store->HasPostgreSQL() ? store->pg_url() : "";
  b.has_sqlite = [weak] {
    auto s = weak.lock();
    return s && s->HasSQLite() && !s->closed();
  };
  b.vacuum_into = [weak](const std::string& path) -> Status {
    auto s = weak.lock();
    if (!s) return Fail(ErrStoreClosed);
    VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, s->RequireSQLite());
    std::shared_lock lock(s->mu());
    VELNOR_RETURN_IF_ERROR(db->Exec(Context::Background(), "VACUUM INTO ?", {path}));
    return Ok();
  };
  b.restore_sqlite = [weak](const std::string& backup_path) -> Status {
    auto s = weak.lock();
    if (!s) return Fail(ErrStoreClosed);
    VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, s->RequireSQLite());
    std::unique_lock lock(s->mu());
    return RestoreSQLiteFile(
        backup_path, s->sqlite_path(), [db] { return db->Disconnect(); },
        [&s] { return s->ReconnectSQLiteLocked(); });
  };
  return b;
}

}  // namespace velnor::store
