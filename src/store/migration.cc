/*
 * Copies the side store's CA row, settings and snapshots out to a JSON bundle and back in, and
 * keeps the data-migration status as rows of the config table. Export produces the section shapes
 * that import accepts, so a bundle from one store can be handed straight to another. Since the
 * status lives in config, it travels with the bundle like any other setting. Each function first
 * obtains the SQLite handle, then takes the store lock, on the read side for export and status and
 * on the write side for import and recording, and cancels its database context when done.
 */
#include "store/migration.h"

#include <mutex>
#include <shared_mutex>

#include "store/hybrid_store.h"
#include "store/parts/nodes_part.h"
#include "store/snapshot.h"

namespace velnor::store {

namespace {

// A section that is an object whose every value is a text.
const boost::json::object* TextMap(const SQLiteDataBundle& bundle, std::string_view key) {
  auto it = bundle.find(key);
  if (it == bundle.end() || !it->value().is_object()) return nullptr;
  // One value of another type disqualifies the whole section: {"a": "1", "b": 2} gives null, so
  // "a" is not imported either. An empty object passes.
  for (const auto& kv : it->value().get_object()) {
    if (!kv.value().is_string()) return nullptr;
  }
  return &it->value().get_object();
}

// A missing key and a value that is not text both read as "".
std::string TextOf(const boost::json::object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are accepted as long as
// the value fits int64_t. A missing key, a larger number, a text or a floating-point value such as
// 3.0 gives 0.
int64_t IntOf(const boost::json::object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64() && it->value().get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(it->value().get_uint64());
  }
  return 0;
}

}  // namespace

Result<SQLiteDataBundle> ExportSQLiteData(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  // Nodes enrolled since the last save are in rows of their own; the
  // bundle carries the document, so it is stored with them first.
  if (HasEnrolledNodeRows(store)) VELNOR_RETURN_IF_ERROR(SaveSnapshot(store));
  // Taken after the save above and held to the end, so a writer that needs the write side, such as
  // ImportSQLiteData, cannot change one table between the queries.
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  SQLiteDataBundle bundle;

  // A missing CA row and a failed query end the same way, with no section. Certificate and key go
  // in only together, so the bundle does not carry half a pair.
  if (auto row = db->QueryRow(ctx, "SELECT cert, key FROM mesh_ca WHERE id = 1")) {
    auto cert = row->Text(0);
    auto key = row->Text(1);
    if (cert && key) bundle["mesh_ca"] = boost::json::object{{"cert", *cert}, {"key", *key}};
  }
  // An empty table still gives an empty "config" object; the section is absent only when the query
  // itself fails.
  if (auto rows = db->Query(ctx, "SELECT key, value FROM config")) {
    boost::json::object config;
    for (const auto& row : *rows) {
      auto k = row.Text(0);
      auto v = row.Text(1);
      if (k && v) config[*k] = *v;
    }
    bundle["config"] = std::move(config);
  }
  // Rows with id 0 or below are left out of the bundle.
  if (auto rows = db->Query(ctx, "SELECT id, data, version, created_at FROM snapshots WHERE id > 0")) {
    boost::json::array snaps;
    for (const auto& row : *rows) {
      auto id = row.Int(0);
      auto data = row.Text(1);
      auto version = row.Int(2);
      auto created = row.Text(3);
      // One unreadable column drops the whole row, so each exported snapshot has all four fields.
      if (!id || !data || !version || !created) continue;
      snaps.push_back(boost::json::object{{"id", *id}, {"data", *data}, {"version", *version}, {"created_at", *created}});
    }
    bundle["snapshots"] = std::move(snaps);
  }
  cancel();
  return bundle;
}

// Every section goes through the one transaction, and each upsert is keyed on the row's own key.
// Importing the same bundle again therefore overwrites rows instead of adding more, and rows of
// the target that the bundle does not name stay as they are.
Status ImportSQLiteData(HybridStore& store, const SQLiteDataBundle& bundle) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto tx = db->Begin(ctx);
  if (!tx) {
    cancel();
    return Fail(Wrap(tx.error(), "failed to begin transaction"));
  }
  // The single way out once the transaction is open: it rolls back while the context is still
  // live, then cancels it, and returns the first error rather than one from the rollback.
  auto fail = [&](Error err) -> Status {
    tx->Rollback().IgnoreError("the migration error is what the caller needs");
    cancel();
    return Fail(std::move(err));
  };

  if (const auto* ca = TextMap(bundle, "mesh_ca")) {
    auto r = tx->Exec(ctx,
                      "INSERT INTO mesh_ca (id, cert, key, created_at, updated_at) "
                      "VALUES (1, $1, $2, datetime('now'), datetime('now')) "
                      "ON CONFLICT(id) DO UPDATE SET cert = excluded.cert, key = excluded.key, "
                      "updated_at = datetime('now')",
                      {TextOf(*ca, "cert"), TextOf(*ca, "key")});
    if (!r) return fail(Wrap(r.error(), "failed to import MeshCA"));
  }
  // TextMap has already checked that each value is text, which is what makes the get_string call
  // below valid.
  if (const auto* config = TextMap(bundle, "config")) {
    for (const auto& kv : *config) {
      std::string key(kv.key());
      auto r = tx->Exec(ctx,
                        "INSERT INTO config (key, value, updated_at) VALUES ($1, $2, datetime('now')) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
                        {key, std::string(kv.value().get_string())});
      if (!r) return fail(Wrap(r.error(), fmt::format("failed to import config key {}", key)));
    }
  }
  if (auto it = bundle.find("snapshots"); it != bundle.end() && it->value().is_array()) {
    const auto& list = it->value().get_array();
    // The list is checked in full before the first write, so it is taken whole or not at all: one
    // element that is not an object, as in [{...}, 3], skips every snapshot while the other
    // sections are still imported.
    bool all_maps = true;
    for (const auto& v : list) all_maps = all_maps && v.is_object();
    if (all_maps) {
      for (const auto& v : list) {
        const auto& m = v.get_object();
        int64_t id = IntOf(m, "id");
        auto r = tx->Exec(ctx,
                          "INSERT INTO snapshots (id, data, version, created_at) VALUES ($1, $2, $3, $4) "
                          "ON CONFLICT(id) DO UPDATE SET data = excluded.data, version = excluded.version",
                          {id, TextOf(m, "data"), IntOf(m, "version"), TextOf(m, "created_at")});
        if (!r) return fail(Wrap(r.error(), fmt::format("failed to import snapshot {}", id)));
      }
    }
  }
  // The commit must come before cancel, because the transaction was begun with this context.
  Status committed = tx->Commit();
  cancel();
  // Counts the commit attempt whether or not it succeeded; an import that ended through fail does
  // not get here.
  store.sqlite_write_ops().fetch_add(1);
  if (!committed) return Fail(Wrap(committed.error(), "failed to commit import transaction"));
  store.logger().Info("sqlite_data_imported");
  return Ok();
}

// Reads all five settings with one statement, so they come from the same state of the table. A
// setting that does not exist is a NULL column, not a missing row, and leaves its field empty.
Result<MigrationStatus> GetMigrationStatus(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto row = db->QueryRow(ctx,
                          "SELECT EXISTS(SELECT 1 FROM config WHERE key = 'migration_completed'), "
                          "(SELECT value FROM config WHERE key = 'migration_errors'), "
                          "(SELECT value FROM config WHERE key = 'migration_tables'), "
                          "(SELECT value FROM config WHERE key = 'migration_start_time'), "
                          "(SELECT value FROM config WHERE key = 'migration_end_time')");
  cancel();
  MigrationStatus status;
  if (!row) {
    if (row.error().Is(ErrNoRows)) return status;
    return Fail(Wrap(row.error(), "failed to get migration status"));
  }
  auto completed = row->Int(0);
  if (!completed) return Fail(Wrap(completed.error(), "failed to get migration status"));
  // EXISTS gives 1 or 0, so it is the presence of the "migration_completed" row that counts, not
  // the text stored in it.
  status.completed = *completed != 0;
  // The stored text becomes a single list element as it stands; it is not split, so each of these
  // lists holds at most one entry.
  if (auto v = row->NullableText(1)) status.errors.push_back(*v);
  if (auto v = row->NullableText(2)) status.migrated_tables.push_back(*v);
  status.start_time = row->NullableText(3).value_or("");
  status.end_time = row->NullableText(4).value_or("");
  return status;
}

// Can be repeated: the upserts replace the values, so a later call keeps "true" and moves the end
// time forward. The log line is written only after both statements have succeeded.
Status RecordMigrationCompleted(HybridStore& store) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  static constexpr std::string_view kStatements[] = {
      "INSERT INTO config (key, value, updated_at) VALUES ('migration_completed', 'true', datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      "INSERT INTO config (key, value, updated_at) VALUES ('migration_end_time', datetime('now'), datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
  };
  for (auto sql : kStatements) {
    auto r = db->Exec(ctx, sql);
    if (!r) {
      cancel();
      return Fail(Wrap(r.error(), "failed to record migration"));
    }
  }
  cancel();
  store.logger().Info("migration_completed_recorded");
  return Ok();
}

}  // namespace velnor::store
