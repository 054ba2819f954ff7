/*
 * Checks the PostgreSQL connection pool against a live server: value binding and scanning, error
 * classes, cancellation, pool limits, statement preparation, transactions, pausing and
 * notifications. The fixture builds a fresh TestDatabase and a default pool for each test, and
 * tests that depend on limits or on a particular connection open a second pool with its own
 * options. Server-side effects are read back through SQL, often from pg_stat_activity or
 * pg_prepared_statements, rather than taken from the client's word. Two cancellation tests put a
 * loopback proxy between pool and server so that cancel requests can be held up or swallowed while
 * ordinary sessions pass through.
 */
#include "store/pg_pool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "store/pg_test_util.h"

namespace velnor::store {
namespace {

using testing::TestDatabase;

// Adds no deadline of its own, so a call made with it is not cut short by the test. Tests about
// timeouts build their context with WithTimeout instead.
Context Ctx30() { return Context::Background(); }

class PgPoolTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
  // TearDown has to cope with a null pool_.
  void SetUp() override {
    VELNOR_REQUIRE_PG();
    db_ = std::make_unique<TestDatabase>();
    ASSERT_TRUE(db_->ok());
    pool_ = db_->Pool();
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    if (pool_) pool_->Close().IgnoreError("test cleanup");
    // The pool is closed and let go before the database it points at, so that its sessions are not
    // left open when db_ goes away.
    pool_.reset();
    db_.reset();
  }
  // Records a non-fatal failure and hands back an empty PgResult when the statement fails, so the
  // calling test carries on. Callers that index into the result check Rows() first where an empty
  // one would mislead.
  PgResult MustExec(std::string_view sql, const SqlArgs& args = {}) {
    auto r = pool_->Exec(Ctx30(), sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? *r : PgResult();
  }

  // A pool of its own with one connection open: on a loaded machine a
  // short deadline could pass while connecting, before there is a statement
  // to cancel.
  static Result<std::shared_ptr<PgPool>> OpenWarm(const std::string& url) {
    VELNOR_ASSIGN_OR_RETURN(auto pool, PgPool::Open(url, PgPoolOptions{}));
    // Open succeeds without reaching a server, as UnreachableServerFailsPingAndBadStringFailsOpen
    // shows, so it takes a statement to make the connection. It then sits idle, ready for the
    // timed call.
    VELNOR_RETURN_IF_ERROR(pool->Exec(Ctx30(), "SELECT 1"));
    return pool;
  }

  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<PgPool> pool_;
};

TEST_F(PgPoolTest, SessionsRunInUtcWhateverTheServerDefault) {
  // The literal has no offset, so the server reads it in the session's time zone: it equals
  // midnight UTC on 2024-05-01 only if the session really runs in UTC. The text form of now()
  // shows the same through its +00 suffix.
  auto r = MustExec("SELECT current_setting('TimeZone'), '2024-05-01 00:00:00'::timestamptz, now()::text");
  ASSERT_EQ(r.Rows(), 1);
  EXPECT_EQ(r.Text(0, 0), "UTC");
  Time t;
  ASSERT_TRUE(r.At(0).ScanAll(ScanDiscard(), &t, ScanDiscard()));
  EXPECT_EQ(t, Time::Date(2024, 5, 1));
  EXPECT_TRUE(r.Text(0, 2).ends_with("+00"));
}

TEST_F(PgPoolTest, BindsAndScansEveryKind) {
  MustExec(
      "CREATE TABLE kinds (t TEXT, i BIGINT, f DOUBLE PRECISION, b BOOLEAN, ts TIMESTAMPTZ, "
      "plain TIMESTAMP, by BYTEA, arr TEXT[], j JSONB, n TEXT)");
  // Nine fractional digits, three more than PostgreSQL stores, to pin down what happens to the
  // excess.
  Time when = Time::Date(2024, 2, 29, 23, 59, 59, 123456789);
  // The length is given because the first byte is NUL, at which the plain constructor would stop.
  // The seven bytes are 00, 01, ff, a backslash, x, a single quote and a double quote.
  std::string bytes("\x00\x01\xff\\x'\"", 7);
  // Elements that an array literal has to quote or escape: the empty string, the separator, a
  // quote, a backslash, the word NULL, braces, and spaces at the edges.
  std::vector<std::string> arr = {"", "a,b", "q\"t", "b\\s", "NULL", "{x}", " sp "};
  MustExec("INSERT INTO kinds VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
           {"héllo 'x'", INT64_MIN, 1e300, true, when, when, SqlBytes{bytes}, arr,
            "{\"k\":\"v\"}", std::optional<std::string>()});
  // Columns not named here stay NULL, which gives the second row its NULL text, array and so on.
  // NaN and the zero Time are bound as values and must come back as such.
  MustExec("INSERT INTO kinds (i, f, ts) VALUES ($1, $2, $3)",
           {INT64_MAX, std::nan(""), Time()});

  // Ordering by i puts the INT64_MIN row at index 0 and the INT64_MAX row at index 1.
  auto r = MustExec("SELECT t, i, f, b, ts, plain, by, arr, j, n FROM kinds ORDER BY i");
  ASSERT_EQ(r.Rows(), 2);
  std::string t, j;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  Time ts, plain;
  SqlBytes by;
  std::vector<std::string> got_arr;
  // Starts out set, so the check below fails if scanning a NULL leaves the target untouched.
  std::optional<std::string> n = "set";
  ASSERT_TRUE(r.At(0).ScanAll(&t, &i, &f, &b, &ts, &plain, &by, ScanTextArray(&got_arr), &j, &n));
  EXPECT_EQ(t, "héllo 'x'");
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_EQ(f, 1e300);
  EXPECT_TRUE(b);
  // The sub-microsecond part is cut, not rounded: .123456789 comes back as .123456, where rounding
  // would give .123457.
  Time micros = Time::Date(2024, 2, 29, 23, 59, 59, 123456000);
  EXPECT_EQ(ts, micros);
  EXPECT_EQ(plain, micros);
  EXPECT_EQ(by.data, bytes);
  EXPECT_EQ(got_arr, arr);
  // JSONB is stored parsed and printed by the server in its own layout, hence the space after the
  // colon that the inserted text did not have.
  EXPECT_EQ(j, "{\"k\": \"v\"}");
  EXPECT_FALSE(n.has_value());

  std::optional<double> nf;
  // Begins as a real date so that IsZero() below can hold only if the scan wrote the zero Time. In
  // the same way got_arr still has the first row's seven elements and must be emptied by the NULL
  // array.
  Time zero = Time::Date(2000, 1, 1);
  ASSERT_TRUE(r.At(1).ScanAll(ScanDiscard(), &i, &nf, ScanDiscard(), &zero, ScanDiscard(),
                              ScanDiscard(), ScanTextArray(&got_arr), ScanDiscard(), ScanDiscard()));
  EXPECT_EQ(i, INT64_MAX);
  ASSERT_TRUE(nf.has_value());
  EXPECT_TRUE(std::isnan(*nf));
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(got_arr.empty());

  // A plain std::string has no way to show NULL, so the scan fails instead of yielding an empty
  // string. The error names the column by index and name; here it is the first one, t.
  std::string plain_text;
  auto st = r.At(1).ScanAll(&plain_text, &i, &f, &b, &ts, &plain, &by, ScanTextArray(&got_arr), &j, &n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "scan error on column index 0, name \"t\": converting NULL to string is unsupported");
}

TEST_F(PgPoolTest, TextArrayReaderAgreesWithServerOutput) {
  // PostgreSQL decides when to quote; the reader must take every form it
  // prints back to the same elements.
  const std::vector<std::vector<std::string>> arrays = {
      {},
      {""},
      {"plain", "with space", "comma,inside", "quote\"inside", "back\\slash"},
      {"{braces}", "NULL", "null", "  lead", "trail  ", "ünïcödé", "tab\there"},
  };
  for (const auto& a : arrays) {
    // The inner cast makes the server parse the bound array and the outer one makes it print it,
    // so both the writing of the argument and the reading of the output are covered.
    auto r = MustExec("SELECT $1::text[]::text", {a});
    ASSERT_EQ(r.Rows(), 1);
    std::vector<std::string> parsed;
    ASSERT_TRUE(ParsePostgresTextArray(r.Text(0, 0), parsed)) << r.Text(0, 0);
    EXPECT_EQ(parsed, a) << r.Text(0, 0);
  }
  // A real NULL element is printed as the bare word, which reads as text.
  auto r = MustExec("SELECT ARRAY['a', NULL]::text");
  // As a result the reader gives the same element for a NULL and for the quoted text "NULL", which
  // the last array above contains; a caller cannot tell them apart.
  std::vector<std::string> parsed;
  ASSERT_TRUE(ParsePostgresTextArray(r.Text(0, 0), parsed));
  EXPECT_EQ(parsed, (std::vector<std::string>{"a", "NULL"}));
}

TEST_F(PgPoolTest, ClassifiesErrorsBySqlState) {
  MustExec("CREATE TABLE u (id TEXT PRIMARY KEY)");
  MustExec("INSERT INTO u VALUES ('a')");
  auto dup = pool_->Exec(Ctx30(), "INSERT INTO u VALUES ($1)", {"a"});
  ASSERT_FALSE(dup);
  // One error matches at three levels: its exact code, its class (the first two characters, 23 of
  // 23505) and the fact that it came from the server. A sibling code of the same class must not
  // match.
  EXPECT_TRUE(Is(dup.error(), ErrPgUniqueViolation));
  EXPECT_TRUE(Is(dup.error(), ErrPgIntegrityConstraint));
  EXPECT_TRUE(Is(dup.error(), ErrPgServer));
  EXPECT_FALSE(Is(dup.error(), ErrPgForeignKeyViolation));
  EXPECT_EQ(PgErrorCode(dup.error()), "23505");

  auto missing = pool_->Exec(Ctx30(), "SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrPgUndefinedTable));
  EXPECT_EQ(PgErrorCode(missing.error()), "42P01");

  // A code without a constant of its own still has its class.
  auto div = pool_->Exec(Ctx30(), "SELECT 1 / $1::int", {0});
  ASSERT_FALSE(div);
  // The code is 22012, so it falls under class 22, the data exceptions.
  EXPECT_EQ(PgErrorCode(div.error()), "22012");
  EXPECT_TRUE(Is(div.error(), ErrPgDataException));
  auto div2 = pool_->Exec(Ctx30(), "SELECT 2 / $1::int", {0});
  ASSERT_FALSE(div2);
  EXPECT_EQ(PgErrorCode(div2.error()), "22012");

  // An error without an SQLSTATE gives an empty code, so callers can compare codes without first
  // asking where the error came from.
  EXPECT_EQ(PgErrorCode(Error("not from the server")), "");
}

TEST_F(PgPoolTest, DeadlineCancelsTheRunningStatementOnTheServer) {
  auto c = WithTimeout(Context::Background(), Duration::Milliseconds(200));
  int64_t start = MonotonicNanos();
  auto r = pool_->Exec(c.ctx, "SELECT pg_sleep(30)");
  c.cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  // Ten seconds is generous for a loaded machine yet well below the thirty the statement would
  // sleep, so passing means the call did not wait the statement out.
  EXPECT_LT(MonotonicNanos() - start, 10'000'000'000);
  // The next call runs on a connection of its own, and the server stopped
  // the statement: its backend ends.
  auto next = MustExec("SELECT 1");
  EXPECT_EQ(next.Text(0, 0), "1");
  // The connection whose statement was cut off no longer counts as open; the one counted is that
  // of the statement just run.
  EXPECT_EQ(pool_->Stats().open, 1);
  bool sleeping = true;
  // Polls for about five seconds at most, as the backend may take a moment to go. pg_stat_activity
  // keeps showing the last query of an idle backend, so the count drops to zero when that backend
  // is gone, not merely when its statement stops. The polling query has a different text and does
  // not count itself.
  for (int i = 0; i < 500 && sleeping; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sleeping = MustExec("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)'").Text(0, 0) != "0";
  }
  EXPECT_FALSE(sleeping);
}

// A loopback proxy in front of the test server: it forwards sessions, and
// cancel requests after cancel_delay, or (without one) never, as a server
// whose cancel connection hangs (unreachable, filtered) would.
class CancelSwallowingProxy {
 public:
  explicit CancelSwallowingProxy(const std::string& server_url, std::optional<Duration> cancel_delay = std::nullopt)
      : url_(server_url), cancel_delay_(cancel_delay) {
    // Matches the host and port part of the url and captures the port. The same pattern serves to
    // read the server's port and then to put the proxy's in its place, so the read has to come
    // first.
    static const RE2 kHostPort(R"(@127\.0\.0\.1:(\d+)/)");
    if (!RE2::PartialMatch(url_, kHostPort, &upstream_port_)) ADD_FAILURE() << "no loopback port in " << url_;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, which lets the kernel choose a free one; getsockname
    // then writes the chosen port back into a.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy listen: " << strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    RE2::Replace(&url_, kHostPort, fmt::format("@127.0.0.1:{}/", port_));
    // Started last, once the socket listens and the ports are known. Starting it in the body
    // rather than the initializer list also means that mu_, fds_ and sessions_, declared after
    // acceptor_, are already constructed when the thread uses them.
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CancelSwallowingProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Shutting down the listening socket makes accept4 fail, which ends the acceptor. Once it is
    // joined no thread adds to sessions_, so the loop below can walk it without the lock.
    acceptor_.join();
    {
      // Shutting the sockets down wakes sessions blocked in read or poll. The lock is given up
      // before the joins because a session may still need it in Track; holding it there could
      // deadlock.
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    // Descriptors are closed after the sessions have ended, so a number cannot be handed out again
    // by the kernel while a relay still uses it.
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  // The server's url with the proxy in its place.
  const std::string& url() const { return url_; }
  // Counts cancel requests as they arrive at the proxy, whether or not they are passed on.
  int cancels() const { return cancels_.load(); }

 private:
  // Loops because a stream socket may deliver fewer bytes than asked for. Returns false on end of
  // stream as well as on an error, and p may then be partly filled.
  static bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // A side the pool has dropped must end the relay, not the test (SIGPIPE).
  static bool WriteFull(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Hands fd to the destructor, which shuts it down and closes it. Sessions therefore do not close
  // their sockets themselves, even when they return early.
  int Track(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    return fd;
  }
  void Accept() {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Must come before the lock on the next line: Track takes mu_ itself, and std::mutex cannot
      // be locked twice by one thread.
      Track(c);
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Runs one client connection on its own thread. The first eight bytes, a length and a code, tell
  // a cancel request from an ordinary session: a cancel is counted and then dropped or delayed,
  // while a session has those bytes replayed to the server and is relayed from there on.
  void Serve(int client) {
    char head[8];
    if (!ReadFull(client, head, sizeof head)) return;
    uint32_t code;
    std::memcpy(&code, head + 4, 4);
    // The code travels in network byte order, and is copied out with memcpy because head has no
    // alignment guarantee for a uint32_t.
    if (ntohl(code) == 80877102) {  // CancelRequest
      // A cancel request is 16 bytes long: the eight already read, then the backend's process id
      // and its secret key.
      char rest[8];
      if (!ReadFull(client, rest, sizeof rest)) return;
      // Counted before the delay, so cancels() can be above zero while the server has not been
      // told yet.
      cancels_++;
      // The client socket stays open after this return, so whoever sent the cancel sees neither an
      // answer nor an end of stream until the proxy is destroyed.
      if (!cancel_delay_) return;
      std::this_thread::sleep_for(std::chrono::nanoseconds(cancel_delay_->count()));
      int up = Connect();
      if (up < 0 || !WriteFull(up, head, sizeof head) || !WriteFull(up, rest, sizeof rest)) return;
      ::read(up, rest, sizeof rest);  // the server closes it once it has signalled
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    int up = Connect();
    if (up < 0 || !WriteFull(up, head, sizeof head)) return;
    // From here the bytes are relayed without being looked at. Polling both sides with no timeout
    // lets one thread serve both directions.
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; i++) {
        // A hang-up or error also sets revents, so a closed side gets here too and shows itself by
        // the read returning 0 or less. The other side is then shut down, which passes the end of
        // the session on.
        if (!fds[i].revents) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<size_t>(n))) {
          ::shutdown(fds[1 - i].fd, SHUT_RDWR);
          return;
        }
      }
    }
  }

  // Opens a new connection to the real server, or returns -1. The socket is tracked before
  // connecting, so a failed attempt is cleaned up by the destructor too.
  int Connect() {
    int up = Track(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    return ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? up : -1;
  }

  std::string url_;
  int upstream_port_ = 0;
  // Unset means that cancels are swallowed; set, even to zero, means they are passed on after that
  // long.
  std::optional<Duration> cancel_delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because session threads count while the test thread reads.
  std::atomic<int> cancels_{0};
  std::thread acceptor_;
  // Guards fds_ and sessions_ while the acceptor and the sessions run.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> sessions_;
};

TEST_F(PgPoolTest, UnansweredCancelDoesNotHoldTheCallerPastItsDeadline) {
  CancelSwallowingProxy proxy(db_->url());
  auto pool = OpenWarm(proxy.url());
  ASSERT_TRUE(pool) << pool.error().message();
  // Lets the test wait for the call with a time limit, which joining a std::thread does not offer.
  auto done = std::make_shared<StopSignal>();
  // Written by the caller thread and read here after the join, so it needs no lock.
  Result<PgResult> r = Fail("not run");
  std::thread caller([&] {
    auto c = WithTimeout(Context::Background(), Duration::Milliseconds(200));
    r = (*pool)->Exec(c.ctx, "SELECT pg_sleep(30)");
    c.cancel();
    done->Fire();
  });
  // Blocking in the cancel would keep the call for as long as the cancel
  // connection hangs: here, for ever.
  if (!done->WaitFor(Duration::Seconds(60))) {
    // The thread is stuck in the call and cannot be joined, so the process is ended with a
    // message; a failed assertion would leave the test by destroying a joinable thread, which
    // terminates without saying why.
    std::fprintf(stderr, "the call waits for its unanswered cancel\n");
    std::abort();
  }
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  // The connection whose statement may still run is not reused.
  auto next = (*pool)->Exec(Ctx30(), "SELECT 1");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Text(0, 0), "1");
  (*pool)->Close().IgnoreError("test cleanup");
  // The cancel was sent all the same.
  for (int i = 0; i < 3000 && proxy.cancels() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(proxy.cancels(), 0);
}

// The statement ends on its own after its deadline, and the cancel sent for
// it reaches the server later: it must not cancel the next caller's.
TEST_F(PgPoolTest, LateCancelDoesNotReachTheNextStatement) {
  // Traced in time: the deadline passes at 200 ms and the cancel leaves for the proxy, the
  // statement ends by itself at about 400 ms, and the server gets the cancel at about 600 ms.
  CancelSwallowingProxy proxy(db_->url(), Duration::Milliseconds(400));
  auto pool = OpenWarm(proxy.url());
  ASSERT_TRUE(pool) << pool.error().message();
  auto c = WithTimeout(Context::Background(), Duration::Milliseconds(200));
  auto first = (*pool)->Exec(c.ctx, "SELECT pg_sleep(0.4)");
  c.cancel();
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), ErrDeadlineExceeded)) << first.error().message();
  // Runs while the cancel arrives.
  auto next = (*pool)->Exec(Ctx30(), "SELECT pg_sleep(1), 1");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Text(0, 1), "1");
  (*pool)->Close().IgnoreError("test cleanup");
  // Without a cancel having been sent, the success above would prove nothing.
  EXPECT_GT(proxy.cancels(), 0);
}

TEST_F(PgPoolTest, CancelFromAnotherThread) {
  auto c = WithCancel(Context::Background());
  std::thread canceller([&] {
    // Wait until the statement is running on the server.
    for (int i = 0; i < 2000; i++) {
      // Looks through a separate, short-lived pool so that the polling does not take connections
      // from pool_ or disturb its state. The loop ends once one active backend shows the sleeping
      // statement, and after 2000 tries it cancels regardless.
      auto r = db_->Pool(PgPoolOptions{.max_open = 1, .max_idle = 0});
      auto q = r->Exec(Ctx30(), "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' AND state = 'active'");
      r->Close().IgnoreError("test helper pool");
      if (q && q->Text(0, 0) == "1") break;
    }
    c.cancel();
  });
  auto r = pool_->Exec(c.ctx, "SELECT pg_sleep(60)");
  canceller.join();
  ASSERT_FALSE(r);
  // An explicit cancel is reported as ErrCanceled, distinct from the ErrDeadlineExceeded of an
  // expired context, and the pool still serves calls afterwards.
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_TRUE(pool_->Ping(Ctx30()));
}

TEST_F(PgPoolTest, WaitsForAConnectionAtTheLimit) {
  auto pool = db_->Pool(PgPoolOptions{.max_open = 2, .max_idle = 2});
  // The two transactions take both permitted connections, so the Exec below runs out of time while
  // waiting for a connection, before it has one to run on.
  auto tx1 = pool->Begin(Ctx30());
  auto tx2 = pool->Begin(Ctx30());
  ASSERT_TRUE(tx1 && tx2);
  auto short_ctx = WithTimeout(Context::Background(), Duration::Milliseconds(50));
  auto r = pool->Exec(short_ctx.ctx, "SELECT 1");
  short_ctx.cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  // The commit gives a connection back while the next Exec may be waiting. Either order passes:
  // the wait_count checked below is already assured by the call that timed out.
  std::thread releaser([&] { ASSERT_TRUE(tx1->Commit(Ctx30())); });
  auto ok = pool->Exec(Ctx30(), "SELECT 1");
  releaser.join();
  EXPECT_TRUE(ok);
  PgPoolStats s = pool->Stats();
  EXPECT_EQ(s.max_open, 2);
  EXPECT_GE(s.wait_count, 1);
  EXPECT_GT(s.wait_duration.count(), 0);
  EXPECT_LE(s.open, 2);
  tx2->Rollback(Ctx30()).IgnoreError("test cleanup");
  pool->Close().IgnoreError("test cleanup");
}

// Held transactions leave half the pool to their holders' other reads, so
// holders that read while holding never wait on each other.
TEST_F(PgPoolTest, HeldTransactionsLeaveHalfThePoolFree) {
  auto pool = db_->Pool(PgPoolOptions{.max_open = 4, .max_idle = 4});
  // The result has two layers: an error in the outer one is a failure, while a success holding an
  // empty optional means the share for held transactions is used up. With max_open 4 that share is
  // two.
  auto a = pool->BeginHeld(Ctx30());
  auto b = pool->BeginHeld(Ctx30());
  auto c = pool->BeginHeld(Ctx30());
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(*a && *b);
  EXPECT_FALSE(*c) << "a third of four is refused";
  // The other two connections are free for the holders' reads.
  for (auto* tx : {&**a, &**b}) {
    auto r = tx->Exec(Ctx30(), "SELECT 1");
    auto other = pool->Exec(Ctx30(), "SELECT 2");
    EXPECT_TRUE(r && other);
  }
  // A finished one, moved or not, frees its place.
  std::optional<PgTx> moved = std::move(*a);
  ASSERT_TRUE(moved->Commit(Ctx30()));
  auto d = pool->BeginHeld(Ctx30());
  ASSERT_TRUE(d && *d);
  b->reset();  // dropped: rolled back
  auto e = pool->BeginHeld(Ctx30());
  ASSERT_TRUE(e && *e);
  EXPECT_FALSE(*pool->BeginHeld(Ctx30()));
  // A pool of one holds none.
  auto one = db_->Pool(PgPoolOptions{.max_open = 1, .max_idle = 1});
  auto none = one->BeginHeld(Ctx30());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  one->Close().IgnoreError("test cleanup");
  d->reset();
  e->reset();
  pool->Close().IgnoreError("test cleanup");
}

TEST_F(PgPoolTest, RetiresConnectionsByAgeAndIdleLimit) {
  // With a lifetime of one nanosecond a connection is too old by the time it is given back. Both
  // pings therefore open and retire a connection of their own: two closed for age, none left open.
  auto pool = db_->Pool(PgPoolOptions{.max_open = 4, .max_idle = 1, .max_lifetime = Duration::Nanoseconds(1)});
  ASSERT_TRUE(pool->Ping(Ctx30()));
  ASSERT_TRUE(pool->Ping(Ctx30()));
  PgPoolStats s = pool->Stats();
  EXPECT_EQ(s.max_lifetime_closed, 2);
  EXPECT_EQ(s.open, 0);
  pool->Close().IgnoreError("test cleanup");

  auto pool2 = db_->Pool(PgPoolOptions{.max_open = 4, .max_idle = 1});
  // Holding both transactions at once forces two connections. The first commit fills the single
  // idle place, and the connection of the second is closed as surplus.
  auto a = pool2->Begin(Ctx30());
  auto b = pool2->Begin(Ctx30());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Commit(Ctx30()));
  ASSERT_TRUE(b->Commit(Ctx30()));
  s = pool2->Stats();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.max_idle_closed, 1);
  pool2->Close().IgnoreError("test cleanup");
}

TEST_F(PgPoolTest, StatementsArePreparedPerConnectionOnFirstUse) {
  MustExec("CREATE TABLE n (v BIGINT)");
  PgStatement ins = pool_->Register("INSERT INTO n VALUES ($1)");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // The values t * 100 + i do not overlap between threads, and 4 threads of 25 inserts make
      // the 100 rows counted below. The threads share one PgStatement, whichever connections they
      // are given.
      for (int i = 0; i < 25; i++) ASSERT_TRUE(pool_->Exec(Ctx30(), ins, {t * 100 + i}));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(MustExec("SELECT count(*) FROM n").Text(0, 0), "100");

  auto tx = pool_->Begin(Ctx30());
  ASSERT_TRUE(tx);
  PgStatement fresh = pool_->Register("SELECT count(*) FROM n");
  // Asked through the transaction because pg_prepared_statements lists the current session's
  // statements alone. Registering has prepared nothing there yet, so the count goes from 0 to 1
  // across Prepare.
  auto before = tx->Exec(Ctx30(), "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {fresh.sql()});
  ASSERT_TRUE(tx->Prepare(Ctx30(), fresh));
  auto after = tx->Exec(Ctx30(), "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {fresh.sql()});
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->Text(0, 0), "0");
  EXPECT_EQ(after->Text(0, 0), "1");
  ASSERT_TRUE(tx->Commit(Ctx30()));

  // PrepareNow has the server parse the text at once, so the unknown column is reported without
  // the statement being run.
  auto bad = pool_->PrepareNow(Ctx30(), "SELECT nope FROM n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrPgUndefinedColumn));

  // Closing the registered statement makes further use of it an error.
  ins.Close();
  EXPECT_FALSE(pool_->Exec(Ctx30(), ins, {1}));
}

// A text run a second time is prepared on its connection; a prepared
// statement outlives a rolled-back transaction, and binary arguments keep
// the unnamed path.
TEST_F(PgPoolTest, TextsRunTwiceArePreparedAndOutliveARollback) {
  PgPoolOptions one;
  // One connection for the whole test, since prepared statements are seen only from the session
  // that holds them. With more, the count could come from a session that never ran the text.
  one.max_open = 1;
  one.max_idle = 1;
  auto pool = db_->Pool(one);
  ASSERT_NE(pool, nullptr);
  auto exec = [&](std::string_view sql, const SqlArgs& args = {}) {
    auto r = pool->Exec(Ctx30(), sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? *r : PgResult();
  };
  auto prepared = [&](std::string_view text) {
    PgResult r = exec("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {std::string(text)});
    return std::string(r.Text(0, 0));
  };
  auto first = [&](std::string_view sql, const SqlArgs& args = {}) { return std::string(exec(sql, args).Text(0, 0)); };
  exec("CREATE TABLE a (v BIGINT, b BYTEA)");
  const std::string ins = "INSERT INTO a (v) VALUES ($1)";
  // The first run leaves no prepared statement behind; the second run of the very same text does.
  exec(ins, {1});
  EXPECT_EQ(prepared(ins), "0");
  exec(ins, {2});
  EXPECT_EQ(prepared(ins), "1");

  const std::string sel = "SELECT v FROM a WHERE v = $1";
  {
    auto tx = pool->Begin(Ctx30());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Ctx30(), sel, {1}));
    ASSERT_TRUE(tx->Exec(Ctx30(), sel, {1}));
    // PostgreSQL keeps prepared statements outside transactions, so the one made by the second run
    // survives this rollback. The pool has to agree, or the run of sel that follows would name a
    // statement wrongly.
    ASSERT_TRUE(tx->Rollback(Ctx30()));
  }
  EXPECT_EQ(prepared(sel), "1");
  EXPECT_EQ(first(sel, {2}), "2");

  const std::string bin = "INSERT INTO a (v, b) VALUES ($1, $2)";
  exec(bin, {3, SqlBytes{std::string("\0\1", 2)}});
  // Also a second run of its text, yet nothing is prepared because one argument is binary. The
  // count of 2 below shows that the two bytes arrived intact, leading NUL included.
  exec(bin, {4, SqlBytes{std::string("\0\1", 2)}});
  EXPECT_EQ(prepared(bin), "0");
  EXPECT_EQ(first("SELECT count(*) FROM a WHERE b = '\\x0001'::bytea"), "2");
  pool->Close().IgnoreError("test cleanup");
}

TEST_F(PgPoolTest, TransactionsCommitRollBackAndRefuseAbortedCommit) {
  MustExec("CREATE TABLE tx (v INT UNIQUE)");
  {
    auto tx = pool_->Begin(Ctx30());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Ctx30(), "INSERT INTO tx VALUES (1)"));
    ASSERT_TRUE(tx->Commit(Ctx30()));
    // A transaction ends once; a second commit is an error, not a no-op.
    EXPECT_FALSE(tx->Commit(Ctx30()));
  }
  {
    auto tx = pool_->Begin(Ctx30());
    ASSERT_TRUE(tx->Exec(Ctx30(), "INSERT INTO tx VALUES (2)"));
    ASSERT_TRUE(tx->Rollback(Ctx30()));
  }
  {
    auto tx = pool_->Begin(Ctx30());
    ASSERT_TRUE(tx->Exec(Ctx30(), "INSERT INTO tx VALUES (3)"));
    // Dropped without a decision: rolled back.
  }
  {
    auto tx = pool_->Begin(Ctx30());
    ASSERT_TRUE(tx->Exec(Ctx30(), "INSERT INTO tx VALUES (4)"));
    // The duplicate key aborts the transaction on the server. PostgreSQL answers a COMMIT in that
    // state with a rollback and no error, so the pool must itself report ErrPgTxAborted, or the
    // caller would believe that 4 was stored.
    EXPECT_FALSE(tx->Exec(Ctx30(), "INSERT INTO tx VALUES (1)"));
    auto st = tx->Commit(Ctx30());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrPgTxAborted));
  }
  // Of the values 1 to 4 only the committed 1 remains, and the dropped transaction has given its
  // connection back as well.
  EXPECT_EQ(MustExec("SELECT string_agg(v::text, ',' ORDER BY v) FROM tx").Text(0, 0), "1");
  EXPECT_EQ(pool_->Stats().in_use, 0);
}

// BEGIN travels with the first statement and COMMIT with ExecCommit's
// statement; what a transaction promises stays: all or nothing, seen by
// others only once committed, a failed commit or statement rolls back.
TEST_F(PgPoolTest, LastStatementCommitsWithItsCommit) {
  // The two constraints fail at different moments: a duplicate v at its INSERT, a duplicate d not
  // until COMMIT, because that check is deferred. This is how a commit can be made to fail by
  // itself.
  MustExec("CREATE TABLE lc (v INT UNIQUE, d INT UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  // Runs through the pool and not through an open transaction, so it sees committed rows only.
  // Over no rows string_agg gives NULL, which Text returns as an empty string.
  auto values = [&] { return std::string(MustExec("SELECT string_agg(v::text, ',' ORDER BY v) FROM lc").Text(0, 0)); };
  {
    auto tx = pool_->Begin(Ctx30());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Ctx30(), "INSERT INTO lc (v, d) VALUES (1, 1)"));
    EXPECT_EQ(values(), "");  // not committed yet: another connection sees nothing
    // One argument fills both columns, and RETURNING shows that the statement's rows still reach
    // the caller although the commit went with it: 2 * 10 is 20.
    auto r = tx->ExecCommit(Ctx30(), "INSERT INTO lc (v, d) VALUES ($1, $1) RETURNING v * 10", {2});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Text(0, 0), "20");
    EXPECT_TRUE(tx->finished());
    EXPECT_FALSE(tx->Commit(Ctx30()));
  }
  EXPECT_EQ(values(), "1,2");
  {
    // The only statement: BEGIN, it and COMMIT in one go.
    auto tx = pool_->Begin(Ctx30());
    PgStatement ins = pool_->Register("INSERT INTO lc (v, d) VALUES ($1, $1)");
    ASSERT_TRUE(tx && tx->ExecCommit(Ctx30(), ins, {3}));
  }
  struct Case {
    const char* name;
    const char* before;  // run first in the transaction, when set
    const char* last;    // run by ExecCommit
    const Error* want;
  };
  // The first case repeats v = 1 in the last statement. The second repeats d = 1 in the earlier
  // one, which is noticed at the commit, after (6, 6) was accepted. In the third the earlier
  // statement repeats v = 1, so the last finds the transaction already aborted.
  const Case cases[] = {
      {"the statement fails", "INSERT INTO lc (v, d) VALUES (4, 4)", "INSERT INTO lc (v, d) VALUES (1, 5)",
       &ErrPgUniqueViolation},
      {"the commit fails", "INSERT INTO lc (v, d) VALUES (5, 1)", "INSERT INTO lc (v, d) VALUES (6, 6)",
       &ErrPgUniqueViolation},
      {"an earlier statement failed", "INSERT INTO lc (v, d) VALUES (1, 7)", "INSERT INTO lc (v, d) VALUES (7, 7)",
       &ErrPgTxAborted},
  };
  for (const Case& c : cases) {
    auto tx = pool_->Begin(Ctx30());
    ASSERT_TRUE(tx) << c.name;
    if (c.before != nullptr) tx->Exec(Ctx30(), c.before).IgnoreError("the case's own failure is looked at below");
    auto r = tx->ExecCommit(Ctx30(), c.last);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    EXPECT_TRUE(tx->finished()) << c.name;
    // Rows 4 to 7 must leave no trace, including those whose own INSERT succeeded before the
    // failure.
    EXPECT_EQ(values(), "1,2,3") << c.name;
  }
  {
    // A transaction that ran nothing commits and rolls back nothing.
    auto a = pool_->Begin(Ctx30());
    auto b = pool_->Begin(Ctx30());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->Commit(Ctx30()));
    EXPECT_TRUE(b->Rollback(Ctx30()));
  }
  // Failed and empty transactions alike have returned their connections.
  EXPECT_EQ(pool_->Stats().in_use, 0);
  // Connections came back clean: a new transaction starts as ever.
  auto tx = pool_->Begin(Ctx30());
  ASSERT_TRUE(tx && tx->Exec(Ctx30(), "INSERT INTO lc (v, d) VALUES (8, 8)") && tx->Commit(Ctx30()));
  EXPECT_EQ(values(), "1,2,3,8");
}

TEST_F(PgPoolTest, ScriptRunsAllOrNothing) {
  // The third statement fails on an unknown table, and the table and sequence created before it
  // must vanish with it.
  auto bad = pool_->ExecScript(Ctx30(), "CREATE TABLE s1 (v INT); CREATE SEQUENCE s2; SELECT * FROM missing;");
  ASSERT_FALSE(bad);
  auto r = MustExec("SELECT count(*) FROM pg_class WHERE relname IN ('s1', 's2')");
  EXPECT_EQ(r.Text(0, 0), "0");
  // Several statements run, and the result returned is that of the last: the SELECT reading back
  // 7.
  auto ok = pool_->ExecScript(Ctx30(), "CREATE TABLE s1 (v INT); INSERT INTO s1 VALUES (7); SELECT v FROM s1;");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Text(0, 0), "7");
}

TEST_F(PgPoolTest, BatchStopsAtFirstFailingRow) {
  MustExec("CREATE TABLE b (name VARCHAR(5) NOT NULL)");
  PgStatement ins = pool_->Register("INSERT INTO b VALUES ($1)");
  // Row index 2 breaks the VARCHAR(5) limit, as "toolong" has seven characters. A valid row
  // follows it to show that the batch stops there.
  std::vector<SqlArgs> rows = {{"a"}, {"b"}, {"toolong"}, {"d"}};
  auto tx = pool_->Begin(Ctx30());
  ASSERT_TRUE(tx);
  // Preset to a number no row has, so the check shows that the index was written. It counts from
  // zero.
  size_t failed = 99;
  auto st = tx->ExecBatch(Ctx30(), ins, rows, &failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(failed, 2u);
  EXPECT_TRUE(Is(st.error(), ErrPgStringTooLong));
  EXPECT_TRUE(tx->Rollback(Ctx30()));
  EXPECT_EQ(MustExec("SELECT count(*) FROM b").Text(0, 0), "0");

  // Dropping the last row and replacing the failing one leaves a, b and c, which the same
  // registered statement then inserts.
  rows.pop_back();
  rows[2] = {"c"};
  auto tx2 = pool_->Begin(Ctx30());
  ASSERT_TRUE(tx2->ExecBatch(Ctx30(), ins, rows));
  ASSERT_TRUE(tx2->Commit(Ctx30()));
  EXPECT_EQ(MustExec("SELECT string_agg(name, '' ORDER BY name) FROM b").Text(0, 0), "abc");
}

TEST_F(PgPoolTest, PauseWaitsForConnectionsInUseAndHoldsBackCallers) {
  auto tx = pool_->Begin(Ctx30());
  ASSERT_TRUE(tx);
  auto quick = WithTimeout(Context::Background(), Duration::Milliseconds(50));
  // The open transaction still holds its connection, so this Pause gives up at its deadline. The
  // later Pause waits for the commit made by the other thread.
  EXPECT_FALSE(pool_->Pause(quick.ctx));
  quick.cancel();
  std::thread committer([&] { ASSERT_TRUE(tx->Commit(Ctx30())); });
  ASSERT_TRUE(pool_->Pause(Ctx30()));
  committer.join();
  // A successful Pause leaves no connection open, idle ones included.
  EXPECT_EQ(pool_->Stats().open, 0);
  auto held = WithTimeout(Context::Background(), Duration::Milliseconds(50));
  // While paused, a caller waits for Resume and is bounded by its own deadline; here it runs out
  // after 50 ms.
  EXPECT_FALSE(pool_->Exec(held.ctx, "SELECT 1"));
  held.cancel();
  pool_->Resume();
  EXPECT_TRUE(pool_->Exec(Ctx30(), "SELECT 1"));
}

TEST_F(PgPoolTest, ClosedPoolRefusesWork) {
  ASSERT_TRUE(pool_->Ping(Ctx30()));
  ASSERT_TRUE(pool_->Close());
  auto r = pool_->Exec(Ctx30(), "SELECT 1");
  ASSERT_FALSE(r);
  // Callers can tell a closed pool from a lost server by this error. TearDown closes the pool a
  // second time and ignores the outcome.
  EXPECT_TRUE(Is(r.error(), ErrPgPoolClosed));
  EXPECT_EQ(r.error().message(), "sql: database is closed");
  EXPECT_EQ(pool_->Stats().open, 0);
}

TEST_F(PgPoolTest, ListenerHearsCommittedNotificationsAndListensAgainAfterALoss) {
  // Collects what the handlers report in order of arrival. The lock and condition variable let
  // handlers add events while the test thread waits for a particular one.
  struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    void Add(std::string e) {
      std::lock_guard l(mu);
      events.push_back(std::move(e));
      cv.notify_all();
    }
    // Waits until events holds want, at most five seconds.
    bool WaitFor(const std::string& want) {
      std::unique_lock l(mu);
      return cv.wait_for(l, std::chrono::seconds(5),
                         [&] { return std::find(events.begin(), events.end(), want) != events.end(); });
    }
  } heard;
  // The handlers refer to heard and pool_, so the listener must be stopped before those go.
  PgListener::Handlers h;
  h.listening = [&] { heard.Add("listening"); };
  // Each told by the pool's own connections or another's.
  h.notify = [&](std::string_view p, int sender) {
    // Tells the pool's own notifications apart by asking whether the sending backend's process id
    // belongs to one of its connections.
    heard.Add("notify " + std::string(p) + (pool_->OwnsBackend(sender) ? " (own)" : " (other)"));
  };
  h.lost = [&](const Error&) { heard.Add("lost"); };
  // A channel name containing a space is refused up front with a null listener.
  EXPECT_EQ(PgListener::Start(*pool_, "Bad channel", h), nullptr);
  auto l = PgListener::Start(*pool_, "velnor_test_channel", h, Duration::Milliseconds(50));
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(heard.WaitFor("listening"));
  EXPECT_TRUE(l->listening());
  // Only what commits is told, in order.
  ASSERT_TRUE(pool_->ExecScript(Ctx30(), "BEGIN; SELECT pg_notify('velnor_test_channel', 'rolled back'); ROLLBACK"));
  ASSERT_TRUE(pool_->Exec(Ctx30(), "SELECT pg_notify('velnor_test_channel', 'one')"));
  auto other = PgPool::Open(db_->url(), PgPoolOptions{});
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->Exec(Ctx30(), "SELECT pg_notify('velnor_test_channel', 'two')"));
  ASSERT_TRUE((*other)->Close());
  ASSERT_TRUE(pool_->Exec(Ctx30(), "SELECT pg_notify('velnor_test_channel', 'three')"));
  // The last one sent is waited for, so that the exact comparison below would also catch a stray
  // "rolled back" arriving earlier.
  ASSERT_TRUE(heard.WaitFor("notify three (own)"));
  {
    std::lock_guard lock(heard.mu);
    EXPECT_EQ(heard.events, (std::vector<std::string>{"listening", "notify one (own)", "notify two (other)",
                                                      "notify three (own)"}));
    // Cleared so that the wait further down finds the new "listening" and not the one from the
    // start.
    heard.events.clear();
  }
  // Its connection ended by the server: the loss is said, then it listens
  // on a new one.
  ASSERT_TRUE(pool_->Exec(Ctx30(),
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND query = 'LISTEN velnor_test_channel'"));
  ASSERT_TRUE(heard.WaitFor("listening"));
  {
    std::lock_guard lock(heard.mu);
    // The loss has to be reported before the listener says it is listening again, hence at least
    // two events with "lost" in front.
    ASSERT_GE(heard.events.size(), 2u);
    EXPECT_EQ(heard.events.front(), "lost");
  }
  ASSERT_TRUE(pool_->Exec(Ctx30(), "SELECT pg_notify('velnor_test_channel', 'four')"));
  EXPECT_TRUE(heard.WaitFor("notify four (own)"));
  l->Stop();
  EXPECT_FALSE(l->listening());
}

TEST(PgPoolOpenTest, UnreachableServerFailsPingAndBadStringFailsOpen) {
  auto bad = PgPool::Open("postgres://[broken");
  EXPECT_FALSE(bad);
  // The string is valid, so Open succeeds without connecting; the refusal shows at the first Ping.
  // The failed attempt must not stay counted as an open connection.
  auto pool = PgPool::Open("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(pool);
  auto st = (*pool)->Ping(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrPgConnection));
  EXPECT_EQ((*pool)->Stats().open, 0);
}

}  // namespace
}  // namespace velnor::store
