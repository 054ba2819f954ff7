/*
 * Answers the console's HTTP requests about the mesh firewall. A handler checks the method first,
 * then that a store is present where it needs one, and turns the result of its call into JSON or a
 * short text error. Failed store reads go through StoreFailure, which tells an outage from other
 * errors. An operator action travels from IncidentItem to Action to Apply, which carries it out
 * through the hooks in d_, records it in the store and then reports a security event. Summary and
 * Quarantine answer from the detector and the list hook, without the store.
 */
#include "threat/incidents_api.h"

#include <fmt/format.h>

#include "auth/identity.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "store/hybrid_store.h"
#include "store/parts/mesh_incidents_ops.h"
#include "store/parts/store_outage.h"

namespace velnor::threat {

using core::http::Request;
using core::http::ResponseWriter;
using types::Incident;
using types::IncidentAction;

namespace {

constexpr std::string_view kIncidentsPrefix = "/v1/firewall/mesh/incidents/";
constexpr std::string_view kQuarantinePrefix = "/v1/firewall/mesh/quarantine/";

void Text(ResponseWriter& w, int status, std::string_view message) { core::http::Error(w, message, status); }

// The value is encoded before anything is written to w, so a value that fails to encode can still
// be answered with a 500.
template <typename T>
void JSON(ResponseWriter& w, int status, const T& v) {
  auto body = json::Encode(v);
  if (!body) return Text(w, 500, "Internal server error");
  core::http::WriteJSONText(w, status, *body);
}

// 503 for an outage, else 500 with message.
void StoreFailure(ResponseWriter& w, const Error& err, std::string_view message) {
  // The outage test comes first because message is meant for the 500 alone; an outage gets the
  // standard unavailable answer.
  if (store::IsStoreOutage(err)) return core::httpjson::SendUnavailable(w);
  Text(w, 500, message);
}

// The name stored with actions and events. A session user id that is empty or blank after trimming
// becomes "system", so the actor is never empty.
std::string Actor(const Request& r) {
  std::string who(TrimSpace(auth::SessionUserID(r)));
  return who.empty() ? "system" : who;
}

// The body of the action answer. An empty error is left out of the JSON, so a successful action
// has just the "incident" and "action" keys.
struct ActionAnswer {
  Incident incident;
  IncidentAction action;
  std::string error;
};
VELNOR_JSON(ActionAnswer,
            F("incident", &ActionAnswer::incident),
            F("action", &ActionAnswer::action),
            F("error", &ActionAnswer::error, kOmitEmpty))

MeshThreatEvent EventOf(const types::IncidentSignal& s) {
  MeshThreatEvent e;
  // A signal without an event_id is listed under its own id, so the event has an id whenever the
  // signal carries either one.
  e.id = s.event_id.empty() ? s.id : s.event_id;
  e.incident_id = s.incident_id;
  e.node_id = s.node_id;
  e.kind = s.kind;
  e.severity = s.severity;
  e.source_ip = s.source_ip;
  e.count = s.count;
  e.unique_ports = s.unique_ports;
  e.unique_targets = s.unique_targets;
  e.unique_policies = s.unique_policies;
  e.unique_contexts = s.unique_contexts;
  e.suggested_action = s.suggested_action;
  e.confidence = s.confidence;
  e.suggested_duration_seconds = s.suggested_duration_seconds;
  e.triggered_at = s.observed_at;
  return e;
}

}  // namespace

// Anything outside the four words is false, including an empty or missing value: " Yes " is
// trimmed and lowered to "yes" and counts, while "y" does not.
bool ParseTruthy(std::string_view s) {
  std::string v = AsciiLower(TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string MeshActionSecuritySeverity(const IncidentAction& a) {
  // The status is tested before the action, so a failed quarantine_peer reports "error" and not
  // "warning".
  if (a.status == types::kActionFailed) return "error";
  if (a.action == "quarantine_peer" || a.action == "temporary_block") return "warning";
  return "info";
}

void IncidentsAPI::Events(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  auto signals = store::ListRecentMeshIncidentSignals(*d_.store, 100);
  if (!signals) return StoreFailure(w, signals.error(), "Internal server error");
  json::List<MeshThreatEvent> out = json::List<MeshThreatEvent>::Empty();
  out.reserve(signals->size());
  for (const auto& s : *signals) out.push_back(EventOf(s));
  JSON(w, 200, out);
}

void IncidentsAPI::Summary(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  JSON(w, 200, d_.detector->Snapshot());
}

void IncidentsAPI::Incidents(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  int64_t limit = 100;
  // A limit that ParseInt rejects leaves the 100 in place; a number that it accepts goes to the
  // store as it is.
  if (auto n = ParseInt(TrimSpace(r.QueryValue("limit")))) limit = *n;
  bool include_inactive = ParseTruthy(r.QueryValue("include_inactive"));
  auto list = store::ListMeshIncidents(*d_.store, limit, include_inactive);
  // A failed read is an error, never an empty (or null) list.
  if (!list) {
    if (d_.logger) d_.logger->Error("mesh_incidents_query_failed", {{"error", list.error().message()}});
    return StoreFailure(w, list.error(), "Internal server error");
  }
  JSON(w, 200, json::List<Incident>(std::move(*list)));
}

void IncidentsAPI::IncidentItem(ResponseWriter& w, Request& r) const {
  std::string_view rest = r.path;
  // The prefix is cut by length and not compared. substr throws when its start lies past the end,
  // so the start is capped at the path's size: a path without the final slash gives an empty rest
  // and a 400 below. "/v1/firewall/mesh/incidents/abc/action" leaves "abc/action", which splits
  // into "abc" and "action".
  rest = rest.substr(std::min(rest.size(), kIncidentsPrefix.size()));
  rest = TrimSpace(rest);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return Text(w, 400, "Missing incident id");
  std::vector<std::string> parts = Split(rest, "/");
  std::string id(TrimSpace(parts[0]));
  // The earlier check does not cover a blank segment: a rest of "/ /" loses its slashes, is still
  // one space, and becomes empty when trimmed here.
  if (id.empty()) return Text(w, 400, "Missing incident id");
  // This branch must stand before the GET check, since an action is a POST and Action tests the
  // method itself. Other paths with more than one part, such as "abc/signals", end in the 405
  // below.
  if (parts.size() == 2 && parts[1] == "action") return Action(w, r, id);
  if (parts.size() != 1 || r.method != "GET") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  auto detail = store::GetMeshIncidentDetail(*d_.store, id);
  if (!detail) return StoreFailure(w, detail.error(), "Internal server error");
  // Two levels are tested: the outer result says whether the read worked, the inner one whether
  // the incident exists.
  if (!*detail) return Text(w, 404, "Incident not found");
  JSON(w, 200, **detail);
}

void IncidentsAPI::Action(ResponseWriter& w, Request& r, std::string_view id) const {
  if (r.method != "POST") return Text(w, 405, "Method not allowed");
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  auto incident = store::GetMeshIncident(*d_.store, id);
  if (!incident) return StoreFailure(w, incident.error(), "Internal server error");
  if (!*incident) return Text(w, 404, "Incident not found");
  // Asking for one byte more than the limit makes an oversized body visible without reading all of
  // it: 65536 bytes pass, while a longer body comes back as 65537 and is refused below, before it
  // is decoded.
  std::string body = core::httpjson::ReadBodyPrefix(r.body.get(), kIncidentActionBodyLimit + 1);
  MeshIncidentActionRequest req;
  if (static_cast<int64_t>(body.size()) > kIncidentActionBodyLimit || !json::Decode(body, req)) {
    return Text(w, 400, "Invalid request body");
  }
  // Apply compares the action exactly, so surrounding spaces are removed here. Case still matters:
  // " suppress " works, "Suppress" is unsupported.
  req.action = std::string(TrimSpace(req.action));
  if (req.action.empty()) return Text(w, 400, "Missing action");
  Applied done = Apply(**incident, req, Actor(r));
  ActionAnswer answer{std::move(done.incident), std::move(done.action), ""};
  // A store that could not take the change: try again later, no verdict.
  if (done.error && store::IsStoreOutage(*done.error)) return core::httpjson::SendUnavailable(w);
  // The answer still carries the incident and the action, so the console can show what was
  // attempted. For an unsupported action both are empty records.
  if (done.error) {
    answer.error = done.error->message();
    return JSON(w, 502, answer);
  }
  JSON(w, 200, answer);
}

// Works in three steps: the chosen branch runs the action and sets the incident's next status or a
// failure, a failure then rewrites the action record, and the store records the outcome before the
// event goes out. d_.store is used without a check, so a caller must make sure that it is set, as
// Action does.
IncidentsAPI::Applied IncidentsAPI::Apply(const Incident& incident, const MeshIncidentActionRequest& req,
                                          std::string_view actor) const {
  const Time now = d_.clock->Now().UTC();
  IncidentAction a;
  a.incident_id = incident.id;
  a.action = req.action;
  // The record starts as executed; the failure block further down turns it into a failed one.
  a.status = std::string(types::kActionExecuted);
  a.actor = std::string(actor);
  a.reason = std::string(TrimSpace(req.reason));
  a.created_at = a.executed_at = now;
  a.evidence = json::Map<std::string>{{"incident_id", incident.id}};
  const types::RemediationSubject subject{incident.source_ip, incident.peer_id, incident.node_id};

  std::optional<Error> failure;
  std::string status;
  // Shared by the quarantine and the block. The default reason is written into a, so the order
  // sent out and the recorded action give the same reason.
  auto remediate = [&](std::string_view action, std::string_view default_reason) {
    if (a.reason.empty()) a.reason = std::string(default_reason);
    types::RemediationRequest rr;
    rr.source_domain = "mesh_firewall";
    rr.action = std::string(action);
    rr.subject = subject;
    // A duration below 1 means that the operator chose none: with a suggestion of 600, a request
    // of 0 gives 600 and a request of 30 gives 30.
    rr.duration_seconds = req.duration_seconds >= 1 ? req.duration_seconds : incident.suggested_duration_seconds;
    rr.confidence = incident.confidence;
    rr.reason = a.reason;
    rr.correlation_id = incident.id;
    // Without an execute hook nothing can be enforced, so the action is recorded as failed instead
    // of passing as executed.
    Status st = d_.execute ? d_.execute(rr, actor) : Status(Fail("firewall service is not available"));
    if (!st) failure = st.error();
  };
  if (req.action == "quarantine_peer") {
    status = std::string(types::kIncidentQuarantined);
    // A missing peer id sets failure instead of returning, so that the attempt is still recorded
    // on the incident.
    if (TrimSpace(incident.peer_id).empty()) {
      failure = Error("incident peer_id is required for quarantine");
    } else {
      remediate("quarantine_peer", "manual_mesh_quarantine");
    }
  } else if (req.action == "temporary_block") {
    status = std::string(types::kIncidentActioned);
    if (TrimSpace(incident.source_ip).empty()) {
      failure = Error("incident source_ip is required for temporary block");
    } else {
      remediate("temporary_block", "manual_mesh_temporary_block");
    }
  } else if (req.action == "release_quarantine") {
    status = std::string(types::kIncidentResolved);
    if (TrimSpace(incident.peer_id).empty()) {
      // Unlike execute, an unset remove_quarantine hook counts as success, and the incident moves
      // on to resolved.
      failure = Error("incident peer_id is required to release quarantine");
    } else if (Status st = d_.remove_quarantine ? d_.remove_quarantine(incident.peer_id) : Status(Ok()); !st) {
      failure = st.error();
    } else {
      if (a.reason.empty()) a.reason = "manual_mesh_quarantine_release";
      // This event marks the end of the containment and comes on top of the incident_action event
      // below. It goes out before the store write, so it stands even if the recording fails.
      SecurityEvent se;
      se.domain = "mesh_firewall";
      se.kind = "quarantine_released";
      se.severity = "info";
      se.summary = fmt::format("Mesh peer quarantine released for {}", incident.peer_id);
      se.subject = subject;
      se.evidence = {{"reason", a.reason}, {"incident_id", incident.id}};
      se.timestamp = now;
      if (d_.record) d_.record(se, actor);
    }
  } else if (req.action == "suppress") {
    status = std::string(types::kIncidentSuppressed);
  } else if (req.action == "acknowledge") {
    status = std::string(types::kIncidentAcknowledged);
  } else if (req.action == "mark_benign") {
    status = std::string(types::kIncidentBenign);
  } else {
    return Applied{{}, {}, Error("unsupported action")};
  }

  // A failed action must not move the incident, so the status picked by the branch is replaced
  // with the current one. executed_at goes back to the zero time, while created_at still tells
  // when the attempt was made.
  if (failure) {
    a.status = std::string(types::kActionFailed);
    a.error = failure->message();
    a.executed_at = Time();
    a.evidence["error"] = a.error;
    status = incident.status;
  }
  auto recorded = store::RecordMeshIncidentAction(*d_.store, a, status, false, false);
  if (!recorded) {
    Incident before = incident;
    before.signals.clear();
    before.actions.clear();
    // When both steps fail, the execution's error stays the main one and the recording's message
    // is added to it as text.
    if (failure) {
      return Applied{std::move(before), std::move(a),
                     Wrap(*failure, fmt::format("additionally failed to record action: {}",
                                                recorded.error().message()))};
    }
    return Applied{std::move(before), std::move(a), recorded.error()};
  }
  // A reference into recorded, so the moves out of recorded have to wait for the return, after the
  // event has been built and sent.
  const IncidentAction& done = recorded->action;
  SecurityEvent se;
  se.domain = "mesh_firewall";
  se.kind = "incident_action";
  se.severity = MeshActionSecuritySeverity(done);
  se.summary = fmt::format("Mesh incident {} action {}", incident.id, done.action);
  se.subject = subject;
  se.evidence = {{"incident_id", incident.id},
                 {"action", done.action},
                 {"action_status", done.status},
                 {"reason", done.reason},
                 {"error", done.error}};
  se.timestamp = now;
  if (d_.record) d_.record(se, actor);
  return Applied{std::move(recorded->incident), std::move(recorded->action), failure};
}

void IncidentsAPI::Quarantine(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") return Text(w, 405, "Method not allowed");
  std::vector<types::QuarantineEntry> list;
  // Without a list hook the answer is an empty list with 200, not an error.
  if (d_.list_quarantine) list = d_.list_quarantine(d_.clock->Now().UTC());
  JSON(w, 200, json::List<types::QuarantineEntry>(std::move(list)));
}

void IncidentsAPI::QuarantineItem(ResponseWriter& w, Request& r) const {
  if (r.method != "DELETE") return Text(w, 405, "Method not allowed");
  std::string_view rest = r.path;
  // Only white space is trimmed. Slashes stay part of the id, unlike in IncidentItem, so "a/b"
  // names one peer.
  std::string peer(TrimSpace(rest.substr(std::min(rest.size(), kQuarantinePrefix.size()))));
  if (peer.empty()) return Text(w, 400, "Missing peer id");
  // Tested before the containment is touched, so that a release which cannot be recorded does not
  // start.
  if (!d_.store) return core::httpjson::SendUnavailable(w);
  std::string reason(TrimSpace(r.QueryValue("reason")));
  std::string actor = Actor(r);
  const Time now = d_.clock->Now().UTC();
  // The containment ends first, and for good (its row and the stored
  // state): a crash after it leaves incidents that the hourly expiry
  // resolves, never a resolved incident beside a peer still contained.
  if (d_.remove_quarantine) {
    if (Status st = d_.remove_quarantine(peer); !st) {
      if (d_.logger) d_.logger->Error("mesh_quarantine_remove_failed", {{"peer_id", peer}, {"error", st.error().message()}});
      return StoreFailure(w, st.error(), "Failed to remove quarantine");
    }
  }
  auto released = store::RecordMeshQuarantineRelease(*d_.store, peer, actor, reason, now);
  if (!released) {
    if (d_.logger) {
      d_.logger->Error("mesh_quarantine_release_record_failed",
                       {{"peer_id", peer}, {"error", released.error().message()}});
    }
    return StoreFailure(w, released.error(), "Failed to record quarantine release");
  }
  SecurityEvent se;
  se.domain = "mesh_firewall";
  se.kind = "quarantine_released";
  se.severity = "info";
  se.summary = fmt::format("Mesh peer quarantine released for {}", peer);
  // With the reason "cleaned", the summary for p1 reads "Mesh peer quarantine released for p1:
  // cleaned".
  if (!reason.empty()) se.summary += ": " + reason;
  se.subject.peer_id = peer;
  se.evidence = {{"reason", reason}, {"released_incidents", std::to_string(released->incidents.size())}};
  se.timestamp = now;
  if (d_.record) d_.record(se, actor);
  w.WriteHeader(204);
}

}  // namespace velnor::threat
