#include "store/parts/backups_part.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/parts/config_part.h"
#include "store/snapshot.h"
#include "store/sqlite_schema.h"
#include "store/store_parts.h"

namespace velnor::store {
namespace {

// The snapshot document of a side-store file, checked as the start-up
// restore checks it; nullopt when the file holds none.
Result<std::optional<StoreSnapshot>> ReadFileSnapshot(HybridStore& store, const std::string& path) {
  SQLiteDB file(path);
  auto [ctx, cancel] = HybridStore::DBContext();
  auto row = file.QueryRow(ctx, "SELECT data FROM snapshots WHERE id = 1");
  cancel();
  if (!row) {
    file.Close().IgnoreError("only read from");
    if (row.error().Is(ErrNoRows) || ErrorContainsAny(row.error(), {"no such table"})) {
      return std::optional<StoreSnapshot>();
    }
    return Fail(Wrap(row.error(), "read the backup's snapshot"));
  }
  // With the nodes the backup's enrolment rows hold beyond its document.
  auto snap = DecodeStoredSnapshot(store, row->NullableText(0).value_or(""), &file);
  file.Close().IgnoreError("only read from");
  if (!snap) return Fail(snap.error());
  return std::optional<StoreSnapshot>(std::move(*snap));
}

}  // namespace

Status RestoreSideStoreInPlace(HybridStore& store, const std::string& backup_path) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  // Checked before anything changes: a backup whose document this binary
  // cannot use is refused and the live file stays.
  auto doc = ReadFileSnapshot(store, backup_path);
  if (!doc) return Fail(Wrap(doc.error(), "backup holds an unusable snapshot"));
  {
    // Audit commits take no store lock: held off apart.
    AuditCommitsHeld audit(store);
    StoreWriteLock lock(store.mu());
    VELNOR_RETURN_IF_ERROR(RestoreSQLiteFile(
        backup_path, store.sqlite_path(), [db] { return db->Disconnect(); },
        [&store] {
          // Called by RestoreSQLiteFile while this thread holds the lock.
          store.mu().AssertHeld();
          return store.ReconnectSQLiteLocked();
        }));
    // The store restarts in place on the restored file: its schema
    // upgraded, caches of the old file dropped, the memory state replaced by
    // the restored document (empty when it holds none).
    auto [ctx, cancel] = HybridStore::DBContext();
    Status schema = BuildSQLiteSchemaLocked(ctx, *db);
    cancel();
    VELNOR_RETURN_IF_ERROR(schema);
    for (const StorePart* part : RegisteredStoreParts()) part->SideStoreReplacedLocked(store);
    store.MemoryLocked() = MemoryState{};
    if (*doc) LoadSnapshotLocked(store, **doc);
    // The row now matches the memory state: a save built before the
    // restore must not land after it.
    auto& book = store.snapshot_book();
    {
      MutexLock write(book.write_mu);
      book.written_build = book.next_build.fetch_add(1) + 1;
    }
    store.NotifyLocked();
  }
  // As at start-up: containers the document left empty get their initial
  // content (the baseline WAF rules).
  if (!store.HasPostgreSQL()) {
    for (const StorePart* part : RegisteredStoreParts()) part->PrepareMemory(store);
  }
  store.logger().Info("sqlite_restored_in_place", {{"path", backup_path}, {"snapshot", doc->has_value()}});
  return Ok();
}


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
    StoreReadLock lock(s->mu());
    VELNOR_RETURN_IF_ERROR(db->Exec(Context::Background(), "VACUUM INTO ?", {path}));
    return Ok();
  };
  b.restore_sqlite = [weak](const std::string& backup_path) -> Status {
    auto s = weak.lock();
    if (!s) return Fail(ErrStoreClosed);
    return RestoreSideStoreInPlace(*s, backup_path);
  };
  return b;
}

}  // namespace velnor::store
