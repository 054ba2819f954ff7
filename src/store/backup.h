// Backups of the store's two databases: one run folder per backup, named by
// its UTC start stamp (YYYYMMDD-HHMMSS, with "-N" added when a run of the
// same second exists), holding "postgres.dump" (pg_dump custom archive),
// "sqlite.db" (SQLite's VACUUM INTO copy) and, for a successful run,
// "backup.json". Listing, pruning, restoring and a periodic scheduler.
//
// The files hold password hashes, secrets and wrapped keys: folders are
// made 0700 and files 0600. Host programs run with an argument vector; the
// database password travels in PGPASSWORD, never on a command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/log.h"
#include "store/pg_pool.h"

namespace velnor::store {

struct BackupConfig {
  bool enabled = false;
  Duration interval;           // 0 or less: 24 hours
  std::string backup_dir;      // root of the run folders; empty: not configured
  int64_t retention_days = 0;  // 0 or less: no pruning
  std::string pg_dump_path;    // empty: "pg_dump" on PATH
  std::string pg_restore_path; // empty: "pg_restore" on PATH
};

// The result of one run or one listed folder.
struct BackupInfo {
  Time timestamp;  // start of the run, UTC
  std::string path;
  int64_t pg_size = 0;
  int64_t sql_size = 0;
  Duration duration;
  std::string status;  // "success", "failed", or "unknown" for a folder without metadata
  std::string error;
};
VELNOR_JSON(BackupInfo, F("timestamp", &BackupInfo::timestamp), F("path", &BackupInfo::path),
            F("pg_size", &BackupInfo::pg_size), F("sql_size", &BackupInfo::sql_size),
            F("duration", &BackupInfo::duration), F("status", &BackupInfo::status),
            F("error", &BackupInfo::error, kOmitEmpty))

// What backups need of the store. Every member may be empty.
struct BackupStore {
  // The PostgreSQL pool and its connection string (may hold a password).
  std::shared_ptr<PgPool> pg;
  std::string pg_url;
  // True when the side store has an open handle.
  std::function<bool()> has_sqlite;
  // Runs "VACUUM INTO ?" with path bound, holding the store lock's read
  // side, without a deadline.
  std::function<Status(const std::string& path)> vacuum_into;
  // Holds the store lock's write side and calls RestoreSQLiteFile with the
  // handle's close and reopen.
  std::function<Status(const std::string& backup_path)> restore_sqlite;
};

// Replaces the side store's file db_path with the backup at backup_path:
// close() the handle, remove stale WAL files, copy the backup in place
// (file mode 0600, atomically by rename), reopen(). The caller holds the
// store lock's write side. Failures: "backup file not found: %s" (nothing
// is closed), "failed to close SQLite connection: %w", "failed to copy
// backup file: %w" (after an attempt to reopen the old file), "failed to
// reopen SQLite: %w".
Status RestoreSQLiteFile(const std::string& backup_path, const std::string& db_path,
                         const std::function<Status()>& close, const std::function<Status()>& reopen);

// Replaces target by a copy of source, mode 0600, whole or not at all: on
// any failure target stays as it was (see AtomicFile).
Status CopyFile(const std::string& source, const std::string& target);
// True when path can be examined and is not a directory.
bool FileExists(const std::string& path);
// The record of a "backup.json" file.
Result<BackupInfo> LoadBackupMeta(const std::string& path);
// Writes "backup.json" (indented by two spaces, mode 0600), replacing any
// earlier one whole or, on failure, not at all (see AtomicFile).
Status SaveBackupMeta(const std::string& path, const BackupInfo& info);
// The run stamp of t in UTC ("20261231-235959").
std::string BackupStamp(Time t);
// The instant of a run folder's name when it is a stamp this code makes
// (optionally with "-N"), else nullopt.
std::optional<Time> ParseBackupStamp(std::string_view name);
// A connection string without its password, and the password ("" when
// none), for handing to the host programs.
Result<std::pair<std::string, std::string>> SplitPassword(std::string_view conninfo);

class Backups {
 public:
  // clock and logger (may be null) must outlive this object.
  Backups(BackupStore store, BackupConfig config, core::StructuredLogger* logger,
          const Clock* clock = &SystemClock());

  // pg_dump -Fc --no-acl --no-owner -f path <conninfo without password>.
  // "PostgreSQL is not configured"; "pg_dump failed: %w, output: %s".
  Status BackupPostgreSQL(const std::string& path);
  // Restores a dump into the store's own database: the pool is paused
  // (callers wait, connections are closed), then pg_restore --clean
  // --if-exists --single-transaction --no-acl --no-owner -d <conninfo>
  // path, then the pool resumes. A failed restore changes nothing.
  // "PostgreSQL is not configured"; "backup file not found: %s";
  // "failed to quiesce PostgreSQL: %w"; "pg_restore failed: %w, output: %s".
  Status RestorePostgreSQL(const std::string& path);
  // "SQLite is not configured"; "failed to create backup directory: %w";
  // "VACUUM INTO failed: %w".
  Status BackupSQLite(const std::string& path);
  // "SQLite is not configured"; "backup file not found: %s"; the store's
  // restore errors.
  Status RestoreSQLite(const std::string& path);

  // One run. The record is absent only when the run folder could not be
  // made ("failed to create backup directory: %w"); a failed part removes
  // the folder and returns "backup completed with errors: %s".
  Result<BackupInfo> PerformBackup(std::optional<BackupInfo>* record = nullptr);
  // The run folders in name order ("backup directory not configured"; a
  // missing root is an empty list).
  Result<std::vector<BackupInfo>> ListBackups();
  // Removes run folders (names this code makes) older than days calendar
  // days; other folders are never touched. Returns the last removal error.
  Status CleanOldBackups(int64_t days);
  // Runs scheduled backups until ctx ends (in the calling thread).
  void StartBackupScheduler(const Context& ctx);
  // StartBackupScheduler on a thread of its own; returns at once.
  void InitBackupScheduler(const Context& ctx);
  // One scheduled run with pruning and logging.
  void RunScheduledBackup();

  std::optional<BackupInfo> GetLastBackup() const;
  void SetBackupConfig(BackupConfig config);
  BackupConfig GetBackupConfig() const;

 private:
  bool HasPG() const { return store_.pg != nullptr && !store_.pg_url.empty(); }
  bool HasSQLite() const { return store_.has_sqlite && store_.has_sqlite(); }
  Result<std::string> MakeRunDir(Time start, const std::string& root);

  BackupStore store_;
  core::StructuredLogger* logger_;
  const Clock* clock_;
  mutable std::mutex mu_;
  BackupConfig config_;
  std::shared_ptr<const BackupInfo> last_;
};

}  // namespace velnor::store
