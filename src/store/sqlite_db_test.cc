#include "store/sqlite_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/context.h"

namespace velnor::store {
namespace {

std::string TempPath(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("velnor_sqlite_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

TEST(SQLiteDBTest, DollarParametersBindByNameNotPosition) {
  SQLiteDB db(TempPath("bind.db"));
  Context ctx;
  ASSERT_TRUE(db.ExecScript(ctx, "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT, n INTEGER)"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO t (id, name, n) VALUES ($1, $2, $3)", {"a", "old", 1}));
  // $2 appears first, so SQLite numbers it 1: binding by position would swap
  // the values.
  auto r = db.Exec(ctx, "UPDATE t SET name = $2, n = $3 WHERE id = $1", {"a", "new", 7});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);
  auto row = db.QueryRow(ctx, "SELECT name, n FROM t WHERE id = ?", {"a"});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Text(0), "new");
  EXPECT_EQ(*row->Int(1), 7);
  // A repeated parameter takes one argument.
  auto rows = db.Query(ctx, "SELECT id FROM t WHERE id = $1 OR name = $1", {"a"});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  auto bad = db.Exec(ctx, "UPDATE t SET name = $1", {"x", "y"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sql: expected 1 arguments, got 2");
}

TEST(SQLiteDBTest, RowsNullsAndNoRows) {
  SQLiteDB db(TempPath("rows.db"));
  Context ctx;
  ASSERT_TRUE(db.ExecScript(ctx, "CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES (NULL, 5);"));
  auto row = db.QueryRow(ctx, "SELECT a, b FROM t");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->IsNull(0));
  EXPECT_FALSE(row->Text(0));
  EXPECT_EQ(row->NullableText(0), std::nullopt);
  EXPECT_EQ(*row->Text(1), "5");
  auto none = db.QueryRow(ctx, "SELECT a FROM t WHERE b = 6");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRows));
}

// A value read straight out of its pages, in parts, is the one a query
// reads, for texts (of many overflow pages, too) and blobs; other rows
// fail without a part, and the reader may stop early.
TEST(SQLiteDBTest, ReadBytesReadsTextsAndBlobsInParts) {
  SQLiteDB db(TempPath("bytes.db"));
  Context ctx;
  ASSERT_TRUE(db.ExecScript(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  std::string large(300000, 'x');
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO t (id, v) VALUES (1, ?), (2, ?), (3, ''), (4, NULL), (5, 7)",
                      {large, SqlBytes{std::string("b\0lob", 5)}}));
  struct Case {
    int64_t id;
    bool ok;
    std::string want;
  } cases[] = {{1, true, large}, {2, true, std::string("b\0lob", 5)}, {3, true, ""},
               {4, false, ""},   {5, false, ""},                      {6, false, ""}};
  for (const auto& c : cases) {
    for (size_t part : {size_t{1000}, size_t{1} << 20}) {
      std::string got;
      size_t parts = 0;
      Status st = db.ReadBytes(ctx, "t", "v", c.id, part, [&](std::string_view p) {
        got.append(p);
        parts++;
        return true;
      });
      EXPECT_EQ(st.has_value(), c.ok) << c.id;
      EXPECT_TRUE(got == c.want) << c.id;
      EXPECT_EQ(parts, (c.want.size() + part - 1) / part) << c.id;
    }
  }
  size_t parts = 0;
  ASSERT_TRUE(db.ReadBytes(ctx, "t", "v", 1, 1000, [&](std::string_view) { return ++parts < 3; }));
  EXPECT_EQ(parts, 3u);
  // The connection is free for the next statement.
  EXPECT_TRUE(db.QueryRow(ctx, "SELECT v FROM t WHERE id = 3"));
}

// Streamed rows convert every column type as the rows of Query do, and
// the callback's error (or exception) ends the statement and leaves the
// connection usable.
TEST(SQLiteDBTest, StreamedRowsReadAsQueryRows) {
  SQLiteDB db(TempPath("each.db"));
  Context ctx;
  ASSERT_TRUE(db.ExecScript(ctx,
                            "CREATE TABLE t (v); INSERT INTO t VALUES ('text é'), (''), (-42), (9223372036854775807), "
                            "(2.5), (1e300), (X'61006263'), (X''), (NULL), ('17'), (' 17'), ('17x');"));
  auto rows = db.Query(ctx, "SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  size_t n = 0;
  auto each = db.QueryEach(ctx, "SELECT v FROM t ORDER BY rowid", {}, [&](const SQLiteRowView& got) {
    const SQLRow& want = (*rows)[n++];
    SCOPED_TRACE(n);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got.IsNull(0), want.IsNull(0));
    auto gt = got.Text(0);
    auto wt = want.Text(0);
    EXPECT_EQ(gt.has_value(), wt.has_value());
    EXPECT_EQ(gt ? *gt : gt.error().message(), wt ? *wt : wt.error().message());
    auto gi = got.Int(0);
    auto wi = want.Int(0);
    EXPECT_EQ(gi ? std::to_string(*gi) : gi.error().message(), wi ? std::to_string(*wi) : wi.error().message());
    EXPECT_EQ(got.NullableText(0), want.NullableText(0));
    std::string a, b;
    EXPECT_EQ(got.NullableTextView(0, a), want.NullableTextView(0, b));
    EXPECT_EQ(got.NullableTextView(0, a), want.NullableText(0));
    // Out of range reads as NULL, never past the row.
    EXPECT_TRUE(got.IsNull(1));
    EXPECT_FALSE(got.Text(1));
    EXPECT_EQ(got.NullableTextView(1, a), std::nullopt);
    return Ok();
  });
  ASSERT_TRUE(each) << each.error().message();
  EXPECT_EQ(n, rows->size());

  // An error stops at that row and is returned; the next statement runs.
  int seen = 0;
  auto stopped = db.QueryEach(ctx, "SELECT v FROM t ORDER BY rowid", {}, [&](const SQLiteRowView&) -> Status {
    if (++seen == 3) return Fail("enough");
    return Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen, 3);
  EXPECT_THROW((void)db.QueryEach(ctx, "SELECT v FROM t ORDER BY rowid", {},
                                  [](const SQLiteRowView&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The statement was reset: the same text reads from its first row again.
  seen = 0;
  ASSERT_TRUE(db.QueryEach(ctx, "SELECT v FROM t ORDER BY rowid", {}, [&](const SQLiteRowView&) {
    seen++;
    return Ok();
  }));
  EXPECT_EQ(static_cast<size_t>(seen), rows->size());
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO t VALUES ($1)", {"after"}));
  seen = 0;
  ASSERT_TRUE(db.QueryEach(ctx, "SELECT v FROM t WHERE v = $1", {"after"}, [&](const SQLiteRowView& r) {
    seen++;
    EXPECT_EQ(*r.Text(0), "after");
    return Ok();
  }));
  EXPECT_EQ(seen, 1);

  // In a transaction, which sees its own writes; and none after it ended.
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, "DELETE FROM t"));
  seen = 0;
  ASSERT_TRUE(tx->QueryEach(ctx, "SELECT v FROM t", {}, [&](const SQLiteRowView&) {
    seen++;
    return Ok();
  }));
  EXPECT_EQ(seen, 0);
  ASSERT_TRUE(tx->Rollback());
  EXPECT_FALSE(tx->QueryEach(ctx, "SELECT v FROM t", {}, [](const SQLiteRowView&) { return Ok(); }));
  // Arguments are checked as for Query.
  auto bad = db.QueryEach(ctx, "SELECT v FROM t WHERE v = $1", {}, [](const SQLiteRowView&) { return Ok(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sql: expected 1 arguments, got 0");
}

TEST(SQLiteDBTest, TransactionRollsBackUnlessCommitted) {
  SQLiteDB db(TempPath("tx.db"));
  Context ctx;
  ASSERT_TRUE(db.ExecScript(ctx, "CREATE TABLE t (v INTEGER)"));
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
  }
  auto rows = db.Query(ctx, "SELECT v FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].Int(0), 2);
}

TEST(SQLiteDBTest, CancelledContextInterruptsALongStatement) {
  SQLiteDB db(TempPath("cancel.db"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  // An endless recursive query; only the context can stop it.
  auto r = db.Query(ctx,
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                    "SELECT count(*) FROM c");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().message();
  // The connection is usable afterwards.
  EXPECT_TRUE(db.Exec(Context::Background(), "SELECT 1"));
}

// Commits that fill the log leave its checkpoints to the handle's thread:
// the frames still reach the file, the log starts afresh instead of
// growing with every commit, and the close removes it as before (the
// thread's connection closed first).
TEST(SQLiteDBTest, LogCheckpointsReachTheFileAndKeepTheLogShort) {
  std::string path = TempPath("checkpoint.db");
  constexpr int kCommits = 4000;
  constexpr int64_t kRow = 16000;
  {
    SQLiteDB db(path);
    Context ctx;
    ASSERT_TRUE(db.ExecScript(ctx, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (v BLOB)"));
    for (int i = 0; i < kCommits; i++) ASSERT_TRUE(db.Exec(ctx, "INSERT INTO t VALUES (randomblob($1))", {kRow}));
    // Frames after the last pass stay in the log until the next pass or
    // the close, as with SQLite's own checkpoints; the thread may also lag
    // on a busy machine, so only its running is waited for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (db.checkpoints() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(db.checkpoints(), 0);
    // Started afresh rather than grown with every commit: a lagging thread
    // (a slow disk) leaves the commit to checkpoint at 8,000 pages (about
    // 33 MB here), after waiting for a pass the thread is in.
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), kCommits * kRow * 3 / 4);
    ASSERT_TRUE(db.Close());
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_GE(std::filesystem::file_size(path), kCommits * kRow);
  SQLiteDB again(path);
  auto n = again.QueryRow(Context::Background(), "SELECT count(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->Int(0), kCommits);
}

// A read beside the main connection does not wait for a long transaction
// there, and sees what was committed before it began.
TEST(SQLiteDBTest, ReadsBesideTheConnectionDoNotWaitForItsTransaction) {
  SQLiteDB db(TempPath("beside.db"));
  Context ctx;
  ASSERT_TRUE(db.ExecScript(ctx, "PRAGMA journal_mode = WAL; CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT)"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO config (key, value) VALUES ('k', 'committed')"));
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, "UPDATE config SET value = 'in flight' WHERE key = 'k'"));
  // The main connection is held: a read there would wait for the commit.
  auto short_wait = WithTimeout(ctx, Duration::Milliseconds(200));
  EXPECT_FALSE(db.QueryRow(short_wait.ctx, "SELECT value FROM config WHERE key = 'k'"));
  short_wait.cancel();
  auto beside = db.QueryRowBeside(ctx, "SELECT value FROM config WHERE key = ?", {"k"});
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(*beside->Text(0), "committed");
  ASSERT_TRUE(tx->Commit());
  beside = db.QueryRowBeside(ctx, "SELECT value FROM config WHERE key = ?", {"k"});
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside->Text(0), "in flight");
  EXPECT_TRUE(db.QueryRowBeside(ctx, "SELECT value FROM config WHERE key = ?", {"none"}).error().Is(ErrNoRows));
  // Reads only.
  EXPECT_FALSE(db.QueryRowBeside(ctx, "DELETE FROM config RETURNING key"));
  ASSERT_TRUE(db.Close());
  EXPECT_TRUE(db.QueryRowBeside(ctx, "SELECT 1").error().Is(ErrSQLiteClosed));
}

TEST(SQLiteDBTest, UnusablePathFailsAtFirstStatementAndCloseIsFinal) {
  SQLiteDB bad("/nonexistent-dir/x/y.db");
  auto r = bad.Exec(Context::Background(), "PRAGMA journal_mode = WAL");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unable to open database file"), std::string::npos) << r.error().message();

  SQLiteDB db(TempPath("close.db"));
  ASSERT_TRUE(db.Exec(Context::Background(), "SELECT 1"));
  ASSERT_TRUE(db.Close());
  ASSERT_TRUE(db.Close());
  auto after = db.Exec(Context::Background(), "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrSQLiteClosed));
}

}  // namespace
}  // namespace velnor::store
