// The store with PostgreSQL, on the throwaway server of the test script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store/hybrid_store.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/config_part.h"
#include "store/parts/policy_ops.h"
#include "store/pg_pool.h"
#include "store/pg_test_util.h"
#include "store/prepared_statements.h"
#include "store/snapshot.h"
#include "store/sqlite_db.h"

namespace velnor::store {
namespace {

using testing::LinesWith;
using testing::TempDir;
using testing::TestConfig;

// A store over a database of the test server, with a side store of its own.
struct WithPostgreSQL {
  testing::TestDatabase db;
  TempDir dir;
  core::MemorySink sink;
  Result<std::shared_ptr<HybridStore>> Open() {
    auto config = TestConfig(dir, &sink);
    config.pg_url = db.url();
    return NewHybridStore(config);
  }
};

TEST(HybridStorePgTest, OpensBothDatabasesAndDrawsIdsFromSequences) {
  VELNOR_REQUIRE_PG();
  WithPostgreSQL pg;
  ASSERT_TRUE(pg.db.ok());
  auto store = pg.Open();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->HasPostgreSQL());
  EXPECT_NE((*store)->DB(), nullptr);
  EXPECT_EQ(LinesWith(pg.sink, "postgresql_initialized").size(), 1u);
  EXPECT_NE(LinesWith(pg.sink, "hybrid_store_initialized")[0].find("\"postgresql\":true"), std::string::npos);

  auto [ctx, cancel] = HybridStore::DBContext();
  // The relay runtime step ran: its index exists beside the schema's.
  auto idx = (*store)->DB()->Exec(ctx, "SELECT 1 FROM pg_indexes WHERE indexname = 'relay_agents_relay_idx'", {});
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->Rows(), 1);
  auto tx = (*store)->DB()->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  auto a = (*store)->NextDBID(ctx, &*tx, "coordinator_acl_seq", "acl");
  auto b = (*store)->NextDBID(ctx, &*tx, "coordinator_acl_seq", "acl");
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_EQ(a->rfind("acl-", 0), 0u);
  EXPECT_EQ(std::stoll(b->substr(4)), std::stoll(a->substr(4)) + 1);
  ASSERT_TRUE(tx->Commit(ctx));
  auto bad = (*store)->NextSeq(ctx, nullptr, "x'); DROP TABLE nodes; --");
  ASSERT_FALSE(bad);
  cancel();

  // The document holds no WAF members, and the import is refused.
  ASSERT_TRUE(SaveSnapshot(**store));
  auto exported = ExportSnapshot(**store);
  ASSERT_TRUE(exported);
  EXPECT_TRUE(exported->waf_rules.empty());
  auto st = ImportSnapshot(**store, StoreSnapshot{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSnapshotImportNeedsOfflineRestore));
  EXPECT_EQ(st.error().message(),
            "snapshot import for PostgreSQL-backed stores is not supported by the live API; use offline restore "
            "tooling");
  ASSERT_TRUE((*store)->Close());
}

// The close marks the prepared statements closed and leaves them in place:
// queries racing the close (a stream's last rebuild at shutdown) read them
// meanwhile, and a statement replaced under them freed its registration.
// No peer may start outside "All": a sync that fails ends the store's
// creation with its error, instead of a warning and a start without it.
TEST(HybridStorePgTest, AFailedAllGroupSyncFailsTheStart) {
  VELNOR_REQUIRE_PG();
  WithPostgreSQL pg;
  ASSERT_TRUE(pg.db.ok());
  auto open = [&] {
    auto config = TestConfig(pg.dir, &pg.sink);
    config.pg_url = pg.db.url();
    config.hooks.sync_all_group_peers = [](HybridStore& s) { return SyncAllGroupPeers(s); };
    return NewHybridStore(config);
  };
  {
    auto store = open();
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Close());
  }
  // A database that refuses the members' insert.
  auto pool = pg.db.Pool();
  auto [ctx, cancel] = HybridStore::DBContext();
  for (std::string_view sql :
       {"CREATE FUNCTION velnor_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$",
        "CREATE TRIGGER velnor_test_refuse BEFORE INSERT ON group_peers FOR EACH STATEMENT "
        "EXECUTE FUNCTION velnor_test_refuse()"}) {
    auto r = pool->Exec(ctx, sql, {});
    ASSERT_TRUE(r) << r.error().message();
  }
  cancel();
  pool->Close().IgnoreError("test cleanup");
  auto failed = open();
  ASSERT_FALSE(failed) << "the start went on without the members of All";
  EXPECT_TRUE(failed.error().message().starts_with("failed to sync All group peers: ")) << failed.error().message();
  EXPECT_TRUE(LinesWith(pg.sink, "postgres_all_group_sync_failed").empty());
}

TEST(HybridStorePgTest, CloseLeavesThePreparedStatementsInPlace) {
  VELNOR_REQUIRE_PG();
  WithPostgreSQL pg;
  ASSERT_TRUE(pg.db.ok());
  auto store = pg.Open();
  ASSERT_TRUE(store) << store.error().message();
  PgPreparedStatements& stmts = (*store)->stmts();
  ASSERT_TRUE(stmts.list_acls.valid());
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  std::thread reader([&] {
    while (!stop) {
      auto [ctx, cancel] = HybridStore::DBContext();
      ExecSlot(*(*store)->DB(), ctx, stmts.list_acls, "SELECT 1", {}).IgnoreError("racing the close");
      cancel();
      ran++;
    }
  });
  while (ran.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE((*store)->Close());
  stop = true;
  reader.join();
  EXPECT_TRUE(stmts.list_acls.valid());
  EXPECT_TRUE(stmts.list_acls.closed());
}

// The save reads PostgreSQL's rows before it takes the store lock: a
// side-store read (every heartbeat's configuration read) does not wait for
// them, however slow they are.
TEST(HybridStorePgTest, SaveReadsTheDatabaseOutsideTheStoreLock) {
  VELNOR_REQUIRE_PG();
  WithPostgreSQL pg;
  ASSERT_TRUE(pg.db.ok());
  auto store = pg.Open();
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(SetSQLiteConfig(**store, "probe", "v"));
  auto blocker = PgPool::Open(pg.db.url());
  ASSERT_TRUE(blocker);
  auto [ctx, cancel] = HybridStore::DBContext();
  // The save's node read waits for this transaction's lock on the table.
  auto held = (*blocker)->Begin(ctx);
  ASSERT_TRUE(held && held->Exec(ctx, "LOCK TABLE nodes IN ACCESS EXCLUSIVE MODE"));
  std::atomic<bool> saved{false};
  std::thread save([&] {
    EXPECT_TRUE(SaveSnapshot(**store));
    saved = true;
  });
  // Until the save has asked for the rows.
  for (int i = 0; i < 500; ++i) {
    auto waiting = (*blocker)->Exec(ctx, "SELECT count(*) FROM pg_locks WHERE relation = 'nodes'::regclass AND NOT granted");
    if (waiting && waiting->Text(0, 0) != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto read = ReadSQLiteConfig(**store, "probe");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "v");
  EXPECT_FALSE(saved.load());
  ASSERT_TRUE(held->Rollback(ctx));
  save.join();
  EXPECT_TRUE(saved.load());
  cancel();
  ASSERT_TRUE((*store)->Close());
}

// With PostgreSQL a heartbeat's record (already in the database) waits for
// the longer interval; any other change is saved at the next tick.
TEST(HybridStorePgTest, RowsThePostgreSQLHoldsAreSavedAtTheirLongerInterval) {
  VELNOR_REQUIRE_PG();
  WithPostgreSQL pg;
  ASSERT_TRUE(pg.db.ok());
  auto config = TestConfig(pg.dir, &pg.sink);
  config.pg_url = pg.db.url();
  config.persistence.save_interval = Duration::Milliseconds(20);
  config.persistence.database_rows_interval = Duration::Hours(1);
  auto opened = NewHybridStore(config);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = store->StartPersistenceAsync(ctx);
  auto events = store->save_events();
  // Whatever the start changed is saved first.
  auto settle = [&] {
    int64_t saves = store->snapshot_saves();
    while (events->Wait(Duration::Milliseconds(200)) != ChangeSignal::Wake::kTimeout) saves = store->snapshot_saves();
    return saves;
  };
  int64_t saves = settle();
  {
    StoreWriteLock lock(store->mu());
    store->NotifyLocked(HybridStore::kNodeRecord);
    store->NotifyLocked(HybridStore::kTokenUse);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(store->snapshot_saves(), saves) << "rows PostgreSQL holds were saved at the short interval";
  {
    StoreWriteLock lock(store->mu());
    store->NotifyLocked();
  }
  ASSERT_NE(events->Wait(Duration::Seconds(10)), ChangeSignal::Wake::kTimeout);
  EXPECT_GT(store->snapshot_saves(), saves);
  cancel();
  ASSERT_TRUE(done->WaitFor(Duration::Seconds(10)));
  ASSERT_TRUE(store->Close());
}

// With PostgreSQL a start reads none of the document's copy of the rows
// the database holds: a copy that would not even decode is not read, and
// the rest of the document is restored.
TEST(HybridStorePgTest, AStartSkipsTheDocumentsCopyOfTheDatabase) {
  VELNOR_REQUIRE_PG();
  WithPostgreSQL pg;
  ASSERT_TRUE(pg.db.ok());
  {
    auto store = pg.Open();
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Close());
  }
  {
    SQLiteDB db(pg.dir.File("store.db"));
    ASSERT_TRUE(db.Exec(Context::Background(),
                        "INSERT OR REPLACE INTO snapshots (id, data, version, created_at) VALUES (1, $1, 1, "
                        "datetime('now'))",
                        {R"({"version":1,"nodes":{"node-1":42},"api_tokens":[true],"teams":"x",)"
                         R"("settings":{"kept":"yes"}})"}));
    ASSERT_TRUE(db.Close());
  }
  auto store = pg.Open();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(LinesWith(pg.sink, "snapshot_set_aside").empty());
  ASSERT_TRUE((*store)->Close());
}

TEST(HybridStorePgTest, UnreachableServerFailsBeforeTheSideStore) {
  TempDir dir;
  core::MemorySink sink;
  auto config = TestConfig(dir, &sink);
  // A loopback port with nothing listening.
  config.pg_url = "postgres://velnor@127.0.0.1:1/velnor?connect_timeout=2";
  auto store = NewHybridStore(config);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().rfind("failed to initialize PostgreSQL: failed to ping PostgreSQL: ", 0), 0u)
      << store.error().message();
  EXPECT_TRUE(LinesWith(sink, "sqlite_initialized").empty());
}

TEST(HybridStoreTest, NextSeqWithoutPostgreSQL) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  Context ctx;
  EXPECT_EQ(*store->NextSeq(ctx, nullptr, "coordinator_ip_seq"), 1);
  testing::PutNode(*store, testing::TestNode("node-1", "100.64.1.0"));  // sequence 256
  EXPECT_EQ(*store->NextSeq(ctx, nullptr, "coordinator_ip_seq"), 257);
  auto other = store->NextSeq(ctx, nullptr, "coordinator_node_seq");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "sqlite fallback sequence coordinator_node_seq is not supported");
  auto id = store->NextDBID(ctx, nullptr, "coordinator_node_seq", "node");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->rfind("node-", 0), 0u);
}

}  // namespace
}  // namespace velnor::store
