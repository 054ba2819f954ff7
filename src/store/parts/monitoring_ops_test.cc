/*
 * Checks events, acknowledgements, telemetry settings and the retention sweep against a real
 * store, once for each mode listed at the end. Most steps go through the store's public functions;
 * raw SQL plants rows those functions would not write and triggers that refuse writes. Expected
 * ids are literal row numbers, so the tests depend on audit_logs starting empty and on the order
 * of their inserts. Times come from an injected clock that the tests advance by hand, except the
 * stored event times, which the database sets itself.
 */
#include "store/parts/monitoring_ops.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "store/housekeeping.h"
#include "store/parts/config_part.h"
#include "store/parts/store_mode_test_util.h"

namespace velnor::store {
namespace {

using testing::Mode;
using testing::StoreModeTest;

class MonitoringOpsTest : public StoreModeTest {
 protected:
  // A statement on the side store, as the store's own operations run them.
  void SideExec(const std::string& sql, const SqlArgs& args = {}) {
    // The helper takes the write lock itself, so a test must not call it while holding that lock.
    // A failed ASSERT leaves only this helper, and the test goes on.
    StoreWriteLock lock(store().mu());
    auto r = store().sqlite()->Exec(Context::Background(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // What the sqlite3 tool reads from the side store's file.
  std::string SQLiteTool(const std::string& sql) {
    // The statement sits inside double quotes for the shell, so it must not contain double quotes,
    // dollar signs or backquotes. Error output is merged in, so a failing tool shows up in the
    // compared text.
    std::string cmd = "sqlite3 '" + store().sqlite_path() + "' \"" + sql + "\" 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
  // The fixed severity "info" and detail "d" are values that AddAndListEvents expects to read
  // back.
  types::MonitoringEvent Add(std::string type, std::string resource = "r") {
    return AddEvent(store(), types::NewMonitoringEvent(type, "info", "system", resource, "d"));
  }
  static std::vector<std::string> Ids(const std::vector<types::MonitoringEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
  // Both ends are included: Range(11, 13) gives evt-11, evt-12 and evt-13.
  static std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) out.push_back("evt-" + std::to_string(i));
    return out;
  }
};

// The table ends up with 260 rows: event 1, an audit row of another type as row 2, and events 3 to
// 260. The ids expected below all follow from this layout.
TEST_P(MonitoringOpsTest, AddAndListEvents) {
  auto sub = store().Subscribe();
  types::MonitoringEvent first =
      AddEvent(store(), types::NewMonitoringEvent("  Relay.Registered  ", "warning", "user-1", " relay-7 ", "up"));
  EXPECT_EQ(first.id, "evt-1");
  EXPECT_EQ(first.timestamp, clock_.Now().UTC()) << "the caller sees the store clock's now";
  EXPECT_TRUE(sub.signal->TryTake()) << "a stored event wakes subscribers";

  // Other audit rows share the table but are not events.
  ASSERT_TRUE(AddAuditLog(store(), "rollout.created", "system", "rollout-1", "rollout", "{}", ""));
  // The node number equals the row number, so the route of evt-260 must name node-260.
  for (int i = 3; i <= 260; i++) Add("node.enrolled", "node-" + std::to_string(i));

  auto latest = LatestEvents(store(), 1);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->size(), 1u);
  const types::MonitoringEvent& newest = latest->front();
  EXPECT_EQ(newest.id, "evt-260");
  EXPECT_EQ(newest.route, "#/peers/node-260");
  EXPECT_EQ(newest.route_label, "Open affected peer");
  EXPECT_EQ(newest.severity, "info");
  EXPECT_EQ(newest.detail, "d");
  // The row's time is the database's real time and not the injected clock's, so only its precision
  // and presence can be checked.
  EXPECT_EQ(newest.timestamp.Nanosecond(), 0) << "stored in whole seconds";
  EXPECT_FALSE(newest.timestamp.IsZero());

  auto page = ListEvents(store(), "", 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  // Type, actor and resource as written; the route from the write-time table.
  EXPECT_EQ(page->events[0].type, "  Relay.Registered  ");
  EXPECT_EQ(page->events[0].resource, " relay-7 ");
  EXPECT_EQ(page->events[0].actor, "user-1");
  EXPECT_EQ(page->events[0].severity, "warning");
  // The route holds the resource without its spaces, although the resource itself was stored with
  // them.
  EXPECT_EQ(page->events[0].route, "#/relays?relay=relay-7");

  struct Case {
    std::string cursor;
    int64_t limit;
    std::vector<std::string> want;
  };
  // The limit of 500 is cut to 200: after evt-60 exactly 200 events remain and fill the page,
  // while after evt-250 only 10 are left.
  const Case cases[] = {
      {"evt-10", 0, Range(11, 60)},  // a limit below 1 lists 50
      {"evt-10", 3, Range(11, 13)},
      {"evt-1", 1, {"evt-3"}},       // evt-2 is the audit row
      {"evt-+10", 2, Range(11, 12)},
      {"evt-250", 500, Range(251, 260)},
      {"evt-60", 500, Range(61, 260)},
      // Cursors without a position list from the oldest event.
      {"evt-0", 2, {"evt-1", "evt-3"}},
      {"evt-abc", 2, {"evt-1", "evt-3"}},
      {"evt--7", 2, {"evt-1", "evt-3"}},
      {"evt-", 2, {"evt-1", "evt-3"}},
      {"EVT-10", 2, {"evt-1", "evt-3"}},
      {"10", 2, {"evt-1", "evt-3"}},
      {"inc-evt-10", 2, {"evt-1", "evt-3"}},
      {"evt--99999999999999999999", 2, {"evt-1", "evt-3"}},
      // Past the newest, and out of range: nothing, and no next cursor.
      {"evt-260", 5, {}},
      {"evt-99999999999999999999", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor + " limit " + std::to_string(c.limit));
    auto p = ListEvents(store(), c.cursor, c.limit);
    ASSERT_TRUE(p) << p.error().message();
    std::vector<std::string> got = Ids(p->events);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p->next_cursor, got.empty() ? "" : got.back());
  }

  // With 260 as the newest id, 200 events reach back to 61 and the default of 50 to 211, so the
  // audit row in position 2 does not disturb either range.
  auto many = LatestEvents(store(), 500);
  ASSERT_TRUE(many);
  EXPECT_EQ(Ids(*many), Range(61, 260)) << "at most 200, the oldest of them first";
  auto dflt = LatestEvents(store(), -1);
  ASSERT_TRUE(dflt);
  EXPECT_EQ(Ids(*dflt), Range(211, 260));
}

// Four rows go in, numbered 1 to 4, and the second is unreadable, so three events come back and
// indexes 1 and 2 are rows 3 and 4.
TEST_P(MonitoringOpsTest, UnreadableRowsAndRefusedInserts) {
  Add("a.one");
  // A row without a target cannot be read; a row with broken details reads
  // without severity, detail and route.
  SideExec("INSERT INTO audit_logs (action, actor, target, target_type, details) "
           "VALUES ('b.null', 'x', NULL, 'monitoring', '{}')");
  SideExec("INSERT INTO audit_logs (action, actor, target, target_type, details) "
           "VALUES ('c.broken', 'x', 'r', 'monitoring', '{\"severity\":1}')");
  SideExec("INSERT INTO audit_logs (action, actor, target, target_type, details) "
           "VALUES ('d.partial', 'x', 'r', 'monitoring', '{\"severity\":\"error\"}')");
  auto events = LatestEvents(store(), 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[1].type, "c.broken");
  // The stored severity is a JSON number instead of a string, which makes the details as a whole
  // unreadable.
  EXPECT_EQ((*events)[1].severity, "");
  EXPECT_EQ((*events)[1].route, "");
  EXPECT_EQ((*events)[2].severity, "error");
  // A missing key is not an error: the severity was read and only the absent texts stay empty.
  EXPECT_EQ((*events)[2].detail, "");

  // The database refusing the insert: an empty event, and nobody woken.
  SideExec("CREATE TRIGGER refuse_events BEFORE INSERT ON audit_logs WHEN NEW.action = 'refused' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Subscribing only now keeps the signals of the earlier inserts out of the check; only the
  // refused one could raise it.
  auto sub = store().Subscribe();
  types::MonitoringEvent refused = Add("refused");
  EXPECT_EQ(refused.id, "");
  EXPECT_EQ(refused.type, "");
  EXPECT_TRUE(refused.timestamp.IsZero());
  EXPECT_FALSE(sub.signal->TryTake());

  // Held lock: the Locked variant, with the wake-up after the release.
  {
    // The inner block sets the moment of release: the signal must still be down inside it and up
    // right after it.
    StoreWriteLock lock(store().mu());
    types::MonitoringEvent e = AddEventLocked(store(), types::NewMonitoringEvent("e.locked", "info", "s", "", ""));
    EXPECT_EQ(e.id, "evt-5") << "a refused insert uses up no row number";
    EXPECT_FALSE(sub.signal->TryTake()) << "no callback runs under the store lock";
  }
  EXPECT_TRUE(sub.signal->TryTake());

  // The event function of sub-services.
  types::EventFunc record = NewEventFunc(store_);
  // The event function takes the write lock itself, so it can run only after the block above has
  // released it. The fixture's store_ keeps the store alive, so the event is not dropped.
  record("relay_token.created", "info", "system", "rtoken-1", "New relay token created: a");
  auto last = LatestEvents(store(), 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->front().route, "#/relays?token=rtoken-1");
}

// The steps fall at 0, 10 and 20 seconds: acknowledge, dismiss, acknowledge again. The final row
// must therefore combine the actor and time of the third step with the dismissal of the second.
TEST_P(MonitoringOpsTest, Acknowledgements) {
  auto sub = store().Subscribe();
  // The padded id must be stored trimmed, since the later calls use it without spaces and have to
  // hit the same row.
  auto a = AcknowledgeNotification(store(), "  monitoring-event:evt-1 ", "  ");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->notification_id, "monitoring-event:evt-1");
  EXPECT_EQ(a->acknowledged_by, "system");
  EXPECT_EQ(a->acknowledged_at, clock_.Now().UTC());
  EXPECT_FALSE(a->dismissed_at);

  clock_.Advance(Duration::Seconds(10));
  auto d = DismissNotification(store(), "monitoring-event:evt-1", "user-2");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dismissed_by, "user-2");
  EXPECT_EQ(d->dismissed_at, d->acknowledged_at);

  // Acknowledging after a clear keeps the dismissal, though its reply shows
  // none.
  clock_.Advance(Duration::Seconds(10));
  auto again = AcknowledgeNotification(store(), "monitoring-event:evt-1", "user-3");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->dismissed_at);
  EXPECT_EQ(again->dismissed_by, "");

  // Of the four ids, the first and last are equal once trimmed, one is blank and one has no row,
  // which leaves a single entry.
  auto got = GetNotificationAcknowledgements(
      store(), {" monitoring-event:evt-1 ", "", "intelligence-event:evt-1", "monitoring-event:evt-1"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const types::NotificationAcknowledgement& g = got->at("monitoring-event:evt-1");
  EXPECT_EQ(g.acknowledged_by, "user-3");
  // The clock starts at 12:00:00, so the last acknowledgement is at second 20 and the dismissal at
  // second 10.
  EXPECT_EQ(g.acknowledged_at, Time::Date(2026, 3, 1, 12, 0, 20));
  EXPECT_EQ(g.dismissed_by, "user-2");
  EXPECT_EQ(g.dismissed_at, Time::Date(2026, 3, 1, 12, 0, 10));
  // This subscription has been open since before the first acknowledgement, so it covers all three
  // writes.
  EXPECT_FALSE(sub.signal->TryTake()) << "acknowledgements wake no peer stream";

  // Unreadable times: the zero time, and not dismissed.
  SideExec("INSERT INTO notification_acks VALUES ('x', 'u', 'yesterday', 'v', 'soon')");
  SideExec("INSERT INTO notification_acks VALUES ('y', 'u', '2026-01-02 03:04:05', 'v', '  ')");
  // The third id has no row; its quotes and angle brackets check that the JSON list is escaped
  // well enough for the other two to be found.
  got = GetNotificationAcknowledgements(store(), {"x", "y", "<\"quoted\">"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->at("x").acknowledged_at.IsZero());
  EXPECT_FALSE(got->at("x").dismissed_at);
  EXPECT_EQ(got->at("x").dismissed_by, "");
  EXPECT_EQ(got->at("y").acknowledged_at, Time::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_FALSE(got->at("y").dismissed_at);
  auto none = GetNotificationAcknowledgements(store(), {" ", ""});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The limits hold on both paths: stored text is corrected when loaded, and a new value before it
// is written. Above 365 becomes 365; unreadable, non-numeric or below 1 becomes 30.
TEST_P(MonitoringOpsTest, TelemetrySettings) {
  struct Case {
    std::string stored;
    int64_t want;
  };
  for (const Case& c : {Case{"{\"retention_days\":500}", 365}, Case{"not json", 30}, Case{"{\"retention_days\":0}", 30},
                        Case{"{\"retention_days\":\"9\"}", 30}, Case{"{\"retention_days\":9}", 9}}) {
    ASSERT_TRUE(SetSQLiteConfig(store(), "telemetry_settings", c.stored));
    auto got = LoadTelemetrySettings(store());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->retention_days, c.want) << c.stored;
  }
  // The order matters: the last pair leaves 12 stored, which the check after the refused write
  // relies on.
  for (auto [in, want] : {std::pair<int64_t, int64_t>{0, 30}, {-2, 30}, {400, 365}, {12, 12}}) {
    // A fresh subscription in each round makes every update prove that it raises the signal
    // itself.
    auto sub = store().Subscribe();
    auto r = UpdateTelemetrySettings(store(), in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->retention_days, want);
    // The text must hold the corrected value, so an input of 400 is stored as 365.
    EXPECT_EQ(GetSQLiteConfig(store(), "telemetry_settings"), "{\"retention_days\":" + std::to_string(want) + "}");
    EXPECT_TRUE(sub.signal->TryTake());
  }
  // A refused write is an error, and the stored value stays.
  SideExec("CREATE TRIGGER refuse_config BEFORE UPDATE ON config BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  // The trigger fires on updates only, which is enough because the rounds above have already
  // created the row.
  EXPECT_FALSE(UpdateTelemetrySettings(store(), 5));
  EXPECT_EQ(GetTelemetrySettings(store()).retention_days, 12);
}

// The hourly sweep removes audit rows of every target type (and with
// PostgreSQL the events table's rows) older than the stored retention at
// the store clock's now.
TEST_P(MonitoringOpsTest, HourlySweepWithInjectedClock) {
  ASSERT_TRUE(UpdateTelemetrySettings(store(), 10));
  Time now = clock_.Now().UTC();
  // Gives the time so many 24-hour days before the clock's now, in the text form the store writes.
  auto at = [&](int days_ago) { return SQLiteTimeText(now.Add(-Duration::Hours(24 * days_ago))); };
  // These rows need raw SQL because AddEvent lets the database set the time and so cannot make an
  // old event. With 10 days of retention, the rows 11 and 12 days old must go and those 9 and 1
  // days old must stay.
  SideExec("INSERT INTO audit_logs (timestamp, action, actor, target, target_type) VALUES "
           "($1, 'old.event', 's', 'r', 'monitoring'), ($2, 'old.audit', 's', 'r', 'rollout'), "
           "($3, 'new.event', 's', 'r', 'monitoring'), ($4, 'new.audit', 's', 'r', 'rollout')",
           {at(11), at(12), at(9), at(1)});
  if (pg()) {
    // The two rows lie one hour on either side of the 10-day cutoff, so only e-old may be deleted.
    Exec("INSERT INTO events (id, action, created_at) VALUES ('e-old', 'x', $1), ('e-new', 'x', $2)",
         {now.Add(-Duration::Hours(24 * 10 + 1)), now.Add(-Duration::Hours(24 * 10 - 1))});
  }
  RunRetentionSweep(store());
  EXPECT_EQ(SQLiteTool("SELECT action FROM audit_logs ORDER BY id"), "new.event\nnew.audit\n");
  if (pg()) {
    auto rows = store().DB()->Exec(Context::Background(), "SELECT id FROM events ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->Rows(), 1);
    EXPECT_EQ(rows->Text(0, 0), "e-new");
  }
  // The success line must carry all three parts at once: the message, 2 affected rows (old.event
  // and old.audit) and the retention of 10 days.
  bool pg_failure = false, audit_done = false;
  for (const auto& line : sink_.Lines()) {
    pg_failure |= line.find("postgresql_event_cleanup_failed") != std::string::npos;
    audit_done |= line.find("\"msg\":\"audit_logs_cleanup_complete\"") != std::string::npos &&
                  line.find("\"affected\":2") != std::string::npos && line.find("\"retention_days\":10") != std::string::npos;
  }
  EXPECT_FALSE(pg_failure) << "without PostgreSQL the events step does not run";
  EXPECT_TRUE(audit_done);

  // A day later the 9-day-old event is 10 days and 0 seconds old: kept,
  // since only rows before the cutoff go; a second later it goes.
  clock_.Advance(Duration::Hours(24));
  RunRetentionSweep(store());
  EXPECT_EQ(SQLiteTool("SELECT action FROM audit_logs ORDER BY id"), "new.event\nnew.audit\n");
  clock_.Advance(Duration::Seconds(1));
  RunRetentionSweep(store());
  EXPECT_EQ(SQLiteTool("SELECT action FROM audit_logs ORDER BY id"), "new.audit\n");
}

// Each test above runs once per mode; the checks on the PostgreSQL events table are skipped where
// pg() is false.
INSTANTIATE_TEST_SUITE_P(Modes, MonitoringOpsTest, ::testing::Values(Mode::kMemory, Mode::kPostgres),
                         testing::ModeName);

}  // namespace
}  // namespace velnor::store
