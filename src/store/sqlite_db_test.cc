#include "store/sqlite_db.h"

#include <gtest/gtest.h>

#include <filesystem>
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
