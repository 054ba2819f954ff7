#include "store/parts/waf_audit_ops.h"

#include <gtest/gtest.h>

#include "store/parts/store_mode_test_util.h"

namespace velnor::store::testing {
namespace {

class WAFAuditStoreTest : public StoreModeTest {
 protected:
  WAFAuditEvent Event(std::string action, Time at, std::string rule = "") {
    WAFAuditEvent e;
    e.action = std::move(action);
    e.event_at = at;
    if (!rule.empty()) e.rule_id = rule;
    return e;
  }
  Time Now() { return clock_.Now().UTC(); }
  static WAFAuditEventFilter Filter(int64_t since_seconds, int64_t limit) {
    WAFAuditEventFilter f;
    f.since_seconds = since_seconds;
    f.limit = limit;
    return f;
  }
};

// The memory ring: bounded, newest arrival first, ids of its own, gone at
// a restart.
TEST_P(WAFAuditStoreTest, MemoryRing) {
  if (pg()) GTEST_SKIP() << "memory mode only";
  for (int i = 0; i < 1001; i++) {
    ASSERT_TRUE(InsertWAFAuditEvent(store(), Event(fmt::format("a{}", i), Now().Add(-Duration::Seconds(i % 7)))));
  }
  // An event stamped in the past but arriving last is listed first.
  ASSERT_TRUE(InsertWAFAuditEvent(store(), Event("late", Now().Add(-Duration::Hours(3)))));
  auto all = Must(ListWAFAuditEvents(store(), Filter(0, 5000)));
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().action, "late");
  EXPECT_EQ(all.back().action, "a2");  // a0 and a1 went
  EXPECT_EQ(all.front().id.rfind("mem-", 0), 0u);
  auto stats = Must(GetWAFAuditEventStats(store(), 0));
  EXPECT_EQ(stats.window_seconds, 3600);
  EXPECT_EQ(stats.by_action.size(), 999u);  // every action of the window, no cap
  Reopen();
  EXPECT_TRUE(Must(ListWAFAuditEvents(store(), {})).empty());
}

TEST_P(WAFAuditStoreTest, SweepsKeepTheRetention) {
  for (int days : {1, 29, 31, 45}) {
    ASSERT_TRUE(InsertWAFAuditEvent(store(), Event(fmt::format("d{}", days), Now().AddDate(0, 0, -days))));
  }
  // Retention 0 or less is 30 days, in both sweeps.
  int64_t gone = pg() ? Must(CleanupWAFAuditEventsPG(store(), Now(), 0))
                      : CleanupWAFAuditEventsSQLite(store(), Now(), -1);
  EXPECT_EQ(gone, 2);
  auto left = Must(ListWAFAuditEvents(store(), Filter(365 * 86400, 0)));
  ASSERT_EQ(left.size(), 2u);
  // The table sweep does nothing without PostgreSQL.
  if (!pg()) {
    EXPECT_EQ(Must(CleanupWAFAuditEventsPG(store(), Now().AddDate(1, 0, 0), 1)), 0);
  }
}

TEST_P(WAFAuditStoreTest, TopRulesOrderAndCaps) {
  for (int r = 0; r < 60; r++) {
    for (int n = 0; n <= r % 3; n++) {
      ASSERT_TRUE(InsertWAFAuditEvent(store(), Event("waf_block", Now(), fmt::format("rule-{:02}", r))));
    }
  }
  ASSERT_TRUE(InsertWAFAuditEvent(store(), Event("waf_block", Now())));  // no rule: not counted
  auto top = Must(TopWAFAuditEventRules(store(), 0, "", 500));
  ASSERT_EQ(top.size(), 50u);
  EXPECT_EQ(top[0].rule_id, "rule-02");  // count 3, then by rule id
  EXPECT_EQ(top[0].count, 3);
  EXPECT_EQ(top[1].rule_id, "rule-05");
  EXPECT_EQ(Must(TopWAFAuditEventRules(store(), 0, "", 0)).size(), 10u);
  EXPECT_TRUE(Must(TopWAFAuditEventRules(store(), 0, "waf_log", 10)).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, WAFAuditStoreTest, ::testing::Values(Mode::kMemory, Mode::kPostgres),
                         testing::ModeName);

}  // namespace
}  // namespace velnor::store::testing
