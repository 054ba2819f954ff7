/*
 * Backs up and restores a PostgreSQL and a SQLite store, and runs backups on a timer.
 * PerformBackup makes a folder named by UTC time, writes each configured database into it and adds
 * backup.json; if either dump fails, the whole folder is removed. ListBackups and CleanOldBackups
 * work from those folders alone, so the name format ties them to MakeRunDir. The scheduler loop
 * runs a backup and then, only on success, the cleanup. The configuration and the last result are
 * shared between threads under mu_, and methods work on a copy of the configuration.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "store/backup_process.h"

namespace velnor::store {

namespace fs = std::filesystem;

// The "backup.json" form.
struct BackupMeta {
  // UTC in RFC 3339 form with fractional seconds, finer than the folder name, which stops at whole
  // seconds.
  std::string timestamp;
  int64_t pg_size = 0;
  int64_t sql_size = 0;
  // Text form of the duration, read back with ParseDuration.
  std::string duration;
  std::string status;
  std::string error;
};
// The quoted names are the keys on disk. LoadBackupMeta reads them back, so renaming one cuts off
// the value in existing backups.
VELNOR_JSON(BackupMeta, F("timestamp", &BackupMeta::timestamp), F("pg_size", &BackupMeta::pg_size),
            F("sql_size", &BackupMeta::sql_size), F("duration", &BackupMeta::duration),
            F("status", &BackupMeta::status), F("error", &BackupMeta::error, kOmitEmpty))

namespace {

// Dumps hold the full contents of the databases, so folders and files are for the owner only.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Call it directly after the failing system call, since any later call may overwrite errno.
Error Errno(std::string_view what) { return Errorf("{}: {}", what, strerror(errno)); }

// Creates dir and its missing ancestors with mode 0700.
Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  // Parents come first. The comparison with the parent ends the recursion at the root, whose
  // parent path is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) VELNOR_RETURN_IF_ERROR(MakeDirs(dir.parent_path()));
  // EEXIST is not a failure: another process may have made the directory meanwhile, and for "a/b/"
  // the recursion has already made "a/b".
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return Fail(Errno("mkdir " + dir.string()));
  return Ok();
}

// Gives 0 when the size can't be read, so a missing file and an empty one look the same to
// callers.
int64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// A private, empty file at path (kept when it already exists).
Status TouchPrivate(const std::string& path, bool truncate) {
  // The mode given to open applies only to a new file and is narrowed by the umask; the fchmod
  // that follows also sets it on a file that was already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), kFileMode);
  if (fd < 0) return Fail(Errno("open " + path));
  ::fchmod(fd, kFileMode);
  ::close(fd);
  return Ok();
}

// Two-space indentation of compact JSON, as encoders print it indented.
std::string Indent(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); i++) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        // An empty object or array stays on one line and leaves the depth alone.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(c);
          out.push_back(compact[++i]);
        } else {
          out.push_back(c);
          depth++;
          newline();
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        depth--;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Quotes a value for a libpq key=value string, where a quote or backslash inside needs a
// backslash: it's becomes 'it\'s'. Quoting each value also keeps blanks and empty values intact.
std::string QuoteConninfoValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// An error in r means there is no result, hence no output to show. Otherwise a negative exit
// status is reported as a kill, and status 1 reads "pg_dump failed: exit status 1, output: ...".
Error ProgramFailure(std::string_view program, const Result<ProgramResult>& r) {
  if (!r) return WrapWith(r.error(), fmt::format("{} failed: {}, output: ", program, r.error().message()));
  Error cause(r->exit_status >= 0 ? fmt::format("exit status {}", r->exit_status) : std::string("signal: killed"));
  return WrapWith(cause, fmt::format("{} failed: {}, output: {}", program, cause.message(), r->output));
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string BackupStamp(Time t) {
  Time u = t.UTC();
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", u.Year(), static_cast<int>(u.GetMonth()), u.Day(),
                     u.Hour(), u.Minute(), u.Second());
}

// Accepts a stamp alone or with the numeric suffix that MakeRunDir adds: 20260131-235959 and
// 20260131-235959-2 give the same time, while a bare trailing dash or other text gives nullopt.
std::optional<Time> ParseBackupStamp(std::string_view name) {
  if (name.size() < 15 || name[8] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t to) {
    // An empty range counts as no digits, which is what refuses a name ending in the dash.
    if (from >= to) return false;
    for (size_t i = from; i < to; i++) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 8) || !digits(9, 15)) return std::nullopt;
  if (name.size() > 15 && (name[15] != '-' || !digits(16, name.size()))) return std::nullopt;
  // std::stoi throws on text that is not a number, so this runs only after the digit checks above.
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(name.substr(at, n))); };
  Time t = Time::Date(num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2));
  // Reject texts that only normalise into a date ("20261340-...").
  if (BackupStamp(t) != name.substr(0, 15)) return std::nullopt;
  return t;
}

// True for whatever exists and is not a directory; stat follows symbolic links.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Streams the source through a 64 KiB buffer. Commit is reached only after the whole source was
// read and written; a read or write error returns before it.
Status CopyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errno("open " + source));
  auto out = AtomicFile::Create(target, kFileMode);
  if (!out) {
    ::close(in);
    return Fail(out.error());
  }
  char buf[1 << 16];
  Status st = Ok();
  while (st) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is retried, not treated as an
    // error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = Fail(Errno("read " + source));
    if (n <= 0) break;
    st = out->Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(in);
  if (!st) return st;
  return out->Commit();
}

// The folder path is not stored. ListBackups fills it in from where the folder lies, so a moved
// backup still lists correctly.
Status SaveBackupMeta(const std::string& path, const BackupInfo& info) {
  BackupMeta m{info.timestamp.UTC().FormatRFC3339Nano(), info.pg_size, info.sql_size, info.duration.String(),
               info.status, info.error};
  auto text = json::Encode(m);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal backup metadata"));
  return WriteFileAtomic(path, Indent(*text), kFileMode);
}

Result<BackupInfo> LoadBackupMeta(const std::string& path) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errno("open " + path));
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  BackupMeta m;
  if (auto st = json::Decode(text, m); !st) return Fail(Wrap(st.error(), "failed to unmarshal backup metadata"));
  BackupInfo info;
  // A timestamp or duration that does not parse leaves the default value and does not fail the
  // load; only unreadable JSON or a file that can't be opened does.
  if (auto t = ParseRFC3339(m.timestamp)) info.timestamp = t->UTC();
  info.pg_size = m.pg_size;
  info.sql_size = m.sql_size;
  if (auto d = ParseDuration(m.duration)) info.duration = *d;
  info.status = m.status;
  info.error = m.error;
  return info;
}

// Returns the connection string without its password, and the password apart, so that callers can
// pass it in the environment and keep it off the command line, where other users may see it in
// process listings. host=db password=p1 gives host='db' and p1.
Result<std::pair<std::string, std::string>> SplitPassword(std::string_view conninfo) {
  std::string text(conninfo);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    // libpq may leave the message null, for instance when memory runs out, so a fixed text stands
    // in.
    std::string m = err ? std::string(TrimSpace(err)) : "invalid connection string";
    if (err) PQfreemem(err);
    return Fail(Errorf("invalid connection string: {}", m));
  }
  std::string out, password;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
    // libpq lists every option it knows; those the string did not set have a null value.
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "password") {
      password = o->val;
      continue;
    }
    if (!out.empty()) out.push_back(' ');
    out += k;
    out.push_back('=');
    out += QuoteConninfoValue(o->val);
  }
  PQconninfoFree(opts);
  return std::make_pair(std::move(out), std::move(password));
}

// Replaces the database file between close and reopen. Once close has succeeded, both the success
// and the failure path call reopen, so a failed copy does not by itself leave the store closed.
Status RestoreSQLiteFile(const std::string& backup_path, const std::string& db_path,
                         const std::function<Status()>& close, const std::function<Status()>& reopen) {
  if (!FileExists(backup_path)) return Fail(Errorf("backup file not found: {}", backup_path));
  if (auto st = close(); !st) return Fail(Wrap(st.error(), "failed to close SQLite connection"));
  // A write-ahead log left from the old file would be replayed into the
  // restored one.
  std::error_code ec;
  fs::remove(db_path + "-wal", ec);
  fs::remove(db_path + "-shm", ec);
  // The temporary file lies beside the database, so the rename stays within one file system and
  // swaps the file in one step.
  std::string tmp = db_path + ".restoring";
  Status copied = CopyFile(backup_path, tmp);
  if (copied && ::rename(tmp.c_str(), db_path.c_str()) != 0) copied = Fail(Errno("rename " + tmp));
  if (!copied) {
    fs::remove(tmp, ec);
    // When reopening fails as well, the message carries both causes, while the wrapped error
    // remains the copy failure.
    if (auto st = reopen(); !st) {
      return Fail(WrapWith(copied.error(), fmt::format("failed to copy backup file: {} (reopening the old file failed too: {})",
                                                       copied.error().message(), st.error().message())));
    }
    return Fail(Wrap(copied.error(), "failed to copy backup file"));
  }
  if (auto st = reopen(); !st) return Fail(Wrap(st.error(), "failed to reopen SQLite"));
  return Ok();
}

// ---------------------------------------------------------------- Backups

Backups::Backups(BackupStore store, BackupConfig config, core::StructuredLogger* logger, const Clock* clock)
    : store_(std::move(store)), logger_(logger), clock_(clock ? clock : &SystemClock()), config_(std::move(config)) {}

Status Backups::BackupPostgreSQL(const std::string& path) {
  if (!HasPG()) return Fail("PostgreSQL is not configured");
  VELNOR_ASSIGN_OR_RETURN(auto conn, SplitPassword(store_.pg_url));
  BackupConfig cfg = GetBackupConfig();
  // Made before pg_dump starts, so the dump is written to a file that is already private.
  VELNOR_RETURN_IF_ERROR(TouchPrivate(path, true));
  std::vector<std::string> env;
  if (!conn.second.empty()) env.push_back("PGPASSWORD=" + conn.second);
  // The custom format (-Fc) is what pg_restore reads in RestorePostgreSQL. Owners and grants are
  // left out, so the dump can be restored under another role.
  auto r = RunProgram({cfg.pg_dump_path.empty() ? "pg_dump" : cfg.pg_dump_path, "-Fc", "--no-acl", "--no-owner", "-f",
                       path, conn.first},
                      env);
  ::chmod(path.c_str(), kFileMode);
  if (!r || r->exit_status != 0) return Fail(ProgramFailure("pg_dump", r));
  return Ok();
}

Status Backups::RestorePostgreSQL(const std::string& path) {
  if (!HasPG()) return Fail("PostgreSQL is not configured");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail(Errorf("backup file not found: {}", path));
  VELNOR_ASSIGN_OR_RETURN(auto conn, SplitPassword(store_.pg_url));
  BackupConfig cfg = GetBackupConfig();
  std::vector<std::string> env;
  if (!conn.second.empty()) env.push_back("PGPASSWORD=" + conn.second);
  // The store's own sessions must not hold locks or plans on the objects
  // the restore drops and recreates.
  auto c = WithTimeout(Context::Background(), Duration::Seconds(60));
  Status paused = store_.pg->Pause(c.ctx);
  c.cancel();
  if (!paused) return Fail(Wrap(paused.error(), "failed to quiesce PostgreSQL"));
  // With a single transaction a failing restore rolls back as a whole, including the drops that
  // --clean issues. --if-exists keeps objects missing from the target from counting as errors.
  auto r = RunProgram({cfg.pg_restore_path.empty() ? "pg_restore" : cfg.pg_restore_path, "--clean", "--if-exists",
                       "--single-transaction", "--no-acl", "--no-owner", "-d", conn.first, path},
                      env);
  // Comes before the result is looked at, so the store resumes after a failed restore too.
  store_.pg->Resume();
  if (!r || r->exit_status != 0) return Fail(ProgramFailure("pg_restore", r));
  return Ok();
}

Status Backups::BackupSQLite(const std::string& path) {
  if (!HasSQLite() || !store_.vacuum_into) return Fail("SQLite is not configured");
  fs::path parent = fs::path(path).parent_path();
  if (auto st = MakeDirs(parent); !st) return Fail(Wrap(st.error(), "failed to create backup directory"));
  // Remembered so that a failure removes only a file made here, never one the caller already had.
  bool created = !fs::exists(path);
  // An empty file is a valid target; making it first keeps it private.
  if (created) VELNOR_RETURN_IF_ERROR(TouchPrivate(path, false));
  Status st = store_.vacuum_into(path);
  if (!st) {
    std::error_code ec;
    // Only a file that is still empty is cleared away; one with bytes in it stays for the caller
    // to deal with.
    if (created && SizeOf(path) == 0) fs::remove(path, ec);
    return Fail(Wrap(st.error(), "VACUUM INTO failed"));
  }
  ::chmod(path.c_str(), kFileMode);
  return Ok();
}

Status Backups::RestoreSQLite(const std::string& path) {
  if (!HasSQLite() || !store_.restore_sqlite) return Fail("SQLite is not configured");
  if (!FileExists(path)) return Fail(Errorf("backup file not found: {}", path));
  return store_.restore_sqlite(path);
}

// Returns the new folder's path. An empty root means the working directory, and the result is then
// a bare relative name.
Result<std::string> Backups::MakeRunDir(Time start, const std::string& root) {
  fs::path base = root.empty() ? fs::path(".") : fs::path(root);
  VELNOR_RETURN_IF_ERROR(MakeDirs(base));
  std::string stamp = BackupStamp(start);
  // A second run in the same second gets a folder of its own.
  for (int n = 0; n < 1000; n++) {
    std::string name = n == 0 ? stamp : fmt::format("{}-{}", stamp, n);
    fs::path dir = root.empty() ? fs::path(name) : base / name;
    // mkdir both tests and claims the name in one step, so two runs in the same second can't share
    // a folder: the loser sees EEXIST and tries the next suffix, 20260131-235959-1 after
    // 20260131-235959.
    if (::mkdir(dir.c_str(), kDirMode) == 0) {
      ::chmod(dir.c_str(), kDirMode);
      return dir.string();
    }
    if (errno != EEXIST) return Fail(Errno("mkdir " + dir.string()));
  }
  return Fail("too many runs in one second");
}

// Runs both dumps even if the first fails, so one report covers both. If record is given, it is
// filled on success and on a failed dump, but not when the run folder can't be made. With neither
// database configured the run still succeeds, with sizes of 0.
Result<BackupInfo> Backups::PerformBackup(std::optional<BackupInfo>* record) {
  // The duration comes from the monotonic clock, so a change of the wall clock during a long dump
  // does not distort it.
  int64_t mono = MonotonicNanos();
  Time start = clock_->Now().UTC();
  BackupConfig cfg = GetBackupConfig();
  auto dir = MakeRunDir(start, cfg.backup_dir);
  if (!dir) return Fail(Wrap(dir.error(), "failed to create backup directory"));
  BackupInfo info;
  info.timestamp = start;
  info.path = *dir;
  info.status = "success";
  std::optional<Error> pg_err, sql_err;
  if (HasPG()) {
    std::string file = (fs::path(*dir) / "postgres.dump").string();
    if (auto st = BackupPostgreSQL(file); !st) {
      pg_err = Wrap(st.error(), "PostgreSQL backup failed");
      if (logger_) logger_->Error("backup_postgresql_failed", {{"error", pg_err->message()}, {"path", file}});
    } else {
      info.pg_size = SizeOf(file);
      if (logger_) logger_->Info("backup_postgresql_complete", {{"path", file}, {"size", info.pg_size}});
    }
  }
  if (HasSQLite()) {
    std::string file = (fs::path(*dir) / "sqlite.db").string();
    if (auto st = BackupSQLite(file); !st) {
      sql_err = Wrap(st.error(), "SQLite backup failed");
      if (logger_) logger_->Error("backup_sqlite_failed", {{"error", sql_err->message()}, {"path", file}});
    } else {
      info.sql_size = SizeOf(file);
      if (logger_) logger_->Info("backup_sqlite_complete", {{"path", file}, {"size", info.sql_size}});
    }
  }
  info.duration = Duration::Nanoseconds(MonotonicNanos() - mono);
  if (pg_err || sql_err) {
    info.status = "failed";
    if (pg_err) info.error = pg_err->message();
    if (sql_err) {
      if (!info.error.empty()) info.error += "; ";
      info.error += sql_err->message();
    }
    std::error_code ec;
    // A half-complete run is not kept: a good dump goes too when the other one failed, so no
    // folder with a partial set turns up in ListBackups.
    fs::remove_all(*dir, ec);
    if (record) *record = info;
    return Fail(Errorf("backup completed with errors: {}", info.error));
  }
  std::string meta = (fs::path(*dir) / "backup.json").string();
  // Missing metadata does not fail the run, because ListBackups can rebuild the basics from the
  // folder name and the files.
  if (auto st = SaveBackupMeta(meta, info); !st) {
    if (logger_) logger_->Warn("backup_meta_save_failed", {{"error", st.error()}, {"path", meta}});
  }
  if (logger_) {
    logger_->Info("backup_complete", {{"path", info.path},
                                      {"duration", info.duration.String()},
                                      {"pg_size", info.pg_size},
                                      {"sql_size", info.sql_size}});
  }
  {
    std::lock_guard l(mu_);
    // Only a successful run gets here, so a failure leaves the previous good result in place. The
    // object is const and replaced as a whole, never edited.
    last_ = std::make_shared<const BackupInfo>(info);
  }
  if (record) *record = info;
  return info;
}

// Lists every subfolder of the backup root, including those whose name is not a stamp. A root that
// does not exist yet counts as having no backups.
Result<std::vector<BackupInfo>> Backups::ListBackups() {
  BackupConfig cfg = GetBackupConfig();
  if (cfg.backup_dir.empty()) return Fail("backup directory not configured");
  std::error_code ec;
  fs::directory_iterator it(cfg.backup_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<BackupInfo>{};
    return Fail(Errorf("failed to read backup directory: {}", ec.message()));
  }
  std::vector<fs::path> dirs;
  for (const auto& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) dirs.push_back(e.path());
  }
  // The iterator gives no fixed order. Sorting the names as text puts stamped folders oldest
  // first.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  std::vector<BackupInfo> out;
  for (const auto& d : dirs) {
    BackupInfo info;
    auto meta = LoadBackupMeta((d / "backup.json").string());
    if (meta) {
      info = *meta;
    } else {
      // Without readable metadata, the time comes from the folder name, or is the zero Time if
      // that is no stamp, and the sizes come from the files present.
      info.timestamp = ParseBackupStamp(d.filename().string()).value_or(Time());
      if (FileExists((d / "postgres.dump").string())) info.pg_size = SizeOf(d / "postgres.dump");
      if (FileExists((d / "sqlite.db").string())) info.sql_size = SizeOf(d / "sqlite.db");
      info.status = "unknown";
    }
    info.path = d.string();
    out.push_back(std::move(info));
  }
  return out;
}

// Age is judged by the folder name, not by backup.json or file times. With 7 days at noon UTC on
// 10 March, the cutoff is noon on 3 March: 20260303-115959 goes and 20260303-120000 stays. A value
// of 0 puts the cutoff at the present moment, so callers that mean "keep everything" must not call
// this.
Status Backups::CleanOldBackups(int64_t days) {
  BackupConfig cfg = GetBackupConfig();
  if (cfg.backup_dir.empty()) return Fail("backup directory not configured");
  std::error_code ec;
  fs::directory_iterator it(cfg.backup_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Errorf("failed to read backup directory: {}", ec.message()));
  }
  Time cutoff = clock_->Now().AddDate(0, 0, -static_cast<int>(days));
  std::optional<Error> last_error;
  int64_t cleaned = 0;
  for (const auto& e : it) {
    std::error_code dec;
    if (!e.is_directory(dec)) continue;
    // Only folders this code made are candidates; anything else an operator
    // put into the root stays.
    auto stamp = ParseBackupStamp(e.path().filename().string());
    if (!stamp || !stamp->Before(cutoff)) continue;
    std::error_code rec;
    fs::remove_all(e.path(), rec);
    if (rec) {
      Error err(rec.message());
      if (logger_) logger_->Warn("backup_cleanup_failed", {{"error", err}, {"path", e.path().string()}});
      // One folder that can't be removed does not stop the others; the caller gets only the last
      // such error, while each is logged.
      last_error = err;
      continue;
    }
    cleaned++;
    if (logger_) {
      logger_->Info("backup_cleaned", {{"path", e.path().string()}, {"timestamp", stamp->FormatRFC3339()}});
    }
  }
  if (cleaned > 0 && logger_) {
    logger_->Info("backup_cleanup_complete", {{"cleaned", cleaned}, {"retentionDays", days}});
  }
  if (last_error) return Fail(*last_error);
  return Ok();
}

// Blocks until ctx ends, so it needs a thread of its own. Whether it is enabled and the interval
// are read once here, so later changes to them have no effect on a running loop; the folder and
// retention are read afresh for each run.
void Backups::StartBackupScheduler(const Context& ctx) {
  BackupConfig cfg = GetBackupConfig();
  if (!cfg.enabled) {
    if (logger_) logger_->Info("backup_scheduler_disabled");
    return;
  }
  Duration period = cfg.interval.count() > 0 ? cfg.interval : Duration::Hours(24);
  if (logger_) {
    logger_->Info("backup_scheduler_started", {{"interval", period.String()},
                                               {"backup_dir", cfg.backup_dir},
                                               {"retention_days", cfg.retention_days}});
  }
  // The first backup comes one full period after the start, not at once.
  int64_t next = MonotonicNanos() + period.count();
  while (true) {
    int64_t wait = next - MonotonicNanos();
    // A true result means the context ended and the loop stops. An overdue run has a negative
    // wait, which is raised to 0.
    if (ctx.WaitFor(Duration::Nanoseconds(std::max<int64_t>(wait, 0)))) break;
    RunScheduledBackup();
    // Ticks missed during a long run collapse into at most one run now.
    next += period.count();
    int64_t now = MonotonicNanos();
    // With a period of 10, a run begun at 10 that ends at 35 first gets next = 20, which the loop
    // moves to 30. That is already past, so one run follows at once, and the one after is due at
    // 40, back on the original grid.
    if (next < now) {
      while (next + period.count() <= now) next += period.count();
    }
  }
  if (logger_) logger_->Info("backup_scheduler_stopped");
}

// Returns at once. The detached thread keeps using this object until ctx ends, and can't be
// joined, so the object must outlive it.
void Backups::InitBackupScheduler(const Context& ctx) {
  std::thread([this, ctx] { StartBackupScheduler(ctx); }).detach();
}

void Backups::RunScheduledBackup() {
  if (logger_) logger_->Info("backup_scheduled_start");
  auto info = PerformBackup();
  if (!info) {
    if (logger_) logger_->Error("backup_scheduled_failed", {{"error", info.error()}});
    return;
  }
  BackupConfig cfg = GetBackupConfig();
  // Reached only after a good backup, so a series of failures never deletes the older copies. A
  // retention of 0 or less keeps everything.
  if (cfg.retention_days > 0) {
    if (auto st = CleanOldBackups(cfg.retention_days); !st) {
      if (logger_) logger_->Warn("backup_cleanup_error", {{"error", st.error()}});
    }
  }
  if (logger_) {
    logger_->Info("backup_scheduled_complete", {{"path", info->path}, {"duration", info->duration.String()}});
  }
}

// Returns a copy taken under the lock. It holds what PerformBackup last recorded in memory and
// does not look at the disk, so it is empty until a run has succeeded.
std::optional<BackupInfo> Backups::GetLastBackup() const {
  std::lock_guard l(mu_);
  if (!last_) return std::nullopt;
  return *last_;
}

// Takes effect the next time a method copies the configuration; a dump already under way goes on
// with the copy it took.
void Backups::SetBackupConfig(BackupConfig config) {
  std::lock_guard l(mu_);
  config_ = std::move(config);
}

// Returns a copy, so the lock is not held during long dumps and callers see one consistent set of
// values.
BackupConfig Backups::GetBackupConfig() const {
  std::lock_guard l(mu_);
  return config_;
}

}  // namespace velnor::store
