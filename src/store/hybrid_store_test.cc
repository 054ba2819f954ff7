/*
 * Exercises the store without PostgreSQL: entities live in memory under the store lock and reach
 * the SQLite side store as one snapshot document. A write changes the memory maps and calls
 * NotifyLocked, which raises the change counts and wakes the subscribers; the persistence loop or
 * Close then saves the snapshot, and a later open on the same directory restores it. Audit rows go
 * to the side store directly, so the restore tests at the end check rows and snapshot apart.
 * Threaded tests wait on save events or stop signals where they can, with a time limit.
 */
#include "store/hybrid_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "store/hybrid_store_test_util.h"
#include "store/row_mapping.h"
#include "store/snapshot.h"
#include "store/parts/config_part.h"
#include "store/parts/db_health_ops.h"

namespace velnor::store {
namespace {

using testing::LinesWith;
using testing::PutNode;
using testing::TempDir;
using testing::TestConfig;
using testing::TestNode;

TEST(HybridStoreTest, OpensTheSideStoreAndLogsItsSteps) {
  TempDir dir;
  core::MemorySink sink;
  auto store = NewHybridStore(TestConfig(dir, &sink));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->HasSQLite());
  EXPECT_FALSE((*store)->HasPostgreSQL());
  auto init = LinesWith(sink, "sqlite_initialized");
  ASSERT_EQ(init.size(), 1u);
  // The log is matched as raw JSON text: the order of the fields does not matter, but a renamed
  // key or a space after the colon fails the test.
  EXPECT_NE(init[0].find("\"journal\":\"WAL\""), std::string::npos);
  EXPECT_EQ(LinesWith(sink, "sqlite_schema_initialized").size(), 1u);
  auto ready = LinesWith(sink, "hybrid_store_initialized");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0].find("\"postgresql\":false"), std::string::npos);
  EXPECT_NE(ready[0].find("\"sqlite\":true"), std::string::npos);

  // The connection carries the settings.
  auto [ctx, cancel] = HybridStore::DBContext();
  // foreign_keys and busy_timeout belong to a connection, not to the database file, so they are
  // read through the store's own connection; a second connection would answer with its own values.
  auto fk = (*store)->sqlite()->QueryRow(ctx, "PRAGMA foreign_keys");
  auto jm = (*store)->sqlite()->QueryRow(ctx, "PRAGMA journal_mode");
  auto bt = (*store)->sqlite()->QueryRow(ctx, "PRAGMA busy_timeout");
  cancel();
  ASSERT_TRUE(fk && jm && bt);
  EXPECT_EQ(*fk->Int(0), 1);
  EXPECT_EQ(*jm->Text(0), "wal");
  // In milliseconds: a statement that meets another connection's lock keeps trying for up to five
  // seconds before it fails as busy.
  EXPECT_EQ(*bt->Int(0), 5000);
  ASSERT_TRUE((*store)->Close());
  EXPECT_EQ(LinesWith(sink, "hybrid_store_closed").size(), 1u);
}

TEST(HybridStoreTest, RefusesToStartWithoutUsableSideStore) {
  core::MemorySink sink;
  TempDir dir;
  auto config = TestConfig(dir, &sink);
  config.sqlite_path = "";
  auto none = NewHybridStore(config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "failed to initialize SQLite: no SQLite path configured: the store path must be set to start the "
            "coordinator");

  // SQLite creates a missing file but not a missing directory, so a parent that does not exist
  // makes the open fail.
  config.sqlite_path = "/nonexistent-velnor-dir/store.db";
  auto bad = NewHybridStore(config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to initialize SQLite: failed to set SQLite pragma journal_mode: unable to open database file");
}

// Follows subscriptions through their life: a burst leaves one wake-up, Unsubscribe and Close both
// close the signal, and calls that come after either have no effect.
TEST(HybridStoreTest, SubscribersCoalesceBurstsAndEndCleanly) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  auto a = store->Subscribe();
  auto b = store->Subscribe();
  EXPECT_EQ(store->SubscriberCount(), 2u);
  {
    store::StoreWriteLock lock(store->mu());
    for (int i = 0; i < 1000; i++) store->NotifyLocked();
  }
  // One pending wake-up each, however many writes.
  EXPECT_TRUE(a.signal->TryTake());
  // The signal is a flag, not a counter: the first TryTake cleared it, and nothing is left of the
  // other 999 notifications.
  EXPECT_FALSE(a.signal->TryTake());
  // A stream-style waiter sees it through a callback.
  bool ready = false;
  // The burst is still pending on b, so the callback runs during its registration; a waiter that
  // registers late does not miss a change.
  auto reg = b.signal->OnReady([&] { ready = true; });
  EXPECT_TRUE(ready);
  // The callback did not use up the wake-up, so the wait still finds the change.
  EXPECT_EQ(b.signal->Wait(Duration::Seconds(1)), ChangeSignal::Wake::kChanged);

  a.Unsubscribe();
  EXPECT_TRUE(a.signal->Closed());
  a.Unsubscribe();  // second call does nothing
  EXPECT_EQ(store->SubscriberCount(), 1u);

  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(b.signal->Closed());
  EXPECT_EQ(b.signal->Wait(Duration::Seconds(1)), ChangeSignal::Wake::kClosed);
  b.Unsubscribe();  // after Close: nothing
  // A subscription made after Close starts with a closed signal, so its owner ends at once instead
  // of waiting for changes that can no longer come.
  auto late = store->Subscribe();
  EXPECT_TRUE(late.signal->Closed());
  late.Unsubscribe();
  // Declared after the store and the subscriptions, so it is released before they are destroyed;
  // the other order would unlock a mutex that may be gone.
  store::StoreWriteLock lock(store->mu());
  store->NotifyLocked();  // dropped after Close
}

TEST(HybridStoreTest, SubscribersHearOnlyTheScopesTheyWatch) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  auto all = store->Subscribe();
  // A notification wakes a subscriber when its scope shares a bit with the subscriber's mask. This
  // mask lacks the event bit: kEventLog finds no common bit, while kAllChanges finds all the
  // others.
  auto no_events = store->Subscribe(HybridStore::kAllChanges & ~HybridStore::kEventLog);
  struct Case {
    const char* name;
    std::vector<uint32_t> scopes;  // notified in turn
    bool under_lock;
    bool all_woken, no_events_woken;
  } cases[] = {
      {"an event", {HybridStore::kEventLog}, false, true, false},
      {"an event under the lock", {HybridStore::kEventLog}, true, true, false},
      {"any other change", {HybridStore::kAllChanges}, false, true, true},
      {"an event, then a change, under the lock", {HybridStore::kEventLog, HybridStore::kAllChanges}, true, true,
       true},
  };
  for (const Case& c : cases) {
    uint64_t before = store->snapshot_book().changes.load();
    // The lock's scope ends before the signals are checked, since a wake-up for a change made
    // under the lock may be handed out at its release.
    if (c.under_lock) {
      store::StoreWriteLock lock(store->mu());
      for (uint32_t s : c.scopes) store->NotifyLocked(s);
    } else {
      for (uint32_t s : c.scopes) store->NotifyLocked(s);
    }
    // TryTake also clears the signal, so the next case starts with nothing pending.
    EXPECT_EQ(all.signal->TryTake(), c.all_woken) << c.name;
    EXPECT_EQ(no_events.signal->TryTake(), c.no_events_woken) << c.name;
    // Every change counts, whoever is woken.
    EXPECT_EQ(store->snapshot_book().changes.load(), before + c.scopes.size()) << c.name;
  }
  ASSERT_TRUE(store->Close());
}

// A heartbeat's node record moves the peer views' count, not the count of
// everything else (users, teams, configuration); a WAF block record the
// other way round.
TEST(HybridStoreTest, ChangeCountsByScope) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  // The three scopes taken out must not move this count. kWAFBlocks stays in, which is why its
  // case moves the others and not the peer views.
  const uint32_t others = HybridStore::kAllChanges &
                          ~(HybridStore::kEventLog | HybridStore::kTokenUse | HybridStore::kNodeRecord);
  struct Case {
    uint32_t notified;
    bool peer_views_moved, others_moved;
  } cases[] = {
      {HybridStore::kNodeRecord, true, false},
      {HybridStore::kEventLog, false, false},
      {HybridStore::kTokenUse, false, false},
      {HybridStore::kWAFBlocks, false, true},
      {HybridStore::kAllChanges, true, true},
  };
  for (const Case& c : cases) {
    // Both counts are read before the notification and compared for a difference, not an amount,
    // so one notification may raise a count by more than one.
    uint64_t views = store->ChangeCount(HybridStore::kPeerViewScopes), rest = store->ChangeCount(others);
    store->NotifyLocked(c.notified);
    EXPECT_EQ(store->ChangeCount(HybridStore::kPeerViewScopes) != views, c.peer_views_moved) << c.notified;
    EXPECT_EQ(store->ChangeCount(others) != rest, c.others_moved) << c.notified;
  }
  ASSERT_TRUE(store->Close());
}

// Runs fn on a thread of its own; a deadlock cannot be recovered from, so
// the binary ends when fn has not returned after a minute.
void RunOrAbort(const std::function<void()>& fn, const char* what) {
  auto done = std::make_shared<StopSignal>();
  std::thread t([fn, done] {
    fn();
    done->Fire();
  });
  // A std::thread has no join with a time limit, so the signal gives one; a plain join would hang
  // together with fn.
  if (!done->WaitFor(Duration::Seconds(60))) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    // Returning is no way out: the thread could not be joined, and destroying it unjoined ends the
    // process without the message.
    std::abort();
  }
  t.join();
}

TEST(HybridStoreTest, CallbacksRunOutsideTheStoreLocksAndMayEndSubscriptions) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));

  // A reader woken by a write reads the store from the callback and sees
  // the finished write.
  auto reader = store->Subscribe();
  // Written by the callback on the helper thread and read after RunOrAbort has joined it, so it
  // needs no lock or atomic.
  size_t seen = 0;
  Registration on_change = reader.signal->OnReady([&] {
    // If the writer woke the signal with its lock still held, this would wait for the callback's
    // own thread and never return; RunOrAbort turns that into an abort.
    store::StoreReadLock lock(store->mu());
    seen = store->MemoryLocked().nodes.size();
  });
  RunOrAbort([&] { PutNode(*store, TestNode("node-1", "100.64.0.1")); }, "callback reading the store");
  EXPECT_EQ(seen, 1u);

  // Subscriptions end when dropped; a moved one lives on.
  std::vector<Subscription> kept;
  {
    auto a = store->Subscribe();
    auto b = store->Subscribe();
    EXPECT_EQ(store->SubscriberCount(), 3u);
    kept.push_back(std::move(b));
  }
  // What remains is reader's and the one moved into kept: a ended its own when it left the scope,
  // and the emptied b must not end the one it gave away.
  EXPECT_EQ(store->SubscriberCount(), 2u);
  // A copy of the signal's pointer outlives the subscription, so the close can still be seen after
  // kept is cleared.
  auto dropped = kept.back().signal;
  kept.clear();
  EXPECT_TRUE(dropped->Closed());
  EXPECT_EQ(store->SubscriberCount(), 1u);

  // A stream that ends its subscription when it sees the close.
  auto stream = store->Subscribe();
  bool ended = false;
  Registration on_close = stream.signal->OnReady([&] {
    // Ordinary changes run the callback too, and they must not end the stream.
    if (!stream.signal->Closed()) return;
    // Runs in the middle of Close, so Close must not hold a lock that Unsubscribe takes when it
    // wakes the signals.
    stream.Unsubscribe();
    ended = true;
  });
  stream.signal->TryTake();
  // A failed ASSERT returns from the lambda alone; the test goes on to the checks below.
  RunOrAbort([&] { ASSERT_TRUE(store->Close()); }, "close with a callback that unsubscribes");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reader.signal->Closed());
}

// Work done in steps lets the threads that wait for the lock in before its
// next step, on either side; a plain lock() right after a release usually
// takes the lock back first.
TEST(HybridStoreTest, StepLocksLetWaitingThreadsInFirst) {
  struct Case {
    const char* name;
    bool waiter_writes, step_writes;
  };
  // Long enough that a slow scheduler does not decide the order.
  constexpr int64_t kYield = 10'000'000'000;
  for (const Case& c : {Case{"a writer before a write step", true, true},
                        Case{"a reader before a write step", false, true},
                        Case{"a writer before a read step", true, false}}) {
    StoreLock mu;
    // Set by the waiter while it holds the lock. If it is true once the step has the lock, the
    // waiter went first.
    std::atomic<bool> waiter_held{false};
    mu.lock();
    std::thread waiter([&] {
      if (c.waiter_writes) {
        mu.lock();
        waiter_held = true;
        mu.unlock();
      } else {
        mu.lock_shared();
        waiter_held = true;
        mu.unlock_shared();
      }
    });
    while (mu.Waiting() == 0) std::this_thread::yield();
    // Released only when the waiter is known to be queued; otherwise the step could take the lock
    // before the waiter had asked for it, and the order would show nothing.
    mu.unlock();
    if (c.step_writes) {
      mu.LockForStep(kYield);
      // Checked before the unlock, because a waiter that was passed over could take the lock right
      // after it and set the flag late.
      EXPECT_TRUE(waiter_held) << c.name;
      mu.unlock();
    } else {
      mu.LockSharedForStep(kYield);
      EXPECT_TRUE(waiter_held) << c.name;
      mu.unlock_shared();
    }
    waiter.join();
    // The count must come back to zero, or later steps would give way to a thread that no longer
    // waits.
    EXPECT_EQ(mu.Waiting(), 0) << c.name;
  }
}

// Four threads draw 2000 ids each from the sequence they share. Within a thread the ids must rise;
// across threads they must differ, so the set ends with 8000 entries.
TEST(HybridStoreTest, MemoryIdsStrictlyIncreaseAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string id = HybridStore::NextMemoryID("node");
        ASSERT_EQ(id.rfind("node-", 0), 0u);
        // Drops the five characters of "node-". Each thread appends to its own vector, and the
        // outer one was sized before the threads started, so no lock is needed.
        got[t].push_back(std::stoll(id.substr(5)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& ids : got) {
    for (size_t i = 1; i < ids.size(); i++) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(HybridStoreTest, CircuitBreakerOpensAtFiveAndResetsAfterThirtySeconds) {
  FakeClock clock;
  CircuitBreaker cb(&clock);
  // One short of the limit: four failures leave the breaker closed, and the fifth opens it.
  for (int i = 0; i < 4; i++) cb.RecordFailure();
  EXPECT_FALSE(cb.IsOpen());
  cb.RecordFailure();
  EXPECT_TRUE(cb.IsOpen());
  clock.Advance(Duration::Seconds(29));
  EXPECT_TRUE(cb.IsOpen());
  // 29 + 1 = 30 seconds since the last failure: the limit itself already closes the breaker, and
  // its failure count starts again from zero.
  clock.Advance(Duration::Seconds(1));
  EXPECT_FALSE(cb.IsOpen());
  EXPECT_EQ(cb.failures(), 0);
  // The clock stands still from here on, so it is Reset and not elapsed time that closes the
  // breaker.
  for (int i = 0; i < 5; i++) cb.RecordFailure();
  cb.Reset();
  EXPECT_FALSE(cb.IsOpen());

  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink, &clock));
  // A closed breaker lets calls through, even in a store that has no PostgreSQL.
  EXPECT_TRUE(store->CheckPGCircuit());
  for (int i = 0; i < 5; i++) store->pg_circuit().RecordFailure();
  auto st = store->CheckPGCircuit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "postgresql circuit breaker is open");
}

TEST(HybridStoreTest, ReopenKeepsStateAndCloseSavesPendingChange) {
  TempDir dir;
  core::MemorySink sink;
  {
    auto store = *NewHybridStore(TestConfig(dir, &sink));
    PutNode(*store, TestNode("node-1", "100.64.0.1"));
    PutNode(*store, TestNode("node-2", "100.64.0.2"));
    {
      store::StoreWriteLock lock(store->mu());
      types::SetupKey k;
      k.id = "setupkey-1";
      k.secret = "plain-secret";
      k.secret_hash = "$2a$10$hash";
      // A direct write to the maps is not noticed by itself; NotifyLocked, under the same lock, is
      // what marks it as a change to save.
      store->MemoryLocked().setup_keys[k.id] = k;
      store->NotifyLocked();
    }
    // No persistence loop ran: Close saves the pending change.
    ASSERT_TRUE(store->Close());
    // Two nodes and a key are three changes, yet a single save, since a snapshot holds the whole
    // state.
    EXPECT_EQ(store->snapshot_saves(), 1);
  }
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  // Held for as long as mem is used, because mem refers into the store's own containers.
  store::StoreReadLock lock(store->mu());
  const auto& mem = store->MemoryLocked();
  ASSERT_EQ(mem.nodes.size(), 2u);
  EXPECT_EQ(mem.nodes.at("node-2")->mesh_ip, "100.64.0.2");
  // The IPv6 address is derived from the IPv4 address on restore.
  EXPECT_EQ(mem.nodes.at("node-2")->mesh_ipv6, "fd76:656c:6e6f::2");
  ASSERT_EQ(mem.setup_keys.size(), 1u);
  EXPECT_EQ(mem.setup_keys.at("setupkey-1").secret_hash, "$2a$10$hash");
  EXPECT_EQ(mem.setup_keys.at("setupkey-1").secret, "");  // the plain secret is never stored
}

TEST(HybridStoreTest, PersistenceLoopCoalescesWritesAndSavesOnShutdown) {
  TempDir dir;
  core::MemorySink sink;
  auto config = TestConfig(dir, &sink);
  config.persistence.save_interval = Duration::Hours(1);  // no tick during the test
  auto store = *NewHybridStore(config);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = store->StartPersistenceAsync(ctx);
  // Sequences run from 1 for node-0 to 1000 for node-999, so no two nodes share an address.
  for (int i = 0; i < 1000; i++) PutNode(*store, TestNode("node-" + std::to_string(i), IPFromSequence(i + 1)));
  // The loop makes its last save when its context ends, so the counter is read only after done has
  // fired.
  cancel();
  ASSERT_TRUE(done->WaitFor(Duration::Seconds(10)));
  // A thousand writes, one pending save, written once at shutdown.
  EXPECT_EQ(store->snapshot_saves(), 1);
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(store->snapshot_saves(), 1);  // nothing left to save
  auto reopened = *NewHybridStore(TestConfig(dir, &sink));
  store::StoreReadLock lock(reopened->mu());
  EXPECT_EQ(reopened->MemoryLocked().nodes.size(), 1000u);
}

TEST(HybridStoreTest, ChangesDuringAPendingSaveAndAfterItAreSavedAtTheNextTicks) {
  TempDir dir;
  core::MemorySink sink;
  auto config = TestConfig(dir, &sink);
  config.persistence.save_interval = Duration::Milliseconds(20);
  auto store = *NewHybridStore(config);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = store->StartPersistenceAsync(ctx);
  // Taken before the first write, so that no save can pass unnoticed.
  auto events = store->save_events();
  // Waits, save by save, until the stored snapshot holds n nodes.
  auto stored = [&](size_t n) {
    for (;;) {
      std::string data;
      {
        // The lock covers the query alone. A save takes the store lock too, so waiting for one
        // with the lock held would block it.
        store::StoreWriteLock lock(store->mu());
        auto row = store->sqlite()->QueryRow(Context::Background(), "SELECT data FROM snapshots WHERE id = 1");
        if (row) data = row->NullableText(0).value_or("");
      }
      auto snap = DecodeStoredSnapshot(*store, data);
      // The number must match exactly: with n = 2, a save that caught node-1 alone is passed over
      // and the next one awaited. Text that does not decode, as before the first save, is passed
      // over too.
      if (snap && snap->nodes.size() == n) return true;
      if (events->Wait(Duration::Seconds(10)) == ChangeSignal::Wake::kTimeout) return false;
    }
  };
  PutNode(*store, TestNode("node-1", "100.64.0.1"));
  PutNode(*store, TestNode("node-2", "100.64.0.2"));  // while the first waits for the tick
  ASSERT_TRUE(stored(2));
  PutNode(*store, TestNode("node-3", "100.64.0.3"));
  EXPECT_TRUE(stored(3)) << "a change after a save is saved at a later tick";
  cancel();
  ASSERT_TRUE(done->WaitFor(Duration::Seconds(10)));
}

// A failed save is reported (SaveHealth, the side store's health) until a
// save succeeds, with the save's error only in the log.
TEST(HybridStoreTest, FailedSaveIsLoggedAndRetriedWithoutNewChange) {
  TempDir dir;
  core::MemorySink sink;
  auto config = TestConfig(dir, &sink);
  config.persistence.save_interval = Duration::Milliseconds(5);
  auto store = *NewHybridStore(config);
  auto exec = [&](std::string_view sql) {
    store::StoreWriteLock lock(store->mu());
    ASSERT_TRUE(store->sqlite()->ExecScript(Context::Background(), sql));
  };
  // With the table renamed, saves fail with a real SQLite error while the database still answers.
  // It is done before the loop starts, so that the first attempt already fails.
  exec("ALTER TABLE snapshots RENAME TO snapshots_away");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = store->StartPersistenceAsync(ctx);
  auto events = store->save_events();
  PutNode(*store, TestNode("node-1", "100.64.0.1"));
  // Two failed attempts for one change: the loop retries by itself.
  while (store->snapshot_save_failures() < 2) ASSERT_NE(events->Wait(Duration::Seconds(10)), ChangeSignal::Wake::kTimeout);
  auto failed = LinesWith(sink, "snapshot_save_failed");
  ASSERT_EQ(failed.size(), 1u);  // logged once, not at every retry
  EXPECT_NE(failed[0].find("no such table: snapshots"), std::string::npos) << failed[0];
  Status health = store->SaveHealth();
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().Is(ErrStoreNotSaving));
  EXPECT_EQ(health.error().message(), "store cannot save writes: the last snapshot save failed");
  EXPECT_EQ(CheckSQLiteHealth(*store), "error") << "the side store answers but keeps nothing";
  exec("ALTER TABLE snapshots_away RENAME TO snapshots");
  while (store->snapshot_saves() < 1) ASSERT_NE(events->Wait(Duration::Seconds(10)), ChangeSignal::Wake::kTimeout);
  EXPECT_TRUE(store->SaveHealth());
  EXPECT_EQ(CheckSQLiteHealth(*store), "ok");
  cancel();
  ASSERT_TRUE(done->WaitFor(Duration::Seconds(10)));
  // Counted after the loop has ended, when it can add no more lines; the recovery is logged once,
  // like the failure.
  EXPECT_EQ(LinesWith(sink, "snapshot_save_recovered").size(), 1u);
  ASSERT_TRUE(store->Close());
  auto reopened = *NewHybridStore(TestConfig(dir, &sink));
  store::StoreReadLock lock(reopened->mu());
  EXPECT_EQ(reopened->MemoryLocked().nodes.count("node-1"), 1u);
}

TEST(HybridStoreTest, CloseEndsARunningLoopAndLaterCallsAnswerClosed) {
  TempDir dir;
  core::MemorySink sink;
  auto store = *NewHybridStore(TestConfig(dir, &sink));
  // This context is never cancelled, so it must be Close that ends the loop.
  auto done = store->StartPersistenceAsync(Context::Background());
  ASSERT_TRUE(store->Close());
  ASSERT_TRUE(done->WaitFor(Duration::Seconds(10)));
  EXPECT_TRUE(store->Close());  // idempotent
  // A save after Close must answer with an error of its own kind that callers can test for,
  // instead of using the closed connection.
  auto st = SaveSnapshot(*store);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSQLiteClosed));
}

}  // namespace
}  // namespace velnor::store

namespace velnor::store {
namespace {

Status AddAuditLogForTest(HybridStore& store, std::string_view action) {
  return AddAuditLog(store, action, "admin", "", "", "", "");
}

// A store whose side store holds the audit row "before", backed up to copy.
std::shared_ptr<HybridStore> StoreWithBackup(testing::TempDir& dir, core::MemorySink& sink, std::string& copy) {
  auto store = *NewHybridStore(testing::TestConfig(dir, &sink));
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(AddAuditLogForTest(*store, "before"));
  copy = dir.File("copy.db");
  EXPECT_TRUE(store->backups().BackupSQLite(copy)) << "backup";
  return store;
}

// The audit rows' actions in id order, and the connection's foreign_keys
// setting (1 once the settings are applied again).
std::pair<std::vector<std::string>, int64_t> AuditActionsAndForeignKeys(HybridStore& store) {
  store::StoreReadLock lock(store.mu());
  std::vector<std::string> actions;
  auto rows = store.sqlite()->Query(Context::Background(), "SELECT action FROM audit_logs ORDER BY id");
  EXPECT_TRUE(rows);
  if (rows) {
    for (const auto& r : *rows) actions.push_back(*r.Text(0));
  }
  auto fk = store.sqlite()->QueryRow(Context::Background(), "PRAGMA foreign_keys");
  EXPECT_TRUE(fk);
  // -1 stands for a failed read and equals neither setting, so a comparison with 1 fails clearly.
  return {actions, fk ? *fk->Int(0) : -1};
}

// A restore replaces the side store's rows and does not merge them: "after", written once the copy
// was made, must be gone.
TEST(HybridStoreTest, SideStoreBackupAndInPlaceRestore) {
  testing::TempDir dir;
  core::MemorySink sink;
  std::string copy;
  auto store = StoreWithBackup(dir, sink, copy);
  ASSERT_TRUE(AddAuditLogForTest(*store, "after"));
  auto st = store->backups().RestoreSQLite(copy);
  ASSERT_TRUE(st) << st.error().message();
  auto [actions, fk] = AuditActionsAndForeignKeys(*store);
  EXPECT_EQ(actions, std::vector<std::string>{"before"});
  // The new connection carries the settings again.
  EXPECT_EQ(fk, 1);
}

// Audit commits take no store lock, so a restore holds them off: a row
// added meanwhile waits, and lands in the restored file once it is in
// place, on a connection with its settings.
TEST(HybridStoreTest, InPlaceRestoreWhileAuditRowsAreWritten) {
  testing::TempDir dir;
  core::MemorySink sink;
  std::string copy;
  auto store = StoreWithBackup(dir, sink, copy);
  {
    // Held: the row waits for the hold's end.
    std::atomic<bool> returned{false};
    // Declared outside the hold's scope so that it is joined after the release. Joined inside, the
    // test would wait for the row and the row for the hold.
    std::thread held;
    {
      AuditCommitsHeld hold(*store);
      held = std::thread([&] {
        EXPECT_TRUE(AddAuditLogForTest(*store, "held"));
        returned = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(returned.load());
    }
    held.join();
    EXPECT_TRUE(returned.load());
  }

  std::atomic<bool> restored{false}, stop{false};
  std::atomic<int> failed{0};
  std::vector<std::vector<std::string>> after(4);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        // Read before the row is added: it counts as late only if the restore had already
        // returned. A row begun earlier may land in the replaced file or in the restored one, so
        // its fate is not checked.
        const bool late = restored.load();
        std::string action = "w" + std::to_string(t) + "-" + std::to_string(i);
        // Writers that meet the restore must be delayed, not refused, so a single failed add fails
        // the test.
        if (!AddAuditLogForTest(*store, action)) failed++;
        else if (late) after[t].push_back(action);
      }
    });
  }
  // Gives the writers time to be busy when the restore begins; the second sleep lets them add rows
  // to the restored file.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto st = store->backups().RestoreSQLite(copy);
  restored = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop = true;
  for (auto& w : writers) w.join();
  // Checked only after the joins: an ASSERT that returned earlier would destroy running threads
  // and end the process.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(failed.load(), 0);

  auto [actions, fk] = AuditActionsAndForeignKeys(*store);
  std::set<std::string> stored(actions.begin(), actions.end());
  EXPECT_TRUE(stored.contains("before"));
  EXPECT_FALSE(stored.contains("held")) << "committed after the backup, before the restore";
  for (const auto& rows_of : after) {
    for (const auto& a : rows_of) EXPECT_TRUE(stored.contains(a)) << a;
  }
  EXPECT_EQ(fk, 1);
}

TEST(HybridStoreTest, InPlaceRestoreServesTheRestoredStateAcrossARestart) {
  testing::TempDir dir;
  core::MemorySink sink;
  // Copies the ids out, so the lock is free again before the caller compares or calls the store.
  // They come in the container's own order, which the comparisons rely on.
  auto node_ids = [](HybridStore& s) {
    store::StoreReadLock lock(s.mu());
    std::vector<std::string> ids;
    for (const auto& [id, n] : s.MemoryLocked().nodes) ids.push_back(id);
    return ids;
  };
  std::string copy = dir.File("copy.db");
  std::string unusable = dir.File("unusable.db");
  {
    auto store = *NewHybridStore(testing::TestConfig(dir, &sink));
    testing::PutNode(*store, testing::TestNode("node-1", "100.64.0.1"));
    // Puts node-1 into the side store's snapshot, so that both backups hold it.
    ASSERT_TRUE(SaveSnapshot(*store));
    ASSERT_TRUE(store->backups().BackupSQLite(copy));
    ASSERT_TRUE(store->backups().BackupSQLite(unusable));
    {
      // Changes the copy through a connection of its own, closed before the restore reads the
      // file. The document is still valid JSON, but validation refuses it.
      SQLiteDB file(unusable);
      ASSERT_TRUE(file.Exec(Context::Background(), "UPDATE snapshots SET data = '{\"version\":2}'"));
      ASSERT_TRUE(file.Close());
    }
    // A change the loop has not saved yet.
    testing::PutNode(*store, testing::TestNode("node-2", "100.64.0.2"));

    auto refused = store->backups().RestoreSQLite(unusable);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("backup holds an unusable snapshot: snapshot validation failed"),
              std::string::npos)
        << refused.error().message();
    // A refused restore leaves the memory as it was, with node-2, which no snapshot holds yet.
    EXPECT_EQ(node_ids(*store), (std::vector<std::string>{"node-1", "node-2"}));

    // Subscribed after node-2 was added, so the wake-up found below comes from the restore.
    auto sub = store->Subscribe();
    auto st = store->backups().RestoreSQLite(copy);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(node_ids(*store), std::vector<std::string>{"node-1"});
    EXPECT_TRUE(sub.signal->TryTake()) << "subscribers learn of the restored state";
    // The change pending from before the restore must have been dropped with it; if Close still
    // saved the old state, node-2 would come back at the next open.
    ASSERT_TRUE(store->Close());  // nothing changed since the restore
  }
  auto store = *NewHybridStore(testing::TestConfig(dir, &sink));
  EXPECT_EQ(node_ids(*store), std::vector<std::string>{"node-1"});
}

}  // namespace
}  // namespace velnor::store
