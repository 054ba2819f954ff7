/*
 * Checks the readiness answer both over a SQLite or PostgreSQL store and over hand-made sources
 * that count how often the node count and the ping are taken. Most cases run on a FakeClock moved
 * by hand, so the one-second limits are met to the millisecond without waiting. Where probes run
 * in several threads, stop signals hold a count or ping open until the test lets it go, which
 * fixes who leads and who waits.
 */
#include "cmd/coordinator/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/signal.h"

#include "store/hybrid_store_state.h"
#include "store/parts/nodes_integrity.h"
#include "store/hybrid_store_test_util.h"
#include "store/parts/nodes_ops.h"
#include "store/pg_test_util.h"

namespace velnor {
namespace {

// A failed open is recorded as a test failure and gives null, so callers assert the pointer before
// using it. The sink and the clock are handed over by address and must outlive the store.
std::shared_ptr<store::HybridStore> OpenStore(const std::string& path, core::MemorySink& sink,
                                              const Clock* clock = &SystemClock()) {
  store::HybridStoreConfig c;
  c.sqlite_path = path;
  c.clock = clock;
  c.logger = std::make_shared<core::Logger>("coordinator", &sink);
  auto s = store::NewHybridStore(std::move(c));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// Puts the node straight into the memory state, replacing one with the same id; a test mends a bad
// address by putting the node again. The notification follows the write under the same lock. id is
// copied rather than moved because the name and the map key still need it.
void PutNode(store::HybridStore& s, std::string id, std::string mesh_ip) {
  types::Node n;
  n.id = id;
  n.mesh_ip = std::move(mesh_ip);
  n.dns_name = id + ".velnor.mesh";
  store::StoreWriteLock lock(s.mu());
  s.MemoryLocked().nodes[id] = store::SharedNode(std::move(n));
  s.NotifyLocked();
}

TEST(ReadinessTest, NodeAddressIssuesMakeTheServiceNotReady) {
  store::testing::TempDir dir;
  core::MemorySink sink;
  FakeClock clock;
  auto s = OpenStore(dir.File("store.db"), sink, &clock);
  ASSERT_TRUE(s);
  auto ready = CoordinatorReadiness(s);
  EXPECT_TRUE(ready(Context::Background())) << "no nodes, no PostgreSQL";

  PutNode(*s, "node-a", "100.64.0.1");
  PutNode(*s, "node-b", "100.64.0.2");
  // Without this step the probe would answer from the count taken for the empty store, since a
  // count is taken at most once a second.
  clock.Advance(Duration::Seconds(1));
  EXPECT_TRUE(ready(Context::Background()));
  EXPECT_EQ(NodeAddressIssueCount(*s), 0u);

  PutNode(*s, "node-c", "100.64.0.2");
  clock.Advance(Duration::Seconds(1));
  auto st = ready(Context::Background());
  ASSERT_FALSE(st);
  // The shared address and the IPv6 address derived from it.
  EXPECT_EQ(st.error().message(), "node address integrity failed: 2 issue(s)");

  PutNode(*s, "node-c", "100.64.0.3");
  clock.Advance(Duration::Seconds(1));
  EXPECT_TRUE(ready(Context::Background())) << "readiness follows the current nodes";
  ASSERT_TRUE(s->Close());
}

// Two nodes holding one end-to-end key are reported by the integrity view
// only: a node must not be able to take the coordinator out of service.
TEST(ReadinessTest, ASharedEndToEndKeyLeavesTheServiceReady) {
  store::testing::TempDir dir;
  core::MemorySink sink;
  FakeClock clock;
  auto s = OpenStore(dir.File("store.db"), sink, &clock);
  ASSERT_TRUE(s);
  auto ready = CoordinatorReadiness(s);
  PutNode(*s, "node-a", "100.64.0.1");
  PutNode(*s, "node-b", "100.64.0.2");
  {
    store::StoreWriteLock lock(s->mu());
    for (const char* id : {"node-a", "node-b"}) {
      // The node is copied, changed and put back as a new shared object, so whoever still holds
      // the old one sees it unchanged.
      types::Node n = *s->MemoryLocked().nodes[id];
      n.e2e_public_key = "pk-shared";
      s->MemoryLocked().nodes[id] = store::SharedNode(std::move(n));
    }
    s->NotifyLocked();
  }
  clock.Advance(Duration::Seconds(1));
  EXPECT_TRUE(ready(Context::Background()));
  EXPECT_EQ(NodeAddressIssueCount(*s), 0u);
  EXPECT_EQ(store::CheckNodeAddressIssues(s.get()).size(), 1u) << "still an issue of the integrity view";
  ASSERT_TRUE(s->Close());
}

// A store that cannot save is not ready, asked at once or not, whatever
// the count and ping say; it is again once it saves.
TEST(ReadinessTest, AStoreThatCannotSaveIsNotReady) {
  std::atomic<bool> saving{true};
  ReadinessSources src;
  src.changes = [] { return uint64_t{0}; };
  src.count_issues = [] { return size_t{0}; };
  // The flag is read on each call, so a change of it shows in the next probe without any clock
  // step or change count.
  src.saving = [&]() -> Status {
    if (saving) return Ok();
    return Fail(store::ErrStoreNotSaving);
  };
  auto ready = CoordinatorReadiness(src);
  Context at_once = core::http::AnswerAtOnce(Context::Background());
  EXPECT_TRUE(ready(Context::Background()));
  saving = false;
  // Both ways of asking must give the store's own error; a probe asked at once must not turn it
  // into ErrWouldBlock.
  for (const Context& ctx : {Context::Background(), at_once}) {
    Status st = ready(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(store::ErrStoreNotSaving));
  }
  saving = true;
  // The count kept from the first probe answers here: changes stays 0 and there is no ping, so
  // nothing needs to be taken again.
  EXPECT_TRUE(ready(at_once));
}

// Sources that count their calls; the count and the ping can be held
// until released.
struct CountingSources {
  // The functions from Make capture this object by address, so it must outlive the readiness
  // function built from them. The hold flags are plain bools: set them before the threads that
  // read them start.
  FakeClock clock;
  std::atomic<uint64_t> changes{0};
  std::atomic<size_t> issues{0};
  std::atomic<int> counts{0}, pings{0};
  StopSignal count_entered, release_count, release_ping;  // count_entered: by a held count
  bool hold_count = false, hold_ping = false;

  ReadinessSources Make(bool with_ping, bool recount_unchanged = false) {
    ReadinessSources s;
    s.clock = &clock;
    s.recount_unchanged = [recount_unchanged] { return recount_unchanged; };
    s.changes = [this] { return changes.load(); };
    s.count_issues = [this] {
      // Counted on entry, before any hold, so a count still held open already shows in the total.
      counts++;
      if (hold_count) {
        count_entered.Fire();
        release_count.Wait();
      }
      return issues.load();
    };
    // Without with_ping the member stays null, which stands for a coordinator without a database.
    if (with_ping) {
      s.ping = [this](const Context& ctx) -> Status {
        pings++;
        if (hold_ping) release_ping.Wait();
        // A ping under an ended context still adds to pings, then fails with that context's error.
        if (auto err = ctx.Err()) return Fail(*err);
        return Ok();
      };
    }
    return s;
  }
};

TEST(ReadinessTest, NodeCountIsTakenAgainOnlyAfterAChangeAndAtMostOnceASecond) {
  CountingSources src;
  auto ready = CoordinatorReadiness(src.Make(false));
  // Five probes spread over 50 seconds share the first count, because age alone does not make it
  // stale while changes stands still.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ready(Context::Background()));
    src.clock.Advance(Duration::Seconds(10));
  }
  EXPECT_EQ(src.counts, 1) << "unchanged nodes are not counted again";

  src.issues = 3;
  src.changes++;
  src.clock.Advance(Duration::Seconds(1));
  auto st = ready(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node address integrity failed: 3 issue(s)");
  EXPECT_EQ(src.counts, 2);

  // Changes within the second after a count are seen once it has passed.
  src.issues = 0;
  // The second count was just taken, so this change has to wait: the old 3 issues still answer at
  // 0 ms and 999 ms, and the count is taken again at exactly 1000 ms.
  src.changes++;
  EXPECT_FALSE(ready(Context::Background()));
  src.clock.Advance(Duration::Milliseconds(999));
  EXPECT_FALSE(ready(Context::Background()));
  EXPECT_EQ(src.counts, 2);
  src.clock.Advance(Duration::Milliseconds(1));
  EXPECT_TRUE(ready(Context::Background()));
  EXPECT_EQ(src.counts, 3);
}

TEST(ReadinessTest, NodesOthersMayWriteAreCountedOnceASecondWithoutAChange) {
  CountingSources src;
  auto ready = CoordinatorReadiness(src.Make(true, /*recount_unchanged=*/true));
  EXPECT_TRUE(ready(Context::Background()));
  // changes is left alone on purpose, so only the age of the count can bring the new figure to
  // light.
  src.issues = 1;
  EXPECT_TRUE(ready(Context::Background())) << "the count of a moment ago";
  src.clock.Advance(Duration::Seconds(1));
  EXPECT_FALSE(ready(Context::Background()));
  EXPECT_EQ(src.counts, 2);
}

// With PostgreSQL whose changes the store hears: heartbeats do not make the
// nodes counted again, a change of a node's address made by hand does.
TEST(ReadinessTest, WithPostgreSQLHeardOnlyAnAddressChangeIsCountedAgain) {
  VELNOR_REQUIRE_PG();
  store::testing::TestDatabase db;
  ASSERT_TRUE(db.ok());
  store::testing::TempDir dir;
  core::MemorySink sink;
  FakeClock clock;
  store::HybridStoreConfig c;
  c.sqlite_path = dir.File("store.db");
  c.pg_url = db.url();
  c.clock = &clock;
  c.logger = std::make_shared<core::Logger>("coordinator", &sink);
  auto opened = store::NewHybridStore(std::move(c));
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<store::HybridStore> s = *opened;
  for (std::string name : {"alpha", "beta"}) {
    ASSERT_TRUE(store::EnrollWithKind(*s, name, "key-" + name, "linux", "server", "peer"));
  }
  // Waits up to 5 seconds (500 times 10 ms) for the store to hear row changes. Until then the
  // count may be taken again by age alone, which would spoil the totals below.
  for (int i = 0; i < 500 && !s->RowChangesHeard(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(s->RowChangesHeard());
  ReadinessSources src = StoreReadinessSources(s);
  std::atomic<int> counts{0};
  // The original function is copied into the capture before the member is replaced; calling
  // through src instead would make the wrapper call itself without end.
  src.count_issues = [count = src.count_issues, &counts] {
    counts++;
    return count();
  };
  auto ready = CoordinatorReadiness(src);
  ASSERT_TRUE(ready(Context::Background()));
  ASSERT_EQ(counts.load(), 1);
  auto nodes = store::ListNodes(*s);
  ASSERT_TRUE(nodes && nodes->size() == 2);
  for (int i = 0; i < 3; ++i) {
    // Two seconds pass before each probe, so the once-a-second limit cannot hide a count that a
    // heartbeat caused.
    clock.Advance(Duration::Seconds(2));
    types::HeartbeatReport r;
    r.node_id = (*nodes)[0].id;
    // The key is sent back as stored, so the report brings only an endpoint and nothing that bears
    // on the node's mesh address.
    r.e2e_public_key = (*nodes)[0].e2e_public_key;
    r.endpoints = {"203.0.113.5:51820"};
    ASSERT_TRUE(store::UpdateHeartbeat(*s, r));
    EXPECT_TRUE(ready(Context::Background()));
  }
  EXPECT_EQ(counts.load(), 1) << "heartbeats made the nodes counted again";
  // Another process's statement: a node gets an address outside the mesh.
  uint64_t heard = s->RowChangeCount();
  auto pool = db.Pool();
  ASSERT_TRUE(pool->Exec(Context::Background(), "UPDATE nodes SET mesh_ip = '10.1.2.3' WHERE id = $1",
                         {(*nodes)[1].id}));
  // Gives the notification up to a second to arrive. heard was read before the UPDATE, so even one
  // that comes at once is noticed.
  for (int i = 0; i < 100 && s->RowChangeCount() == heard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock.Advance(Duration::Seconds(2));
  EXPECT_FALSE(ready(Context::Background()));
  EXPECT_EQ(counts.load(), 2);
  ASSERT_TRUE(s->Close());
}

TEST(ReadinessTest, AskedAtOnceItAnswersFromWhatItKeepsOrWouldBlock) {
  CountingSources src;
  auto ready = CoordinatorReadiness(src.Make(true));
  Context at_once = core::http::AnswerAtOnce(Context::Background());
  auto would_block = [&] {
    Status st = ready(at_once);
    // Only ErrWouldBlock counts; a probe that fails for another reason makes the expectation fail.
    return !st && st.error().Is(core::http::ErrWouldBlock);
  };
  EXPECT_TRUE(would_block()) << "nothing kept yet";
  EXPECT_EQ(src.counts + src.pings, 0) << "nothing taken on the caller's thread";

  EXPECT_TRUE(ready(Context::Background()));
  EXPECT_TRUE(ready(at_once)) << "the kept count and ping";
  // At exactly one second the ping is too old, while the count is still good because changes has
  // not moved.
  src.clock.Advance(Duration::Seconds(1));
  EXPECT_TRUE(would_block()) << "the ping is a second old";
  EXPECT_TRUE(ready(Context::Background()));

  src.issues = 2;
  src.changes++;
  src.clock.Advance(Duration::Seconds(1));
  EXPECT_TRUE(would_block()) << "the nodes changed and the count is a second old";
  EXPECT_FALSE(ready(Context::Background()));
  // The kept failing count is enough for an answer, so the age of the last ping, now a second,
  // does not matter.
  Status st = ready(at_once);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node address integrity failed: 2 issue(s)");
  EXPECT_EQ(src.counts, 2);
  EXPECT_EQ(src.pings, 2) << "a failing count answers before the ping";
}

TEST(ReadinessTest, ConcurrentProbesShareOneCountAndOnePing) {
  CountingSources src;
  // Set before the threads start, so the first probe to count stays inside until released and the
  // others can pile up behind it.
  src.hold_count = src.hold_ping = true;
  auto ready = CoordinatorReadiness(src.Make(true));
  constexpr int kProbes = 16;
  std::atomic<int> ok{0};
  std::vector<std::thread> probes;
  for (int i = 0; i < kProbes; ++i) {
    probes.emplace_back([&] {
      if (ready(Context::Background())) ok++;
    });
  }
  // Waits until one probe is inside the count. Probes that arrive after the release find the kept
  // results, as the clock stands still, so the totals are 1 whatever the timing.
  src.count_entered.Wait();
  src.release_count.Fire();
  src.release_ping.Fire();
  for (auto& t : probes) t.join();
  EXPECT_EQ(ok, kProbes);
  EXPECT_EQ(src.counts, 1);
  EXPECT_EQ(src.pings, 1);

  src.clock.Advance(Duration::Seconds(1));
  EXPECT_TRUE(ready(Context::Background()));
  EXPECT_EQ(src.pings, 2) << "a ping answers for one second";
  EXPECT_EQ(src.counts, 1);
}

TEST(ReadinessTest, AbandonedPingIsNotSharedAndWaitersKeepTheirDeadline) {
  CountingSources src;
  auto ready = CoordinatorReadiness(src.Make(true));
  auto gone = WithCancel(Context::Background());
  // Cancelled before the probe, so the ping is made and fails with ErrCanceled. That result is not
  // kept: the next probe pings again though the clock has not moved, which makes two pings.
  gone.cancel();
  auto st = ready(gone.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_TRUE(ready(Context::Background())) << "the next probe pings again";
  EXPECT_EQ(src.pings, 2);

  // A probe waiting behind a count that never ends leaves at its deadline.
  src.hold_count = true;
  src.changes++;
  // Both the change and the full second are needed to force a new count, which the leader then
  // holds open.
  src.clock.Advance(Duration::Seconds(1));
  std::thread leader([&] { EXPECT_TRUE(ready(Context::Background())); });
  // Once the leader is inside the count, the probe below must be a waiter; started earlier, it
  // might lead and be held itself.
  src.count_entered.Wait();
  // This deadline runs out in real time, although the FakeClock of the sources stands still.
  auto soon = WithTimeout(Context::Background(), Duration::Milliseconds(10));
  st = ready(soon.ctx);
  soon.cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  // The leader leaves its count only after this, so it must come before the join.
  src.release_count.Fire();
  leader.join();
}

}  // namespace
}  // namespace velnor
