/*
 * Runs SQL on PostgreSQL over non-blocking libpq, watching the caller's Context while it waits,
 * and shares a bounded set of connections between threads. A PgPool call takes a PgConn with
 * Acquire, marshals the arguments, sends, reads the results and hands the connection to Release,
 * which closes it if it is broken or still inside a transaction. PgTx keeps one connection from
 * Begin until it finishes. A prepared statement is a pool-wide definition that each connection
 * prepares on first use. Server errors are chained by SQLSTATE to the named errors below.
 * PgListener uses a connection of its own, outside the pool's limits.
 */
#include "store/pg_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/mutex.h"
#include "base/strings.h"

namespace velnor::store {

// ----------------------------------------------------------------- errors

const Error ErrPgPoolClosed("sql: database is closed");
const Error ErrNoRows("sql: no rows in result set");
const Error ErrPgConnection("postgresql connection failure");
const Error ErrPgServer("postgresql server error");
const Error ErrPgTxAborted("current transaction is aborted; it was rolled back");

// The errors form a tree: ErrPgServer, then one error per SQLSTATE class, then single codes.
// Initialisation runs in order of definition within a source file, so a parent must stay above the
// errors that wrap it.
const Error ErrPgConnectionException = WrapWith(ErrPgServer, "connection_exception");
const Error ErrPgDataException = WrapWith(ErrPgServer, "data_exception");
const Error ErrPgIntegrityConstraint = WrapWith(ErrPgServer, "integrity_constraint_violation");
const Error ErrPgInvalidTxState = WrapWith(ErrPgServer, "invalid_transaction_state");
const Error ErrPgTxRollback = WrapWith(ErrPgServer, "transaction_rollback");
const Error ErrPgSyntaxOrAccess = WrapWith(ErrPgServer, "syntax_error_or_access_rule_violation");
const Error ErrPgInsufficientResources = WrapWith(ErrPgServer, "insufficient_resources");
const Error ErrPgProgramLimitExceeded = WrapWith(ErrPgServer, "program_limit_exceeded");
const Error ErrPgObjectState = WrapWith(ErrPgServer, "object_not_in_prerequisite_state");
const Error ErrPgOperatorIntervention = WrapWith(ErrPgServer, "operator_intervention");

// Single codes that callers are likely to test for. A new one also needs a row in the codes table
// of CodeRegistry; without it ForCode would make a separate error for that code and Is() on the
// name defined here would not match.
const Error ErrPgUniqueViolation = WrapWith(ErrPgIntegrityConstraint, "unique_violation");
const Error ErrPgForeignKeyViolation = WrapWith(ErrPgIntegrityConstraint, "foreign_key_violation");
const Error ErrPgNotNullViolation = WrapWith(ErrPgIntegrityConstraint, "not_null_violation");
const Error ErrPgCheckViolation = WrapWith(ErrPgIntegrityConstraint, "check_violation");
const Error ErrPgSerializationFailure = WrapWith(ErrPgTxRollback, "serialization_failure");
const Error ErrPgDeadlockDetected = WrapWith(ErrPgTxRollback, "deadlock_detected");
const Error ErrPgUndefinedTable = WrapWith(ErrPgSyntaxOrAccess, "undefined_table");
const Error ErrPgUndefinedColumn = WrapWith(ErrPgSyntaxOrAccess, "undefined_column");
const Error ErrPgDuplicateTable = WrapWith(ErrPgSyntaxOrAccess, "duplicate_table");
const Error ErrPgDuplicateObject = WrapWith(ErrPgSyntaxOrAccess, "duplicate_object");
const Error ErrPgQueryCanceled = WrapWith(ErrPgOperatorIntervention, "query_canceled");
const Error ErrPgStringTooLong = WrapWith(ErrPgDataException, "string_data_right_truncation");

namespace {

// One named error per SQLSTATE, made on first sight and chained to its
// class, so that callers test codes with Is() and PgErrorCode finds them.
class CodeRegistry {
 public:
  // Seeds both maps with copies of the named errors, so the first call of Registry() must come
  // after those globals have been initialised.
  CodeRegistry() {
    const std::pair<const char*, const Error*> classes[] = {
        {"08", &ErrPgConnectionException}, {"22", &ErrPgDataException},
        {"23", &ErrPgIntegrityConstraint},  {"25", &ErrPgInvalidTxState},
        {"40", &ErrPgTxRollback},           {"42", &ErrPgSyntaxOrAccess},
        {"53", &ErrPgInsufficientResources}, {"54", &ErrPgProgramLimitExceeded},
        {"55", &ErrPgObjectState},
        {"57", &ErrPgOperatorIntervention},
    };
    for (auto& [c, e] : classes) classes_.emplace(c, *e);
    const std::pair<const char*, const Error*> codes[] = {
        {"23505", &ErrPgUniqueViolation},      {"23503", &ErrPgForeignKeyViolation},
        {"23502", &ErrPgNotNullViolation},     {"23514", &ErrPgCheckViolation},
        {"40001", &ErrPgSerializationFailure}, {"40P01", &ErrPgDeadlockDetected},
        {"42P01", &ErrPgUndefinedTable},       {"42703", &ErrPgUndefinedColumn},
        {"42P07", &ErrPgDuplicateTable},       {"42710", &ErrPgDuplicateObject},
        {"57014", &ErrPgQueryCanceled},        {"22001", &ErrPgStringTooLong},
    };
    for (auto& [c, e] : codes) codes_.emplace(c, *e);
  }

  // Returns the same error for the same code each time, which CodeOf needs to find it again. 23505
  // is in the table and gives ErrPgUniqueViolation. 23P01 is not: its class 23 is, so "sqlstate
  // 23P01" is made as a child of ErrPgIntegrityConstraint and kept. For P0001 the class is new
  // too, so "class P0" is first made under ErrPgServer.
  Error ForCode(const std::string& code) {
    std::lock_guard l(mu_);
    auto it = codes_.find(code);
    if (it != codes_.end()) return it->second;
    std::string cls = code.substr(0, 2);
    auto cit = classes_.find(cls);
    if (cit == classes_.end()) cit = classes_.emplace(cls, WrapWith(ErrPgServer, "class " + cls)).first;
    return codes_.emplace(code, WrapWith(cit->second, "sqlstate " + code)).first->second;
  }

  // Compares identity, not text, against the stored codes. A bare class error such as
  // ErrPgDataException is not in codes_ and gives an empty string.
  std::string CodeOf(const Error& e) {
    std::lock_guard l(mu_);
    for (auto& [code, err] : codes_) {
      if (e.SameAs(err)) return code;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::map<std::string, Error> classes_;
  std::map<std::string, Error> codes_;
};

CodeRegistry& Registry() {
  // Allocated once and never deleted, so that code running during static destruction can still
  // look errors up. The function-local static makes the first call thread-safe.
  static CodeRegistry* r = new CodeRegistry();
  return *r;
}

// libpq ends its messages with a newline, which would break up the texts they are wrapped into.
std::string TrimMessage(const char* m) {
  if (m == nullptr) return "";
  return std::string(TrimSpace(m));
}

Error ServerError(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // A result without these fields was made by libpq itself, for example when the connection
  // dropped, and not sent by the server. It is therefore chained to ErrPgConnection and has no
  // SQLSTATE.
  if (code == nullptr || msg == nullptr) {
    return WrapWith(ErrPgConnection, TrimMessage(PQresultErrorMessage(r)));
  }
  // The severity is the untranslated one, so the text starts alike whatever language the server
  // reports in: "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)".
  std::string text = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", msg, code);
  return WrapWith(Registry().ForCode(code), std::move(text));
}

// A null connection is what PQconnectStartParams returns when it cannot allocate one, hence "out
// of memory". An empty libpq message becomes "connection lost", so the error always says
// something.
Error ConnError(PGconn* c, std::string_view what = {}) {
  std::string m = c ? TrimMessage(PQerrorMessage(c)) : std::string("out of memory");
  if (m.empty()) m = "connection lost";
  if (!what.empty()) m = fmt::format("{}: {}", what, m);
  return WrapWith(ErrPgConnection, std::move(m));
}

Error CtxError(const Context& ctx) {
  auto e = ctx.Err();
  return e ? *e : ErrCanceled;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResPtr = std::unique_ptr<PGresult, ResultDeleter>;

// An eventfd that a Context's OnDone callback writes to, waking a poll.
// Shared with the callback so it outlives a late-running callback.
struct WakeFd {
  int fd = -1;
  // Set after every write, so a statement whose context never ended skips
  // the read; a write seen before its flag only costs one early poll return.
  std::atomic<bool> written{false};
  // Non-blocking, because Drain reads until the descriptor is empty and would hang on the last
  // read otherwise. A failed eventfd leaves fd at -1, which Connect checks before it uses the
  // descriptor.
  WakeFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
  // The eventfd stays readable until it is drained, so a wake that comes before the poll starts is
  // not lost: that poll returns at once.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    written.store(true, std::memory_order_release);
  }
  void DrainIfWritten() {
    if (written.exchange(false, std::memory_order_acq_rel)) Drain();
  }
  void Drain() {
    // Cleared before the read. In the other order a Wake landing between the read and the clear
    // would lose its flag, and DrainIfWritten would leave the descriptor readable for the next
    // statement.
    written.store(false, std::memory_order_relaxed);
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
  }
};

// Replaces libpq's default processor, which prints server notices to stderr.
void NoticeSink(void*, const char*) {}

constexpr Oid kByteaOid = 17;
// How long a call whose context ended waits for the server to answer the
// cancellation; after it the connection is dropped, so a cancel that cannot
// reach the server delays the caller by this much at most.
constexpr int64_t kCancelGraceNs = 1'000'000'000;
// Cancel requests in flight at once; beyond it the connection is only
// dropped (the server notices when it next writes to it).
constexpr int kMaxCancelsInFlight = 16;

std::atomic<int> cancels_in_flight{0};

// PQcancel opens a connection of its own and waits for the server to close
// it, which takes as long as the network lets it (minutes against an
// unreachable server); it runs on a thread of its own with its own copy of
// the cancel key, so no caller ever waits for it.
void SendCancel(PGconn* conn) {
  // Takes a slot first and checks afterwards, so two threads cannot both get the last one. The
  // 17th request sees 16, gives its slot back and leaves; each later way out of the function or
  // thread gives it back as well.
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  // Made on the calling thread because it reads conn. The PGcancel is independent of the
  // connection afterwards, so the connection may be closed while the thread still runs.
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  try {
    std::thread([cancel] {
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
      cancels_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started, so the lambda that would have freed the key and the slot never runs.
    PQfreeCancel(cancel);
    cancels_in_flight.fetch_sub(1);
  }
}

// Uses PostgreSQL's spelling of the special values. For the rest fmt writes the shortest digits
// that read back as the same double, so 0.1 is sent as "0.1" and loses nothing.
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

// Statement arguments in libpq's arrays.
struct Params {
  // Owns the bytes that values points into; it must not be resized or changed between Marshal and
  // the send.
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

// Fills p for one statement, resetting every array first so that one Params can serve row after
// row. Type 0 lets the server infer a parameter's type from the statement; bytes alone are sent in
// binary with an explicit type. Fails before anything is sent.
Status Marshal(const SqlArgs& args, Params& p) {
  const size_t n = args.size();
  p.storage.assign(n, std::string());
  p.values.assign(n, nullptr);
  p.lengths.assign(n, 0);
  p.formats.assign(n, 0);
  p.types.assign(n, 0);
  std::vector<bool> null(n, false);
  for (size_t i = 0; i < n; i++) {
    const auto& v = args[i].storage();
    std::string& s = p.storage[i];
    if (std::holds_alternative<SqlNull>(v)) {
      null[i] = true;
    } else if (auto t = std::get_if<std::string>(&v)) {
      // libpq reads a text-format argument up to its first NUL, so the value would be cut short
      // without an error. Messages count from one: index 0 is reported as $1.
      if (t->find('\0') != std::string::npos) {
        return Fail(Errorf("argument ${} holds a NUL byte, which PostgreSQL text cannot store", i + 1));
      }
      s = *t;
    } else if (auto x = std::get_if<int64_t>(&v)) {
      s = std::to_string(*x);
    } else if (auto d = std::get_if<double>(&v)) {
      s = FormatDouble(*d);
    } else if (auto b = std::get_if<bool>(&v)) {
      s = *b ? "true" : "false";
    } else if (auto tm = std::get_if<Time>(&v)) {
      s = FormatPgTimestamp(*tm);
    } else if (auto by = std::get_if<SqlBytes>(&v)) {
      s = by->data;
      p.formats[i] = 1;
      p.types[i] = kByteaOid;
    } else if (auto arr = std::get_if<std::vector<std::string>>(&v)) {
      for (const auto& e : *arr) {
        if (e.find('\0') != std::string::npos) {
          return Fail(Errorf("argument ${} holds a NUL byte, which PostgreSQL text cannot store", i + 1));
        }
      }
      // The array travels as one text argument in PostgreSQL's array notation, which is why its
      // elements are checked for NUL as well.
      s = FormatPostgresTextArray(*arr);
    }
  }
  for (size_t i = 0; i < n; i++) {
    // A null pointer in values is SQL NULL. An empty string keeps a valid pointer with length 0,
    // so the two stay distinct.
    if (null[i]) continue;
    p.values[i] = p.storage[i].data();
    p.lengths[i] = static_cast<int>(p.storage[i].size());
  }
  return Ok();
}

}  // namespace

std::string PgErrorCode(const Error& err) {
  // Walks from the outermost wrapper towards the root cause, so context added by callers does not
  // hide the code. An error that did not come from the server gives an empty string.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    std::string c = Registry().CodeOf(*e);
    if (!c.empty()) return c;
  }
  return "";
}

// ---------------------------------------------------------------- results

int PgResult::Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int PgResult::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string_view PgResult::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}
bool PgResult::IsNull(int row, int col) const { return !res_ || PQgetisnull(res_.get(), row, col) != 0; }
// The view points into the libpq result and stays valid while some PgResult shares it. SQL NULL
// also reads as empty text; IsNull tells the two apart.
std::string_view PgResult::Text(int row, int col) const {
  if (!res_) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}
int64_t PgResult::RowsAffected() const {
  if (!res_) return 0;
  std::string_view t = PQcmdTuples(res_.get());
  int64_t v = 0;
  // PQcmdTuples gives the count as text: "3" after DELETE 3. For a command without a count it is
  // empty, from_chars then changes nothing and the result is 0.
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}
std::string_view PgResult::CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }
PgResult::Row PgResult::At(int row) const { return Row(this, row); }
Result<PgResult::Row> PgResult::First() const {
  if (Rows() == 0) return Fail(ErrNoRows);
  return Row(this, 0);
}
PgResult::Iterator PgResult::begin() const { return Iterator(this, 0); }
PgResult::Iterator PgResult::end() const { return Iterator(this, Rows()); }

// Assigns the columns of one row from left to right. The number of destinations must match
// exactly, and a failure at column c leaves the destinations before it already written.
Status PgResult::Row::Scan(std::span<const SqlDest> dests) {
  const int n = result_.Columns();
  if (static_cast<int>(dests.size()) != n) {
    return Fail(Errorf("sql: expected {} destination arguments in Scan, not {}", n, dests.size()));
  }
  PGresult* r = result_.res_.get();
  for (int c = 0; c < n; c++) {
    const bool null = PQgetisnull(r, row_, c) != 0;
    // The column's name only for a message: looking it up costs a strlen
    // per field of every row.
    const SqlDest& dest = dests[static_cast<size_t>(c)];
    // A null pointer tells AssignPgText that the field is SQL NULL; PQgetvalue itself would return
    // an empty string for it.
    const char* text = null ? nullptr : PQgetvalue(r, row_, c);
    size_t len = static_cast<size_t>(PQgetlength(r, row_, c));
    bool bytea = PQftype(r, c) == kByteaOid;
    // The usual path passes no name. When it fails, the same assignment is repeated below with the
    // column's name, so the lookup is paid for by errors alone.
    if (detail::AssignPgText(dest, text, len, bytea, c, {})) continue;
    return detail::AssignPgText(dest, text, len, bytea, c, PQfname(r, c));
  }
  return Ok();
}

const std::string& PgStatement::sql() const {
  static const std::string kEmpty;
  return def_ ? def_->sql : kEmpty;
}
void PgStatement::Close() const {
  // Sets a flag in the definition shared by the copies of this handle, so closing one closes them
  // all. Nothing is sent to the server: sessions that prepared the statement keep it until they
  // end, and later calls are refused by PgConn::Prepare.
  if (def_) def_->closed = true;
}
bool PgStatement::closed() const { return !def_ || def_->closed; }

// ------------------------------------------------------------- connection

struct PgBackends {
  // Guards pids, which connections change while OwnsBackend reads it from other threads. The set
  // is held by shared pointer, so a connection can remove itself whatever is destroyed first.
  std::mutex mu;
  std::unordered_set<int> pids;
};

// One server session, used by one caller at a time; nothing in it is locked. Statements follow one
// pattern: marshal, set up an Op, check the Context, send, flush, then read until libpq has no
// more results. Failures that leave the protocol state unknown set bad_, and the pool then closes
// the connection instead of reusing it.
class PgConn {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  // Connects with libpq's asynchronous calls, so that ctx can end the wait. On every early return
  // the unique_ptr closes the half-open connection.
  static Result<std::unique_ptr<PgConn>> Connect(const Context& ctx, const Params& params) {
    std::unique_ptr<PgConn> c(new PgConn());
    if (c->wake_->fd < 0) return Fail(Errorf("eventfd: {}", strerror(errno)));
    std::vector<const char*> kw, val;
    for (auto& [k, v] : params) {
      kw.push_back(k.c_str());
      val.push_back(v.c_str());
    }
    // libpq takes parallel arrays that end in a null keyword.
    kw.push_back(nullptr);
    val.push_back(nullptr);
    c->conn_ = PQconnectStartParams(kw.data(), val.data(), 0);
    if (c->conn_ == nullptr) return Fail(ConnError(nullptr));
    if (PQstatus(c->conn_) == CONNECTION_BAD) return Fail(ConnError(c->conn_));
    PQsetNoticeProcessor(c->conn_, NoticeSink, nullptr);
    Registration reg = c->Watch(ctx);
    // libpq asks callers to begin as if PQconnectPoll had just returned WRITING, that is, to wait
    // until the socket is writable before the first call.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Fail(ConnError(c->conn_));
      if (ctx.Done()) return Fail(CtxError(ctx));
      short ev = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      // PQconnectPoll reads the socket itself during the handshake, so input is not consumed here.
      // PollOnce asks for the socket anew each time, because libpq may open another one when it
      // moves on to the next address.
      VELNOR_RETURN_IF_ERROR(c->PollOnce(ctx, ev, /*consume=*/false));
      st = PQconnectPoll(c->conn_);
    }
    // From here on sends return with data still buffered, and Flush must push it out. In blocking
    // mode a send could hang with no regard for the Context.
    if (PQsetnonblocking(c->conn_, 1) != 0) return Fail(ConnError(c->conn_));
    c->created_ns_ = MonotonicNanos();
    c->last_used_ns_ = c->created_ns_;
    return c;
  }

  ~PgConn() {
    if (backends_) {
      // The pid is removed before the session closes. Afterwards the server may give the same pid
      // to a new session, and a late erase could remove that session's entry.
      std::lock_guard l(backends_->mu);
      backends_->pids.erase(pid_);
    }
    if (conn_) PQfinish(conn_);
  }

  // Counts this connection among backends until it closes.
  void Own(std::shared_ptr<PgBackends> backends) {
    pid_ = PQbackendPID(conn_);
    if (pid_ == 0) return;
    backends_ = std::move(backends);
    std::lock_guard l(backends_->mu);
    backends_->pids.insert(pid_);
  }

  // Combines the flag set by this class with libpq's own view; the flag covers connections that
  // libpq still regards as healthy but whose state is no longer known.
  bool bad() const { return bad_ || PQstatus(conn_) != CONNECTION_OK; }
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(conn_); }
  int64_t created_ns() const { return created_ns_; }
  int64_t last_used_ns() const { return last_used_ns_; }
  void Touch() { last_used_ns_ = MonotonicNanos(); }

  Result<PgResult> ExecParams(const Context& ctx, std::string_view sql, const SqlArgs& args) {
    ::velnor::store::Params p;
    // Runs before the Op and the send, so a bad argument fails with the connection untouched and
    // reusable.
    VELNOR_RETURN_IF_ERROR(Marshal(args, p));
    std::string text(sql);
    // The watch is in place before ctx is checked. A Context that ends after the check then wakes
    // the poll, where the other order would leave a gap. Ending before the send costs nothing: the
    // connection stays good.
    Op op(this, ctx);
    if (ctx.Done()) return Fail(CtxError(ctx));
    if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), p.types.data(),
                           p.values.data(), p.lengths.data(), p.formats.data(), 0)) {
      return Broken();
    }
    return CollectOne(op);
  }

  // Prepares the definition on this session unless it is there already; later calls return without
  // a round trip. The id is remembered after success only, so a failed attempt is tried again next
  // time. PostgreSQL keeps prepared statements across a rollback, so prepared_ stays right when a
  // transaction is undone.
  Status Prepare(const Context& ctx, const PgStatement& stmt) {
    const auto& def = *stmt.def_;
    if (def.closed) return Fail("sql: statement is closed");
    if (prepared_.contains(def.id)) return Ok();
    Op op(this, ctx);
    if (ctx.Done()) return Fail(CtxError(ctx));
    if (!PQsendPrepare(conn_, def.name.c_str(), def.sql.c_str(), 0, nullptr)) return Fail(Broken().error());
    VELNOR_RETURN_IF_ERROR(CollectOne(op));
    prepared_.insert(def.id);
    return Ok();
  }

  Result<PgResult> ExecPrepared(const Context& ctx, const PgStatement& stmt, const SqlArgs& args) {
    if (!stmt.valid()) return Fail("sql: invalid statement");
    // Costs one extra round trip the first time this connection meets the statement. A pool of ten
    // connections may therefore prepare the same statement ten times.
    VELNOR_RETURN_IF_ERROR(Prepare(ctx, stmt));
    ::velnor::store::Params p;
    VELNOR_RETURN_IF_ERROR(Marshal(args, p));
    Op op(this, ctx);
    if (ctx.Done()) return Fail(CtxError(ctx));
    if (!PQsendQueryPrepared(conn_, stmt.def_->name.c_str(), static_cast<int>(args.size()),
                             p.values.data(), p.lengths.data(), p.formats.data(), 0)) {
      return Broken();
    }
    return CollectOne(op);
  }

  // Simple-query protocol; the first failing statement's error, else the
  // last result.
  Result<PgResult> ExecSimple(const Context& ctx, std::string_view sql) {
    std::string text(sql);
    Op op(this, ctx);
    if (ctx.Done()) return Fail(CtxError(ctx));
    if (!PQsendQuery(conn_, text.c_str())) return Broken();
    return CollectOne(op);
  }

  // One statement (stmt, else the text sql unnamed) with BEGIN before it
  // and COMMIT after it, either or both, sent together and answered in one
  // round trip. The statement's rows once every part has been answered
  // (the commit included); else the first error: a statement that fails
  // leaves COMMIT unrun and the transaction open and aborted.
  Result<PgResult> ExecFramed(const Context& ctx, const PgStatement* stmt, std::string_view sql, const SqlArgs& args,
                              bool begin, bool commit) {
    // Has to come before pipeline mode: it reads its answer through CollectOne, which expects a
    // single command on the wire.
    if (stmt != nullptr) VELNOR_RETURN_IF_ERROR(Prepare(ctx, *stmt));
    ::velnor::store::Params p;
    VELNOR_RETURN_IF_ERROR(Marshal(args, p));
    std::string text(stmt != nullptr ? std::string_view() : sql);
    Op op(this, ctx);
    if (ctx.Done()) return Fail(CtxError(ctx));
    if (!PQenterPipelineMode(conn_)) return Broken();
    auto control = [this](const char* command) {
      return PQsendQueryParams(conn_, command, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    };
    const int n = static_cast<int>(args.size());
    bool sent = (!begin || control("BEGIN")) &&
                (stmt != nullptr ? PQsendQueryPrepared(conn_, stmt->def_->name.c_str(), n, p.values.data(),
                                                       p.lengths.data(), p.formats.data(), 0)
                                 : PQsendQueryParams(conn_, text.c_str(), n, p.types.data(), p.values.data(),
                                                     p.lengths.data(), p.formats.data(), 0)) != 0 &&
                (!commit || control("COMMIT")) && PQpipelineSync(conn_) != 0;
    // Part of the sequence may already be buffered or sent, so the session cannot be brought back
    // to a known state and is given up.
    if (!sent) return Broken();
    VELNOR_RETURN_IF_ERROR(Flush(op));
    // Position of the statement among the answers. With begin they are BEGIN 0, statement 1,
    // COMMIT 2; without it the statement is 0 and COMMIT 1.
    const size_t mine = begin ? 1 : 0;
    ResPtr rows;
    bool rolled_back = false;
    VELNOR_RETURN_IF_ERROR(ReadPipeline(op, nullptr, [&](size_t index, ResPtr r) {
      if (index == mine) {
        // PostgreSQL answers COMMIT in an aborted transaction with success and the tag ROLLBACK.
        // The tag is the one sign that nothing was committed.
        rows = std::move(r);
      } else if (index > mine && std::string_view(PQcmdStatus(r.get())) == "ROLLBACK") {
        rolled_back = true;
      }
    }));
    if (rolled_back) return Fail(ErrPgTxAborted);
    if (!rows) return Fail(Error("sql: no result for the statement"));
    return PgResult(std::shared_ptr<pg_result>(rows.release(), ResultDeleter()));
  }

  // Waits for notifications of the channels this connection listens on,
  // handing each (its payload) to fn, until ctx ends (its error) or the
  // connection fails (the connection's error).
  Status AwaitNotifications(const Context& ctx, const std::function<void(std::string_view, int)>& fn) {
    Registration reg = Watch(ctx);
    for (;;) {
      // Read before polling: notifications may already sit in libpq's buffer, for instance those
      // that came along with the answer to LISTEN, and the socket would not become readable for
      // them again.
      while (PGnotify* n = PQnotifies(conn_)) {
        std::string payload = n->extra != nullptr ? n->extra : "";
        const int sender = n->be_pid;
        // The payload is copied and the notification freed before fn runs, so nothing leaks if fn
        // does not return normally.
        PQfreemem(n);
        fn(payload, sender);
      }
      if (ctx.Done()) return Fail(CtxError(ctx));
      VELNOR_RETURN_IF_ERROR(PollOnce(ctx, POLLIN, /*consume=*/true));
      if (bad()) return Fail(ConnError(conn_));
    }
  }

  // Sends one execution per row and reads the answers at the end, for one round trip in place of
  // one per row. After the first failure the server skips the remaining rows up to the sync point,
  // and failed_index gets the number of the failing row. No rows means success, though the
  // statement has been prepared.
  Status Pipeline(const Context& ctx, const PgStatement& stmt, std::span<const SqlArgs> rows,
                  size_t* failed_index) {
    VELNOR_RETURN_IF_ERROR(Prepare(ctx, stmt));
    if (rows.empty()) return Ok();
    Op op(this, ctx);
    if (ctx.Done()) return Fail(CtxError(ctx));
    if (!PQenterPipelineMode(conn_)) return Fail(Broken().error());
    ::velnor::store::Params p;
    // One Params serves the rows in turn, because libpq copies the arguments into its own buffer
    // during the send.
    for (size_t i = 0; i < rows.size(); i++) {
      auto st = Marshal(rows[i], p);
      if (!st) {
        // Nothing of this row was sent; end the pipeline cleanly first.
        rows = rows.first(i);
        if (failed_index) *failed_index = i;
        // The rows before i are already in the pipeline, and their answers have to be read before
        // the connection can leave pipeline mode. If the connection breaks meanwhile, that error
        // is returned ahead of the argument's.
        auto drained = DrainPipeline(op, nullptr);
        if (!drained && bad_) return drained;
        return st;
      }
      if (!PQsendQueryPrepared(conn_, stmt.def_->name.c_str(), static_cast<int>(rows[i].size()),
                               p.values.data(), p.lengths.data(), p.formats.data(), 0)) {
        return Fail(Broken().error());
      }
    }
    return DrainPipeline(op, failed_index);
  }

 private:
  // The state of one operation: its Context watch and whether a cancel was
  // sent.
  struct Op {
    PgConn* c;
    const Context& ctx;
    Registration reg;
    bool cancelled = false;
    int64_t grace_until = 0;
    Op(PgConn* conn, const Context& context) : c(conn), ctx(context) {
      // Clears a wake left over from an earlier statement's Context. It comes before the new
      // watch, so that it cannot swallow the wake of this one.
      c->wake_->DrainIfWritten();
      reg = c->Watch(ctx);
    }
  };

  PgConn() : wake_(std::make_shared<WakeFd>()) {}

  Registration Watch(const Context& ctx) {
    std::shared_ptr<WakeFd> w = wake_;
    return ctx.OnDone([w] { w->Wake(); });
  }

  Result<PgResult> Broken() {
    bad_ = true;
    return Fail(ConnError(conn_));
  }

  // One poll for events on the socket (or the wake fd). When consume is
  // set, readable input is read into libpq's buffer.
  Status PollOnce(const Context& ctx, short events, bool consume, Op* op = nullptr) {
    int timeout_ms = -1;
    if (op && op->cancelled) {
      // After a cancel the Context has already ended, so its remaining time is of no use; the
      // grace period bounds the wait. Once that is used up the answer is still outstanding, hence
      // bad_.
      int64_t left = op->grace_until - MonotonicNanos();
      if (left <= 0) {
        bad_ = true;
        return Fail(CtxError(ctx));
      }
      timeout_ms = static_cast<int>(left / 1000000) + 1;
    } else {
      Duration rem = ctx.Remaining();
      if (rem != Duration::Max()) {
        // Rounded up, so that the poll ends after the deadline and not just before it, which would
        // make the caller's loop spin. With 2.5 ms left it waits 3 ms; with none left it returns
        // at once. The cap keeps the value within an int.
        int64_t ms = rem.count() <= 0 ? 0 : rem.count() / 1000000 + 1;
        timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
      }
    }
    pollfd fds[2] = {{PQsocket(conn_), events, 0}, {wake_->fd, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return Ok();
      bad_ = true;
      return Fail(Errorf("poll: {}", strerror(errno)));
    }
    if (fds[1].revents) wake_->Drain();
    // Errors and hang-ups are passed to PQconsumeInput too, which turns them into a libpq error
    // message. Left alone, they would make each poll return at once.
    if (consume && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      if (!PQconsumeInput(conn_)) return Fail(Broken().error());
    }
    return Ok();
  }

  // Waits for readable input or the Context's end; on the end, asks the
  // server to cancel and keeps reading for a grace period.
  Status Wait(Op& op, short events) {
    // Sends the cancel once per operation. The server normally answers a cancelled statement with
    // an error, and reading that answer within the second allowed lets the call end without
    // waiting for the timeout.
    if (!op.cancelled && op.ctx.Done()) {
      SendCancel(conn_);
      op.cancelled = true;
      op.grace_until = MonotonicNanos() + kCancelGraceNs;
    }
    return PollOnce(op.ctx, events, true, &op);
  }

  // A cancel can reach the server after the statement it was sent for has
  // ended (the request travels on a connection of its own, and the server
  // signals the backend more than once), and would then cancel whatever
  // this connection runs next; so the connection is not used again.
  Result<PgResult> Cancelled(const Op& op) {
    bad_ = true;
    return Fail(CtxError(op.ctx));
  }

  Status Flush(Op& op) {
    while (true) {
      int f = PQflush(conn_);
      if (f < 0) return Fail(Broken().error());
      if (f == 0) return Ok();
      // Also waits for input. With a large pipeline the server may stop reading until its own
      // answers are taken; waiting for writability alone would then leave both sides stuck.
      VELNOR_RETURN_IF_ERROR(Wait(op, POLLOUT | POLLIN));
    }
  }

  // The next result (nullptr between a statement's results and the next).
  Result<ResPtr> Next(Op& op) {
    // PQgetResult blocks when the result is incomplete, with no regard for the Context, so it is
    // called once libpq reports that it would not block.
    while (PQisBusy(conn_)) {
      VELNOR_RETURN_IF_ERROR(Wait(op, POLLIN));
      if (!op.cancelled && op.ctx.Done()) continue;
    }
    return ResPtr(PQgetResult(conn_));
  }

  // Flushes and then reads up to the null result, even after an error: libpq refuses a new command
  // until the previous one has been read to its end. Of several errors the first is kept, of
  // several successful results the last.
  Result<PgResult> CollectOne(Op& op) {
    VELNOR_RETURN_IF_ERROR(Flush(op));
    std::optional<Error> first_error;
    ResPtr last;
    while (true) {
      VELNOR_ASSIGN_OR_RETURN(ResPtr r, Next(op));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
        case PGRES_SINGLE_TUPLE:
          last = std::move(r);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // COPY is not spoken here; the connection cannot be reused.
          bad_ = true;
          return Fail(Error("sql: COPY is not supported through this pool"));
        default:
          if (!first_error) first_error = ServerError(r.get());
          break;
      }
    }
    last_used_ns_ = MonotonicNanos();
    // Wins over a successful result, so the caller may get the Context's error although the
    // statement took effect.
    if (op.cancelled) return Cancelled(op);
    if (first_error) return Fail(*first_error);
    return PgResult(std::shared_ptr<pg_result>(last.release(), ResultDeleter()));
  }

  // Adds the sync point that ends the pipeline and makes the server answer everything before it.
  Status DrainPipeline(Op& op, size_t* failed_index) {
    if (!PQpipelineSync(conn_)) return Fail(Broken().error());
    VELNOR_RETURN_IF_ERROR(Flush(op));
    return ReadPipeline(op, failed_index, [](size_t, ResPtr) {});
  }

  // Reads a pipeline's results up to its sync point and leaves pipeline
  // mode: each statement's successful result goes to ok(index, result); the
  // first failure's index to *failed_index (when given) and its error is
  // returned.
  template <typename OnOk>
  Status ReadPipeline(Op& op, size_t* failed_index, OnOk&& ok) {
    std::optional<Error> first_error;
    size_t index = 0;
    bool synced = false;
    bool saw_result = false;
    while (!synced) {
      VELNOR_ASSIGN_OR_RETURN(ResPtr r, Next(op));
      if (!r) {
        // A null result ends one statement's answers and moves the index on. saw_result makes sure
        // that a null with no result before it is not counted as a statement.
        if (saw_result) index++;
        saw_result = false;
        continue;
      }
      saw_result = true;
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          synced = true;
          break;
        case PGRES_PIPELINE_ABORTED:
          // The server skipped this statement because an earlier one failed. It counts towards the
          // index but is not an error of its own. If the second of three rows fails, index 1 is
          // reported and index 2 arrives here.
          break;
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          ok(index, std::move(r));
          break;
        default:
          if (!first_error) {
            first_error = ServerError(r.get());
            if (failed_index) *failed_index = index;
          }
          break;
      }
    }
    // Fails when results are still unread, which would leave the connection unfit for ordinary
    // statements.
    if (!PQexitPipelineMode(conn_)) bad_ = true;
    last_used_ns_ = MonotonicNanos();
    if (op.cancelled) return Fail(Cancelled(op).error());
    if (first_error) return Fail(*first_error);
    return Ok();
  }

  friend class PgTx;
  PGconn* conn_ = nullptr;
  std::shared_ptr<WakeFd> wake_;
  // Ids of the definitions prepared on this session; a new connection starts with none.
  std::unordered_set<uint64_t> prepared_;
  bool bad_ = false;
  // Kept for the destructor, which must remove the same number that Own inserted.
  int pid_ = 0;
  std::shared_ptr<PgBackends> backends_;
  int64_t created_ns_ = 0;
  int64_t last_used_ns_ = 0;
};

// ---------------------------------------------------------------- tx

PgTx::PgTx(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Leaves the source without a connection, which is how a finished transaction looks, so its
// destructor does nothing. The flags are taken away as well; otherwise the place counted for a
// held transaction could be given back twice.
PgTx::PgTx(PgTx&& o) noexcept
    : pool_(std::move(o.pool_)),
      conn_(std::move(o.conn_)),
      begun_(std::exchange(o.begun_, false)),
      held_(std::exchange(o.held_, false)) {}

PgTx& PgTx::operator=(PgTx&& o) noexcept {
  if (this != &o) {
    // The transaction being overwritten is rolled back first. Its connection would otherwise be
    // destroyed without passing through Release and stay counted as in use.
    if (conn_) Finish(Context::Background(), false).IgnoreError("a dropped transaction rolls back best effort");
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    begun_ = std::exchange(o.begun_, false);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

PgTx::~PgTx() {
  if (conn_) {
    // Uses a Context of its own because the caller's may have ended, which is often why the
    // transaction is being dropped. The limit keeps a dead server from holding up the destructor
    // for long.
    auto c = WithTimeout(Context::Background(), Duration::Seconds(5));
    Finish(c.ctx, false).IgnoreError("a dropped transaction rolls back best effort");
    c.cancel();
  }
}

namespace {
constexpr std::string_view kTxFinished = "sql: transaction has already been committed or rolled back";
}  // namespace

// Chooses how much to send with the statement. A transaction of two Exec calls and a Commit takes
// three round trips once the statements are prepared: BEGIN with the first, the second alone,
// COMMIT alone. A single ExecCommit sends all three parts in one.
Result<PgResult> PgTx::Run(const Context& ctx, const PgStatement* stmt, std::string_view sql, const SqlArgs& args,
                           bool commit) {
  if (!conn_) return Fail(Error(std::string(kTxFinished)));
  if (stmt != nullptr && !stmt->valid()) return Fail("sql: invalid statement");
  // BEGIN goes with the first statement, so it costs no round trip of its own.
  const bool begin = !std::exchange(begun_, true);
  if (!begin && !commit) return stmt != nullptr ? conn_->ExecPrepared(ctx, *stmt, args) : conn_->ExecParams(ctx, sql, args);
  return conn_->ExecFramed(ctx, stmt, sql, args, begin, commit);
}

Result<PgResult> PgTx::Exec(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  // Checked before pool_ is used, since a moved-from transaction has neither connection nor pool.
  if (!conn_) return Fail(Error(std::string(kTxFinished)));
  PgStatement stmt = pool_->AutoStatement(sql, args);
  return Run(ctx, stmt.valid() ? &stmt : nullptr, sql, args, false);
}

Result<PgResult> PgTx::Exec(const Context& ctx, const PgStatement& stmt, const SqlArgs& args) {
  return Run(ctx, &stmt, {}, args, false);
}

Result<PgResult> PgTx::ExecCommit(const Context& ctx, const PgStatement& stmt, const SqlArgs& args) {
  return RunAndCommit(ctx, &stmt, {}, args);
}

Result<PgResult> PgTx::ExecCommit(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  if (!conn_) return Fail(Error(std::string(kTxFinished)));
  PgStatement stmt = pool_->AutoStatement(sql, args);
  return RunAndCommit(ctx, stmt.valid() ? &stmt : nullptr, sql, args);
}

// Ends the transaction whatever the outcome: the connection goes back to the pool and later calls
// get the "already been committed or rolled back" error. In a transaction that an earlier
// statement aborted, the statement is not sent and the result is ErrPgTxAborted.
Result<PgResult> PgTx::RunAndCommit(const Context& ctx, const PgStatement* stmt, std::string_view sql,
                                    const SqlArgs& args) {
  if (!conn_) return Fail(Error(std::string(kTxFinished)));
  Result<PgResult> r = Fail(ErrPgTxAborted);
  if (conn_->TxStatus() != PQTRANS_INERROR) r = Run(ctx, stmt, sql, args, true);
  // A statement that failed left its transaction open and aborted.
  if (!conn_->bad() && conn_->TxStatus() != PQTRANS_IDLE) {
    // If ctx has ended, the ROLLBACK is not sent. Release then sees a connection that is not idle
    // and closes it, which makes the server roll back.
    conn_->ExecSimple(ctx, "ROLLBACK").IgnoreError("the statement's error is the caller's");
  }
  pool_->Release(std::move(conn_));
  return r;
}

// Does not start the transaction: begun_ stays as it is, and BEGIN still travels with the first
// statement that runs.
Status PgTx::Prepare(const Context& ctx, const PgStatement& stmt) {
  if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
  if (!stmt.valid()) return Fail("sql: invalid statement");
  return conn_->Prepare(ctx, stmt);
}

Status PgTx::ExecBatch(const Context& ctx, const PgStatement& stmt, std::span<const SqlArgs> rows,
                       size_t* failed_index) {
  if (!conn_) return Fail(Error(std::string(kTxFinished)));
  if (!stmt.valid()) return Fail("sql: invalid statement");
  // BEGIN goes alone here, so that the positions in the pipeline, and with them failed_index,
  // count rows from 0.
  if (!std::exchange(begun_, true)) VELNOR_RETURN_IF_ERROR(conn_->ExecSimple(ctx, "BEGIN"));
  return conn_->Pipeline(ctx, stmt, rows, failed_index);
}

Status PgTx::Commit(const Context& ctx) { return Finish(ctx, true); }
Status PgTx::Rollback(const Context& ctx) {
  // Rolling back a finished transaction succeeds, so a cleanup path may call this without knowing
  // whether Commit ran. Commit itself fails in that case.
  if (!conn_) return Ok();
  return Finish(ctx, false);
}

// Ends the transaction and returns the connection, on failure too. Asking to commit a transaction
// that the server has aborted rolls it back and reports ErrPgTxAborted, so a caller cannot take it
// for a commit.
Status PgTx::Finish(const Context& ctx, bool commit) {
  if (!conn_) return Fail(Error(std::string(kTxFinished)));
  Status st = Ok();
  if (!begun_) {
    // Nothing was sent: nothing to commit or roll back.
  } else if (commit && conn_->TxStatus() == PQTRANS_INERROR) {
    conn_->ExecSimple(ctx, "ROLLBACK").IgnoreError("the caller gets ErrPgTxAborted");
    st = Fail(ErrPgTxAborted);
  } else {
    auto r = conn_->ExecSimple(ctx, commit ? "COMMIT" : "ROLLBACK");
    if (!r) {
      st = Fail(r.error());
    } else if (commit && r->CommandTag() == "ROLLBACK") {
      st = Fail(ErrPgTxAborted);
    }
  }
  if (std::exchange(held_, false)) pool_->held_txs_.fetch_sub(1);
  // Release takes the connection by value, which leaves conn_ null and marks the transaction as
  // finished. After a COMMIT or ROLLBACK that did not get through, Release closes the connection.
  pool_->Release(std::move(conn_));
  return st;
}

// ---------------------------------------------------------------- pool

Result<std::shared_ptr<PgPool>> PgPool::Open(std::string_view conninfo, PgPoolOptions options) {
  std::string text(conninfo);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string m = err ? TrimMessage(err) : "invalid connection string";
    if (err) PQfreemem(err);
    return Fail(Errorf("invalid connection string: {}", m));
  }
  std::vector<std::pair<std::string, std::string>> params;
  std::string session_options;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; o++) {
    // The parser lists the options it knows; those the string does not set have no value and stay
    // at libpq's defaults.
    if (o->val == nullptr) continue;
    std::string k = o->keyword;
    if (k == "options") {
      session_options = o->val;
    } else if (k != "client_encoding") {
      params.emplace_back(k, o->val);
    }
  }
  PQconninfoFree(opts);
  // Every session reads and writes instants in UTC.
  if (!session_options.empty()) session_options += " ";
  // Placed after the caller's options because the server applies them in order and the last
  // setting wins. "-c search_path=app" becomes "-c search_path=app -c TimeZone=UTC -c
  // DateStyle=ISO".
  session_options += "-c TimeZone=UTC -c DateStyle=ISO";
  params.emplace_back("options", session_options);
  params.emplace_back("client_encoding", "UTF8");
  // Without a single connection allowed, Acquire would wait until its Context ends. A max_open of
  // 0 with a max_idle of 5 becomes 1 and 1.
  if (options.max_open < 1) options.max_open = 1;
  if (options.max_idle > options.max_open) options.max_idle = options.max_open;
  // No connection is made here, so an unreachable server shows up with the first statement or Ping
  // and not at Open.
  return std::make_shared<PgPool>(Key{}, std::move(text), std::move(params), options);
}

PgPool::PgPool(Key, std::string conninfo, std::vector<std::pair<std::string, std::string>> params,
               PgPoolOptions options)
    : conninfo_(std::move(conninfo)),
      params_(std::move(params)),
      options_(options),
      backends_(std::make_shared<PgBackends>()) {}

// Tells whether a notification's sender is a session of this pool. The connection of a PgListener
// is not registered and gives false.
bool PgPool::OwnsBackend(int pid) const {
  std::lock_guard l(backends_->mu);
  return backends_->pids.contains(pid);
}

// Defined here because destroying the idle connections needs the complete PgConn, which this
// source file defines.
PgPool::~PgPool() = default;

// The caller holds mu_. Retired connections are moved to out and not destroyed, so that the
// network work of closing them happens after the lock is released. There is no timer: Acquire and
// Release call this, so a quiet pool keeps its stale connections until the next call. A limit of 0
// switches that check off.
void PgPool::RetireLocked(std::vector<std::unique_ptr<PgConn>>& out) {
  const int64_t now = MonotonicNanos();
  for (auto it = idle_.begin(); it != idle_.end();) {
    PgConn& c = **it;
    bool old = options_.max_lifetime.count() > 0 && now - c.created_ns() >= options_.max_lifetime.count();
    bool stale = options_.max_idle_time.count() > 0 && now - c.last_used_ns() >= options_.max_idle_time.count();
    if (old || stale || c.bad()) {
      // A connection past both limits counts as old only; one closed because it broke is in
      // neither count.
      if (old) max_lifetime_closed_++;
      else if (stale) max_idle_time_closed_++;
      out.push_back(std::move(*it));
      it = idle_.erase(it);
      open_--;
    } else {
      ++it;
    }
  }
}

// Hands out an idle connection, or opens one while fewer than max_open exist, or waits. Each
// success must be matched by one Release, since in_use_ and open_ are settled there.
Result<std::unique_ptr<PgConn>> PgPool::Acquire(const Context& ctx) {
  std::shared_ptr<PgPool> self = shared_from_this();
  Registration reg = ctx.OnDone([self] {
    // Taking the lock before notifying closes a gap: without it the signal could fall between a
    // waiter's check of ctx and its wait, and be lost.
    std::lock_guard l(self->mu_);
    self->cv_.notify_all();
  });
  std::vector<std::unique_ptr<PgConn>> retired;
  std::unique_ptr<PgConn> conn;
  bool connect_new = false;
  {
    std::unique_lock l(mu_);
    bool waited = false;
    int64_t wait_start = 0;
    auto finish_wait = [&] {
      if (waited) wait_ns_ += MonotonicNanos() - wait_start;
    };
    while (true) {
      if (closed_) {
        finish_wait();
        return Fail(ErrPgPoolClosed);
      }
      if (ctx.Done()) {
        finish_wait();
        return Fail(CtxError(ctx));
      }
      if (!paused_) {
        RetireLocked(retired);
        if (!idle_.empty()) {
          // Takes the connection released last. Under light load the same few are reused while the
          // others age past max_idle_time, so the pool shrinks.
          conn = std::move(idle_.back());
          idle_.pop_back();
          in_use_++;
          break;
        }
        if (open_ < options_.max_open) {
          // The place is reserved under the lock and the connection made after it is released.
          // Other callers are not held up by a slow connect, and together they cannot exceed
          // max_open.
          open_++;
          in_use_++;
          connect_new = true;
          break;
        }
      }
      // Counted once per call, however often the loop wakes up without getting a connection.
      if (!waited) {
        waited = true;
        wait_count_++;
        wait_start = MonotonicNanos();
      }
      Duration rem = ctx.Remaining();
      if (rem == Duration::Max()) {
        cv_.wait(l);
      } else {
        // The extra millisecond puts the wake-up past the deadline, so the next check of ctx sees
        // it ended. With no time left it still waits 1 ms and does not spin.
        cv_.wait_for(l, std::chrono::nanoseconds(std::max<int64_t>(rem.count(), 0) + 1000000));
      }
    }
    finish_wait();
  }
  // Closes the retired connections outside the lock and before a new one is opened, so the server
  // does not carry both at once.
  retired.clear();
  if (connect_new) {
    auto c = PgConn::Connect(ctx, params_);
    if (!c) {
      std::lock_guard l(mu_);
      // Gives back the reserved place and wakes the waiters, one of which may now try to connect
      // itself.
      open_--;
      in_use_--;
      cv_.notify_all();
      return Fail(c.error());
    }
    conn = std::move(*c);
    conn->Own(backends_);
  }
  return conn;
}

// Takes back a connection from Acquire and decides whether to keep it. drop and retired are
// declared outside the locked block, so the connections in them are closed after mu_ has been
// released.
void PgPool::Release(std::unique_ptr<PgConn> conn) {
  std::unique_ptr<PgConn> drop;
  std::vector<std::unique_ptr<PgConn>> retired;
  {
    std::lock_guard l(mu_);
    in_use_--;
    const int64_t now = MonotonicNanos();
    bool old = options_.max_lifetime.count() > 0 && now - conn->created_ns() >= options_.max_lifetime.count();
    // A connection left inside a transaction, or broken, is not reused.
    bool unusable = conn->bad() || conn->TxStatus() != PQTRANS_IDLE;
    if (closed_ || paused_ || unusable || old) {
      if (old && !unusable && !closed_) max_lifetime_closed_++;
      drop = std::move(conn);
      open_--;
    } else if (static_cast<int>(idle_.size()) >= options_.max_idle) {
      max_idle_closed_++;
      drop = std::move(conn);
      open_--;
    } else {
      conn->Touch();
      idle_.push_back(std::move(conn));
    }
    RetireLocked(retired);
    // Wakes all, not one: callers of Acquire and of Pause wait on the same condition, and a single
    // wake could go to one that cannot proceed.
    cv_.notify_all();
  }
}

Status PgPool::Ping(const Context& ctx) {
  VELNOR_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  // An empty query makes a full round trip without running anything; CollectOne counts its answer
  // as success.
  auto r = conn->ExecSimple(ctx, ";");
  Release(std::move(conn));
  if (!r) return Fail(r.error());
  return Ok();
}

// Prepares texts that repeat. The first call with a text merely records it and returns an invalid
// statement, so the caller runs it unprepared; the second registers it, and later ones share that
// definition. Once kMaxAutoStatements texts are recorded, new ones run unprepared.
PgStatement PgPool::AutoStatement(std::string_view sql, const SqlArgs& args) {
  // Binary arguments carry their own type, which a statement prepared from
  // the text alone might infer differently.
  for (const SqlValue& a : args) {
    if (std::holds_alternative<SqlBytes>(a.storage())) return PgStatement();
  }
  std::lock_guard l(auto_mu_);
  auto it = auto_.find(sql);
  if (it == auto_.end()) {
    if (auto_.size() < kMaxAutoStatements) auto_.emplace(std::string(sql), PgStatement());
    return PgStatement();
  }
  if (!it->second.valid()) it->second = Register(it->first);
  return it->second;
}

Result<PgResult> PgPool::Exec(const Context& ctx, std::string_view sql, const SqlArgs& args) {
  PgStatement stmt = AutoStatement(sql, args);
  VELNOR_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  auto r = stmt.valid() ? conn->ExecPrepared(ctx, stmt, args) : conn->ExecParams(ctx, sql, args);
  // The rows live in a libpq result that does not depend on the connection, so the connection can
  // go back before the caller reads them.
  Release(std::move(conn));
  return r;
}

Result<PgResult> PgPool::Exec(const Context& ctx, const PgStatement& stmt, const SqlArgs& args) {
  if (!stmt.valid()) return Fail("sql: invalid statement");
  VELNOR_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  auto r = conn->ExecPrepared(ctx, stmt, args);
  Release(std::move(conn));
  return r;
}

// Several statements in one text run as a single implicit transaction unless the script controls
// transactions itself. A script that leaves one open costs the connection, which Release closes.
Result<PgResult> PgPool::ExecScript(const Context& ctx, std::string_view sql) {
  VELNOR_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  auto r = conn->ExecSimple(ctx, sql);
  Release(std::move(conn));
  return r;
}

// Takes a connection at once but sends nothing, so a transaction that ends unused makes no round
// trip.
Result<PgTx> PgPool::Begin(const Context& ctx) {
  VELNOR_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  return PgTx(shared_from_this(), std::move(conn));
}

// Limits held transactions to half the pool, so that they cannot use up the connections other
// callers need. With a max_open of 10 the fifth sees 4 and proceeds, the sixth sees 5 and gets an
// empty optional without waiting. With a max_open of 1 the limit is 0 and each call comes back
// empty.
Result<std::optional<PgTx>> PgPool::BeginHeld(const Context& ctx) {
  int limit = options_.max_open / 2;
  if (held_txs_.fetch_add(1) >= limit) {
    held_txs_.fetch_sub(1);
    return std::optional<PgTx>();
  }
  auto conn = Acquire(ctx);
  if (!conn) {
    held_txs_.fetch_sub(1);
    return Fail(conn.error());
  }
  PgTx tx(shared_from_this(), std::move(*conn));
  tx.held_ = true;
  return std::optional<PgTx>(std::move(tx));
}

// Creates the definition without contacting the server. The id makes the name unique within the
// pool, for example velnor_s7, so statements cannot collide on a shared connection.
PgStatement PgPool::Register(std::string sql) {
  auto def = std::make_shared<PgStatement::Def>();
  def->id = next_stmt_++;
  def->name = fmt::format("velnor_s{}", def->id);
  def->sql = std::move(sql);
  return PgStatement(std::move(def));
}

// Reports a faulty statement now and not at first use. It is prepared on one connection only; the
// others prepare it when they first run it.
Result<PgStatement> PgPool::PrepareNow(const Context& ctx, std::string sql) {
  PgStatement stmt = Register(std::move(sql));
  VELNOR_ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  auto st = conn->Prepare(ctx, stmt);
  Release(std::move(conn));
  if (!st) return Fail(st.error());
  return stmt;
}

// Keeps new callers waiting, lets running ones finish and then closes the idle connections, so
// that on success the pool has no session left and stays paused until Resume. A caller must not
// hold a connection or transaction of this pool, or it waits for itself. If ctx ends first, the
// pause is undone.
Status PgPool::Pause(const Context& ctx) {
  std::shared_ptr<PgPool> self = shared_from_this();
  Registration reg = ctx.OnDone([self] {
    std::lock_guard l(self->mu_);
    self->cv_.notify_all();
  });
  std::deque<std::unique_ptr<PgConn>> drop;
  {
    std::unique_lock l(mu_);
    if (closed_) return Fail(ErrPgPoolClosed);
    paused_ = true;
    while (in_use_ > 0) {
      if (ctx.Done()) {
        paused_ = false;
        cv_.notify_all();
        return Fail(CtxError(ctx));
      }
      Duration rem = ctx.Remaining();
      if (rem == Duration::Max()) cv_.wait(l);
      else cv_.wait_for(l, std::chrono::nanoseconds(std::max<int64_t>(rem.count(), 0) + 1000000));
    }
    // in_use_ is 0 here, so the idle connections are all that remain open. They are closed when
    // drop goes out of scope, after the lock.
    open_ -= static_cast<int>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
  }
  return Ok();
}

void PgPool::Resume() {
  std::lock_guard l(mu_);
  paused_ = false;
  cv_.notify_all();
}

// The values are read under one lock and agree with each other. wait_duration covers finished
// waits; a caller still waiting is in wait_count already.
PgPoolStats PgPool::Stats() const {
  std::lock_guard l(mu_);
  PgPoolStats s;
  s.max_open = options_.max_open;
  s.open = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int64_t>(idle_.size());
  s.wait_count = wait_count_;
  s.wait_duration = Duration::Nanoseconds(wait_ns_);
  s.max_idle_closed = max_idle_closed_;
  s.max_idle_time_closed = max_idle_time_closed_;
  s.max_lifetime_closed = max_lifetime_closed_;
  return s;
}

// Returns without waiting for connections in use; Release closes those as they come back. Waiting
// callers are woken and get ErrPgPoolClosed.
Status PgPool::Close() {
  std::deque<std::unique_ptr<PgConn>> drop;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
    cv_.notify_all();
  }
  return Ok();
}

bool PgPool::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// ------------------------------------------------------------- listener

std::shared_ptr<PgListener> PgListener::Start(const PgPool& pool, std::string channel, Handlers handlers,
                                              Duration retry_after) {
  for (char c : channel) {
    // The name is pasted unquoted into LISTEN, which takes no bound arguments. PostgreSQL folds
    // unquoted names to lower case, so upper case is refused rather than listened for under
    // another name.
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return nullptr;
  }
  auto params = pool.params_;
  // A dead peer behind a silent network is noticed by the keepalives; the
  // pool's own connections learn of it from their next statement.
  for (auto [k, v] : {std::pair{"keepalives", "1"}, std::pair{"keepalives_idle", "10"},
                      std::pair{"keepalives_interval", "5"}, std::pair{"keepalives_count", "3"}}) {
    // A setting in the connection string takes precedence. With these defaults a silent peer is
    // given up after about 10 + 3 * 5 = 25 seconds.
    if (std::none_of(params.begin(), params.end(), [&](const auto& p) { return p.first == k; })) {
      params.emplace_back(k, v);
    }
  }
  auto l = std::make_shared<PgListener>(Key{}, std::move(params), std::move(channel), std::move(handlers),
                                        retry_after);
  // Held while the thread is stored, because a handler may call Stop before the assignment is
  // done; Stop takes the same lock and so sees the thread.
  std::lock_guard lock(l->thread_mu_);
  // The thread holds a reference to the listener, so dropping the returned pointer does not end
  // it; Stop has to be called.
  l->thread_ = std::thread([self = l] { self->Run(); });
  return l;
}

PgListener::PgListener(Key, std::vector<std::pair<std::string, std::string>> params, std::string channel,
                       Handlers handlers, Duration retry_after)
    : params_(std::move(params)),
      channel_(std::move(channel)),
      handlers_(std::move(handlers)),
      retry_after_(retry_after),
      stop_(WithCancel(Context::Background())) {}

void PgListener::Stop() {
  // Cancels first, as this is what makes Run leave its waits; joining before it would never end.
  stop_.cancel();
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  // From a handler: the thread ends by itself, holding this object.
  if (thread_.get_id() == std::this_thread::get_id()) return thread_.detach();
  thread_.join();
}

// Connects, listens and waits for notifications, and after a loss starts over once retry_after_
// has passed, until Stop. PostgreSQL does not replay notifications sent while nobody listened, so
// the listening handler runs after each successful LISTEN and tells the caller from when on it can
// rely on them.
void PgListener::Run() {
  const Context ctx = stop_.ctx;
  while (!ctx.Done()) {
    Status st = [&]() -> Status {
      // The connection gets the deadline of any statement; waiting for
      // notifications has none but the stop.
      auto connect = WithTimeout(ctx, Duration::Seconds(10));
      auto conn = PgConn::Connect(connect.ctx, params_);
      if (conn) {
        auto listened = (*conn)->ExecSimple(connect.ctx, "LISTEN " + channel_);
        connect.cancel();
        if (!listened) return Fail(listened.error());
        listening_.store(true, std::memory_order_release);
        if (handlers_.listening) handlers_.listening();
        return (*conn)->AwaitNotifications(ctx, [&](std::string_view payload, int sender) {
          if (handlers_.notify) handlers_.notify(payload, sender);
        });
      }
      connect.cancel();
      return Fail(conn.error());
    }();
    bool was = listening_.exchange(false, std::memory_order_acq_rel);
    // Comes before the lost handler, so that an intended stop is not reported as a loss.
    if (ctx.Done()) break;
    // Called for each failed attempt to connect as well, not just when a working connection drops.
    if (handlers_.lost && (was || !st)) handlers_.lost(st ? Error("listener stopped") : st.error());
    // Interrupted by Stop.
    Mutex mu;
    CondVar cv;
    // Declared after mu and cv and thus destroyed before them, since the callback refers to both.
    Registration wake = ctx.OnDone([&] {
      MutexLock lock(mu);
      cv.Signal();
    });
    MutexLock lock(mu);
    // Checking under the lock means a stop just before the wait is not missed. Waking early does
    // no harm: the loop merely tries again sooner.
    if (!ctx.Done()) cv.WaitUntil(mu, MonotonicNanos() + retry_after_.count());
  }
}

}  // namespace velnor::store
