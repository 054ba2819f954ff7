// Mesh incidents: the threat events of one hostile entity (a known peer,
// else a bare source address) gathered into one record operators act on,
// the scored signals that built it and the actions taken on it, with the
// pure rules every layer derives an incident's key, severity, title,
// summary, score and eligibility for automatic action from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// Severities, rising: rank 1, 2, 3.
inline constexpr std::string_view kIncidentSuspicious = "suspicious";
inline constexpr std::string_view kIncidentDangerous = "dangerous";
inline constexpr std::string_view kIncidentThreat = "threat";

// Statuses: the first four are active, the last three inactive.
inline constexpr std::string_view kIncidentOpen = "open";
inline constexpr std::string_view kIncidentAcknowledged = "acknowledged";
inline constexpr std::string_view kIncidentActioned = "actioned";
inline constexpr std::string_view kIncidentQuarantined = "quarantined";
inline constexpr std::string_view kIncidentResolved = "resolved";
inline constexpr std::string_view kIncidentSuppressed = "suppressed";
inline constexpr std::string_view kIncidentBenign = "benign";

inline constexpr std::string_view kActionExecuted = "executed";
inline constexpr std::string_view kActionFailed = "failed";

// One scored threat event.
struct IncidentSignal {
  std::string id;
  std::string incident_id;
  std::string event_id;
  std::string entity_key;
  std::string node_id;
  std::string peer_id;
  std::string source_ip;
  std::string kind;
  std::string severity;
  std::string confidence;
  std::string suggested_action;
  int64_t suggested_duration_seconds = 0;
  int64_t score_delta = 0;
  int64_t count = 0;
  int64_t unique_ports = 0;
  int64_t unique_targets = 0;
  int64_t unique_policies = 0;
  int64_t unique_contexts = 0;
  json::Map<std::string> evidence;
  Time observed_at;
};
VELNOR_JSON_SHARED(IncidentSignal,
            F("id", &IncidentSignal::id),
            F("incident_id", &IncidentSignal::incident_id, kOmitEmpty),
            F("event_id", &IncidentSignal::event_id, kOmitEmpty),
            F("entity_key", &IncidentSignal::entity_key, kOmitEmpty),
            F("node_id", &IncidentSignal::node_id, kOmitEmpty),
            F("peer_id", &IncidentSignal::peer_id, kOmitEmpty),
            F("source_ip", &IncidentSignal::source_ip, kOmitEmpty),
            F("kind", &IncidentSignal::kind),
            F("severity", &IncidentSignal::severity, kOmitEmpty),
            F("confidence", &IncidentSignal::confidence, kOmitEmpty),
            F("suggested_action", &IncidentSignal::suggested_action, kOmitEmpty),
            F("suggested_duration_seconds", &IncidentSignal::suggested_duration_seconds, kOmitEmpty),
            F("score_delta", &IncidentSignal::score_delta),
            F("count", &IncidentSignal::count),
            F("unique_ports", &IncidentSignal::unique_ports, kOmitEmpty),
            F("unique_targets", &IncidentSignal::unique_targets, kOmitEmpty),
            F("unique_policies", &IncidentSignal::unique_policies, kOmitEmpty),
            F("unique_contexts", &IncidentSignal::unique_contexts, kOmitEmpty),
            F("evidence", &IncidentSignal::evidence, kOmitEmpty),
            F("observed_at", &IncidentSignal::observed_at))

// One automatic or operator action on an incident.
struct IncidentAction {
  std::string id;
  std::string incident_id;
  std::string action;
  std::string status;
  std::string actor;
  std::string reason;
  std::string error;
  json::Map<std::string> evidence;
  Time created_at;
  Time executed_at;  // zero for a failed action
};
VELNOR_JSON_SHARED(IncidentAction,
            F("id", &IncidentAction::id),
            F("incident_id", &IncidentAction::incident_id),
            F("action", &IncidentAction::action),
            F("status", &IncidentAction::status),
            F("actor", &IncidentAction::actor),
            F("reason", &IncidentAction::reason, kOmitEmpty),
            F("error", &IncidentAction::error, kOmitEmpty),
            F("evidence", &IncidentAction::evidence, kOmitEmpty),
            F("created_at", &IncidentAction::created_at),
            F("executed_at", &IncidentAction::executed_at))

struct Incident {
  std::string id;
  std::string entity_key;
  std::string node_id;
  std::string peer_id;
  std::string source_ip;
  std::string severity;
  std::string status;
  int64_t score = 0;
  int64_t signal_count = 0;
  std::string title;
  std::string summary;
  std::string suggested_action;
  int64_t suggested_duration_seconds = 0;
  std::string confidence;
  std::string last_signal_kind;
  bool auto_action_eligible = false;
  bool auto_action_attempted = false;  // never cleared
  bool auto_actioned = false;          // never cleared
  Time first_seen;
  Time last_seen;
  Time updated_at;
  json::Map<std::string> evidence;
  std::vector<IncidentSignal> signals;  // detail reads only
  std::vector<IncidentAction> actions;  // detail reads only
};
VELNOR_JSON_SHARED(Incident,
            F("id", &Incident::id),
            F("entity_key", &Incident::entity_key),
            F("node_id", &Incident::node_id, kOmitEmpty),
            F("peer_id", &Incident::peer_id, kOmitEmpty),
            F("source_ip", &Incident::source_ip, kOmitEmpty),
            F("severity", &Incident::severity),
            F("status", &Incident::status),
            F("score", &Incident::score),
            F("signal_count", &Incident::signal_count),
            F("title", &Incident::title),
            F("summary", &Incident::summary),
            F("suggested_action", &Incident::suggested_action, kOmitEmpty),
            F("suggested_duration_seconds", &Incident::suggested_duration_seconds, kOmitEmpty),
            F("confidence", &Incident::confidence, kOmitEmpty),
            F("last_signal_kind", &Incident::last_signal_kind, kOmitEmpty),
            F("auto_action_eligible", &Incident::auto_action_eligible),
            F("auto_action_attempted", &Incident::auto_action_attempted),
            F("auto_actioned", &Incident::auto_actioned),
            F("first_seen", &Incident::first_seen),
            F("last_seen", &Incident::last_seen),
            F("updated_at", &Incident::updated_at),
            F("evidence", &Incident::evidence, kOmitEmpty),
            F("signals", &Incident::signals, kOmitEmpty),
            F("actions", &Incident::actions, kOmitEmpty))

// "peer:" and the trimmed peer id; else "ip:" and the trimmed address;
// else "".
std::string IncidentEntityKey(std::string_view peer_id, std::string_view source_ip);
// "threat" and "dangerous" pass, anything else is "suspicious".
std::string NormalizeIncidentSeverity(std::string_view severity);
// The seven statuses pass unchanged, anything else is "open".
std::string NormalizeIncidentStatus(std::string_view status);
bool IsActiveIncidentStatus(std::string_view status);
// 3, 2 or 1 of the normalised severity.
int IncidentSeverityRank(std::string_view severity);
// 80 and above "threat", 50 to 79 "dangerous", below "suspicious".
std::string IncidentSeverityFromScore(int64_t score);
// The normalised right when it ranks strictly higher, else the normalised
// left.
std::string MaxIncidentSeverity(std::string_view left, std::string_view right);
// The score delta of a kind (trimmed, exact): port_scan 55, denied_burst
// 25, lateral_spread 65, confirmed_compromise 90, others 20.
int64_t IncidentSignalScore(std::string_view kind);
// "Port scan", "Denied burst", "Lateral spread", "Confirmed compromise",
// else "Mesh signal".
std::string IncidentSignalLabel(std::string_view kind);
// Threat severity, a peer, no automatic action tried or done, and status
// open or acknowledged (after normalising both).
bool IncidentEligibleForAutoAction(const Incident& incident);
std::string IncidentTitle(std::string_view severity, std::string_view source_ip, std::string_view peer_id);
std::string IncidentSummary(const IncidentSignal& signal);

}  // namespace velnor::types
