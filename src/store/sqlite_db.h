// One SQLite connection shared by the whole process.
//
// The side store runs every statement, one at a time, on a single connection
// that carries the settings made right after it opens. SQLiteDB owns that
// connection and hands it to one caller at a time; a transaction keeps it
// for its whole life. Every call takes a Context: a caller whose context
// ends while it waits for the connection gives up, and a running statement
// is interrupted (the error is then the context's).
//
// Parameters (SqlArgs, shared with the PostgreSQL pool): statements written
// with $1, $2, ... are bound by name, so the n-th argument always goes to
// "$n" wherever it appears (SQLite numbers named parameters by first
// appearance, not by their digits). Statements written with "?" are bound
// by position. Flags go as 0 and 1, instants as the text
// "2006-01-02 15:04:05.999999999-07:00" in UTC, text arrays are refused.
//
// Thread safety: every method may be called from any thread. A Tx must be
// used by one thread at a time.
//
// Checkpoints of the write-ahead log (at SQLite's 1,000 pages) run on a
// second connection, on a thread of this handle, so the commit that fills
// the log does not wait for the log's and the file's fsync. Only a short
// pass every 4,000 pages, which lets the log start afresh, holds the
// connection. Where that connection cannot open, or the log grows to
// 8,000 pages all the same, the commit checkpoints as SQLite would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/pg_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velnor::store {

// "sql: database is closed": every call after Close.
extern const Error ErrSQLiteClosed;
// "sql: no rows in result set", shared with the PostgreSQL pool so that one
// check serves both databases.
extern const Error ErrNoRows;
// The cause of a statement that the disk could not take: no room left
// (SQLITE_FULL) or a failed read or write of the files (SQLITE_IOERR). The
// error's text is SQLite's.
extern const Error ErrSQLiteDiskFailure;

// One result row, detached from the connection. Also a RowSource, so the
// row mapping's scanners read it like a PostgreSQL row: SQLite's integers,
// reals, texts, blobs and NULLs convert as the database drivers do.
class SQLRow : public RowSource {
 public:
  explicit SQLRow(std::vector<SqlValue> cols) : cols_(std::move(cols)) {}
  Status Scan(std::span<const SqlDest> dests) override { return ScanValues(cols_, dests); }

  size_t size() const { return cols_.size(); }
  const SqlValue& at(size_t i) const { return cols_.at(i); }
  bool IsNull(size_t i) const { return cols_.at(i).IsNull(); }
  // The column as text (numbers are formatted); NULL fails.
  Result<std::string> Text(size_t i) const;
  // The column as a signed 64-bit integer (integral text is parsed); NULL
  // and other texts fail.
  Result<int64_t> Int(size_t i) const;
  // Text, or nullopt for NULL.
  std::optional<std::string> NullableText(size_t i) const;
  // NullableText, moving a text column out of the row (a large document
  // is then not copied).
  std::optional<std::string> TakeNullableText(size_t i);
  // NullableText without a copy: a text or blob column in place, a number
  // formatted into scratch. Valid while the row and scratch are unchanged.
  std::optional<std::string_view> NullableTextView(size_t i, std::string& scratch) const;

 private:
  std::vector<SqlValue> cols_;
};

// The current row of a running statement, read where SQLite holds it: the
// streaming form of SQLRow for large reads, with SQLRow's conversions (a
// column past the row reads as NULL). Views last until the callback returns.
class SQLiteRowView {
 public:
  size_t size() const { return size_; }
  bool IsNull(size_t i) const;
  // The column as text (numbers are formatted), copied once; NULL fails.
  Result<std::string> Text(size_t i) const;
  Result<int64_t> Int(size_t i) const;
  std::optional<std::string> NullableText(size_t i) const;
  // A text or blob column in place, a number formatted into scratch; NULL
  // gives nullopt.
  std::optional<std::string_view> NullableTextView(size_t i, std::string& scratch) const;

 private:
  friend class SQLiteDB;
  SQLiteRowView(sqlite3_stmt* st, size_t size) : st_(st), size_(size) {}

  sqlite3_stmt* st_;
  size_t size_;
};

// Takes each row of QueryEach in order; an error ends the statement and is
// what QueryEach returns.
using SQLiteRowFn = std::function<Status(const SQLiteRowView&)>;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class SQLiteDB;

// A transaction holding the connection. Destroying an unfinished Tx rolls
// it back. Methods fail with ErrSQLiteClosed-like errors once finished.
class SQLiteTx {
 public:
  SQLiteTx(SQLiteTx&& o) noexcept;
  SQLiteTx& operator=(SQLiteTx&&) = delete;
  ~SQLiteTx();

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  Result<std::vector<SQLRow>> Query(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  // Query without building the rows: each gets them one at a time.
  Status QueryEach(const Context& ctx, std::string_view sql, const SqlArgs& args, const SQLiteRowFn& each);
  // The first row; ErrNoRows when there is none.
  Result<SQLRow> QueryRow(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  Status Commit();
  Status Rollback();

 private:
  friend class SQLiteDB;
  SQLiteTx(SQLiteDB* db, std::unique_lock<std::timed_mutex> lock) : db_(db), lock_(std::move(lock)) {}
  Status Finish(const char* sql);

  SQLiteDB* db_;
  std::unique_lock<std::timed_mutex> lock_;
  bool done_ = false;
};

class SQLiteDB {
 public:
  // A handle on the file at path. Nothing is opened yet: the connection is
  // made by the first statement, so an unusable path shows up as that
  // statement's error.
  explicit SQLiteDB(std::string path);
  ~SQLiteDB();
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  const std::string& path() const { return path_; }

  // Runs one statement (rows it returns are skipped).
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  // Runs a parameterless text of several statements, in order, stopping at
  // the first error.
  Status ExecScript(const Context& ctx, std::string_view sql);
  Result<std::vector<SQLRow>> Query(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  // Query without building the rows: each gets them one at a time, read in
  // place (for large reads, which then copy each value once, into their
  // own records). The connection is held until the last row.
  Status QueryEach(const Context& ctx, std::string_view sql, const SqlArgs& args, const SQLiteRowFn& each);
  // The first row; ErrNoRows when there is none.
  Result<SQLRow> QueryRow(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  // The text or blob in column of table's row rowid, read straight out of
  // its pages in parts of at most part_size bytes, in order (a query would
  // copy the whole value twice: SQLite's copy and the row's). each gets
  // every part, valid during the call, and returns false to stop reading.
  // Fails when there is no such row or the value is neither text nor blob
  // (each then gets nothing), and when a read fails. table and column come
  // from the code, never from input.
  Status ReadBytes(const Context& ctx, const char* table, const char* column, int64_t rowid, size_t part_size,
                   const std::function<bool(std::string_view)>& each);
  // QueryRow on a connection of its own, for small reads on hot paths: a
  // long statement on the main connection (a snapshot's write) does not
  // hold it up, and, the log's reader, it sees every commit made before it
  // began. Reads only. Files that keep SQLite's own checkpoints (in-memory
  // and URI databases) run it on the main connection.
  Result<SQLRow> QueryRowBeside(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  // Checkpoint passes that the handle's thread ran on the log so far.
  int64_t checkpoints() const;
  // Called with every error marked ErrSQLiteDiskFailure, on the thread of
  // the failing call, while the connection is held: it must not use this
  // handle. Set before the handle is shared.
  void OnDiskFailure(std::function<void(const Error&)> observer) { on_disk_failure_ = std::move(observer); }

  // Connects when not yet connected and runs a trivial statement.
  Status Ping(const Context& ctx);
  // BEGIN on the connection, which the Tx keeps until it ends. The wait for
  // the connection honours ctx; the transaction itself does not.
  Result<SQLiteTx> Begin(const Context& ctx);

  // Hands back the cached pages the connections do not hold in use: a
  // large write (a snapshot document) leaves the cache full of pages that
  // nothing reads again. Waits for the connections.
  void ReleaseMemory();

  // Closes the current connection but not the handle: the next statement
  // connects again (callers re-apply their connection settings). Used to
  // replace the file under the handle. Waits for a running statement.
  Status Disconnect();

  // Releases the connection; later calls fail with ErrSQLiteClosed. Waits
  // for a running statement or transaction to finish. Idempotent.
  Status Close();

 private:
  friend class SQLiteTx;
  struct Conn;
  struct Checkpointer;

  Result<std::unique_lock<std::timed_mutex>> Acquire(const Context& ctx);
  // These run with the connection held.
  Status EnsureOpenLocked();
  Result<ExecResult> ExecLocked(const Context& ctx, std::string_view sql, const SqlArgs& args);
  Result<std::vector<SQLRow>> QueryLocked(const Context& ctx, std::string_view sql, const SqlArgs& args,
                                          bool first_only);
  Status QueryEachLocked(const Context& ctx, std::string_view sql, const SqlArgs& args, const SQLiteRowFn& each);
  Status ExecScriptLocked(const Context& ctx, std::string_view sql);
  Status CloseConnLocked();
  // The reader's connection, opened at its first use; under reader_mu_.
  Status EnsureReaderLocked();
  void CloseReader(bool for_good);
  static int WALHook(void* self, sqlite3* db, const char* name, int frames);

  const std::string path_;
  std::function<void(const Error&)> on_disk_failure_;
  std::timed_mutex conn_mu_;
  // These two are guarded by conn_mu_.
  std::unique_ptr<Conn> conn_;
  bool closed_ = false;
  // Null for in-memory and URI databases, which keep SQLite's own
  // checkpoints. Its locks come after conn_mu_; destroyed first, as its
  // thread may take conn_mu_.
  const std::unique_ptr<Checkpointer> ckpt_;
  // QueryRowBeside's connection; its mutex comes after conn_mu_.
  std::timed_mutex reader_mu_;
  std::unique_ptr<Conn> reader_;  // these two guarded by reader_mu_
  bool reader_closed_ = false;
};

}  // namespace velnor::store
