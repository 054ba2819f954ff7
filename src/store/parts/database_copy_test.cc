// The persistence loop's copy of PostgreSQL's rows, kept from one save to
// the next: a save after heartbeats and token uses reads only their rows
// and stores the same document a whole read gives; any other change, or
// one heard from the database, makes the next save read everything again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/parts/policy_ops.h"
#include "store/parts/store_mode_test_util.h"
#include "store/parts/users_store.h"
#include "store/snapshot.h"

namespace velnor::store::testing {
namespace {

class DatabaseCopyTest : public StoreModeTest {
 protected:
  void SetUp() override {
    StoreModeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 500 && !store_->RowChangesHeard(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(store_->RowChangesHeard());
    for (std::string name : {"alpha", "beta", "gamma"}) {
      auto n = EnrollWithKind(*store_, name, "key-" + name, "linux", "server", "peer");
      ASSERT_TRUE(n) << n.error().message();
      ids_.push_back(n->id);
      ASSERT_TRUE(CreateAPIToken(*store_, "node:" + n->id, "nt-" + name, {"heartbeat", "read"}, Time(), "test"));
    }
    ASSERT_TRUE(CreateSetupKey(*store_, "fleet", "sk-fleet", Time(), 0, "test", {}));
    types::User u;
    u.email = "op@example.com";
    u.name = "Op";
    auto user = UserStore(*store_).CreateUser(u);
    ASSERT_TRUE(user) << user.error().message();
    types::Team t;
    t.name = "ops";
    t.member_ids = json::List<std::string>{user->id};
    t.peer_ids = json::List<std::string>{ids_[0], ids_[1]};
    ASSERT_TRUE(UserStore(*store_).CreateTeam(t));
    types::ACLRule rule;
    rule.name = "ops to all";
    rule.enabled = true;
    rule.protocol = "tcp";
    rule.ports = "22";
    rule.action = "allow";
    ASSERT_TRUE(CreateACL(*store_, rule));
  }

  // The document the last save stored.
  std::string Stored() {
    StoreReadLock lock(store_->mu());
    auto row = store_->sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
    EXPECT_TRUE(row) << (row ? "" : row.error().message());
    return row ? row->TakeNullableText(0).value_or("") : "";
  }
  // The document a whole read of the store gives now.
  std::string Whole() {
    auto snap = ExportSnapshot(*store_);
    EXPECT_TRUE(snap) << (snap ? "" : snap.error().message());
    auto text = EncodeSnapshotForStorage(*store_, std::move(*snap));
    EXPECT_TRUE(text);
    return text ? *text : "";
  }
  Status Heartbeat(size_t i, std::string endpoint) {
    types::HeartbeatReport r;
    r.node_id = ids_[i];
    r.e2e_public_key = i == 0 ? "key-alpha" : i == 1 ? "key-beta" : "key-gamma";
    r.os = "linux";
    r.env = "server";
    r.agent_version = "2.0." + std::to_string(i);
    // Out of order: the stored document lists them as the database does.
    r.endpoints = {endpoint, "198.51.100.9:51820", "192.0.2.1:51820"};
    types::NodeStats stats;
    stats.cpu_usage = 12.5 + static_cast<double>(i);
    r.stats = stats;
    auto got = UpdateHeartbeat(*store_, r);
    if (!got) return Fail(got.error());
    return Ok();
  }
  // A statement no signal tells of: what another coordinator's heartbeat
  // writes.
  void UnsignalledStats(size_t i, std::string_view text) {
    Exec("UPDATE nodes SET node_stats = $2 WHERE id = $1", {ids_[i], std::string(text)});
  }

  std::vector<std::string> ids_;
};

TEST_P(DatabaseCopyTest, HeartbeatsAndTokenUsesAreReadAloneAndStoreWhatAWholeReadStores) {
  if (!pg()) GTEST_SKIP() << "without PostgreSQL the save copies the memory state";
  ASSERT_TRUE(SaveSnapshot(*store_));
  EXPECT_EQ(Stored(), Whole());

  // Heartbeats and token uses since: the next save reads their rows.
  clock_.Advance(Duration::Seconds(3));
  ASSERT_TRUE(Heartbeat(0, "203.0.113.7:51820"));
  ASSERT_TRUE(Heartbeat(2, "203.0.113.8:51820"));
  ASSERT_TRUE(ValidateAPIToken(*store_, "nt-beta", {"heartbeat"}));
  ASSERT_TRUE(SaveSnapshot(*store_));
  const std::string followed = Stored();
  EXPECT_NE(followed.find("203.0.113.8:51820"), std::string::npos);
  EXPECT_EQ(followed, Whole()) << "a save of followed changes differs from a whole read";

  // A row nobody signals is not read again while only followed changes
  // come ...
  UnsignalledStats(1, R"({"cpu_usage":77.25})");
  clock_.Advance(Duration::Seconds(3));
  ASSERT_TRUE(Heartbeat(0, "203.0.113.9:51820"));
  ASSERT_TRUE(SaveSnapshot(*store_));
  EXPECT_EQ(Stored().find("77.25"), std::string::npos) << "the save read every row";
  EXPECT_NE(Stored().find("203.0.113.9:51820"), std::string::npos);

  // ... and any other change reads everything again.
  types::ACLRule rule;
  rule.name = "more";
  rule.enabled = true;
  rule.protocol = "udp";
  rule.action = "allow";
  ASSERT_TRUE(CreateACL(*store_, rule));
  ASSERT_TRUE(SaveSnapshot(*store_));
  EXPECT_NE(Stored().find("77.25"), std::string::npos);
  EXPECT_EQ(Stored(), Whole());

  // So does a change heard from the database (another process's
  // statement on a watched row).
  UnsignalledStats(1, R"({"cpu_usage":88.5})");
  uint64_t heard = store_->RowChangeCount();
  Exec("UPDATE nodes SET name = 'renamed' WHERE id = $1", {ids_[2]});
  for (int i = 0; i < 200 && store_->RowChangeCount() == heard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(store_->RowChangeCount(), heard);
  ASSERT_TRUE(Heartbeat(0, "203.0.113.10:51820"));
  ASSERT_TRUE(SaveSnapshot(*store_));
  EXPECT_NE(Stored().find("88.5"), std::string::npos);
  EXPECT_EQ(Stored(), Whole());
}

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseCopyTest, ::testing::Values(Mode::kPostgres), ModeName);

}  // namespace
}  // namespace velnor::store::testing
