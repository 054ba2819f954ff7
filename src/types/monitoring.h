// Operator-visible monitoring events, acknowledgements of them, the stored
// telemetry retention setting, and the console route an event links to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";

// One operator-visible event of the monitoring feed.
struct MonitoringEvent {
  std::string id;    // "evt-<row number>", given when stored
  std::string type;  // dotted lower-case area and verb, such as "relay.registered"
  std::string severity;
  Time timestamp;
  std::string actor;  // a user id, "system", a node id
  std::string resource;
  std::string detail;
  bool acknowledged = false;
  std::optional<Time> acknowledged_at;
  std::string acknowledged_by;
  bool dismissed = false;
  std::optional<Time> dismissed_at;
  std::string dismissed_by;
  std::string route;  // console route the event links to
  std::string route_label;
};
VELNOR_JSON_SHARED(MonitoringEvent,
            F("id", &MonitoringEvent::id),
            F("type", &MonitoringEvent::type),
            F("severity", &MonitoringEvent::severity),
            F("timestamp", &MonitoringEvent::timestamp),
            F("actor", &MonitoringEvent::actor),
            F("resource", &MonitoringEvent::resource),
            F("detail", &MonitoringEvent::detail),
            F("acknowledged", &MonitoringEvent::acknowledged),
            F("acknowledged_at", &MonitoringEvent::acknowledged_at, kOmitEmpty),
            F("acknowledged_by", &MonitoringEvent::acknowledged_by, kOmitEmpty),
            F("dismissed", &MonitoringEvent::dismissed),
            F("dismissed_at", &MonitoringEvent::dismissed_at, kOmitEmpty),
            F("dismissed_by", &MonitoringEvent::dismissed_by, kOmitEmpty),
            F("route", &MonitoringEvent::route, kOmitEmpty),
            F("route_label", &MonitoringEvent::route_label, kOmitEmpty))

// A page of the event feed: events in ascending id order, and the id of the
// last one ("" when the page is empty), which a client passes back as its
// cursor.
struct EventPage {
  std::string next_cursor;
  std::vector<MonitoringEvent> events;
};

// An operator's acknowledgement or dismissal of one notification (event).
struct NotificationAcknowledgement {
  std::string notification_id;
  std::string acknowledged_by;
  Time acknowledged_at;
  std::string dismissed_by;
  std::optional<Time> dismissed_at;
};
VELNOR_JSON_SHARED(NotificationAcknowledgement,
            F("notification_id", &NotificationAcknowledgement::notification_id),
            F("acknowledged_by", &NotificationAcknowledgement::acknowledged_by),
            F("acknowledged_at", &NotificationAcknowledgement::acknowledged_at),
            F("dismissed_by", &NotificationAcknowledgement::dismissed_by, kOmitEmpty),
            F("dismissed_at", &NotificationAcknowledgement::dismissed_at, kOmitEmpty))

inline constexpr int64_t kDefaultRetentionDays = 30;
inline constexpr int64_t kMaxRetentionDays = 365;

// The stored telemetry setting: days for which events, WAF records,
// incidents and telemetry are kept.
struct TelemetrySettings {
  int64_t retention_days = 0;
};
VELNOR_JSON_SHARED(TelemetrySettings, F("retention_days", &TelemetrySettings::retention_days))

// The retention in force for a stored value: 0 or less gives the default
// (30), more than 365 gives 365; the result lies in 1..365.
int64_t NormalizeRetentionDays(int64_t days);

// A console route and the label of the link to it.
struct EventDestination {
  std::string route;
  std::string label;
  bool operator==(const EventDestination&) const = default;
};

// True when the trimmed resource, lower-cased, is at least 5 characters and
// begins with "node-", "node_", "peer-" or "peer_".
bool LooksLikeNodeID(std::string_view resource);

// The console route an event of this type about this resource links to
// when it is recorded (the write-time table). The type is matched trimmed
// and lower-cased; the trimmed resource is appended to routes that name it,
// unchanged (its own letter case, no escaping).
EventDestination ExactEventDestination(std::string_view event_type, std::string_view resource);

// The coarser route given, when it is read, to an event stored without one
// (the read-time table); same matching rules.
EventDestination InferEventDestination(std::string_view event_type, std::string_view resource);

// The one constructor of monitoring events: the five texts copied unchanged,
// the route and label from ExactEventDestination, everything else empty (no
// id, zero time, neither acknowledged nor dismissed).
MonitoringEvent NewMonitoringEvent(std::string_view event_type, std::string_view severity,
                                   std::string_view actor, std::string_view resource,
                                   std::string_view detail);

// How a sub-service that does not see the store records an event: event
// type, severity, actor, resource and detail. The composition root hands one
// in; it builds the event with NewMonitoringEvent and stores it. Recording
// never fails the caller (a lost event is not reported), and the function is
// safe to call from any thread, but never with the store lock held.
using EventFunc = std::function<void(std::string_view type, std::string_view severity, std::string_view actor,
                                     std::string_view resource, std::string_view detail)>;

}  // namespace velnor::types
