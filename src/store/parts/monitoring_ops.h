// The monitoring event feed and the notification acknowledgements in the
// side store: events are rows of audit_logs with the target type
// "monitoring", acknowledgements rows of notification_acks. Both live in
// the side store whether or not PostgreSQL is configured, and every
// operation here takes the side store's lock (the store lock) itself,
// except those named "...Locked".
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/hybrid_store_lock.h"
#include "types/monitoring.h"

namespace velnor::store {

class HybridStore;

// The target type of monitoring events among the audit_logs rows.
inline constexpr std::string_view kMonitoringTargetType = "monitoring";

// Stores the event and returns it as stored: `id` is "evt-" and the row
// number (numbers only grow, so ids ascend in the order writers took the
// store lock), and a zero `timestamp` becomes the store clock's now (the
// row itself carries the database's time, in whole seconds). Type, actor
// and resource are stored exactly as given; severity, detail, route and
// label go into the row's details. On any failure the result is an empty
// event (no id), nothing is logged and no subscriber is woken; on success
// the store's change signal is raised. Takes the write side of the store
// lock; the caller must not hold it.
types::MonitoringEvent AddEvent(HybridStore& store, types::MonitoringEvent event) EXCLUDES(StoreMu(store));
// AddEvent for code that already holds the write side of the store lock.
// The change signal reaches subscribers when that lock is released.
types::MonitoringEvent AddEventLocked(HybridStore& store, types::MonitoringEvent event) REQUIRES(StoreMu(store));

// The event function the composition hands to sub-services: builds the
// event with types::NewMonitoringEvent and stores it with AddEvent. It holds
// the store weakly: once the store is gone, events are dropped.
types::EventFunc NewEventFunc(const std::shared_ptr<HybridStore>& store);

// The most a listing returns, and what a limit below 1 becomes.
inline constexpr int64_t kMaxEventsListed = 200;
inline constexpr int64_t kDefaultEventsListed = 50;

// The monitoring events after cursor in ascending id order, at most limit
// (below 1: 50; above 200: 200). The cursor is "evt-" (that case) and a
// decimal number; any other cursor, or a number not above 0, lists from the
// oldest event. Rows that cannot be read are skipped; unreadable details
// leave severity, detail and route empty. An error when the query fails.
// Takes the read side of the store lock.
Result<types::EventPage> ListEvents(HybridStore& store, std::string_view cursor, int64_t limit);

// The newest monitoring events (limit as for ListEvents), oldest of them
// first. An error when the query fails. Read side of the store lock.
Result<std::vector<types::MonitoringEvent>> LatestEvents(HybridStore& store, int64_t limit);

// Records the notification acknowledged by actor (trimmed; blank:
// "system") now: the row keeps a dismissal it has. Returns the trimmed id,
// the actor and the time at full precision, without a dismissal; the
// database error on failure. Raises no change signal. Write side of the
// store lock.
Result<types::NotificationAcknowledgement> AcknowledgeNotification(HybridStore& store, std::string_view id,
                                                                   std::string_view actor);
// Records the notification acknowledged and dismissed by actor now,
// replacing what the row held. Otherwise as AcknowledgeNotification.
Result<types::NotificationAcknowledgement> DismissNotification(HybridStore& store, std::string_view id,
                                                               std::string_view actor);

// The stored acknowledgements of the ids (trimmed, blanks left out), keyed
// by id; ids without a row are absent. An unreadable acknowledgement time
// reads as the zero time; an unreadable dismissal time as not dismissed.
// An error when the query fails. One query for the whole list. Read side
// of the store lock.
Result<std::map<std::string, types::NotificationAcknowledgement>> GetNotificationAcknowledgements(
    HybridStore& store, const std::vector<std::string>& ids);

// Sweep step with PostgreSQL: deletes the rows of its events table created
// before now minus the retention (below 1: 30) in 24-hour days. Logs
// "postgresql_event_cleanup_failed" (error) or, when rows went,
// "postgresql_event_cleanup_complete" (info); false on failure. Without
// PostgreSQL there is no such table and it does nothing (true). Takes no
// store lock.
bool CleanupEventsPG(HybridStore& store, Time now, int64_t retention_days);

}  // namespace velnor::store
