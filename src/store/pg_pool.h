// A PostgreSQL connection pool over libpq (which has none of its own).
//
// Every connection runs with TimeZone=UTC and DateStyle=ISO, so instants
// read back in UTC whatever the server's default zone. Statements run
// through libpq's non-blocking interface: a call waits in poll(2) and ends
// when its Context is cancelled or passes its deadline, in which case the
// running statement is cancelled on the server (PQcancel, sent from a
// thread of its own) and the call returns the Context's error (Is(err,
// ErrCanceled) / ErrDeadlineExceeded) once the server has answered, or after
// at most a second, dropping the connection: an unreachable server never
// holds a caller past its deadline by more than that.
//
// Arguments are sent in text form with their types left to the server to
// infer from the statement (byte strings go as binary bytea), so a text
// argument fits TEXT, JSONB, INET, UUID and TIMESTAMP columns alike.
// Results come back in text form and are converted by the destinations of
// Scan (pg_value.h).
//
// Errors from the server carry their SQLSTATE class as named errors:
// Is(err, ErrPgUniqueViolation), Is(err, ErrPgIntegrityConstraint), ...,
// and PgErrorCode(err) gives the five-character code. Nothing here looks at
// message texts.
//
// Thread safety: PgPool is safe to use from any number of threads. A PgTx
// belongs to one thread at a time. PgResult and PgRow are immutable values
// that may be shared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/pg_value.h"

struct pg_result;

namespace velnor::store {

// ----------------------------------------------------------------- errors

// The pool was closed ("sql: database is closed").
extern const Error ErrPgPoolClosed;
// A single-row read found no row ("sql: no rows in result set").
extern const Error ErrNoRows;
// The connection failed or broke (no SQLSTATE from the server).
extern const Error ErrPgConnection;
// A server error of any SQLSTATE; the class errors below are wrapped in it.
extern const Error ErrPgServer;
// COMMIT of a transaction that an earlier statement had aborted.
extern const Error ErrPgTxAborted;

// SQLSTATE classes.
extern const Error ErrPgConnectionException;    // 08
extern const Error ErrPgDataException;          // 22
extern const Error ErrPgIntegrityConstraint;    // 23
extern const Error ErrPgInvalidTxState;         // 25
extern const Error ErrPgTxRollback;             // 40
extern const Error ErrPgSyntaxOrAccess;         // 42
extern const Error ErrPgInsufficientResources;  // 53
extern const Error ErrPgProgramLimitExceeded;   // 54 (an index entry too large, ...)
extern const Error ErrPgObjectState;            // 55
extern const Error ErrPgOperatorIntervention;   // 57
// Codes callers test for.
extern const Error ErrPgUniqueViolation;        // 23505
extern const Error ErrPgForeignKeyViolation;    // 23503
extern const Error ErrPgNotNullViolation;       // 23502
extern const Error ErrPgCheckViolation;         // 23514
extern const Error ErrPgSerializationFailure;   // 40001
extern const Error ErrPgDeadlockDetected;       // 40P01
extern const Error ErrPgUndefinedTable;         // 42P01
extern const Error ErrPgUndefinedColumn;        // 42703
extern const Error ErrPgDuplicateTable;         // 42P07
extern const Error ErrPgDuplicateObject;        // 42710
extern const Error ErrPgQueryCanceled;          // 57014
extern const Error ErrPgStringTooLong;          // 22001

// The SQLSTATE of a server error anywhere in err's cause chain, or "" when
// err did not come from the server.
std::string PgErrorCode(const Error& err);

// ---------------------------------------------------------------- results

// The rows of one statement (text form). Cheap to copy.
class PgResult {
 public:
  PgResult() = default;

  int Rows() const;
  int Columns() const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int row, int col) const;
  // The column's text ("" for NULL). For bytea this is the hex form.
  std::string_view Text(int row, int col) const;
  // The count in the command tag (rows inserted, updated, deleted or
  // selected); 0 when the statement reports none.
  int64_t RowsAffected() const;
  // The command tag ("INSERT 0 1", "CREATE TABLE", ...).
  std::string_view CommandTag() const;

  class Row;
  Row At(int row) const;
  // The first row, or ErrNoRows.
  Result<Row> First() const;

  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class PgConn;
  explicit PgResult(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}
  std::shared_ptr<pg_result> res_;
};

// One row of a PgResult; a RowSource for the row mapping's scanners.
class PgResult::Row : public RowSource {
 public:
  Row(const PgResult* result, int row) : result_(*result), row_(row) {}
  Status Scan(std::span<const SqlDest> dests) override;
  bool IsNull(int col) const { return result_.IsNull(row_, col); }
  std::string_view Text(int col) const { return result_.Text(row_, col); }
  int index() const { return row_; }

 private:
  PgResult result_;
  int row_;
};

class PgResult::Iterator {
 public:
  Iterator(const PgResult* r, int i) : r_(r), i_(i) {}
  Row operator*() const { return Row(r_, i_); }
  Iterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator!=(const Iterator& o) const { return i_ != o.i_; }

 private:
  const PgResult* r_;
  int i_;
};

// ------------------------------------------------------------- statements

// A statement text registered with a pool. It is prepared on each
// connection the first time that connection runs it, and reused there.
// Copies share the registration. An empty PgStatement is invalid.
class PgStatement {
 public:
  PgStatement() = default;
  bool valid() const { return def_ != nullptr; }
  const std::string& sql() const;
  // Marks the statement closed: later runs fail. Connections that prepared
  // it release it when they are retired.
  void Close() const;
  bool closed() const;

  struct Def {
    uint64_t id;
    std::string name;
    std::string sql;
    std::atomic<bool> closed{false};
  };

 private:
  friend class PgPool;
  friend class PgConn;
  explicit PgStatement(std::shared_ptr<Def> def) : def_(std::move(def)) {}
  std::shared_ptr<Def> def_;
};

// ---------------------------------------------------------------- queries

// What both a pool and a transaction can run.
class PgQuerier {
 public:
  virtual ~PgQuerier() = default;
  // Runs one statement with arguments ($1 = args[0]) through the extended
  // protocol. Returns its rows, or the server's, connection's or Context's
  // error.
  virtual Result<PgResult> Exec(const Context& ctx, std::string_view sql, const SqlArgs& args = {}) = 0;
  // Runs a registered statement, preparing it on the connection first when
  // that connection has not prepared it yet.
  virtual Result<PgResult> Exec(const Context& ctx, const PgStatement& stmt, const SqlArgs& args = {}) = 0;
};

class PgConn;
struct PgBackends;
class PgPool;

// A transaction on one connection of the pool. Move-only. Dropping an open
// transaction rolls it back and returns the connection. BEGIN is sent with
// the first statement, in the same round trip; a transaction that ran none
// sends nothing.
class PgTx : public PgQuerier {
 public:
  PgTx(PgTx&& o) noexcept;
  PgTx& operator=(PgTx&& o) noexcept;
  ~PgTx() override;

  Result<PgResult> Exec(const Context& ctx, std::string_view sql, const SqlArgs& args = {}) override;
  Result<PgResult> Exec(const Context& ctx, const PgStatement& stmt, const SqlArgs& args = {}) override;
  // Prepares stmt on this transaction's connection now (nothing when it is
  // already prepared there), so a bad statement fails before any row.
  Status Prepare(const Context& ctx, const PgStatement& stmt);
  // Runs stmt once per argument list in one round trip (libpq pipeline
  // mode), in order. Stops at the first failure: its index goes to
  // *failed_index (when given) and its error is returned; the transaction is
  // then aborted and can only be rolled back.
  Status ExecBatch(const Context& ctx, const PgStatement& stmt, std::span<const SqlArgs> rows,
                   size_t* failed_index = nullptr);
  // COMMIT. A transaction that an earlier statement aborted is rolled back
  // and the commit fails. The connection goes back to the pool either way.
  Status Commit(const Context& ctx);
  // Runs a last statement and COMMIT in one round trip: its rows once the
  // commit is done; else the statement's or the commit's error (as Commit,
  // ErrPgTxAborted after an earlier statement failed), with the transaction
  // rolled back. The transaction is finished either way.
  Result<PgResult> ExecCommit(const Context& ctx, const PgStatement& stmt, const SqlArgs& args = {});
  Result<PgResult> ExecCommit(const Context& ctx, std::string_view sql, const SqlArgs& args = {});
  // ROLLBACK; the connection goes back to the pool. Nothing when finished.
  Status Rollback(const Context& ctx);
  bool finished() const { return conn_ == nullptr; }

 private:
  friend class PgPool;
  PgTx(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConn> conn);
  Status Finish(const Context& ctx, bool commit);
  // One statement (stmt, else the text unnamed), with BEGIN when it is the
  // first and COMMIT after it when commit is set.
  Result<PgResult> Run(const Context& ctx, const PgStatement* stmt, std::string_view sql, const SqlArgs& args,
                       bool commit);
  // ExecCommit: Run with COMMIT (unless an earlier statement aborted the
  // transaction), then the transaction ended either way.
  Result<PgResult> RunAndCommit(const Context& ctx, const PgStatement* stmt, std::string_view sql,
                                const SqlArgs& args);

  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgConn> conn_;
  bool begun_ = false;  // BEGIN has been sent
  bool held_ = false;   // counted in the pool's held transactions
};

// ------------------------------------------------------------------- pool

struct PgPoolOptions {
  int max_open = 50;                              // connections open at once
  int max_idle = 20;                              // kept idle for reuse
  Duration max_lifetime = Duration::Minutes(5);   // retired after this age
  Duration max_idle_time = Duration::Minutes(1);  // retired after idling this long
};

struct PgPoolStats {
  int64_t max_open = 0;
  int64_t open = 0;     // connections open now (in use + idle)
  int64_t in_use = 0;
  int64_t idle = 0;
  int64_t wait_count = 0;          // callers that had to wait for a connection
  Duration wait_duration;          // their total waiting time
  int64_t max_idle_closed = 0;     // closed because max_idle was reached
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;
};

class PgPool : public PgQuerier, public std::enable_shared_from_this<PgPool> {
 public:
  // A pool on a PostgreSQL URL or key=value connection string. Nothing is
  // connected yet (as Go's sql.Open); fails only on a malformed string.
  static Result<std::shared_ptr<PgPool>> Open(std::string_view conninfo, PgPoolOptions options = {});
  ~PgPool() override;

  // Checks that the server answers (connecting when needed).
  Status Ping(const Context& ctx);

  Result<PgResult> Exec(const Context& ctx, std::string_view sql, const SqlArgs& args = {}) override;
  Result<PgResult> Exec(const Context& ctx, const PgStatement& stmt, const SqlArgs& args = {}) override;
  // Sends a text without arguments through the simple-query protocol: it
  // may hold several statements, which the server runs as one implicit
  // transaction (all or nothing). Returns the last statement's result.
  Result<PgResult> ExecScript(const Context& ctx, std::string_view sql);

  // Starts a transaction on a connection held until Commit or Rollback
  // (its BEGIN goes with the first statement).
  Result<PgTx> Begin(const Context& ctx);
  // A transaction its caller keeps open while it may take more of this
  // pool's connections (a request's reads between its lookup and its
  // write). Granted only while fewer than half the connections are so
  // held, so those reads always find one; nullopt otherwise, and the
  // caller goes without.
  Result<std::optional<PgTx>> BeginHeld(const Context& ctx);

  // Registers a statement for per-connection preparation. Never fails; a
  // bad text fails when it is first run (or prepared with PrepareNow).
  PgStatement Register(std::string sql);
  // Registers and prepares on one connection now, so that a bad text fails
  // here.
  Result<PgStatement> PrepareNow(const Context& ctx, std::string sql);

  // How many texts run through Exec(sql) the pool prepares at most; later
  // new texts stay unnamed.
  static constexpr size_t kMaxAutoStatements = 1024;

  // Waits until no connection is in use, with new callers held back, then
  // closes every connection. Until Resume, callers wait (bounded by their
  // Context). Used around operations that replace the database's contents.
  // Fails (and resumes) when ctx ends first.
  Status Pause(const Context& ctx);
  void Resume();

  PgPoolStats Stats() const;
  const PgPoolOptions& options() const { return options_; }
  // Whether pid is the server process of one of this pool's open
  // connections (a notification's sender, say). Thread-safe.
  bool OwnsBackend(int pid) const;
  // The connection string as given (it may hold a password; never log it).
  const std::string& conninfo() const { return conninfo_; }

  // Closes idle connections now and the others when they come back; every
  // later call fails with ErrPgPoolClosed. Safe to call more than once.
  Status Close();
  bool closed() const;

 private:
  friend class PgTx;
  friend class PgListener;
  struct Key {};

 public:
  PgPool(Key, std::string conninfo, std::vector<std::pair<std::string, std::string>> params,
         PgPoolOptions options);

 private:
  Result<std::unique_ptr<PgConn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<PgConn> conn);
  void RetireLocked(std::vector<std::unique_ptr<PgConn>>& out);
  // The registration of a text run through Exec(sql) from its second use
  // on, so a hot statement skips parsing and planning on the server while a
  // one-off text (a migration step, a text built per call) costs no extra
  // round trip. Invalid when the text should go unnamed this time.
  PgStatement AutoStatement(std::string_view sql, const SqlArgs& args);

  const std::string conninfo_;
  const std::vector<std::pair<std::string, std::string>> params_;
  const PgPoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PgConn>> idle_;  // most recently used at the back
  int open_ = 0;
  int in_use_ = 0;
  std::atomic<int> held_txs_{0};  // BeginHeld's, not yet finished
  bool closed_ = false;
  bool paused_ = false;
  int64_t wait_count_ = 0;
  int64_t wait_ns_ = 0;
  int64_t max_idle_closed_ = 0;
  int64_t max_idle_time_closed_ = 0;
  int64_t max_lifetime_closed_ = 0;
  std::atomic<uint64_t> next_stmt_{1};
  // The server processes of the open connections; shared with them, as
  // each takes itself out when it closes.
  std::shared_ptr<PgBackends> backends_;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::mutex auto_mu_;
  // An invalid statement marks a text seen once.
  std::unordered_map<std::string, PgStatement, TextHash, std::equal_to<>> auto_;
};

// ------------------------------------------------------------- listener

// A connection of its own, apart from the pool's, that LISTENs on one
// channel: the payload of every notification committed on it (pg_notify,
// by any session of any process) reaches notify, in commit order, on the
// listener's thread. The connection has the pool's settings, with TCP
// keepalives so that a silent network fails it within about half a minute.
//
// While it is not listening (before the first connection, after a loss,
// until a new connection listens again) notifications are missed: lost
// says so first, listening says when they arrive again, and a caller that
// keeps what it read trusts it only in between. The thread tries again
// every retry_after until Stop, which the owner must call (the thread holds
// the object); no handler starts after Stop has returned, unless Stop was
// called from a handler, which then returns at once.
class PgListener : public std::enable_shared_from_this<PgListener> {
 public:
  struct Handlers {
    std::function<void()> listening;
    // sender_pid: the server process of the session that notified.
    std::function<void(std::string_view payload, int sender_pid)> notify;
    std::function<void(const Error&)> lost;
  };

  // channel: lower-case letters, digits and "_" (it is spliced into LISTEN).
  static std::shared_ptr<PgListener> Start(const PgPool& pool, std::string channel, Handlers handlers,
                                           Duration retry_after = Duration::Seconds(1));
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;

  // Ends the connection and the thread.
  void Stop();
  bool listening() const { return listening_.load(std::memory_order_acquire); }

 private:
  void Run();

  struct Key {};

 public:
  PgListener(Key, std::vector<std::pair<std::string, std::string>> params, std::string channel, Handlers handlers,
             Duration retry_after);

 private:
  const std::vector<std::pair<std::string, std::string>> params_;
  const std::string channel_;
  const Handlers handlers_;
  const Duration retry_after_;
  CancelableContext stop_;
  std::atomic<bool> listening_{false};
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace velnor::store
