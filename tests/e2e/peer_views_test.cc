// The peer views served from memory over a real store, in memory mode and
// with PostgreSQL: which changes rebuild a view (each answer checked
// against a fresh read of the same store), and the heartbeat's token use,
// which waits for the save and wakes no view.
#include <gtest/gtest.h>

#include <functional>

#include "api/node_api.h"
#include "auth/identity.h"
#include "core/http_testing.h"
#include "store/hybrid_store_state.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/credentials_ops.h"
#include "store/parts/nodes_ops.h"
#include "store/pg_test_util.h"
#include "store/snapshot.h"
#include "types/node_registry.h"

namespace velnor {
namespace {

using store::HybridStore;

class PeerViewsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      VELNOR_REQUIRE_PG();
      db_ = std::make_unique<store::testing::TestDatabase>();
      ASSERT_TRUE(db_->ok());
    }
    auto cfg = store::testing::TestConfig(dir_, &sink_, &clock_);
    if (db_) cfg.pg_url = db_->url();
    auto s = store::NewHybridStore(cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    for (std::string name : {"alpha", "beta"}) {
      auto n = store::EnrollWithKind(*store_, name, "key-" + name, "linux", "server", "peer");
      ASSERT_TRUE(n) << n.error().message();
      ids_.push_back(n->id);
    }
    auto t = store::CreateAPIToken(*store_, "node:" + ids_[0], kSecret, {"heartbeat", "nodes:read"}, Time(), "test");
    ASSERT_TRUE(t) << t.error().message();
    token_id_ = t->id;
    api_ = api::NewNodeAPI(store_, nullptr, stop_);
  }
  void TearDown() override {
    api_.reset();
    if (store_) store_->Close().IgnoreError("teardown");
  }

  std::vector<nodes::PeerView> Views() {
    nodes::PeerView all;
    all.include_system = true;
    nodes::PeerView node;
    node.node_token = true;
    node.node_id = ids_[0];
    return {nodes::PeerView{}, all, node};
  }
  static std::string Label(const nodes::PeerView& v) {
    if (v.node_token) return "node:" + v.node_id;
    return v.include_system ? "all" : "managed";
  }
  std::string Frame(nodes::PeerFeed& feed, const nodes::PeerView& v) {
    auto f = feed.Frame(v);
    EXPECT_TRUE(f) << f.error().message();
    return f ? **f : "";
  }
  // What a new feed over the same store reads now.
  std::string Fresh(const nodes::PeerView& v) {
    auto fresh = api::NewNodeAPI(store_, nullptr, stop_);
    return Frame(*fresh->feed, v);
  }
  Status Heartbeat(const std::string& id) {
    types::HeartbeatReport r;
    r.node_id = id;
    r.e2e_public_key = id == ids_[0] ? "key-alpha" : "key-beta";
    r.os = "linux";
    r.env = "server";
    r.agent_version = "1.2.3";
    r.endpoints = {"203.0.113.7:51820"};
    auto got = store::UpdateHeartbeat(*store_, r);
    if (!got) return Fail(got.error());
    if (got->status != types::HeartbeatStatus::kRecorded) return Fail("not recorded");
    return Ok();
  }

  static constexpr const char* kSecret = "node-token-secret-0123456789";
  FakeClock clock_{Time::Date(2026, 3, 1, 12, 0, 0)};
  store::testing::TempDir dir_;
  core::MemorySink sink_;
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::shared_ptr<HybridStore> store_;
  std::vector<std::string> ids_;
  std::string token_id_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<const api::NodeAPI> api_;
};

TEST_P(PeerViewsTest, ChangesRebuildTheViewsThatShowThemAndAnswersMatchAFreshRead) {
  const bool pg = GetParam();
  struct Case {
    std::string name;
    std::function<void()> change;
    bool rebuilt;           // the views are built again at once
    bool rebuilt_after_1s;  // or only once they are a second old
  };
  std::vector<Case> cases = {
      {"node added",
       [&] { ASSERT_TRUE(store::EnrollWithKind(*store_, "gamma", "key-gamma", "linux", "server", "peer")); },
       true, true},
      {"node renamed", [&] { ASSERT_TRUE(store::UpdateNodeMetadata(*store_, ids_[1], "beta-2", "beta-2")); }, true,
       true},
      {"heartbeat", [&] { ASSERT_TRUE(Heartbeat(ids_[1])); }, true, true},
      // Seen online above; two minutes later it is offline without a change.
      {"status turns with time", [&] { clock_.Advance(Duration::Seconds(121)); }, true, true},
      {"token use",
       [&] { ASSERT_TRUE(store::ValidateAPIToken(*store_, kSecret, {"heartbeat"})); }, false, false},
      {"event logged", [&] { store_->NotifyLocked(HybridStore::kEventLog); }, false, false},
      {"node deleted", [&] { ASSERT_TRUE(store::DeleteNode(*store_, ids_[1])); }, true, true},
      // Another process (a maintenance command, a second coordinator) writes
      // the table itself: with PostgreSQL seen once its notification
      // arrived; without it no other process can open the store at all
      // (below).
      {"write by another process",
       [&] {
         if (!pg) return;
         for (int i = 0; i < 500 && !store_->RowChangesHeard(); ++i) usleep(10 * 1000);
         ASSERT_TRUE(store_->RowChangesHeard());
         const uint64_t heard = store_->RowChangeCount();
         auto pool = db_->Pool();
         ASSERT_TRUE(pool->Exec(Context::Background(), "UPDATE nodes SET name = 'renamed-outside' WHERE id = $1",
                                {ids_[0]}));
         for (int i = 0; i < 500 && store_->RowChangeCount() == heard; ++i) usleep(10 * 1000);
         ASSERT_NE(store_->RowChangeCount(), heard);
       },
       pg, pg},
  };
  auto feed = api_->feed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const std::string>> before;
    for (const auto& v : Views()) before.push_back(*feed->Frame(v));
    uint64_t encodings = feed->encodings();
    c.change();
    if (::testing::Test::HasFatalFailure()) return;
    auto views = Views();
    for (size_t i = 0; i < views.size(); i++) {
      SCOPED_TRACE(Label(views[i]));
      auto now = feed->Frame(views[i]);
      ASSERT_TRUE(now);
      if (c.rebuilt) {
        EXPECT_EQ(**now, Fresh(views[i]));
      } else {
        // Served from memory: the same bytes, nothing encoded.
        EXPECT_EQ(*now, before[i]);
      }
    }
    if (!c.rebuilt) {
      EXPECT_EQ(feed->encodings(), encodings);
    }
    clock_.Advance(Duration::Seconds(1));
    for (size_t i = 0; i < views.size(); i++) {
      SCOPED_TRACE(Label(views[i]) + " a second later");
      auto later = feed->Frame(views[i]);
      ASSERT_TRUE(later);
      EXPECT_EQ(**later, Fresh(views[i]));
      if (!views[i].node_token) {
        EXPECT_EQ(**later != *before[i], c.rebuilt || c.rebuilt_after_1s);
      }
    }
  }
  if (!pg) {
    auto cfg = store::testing::TestConfig(dir_, &sink_, &clock_);
    auto second = store::NewHybridStore(cfg);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(store::ErrStoreInUse)) << second.error().message();
  }
}

// "/v1/peers" answers the view's bytes from the feed: the stream frame's
// array with one line feed.
TEST_P(PeerViewsTest, TheListAnswersTheStreamFramesArray) {
  auto r = core::http::testing::NewRequest("GET", "/v1/peers");
  core::http::testing::ResponseRecorder w;
  api_->peers(w, r);
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json");
  auto frame = api_->feed->Frame(nodes::PeerView{});
  ASSERT_TRUE(frame);
  EXPECT_EQ("data: " + w.body + "\n", **frame);
  EXPECT_EQ(w.body.back(), '\n');
  EXPECT_EQ(w.body.front(), '[');
}

TEST_P(PeerViewsTest, AHeartbeatsTokenUseWaitsForTheSaveAndThePeerViewsSeeOnlyItsRecording) {
  struct Case {
    std::string name;
    bool record;       // the recording follows the check
    bool revoke;       // the token is revoked after its check
    uint64_t changes;  // store changes signalled
    uint64_t peer_changes;
    bool used;  // the token's use is written by the next save
  };
  std::vector<Case> cases = {
      // The first use since the last write wakes the save; the recording
      // is the one change the views see.
      {"checked and recorded", true, false, 2, 1, true},
      {"checked, the request ends before the recording", false, false, 1, 0, true},
      // The use stays unwritten on a revoked token, and the token is
      // refused from the revocation's answer on.
      {"revoked after its check", false, true, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(Duration::Seconds(5));
    Time at = clock_.Now().UTC();
    uint64_t changes = store_->snapshot_book().changes.load();
    uint64_t peer_changes = store_->ChangeCount(HybridStore::kPeerViewScopes);
    auto t = store::ValidateAPIToken(*store_, kSecret, {"heartbeat"});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->last_used_at, at);
    // A second check before the write signals nothing more.
    ASSERT_TRUE(store::ValidateAPIToken(*store_, kSecret, {"heartbeat"}));
    if (c.record) {
      ASSERT_TRUE(Heartbeat(ids_[0]));
    }
    EXPECT_EQ(store_->snapshot_book().changes.load() - changes, c.changes);
    EXPECT_EQ(store_->ChangeCount(HybridStore::kPeerViewScopes) - peer_changes, c.peer_changes);
    if (c.revoke) {
      types::APIToken revoke;
      revoke.revoked_at = at;
      ASSERT_TRUE(store::UpdateAPIToken(*store_, token_id_, revoke));
      EXPECT_FALSE(store::ValidateAPIToken(*store_, kSecret, {"heartbeat"}));
    }
    // The token list shows the use before it is written ...
    auto shown = store::GetAPIToken(*store_, token_id_);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->last_used_at == at, c.used) << shown->last_used_at.FormatRFC3339Nano();
    // ... and the save writes it.
    ASSERT_TRUE(store::SaveSnapshot(*store_));
    if (GetParam()) {
      auto row = db_->Pool()->Exec(Context::Background(),
                                   "SELECT last_used_at IS NOT DISTINCT FROM $2 FROM api_tokens WHERE id = $1",
                                   {token_id_, at});
      ASSERT_TRUE(row && row->Rows() == 1);
      EXPECT_EQ(row->At(0).Text(0) == "t", c.used);
    } else {
      store::StoreReadLock lock(store_->mu());
      const auto& tokens = store_->MemoryLocked().api_tokens;
      auto it = tokens.find(token_id_);
      ASSERT_NE(it, tokens.end());
      EXPECT_EQ(it->second.last_used_at == at, c.used);
    }
    auto n = store::GetNode(*store_, ids_[0]);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->last_seen == at, c.record);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerViewsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "Memory"; });

}  // namespace
}  // namespace velnor
