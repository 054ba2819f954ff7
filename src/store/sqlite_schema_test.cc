/*
 * Builds real SQLite files in temporary directories, through the store or by hand, and checks
 * tables, default rows, upgrades and constraints with plain queries. Rows are flattened to text,
 * so an expectation is a list of strings. Tests that open a HybridStore hold its lock while they
 * use the raw database handle, and must not hold it when they call an operation that takes the
 * lock itself, such as SetSQLiteConfig.
 */
#include "store/sqlite_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/hybrid_store_test_util.h"
#include "store/parts/config_part.h"
#include "store/parts/ingress_part.h"

namespace velnor::store {
namespace {

using testing::TempDir;
using testing::TestConfig;

// Gives one text per row, with columns joined by "|" and SQL NULL written as NULL, so an empty
// text and a NULL stay distinct: the row ('n-1', '', NULL) becomes "n-1||NULL". A failed query
// marks the test as failed and returns an empty list, so the caller still runs on.
std::vector<std::string> Strings(SQLiteDB& db, std::string_view sql) {
  auto rows = db.Query(Context::Background(), sql);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) line += (i ? "|" : "") + r.NullableText(i).value_or("NULL");
    out.push_back(line);
  }
  return out;
}

// The schema as SQLite describes it, for before/after comparisons.
std::vector<std::string> SchemaOf(HybridStore& store) {
  // Released on return. A caller that already holds the store lock would lock the same mutex
  // twice.
  store::StoreReadLock lock(store.mu());
  // The sql column holds the CREATE text, so a changed column definition shows up as well as an
  // added or lost table. Sorting makes the result independent of the order of creation.
  return Strings(*store.sqlite(), "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

TEST(SQLiteSchemaTest, FreshFileGetsEverythingAndReopeningChangesNothing) {
  TempDir dir;
  core::MemorySink sink;
  std::vector<std::string> first;
  {
    auto store = *NewHybridStore(TestConfig(dir, &sink));
    first = SchemaOf(*store);
    // Taken only after SchemaOf, which takes and releases the same lock.
    store::StoreReadLock lock(store->mu());
    auto& db = *store->sqlite();
    // The build leaves one CA row with nothing in it yet: id 1, empty cert, empty key, rotation 0.
    // The gaps between the bars are empty texts, since a NULL would be spelled out.
    EXPECT_EQ(Strings(db, "SELECT id, cert, key, rotation_seq FROM mesh_ca"), std::vector<std::string>{"1|||0"});
    EXPECT_EQ(Strings(db, "SELECT value FROM config WHERE key = 'telemetry_settings'"),
              std::vector<std::string>{"{\"retention_days\":30}"});
    for (auto name : {"audit_logs", "services", "mesh_incident_actions", "dns_meta", "rollout_events"}) {
      EXPECT_EQ(Strings(db, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", name)),
                std::vector<std::string>{"1"})
          << name;
    }
    EXPECT_EQ(Strings(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_notification_acks_dismissed_at'"),
              std::vector<std::string>{"1"});
  }
  // The temporary store is destroyed at the end of this expression, before the file is opened
  // again below. The value 90 differs from the default 30, so a default row written over it would
  // be noticed.
  ASSERT_TRUE(SetSQLiteConfig(**NewHybridStore(TestConfig(dir, &sink)), "telemetry_settings",
                              "{\"retention_days\":90}"));
  auto again = *NewHybridStore(TestConfig(dir, &sink));
  EXPECT_EQ(SchemaOf(*again), first);
  EXPECT_EQ(GetTelemetrySettings(*again).retention_days, 90);  // a stored retention survives restarts
}

// Runs the old script through a bare SQLiteDB, so that no schema step of the store touches the
// file first, then opens the store on that file and looks for the old rows under the new names.
TEST(SQLiteSchemaTest, UpgradesAnOldLayoutKeepingRows) {
  TempDir dir;
  {
    std::ifstream in(testing::TestdataDir() / "sqlite_old_layout.sql");
    ASSERT_TRUE(in);
    std::stringstream script;
    script << in.rdbuf();
    SQLiteDB old(dir.File("store.db"));
    ASSERT_TRUE(old.ExecScript(Context::Background(), script.str()));
    // Closed before the store opens the same file, so that two handles do not compete for it.
    ASSERT_TRUE(old.Close());
  }
  core::MemorySink sink;
  auto store = NewHybridStore(TestConfig(dir, &sink));
  ASSERT_TRUE(store) << store.error().message();
  store::StoreReadLock lock((*store)->mu());
  auto& db = *(*store)->sqlite();
  // The row now lives in services but keeps its "resource-" id. The access and path rules checked
  // next still point at that same id, so rewriting ids would break the links.
  EXPECT_EQ(Strings(db, "SELECT id, name FROM services"), std::vector<std::string>{"resource-1|wiki"});
  EXPECT_EQ(Strings(db, "SELECT service_id, user_id FROM service_access"), std::vector<std::string>{"resource-1|user-1"});
  EXPECT_EQ(Strings(db, "SELECT id, service_id, path FROM service_path_rules"),
            std::vector<std::string>{"pathrule-1|resource-1|/admin"});
  // sqlite_master lists tables and indexes alike, so one count shows that none of the old names is
  // left, whether it was renamed or dropped.
  EXPECT_EQ(Strings(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('resources', 'resource_access', "
                        "'resource_path_rules', 'av_scan_requests', 'av_servers', 'idx_av_scan_requests_id')"),
            std::vector<std::string>{"0"});
  // Added columns with their defaults; the added validation time is the
  // constant, since an added column cannot default to the current time.
  EXPECT_EQ(Strings(db, "SELECT dns_ready, last_validation_at, validation_error FROM domains"),
            std::vector<std::string>{"0|1970-01-01 00:00:00|"});
  EXPECT_EQ(Strings(db, "SELECT managed_by, status, runtime_mismatch FROM certificates"),
            std::vector<std::string>{"acme|pending|0"});
  // Two kinds of empty are told apart here: the address family is an empty text, while
  // allowed_methods is NULL.
  EXPECT_EQ(Strings(db, "SELECT mesh_address_family, rate_limit_per_second, allowed_methods FROM services"),
            std::vector<std::string>{"|0|NULL"});
  EXPECT_EQ(Strings(db, "SELECT notification_id, dismissed_by, dismissed_at FROM notification_acks"),
            std::vector<std::string>{"n-1||NULL"});
  // Existing rows are never rewritten by the build.
  EXPECT_EQ(Strings(db, "SELECT cert, key, rotation_seq FROM mesh_ca"),
            std::vector<std::string>{"OLD-CERT|enc:v3:OLDKEY|0"});
  // A result of 30 here would mean that the default row had replaced the stored one.
  EXPECT_EQ(Strings(db, "SELECT value FROM config WHERE key = 'telemetry_settings'"),
            std::vector<std::string>{"{\"retention_days\":90}"});
}

TEST(SQLiteSchemaTest, RenameErrorsOtherThanAlreadyDoneFailTheBuild) {
  TempDir dir;
  // A bare database without the store's schema, so the rename step runs alone and the test decides
  // which tables exist.
  SQLiteDB db(dir.File("x.db"));
  // Nothing to rename: every step's error is one of the tolerated ones.
  EXPECT_TRUE(MigrateSQLiteServiceTables(Context::Background(), db));
  // Both the old and the new table: the rename cannot be done and is not
  // "done before" either.
  ASSERT_TRUE(db.ExecScript(Context::Background(), "CREATE TABLE resources (id TEXT); CREATE TABLE services (id TEXT);"));
  auto st = MigrateSQLiteServiceTables(Context::Background(), db);
  ASSERT_FALSE(st);
  // The whole text is compared: the prefix of the step, then SQLite's own message naming the table
  // in the way.
  EXPECT_EQ(st.error().message(),
            "failed to migrate SQLite service tables: there is already another table or index with this name: "
            "services");
}

TEST(SQLiteSchemaTest, ConstraintsHold) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  store::StoreWriteLock lock(store->mu());
  auto& db = *store->sqlite();
  Context ctx;
  // Adds an incident with one signal and one action, then deletes only the incident. The child
  // rows can go only by a cascade, and SQLite leaves foreign keys off by default, so the store's
  // connection must have them switched on.
  ASSERT_TRUE(db.ExecScript(ctx,
                            "INSERT INTO mesh_incidents (id, entity_key, severity, first_seen, last_seen, updated_at) "
                            "VALUES ('inc-1', 'peer:a', 'high', '2026-01-01 00:00:00', '2026-01-01 00:00:00', "
                            "'2026-01-01 00:00:00');"
                            "INSERT INTO mesh_incident_signals (id, incident_id, kind, observed_at) "
                            "VALUES ('sig-1', 'inc-1', 'scan', '2026-01-01 00:00:00');"
                            "INSERT INTO mesh_incident_actions (id, incident_id, action, status, created_at) "
                            "VALUES ('act-1', 'inc-1', 'quarantine', 'done', '2026-01-01 00:00:00');"
                            "DELETE FROM mesh_incidents WHERE id = 'inc-1';"));
  // Counts cannot be negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(Strings(db, "SELECT (SELECT count(*) FROM mesh_incident_signals) + "
                        "(SELECT count(*) FROM mesh_incident_actions)"),
            std::vector<std::string>{"0"});
  // Zone domains are unique without regard to case: the second insert has a new id and differs
  // only in capitals, and is still refused.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO dns_zones (id, domain) VALUES ('dnszone-1', 'Corp.Example')"));
  EXPECT_FALSE(db.Exec(ctx, "INSERT INTO dns_zones (id, domain) VALUES ('dnszone-2', 'corp.example')"));
  // The CA table holds just the row with id 1 that the build inserts; another id is refused.
  EXPECT_FALSE(db.Exec(ctx, "INSERT INTO mesh_ca (id, cert, key) VALUES (2, '', '')"));
}

}  // namespace
}  // namespace velnor::store
