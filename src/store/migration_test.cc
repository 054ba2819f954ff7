/*
 * Exercises copying one store's SQLite data into another through a bundle, along with the settings
 * and audit calls that work on the same tables. Every test opens a fresh HybridStore on a
 * temporary directory, plants rows with Exec, calls the functions under test and reads the tables
 * back with Rows. The checks cover which target columns survive an import, that a failed import
 * leaves nothing behind, and that audit rows written by several threads are stored exactly when
 * their calls succeeded. Rows and Exec take the store's lock themselves, so a test must not hold
 * it when calling them.
 */
#include "store/migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "store/hybrid_store_test_util.h"
#include "store/parts/config_part.h"

namespace velnor::store {
namespace {

using testing::LinesWith;
using testing::TempDir;
using testing::TestConfig;

// Gives each row as one string, its columns joined by "|" and SQL NULL spelled NULL, so that a
// result compares with a short literal: the columns 1 and 1 read "1|1".
std::vector<std::string> Rows(HybridStore& store, std::string_view sql) {
  store::StoreReadLock lock(store.mu());
  auto rows = store.sqlite()->Query(Context::Background(), sql);
  // EXPECT rather than ASSERT, which needs a function returning void. A failed query marks the
  // test failed and yields no rows.
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) line += (i ? "|" : "") + r.NullableText(i).value_or("NULL");
    out.push_back(line);
  }
  return out;
}

// A failed ASSERT returns from this helper only: the calling test is marked failed but runs on.
void Exec(HybridStore& store, std::string_view sql) {
  store::StoreWriteLock lock(store.mu());
  ASSERT_TRUE(store.sqlite()->ExecScript(Context::Background(), sql));
}

TEST(MigrationTest, ExportThenImportCopiesCARowSettingsAndSnapshots) {
  // Directories and sink come before the stores because locals are destroyed in reverse order, so
  // the stores go first.
  TempDir a_dir, b_dir;
  core::MemorySink sink;
  auto a = *NewHybridStore(TestConfig(a_dir, &sink));
  auto b = *NewHybridStore(TestConfig(b_dir, &sink));
  // The source differs from the target in what is checked later: rotation counter 4 against 9,
  // snapshot date 2026 against 2019. That shows which side each column of the result came from.
  Exec(*a,
       "UPDATE mesh_ca SET cert = 'CERT', key = 'enc:v3:K', rotation_seq = 4;"
       "INSERT INTO config (key, value) VALUES ('exit_route.default', '{\"masquerade\":true}');"
       "INSERT INTO snapshots (id, data, version, created_at) VALUES (1, '{\"version\":1}', 1, '2026-01-01 00:00:00');"
       "INSERT INTO audit_logs (action, actor) VALUES ('x', 'y');");
  Exec(*b,
       "UPDATE mesh_ca SET rotation_seq = 9, created_at = '2020-01-01 00:00:00';"
       "INSERT INTO snapshots (id, data, version, created_at) VALUES (1, 'old', 1, '2019-01-01 00:00:00');");
  auto bundle = ExportSQLiteData(*a);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->at("mesh_ca").at("key").as_string(), "enc:v3:K");  // as stored, wrapped
  EXPECT_EQ(bundle->at("snapshots").as_array().size(), 1u);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(ImportSQLiteData(*b, *bundle));  // a second import changes nothing more
  // One line per import, the repeated one included.
  EXPECT_EQ(LinesWith(sink, "sqlite_data_imported").size(), 2u);
  // The target keeps its created_at and rotation counter.
  EXPECT_EQ(Rows(*b, "SELECT cert, key, rotation_seq, created_at FROM mesh_ca"),
            std::vector<std::string>{"CERT|enc:v3:K|9|2020-01-01 00:00:00"});
  EXPECT_EQ(Rows(*b, "SELECT value FROM config WHERE key = 'exit_route.default'"),
            std::vector<std::string>{"{\"masquerade\":true}"});
  // The document is replaced, but the row keeps the target's 2019 date instead of taking the 2026
  // one.
  EXPECT_EQ(Rows(*b, "SELECT data, created_at FROM snapshots"),
            std::vector<std::string>{"{\"version\":1}|2019-01-01 00:00:00"});
  // Audit rows do not travel: the one planted in the source has no counterpart here.
  EXPECT_EQ(Rows(*b, "SELECT count(*) FROM audit_logs"), std::vector<std::string>{"0"});
}

TEST(MigrationTest, EmptyAndMisshapenBundles) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  // Without its row the mesh_ca section is left out of the bundle altogether, while a table of
  // snapshots without rows still gives an empty array.
  Exec(*store, "DELETE FROM mesh_ca");
  auto bundle = ExportSQLiteData(*store);
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->contains("mesh_ca"));
  EXPECT_TRUE(bundle->at("snapshots").as_array().empty());
  // Sections of another shape are skipped; the import still commits.
  SQLiteDataBundle odd{{"config", "not a map"}, {"mesh_ca", boost::json::object{{"cert", 1}}},
                       {"snapshots", boost::json::array{1, 2}}};
  ASSERT_TRUE(ImportSQLiteData(*store, odd));
  // The object with a number for cert is not turned into a row, so the table stays as empty as the
  // DELETE left it.
  EXPECT_EQ(Rows(*store, "SELECT count(*) FROM mesh_ca"), std::vector<std::string>{"0"});
}

TEST(MigrationTest, FailedImportLeavesTheTargetAsItWas) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  // The trigger makes SQLite itself refuse one key, so the import fails inside the database and
  // not on a check of the bundle's shape.
  Exec(*store,
       "CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.key = 'zz_bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Taken before the import, since the test makes no assumption about which settings a new store
  // already holds.
  auto before = Rows(*store, "SELECT key, value FROM config ORDER BY key");
  // One acceptable setting and a new CA travel with the refused key, so the checks below notice if
  // either is kept after the failure.
  SQLiteDataBundle bundle{{"mesh_ca", boost::json::object{{"cert", "NEW"}, {"key", "enc:v3:N"}}},
                          {"config", boost::json::object{{"aa_good", "1"}, {"zz_bad", "2"}}}};
  auto st = ImportSQLiteData(*store, bundle);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to import config key zz_bad: refused");
  EXPECT_EQ(Rows(*store, "SELECT key, value FROM config ORDER BY key"), before);
  // The CA row is back to, or still at, its value before the import: NEW must not show although
  // its own section was acceptable.
  EXPECT_EQ(Rows(*store, "SELECT cert FROM mesh_ca"), std::vector<std::string>{""});
}

TEST(MigrationTest, StatusFromSettings) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  // With no migration settings stored, the status is not an error, and its encoding leaves out the
  // fields that have no value.
  auto empty = GetMigrationStatus(*store);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*json::Encode(*empty), R"({"completed":false})");
  ASSERT_TRUE(SetSQLiteConfig(*store, "migration_completed", "false"));
  // The stored text comes back as a single entry; the semicolon does not split it into two.
  ASSERT_TRUE(SetSQLiteConfig(*store, "migration_errors", "a; b"));
  ASSERT_TRUE(SetSQLiteConfig(*store, "migration_start_time", "2026-01-01 00:00:00"));
  auto st = GetMigrationStatus(*store);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->completed);  // the key exists, whatever its value
  EXPECT_EQ(st->errors, std::vector<std::string>{"a; b"});
  EXPECT_EQ(st->start_time, "2026-01-01 00:00:00");

  Exec(*store, "UPDATE config SET value = '2000-01-01 00:00:00' WHERE key = 'migration_end_time'");
  // Recorded twice to show that repeating is accepted. It also overwrites the "false" stored above
  // with "true" and logs a line each time.
  ASSERT_TRUE(RecordMigrationCompleted(*store));
  ASSERT_TRUE(RecordMigrationCompleted(*store));
  auto done = GetMigrationStatus(*store);
  ASSERT_TRUE(done);
  EXPECT_EQ(Rows(*store, "SELECT value FROM config WHERE key = 'migration_completed'"),
            std::vector<std::string>{"true"});
  // A time in the form "2026-01-01 00:00:00" has 19 characters; the value itself depends on the
  // moment of the run.
  EXPECT_EQ(done->end_time.size(), 19u);
  EXPECT_EQ(LinesWith(sink, "migration_completed_recorded").size(), 2u);
}

TEST(ConfigOpsTest, SettingsAndAuditRows) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  EXPECT_EQ(GetSQLiteConfig(*store, "absent"), std::nullopt);
  ASSERT_TRUE(SetSQLiteConfig(*store, "k", "one"));
  // Backdates the row so that the next write must visibly move updated_at; two writes within one
  // second could otherwise carry equal times.
  Exec(*store, "UPDATE config SET updated_at = '2000-01-01 00:00:00' WHERE key = 'k'");
  ASSERT_TRUE(SetSQLiteConfig(*store, "k", "two"));
  EXPECT_EQ(GetSQLiteConfig(*store, "k"), "two");
  // The count proves that the second write replaced the row instead of adding one. The comparison
  // works on text because this date form sorts chronologically, and SQLite returns true as 1.
  auto rows = Rows(*store, "SELECT count(*), max(updated_at) > '2000-01-01 00:00:00' FROM config WHERE key = 'k'");
  EXPECT_EQ(rows, std::vector<std::string>{"1|1"});

  ASSERT_TRUE(AddAuditLog(*store, "update_group.created", "admin", "", "update_group", "{}", ""));
  ASSERT_TRUE(AddAuditLog(*store, "rollout.started", "admin", "r1", "rollout", "", "192.0.2.1"));
  EXPECT_EQ(Rows(*store, "SELECT id, target, target_type, ip_address FROM audit_logs ORDER BY id"),
            (std::vector<std::string>{"1||update_group|", "2|r1|rollout|192.0.2.1"}));
  // Ids 1 and 2 are gone now. A plain SQLite rowid would start again at 1 in an empty table, so
  // the 3 expected next shows that the numbering outlives the rows.
  Exec(*store, "DELETE FROM audit_logs");
  ASSERT_TRUE(AddAuditLog(*store, "x", "y", "", "", "", ""));
  EXPECT_EQ(Rows(*store, "SELECT id FROM audit_logs"), std::vector<std::string>{"3"});  // never reused

  ASSERT_TRUE(store->Close());
  // After Close a read gives the same nullopt as an absent key, so a caller cannot tell the two
  // apart; the audit write does report the closed store.
  EXPECT_EQ(GetSQLiteConfig(*store, "k"), std::nullopt);
  auto st = AddAuditLog(*store, "x", "y", "", "", "", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSQLiteClosed));
}

// Rows written at the same moment share a commit: every call that
// returned success has its row stored and none that failed has, and a row
// the database refuses fails alone, not the rows it shared a commit with.
TEST(ConfigOpsTest, ConcurrentAuditRowsAreStoredExactlyWhenAnsweredSuccess) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  Exec(*store,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON audit_logs WHEN NEW.action LIKE 'bad%' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  constexpr int kThreads = 8, kEach = 40;
  // Sized before the threads start and never resized, so each writer can use its own slot without
  // a lock.
  std::vector<std::vector<std::string>> ok(kThreads);
  std::vector<int> bad_ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Every fourth row of one writer is refused.
        bool bad = t == 0 && i % 4 == 0;
        std::string action = (bad ? "bad-" : "good-") + std::to_string(t) + "-" + std::to_string(i);
        // A refused row is left out of the writer's list, which therefore holds exactly the
        // actions answered with success, in the order they were written.
        if (!AddAuditLog(*store, action, "agent", "n", "peer", "d", "")) continue;
        if (bad) bad_ok[t]++;
        ok[t].push_back(action);
      }
    });
  }
  // The lists may be read only after the join, once no writer is still appending.
  for (auto& th : threads) th.join();
  std::vector<std::string> want;
  for (auto& v : ok) want.insert(want.end(), v.begin(), v.end());
  // Sorted because the threads interleave freely; the query sorts by action as well, so both sides
  // compare position by position.
  std::sort(want.begin(), want.end());
  auto got = Rows(*store, "SELECT action FROM audit_logs ORDER BY action");
  EXPECT_EQ(got, want);
  EXPECT_EQ(bad_ok[0], 0);
  // 8 writers of 40 rows make 320. Writer 0 loses i = 0, 4, ... 36, which is 10 rows, leaving 310.
  EXPECT_EQ(want.size(), static_cast<size_t>(kThreads * kEach - kEach / 4));
  // Each writer's rows are stored in the order it wrote them.
  for (int t = 1; t < kThreads; t++) {
    auto order = Rows(*store, "SELECT action FROM audit_logs WHERE action LIKE 'good-" + std::to_string(t) +
                                  "-%' ORDER BY id");
    EXPECT_EQ(order, ok[t]);
  }
}

}  // namespace
}  // namespace velnor::store
