// The store's snapshot import as the credentials see it: a failure half-way
// leaves everything as it was, and keys and tokens keep their digests.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "store/hybrid_store.h"
#include "store/hybrid_store_state.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/credentials_ops.h"
#include "store/snapshot.h"
#include "store/sqlite_db.h"

namespace velnor::store::testing {
namespace {

// Writes the site-gateway document through the import's transaction, as
// the real service must.
class TxSiteGateway : public SiteGatewayHooks {
 public:
  // Hands back a callable rather than the text itself, so the document is produced when the caller
  // runs it. This one captures nothing and yields an empty document.
  std::function<json::RawMessage()> StateForSnapshotLocked(HybridStore&, Time) override {
    return [] { return json::RawMessage{}; };
  }
  // Runs its statement on the tx it is given, not on a connection of its own, so the row goes away
  // when the import rolls back. An empty document is stored as "{}".
  Status WriteStateForSnapshotLocked(HybridStore&, SQLiteTx& tx, const json::RawMessage& doc, Time) override {
    auto r = tx.Exec(Context::Background(),
                     "INSERT INTO config (key, value) VALUES ('site_gateway.v1.state', $1) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     {doc.text.empty() ? std::string("{}") : doc.text});
    if (!r) return Fail(r.error());
    writes++;
    return Ok();
  }
  // Counts statements that succeeded, not imports that committed: a write rolled back later stays
  // counted.
  int writes = 0;
};

// Fails the incident replacement when told to: the import's last step.
class FailingMeshThreat : public MeshThreatHooks {
 public:
  Result<std::vector<json::RawMessage>> ListAllMeshIncidentDetailsLocked(HybridStore&) override {
    return std::vector<json::RawMessage>{};
  }
  // Fails before it touches the transaction, with a text the test compares word for word.
  Status ReplaceMeshIncidentsLocked(HybridStore&, SQLiteTx&, const std::vector<json::RawMessage>&) override {
    if (fail) return Fail("insert mesh incident: disk I/O error");
    return Ok();
  }
  std::vector<json::RawMessage> QuarantineSnapshot(Time) override { return {}; }
  // Counted so a test can see whether the import got as far as swapping the quarantine held in
  // memory.
  void QuarantineReplace(const std::vector<json::RawMessage>&, Time) override { replaced++; }
  void MergePersistedMeshQuarantineLocked(HybridStore&) override {}
  void ExpireMeshContainments(HybridStore&) override {}
  bool fail = false;
  int replaced = 0;
};

// Builds a store over a temporary directory with both fake hooks installed. The hooks are shared
// pointers, so a test can switch a failure on after the store has taken them. The directory, sink
// and clock are declared before store_ and are therefore destroyed after it.
class CredentialsImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = TestConfig(dir_, &sink_, &clock_);
    config.hooks.site_gateway = site_gateway_;
    config.hooks.mesh_threat = mesh_threat_;
    auto s = NewHybridStore(config);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override { store_->Close().IgnoreError("test teardown"); }

  std::string Row(const std::string& sql) {
    store::StoreReadLock lock(store_->mu());
    auto row = store_->sqlite()->QueryRow(Context::Background(), sql);
    if (!row) return "<none>";
    return row->NullableText(0).value_or("<null>");
  }

  TempDir dir_;
  core::MemorySink sink_;
  FakeClock clock_{Time::Date(2026, 3, 1, 12, 0, 0)};
  std::shared_ptr<TxSiteGateway> site_gateway_ = std::make_shared<TxSiteGateway>();
  std::shared_ptr<FailingMeshThreat> mesh_threat_ = std::make_shared<FailingMeshThreat>();
  std::shared_ptr<HybridStore> store_;
};

// One token without a hash, one node and one gateway. Each call builds an equal document from
// equal arguments, so the failed import and its repeat differ in the hook's flag alone.
StoreSnapshot ImportDoc(const std::string& token_id, const std::string& node_ip) {
  StoreSnapshot snap;
  snap.version = 1;
  types::APIToken t;
  t.id = token_id;
  t.name = "imported";
  t.scopes = std::vector<std::string>{"read"};
  snap.api_tokens[t.id] = t;
  snap.nodes.emplace("node-9", SharedNode(TestNode("node-9", node_ip)));
  snap.site_gateway.text = R"({"updated_at":"2026-03-01T12:00:00Z","gateways":[{"id":"gw-1"}]})";
  return snap;
}

TEST_F(CredentialsImportTest, AFailureHalfWayLeavesTheStoreAsItWas) {
  auto before = CreateAPIToken(*store_, "ci", "at_before", {"read"}, Time(), "alice");
  ASSERT_TRUE(before);
  // Saved first, so that the row read below is the state from before the import.
  ASSERT_TRUE(SaveSnapshot(*store_));
  std::string row_before = Row("SELECT data FROM snapshots WHERE id = 1");
  std::string gateway_before = Row("SELECT value FROM config WHERE key = 'site_gateway.v1.state'");

  mesh_threat_->fail = true;
  Status st = ImportSnapshot(*store_, ImportDoc("apitoken-77", "100.64.0.9"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insert mesh incident: disk I/O error");
  // The site-gateway write before the failure was rolled back with the row,
  // and nothing in memory changed.
  EXPECT_EQ(Row("SELECT data FROM snapshots WHERE id = 1"), row_before);
  EXPECT_EQ(Row("SELECT value FROM config WHERE key = 'site_gateway.v1.state'"), gateway_before);
  EXPECT_TRUE(ValidateAPIToken(*store_, "at_before", {"read"}));
  EXPECT_FALSE(GetAPIToken(*store_, "apitoken-77"));
  EXPECT_EQ(mesh_threat_->replaced, 0);
  {
    // MemoryLocked needs the lock. The block releases it before the next import starts.
    store::StoreReadLock lock(store_->mu());
    EXPECT_TRUE(store_->MemoryLocked().nodes.empty());
  }

  // The same document goes in whole once the step works.
  mesh_threat_->fail = false;
  ASSERT_TRUE(ImportSnapshot(*store_, ImportDoc("apitoken-77", "100.64.0.9")));
  EXPECT_TRUE(GetAPIToken(*store_, "apitoken-77"));
  // An import replaces the tokens rather than merging them: the one made above is not in the
  // document, so it is gone.
  EXPECT_FALSE(GetAPIToken(*store_, before->id));
  EXPECT_NE(Row("SELECT value FROM config WHERE key = 'site_gateway.v1.state'").find("gw-1"), std::string::npos);
  EXPECT_EQ(mesh_threat_->replaced, 1);
  // One write from the import that failed and one from the import that went through.
  EXPECT_EQ(site_gateway_->writes, 2);
}

TEST_F(CredentialsImportTest, ImportedRecordsKeepTheDigestsHeldForTheirIds) {
  {
    store::StoreWriteLock lock(store_->mu());
    // Set before the node token is made, because creation stamps the current sequence into the
    // token. That stamp is the 3 expected after the import.
    ASSERT_TRUE(store_->sqlite()->Exec(Context::Background(), "UPDATE mesh_ca SET rotation_seq = 3 WHERE id = 1"));
  }
  auto node_token = CreateAPIToken(*store_, "node:node-9", "nt_kept", {"heartbeat"}, Time(), "system:enroll");
  ASSERT_TRUE(node_token);
  auto key = CreateSetupKey(*store_, "k", "sk_kept", Time(), 0, "alice", {});
  ASSERT_TRUE(key);

  // What an exported document holds: the same ids, no hashes, no sequence.
  auto exported = ExportSnapshot(*store_);
  ASSERT_TRUE(exported);
  StoreSnapshot doc = *exported;
  for (auto& [id, t] : doc.api_tokens) {
    t.secret_hash.clear();
    t.mint_rotation_seq = 0;
  }
  for (auto& [id, k] : doc.setup_keys) k.secret_hash.clear();
  // A token whose id the store does not hold. There is no digest to keep for it, so its hash must
  // still be empty after the import.
  types::APIToken fresh;
  fresh.id = "apitoken-new";
  fresh.name = "new";
  fresh.scopes = std::vector<std::string>{"read"};
  doc.api_tokens[fresh.id] = fresh;
  ASSERT_TRUE(ImportSnapshot(*store_, doc));

  // A token is looked up by its digest, so this passes only if the hash was put back and can be
  // found again.
  EXPECT_TRUE(ValidateAPIToken(*store_, "nt_kept", {"heartbeat"}));
  EXPECT_EQ(GetNodeTokenMintSeq(*store_, "node-9"), 3);
  EXPECT_TRUE(LookupValidSetupKey(*store_, "sk_kept"));
  auto imported = GetAPIToken(*store_, "apitoken-new");
  ASSERT_TRUE(imported);
  EXPECT_TRUE(imported->secret_hash.empty());
}

}  // namespace
}  // namespace velnor::store::testing
