/*
 * Answers the event, intelligence and notification routes with JSON built from a Store.
 * NewHandlers binds one shared Views object into guarded handlers. Each view refuses a wrong
 * method first, reads events, derives its reply, joins stored acknowledgements where it lists
 * items, and hands the result to Reply. The status, incident and compliance views compute their
 * results anew on each request from the latest kIntelligenceWindow events. A helper that returns
 * false has already written the error reply, so its caller must return without writing again.
 */
#include "monitoring/handlers.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "core/http_json.h"

namespace velnor::monitoring {
namespace {

using core::http::Request;
using core::http::ResponseWriter;
using core::httpjson::SendError;
using types::MonitoringEvent;

// ------------------------------------------------------------ records

struct EventsResponse {
  // The clock's time when the reply was built, not the time of the newest event.
  Time updated_at;
  std::string next_cursor;
  std::vector<MonitoringEvent> events;
};
VELNOR_JSON(EventsResponse,
            F("updated_at", &EventsResponse::updated_at),
            F("next_cursor", &EventsResponse::next_cursor),
            F("events", &EventsResponse::events))

struct StatusResponse {
  std::string status;
  int64_t threats_detected = 0;
  int64_t incidents_open = 0;
  int64_t compliance_score = 0;
  Time last_scan;
};
VELNOR_JSON(StatusResponse,
            F("status", &StatusResponse::status),
            F("threats_detected", &StatusResponse::threats_detected),
            F("incidents_open", &StatusResponse::incidents_open),
            F("compliance_score", &StatusResponse::compliance_score),
            F("last_scan", &StatusResponse::last_scan))

struct Incident {
  // Built as "inc-" plus the event id, so the same event gives the same incident id on each
  // request and its acknowledgement can be found again.
  std::string id;
  std::string title;
  std::string severity;
  std::string status;
  Time created_at;
  std::string event_id;
  // The acknowledgement fields have the same names as in MonitoringEvent, because FillAck is a
  // template that sets either type by name.
  bool acknowledged = false;
  // Optional, so kOmitEmpty leaves the time out of the JSON until there is one; the two flags are
  // written even when false.
  std::optional<Time> acknowledged_at;
  std::string acknowledged_by;
  bool dismissed = false;
  std::optional<Time> dismissed_at;
  std::string dismissed_by;
  std::string route;
  std::string route_label;
};
VELNOR_JSON(Incident,
            F("id", &Incident::id),
            F("title", &Incident::title),
            F("severity", &Incident::severity),
            F("status", &Incident::status),
            F("created_at", &Incident::created_at),
            F("event_id", &Incident::event_id),
            F("acknowledged", &Incident::acknowledged),
            F("acknowledged_at", &Incident::acknowledged_at, kOmitEmpty),
            F("acknowledged_by", &Incident::acknowledged_by, kOmitEmpty),
            F("dismissed", &Incident::dismissed),
            F("dismissed_at", &Incident::dismissed_at, kOmitEmpty),
            F("dismissed_by", &Incident::dismissed_by, kOmitEmpty),
            F("route", &Incident::route, kOmitEmpty),
            F("route_label", &Incident::route_label, kOmitEmpty))

struct IncidentsResponse {
  Time updated_at;
  std::vector<Incident> incidents;
};
VELNOR_JSON(IncidentsResponse,
            F("updated_at", &IncidentsResponse::updated_at),
            F("incidents", &IncidentsResponse::incidents))

struct ComplianceControl {
  std::string id;
  std::string status;
  Time last_checked;
};
VELNOR_JSON(ComplianceControl,
            F("id", &ComplianceControl::id),
            F("status", &ComplianceControl::status),
            F("last_checked", &ComplianceControl::last_checked))

struct ComplianceResponse {
  std::string framework;
  int64_t compliance_score = 0;
  std::vector<ComplianceControl> controls;
};
VELNOR_JSON(ComplianceResponse,
            F("framework", &ComplianceResponse::framework),
            F("compliance_score", &ComplianceResponse::compliance_score),
            F("controls", &ComplianceResponse::controls))

struct AckRequest {
  // Stays empty when the body has no such list, which is answered with 200 and an empty result
  // rather than an error.
  std::vector<std::string> notification_ids;
};
VELNOR_JSON(AckRequest, F("notification_ids", &AckRequest::notification_ids))

struct AckResponse {
  std::vector<types::NotificationAcknowledgement> acknowledged;
};
VELNOR_JSON(AckResponse, F("acknowledged", &AckResponse::acknowledged))

struct ClearResponse {
  std::vector<types::NotificationAcknowledgement> cleared;
};
VELNOR_JSON(ClearResponse, F("cleared", &ClearResponse::cleared))

// ------------------------------------------------------------ helpers

constexpr std::string_view kStoreUnavailable = "store unavailable";

// Encodes the whole value before anything is written, so an encoding failure can still become a
// 500 instead of a broken 200.
template <typename T>
void Reply(ResponseWriter& w, const T& v) {
  auto body = json::Encode(v);
  if (!body) return SendError(w, 500, "internal server error");
  core::http::WriteJSONText(w, 200, *body);
}

void MethodNotAllowed(ResponseWriter& w) { w.WriteHeader(405); }

// The integer query parameter, or fallback when it is missing or not one.
int64_t IntParam(const Request& r, std::string_view key, int64_t fallback) {
  auto n = ParseInt(r.QueryValue(key), 10);
  return n ? *n : fallback;
}

// A severity as the views compare it.
std::string Severity(const MonitoringEvent& e) { return AsciiLower(e.severity); }

// Starts at 100 and takes off a fixed cost per event, whatever its age; severities outside the
// three cost nothing. The floor is applied once at the end: six errors give 100 - 48 = 52, and 34
// warnings give 100 - 102 = -2, returned as 0.
int64_t HealthScore(const std::vector<MonitoringEvent>& events) {
  int64_t score = 100;
  for (const MonitoringEvent& e : events) {
    std::string s = Severity(e);
    if (s == "warning") score -= 3;
    else if (s == "error") score -= 8;
    else if (s == "critical") score -= 12;
  }
  return score < 0 ? 0 : score;
}

// Shared by the status count and the incident list so that both follow one rule. Warnings lower
// the score but are not incidents.
bool IsIncident(const MonitoringEvent& e) {
  std::string s = Severity(e);
  return s == "error" || s == "critical";
}

// Copies a found acknowledgement into an event or an incident. Whether dismissed_at is set decides
// dismissal by itself; without it the three dismissal fields keep their values.
template <typename T>
void FillAck(T& item, const types::NotificationAcknowledgement& a) {
  item.acknowledged = true;
  item.acknowledged_at = a.acknowledged_at;
  item.acknowledged_by = a.acknowledged_by;
  if (a.dismissed_at) {
    item.dismissed = true;
    item.dismissed_at = a.dismissed_at;
    item.dismissed_by = a.dismissed_by;
  }
}

// Joins the acknowledgements kept under prefix and each item's id, with
// one lookup for the whole list.
template <typename T>
Status ApplyAcknowledgements(Store& store, std::vector<T>& items, std::string_view prefix) {
  // Nothing to join, so the store is not asked.
  if (items.empty()) return Ok();
  std::vector<std::string> ids;
  ids.reserve(items.size());
  // The key is the prefix and the id run together, such as "monitoring-event:" and "evt-02", so
  // the prefix must bring its own colon.
  for (const T& item : items) ids.push_back(std::string(prefix) + item.id);
  VELNOR_ASSIGN_OR_RETURN(auto acks, store.GetNotificationAcknowledgements(ids));
  // ids[i] is the key of items[i], so neither list may be reordered between building the keys and
  // this loop. Items without an acknowledgement are left as they were.
  for (size_t i = 0; i < items.size(); i++) {
    auto it = acks.find(ids[i]);
    if (it != acks.end()) FillAck(items[i], it->second);
  }
  return Ok();
}

// Events stored without a route get the read-time one.
void ApplyDestinations(std::vector<MonitoringEvent>& events) {
  for (MonitoringEvent& e : events) {
    // A stored route is kept along with its label, even if that label is empty; the pair is
    // replaced together or not at all.
    if (!e.route.empty()) continue;
    types::EventDestination d = types::InferEventDestination(e.type, e.resource);
    e.route = std::move(d.route);
    e.route_label = std::move(d.label);
  }
}

// The options are the only state and are not changed after construction, so one object serves all
// the routes.
class Views {
 public:
  explicit Views(HandlerOptions o) : o_(std::move(o)) {
    // Filled in here so that Now can use the clock without a null check.
    if (o_.clock == nullptr) o_.clock = &SystemClock();
  }

  Time Now() const { return o_.clock->Now().UTC(); }

  // The page both event views list, with the next cursor; false
  // (answered) when the store failed.
  bool Read(ResponseWriter& w, const Request& r, EventsResponse& out) {
    // Passed to the store as given, zero and negative values included, so any bounds are the
    // store's to apply.
    int64_t limit = IntParam(r, "limit", 50);
    // Trimmed first, so a cursor of blanks counts as none and gets the latest events.
    std::string cursor(TrimSpace(r.QueryValue("cursor")));
    if (!cursor.empty()) {
      auto page = o_.store->ListEvents(cursor, limit);
      if (!page) return Unavailable(w);
      out.next_cursor = std::move(page->next_cursor);
      out.events = std::move(page->events);
      return true;
    }
    auto events = o_.store->LatestEvents(limit);
    if (!events) return Unavailable(w);
    out.events = std::move(*events);
    // LatestEvents gives no cursor of its own, so the last event's id serves. This relies on the
    // store listing the newest event last; an empty list leaves the cursor empty.
    if (!out.events.empty()) out.next_cursor = out.events.back().id;
    return true;
  }

  // Joins the acknowledgements of the feed named source and fills missing
  // routes; false (answered) when the store failed.
  bool Annotate(ResponseWriter& w, std::vector<MonitoringEvent>& events, std::string_view source) {
    // The source name keeps the feeds apart: acknowledging "monitoring-event:evt-02" leaves
    // "intelligence-event:evt-02" unacknowledged.
    if (!ApplyAcknowledgements(*o_.store, events, std::string(source) + ":")) return Unavailable(w);
    ApplyDestinations(events);
    return true;
  }

  void Events(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    EventsResponse resp;
    // Annotate runs only after a successful Read, and whichever fails has already answered.
    if (!Read(w, r, resp) || !Annotate(w, resp.events, "monitoring-event")) return;
    resp.updated_at = Now();
    Reply(w, resp);
  }

  void IntEvents(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    EventsResponse resp;
    if (!Read(w, r, resp)) return;
    // The next cursor stays the feed's, whatever the filter keeps.
    std::string severity = AsciiLower(TrimSpace(r.QueryValue("severity")));
    if (!severity.empty() && severity != "all") {
      // Whole words are compared, so "warn" does not match "warning". The limit was applied by the
      // read, so a filtered page may hold fewer events than the limit, or none, while more follow
      // its cursor.
      std::erase_if(resp.events, [&](const MonitoringEvent& e) { return Severity(e) != severity; });
    }
    // Runs after the filter, so only the events that are kept are looked up.
    if (!Annotate(w, resp.events, "intelligence-event")) return;
    resp.updated_at = Now();
    Reply(w, resp);
  }

  void IntStatus(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    auto events = o_.store->LatestEvents(kIntelligenceWindow);
    // Unavailable returns false for the bool helpers; the cast drops it in a void handler.
    if (!events) return (void)Unavailable(w);
    int64_t score = HealthScore(*events);
    int64_t count = std::count_if(events->begin(), events->end(), IsIncident);
    StatusResponse resp;
    resp.status = "healthy";
    // The graver test comes second so that it overrides the first, and either the score or the
    // count is enough. One critical event gives 88 and 1, so degraded; six errors give 52 and 6,
    // critical by count; ten warnings give 70 and 0, still healthy.
    if (score < 70 || count > 0) resp.status = "degraded";
    if (score < 40 || count > 5) resp.status = "critical";
    // Both fields carry the same count of error and critical events.
    resp.threats_detected = count;
    resp.incidents_open = count;
    resp.compliance_score = score;
    resp.last_scan = Now();
    Reply(w, resp);
  }

  void IntIncidents(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    // A negative limit lists nothing, as 0 does.
    int64_t limit = IntParam(r, "limit", 25);
    auto events = o_.store->LatestEvents(kIntelligenceWindow);
    if (!events) return (void)Unavailable(w);
    IncidentsResponse resp;
    for (const MonitoringEvent& e : *events) {
      // The limit counts incidents, not events read. The walk follows the store's order, so with
      // the oldest event first a small limit keeps the oldest incidents of the window.
      if (static_cast<int64_t>(resp.incidents.size()) >= limit) break;
      if (!IsIncident(e)) continue;
      Incident inc;
      inc.id = "inc-" + e.id;
      inc.title = e.detail.empty() ? e.type : e.detail;
      // Kept in its stored case, though the test for an incident ignores case.
      inc.severity = e.severity;
      // Fixed: acknowledging or dismissing sets only the fields FillAck writes and leaves this
      // "open".
      inc.status = "open";
      inc.created_at = e.timestamp;
      inc.event_id = e.id;
      // The incident's event is one of those read: its stored route, else
      // the read-time one.
      if (!e.route.empty()) {
        inc.route = e.route;
        inc.route_label = e.route_label;
      } else {
        types::EventDestination d = types::InferEventDestination(e.type, e.resource);
        inc.route = std::move(d.route);
        inc.route_label = std::move(d.label);
      }
      resp.incidents.push_back(std::move(inc));
    }
    // Gives keys such as "incident:inc-evt-03", the form a client has to send to acknowledge an
    // incident.
    if (!ApplyAcknowledgements(*o_.store, resp.incidents, "incident:")) return (void)Unavailable(w);
    resp.updated_at = Now();
    Reply(w, resp);
  }

  void IntCompliance(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    auto events = o_.store->LatestEvents(kIntelligenceWindow);
    if (!events) return (void)Unavailable(w);
    ComplianceResponse resp;
    resp.framework = std::string(TrimSpace(r.QueryValue("framework")));
    // The name is only echoed in the reply; it changes neither the score nor the controls.
    if (resp.framework.empty()) resp.framework = "SOC2";
    resp.compliance_score = HealthScore(*events);
    // The bounds belong to the better status: 90 is compliant, 89 and 70 are warning, 69 is
    // non_compliant.
    std::string status = resp.compliance_score < 70   ? "non_compliant"
                         : resp.compliance_score < 90 ? "warning"
                                                      : "compliant";
    Time now = Now();
    // The controls are not assessed one by one; each takes the status drawn from the shared score,
    // and the same time.
    for (const char* id : {"CC6.1", "CC7.2", "CC8.1"}) resp.controls.push_back({id, status, now});
    Reply(w, resp);
  }

  // The acknowledge (dismiss false) and clear (true) routes.
  void Acknowledge(ResponseWriter& w, Request& r, bool dismiss) {
    if (r.method != "POST") return MethodNotAllowed(w);
    AckRequest req;
    // Only the first kMaxBodyBytes are read, so JSON cut off at that point fails to decode and
    // gets the 400.
    if (!json::Decode(core::httpjson::ReadBodyPrefix(r.body.get(), kMaxBodyBytes), req)) {
      return SendError(w, 400, "invalid request body");
    }
    std::string actor = o_.acting_identity ? o_.acting_identity(r) : std::string();
    // Covers both a missing identity function and one that returns nothing for this request.
    if (actor.empty()) actor = "system";
    std::vector<types::NotificationAcknowledgement> done;
    for (const std::string& raw : req.notification_ids) {
      std::string_view id = TrimSpace(raw);
      // Blank ids are skipped without an error, while repeated ids are each written and each
      // listed in the reply.
      if (id.empty()) continue;
      // Each id is a separate store call, so a failure partway answers 500 while the earlier ids
      // stay written.
      auto ack = dismiss ? o_.store->DismissNotification(id, actor) : o_.store->AcknowledgeNotification(id, actor);
      if (!ack) {
        return SendError(w, 500, dismiss ? "failed to clear notifications" : "failed to acknowledge notifications");
      }
      done.push_back(std::move(*ack));
    }
    if (dismiss) Reply(w, ClearResponse{std::move(done)});
    else Reply(w, AckResponse{std::move(done)});
  }

 private:
  // Returns false so that a bool helper can answer and report failure in one statement. The
  // store's own error is not passed in, which keeps its text out of the reply.
  static bool Unavailable(ResponseWriter& w) {
    SendError(w, 503, kStoreUnavailable);
    return false;
  }

  HandlerOptions o_;
};

}  // namespace

// Each handler captures the shared pointer, so the Views object lives as long as any copy of a
// handler does. Members not assigned here stay empty.
Handlers NewHandlers(HandlerOptions options) {
  auto v = std::make_shared<Views>(std::move(options));
  // Takes only methods with the plain two-argument form; Acknowledge needs its dismiss flag as
  // well, so its two routes get their own lambdas below.
  auto bind = [v](void (Views::*m)(ResponseWriter&, Request&)) {
    return core::httpjson::Guarded([v, m](ResponseWriter& w, Request& r) { ((*v).*m)(w, r); });
  };
  Handlers h;
  h.Events = bind(&Views::Events);
  h.IntStatus = bind(&Views::IntStatus);
  h.IntEvents = bind(&Views::IntEvents);
  h.IntIncidents = bind(&Views::IntIncidents);
  h.IntCompliance = bind(&Views::IntCompliance);
  h.NotificationsAck =
      core::httpjson::Guarded([v](ResponseWriter& w, Request& r) { v->Acknowledge(w, r, false); });
  h.NotificationsClear =
      core::httpjson::Guarded([v](ResponseWriter& w, Request& r) { v->Acknowledge(w, r, true); });
  return h;
}

}  // namespace velnor::monitoring
