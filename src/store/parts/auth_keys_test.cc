// Auth keys and the node-token rotation audit: PostgreSQL for the rows,
// the side store alone for the refusals without it.
#include "store/parts/auth_keys.h"
#include "types/store_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/hybrid_store.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/node_token_audit.h"
#include "store/parts/nodes_ops.h"
#include "store/pg_test_util.h"

namespace velnor::store {
namespace {

using types::AsAuthKeyError;
using types::AuthKeyErrorKind;

// Errors that are not auth-key errors map to kUnknown, which lets a test also assert that a
// refusal is of no auth-key kind.
AuthKeyErrorKind KindOf(const Error& e) {
  auto info = AsAuthKeyError(e);
  return info ? info->kind : AuthKeyErrorKind::kUnknown;
}

// Gives each test a store with a fake clock, so that expiry is reached by advancing time and not
// by waiting. Nothing is opened in advance: a test calls Open first and chooses there whether
// PostgreSQL stands behind the store.
class AuthKeysTest : public ::testing::Test {
 protected:
  void Open(bool pg) {
    if (pg) {
      pg_ = std::make_unique<testing::TestDatabase>();
      ASSERT_TRUE(pg_->ok());
    }
    auto cfg = testing::TestConfig(dir_, &sink_, &clock_);
    // With no URL set the store runs on its side store alone, which is what the test of refusals
    // needs.
    if (pg_) cfg.pg_url = pg_->url();
    auto s = NewHybridStore(cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    // store_ is still null when Open failed or the test was skipped before it.
    if (store_) store_->Close().IgnoreError("test cleanup");
  }
  // The order of these members matters: they are destroyed from the last to the first, so store_
  // lets go of its store before the database, sink, directory and clock go away.
  FakeClock clock_{Time::Date(2026, 3, 1, 8)};
  testing::TempDir dir_;
  core::MemorySink sink_;
  std::unique_ptr<testing::TestDatabase> pg_;
  std::shared_ptr<HybridStore> store_;
};

TEST(AuthKeyFormatTest, PrefixAndAlphabet) {
  for (int i = 0; i < 20; ++i) {
    auto k = GenerateAuthKey();
    ASSERT_TRUE(k);
    // Three characters of prefix and 16 symbols.
    ASSERT_EQ(k->size(), 19u);
    EXPECT_TRUE(k->starts_with("ak_"));
    for (char c : k->substr(3)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << *k;
  }
}

// Without PostgreSQL there are no auth keys: every call says so (501 to
// clients), none is an internal failure.
TEST_F(AuthKeysTest, WithoutPostgreSQLEverythingNeedsIt) {
  Open(false);
  auto minted = CreateAuthKey(*store_, "add_peer", Duration::Seconds(60), "u", "dashboard_mint");
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().message(), kAuthKeysNeedPostgreSQL);
  EXPECT_TRUE(types::IsNeedsPostgreSQL(minted.error()));
  auto v = ValidateAuthKey(*store_, "ak_X");
  ASSERT_FALSE(v);
  EXPECT_TRUE(types::IsNeedsPostgreSQL(v.error()));
  // The refusal is not an auth-key error, so a caller that sorts errors by kind alone does not
  // recognise it and has to ask IsNeedsPostgreSQL.
  EXPECT_EQ(KindOf(v.error()), AuthKeyErrorKind::kUnknown);
  auto c = ConsumeAuthKey(*store_, "ak_X", "node-1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(types::IsNeedsPostgreSQL(c.error()));
  // The audit differs from the key calls: without PostgreSQL it reports zero rotations and no
  // error. The null logger is acceptable on this path.
  auto audit = AuditStaleNodeTokenRotations(Context::Background(), store_.get(), nullptr, Duration::Hours(24));
  EXPECT_FALSE(audit.error);
  EXPECT_EQ(audit.count, 0);
}

TEST_F(AuthKeysTest, LifecycleOnPostgreSQL) {
  VELNOR_REQUIRE_PG();
  Open(true);
  // A zero lifetime selects the default, hence the 60 seconds expected below.
  auto minted = CreateAuthKey(*store_, "add_peer", Duration(), "user-1", "dashboard_mint");
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->expires_at.Sub(minted->created_at), Duration::Seconds(60));
  auto row = GetAuthKey(*store_, minted->key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->key, AuthKeyDigest(minted->key)) << "only the digest is stored";
  EXPECT_NE(row->key, minted->key);

  struct Probe {
    std::string key;
    AuthKeyErrorKind kind;
    std::string text;
  };
  // The prefix is lower case already, so this changes only the letters among the 16 symbols. The
  // digest of the result differs, and the key is reported as unknown.
  std::string lower = minted->key;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Probe& p : {Probe{"ak_NOPE", AuthKeyErrorKind::kInvalid, "invalid auth_key"},
                         Probe{lower, AuthKeyErrorKind::kInvalid, "invalid auth_key"}}) {
    auto v = ValidateAuthKey(*store_, p.key);
    ASSERT_FALSE(v);
    EXPECT_EQ(KindOf(v.error()), p.kind);
    EXPECT_EQ(v.error().message(), p.text);
  }
  // Brings the clock exactly to expires_at. Expiry uses After, so equality still passes; one step
  // further would refuse.
  clock_.Advance(Duration::Seconds(60));
  ASSERT_TRUE(ValidateAuthKey(*store_, minted->key)) << "still valid at the instant of expiry";

  ASSERT_TRUE(ConsumeAuthKey(*store_, minted->key, "node-7"));
  // Another node tries the same key. It must be refused, and the check of the row further down
  // shows that node-7 stays recorded.
  auto reconsumed = ConsumeAuthKey(*store_, minted->key, "node-8");
  ASSERT_FALSE(reconsumed);
  EXPECT_EQ(KindOf(reconsumed.error()), AuthKeyErrorKind::kConsumed);
  EXPECT_EQ(reconsumed.error().message(), "auth_key already consumed");
  auto revalidated = ValidateAuthKey(*store_, minted->key);
  ASSERT_FALSE(revalidated);
  EXPECT_EQ(KindOf(revalidated.error()), AuthKeyErrorKind::kConsumed);
  EXPECT_EQ(GetAuthKey(*store_, minted->key)->consumed_by_node, "node-7");

  auto expiring = CreateAuthKey(*store_, "add_relay", Duration::Seconds(30), "user-1", "dashboard_mint");
  ASSERT_TRUE(expiring);
  // One second beyond the 30 second lifetime. The key was never used, so expiry is the reason that
  // remains.
  clock_.Advance(Duration::Seconds(31));
  auto late = ConsumeAuthKey(*store_, expiring->key, "node-9");
  ASSERT_FALSE(late);
  EXPECT_EQ(KindOf(late.error()), AuthKeyErrorKind::kExpired);
}

TEST_F(AuthKeysTest, RacingConsumptionsOneWins) {
  VELNOR_REQUIRE_PG();
  Open(true);
  // The fake clock stands still during the race, so the key cannot expire and consumption is the
  // expected reason for each refusal.
  auto minted = CreateAuthKey(*store_, "add_peer", Duration::Seconds(300), "u", "dashboard_mint");
  ASSERT_TRUE(minted);
  std::atomic<int> ok{0}, consumed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Status st = ConsumeAuthKey(*store_, minted->key, "node-" + std::to_string(i));
      // Any other failure raises neither counter, so the totals of 1 and 7 also prove that no
      // thread failed for a different reason.
      if (st) ++ok;
      else if (KindOf(st.error()) == AuthKeyErrorKind::kConsumed) ++consumed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(consumed.load(), 7);
}

TEST_F(AuthKeysTest, RotationAuditReportsStaleEarliestFirst) {
  VELNOR_REQUIRE_PG();
  Open(true);
  std::vector<std::string> ids;
  // Four nodes: two become stale, one a candidate, and the last keeps no times and must appear in
  // neither list.
  for (int i = 0; i < 4; ++i) {
    auto n = EnrollWithKind(*store_, "n" + std::to_string(i), "", "linux", "server", "peer");
    ASSERT_TRUE(n) << n.error().message();
    ids.push_back(n->id);
  }
  Time now = clock_.Now();
  // Stale: grace ended long ago, and grace ending within the window; a
  // candidate: expiry within the window, no grace; untouched: no times.
  ASSERT_TRUE(UpdateNodeTokenExpiry(*store_, ids[0], {now, now.Add(Duration::Hours(2)), now.Add(Duration::Hours(3))}));
  // Grace ended 48 hours ago, against 3 hours ahead for ids[0]. The earlier end belongs to the
  // node enrolled later, so enrolment order would give the wrong sequence.
  ASSERT_TRUE(UpdateNodeTokenExpiry(*store_, ids[1], {now, now.Add(-Duration::Hours(72)), now.Add(-Duration::Hours(48))}));
  // Written directly to set the expiry and nothing else; with a grace end the node would not be a
  // mere candidate.
  ASSERT_TRUE(store_->DB()->Exec(Context::Background(),
                                 "UPDATE nodes SET node_token_expires_at = $2 WHERE id = $1",
                                 {ids[2], now.Add(Duration::Hours(1))}));
  // A separate sink keeps the audit's lines apart from those the store logs to sink_.
  core::MemorySink sink;
  core::Logger log("coordinator", &sink);
  auto count = AuditStaleNodeTokenRotations(Context::Background(), store_.get(), &log, Duration::Hours(24));
  ASSERT_FALSE(count.error) << count.error->message();
  // Stale nodes alone are counted; the candidate is logged but not included.
  EXPECT_EQ(count.count, 2);
  std::vector<std::string> stale, candidates;
  for (const std::string& line : sink.Lines()) {
    if (line.find("\"stale_node_token_rotation\"") != std::string::npos) stale.push_back(line);
    if (line.find("\"node_token_rotation_candidate\"") != std::string::npos) candidates.push_back(line);
  }
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_NE(stale[0].find("\"node_id\":\"" + ids[1] + "\""), std::string::npos) << "earliest grace end first";
  EXPECT_NE(stale[0].find("\"warning_window\":\"24h0m0s\""), std::string::npos);
  EXPECT_NE(stale[0].find(StaleNodeTokenRemediation(ids[1])), std::string::npos);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_NE(candidates[0].find(ids[2]), std::string::npos);
}

}  // namespace
}  // namespace velnor::store
