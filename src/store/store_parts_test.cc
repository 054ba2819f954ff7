// The store-part mechanism: the registered parts are consistent, and a new
// part joins every list (memory, snapshot, hooks, both schemas, sweep) by
// its own files and one entry in the part list.
#include <set>

#include <gtest/gtest.h>

#include "store/housekeeping.h"
#include "store/hybrid_store_test_util.h"
#include "store/postgres_indexes.h"
#include "store/postgres_schema.h"
#include "store/snapshot.h"
#include "store/sqlite_schema.h"
#include "store/store_parts.h"

namespace velnor::store {
namespace {

// ---- what a new area's files would hold

struct ExampleItem {
  std::string id;
  int64_t size = 0;
};
// The order of the fields here is the order in the output, so the byte comparison further down
// expects id before size.
VELNOR_JSON(ExampleItem, F("id", &ExampleItem::id), F("size", &ExampleItem::size));

struct ExampleMemory {
  std::vector<ExampleItem> example_items;
};
struct ExampleSnapshot {
  std::vector<ExampleItem> example_items;
};
// kOmitEmpty drops the member while the vector is empty. The comparison with a plain StoreSnapshot
// relies on that.
VELNOR_JSON(ExampleSnapshot, F("example_items", &ExampleSnapshot::example_items, kOmitEmpty));
struct ExampleHooks {
  std::function<int()> example_count;
};

constexpr std::string_view kExamplePg = "CREATE TABLE IF NOT EXISTS example_items (id TEXT PRIMARY KEY);\n";
// PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a transaction block, so this statement can't
// simply be moved into the table script.
constexpr std::string_view kExampleIndex =
    "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_example_items_id ON example_items (id);\n";
constexpr std::string_view kExampleSQLite = "CREATE TABLE IF NOT EXISTS example_items (id TEXT PRIMARY KEY);\n";
// Section names start with the part's name() and a dot, the rule that the first test checks for
// registered parts.
constexpr SchemaSection kExamplePgSections[] = {{"example.tables", kExamplePg}};
constexpr SchemaSection kExampleIndexSections[] = {{"example.indexes", kExampleIndex}};
constexpr SchemaSection kExampleSQLiteSections[] = {{"example.tables", kExampleSQLite}};
// The step does nothing when run; the test looks at its name and its place in the list.
constexpr SweepStep kExampleSweep[] = {{"example.sweep", [](HybridStore&, const SweepContext&) {}}};

// The three aliases name the structs whose members turn up in the combined memory, snapshot and
// hooks types. Lists that are not overridden here, such as PostgresStartSteps, come from StorePart
// itself.
class ExamplePart : public StorePart {
 public:
  using Memory = ExampleMemory;
  using Snapshot = ExampleSnapshot;
  using Hooks = ExampleHooks;
  std::string_view name() const override { return "example"; }
  // A span owns nothing. These point into the constexpr arrays above, which live as long as the
  // program; a span over a local array would dangle.
  std::span<const SchemaSection> PostgresSchema() const override { return kExamplePgSections; }
  std::span<const SchemaSection> PostgresIndexes() const override { return kExampleIndexSections; }
  std::span<const SchemaSection> SQLiteSchema() const override { return kExampleSQLiteSections; }
  std::span<const SweepStep> SweepSteps() const override { return kExampleSweep; }
};

// ---- the registration line
using WithExample = StoreParts::With<ExamplePart>;

// Passes its own type and the extended part list to SnapshotJson, so that reading and writing
// cover the example member along with the inherited ones.
struct ExampleDocument : SnapshotOfParts<WithExample> {
  void WriteJson(json::Writer& w) const { SnapshotJson<ExampleDocument, WithExample>::Write(w, *this); }
  Status ReadJson(const json::Value& v) { return SnapshotJson<ExampleDocument, WithExample>::Read(v, *this); }
};

TEST(StorePartsTest, RegisteredPartsHaveUniqueNamesAndSections) {
  const auto& parts = RegisteredStoreParts();
  std::set<std::string_view> part_names;
  // insert() reports false in .second when the name is already in the set, which is how a
  // duplicate shows.
  for (const StorePart* p : parts) EXPECT_TRUE(part_names.insert(p->name()).second) << p->name();
  // The getter is a generic parameter because the lists hold different item types; all that check
  // needs is a name in each item.
  auto check = [&](const char* kind, auto get) {
    // A fresh set for each kind: "example.tables" may stand in both the Postgres and the SQLite
    // list, but not twice in one of them.
    std::set<std::string_view> seen;
    for (const StorePart* p : parts) {
      for (const auto& item : get(*p)) {
        EXPECT_TRUE(seen.insert(item.name).second) << kind << " " << item.name;
        // For "example.tables" find gives 7 and the prefix is "example". A name without a dot is
        // compared whole, since find then returns npos.
        EXPECT_EQ(item.name.substr(0, item.name.find('.')), p->name()) << kind << " " << item.name;
      }
    }
  };
  check("postgres", [](const StorePart& p) { return p.PostgresSchema(); });
  check("index", [](const StorePart& p) { return p.PostgresIndexes(); });
  check("start", [](const StorePart& p) { return p.PostgresStartSteps(); });
  check("sqlite", [](const StorePart& p) { return p.SQLiteSchema(); });
  check("before", [](const StorePart& p) { return p.SQLiteBeforeScript(); });
  check("columns", [](const StorePart& p) { return p.SQLiteColumns(); });
  check("after", [](const StorePart& p) { return p.SQLiteAfterColumns(); });
  check("defaults", [](const StorePart& p) { return p.SQLiteDefaults(); });
  check("sweep", [](const StorePart& p) { return p.SweepSteps(); });
}

TEST(StorePartsTest, ANewPartJoinsEveryListAfterTheEstablishedOnes) {
  // Builds a separate list from the extended type; the registered list stays untouched and serves
  // as the baseline for the sizes.
  const auto parts = PartInstances(WithExample{});
  ASSERT_EQ(parts.size(), RegisteredStoreParts().size() + 1);

  // Memory and hooks gain the part's members beside the others'.
  MemoryOfParts<WithExample> memory;
  memory.example_items.push_back({"a", 1});
  EXPECT_TRUE(memory.nodes.empty());
  HooksOfParts<WithExample> hooks;
  hooks.example_count = [] { return 3; };
  EXPECT_EQ(hooks.example_count(), 3);
  // A hook that nobody has set is an empty std::function and converts to false.
  EXPECT_FALSE(hooks.exit_node_failover);

  // Its statements run after every established one; nothing else moves.
  EXPECT_EQ(ComposePostgresSchema(parts), std::string(PostgresCoreSchemaScript()) + "\n" + std::string(kExamplePg));
  // Unlike the table schema above, these two scripts are joined without an added newline, so each
  // section brings its own line end.
  EXPECT_EQ(ComposePostgresIndexes(parts), std::string(PostgresIndexStatements()) + std::string(kExampleIndex));
  EXPECT_EQ(ComposeSQLiteScript(parts), std::string(SQLiteSchemaScript()) + std::string(kExampleSQLite));
  auto steps = SweepStepsInOrder(parts);
  // ASSERT rather than EXPECT, because steps.back() below needs a list that isn't empty.
  ASSERT_EQ(steps.size(), SweepStepsInOrder(RegisteredStoreParts()).size() + 1);
  EXPECT_EQ(steps.back()->name, "example.sweep");

  // The side store gets its table with all the others.
  testing::TempDir dir;
  // Declared after dir, so db is destroyed before the directory object that its path came from.
  SQLiteDB db(dir.File("example.db"));
  ASSERT_TRUE(ApplySQLiteSchemaLocked(Context::Background(), db, parts));
  // One name comes from the new part and two from the established script, so a count of 3 proves
  // that both were applied.
  auto row = db.QueryRow(Context::Background(),
                         "SELECT count(*) FROM sqlite_master WHERE name IN ('example_items', 'config', 'snapshots')");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Int(0), 3);

  // Its snapshot members follow the established ones; the established
  // bytes stay as they are.
  StoreSnapshot plain;
  plain.version = 1;
  plain.mesh_ca_cert = "cert";
  ExampleDocument doc;
  doc.version = 1;
  doc.mesh_ca_cert = "cert";
  std::string before = *json::Encode(plain);
  EXPECT_EQ(*json::Encode(doc), before);  // left out while empty
  doc.example_items.push_back({"a", 7});
  std::string after = *json::Encode(doc);
  // Cutting the closing brace off before lets the new member follow; the literal closes the object
  // again. In small, {"a":1} becomes {"a":1 and then takes the comma, the member and a new brace.
  EXPECT_EQ(after, before.substr(0, before.size() - 1) + R"(,"example_items":[{"id":"a","size":7}]})");
  ExampleDocument back;
  // The input has another key order and an upper-case VERSION. Encoding the result again must
  // still give the established order and spelling, hence equality with after.
  ASSERT_TRUE(json::Decode(R"({"VERSION":1,"example_items":[{"id":"a","size":7}],"mesh_ca_cert":"cert"})", back));
  EXPECT_EQ(*json::Encode(back), after);
}

TEST(StorePartsTest, DocumentDecodingFollowsTheRecordRules) {
  // Exact keys win over case-folded ones, unknown keys are ignored, null
  // leaves a member as it was, a wrong type names the member.
  StoreSnapshot snap;
  ASSERT_TRUE(json::Decode(R"({"Mesh_CA_Cert":"folded","mesh_ca_cert":"exact","unknown":1,"mesh_ca_key":null})",
                           snap));
  EXPECT_EQ(snap.mesh_ca_cert, "exact");
  EXPECT_EQ(snap.mesh_ca_key, "");
  // The text "one" can't become a number, and the error has to quote the member's name so that a
  // reader can find it.
  auto st = json::Decode(R"({"version":"one"})", snap);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("\"version\""), std::string::npos) << st.error().message();
  // A document is read from a JSON object, so an array at the top level is refused.
  EXPECT_FALSE(json::Decode("[1]", snap));
}

}  // namespace
}  // namespace velnor::store
