#include "store/sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"

namespace velnor::store {

const Error ErrSQLiteClosed("sql: database is closed");
const Error ErrSQLiteDiskFailure("sqlite: disk failure");

namespace {

// How many virtual-machine steps pass between two looks at the context.
constexpr int kProgressSteps = 1000;

// The log's length that asks for a checkpoint: SQLite's own default.
constexpr int kWALCheckpointPages = 1000;

// How instants are stored as text (UTC, trailing zeros of the fraction
// dropped), readable by ParsePgTimestamp.
constexpr std::string_view kSQLiteTimeLayout = "2006-01-02 15:04:05.999999999-07:00";

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// A database in a file of its own (not in memory, not a URI).
bool PlainFilePath(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// The database holds password and PIN hashes: only the coordinator's own
// user may read it. The file is made 0600 before SQLite opens it (SQLite
// would make it 0644), and SQLite gives the -wal and -shm files it creates
// the mode of the database file; files an older release left wider open
// are narrowed. A file that cannot be made here is left to SQLite, whose
// error the caller then gets.
void PrepareDatabaseFiles(const std::string& path) {
  if (!PlainFilePath(path)) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    // Best effort: a file another user owns keeps its mode and opens as before.
    ::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string side = path + suffix;
    if (::stat(side.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(side.c_str(), st.st_mode & 0700);
  }
}

SqlValue ReadColumn(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<long long>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return SqlValue(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return SqlBytes{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)))};
    }
    default:
      return SqlNull{};
  }
}

// The conversions of SQLRow and SQLiteRowView, shared so that both read a
// column alike.
Error NullToText(size_t i) {
  return Errorf("sql: Scan error on column index {}: converting NULL to string is unsupported", i);
}
Error NullToInt(size_t i) {
  return Errorf("sql: Scan error on column index {}: converting NULL to int64 is unsupported", i);
}
Error NotAnInt(size_t i) { return Errorf("sql: Scan error on column index {}: unsupported conversion to int64", i); }
std::string FormatReal(double d) { return fmt::format("{}", d); }

Result<int64_t> IntOfText(std::string_view s, size_t i) {
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc() && p == s.data() + s.size()) return out;
  return Fail(Errorf("sql: Scan error on column index {}: converting {} to int64: invalid syntax", i, Quote(s)));
}

// A text or blob column in place (sqlite3_column_type is asked first, so
// SQLite converts nothing); nullopt for other types.
std::optional<std::string_view> BytesInPlace(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// ----------------------------------------------------------------- SQLRow

Result<std::string> SQLRow::Text(size_t i) const {
  const auto& v = cols_.at(i).storage();
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<SqlBytes>(&v)) return b->data;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return FormatReal(*d);
  return Fail(NullToText(i));
}

Result<int64_t> SQLRow::Int(size_t i) const {
  const auto& v = cols_.at(i).storage();
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return IntOfText(*s, i);
  if (std::holds_alternative<SqlNull>(v)) return Fail(NullToInt(i));
  return Fail(NotAnInt(i));
}

std::optional<std::string_view> SQLRow::NullableTextView(size_t i, std::string& scratch) const {
  const auto& v = cols_.at(i).storage();
  if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
  if (const auto* b = std::get_if<SqlBytes>(&v)) return std::string_view(b->data);
  auto t = Text(i);
  if (!t) return std::nullopt;
  scratch = std::move(*t);
  return std::string_view(scratch);
}

std::optional<std::string> SQLRow::TakeNullableText(size_t i) {
  if (std::holds_alternative<std::string>(cols_.at(i).storage())) return cols_[i].TakeText();
  return NullableText(i);
}

std::optional<std::string> SQLRow::NullableText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  auto t = Text(i);
  if (!t) return std::nullopt;
  return *t;
}

// ---------------------------------------------------------- SQLiteRowView

bool SQLiteRowView::IsNull(size_t i) const {
  return i >= size_ || sqlite3_column_type(st_, static_cast<int>(i)) == SQLITE_NULL;
}

Result<std::string> SQLiteRowView::Text(size_t i) const {
  if (i >= size_) return Fail(NullToText(i));
  int c = static_cast<int>(i);
  switch (sqlite3_column_type(st_, c)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(st_, c));
    case SQLITE_FLOAT:
      return FormatReal(sqlite3_column_double(st_, c));
    case SQLITE_NULL:
      return Fail(NullToText(i));
    default:
      return std::string(*BytesInPlace(st_, c));
  }
}

Result<int64_t> SQLiteRowView::Int(size_t i) const {
  if (i >= size_) return Fail(NullToInt(i));
  int c = static_cast<int>(i);
  switch (sqlite3_column_type(st_, c)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(st_, c));
    case SQLITE_TEXT:
      return IntOfText(*BytesInPlace(st_, c), i);
    case SQLITE_NULL:
      return Fail(NullToInt(i));
    default:
      return Fail(NotAnInt(i));
  }
}

std::optional<std::string> SQLiteRowView::NullableText(size_t i) const {
  auto t = Text(i);
  if (!t) return std::nullopt;
  return std::move(*t);
}

std::optional<std::string_view> SQLiteRowView::NullableTextView(size_t i, std::string& scratch) const {
  if (i >= size_) return std::nullopt;
  if (auto in_place = BytesInPlace(st_, static_cast<int>(i))) return in_place;
  auto t = Text(i);
  if (!t) return std::nullopt;
  scratch = std::move(*t);
  return std::string_view(scratch);
}

// ------------------------------------------------------------- connection

struct SQLiteDB::Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  // The context of the running statement, read by the progress handler.
  std::atomic<const Context*> current{nullptr};
  // The handle's observer of disk failures (may be empty).
  const std::function<void(const Error&)>* on_disk_failure = nullptr;

  ~Conn() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }

  static int Progress(void* self) {
    const Context* ctx = static_cast<Conn*>(self)->current.load(std::memory_order_relaxed);
    return ctx != nullptr && ctx->Done() ? 1 : 0;
  }

  Error LastError(const Context& ctx, int rc) const {
    if (rc == SQLITE_INTERRUPT) {
      if (auto err = ctx.Err()) return *err;
    }
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Extended codes are off: rc is the primary code.
    if (rc != SQLITE_FULL && rc != SQLITE_IOERR) return Error(text);
    Error err = WrapWith(ErrSQLiteDiskFailure, text);
    if (on_disk_failure != nullptr && *on_disk_failure) (*on_disk_failure)(err);
    return err;
  }

  // A prepared statement for one statement of sql; tail gets the rest.
  Result<sqlite3_stmt*> Prepare(const Context& ctx, std::string_view sql, std::string_view* tail, bool cache_it) {
    if (cache_it) {
      auto it = cache.find(std::string(sql));
      if (it != cache.end()) {
        *tail = {};
        return it->second;
      }
    }
    sqlite3_stmt* st = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                cache_it ? SQLITE_PREPARE_PERSISTENT : 0, &st, &rest);
    if (rc != SQLITE_OK) return Fail(LastError(ctx, rc));
    *tail = std::string_view(rest, static_cast<size_t>(sql.data() + sql.size() - rest));
    if (cache_it && st != nullptr && IsBlank(*tail)) cache.emplace(std::string(sql), st);
    return st;
  }

  bool Cached(sqlite3_stmt* st) const {
    for (const auto& [sql, s] : cache) {
      if (s == st) return true;
    }
    return false;
  }

  Status Bind(sqlite3_stmt* st, const SqlArgs& args) {
    int want = sqlite3_bind_parameter_count(st);
    if (static_cast<size_t>(want) != args.size()) {
      return Fail(Errorf("sql: expected {} arguments, got {}", want, args.size()));
    }
    for (size_t i = 0; i < args.size(); i++) {
      int pos = static_cast<int>(i + 1);
      std::string name = "$" + std::to_string(pos);
      int idx = sqlite3_bind_parameter_index(st, name.c_str());
      if (idx == 0) {
        if (sqlite3_bind_parameter_name(st, pos) != nullptr) {
          return Fail(Errorf("sql: statement has no parameter {}", name));
        }
        idx = pos;
      }
      const auto& v = args[i].storage();
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(st, idx, *n);
      } else if (const auto* f = std::get_if<bool>(&v)) {
        rc = sqlite3_bind_int64(st, idx, *f ? 1 : 0);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(st, idx, *d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        // Arguments outlive the statement's run and Release drops the
        // bindings, so texts and blobs are bound in place, not copied.
        rc = sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* t = std::get_if<Time>(&v)) {
        std::string text = t->UTC().Format(kSQLiteTimeLayout);
        rc = sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (const auto* b = std::get_if<SqlBytes>(&v)) {
        rc = sqlite3_bind_blob64(st, idx, b->data.data(), b->data.size(), SQLITE_STATIC);
      } else if (std::holds_alternative<std::vector<std::string>>(v)) {
        return Fail(Errorf("sql: argument {} is a text array, which SQLite cannot store", pos));
      } else {
        rc = sqlite3_bind_null(st, idx);
      }
      if (rc != SQLITE_OK) return Fail(Error(sqlite3_errmsg(db)));
    }
    return Ok();
  }

  void Release(sqlite3_stmt* st) {
    if (Cached(st)) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      sqlite3_finalize(st);
    }
  }

  // Steps st to the end, or until on_row has taken max_rows rows; an
  // error of on_row ends the run.
  template <typename OnRow>
  Status Run(const Context& ctx, sqlite3_stmt* st, size_t max_rows, OnRow&& on_row) {
    current.store(&ctx, std::memory_order_relaxed);
    struct Unwatch {
      std::atomic<const Context*>& current;
      ~Unwatch() { current.store(nullptr, std::memory_order_relaxed); }
    } unwatch{current};
    for (size_t rows = 0;;) {
      if (ctx.Done()) return Fail(*ctx.Err());
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        VELNOR_RETURN_IF_ERROR(on_row(st));
        if (++rows >= max_rows) return Ok();
        continue;
      }
      if (rc != SQLITE_DONE) return Fail(LastError(ctx, rc));
      return Ok();
    }
  }

  // Run for statements whose rows are skipped.
  Status RunToEnd(const Context& ctx, sqlite3_stmt* st) {
    return Run(ctx, st, std::numeric_limits<size_t>::max(), [](sqlite3_stmt*) { return Ok(); });
  }
};

// The log's checkpoints on a connection of their own, so a writer that
// fills the log only wakes this thread. Passes are PASSIVE and run beside
// the writers, one per 1,000 pages as SQLite's own, with their fsyncs.
struct SQLiteDB::Checkpointer {
  Checkpointer(std::string p, std::timed_mutex* w) : path(std::move(p)), writers(w) {}
  ~Checkpointer() {
    std::thread t;
    {
      MutexLock l(wake_mu);
      stop = true;
      t = std::move(thread);
    }
    wake.Signal();
    if (t.joinable()) t.join();
    MutexLock r(run_mu);
    CloseLocked();
  }

  // From the writer's commit, under the writers' mutex: never waits for a
  // checkpoint.
  void Request() {
    {
      MutexLock l(wake_mu);
      wanted = true;
      wanted_gen = gen.load();
      if (!thread.joinable()) {
        // Called from SQLite's hook: nothing may be thrown through it. With
        // no thread to spare, commits checkpoint themselves as before.
        try {
          thread = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
          inline_only.store(true);
          return;
        }
      }
    }
    wake.Signal();
  }

  // Before the main connection closes, under the writers' mutex: waits for
  // a running pass, so the main connection is the last one on the file
  // (its close then ends the log as before), and drops earlier requests.
  void Disconnect() {
    MutexLock r(run_mu);
    CloseLocked();
    gen.fetch_add(1);
    asked_at = last_frames = 0;
  }

  void Loop() {
    for (;;) {
      uint64_t g;
      {
        MutexLock l(wake_mu);
        while (!wanted && !stop) wake.Wait(wake_mu);
        if (stop) return;
        wanted = false;
        g = wanted_gen;
      }
      Run(g);
    }
  }

  void Run(uint64_t g) {
    int log = 0, copied = 0;
    {
      MutexLock r(run_mu);
      if (!PassLocked(g, &log, &copied)) return;
    }
    if (log < kRestartFrames) return;
    // A pass beside the writers copies the log as it was when it began, so
    // it never leaves the log whole, and SQLite starts it afresh only once
    // whole: every few passes a last one holds the writers off for the
    // frames committed since (its two fsyncs). The writers' mutex comes
    // before run_mu, the order of Disconnect's callers.
    for (int pass = 1; pass < kFreePasses && log - copied > kLastPassFrames; pass++) {
      MutexLock r(run_mu);
      if (!PassLocked(g, &log, &copied)) return;
    }
    std::lock_guard w(*writers);
    MutexLock r(run_mu);
    (void)PassLocked(g, &log, &copied);
  }

  // One PASSIVE pass; false when there is nothing to go on with.
  bool PassLocked(uint64_t g, int* log, int* copied) REQUIRES(run_mu) {
    if (g != gen.load()) return false;
    if (db == nullptr) {
      // No CREATE: the file is the main connection's.
      int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      // A connection finds the log with its first read; until then a
      // checkpoint does nothing.
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        CloseLocked();
        inline_only.store(true);
        return false;
      }
    }
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, log, copied);
    if (rc != SQLITE_OK || *log < 0) return false;
    runs.fetch_add(1);
    return true;
  }

  void CloseLocked() REQUIRES(run_mu) {
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
  }

  // The hook's: the log's length at the last request and after the last
  // commit (a shorter log was started afresh). The writers' mutex.
  int asked_at = 0;
  int last_frames = 0;
  // The log's length at which it is started afresh; passes beside the
  // writers before the last one, and the frames that may be left for it.
  static constexpr int kRestartFrames = 4 * kWALCheckpointPages;
  static constexpr int kFreePasses = 3;
  static constexpr int kLastPassFrames = 200;

  const std::string path;
  std::timed_mutex* const writers;  // SQLiteDB::conn_mu_
  Mutex wake_mu;  // a leaf lock, held only to post or take a request
  CondVar wake;
  bool wanted GUARDED_BY(wake_mu) = false;
  uint64_t wanted_gen GUARDED_BY(wake_mu) = 0;  // the main connection the request came from
  bool stop GUARDED_BY(wake_mu) = false;
  std::thread thread GUARDED_BY(wake_mu);  // started by the first request
  Mutex run_mu;  // held while a pass runs; after the writers' mutex
  sqlite3* db GUARDED_BY(run_mu) = nullptr;
  // Raised when the main connection closes; a request of an earlier one
  // is not run (its file may be being replaced).
  std::atomic<uint64_t> gen{0};
  // The second connection would not open: commits checkpoint themselves.
  std::atomic<bool> inline_only{false};
  std::atomic<int64_t> runs{0};  // passes that found the log
};

int SQLiteDB::WALHook(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  if (frames < c->last_frames) c->asked_at = 0;
  c->last_frames = frames;
  // A log the thread does not keep short is checkpointed here, as SQLite
  // would. A thread lagging that far behind (a slow disk) may be in a pass
  // beside the writers, which would make this one a no-op and let the log
  // grow on: the commit waits for that pass, so the log stays bounded.
  if (c->inline_only.load()) {
    if (frames >= kWALCheckpointPages) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
  }
  if (frames >= 8 * kWALCheckpointPages) {
    MutexLock r(c->run_mu);
    sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
  }
  // Once per 1,000 pages: a log that a commit racing the last pass kept
  // from starting afresh is not checkpointed after every commit.
  if (frames - c->asked_at < kWALCheckpointPages) return SQLITE_OK;
  c->asked_at = frames;
  c->Request();
  return SQLITE_OK;
}

SQLiteDB::SQLiteDB(std::string path)
    : path_(std::move(path)), ckpt_(PlainFilePath(path_) ? std::make_unique<Checkpointer>(path_, &conn_mu_) : nullptr) {}

int64_t SQLiteDB::checkpoints() const { return ckpt_ ? ckpt_->runs.load() : 0; }

SQLiteDB::~SQLiteDB() { Close().IgnoreError("a destructor has nobody to report to"); }

Result<std::unique_lock<std::timed_mutex>> SQLiteDB::Acquire(const Context& ctx) {
  std::unique_lock lock(conn_mu_, std::defer_lock);
  // The connection may be busy with a long statement; keep an eye on the
  // caller's context while waiting for it.
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return Fail(*ctx.Err());
  }
  if (closed_) return Fail(ErrSQLiteClosed);
  if (ctx.Done()) return Fail(*ctx.Err());
  VELNOR_RETURN_IF_ERROR(EnsureOpenLocked());
  return lock;
}

Status SQLiteDB::EnsureOpenLocked() {
  if (conn_) return Ok();
  PrepareDatabaseFiles(path_);
  auto conn = std::make_unique<Conn>();
  conn->on_disk_failure = &on_disk_failure_;
  // The one connection is only ever used under conn_mu_, so SQLite's own
  // mutex per call (a lock and an unlock for every column read) buys
  // nothing: multi-thread mode.
  int rc = sqlite3_open_v2(path_.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc));
    return Fail(err);
  }
  sqlite3_extended_result_codes(conn->db, 0);
  sqlite3_progress_handler(conn->db, kProgressSteps, &Conn::Progress, conn.get());
  // In place of SQLite's checkpoint in the committing call.
  if (ckpt_) sqlite3_wal_hook(conn->db, &SQLiteDB::WALHook, ckpt_.get());
  conn_ = std::move(conn);
  return Ok();
}

Result<ExecResult> SQLiteDB::ExecLocked(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  std::string_view tail;
  VELNOR_ASSIGN_OR_RETURN(sqlite3_stmt * st, conn_->Prepare(ctx, sql, &tail, true));
  if (st == nullptr) return ExecResult{};
  if (!IsBlank(tail)) {
    conn_->Release(st);
    if (!args.empty()) return Fail("sql: arguments given for a text of several statements");
    VELNOR_RETURN_IF_ERROR(ExecScriptLocked(ctx, sql));
    return ExecResult{sqlite3_changes64(conn_->db), sqlite3_last_insert_rowid(conn_->db)};
  }
  Status bound = conn_->Bind(st, args);
  Status ran = bound ? conn_->RunToEnd(ctx, st) : bound;
  conn_->Release(st);
  if (!ran) return Fail(ran.error());
  return ExecResult{sqlite3_changes64(conn_->db), sqlite3_last_insert_rowid(conn_->db)};
}

Status SQLiteDB::ExecScriptLocked(const Context& ctx, std::string_view sql) {
  std::string_view rest = sql;
  while (!IsBlank(rest)) {
    std::string_view tail;
    VELNOR_ASSIGN_OR_RETURN(sqlite3_stmt * st, conn_->Prepare(ctx, rest, &tail, false));
    if (st == nullptr) break;  // only comments were left
    Status ran = conn_->RunToEnd(ctx, st);
    sqlite3_finalize(st);
    if (!ran) return ran;
    rest = tail;
  }
  return Ok();
}

Result<std::vector<SQLRow>> SQLiteDB::QueryLocked(const Context& ctx, std::string_view sql, const SqlArgs& args,
                                                  bool first_only) {
  std::string_view tail;
  VELNOR_ASSIGN_OR_RETURN(sqlite3_stmt * st, conn_->Prepare(ctx, sql, &tail, true));
  if (st == nullptr) return std::vector<SQLRow>{};
  std::vector<SQLRow> rows;
  Status bound = conn_->Bind(st, args);
  Status ran = bound ? conn_->Run(ctx, st, first_only ? 1 : std::numeric_limits<size_t>::max(),
                                  [&rows](sqlite3_stmt* row) {
                                    int n = sqlite3_column_count(row);
                                    std::vector<SqlValue> cols;
                                    cols.reserve(static_cast<size_t>(n));
                                    for (int i = 0; i < n; i++) cols.push_back(ReadColumn(row, i));
                                    rows.emplace_back(std::move(cols));
                                    return Ok();
                                  })
                     : bound;
  conn_->Release(st);
  if (!ran) return Fail(ran.error());
  return rows;
}

Status SQLiteDB::QueryEachLocked(const Context& ctx, std::string_view sql, const SqlArgs& args,
                                 const SQLiteRowFn& each) {
  std::string_view tail;
  VELNOR_ASSIGN_OR_RETURN(sqlite3_stmt * st, conn_->Prepare(ctx, sql, &tail, true));
  if (st == nullptr) return Ok();
  // Reset even when each throws: a cached statement left mid-run would
  // hold its read open.
  struct ReleaseAtEnd {
    Conn& conn;
    sqlite3_stmt* st;
    ~ReleaseAtEnd() { conn.Release(st); }
  } release{*conn_, st};
  VELNOR_RETURN_IF_ERROR(conn_->Bind(st, args));
  const SQLiteRowView row(st, static_cast<size_t>(sqlite3_column_count(st)));
  return conn_->Run(ctx, st, std::numeric_limits<size_t>::max(), [&](sqlite3_stmt*) { return each(row); });
}

Result<ExecResult> SQLiteDB::Exec(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  return ExecLocked(ctx, sql, args);
}

Status SQLiteDB::ExecScript(const Context& ctx, std::string_view sql) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  return ExecScriptLocked(ctx, sql);
}

Result<std::vector<SQLRow>> SQLiteDB::Query(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  return QueryLocked(ctx, sql, args, false);
}

Status SQLiteDB::QueryEach(const Context& ctx, std::string_view sql, const SqlArgs& args, const SQLiteRowFn& each) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  return QueryEachLocked(ctx, sql, args, each);
}

Result<SQLRow> SQLiteDB::QueryRow(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  VELNOR_ASSIGN_OR_RETURN(auto rows, QueryLocked(ctx, sql, args, true));
  if (rows.empty()) return Fail(ErrNoRows);
  return std::move(rows.front());
}

Status SQLiteDB::EnsureReaderLocked() {
  if (reader_) return Ok();
  auto conn = std::make_unique<Conn>();
  conn->on_disk_failure = &on_disk_failure_;
  // No CREATE: the file is the main connection's.
  int rc = sqlite3_open_v2(path_.c_str(), &conn->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(conn->db, 5000);
  if (rc == SQLITE_OK) rc = sqlite3_exec(conn->db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(Error(conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(conn->db, 0);
  sqlite3_progress_handler(conn->db, kProgressSteps, &Conn::Progress, conn.get());
  reader_ = std::move(conn);
  return Ok();
}

void SQLiteDB::CloseReader(bool for_good) {
  std::lock_guard lock(reader_mu_);
  reader_.reset();
  if (for_good) reader_closed_ = true;
}

Result<SQLRow> SQLiteDB::QueryRowBeside(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  if (!ckpt_) return QueryRow(ctx, sql, args);
  std::unique_lock lock(reader_mu_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return Fail(*ctx.Err());
  }
  if (reader_closed_) return Fail(ErrSQLiteClosed);
  // A file the main connection has not made yet is read there.
  if (!reader_ && !EnsureReaderLocked()) {
    lock.unlock();
    return QueryRow(ctx, sql, args);
  }
  std::string_view tail;
  VELNOR_ASSIGN_OR_RETURN(sqlite3_stmt * st, reader_->Prepare(ctx, sql, &tail, true));
  if (st == nullptr) return Fail(ErrNoRows);
  std::optional<SQLRow> row;
  Status bound = reader_->Bind(st, args);
  Status ran = bound ? reader_->Run(ctx, st, 1,
                                    [&row](sqlite3_stmt* r) {
                                      int n = sqlite3_column_count(r);
                                      std::vector<SqlValue> cols;
                                      cols.reserve(static_cast<size_t>(n));
                                      for (int i = 0; i < n; i++) cols.push_back(ReadColumn(r, i));
                                      row.emplace(std::move(cols));
                                      return Ok();
                                    })
                     : bound;
  reader_->Release(st);
  if (!ran) return Fail(ran.error());
  if (!row) return Fail(ErrNoRows);
  return std::move(*row);
}

Status SQLiteDB::ReadBytes(const Context& ctx, const char* table, const char* column, int64_t rowid,
                           size_t part_size, const std::function<bool(std::string_view)>& each) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(conn_->db, "main", table, column, rowid, /*flags=*/0, &blob);
  struct CloseAtEnd {
    sqlite3_blob*& blob;
    ~CloseAtEnd() { sqlite3_blob_close(blob); }
  } close_at_end{blob};
  if (rc != SQLITE_OK) return Fail(conn_->LastError(ctx, rc));
  const int size = sqlite3_blob_bytes(blob);
  const int part = static_cast<int>(std::min<size_t>(std::max<size_t>(part_size, 1), 1 << 30));
  std::string buf(static_cast<size_t>(std::min(part, size)), '\0');
  for (int at = 0; at < size;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    int n = std::min(part, size - at);
    rc = sqlite3_blob_read(blob, buf.data(), n, at);
    if (rc != SQLITE_OK) return Fail(conn_->LastError(ctx, rc));
    at += n;
    if (!each(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  return Ok();
}

Status SQLiteDB::Ping(const Context& ctx) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  return Ok();
}

Result<SQLiteTx> SQLiteDB::Begin(const Context& ctx) {
  VELNOR_ASSIGN_OR_RETURN(auto lock, Acquire(ctx));
  VELNOR_RETURN_IF_ERROR(ExecLocked(Context::Background(), "BEGIN", {}));
  return SQLiteTx(this, std::move(lock));
}

void SQLiteDB::ReleaseMemory() {
  {
    std::lock_guard lock(conn_mu_);
    if (conn_ && conn_->db) sqlite3_db_release_memory(conn_->db);
  }
  std::lock_guard lock(reader_mu_);
  if (reader_ && reader_->db) sqlite3_db_release_memory(reader_->db);
}

Status SQLiteDB::Disconnect() {
  std::lock_guard lock(conn_mu_);
  if (closed_) return Fail(ErrSQLiteClosed);
  return CloseConnLocked();
}

Status SQLiteDB::Close() {
  std::lock_guard lock(conn_mu_);
  if (closed_) return Ok();
  closed_ = true;
  return CloseConnLocked();
}

Status SQLiteDB::CloseConnLocked() {
  // The reader goes with the main connection: the file under it may be
  // about to be replaced.
  CloseReader(closed_);
  if (!conn_) return Ok();
  if (ckpt_) ckpt_->Disconnect();
  for (auto& [sql, st] : conn_->cache) sqlite3_finalize(st);
  conn_->cache.clear();
  int rc = sqlite3_close_v2(conn_->db);
  Status result = Ok();
  if (rc != SQLITE_OK) result = Fail(Error(sqlite3_errstr(rc)));
  conn_->db = nullptr;
  conn_.reset();
  return result;
}

// -------------------------------------------------------------------- Tx

SQLiteTx::SQLiteTx(SQLiteTx&& o) noexcept
    : db_(o.db_), lock_(std::move(o.lock_)), done_(std::exchange(o.done_, true)) {}

SQLiteTx::~SQLiteTx() {
  if (!done_) Rollback().IgnoreError("a dropped transaction rolls back best effort");
}

Result<ExecResult> SQLiteTx::Exec(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  return db_->ExecLocked(ctx, sql, args);
}

Result<std::vector<SQLRow>> SQLiteTx::Query(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  return db_->QueryLocked(ctx, sql, args, false);
}

Status SQLiteTx::QueryEach(const Context& ctx, std::string_view sql, const SqlArgs& args, const SQLiteRowFn& each) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  return db_->QueryEachLocked(ctx, sql, args, each);
}

Result<SQLRow> SQLiteTx::QueryRow(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  VELNOR_ASSIGN_OR_RETURN(auto rows, db_->QueryLocked(ctx, sql, args, true));
  if (rows.empty()) return Fail(ErrNoRows);
  return std::move(rows.front());
}

Status SQLiteTx::Finish(const char* sql) {
  if (done_) return Fail("sql: transaction has already been committed or rolled back");
  done_ = true;
  auto r = db_->ExecLocked(Context::Background(), sql, {});
  if (!r && std::string_view(sql) == "COMMIT") {
    // A failed COMMIT can leave the transaction open; end it.
    db_->ExecLocked(Context::Background(), "ROLLBACK", {}).IgnoreError("the COMMIT error is what the caller needs");
  }
  lock_.unlock();
  if (!r) return Fail(r.error());
  return Ok();
}

Status SQLiteTx::Commit() { return Finish("COMMIT"); }
Status SQLiteTx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace velnor::store
