// Golden files of everything the store writes that outlives the process:
// the snapshot document, both schema scripts, the secondary indexes and the
// side store's resulting layout. Any change of these bytes is a change of a
// stored format and must be made on purpose (VELNOR_UPDATE_GOLDEN=1
// rewrites the files; review the diff).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store/hybrid_store_test_util.h"
#include "store/postgres_indexes.h"
#include "store/postgres_schema.h"
#include "store/snapshot.h"
#include "store/sqlite_schema.h"
#include "store/parts/config_part.h"

namespace velnor::store {
namespace {

using testing::FakeCAHooks;
using testing::PutNode;
using testing::TempDir;
using testing::TestConfig;
using testing::TestNode;

// Binary mode keeps line ends as they are, so the comparison is of exact bytes. A file that cannot
// be opened gives an empty string, which ExpectGolden reports as a missing golden.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares got with the golden file (or rewrites it on request).
void ExpectGolden(const std::string& name, const std::string& got) {
  auto path = testing::TestdataDir() / name;
  // Only the presence of the variable counts: even a value of 0 rewrites the file, and nothing is
  // compared in that run.
  if (std::getenv("VELNOR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::string want = ReadFile(path);
  // ASSERT_FALSE leaves only this function, so a test with several goldens goes on to the next
  // one.
  ASSERT_FALSE(want.empty()) << "missing golden " << path;
  // Comparing inside EXPECT_TRUE prints the new text alone; EXPECT_EQ would print both texts.
  EXPECT_TRUE(got == want) << name << " differs from its golden:\n" << got;
}

// Gives one line per schema object and takes the store lock itself. SQLite keeps no sql for the
// indexes it makes for UNIQUE and PRIMARY KEY constraints, so those lines end in NULL.
std::string SchemaOf(HybridStore& store) {
  store::StoreReadLock lock(store.mu());
  auto rows = store.sqlite()->Query(Context::Background(),
                                    "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(rows);
  std::string out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    for (size_t i = 0; i < r.size(); i++) out += (i ? "|" : "") + r.NullableText(i).value_or("NULL");
    out += "\n";
  }
  return out;
}

TEST(StoreLayoutGoldenTest, SchemaScripts) {
  ExpectGolden("postgres_schema.golden.sql", std::string(PostgresCoreSchemaScript()));
  ExpectGolden("postgres_indexes.golden.sql", std::string(PostgresIndexStatements()));
  ExpectGolden("sqlite_schema.golden.sql", std::string(SQLiteSchemaScript()));
}

// The two layouts need separate goldens: SQLite appends an added column to the end of the stored
// CREATE text, so an upgraded file can read differently from a fresh one with the same columns.
TEST(StoreLayoutGoldenTest, SideStoreLayoutFreshAndUpgraded) {
  core::MemorySink sink;
  {
    TempDir dir;
    auto store = *NewHybridStore(TestConfig(dir, &sink));
    ExpectGolden("sqlite_layout_fresh.golden", SchemaOf(*store));
  }
  TempDir dir;
  {
    SQLiteDB old(dir.File("store.db"));
    ASSERT_TRUE(old.ExecScript(Context::Background(), ReadFile(testing::TestdataDir() / "sqlite_old_layout.sql")));
    ASSERT_TRUE(old.Close());
  }
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  ExpectGolden("sqlite_layout_upgraded.golden", SchemaOf(*store));
}

TEST(StoreLayoutGoldenTest, SnapshotDocumentRoundTripsAndEmptyForm) {
  std::string full = ReadFile(testing::TestdataDir() / "snapshot_full.golden.json");
  ASSERT_FALSE(full.empty());
  // The golden file ends with a newline that the encoder does not write, so one is removed before
  // the comparison.
  if (full.back() == '\n') full.pop_back();
  StoreSnapshot snap;
  ASSERT_TRUE(json::Decode(full, snap));
  auto again = json::Encode(snap);
  ASSERT_TRUE(again);
  // Equal bytes show that nothing was dropped or reordered on the way. A key that no field accepts
  // would be missing from the second text.
  EXPECT_EQ(*again, full);
  auto empty = json::Encode(StoreSnapshot{});
  ASSERT_TRUE(empty);
  ExpectGolden("snapshot_empty.golden.json", *empty + "\n");
}

// Checks the text that lands in the snapshots row after a real save, where the test above stops at
// the encoder. The ids and dates are fixed, so they stay the same from run to run.
TEST(StoreLayoutGoldenTest, StoredMemoryModeRow) {
  TempDir dir;
  core::MemorySink sink;
  auto config = TestConfig(dir, &sink);
  config.ca_kek = "a2VrLWtlay1rZWsta2VrLWtlay1rZWsta2VrLWtlaw==";
  config.hooks.ca = std::make_shared<FakeCAHooks>();
  auto store = *NewHybridStore(config);
  ASSERT_TRUE(SetSQLiteConfig(*store, "site_gateway.v1.state", R"({"version":2,"gateways":[]})"));
  // node-2 goes in before node-1, so a listing in insertion order instead of id order would differ
  // from the golden.
  PutNode(*store, TestNode("node-2", "100.64.0.2"));
  PutNode(*store, TestNode("node-1", "100.64.0.1"));
  {
    // Direct changes to the memory state need the write side, and NotifyLocked must run while it
    // is held. The block ends before SaveSnapshot, which takes the lock itself.
    store::StoreWriteLock lock(store->mu());
    auto& mem = store->MemoryLocked();
    types::SetupKey k;
    k.id = "setupkey-1";
    k.secret = "plain";
    k.secret_hash = "$2a$10$hash";
    mem.setup_keys[k.id] = k;
    types::APIToken t;
    t.id = "apitoken-1";
    t.secret_hash = "sha256:00";
    mem.api_tokens[t.id] = t;
    WAFRule r;
    r.id = "waf-system-1";
    r.name = "sqli";
    r.created_at = Time::Date(2026, 1, 1);
    mem.waf_rules[r.id] = r;
    WAFBlock b;
    b.id = "blk-1";
    b.client_ip = "198.51.100.9";
    b.blocked_at = Time::Date(2026, 1, 2);
    mem.waf_blocks.push_back(std::make_shared<const WAFBlock>(b));
    store->NotifyLocked();
  }
  ASSERT_TRUE(SaveSnapshot(*store));
  store::StoreReadLock lock(store->mu());
  auto row = store->sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
  ASSERT_TRUE(row);
  ExpectGolden("snapshot_stored.golden.json", *row->Text(0) + "\n");
}

}  // namespace
}  // namespace velnor::store
