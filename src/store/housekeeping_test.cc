/*
 * Checks the retention sweep against real stores in temporary directories and the background tasks
 * against a fake cleaner. The sweep tests put rows or memory entries around the cutoff, run one
 * pass under a fake clock, then look at what is left and what was logged. The task tests use real
 * threads and real time: a period of one hour shows what runs at once, and one of a millisecond
 * shows the repeated ticks.
 */
#include "store/housekeeping.h"

#include <gtest/gtest.h>

#include <thread>

#include "store/hybrid_store_test_util.h"
#include "store/parts/config_part.h"

namespace velnor::store {
namespace {

using testing::LinesWith;
using testing::TempDir;
using testing::TestConfig;

// Takes the read lock itself, so the caller must not hold the store lock. A failed query marks the
// test as failed and returns -1, which no count can equal.
int64_t Count(HybridStore& store, std::string_view sql) {
  store::StoreReadLock lock(store.mu());
  auto row = store.sqlite()->QueryRow(Context::Background(), sql);
  EXPECT_TRUE(row);
  return row ? *row->Int(0) : -1;
}

// Takes the write lock itself. The ASSERT leaves only this helper, so after a failed statement the
// calling test goes on, though marked as failed.
void Exec(HybridStore& store, std::string_view sql, const SqlArgs& args = {}) {
  store::StoreWriteLock lock(store.mu());
  auto r = store.sqlite()->Exec(Context::Background(), sql, args);
  ASSERT_TRUE(r) << r.error().message();
}

// Leaves the ban fields at their defaults; a test that wants a ban sets them on the result.
WAFBlock Block(std::string id, Time at) {
  WAFBlock b;
  b.id = std::move(id);
  b.client_ip = "198.51.100.4";
  b.blocked_at = at;
  return b;
}

TEST(RetentionSweepTest, CutoffsFollowTheStoredRetention) {
  struct Case {
    std::string stored;  // telemetry_settings value; empty: row deleted
    int64_t days;
  };
  // A value of 10 is used as it stands, 0 falls back to 30, and 400 is cut to 365. Unreadable text
  // and a missing row both give 30.
  const Case cases[] = {{R"({"retention_days":10})", 10}, {R"({"retention_days":0})", 30},
                        {R"({"retention_days":400})", 365}, {"garbage", 30}, {"", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case gets its own directory, sink, clock and store, so the rows and log lines counted
    // below come from one sweep only.
    TempDir dir;
    core::MemorySink sink;
    FakeClock clock(Time::Date(2026, 6, 1, 12, 0, 0));
    auto store = *NewHybridStore(TestConfig(dir, &sink, &clock));
    // An empty string stands for no row at all, so the row is deleted rather than set to an empty
    // value.
    if (c.stored.empty()) Exec(*store, "DELETE FROM config WHERE key = 'telemetry_settings'");
    else ASSERT_TRUE(SetSQLiteConfig(*store, "telemetry_settings", c.stored));
    // Worked out here from the expected days, apart from the sweep: with 10 days it lies 240 hours
    // before the clock's time.
    Time cutoff = clock.Now().Add(-Duration::Hours(24 * c.days));
    auto text = [](Time t) { return SQLiteTimeText(t); };
    // One row just before the cutoff, one exactly at it, one after.
    for (auto t : {cutoff.Add(-Duration::Seconds(1)), cutoff, cutoff.Add(Duration::Hours(1))}) {
      Exec(*store, "INSERT INTO audit_logs (timestamp, action, actor) VALUES ($1, 'a', 'b')", {text(t)});
      Exec(*store,
           "INSERT INTO mesh_incidents (id, entity_key, severity, first_seen, last_seen, updated_at) "
           "VALUES ($1, 'peer:x', 'low', $2, $2, $2)",
           {"inc-" + text(t), text(t)});
    }
    RunRetentionSweep(*store);
    // Of three rows only the one a second before the cutoff goes.
    EXPECT_EQ(Count(*store, "SELECT count(*) FROM audit_logs"), 2);
    EXPECT_EQ(Count(*store, "SELECT count(*) FROM mesh_incidents"), 2);
    // The row exactly at the cutoff must stay, so the delete has to compare with "less than" and
    // not "less than or equal".
    EXPECT_EQ(Count(*store, fmt::format("SELECT count(*) FROM audit_logs WHERE timestamp = '{}'", text(cutoff))), 1);
    auto done = LinesWith(sink, "audit_logs_cleanup_complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find(fmt::format("\"retention_days\":{}", c.days)), std::string::npos) << done[0];
    EXPECT_NE(done[0].find("\"cutoff\":\"" + text(cutoff) + "\""), std::string::npos) << done[0];
    EXPECT_EQ(LinesWith(sink, "background_maintenance_started").size(), 1u);
    EXPECT_EQ(LinesWith(sink, "mesh_incidents_cleanup_complete").size(), 1u);
  }
}

// The memory blocks are bounded by their cap, not by age; the memory audit
// events go by age.
TEST(RetentionSweepTest, MemoryWAFBlocksStayAuditEventsGo) {
  TempDir dir;
  core::MemorySink sink;
  FakeClock clock(Time::Date(2026, 6, 1));
  auto store = *NewHybridStore(TestConfig(dir, &sink, &clock));
  Time now = clock.Now();
  // One day beyond the default, so age alone would be enough to remove these entries.
  Time old = now.Add(-Duration::Hours(24 * 31));  // past the default 30 days
  {
    // The braces end this lock before the sweep, which takes the store lock for each step and
    // would otherwise block on it.
    store::StoreWriteLock lock(store->mu());
    std::vector<WAFBlock> blocks;
    blocks.push_back(Block("old", old));
    WAFBlock ban = Block("old-ban", old);
    ban.escalate_to_firewall = true;
    blocks.push_back(ban);
    WAFBlock open_ended = Block("old-ban-until-later", old);
    open_ended.escalate_to_firewall = true;
    // This ban is still running and ends an hour after now.
    open_ended.ban_expires_at = now.Add(Duration::Hours(1));
    blocks.push_back(open_ended);
    WAFBlock expired = Block("old-ban-expired", old);
    expired.escalate_to_firewall = true;
    // This ban ran out an hour ago, though nobody lifted it.
    expired.ban_expires_at = now.Add(-Duration::Hours(1));
    blocks.push_back(expired);
    WAFBlock lifted = Block("old-ban-lifted", old);
    lifted.escalate_to_firewall = true;
    // This ban has no end time but was lifted two hours ago.
    lifted.unbanned_at = now.Add(-Duration::Hours(2));
    blocks.push_back(lifted);
    blocks.push_back(Block("recent", now.Add(-Duration::Hours(1))));
    // The store's list holds shared pointers to const blocks, so each block is copied into an
    // object of its own.
    for (WAFBlock& b : blocks) store->MemoryLocked().waf_blocks.push_back(std::make_shared<const WAFBlock>(b));
    WAFAuditEvent e1, e2;
    e1.id = "old";
    e1.event_at = old;
    e2.id = "new";
    e2.event_at = now;
    store->MemoryLocked().waf_audit_events = {e1, e2};
  }
  auto sub = store->Subscribe();
  RunRetentionSweep(*store);
  std::vector<std::string> kept;
  {
    // The names are copied out under the read lock and compared after it is released.
    store::StoreReadLock lock(store->mu());
    for (const auto& b : store->MemoryLocked().waf_blocks) kept.push_back(b->id);
    ASSERT_EQ(store->MemoryLocked().waf_audit_events.size(), 1u);
    EXPECT_EQ(store->MemoryLocked().waf_audit_events[0].id, "new");
  }
  // All six are kept and in their first order, whatever their age or ban state.
  EXPECT_EQ(kept, (std::vector<std::string>{"old", "old-ban", "old-ban-until-later", "old-ban-expired",
                                             "old-ban-lifted", "recent"}));
  EXPECT_TRUE(LinesWith(sink, "waf_blocks_cleanup_complete").empty());
}

// Returns preset counts and notes how it was called. The counter is atomic because the schedule
// test reads it while the task's thread adds to it; the plain fields are set before a run and read
// after it.
class FakeCleaner : public InstallStateCleaner {
 public:
  Result<int64_t> CleanupExpiredAuthKeys() override {
    calls++;
    if (fail_auth) return Fail("delete expired auth_keys: boom");
    return auth;
  }
  Result<int64_t> CleanupOldInstalls() override {
    calls++;
    return old_installs;
  }
  Result<int64_t> CleanupOrphanInstalls() override {
    calls++;
    return orphans;
  }
  int64_t PruneDNSTombstones(int days) override {
    calls++;
    last_days = days;
    return tombstones;
  }
  std::atomic<int> calls{0};
  bool fail_auth = false;
  int64_t auth = 0, old_installs = 0, orphans = 0, tombstones = 0;
  int last_days = 0;
};

TEST(InstallStateCleanupTest, EveryStepRunsAndOnlyWorkIsLogged) {
  core::MemorySink sink;
  core::Logger logger("coordinator", &sink);
  // All counts are 0, so the four steps run and no line is logged.
  FakeCleaner quiet;
  RunInstallStateCleanup(quiet, logger);
  EXPECT_EQ(quiet.calls, 4);
  EXPECT_TRUE(sink.Lines().empty());

  FakeCleaner busy;
  // The first step fails, and the call count of 4 shows that the other three still run.
  busy.fail_auth = true;
  busy.old_installs = 2;
  busy.tombstones = 3;
  RunInstallStateCleanup(busy, logger);
  EXPECT_EQ(busy.calls, 4);
  EXPECT_EQ(busy.last_days, 7);
  auto failed = LinesWith(sink, "auth_keys_cleanup_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(failed[0].find("delete expired auth_keys: boom"), std::string::npos);
  EXPECT_EQ(LinesWith(sink, "pending_installs_old_cleanup_succeeded").size(), 1u);
  // Orphans stayed at 0, and a step that deleted nothing writes no success line.
  EXPECT_TRUE(LinesWith(sink, "pending_installs_orphan_cleanup_succeeded").empty());
  auto pruned = LinesWith(sink, "dns_tombstones_pruned");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_NE(pruned[0].find("\"deleted\":3"), std::string::npos);
}

TEST(InstallStateCleanupTest, TasksRunOnTheirScheduleAndEndWithTheContext) {
  core::MemorySink sink;
  core::Logger logger("coordinator", &sink);
  FakeCleaner cleaner;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A period far longer than the test: only the pass at once runs.
  std::thread cleanup([&] { RunInstallStateCleanupTask(ctx, cleaner, logger, Duration::Hours(1)); });
  std::atomic<int> audits{0};
  // Its first audit is due only after the full hour, so in this half the callback should not run
  // at all.
  std::thread audit([&] {
    RunNodeTokenAuditTask(
        ctx,
        [&](const Context&, Duration window) {
          EXPECT_EQ(window, Duration::Hours(24));
          audits++;
          return NodeTokenAuditResult{2, std::nullopt};
        },
        logger, Duration::Hours(1));
  });
  while (cleaner.calls < 4) std::this_thread::yield();
  // The fourth call means the first pass has made its last cleaner call. Cancelling ends the
  // hour-long waits, and without it the joins below would block for that hour.
  cancel();
  cleanup.join();
  audit.join();
  EXPECT_EQ(cleaner.calls, 4);
  EXPECT_EQ(audits, 0);  // the first periodic audit is one period away

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // The thread gets its own copy of the context, while cancel2 is used by reference from inside
  // the callback.
  std::thread fast([&, c = ctx2] {
    RunNodeTokenAuditTask(
        c,
        [&](const Context&, Duration) {
          // The count is still 0 from the first half, so this ends the context during the second
          // audit. That audit's result is still logged, and the next wait then returns false,
          // which makes two audits exactly.
          if (++audits == 2) cancel2();
          // The first audit reports 3 stale tokens and the second an error, so each of the two log
          // lines is produced once.
          return NodeTokenAuditResult{audits == 1 ? 3 : 0, audits == 2 ? std::optional<Error>(Error("query failed"))
                                                                       : std::nullopt};
        },
        logger, Duration::Milliseconds(1));
  });
  // Joining first makes sure that the task has written its last line before the sink is read.
  fast.join();
  auto stale = LinesWith(sink, "stale_node_token_audit");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_NE(stale[0].find("\"stale_count\":3"), std::string::npos);
  EXPECT_NE(stale[0].find("\"warning_hours\":24"), std::string::npos);
  EXPECT_EQ(stale[0].find("remediation"), std::string::npos);
  EXPECT_EQ(LinesWith(sink, "stale_node_token_audit_failed").size(), 1u);
}

}  // namespace
}  // namespace velnor::store
