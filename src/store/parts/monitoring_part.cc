/*
 * Supplies the monitoring part's schema sections, column additions, follow-up steps and sweep step
 * as constant tables, which MonitoringPart hands out as spans. The entries hold SQL text or
 * function pointers, so nothing runs until a caller walks a span. On SQLite the order matters: the
 * table first, then its added columns, then the index over one of those columns.
 */
#include "store/parts/monitoring_part.h"

#include "store/hybrid_store.h"
#include "store/parts/monitoring_ops.h"
#include "store/sqlite_db.h"

namespace velnor::store {
namespace {

// monitoring.events
constexpr std::string_view kPgEvents = R"SQL(CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  actor_id TEXT,
  actor TEXT,
  event_type TEXT,
  severity TEXT,
  action TEXT NOT NULL,
  target_type TEXT,
  target_id TEXT,
  meta_json TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_views WHERE viewname = 'audit_events') THEN
    CREATE VIEW audit_events AS SELECT * FROM events;
  END IF;
END $$;
)SQL";

// monitoring.indexes
constexpr std::string_view kPgIndexes = R"SQL(CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_action ON events (action);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_created_at ON events (created_at);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_target_id ON events (target_id);
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_events_actor_id ON events (actor_id);
)SQL";

// monitoring.notifications
constexpr std::string_view kSQLiteNotifications = R"SQL(CREATE TABLE IF NOT EXISTS notification_acks (
  notification_id TEXT PRIMARY KEY,
  acknowledged_by TEXT NOT NULL,
  acknowledged_at TEXT NOT NULL DEFAULT (datetime('now')),
  dismissed_by TEXT NOT NULL DEFAULT '',
  dismissed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_notification_acks_acknowledged_at ON notification_acks(acknowledged_at);
)SQL";

// The view selects from events, so the table is created first within the same text. PostgreSQL has
// no CREATE VIEW IF NOT EXISTS, hence the pg_views test, which lets the section run again without
// failing.
constexpr SchemaSection kPgSections[] = {
    {"monitoring.events", kPgEvents},
};

// PostgreSQL refuses CREATE INDEX CONCURRENTLY inside a transaction block, so these statements
// need to run outside one. In return, building them does not block writes to events.
constexpr SchemaSection kPgIndexSections[] = {
    {"monitoring.indexes", kPgIndexes},
};

// monitoring.events_index: the event operations read only the rows of
// their own target type, in id order, however many other audit rows there
// are.
constexpr std::string_view kSQLiteEventsIndex =
    R"SQL(CREATE INDEX IF NOT EXISTS idx_audit_logs_target_type_id ON audit_logs(target_type, id);
)SQL";

// The second entry indexes audit_logs, which no section here creates; that table has to exist
// before this section runs.
constexpr SchemaSection kSQLiteSections[] = {
    {"monitoring.notifications", kSQLiteNotifications},
    {"monitoring.events_index", kSQLiteEventsIndex},
};

// Both columns are also in the CREATE TABLE text, which does nothing for a file that already has
// the table, so there they must be added one by one. SQLite refuses to add a NOT NULL column
// without a non-null default, hence the ''.
constexpr SQLiteColumn kNotificationColumns[] = {
    {"notification_acks.dismissed_by", "notification_acks", "dismissed_by TEXT NOT NULL DEFAULT ''"},
    {"notification_acks.dismissed_at", "notification_acks", "dismissed_at TEXT"},
};

constexpr SQLiteColumnGroup kColumnGroups[] = {
    {"monitoring.notification_columns", kNotificationColumns},
};

// After the columns, so that an old file without dismissed_at never fails.
Status CreateDismissedIndex(const Context& ctx, SQLiteDB& db) {
  auto r = db.Exec(ctx,
                   "CREATE INDEX IF NOT EXISTS idx_notification_acks_dismissed_at "
                   "ON notification_acks(dismissed_at)");
  if (!r) return Fail(Wrap(r.error(), "failed to add notification_acks dismissed index"));
  return Ok();
}

constexpr SQLiteStep kAfterColumns[] = {
    {"monitoring.notification_index", &CreateDismissedIndex},
};

// Relies on key being unique in config: a row already present wins and the insert is ignored, so a
// changed retention is not reset to 30 days when the step runs again.
Status InsertTelemetryDefault(const Context& ctx, SQLiteDB& db) {
  auto r = db.Exec(ctx,
                   "INSERT OR IGNORE INTO config (key, value, updated_at) "
                   "VALUES ('telemetry_settings', '{\"retention_days\":30}', datetime('now'))");
  if (!r) return Fail(Wrap(r.error(), "failed to initialize telemetry config"));
  return Ok();
}

constexpr SQLiteStep kDefaults[] = {
    {"monitoring.telemetry_settings", &InsertTelemetryDefault},
};

// The side store has no events table: without PostgreSQL the step does
// nothing.
void SweepEventsPG(HybridStore& store, const SweepContext& sweep) {
  CleanupEventsPG(store, sweep.now, sweep.retention_days);
}

constexpr SweepStep kSweepSteps[] = {
    {"monitoring.events_pg", &SweepEventsPG},
};

}  // namespace

// The spans point into constexpr arrays with static storage, so they stay valid for the life of
// the program.
std::span<const SchemaSection> MonitoringPart::PostgresSchema() const { return kPgSections; }
std::span<const SchemaSection> MonitoringPart::PostgresIndexes() const { return kPgIndexSections; }
std::span<const SchemaSection> MonitoringPart::SQLiteSchema() const { return kSQLiteSections; }
std::span<const SQLiteColumnGroup> MonitoringPart::SQLiteColumns() const { return kColumnGroups; }
std::span<const SQLiteStep> MonitoringPart::SQLiteAfterColumns() const { return kAfterColumns; }
std::span<const SQLiteStep> MonitoringPart::SQLiteDefaults() const { return kDefaults; }
std::span<const SweepStep> MonitoringPart::SweepSteps() const { return kSweepSteps; }

}  // namespace velnor::store
