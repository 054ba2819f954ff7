/*
 * Stores monitoring events and notification acknowledgements in SQLite, reads them back, and
 * deletes expired rows from the PostgreSQL events table. An event's descriptive texts are packed
 * into one JSON column on insert and unpacked by ScanEvent on listing; the row number becomes the
 * event id, and that id comes back later as a listing cursor. The SQLite operations run one
 * statement each under the store lock, cancel its context and bump a read or write counter before
 * they look at the result, so failed statements are counted too. Acknowledging and dismissing
 * share one upsert and differ only in the SQL chosen.
 */
#include "store/parts/monitoring_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/hybrid_store.h"
#include "store/parts/config_part.h"
#include "store/row_mapping.h"
#include "store/row_mapping_columns.h"

namespace velnor::store {
namespace {

// The row's time comes from the database, so the event's own timestamp is never written. The
// literal target type must stay equal to the one in the WHERE clauses of ListEvents and
// LatestEvents, or new events would not be listed.
constexpr std::string_view kInsertEvent =
    "INSERT INTO audit_logs (timestamp, action, actor, target, target_type, details) "
    "VALUES (datetime('now'), $1, $2, $3, 'monitoring', $4)";

// The details member of a stored event: its four texts, keys in sorted
// order as a JSON object of strings.
std::string EventDetails(const types::MonitoringEvent& e) {
  std::string out;
  // The keys, punctuation and quotes take 55 bytes, so 64 leaves 9 for the severity, enough for
  // "warning". Escaping can make a text longer than its size; the string then simply grows.
  out.reserve(64 + e.detail.size() + e.route.size() + e.route_label.size());
  out += "{\"detail\":";
  json::AppendQuoted(out, e.detail);
  out += ",\"route\":";
  json::AppendQuoted(out, e.route);
  out += ",\"route_label\":";
  json::AppendQuoted(out, e.route_label);
  out += ",\"severity\":";
  json::AppendQuoted(out, e.severity);
  out += '}';
  return out;
}

// SQLite treats a negative LIMIT as no limit at all, so the raw number must not reach a query. For
// example 0 and -1 become 50, 3 stays 3 and 500 becomes 200.
int64_t ClampLimit(int64_t limit) {
  if (limit < 1) return kDefaultEventsListed;
  return limit > kMaxEventsListed ? kMaxEventsListed : limit;
}

// The row number after which a cursor lists; 0 for no position.
int64_t CursorPosition(std::string_view cursor) {
  if (!cursor.starts_with("evt-")) return 0;
  std::string_view rest = cursor.substr(4);
  auto n = ParseInt(rest, 10);
  // A number too big for int64 still counts as a position: "evt-99999999999999999999" becomes the
  // largest value, so the listing is empty instead of starting over at the oldest event. Other
  // parse errors, such as for "evt-" or "evt-abc", leave 0.
  int64_t pos = 0;
  if (n) pos = *n;
  else if (Is(n.error(), ErrRange)) pos = rest.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                                                : std::numeric_limits<int64_t>::max();
  return pos > 0 ? pos : 0;
}

// A row that ScanEvent cannot read is dropped after the LIMIT was applied, so a result shorter
// than the limit does not prove that no rows follow.
std::vector<types::MonitoringEvent> ScanEvents(std::vector<SQLRow>& rows) {
  std::vector<types::MonitoringEvent> out;
  out.reserve(rows.size());
  for (SQLRow& row : rows) {
    if (auto e = ScanEvent(row)) out.push_back(std::move(*e));
  }
  return out;
}

// Builds the reply from the values just written, without reading the row back. That is why a plain
// acknowledgement shows no dismissal even when the row has one.
types::NotificationAcknowledgement Ack(std::string_view id, std::string_view actor, Time at, bool dismissed) {
  types::NotificationAcknowledgement a;
  a.notification_id = std::string(id);
  a.acknowledged_by = std::string(actor);
  a.acknowledged_at = at;
  if (dismissed) {
    a.dismissed_by = a.acknowledged_by;
    a.dismissed_at = at;
  }
  return a;
}

Result<types::NotificationAcknowledgement> UpsertAck(HybridStore& store, std::string_view id,
                                                     std::string_view actor, bool dismiss) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  std::string_view tid = TrimSpace(id);
  std::string_view who = TrimSpace(actor);
  if (who.empty()) who = "system";
  // One reading of the clock serves both the row and the reply, so the two differ only in the
  // precision of the stored text.
  Time now = store.clock().Now().UTC();
  std::string at = SQLiteTimeText(now);
  // Acknowledging keeps a dismissal; dismissing replaces everything.
  constexpr std::string_view kAck =
      "INSERT INTO notification_acks (notification_id, acknowledged_by, acknowledged_at) VALUES ($1, $2, $3) "
      "ON CONFLICT(notification_id) DO UPDATE SET acknowledged_by = excluded.acknowledged_by, "
      "acknowledged_at = excluded.acknowledged_at";
  // $2 and $3 are used twice, so the dismissal gets the same actor and time as the
  // acknowledgement, and both statements take the same three arguments.
  constexpr std::string_view kDismiss =
      "INSERT INTO notification_acks (notification_id, acknowledged_by, acknowledged_at, dismissed_by, dismissed_at) "
      "VALUES ($1, $2, $3, $2, $3) "
      "ON CONFLICT(notification_id) DO UPDATE SET acknowledged_by = excluded.acknowledged_by, "
      "acknowledged_at = excluded.acknowledged_at, dismissed_by = excluded.dismissed_by, "
      "dismissed_at = excluded.dismissed_at";
  StoreWriteLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto r = db->Exec(ctx, dismiss ? kDismiss : kAck, {tid, who, at});
  cancel();
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return Fail(r.error());
  return Ack(tid, who, now, dismiss);
}

}  // namespace

types::MonitoringEvent AddEvent(HybridStore& store, types::MonitoringEvent event) {
  StoreWriteLock lock(store.mu());
  return AddEventLocked(store, std::move(event));
}

// The early return and the failed insert both give an empty event, so callers detect failure by
// the empty id.
types::MonitoringEvent AddEventLocked(HybridStore& store, types::MonitoringEvent event) {
  SQLiteDB* db = store.sqlite();
  if (db == nullptr) return {};
  // This changes only the returned event, not the row.
  if (event.timestamp.IsZero()) event.timestamp = store.clock().Now().UTC();
  std::string details = EventDetails(event);
  auto [ctx, cancel] = HybridStore::DBContext();
  auto r = db->Exec(ctx, kInsertEvent, {event.type, event.actor, event.resource, details});
  cancel();
  store.sqlite_write_ops().fetch_add(1);
  if (!r) return {};
  // CursorPosition parses exactly this form, so the prefix must change in both places or not at
  // all.
  if (r->last_insert_id > 0) event.id = fmt::format("evt-{}", r->last_insert_id);
  store.NotifyLocked(HybridStore::kEventLog);
  return event;
}

types::EventFunc NewEventFunc(const std::shared_ptr<HybridStore>& store) {
  // The shared pointer from lock() keeps the store alive until AddEvent returns. Since AddEvent
  // takes the write lock, the function must not be called by code that holds the store lock; a
  // failed insert goes unnoticed by the caller.
  return [weak = std::weak_ptr<HybridStore>(store)](std::string_view type, std::string_view severity,
                                                     std::string_view actor, std::string_view resource,
                                                     std::string_view detail) {
    if (auto s = weak.lock()) AddEvent(*s, types::NewMonitoringEvent(type, severity, actor, resource, detail));
  };
}

Result<types::EventPage> ListEvents(HybridStore& store, std::string_view cursor, int64_t limit) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  limit = ClampLimit(limit);
  int64_t pos = CursorPosition(cursor);
  static const std::string kAll =
      fmt::format("SELECT {} FROM audit_logs WHERE target_type = 'monitoring' ORDER BY id ASC LIMIT $1", kEventColumns);
  // The limit is $1 in both statements, so the position comes second in the argument list.
  static const std::string kAfter = fmt::format(
      "SELECT {} FROM audit_logs WHERE target_type = 'monitoring' AND id > $2 ORDER BY id ASC LIMIT $1", kEventColumns);
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto rows = pos > 0 ? db->Query(ctx, kAfter, {limit, pos}) : db->Query(ctx, kAll, {limit});
  cancel();
  store.sqlite_read_ops().fetch_add(1);
  if (!rows) return Fail(rows.error());
  types::EventPage page;
  page.events = ScanEvents(*rows);
  // Listing 3 after evt-10 gives evt-11 to evt-13 and the cursor evt-13. An empty page has no
  // cursor, and an empty cursor lists from the oldest, so a polling caller must keep its last
  // non-empty one.
  if (!page.events.empty()) page.next_cursor = page.events.back().id;
  return page;
}

Result<std::vector<types::MonitoringEvent>> LatestEvents(HybridStore& store, int64_t limit) {
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  limit = ClampLimit(limit);
  static const std::string kNewest =
      fmt::format("SELECT {} FROM audit_logs WHERE target_type = 'monitoring' ORDER BY id DESC LIMIT $1", kEventColumns);
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto rows = db->Query(ctx, kNewest, {limit});
  cancel();
  store.sqlite_read_ops().fetch_add(1);
  if (!rows) return Fail(rows.error());
  std::vector<types::MonitoringEvent> events = ScanEvents(*rows);
  // The query has to run newest first for LIMIT to keep the newest rows; the reversal restores
  // ascending ids.
  std::reverse(events.begin(), events.end());
  return events;
}

Result<types::NotificationAcknowledgement> AcknowledgeNotification(HybridStore& store, std::string_view id,
                                                                   std::string_view actor) {
  return UpsertAck(store, id, actor, false);
}

Result<types::NotificationAcknowledgement> DismissNotification(HybridStore& store, std::string_view id,
                                                               std::string_view actor) {
  return UpsertAck(store, id, actor, true);
}

Result<std::map<std::string, types::NotificationAcknowledgement>> GetNotificationAcknowledgements(
    HybridStore& store, const std::vector<std::string>& ids) {
  std::map<std::string, types::NotificationAcknowledgement> out;
  // The ids go as one JSON array, so that one statement serves every
  // length of list.
  std::string list = "[";
  for (const std::string& id : ids) {
    std::string_view t = TrimSpace(id);
    if (t.empty()) continue;
    if (list.size() > 1) list += ',';
    // Quoting keeps an id with quotes or commas a single array element.
    json::AppendQuoted(list, t);
  }
  // With nothing but blank ids the answer is an empty map, before the database is even required.
  if (list.size() == 1) return out;
  list += ']';
  // COALESCE gives a row that was never dismissed a readable fourth column, while its dismissal
  // time stays NULL and is read as optional.
  constexpr std::string_view sql =
      "SELECT notification_id, acknowledged_by, acknowledged_at, COALESCE(dismissed_by, ''), dismissed_at "
      "FROM notification_acks WHERE notification_id IN (SELECT value FROM json_each($1))";
  VELNOR_ASSIGN_OR_RETURN(SQLiteDB * db, store.RequireSQLite());
  StoreReadLock lock(store.mu());
  auto [ctx, cancel] = HybridStore::DBContext();
  auto rows = db->Query(ctx, sql, {list});
  cancel();
  store.sqlite_read_ops().fetch_add(1);
  if (!rows) return Fail(rows.error());
  for (const SQLRow& row : *rows) {
    auto id = row.Text(0);
    auto by = row.Text(1);
    auto at = row.Text(2);
    auto dismissed_by = row.Text(3);
    if (!id || !by || !at || !dismissed_by) continue;
    types::NotificationAcknowledgement a;
    a.notification_id = *id;
    a.acknowledged_by = *by;
    a.acknowledged_at = ParseSideStoreTime(*at);
    // The dismissal's time and actor are set together or not at all: a time text such as "soon"
    // also discards the stored actor.
    if (std::optional<std::string> d = row.NullableText(4); d && !TrimSpace(*d).empty()) {
      Time dt = ParseSideStoreTime(*d);
      if (!dt.IsZero()) {
        a.dismissed_at = dt;
        a.dismissed_by = *dismissed_by;
      }
    }
    out.insert_or_assign(a.notification_id, std::move(a));
  }
  return out;
}

bool CleanupEventsPG(HybridStore& store, Time now, int64_t retention_days) {
  std::shared_ptr<PgPool> pg = store.DB();
  if (!pg) return true;
  // Without this, a retention of 0 would put the cutoff at now and delete every event created
  // before this moment.
  if (retention_days < 1) retention_days = types::kDefaultRetentionDays;
  Time cutoff = now.Add(-Duration::Hours(24 * retention_days));
  auto [ctx, cancel] = HybridStore::DBContext();
  // The comparison is strict, so a row created exactly at the cutoff stays.
  auto r = pg->Exec(ctx, "DELETE FROM events WHERE created_at < $1", {cutoff});
  cancel();
  if (!r) {
    store.logger().Error("postgresql_event_cleanup_failed", {{"error", r.error()}});
    return false;
  }
  if (int64_t n = r->RowsAffected(); n > 0) {
    store.logger().Info("postgresql_event_cleanup_complete", {{"affected", n}, {"retention_days", retention_days}});
  }
  return true;
}

}  // namespace velnor::store
