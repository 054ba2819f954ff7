/*
 * Checks the snapshot by running real stores over temporary directories and comparing what a save,
 * an import or a restart leaves behind. Documents are planted as row 1 by hand or produced by
 * closing a store with changed state; a second store opened on the same directory then restores
 * them. Results are judged in three places: the stored row, the maps in memory and the log lines
 * caught by the sink. The helpers that read the row or copy the state take the store's lock
 * themselves, so they must be called with it released.
 */
#include "store/snapshot.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json_stream.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/nodes_dns.h"
#include "store/parts/nodes_integrity.h"

namespace velnor::store {
namespace {

using testing::FakeCAHooks;
using testing::LinesWith;
using testing::PutNode;
using testing::TempDir;
using testing::TestConfig;
using testing::TestNode;

// Writes data as the stored snapshot row of a fresh side store in dir.
void StoreRow(const TempDir& dir, std::string_view data) {
  // The helper has its own sink, so log lines of this first store never count in the caller's
  // checks. It is declared before the store, which is given its address, and so outlives it.
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  {
    // The text is written past the store's own save path and no change is signalled, because
    // callers need Close to leave exactly these bytes for the next start. The inner scope releases
    // the lock before Close.
    store::StoreWriteLock lock(store->mu());
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(store->sqlite()->Exec(Context::Background(),
                                      "INSERT OR REPLACE INTO snapshots (id, data, version) VALUES (1, $1, 1)",
                                      {data}));
  }
  ASSERT_TRUE(store->Close());
}

// Returns the text of row 1 exactly as stored. The version column is expected to be 1. An absent
// row is a test failure and yields an empty string.
std::string StoredData(HybridStore& store) {
  store::StoreReadLock lock(store.mu());
  auto row = store.sqlite()->QueryRow(Context::Background(), "SELECT data, version FROM snapshots WHERE id = 1");
  // EXPECT and an explicit return are used because gtest's ASSERT macros work only in functions
  // returning void.
  EXPECT_TRUE(row);
  if (!row) return "";
  EXPECT_EQ(*row->Int(1), 1);
  return *row->Text(0);
}

// A state the store held starts again, address problems and all: refusing
// it would leave no running API to repair it. The start says so once.
TEST(SnapshotTest, UnsafeStoredNodesStartAndAreReported) {
  TempDir dir;
  core::MemorySink sink;
  {
    auto store = *NewHybridStore(TestConfig(dir, &sink));
    // Both nodes get the same mesh address; this is the duplicate that the restart has to report
    // and yet keep.
    PutNode(*store, TestNode("node-1", "100.64.0.7"));
    PutNode(*store, TestNode("node-2", "100.64.0.7"));
    ASSERT_TRUE(store->Close());
  }
  // Both runs log to one sink. Finding no line here proves that the one counted further down comes
  // from the restart.
  EXPECT_TRUE(LinesWith(sink, "node_address_integrity_failed").empty());
  auto again = NewHybridStore(TestConfig(dir, &sink));
  ASSERT_TRUE(again) << again.error().message();
  {
    store::StoreReadLock lock((*again)->mu());
    EXPECT_EQ((*again)->MemoryLocked().nodes.size(), 2u);
  }
  auto reported = LinesWith(sink, "node_address_integrity_failed");
  ASSERT_EQ(reported.size(), 1u);
  // The backslashes are part of the expected text: the log line escapes the quotes of the message
  // it carries, and a raw string matches them literally.
  EXPECT_NE(reported[0].find(R"(duplicate_mesh_ip \"100.64.0.7\" on nodes node-1,node-2)"), std::string::npos)
      << reported[0];
  // The restore changed nothing to get rid of the duplicate, so a check of the running store still
  // finds it.
  EXPECT_FALSE(CheckNodeAddressIssues(again->get()).empty());
}

// Plants each document as the stored row and starts a store on it. An unusable document does not
// fail the start: it is logged once as snapshot_restore_failed and the store comes up with no
// nodes.
TEST(SnapshotTest, StoredVersionsAndBrokenDocuments) {
  struct Case {
    std::string data;
    std::string restore_error;  // empty: loads
    size_t nodes;
  };
  // The first document has no version, which counts as 0 and is upgraded, so its node loads.
  // Versions 2 and -1 lie just outside the accepted range of 0 to 1 on either side.
  const Case cases[] = {
      {R"({"nodes":{"node-1":{"id":"node-1","mesh_ip":"100.64.0.1","dns_name":"node-1.velnor.mesh"}}})", "", 1},
      {R"({"version":1,"nodes":{}})", "", 0},
      {R"({"version":2})", "snapshot validation failed: snapshot version 2 is newer than supported version 1 (upgrade required)", 0},
      {R"({"version":-1})", "snapshot validation failed: unsupported snapshot version: -1 (minimum supported: 1)", 0},
      {"not json", "decode snapshot", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A fresh directory for each case keeps one document's row and files out of the next start.
    TempDir dir;
    StoreRow(dir, c.data);
    core::MemorySink sink;
    auto store = NewHybridStore(TestConfig(dir, &sink));
    ASSERT_TRUE(store) << store.error().message();
    auto failed = LinesWith(sink, "snapshot_restore_failed");
    if (c.restore_error.empty()) {
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      // Only a part of the line is matched, so "decode snapshot" is enough where the decoder adds
      // its own detail.
      EXPECT_NE(failed[0].find(c.restore_error), std::string::npos) << failed[0];
    }
    store::StoreReadLock lock((*store)->mu());
    EXPECT_EQ((*store)->MemoryLocked().nodes.size(), c.nodes);
  }
}

// The files set aside beside the side store, with their contents.
std::map<std::string, std::string> SetAside(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir.File("store.db")).parent_path())) {
    std::string name = e.path().filename().string();
    // The directory also holds the side store itself; just the names with this marker are copies
    // of documents.
    if (name.find(".unreadable-snapshot-") == std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out[name] = text.str();
    // The mask drops bits outside the nine permission bits, such as set-group-id, and the rest
    // must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  return out;
}

TEST(SnapshotTest, UnusableStoredDocumentIsSetAsideBeforeAnySave) {
  // Filled from the row of a real save and used after that store and its directory are gone; the
  // truncated case is its first half.
  std::string saved;
  {
    // A real document, to damage.
    TempDir dir;
    core::MemorySink sink;
    auto store = *NewHybridStore(TestConfig(dir, &sink));
    PutNode(*store, TestNode("node-1", "100.64.0.1"));
    ASSERT_TRUE(SaveSnapshot(*store));
    saved = StoredData(*store);
  }
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  };
  // Each document fails for its own reason: a version out of range, JSON cut off in the middle, or
  // well-formed JSON with one time that cannot be read. That single bad field makes the whole
  // document unusable, not just its node.
  const Case cases[] = {
      {"newer", R"({"version":2,"nodes":{"node-9":{"id":"node-9"}}})", "is newer than supported version"},
      {"negative", R"({"version":-1})", "unsupported snapshot version"},
      {"truncated", saved.substr(0, saved.size() / 2), "decode snapshot"},
      {"damaged record", R"({"version":1,"nodes":{"n":{"id":"n","registered_at":"yesterday"}}})", "decode snapshot"},
      {"empty row", "", "decode snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    core::MemorySink sink;
    {
      auto store = *NewHybridStore(TestConfig(dir, &sink));
      store::StoreWriteLock lock(store->mu());
      ASSERT_TRUE(store->sqlite()->Exec(Context::Background(),
                                        "INSERT OR REPLACE INTO snapshots (id, data, version) VALUES (1, $1, 1)",
                                        {c.data}));
      // Close runs in the same scope as the lock, so the lock has to be released by hand first.
      lock.Unlock();
      ASSERT_TRUE(store->Close());
    }
    {
      auto store = NewHybridStore(TestConfig(dir, &sink));
      ASSERT_TRUE(store) << store.error().message();
      auto kept = SetAside(dir);
      ASSERT_EQ(kept.size(), 1u);
      // The copy must hold the row's bytes unchanged, including those no decoder accepts.
      EXPECT_EQ(kept.begin()->second, c.data);
      // FullMatch covers the whole name, so nothing may stand before or after the pattern. A
      // fitting name is store.db.unreadable-snapshot-20260301T115900Z.json.
      EXPECT_TRUE(RE2::FullMatch(kept.begin()->first, R"(store\.db\.unreadable-snapshot-\d{8}T\d{6}Z\.json)"))
          << kept.begin()->first;
      auto logged = LinesWith(sink, "snapshot_set_aside");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(kept.begin()->first), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find(c.error), std::string::npos) << logged[0];
      // The store starts empty and saves over the row; the document stays.
      PutNode(**store, TestNode("node-2", "100.64.0.2"));
      ASSERT_TRUE((*store)->Close());
    }
    // Checked again after Close has saved the new state: there is still one file with the old
    // bytes, so the save replaced the row and not the copy.
    auto kept = SetAside(dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->second, c.data);
  }
}

// Pins which members an almost empty document spells out and which it leaves out, so a change to
// the encoding of empty values shows up here.
TEST(SnapshotTest, MemoryModeDocumentShape) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  PutNode(*store, TestNode("node-1", "100.64.0.1"));
  ASSERT_TRUE(SaveSnapshot(*store));
  auto doc = json::Parse(StoredData(*store));
  ASSERT_TRUE(doc);
  const auto& o = doc->as_object();
  EXPECT_EQ(o.at("version").as_int64(), 1);
  // These members are written as {} when they have no entries; leaving them out or writing null
  // would fail.
  for (auto key : {"acls", "firewall", "services", "domains", "certs", "users", "roles", "teams", "setup_keys",
                   "api_tokens"}) {
    EXPECT_TRUE(o.at(key).is_object() && o.at(key).as_object().empty()) << key;
  }
  EXPECT_TRUE(o.at("events").is_array() && o.at("events").as_array().empty());
  // A time that was never set is written as the first instant of year 1, not as null or an empty
  // string.
  EXPECT_EQ(o.at("firewall_updated_at").as_string(), "0001-01-01T00:00:00Z");
  // Unlike the maps above, these members are absent from the document while they have nothing to
  // hold.
  for (auto key : {"waf_rules", "waf_blocks", "service_path_rules", "mesh_incidents", "mesh_quarantine"}) {
    EXPECT_FALSE(o.contains(key)) << key;
  }
  EXPECT_EQ(o.at("nodes").at("node-1").at("mesh_ipv6").as_string(), "fd76:656c:6e6f::1");
  EXPECT_EQ(o.at("mesh_ca_key").as_string(), "");
}

// Saves with different wrapping secrets and with failing hooks, then compares the stored key with
// the exported one. The first case has both secrets and expects enc:v3:, so the key-encryption key
// goes before the API token. A wrap that fails costs the stored key but not the save, which still
// succeeds.
TEST(SnapshotTest, MeshCAKeyIsNeverStoredInTheClear) {
  struct Case {
    std::string kek, token;
    bool fail_wrap, fail_read;
    std::string prefix;  // of the stored key; empty: stored empty
  };
  const Case cases[] = {
      {"a2VrLWtlay1rZWsta2VrLWtlay1rZWsta2VrLWtlaw==", "internal-token", false, false, "enc:v3:"},
      {"", "internal-token", false, false, "enc:v2:"},
      {"", "", false, false, ""},
      {"a2VrLWtlay1rZWsta2VrLWtlay1rZWsta2VrLWtlaw==", "internal-token", true, false, ""},
      {"a2VrLWtlay1rZWsta2VrLWtlay1rZWsta2VrLWtlaw==", "", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kek + "/" + c.token + "/" + std::to_string(c.fail_wrap) + std::to_string(c.fail_read));
    TempDir dir;
    core::MemorySink sink;
    auto ca = std::make_shared<FakeCAHooks>();
    ca->fail_wrap = c.fail_wrap;
    ca->fail_read = c.fail_read;
    auto config = TestConfig(dir, &sink);
    config.ca_kek = c.kek;
    config.api_token = c.token;
    config.hooks.ca = ca;
    auto store = *NewHybridStore(config);
    ASSERT_TRUE(SaveSnapshot(*store));
    std::string data = StoredData(*store);
    // The search covers the row's whole text and not only mesh_ca_key, so a leak through another
    // member counts too.
    EXPECT_EQ(data.find("SECRET"), std::string::npos);
    auto doc = json::Parse(data);
    ASSERT_TRUE(doc);
    std::string key(doc->at("mesh_ca_key").as_string());
    if (c.prefix.empty()) {
      EXPECT_EQ(key, "");
    } else {
      // A search with rfind from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(key.rfind(c.prefix, 0), 0u) << key;
      EXPECT_EQ(std::string(doc->at("mesh_ca_cert").as_string()), ca->cert);
    }
    // The export keeps the key in the clear, inside the process.
    auto exported = ExportSnapshot(*store);
    ASSERT_TRUE(exported);
    // Wrapping belongs to storing, so a failed wrap leaves the exported key intact; only a failed
    // read empties it.
    EXPECT_EQ(exported->mesh_ca_key, c.fail_read ? "" : ca->key);
  }
}

// Supplies two baseline rules, the second without a signature id. The store names the first after
// its signature, sig-sqli, and the second after its place in the list, waf-system-2.
class FakeWAF : public WAFHooks {
 public:
  std::vector<WAFBundleRule> BaselineRules() override {
    WAFBundleRule a;
    a.signature_id = "sig-sqli";
    a.name = "sqli";
    WAFBundleRule b;
    b.name = "xss";
    return {a, b};
  }
};

// Starts three stores on one directory: the first seeds the baseline, the second swaps it for a
// custom rule, and the third must hold that rule alone.
TEST(SnapshotTest, StoredWAFRulesReplaceTheSeededBaseline) {
  TempDir dir;
  core::MemorySink sink;
  auto config = TestConfig(dir, &sink);
  config.hooks.waf = std::make_shared<FakeWAF>();
  auto rule_ids = [](HybridStore& s) {
    store::StoreReadLock lock(s.mu());
    std::vector<std::string> ids;
    for (const auto& [id, r] : s.MemoryLocked().waf_rules) ids.push_back(id);
    return ids;
  };
  {
    auto store = *NewHybridStore(config);
    EXPECT_EQ(rule_ids(*store), (std::vector<std::string>{"sig-sqli", "waf-system-2"}));
    PutNode(*store, TestNode("node-1", "100.64.0.1"));
    ASSERT_TRUE(store->Close());
  }
  {
    // The saved document holds the rules; a restore replaces the baseline.
    auto store = *NewHybridStore(config);
    // Seeding and restoring give the same two ids here; it is the third start that tells them
    // apart.
    EXPECT_EQ(rule_ids(*store), (std::vector<std::string>{"sig-sqli", "waf-system-2"}));
    store::StoreWriteLock lock(store->mu());
    auto& rules = store->MemoryLocked().waf_rules;
    rules.clear();
    WAFRule custom;
    custom.id = "custom-1";
    rules[custom.id] = custom;
    // The map was edited directly, so the change has to be signalled by hand, while the lock is
    // still held, for Close to save it.
    store->NotifyLocked();
    lock.Unlock();
    ASSERT_TRUE(store->Close());
  }
  auto store = *NewHybridStore(config);
  // Exact equality matters: a start that merged the baseline into the restored rules would give
  // three ids.
  EXPECT_EQ(rule_ids(*store), std::vector<std::string>{"custom-1"});
}

TEST(SnapshotTest, ImportValidatesReplacesAndSignals) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  PutNode(*store, TestNode("node-old", "100.64.0.9"));
  auto sub = store->Subscribe();
  // Takes any signal already pending, so that the later checks see only what the imports cause.
  sub.signal->TryTake();

  StoreSnapshot bad;
  // The two nodes share one mesh address. Import refuses this, although a start-up restore would
  // let it pass.
  bad.nodes["a"] = TestNode("a", "100.64.0.1");
  bad.nodes["b"] = TestNode("b", "100.64.0.1");
  auto st = ImportSnapshot(*store, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("snapshot validation failed: node address validation failed: ", 0), 0u);
  // A refused import must leave no trace: no signal here, and the old node still in memory below.
  EXPECT_FALSE(sub.signal->TryTake());
  {
    store::StoreReadLock lock(store->mu());
    EXPECT_EQ(store->MemoryLocked().nodes.count("node-old"), 1u);
  }

  StoreSnapshot good;  // version 0: an older document, taken as 1
  good.nodes["node-new"] = TestNode("node-new", "100.64.0.2");
  types::APIToken tok;
  tok.id = "apitoken-1";
  tok.secret_hash = "sha256:00";
  good.api_tokens[tok.id] = tok;
  ASSERT_TRUE(ImportSnapshot(*store, good));
  EXPECT_TRUE(sub.signal->TryTake());
  {
    store::StoreReadLock lock(store->mu());
    // An import replaces the state and does not merge into it, so the node put before it is gone.
    EXPECT_EQ(store->MemoryLocked().nodes.count("node-old"), 0u);
    EXPECT_EQ(store->MemoryLocked().nodes.count("node-new"), 1u);
    EXPECT_EQ(store->MemoryLocked().api_tokens.count("apitoken-1"), 1u);
  }
  // Neither a save nor Close has run since, so the row was written by the import itself.
  EXPECT_NE(StoredData(*store).find("node-new"), std::string::npos);
}

// Saves write into one kept buffer: after a larger document a smaller one
// must be stored without a byte of the old one, through every kind of save
// and after a restart that sized the buffer from the stored row.
TEST(SnapshotTest, EverySaveStoresExactlyTheCurrentDocument) {
  TempDir dir;
  core::MemorySink sink;
  // Encodes a fresh export and compares it byte for byte with the row. ExportSnapshot takes the
  // write side of the lock, so callers must have released it. Comparing inside EXPECT_TRUE keeps a
  // failure from printing two whole documents.
  auto expect_stored_is_current = [](HybridStore& store, std::string_view step) {
    auto exported = ExportSnapshot(store);
    ASSERT_TRUE(exported) << step;
    auto want = EncodeSnapshotForStorage(store, *exported);
    ASSERT_TRUE(want) << step;
    EXPECT_TRUE(StoredData(store) == *want) << step;
  };
  // Removes every node whose id is not listed, then signals the change; an empty list removes them
  // all.
  auto keep = [](HybridStore& store, std::vector<std::string> ids) {
    store::StoreWriteLock lock(store.mu());
    auto& nodes = store.MemoryLocked().nodes;
    for (auto it = nodes.begin(); it != nodes.end();) {
      // erase returns the iterator after the removed entry, so the loop never advances from one
      // that is no longer valid.
      it = std::find(ids.begin(), ids.end(), it->first) == ids.end() ? nodes.erase(it) : std::next(it);
    }
    store.NotifyLocked();
  };
  {
    auto store = *NewHybridStore(TestConfig(dir, &sink));
    for (int i = 1; i <= 3; i++) {
      types::Node n = TestNode(fmt::format("node-{}", i), fmt::format("100.64.0.{}", i));
      // Names of 200 characters make each node's record large, and each has its own letter (b, c,
      // d), so the document shrinks clearly when nodes go.
      n.name = std::string(200, static_cast<char>('a' + i));
      PutNode(*store, n);
    }
    ASSERT_TRUE(SaveSnapshot(*store));
    expect_stored_is_current(*store, "three nodes");
    keep(*store, {"node-2"});
    ASSERT_TRUE(SaveSnapshot(*store));
    expect_stored_is_current(*store, "one node");
    keep(*store, {});
    {
      // SaveSnapshotLocked needs the caller to hold the write side; the block ends before the
      // comparison, which takes the lock itself.
      store::StoreWriteLock lock(store->mu());
      ASSERT_TRUE(SaveSnapshotLocked(*store, Context::Background()));
    }
    expect_stored_is_current(*store, "no node, saved under the lock");
    // Two nodes go into the row that Close writes, so the store opened next starts from a larger
    // document than the one it saves after dropping node-4.
    PutNode(*store, TestNode("node-4", "100.64.0.4"));
    PutNode(*store, TestNode("node-5", "100.64.0.5"));
    ASSERT_TRUE(store->Close());
  }
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  expect_stored_is_current(*store, "restarted");
  keep(*store, {"node-5"});
  ASSERT_TRUE(SaveSnapshot(*store));
  expect_stored_is_current(*store, "shrunk after the restart");
  // A document as a save writes it, so the import stores what an export
  // gives back.
  StoreSnapshot imported;
  imported.version = kSnapshotVersion;
  types::Node n6 = TestNode("node-6", "100.64.0.6");
  n6.mesh_ipv6 = "fd76:656c:6e6f::6";
  imported.nodes[n6.id] = n6;
  ASSERT_TRUE(ImportSnapshot(*store, imported));
  expect_stored_is_current(*store, "imported");
}

// Binary mode keeps the file's bytes unchanged. A file that cannot be opened gives an empty
// string.
std::string ReadTestdata(const char* name) {
  std::ifstream in(testing::TestdataDir() / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The memory state a store holds, as the document a save would write.
std::string HeldState(HybridStore& store) {
  StoreSnapshot snap;
  {
    store::StoreWriteLock lock(store.mu());
    // Only the copy needs the lock. Encoding follows after its release and also fills in blank
    // mesh IPv6 addresses.
    snap = SnapshotLocked(store, Context::Background());
  }
  return *json::Encode(snap);
}

// Start-up reads the stored document in one pass and holds exactly the
// state that parsing it into a tree and decoding that gave: the same
// document, and the same memory state once restored. Documents the one
// pass cannot judge alone (repeated keys, errors) give Decode's result.
TEST(SnapshotTest, OnePassLoadHoldsTheStateOfTheTreeDecode) {
  types::Node busy = TestNode("node-9", "100.64.0.9");
  busy.mesh_ipv6 = "";  // derived when restored
  // Non-ASCII bytes, quotes and a newline make the decoder handle escapes inside a string.
  busy.name = "caf\xC3\xA9 \"box\"\n";
  busy.endpoints = std::vector<std::string>{"203.0.113.9:51820", "[2001:db8::9]:51820"};
  types::NodeStats st;
  st.cpu_usage = 12.345678901234567;
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a decoder
  // that went through either would change it.
  st.network_rx_bytes = UINT64_MAX;
  st.mesh_routes.MarkSet();
  types::MeshRouteStats route;
  route.peer_id = "node-7";
  route.last_direct_at = Time::Date(2026, 3, 1, 11, 59, 0, 123456789);
  st.mesh_routes.push_back(route);
  busy.stats = st;
  StoreSnapshot with_busy;
  with_busy.version = kSnapshotVersion;
  with_busy.nodes[busy.id] = busy;
  const std::string busy_doc = *json::Encode(with_busy);
  // Longer than the parts a start reads the row in, a string (with
  // escapes) running across their ends.
  types::Node long_named = TestNode("node-8", "100.64.0.8");
  // Grows the name to at least 2,621,440 bytes (5 times 2^19). Seven steps add 33 bytes, six times
  // five and once three, so quotes and newlines that need escaping occur all along the string.
  for (int i = 0; long_named.name.size() < (size_t{5} << 19); i++) long_named.name += i % 7 ? "ab\"cd" : "\u00e9\n";
  StoreSnapshot with_long;
  with_long.version = kSnapshotVersion;
  with_long.nodes[long_named.id] = long_named;
  const std::string long_doc = *json::Encode(with_long);

  // one_pass says whether the streaming decoder is expected to finish the document without help
  // from the tree decode.
  struct Case {
    std::string name;
    std::string data;
    bool one_pass;
  };
  // Keys that differ only in case count as repeated, as in "nodes" and "Nodes". Text after the end
  // of the document does not stop the one pass.
  const Case cases[] = {
      {"every part", ReadTestdata("snapshot_full.golden.json"), true},
      {"as stored", ReadTestdata("snapshot_stored.golden.json"), true},
      {"busy node", busy_doc, true},
      {"over several parts", long_doc, true},
      {"null document", "null", true},
      {"empty", "{}", true},
      {"folded keys, no version", R"({"NODES":{"n1":{"ID":"n1","Mesh_IP":"100.64.0.3"}}})", true},
      {"null node, unknown keys",
       R"({"nodes":{"n1":null,"n2":{"id":"n2","mesh_ip":"100.64.0.4","future":{"x":[1]},"stats":null}}})", true},
      {"waf lists null", R"({"waf_rules":null,"waf_blocks":null})", true},
      {"waf lists empty", R"({"waf_rules":{},"waf_blocks":[]})", true},
      {"trailing bytes", R"({"version":1} and more)", true},
      {"nodes twice", R"({"nodes":{"n1":{"id":"n1"}},"nodes":{"n2":{"id":"n2"}}})", false},
      {"nodes folded twice", R"({"nodes":{"n1":{"id":"n1"}},"Nodes":{"n2":{"id":"n2"}}})", false},
      {"node twice", R"({"nodes":{"n1":{"id":"n1","name":"a"},"n1":{"id":"n1"}}})", false},
      {"node field twice", R"({"nodes":{"n1":{"id":"n1","stats":{"cpu_usage":1},"stats":{"disk_usage":2}}}})", false},
      {"wrong type", R"({"nodes":{"n1":{"id":7}}})", false},
      {"truncated", busy_doc.substr(0, busy_doc.size() / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSnapshot tree;
    // The tree decode is the reference: the one-pass result must agree with it on success, on the
    // error text and on the content.
    Status tree_st = json::Decode(c.data, tree);
    StoreSnapshot one;
    Status one_st = json::stream::DecodeOnePass(c.data, one);
    ASSERT_EQ(one_st.has_value(), tree_st.has_value());
    StoreSnapshot alone;
    // Runs the streaming decoder without its fallback. DecodeOnePass alone could not show which
    // way was taken, since both ways give the same result.
    EXPECT_EQ(json::stream::Into(c.data, json::stream::Slot{&alone, &StoreSnapshot::StreamOps()}), c.one_pass);
    if (!tree_st) {
      EXPECT_EQ(one_st.error().message(), tree_st.error().message());
      continue;
    }
    EXPECT_EQ(*json::Encode(one), *json::Encode(tree));
    // Compared separately because the encoded text need not show the difference: an empty
    // waf_rules is left out of a document, so null and {} can look alike.
    EXPECT_EQ(one.waf_rules.IsNull(), tree.waf_rules.IsNull());
    EXPECT_EQ(one.waf_blocks.IsNull(), tree.waf_blocks.IsNull());

    // The whole start beside the tree's document restored into a store.
    TempDir want_dir;
    core::MemorySink sink;
    auto want_store = *NewHybridStore(TestConfig(want_dir, &sink));
    // The start-up restore lets address problems pass, so the reference must as well, or a case
    // such as the null node could be refused here and accepted there.
    tree.accept_address_issues = true;
    // Has to come before the load, as it upgrades the document in place: "{}" has version 0 and
    // becomes 1.
    ASSERT_TRUE(ValidateAndMigrateSnapshot(*want_store, tree));
    {
      store::StoreWriteLock lock(want_store->mu());
      LoadSnapshotLocked(*want_store, tree);
    }
    // As the start does after the restore.
    ASSERT_TRUE(RepairNodeDNSNames(*want_store));
    TempDir dir;
    StoreRow(dir, c.data);
    auto started = NewHybridStore(TestConfig(dir, &sink));
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(LinesWith(sink, "snapshot_restore_failed").empty());
    // Compares the states in memory as encoded documents, so a difference in any encoded member
    // fails, not just one in the nodes.
    EXPECT_EQ(HeldState(**started), HeldState(*want_store));
    ASSERT_TRUE((*started)->Close());
    ASSERT_TRUE(want_store->Close());
  }
}

}  // namespace
}  // namespace velnor::store
