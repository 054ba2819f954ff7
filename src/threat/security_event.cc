/*
 * Turns security records into monitoring events and builds the record of a remediation that
 * failed. A failure record stores its error, reason and requested action in the evidence map, and
 * the conversion reads them back under the same keys, so both functions must agree on those names.
 */
#include "threat/security_event.h"

#include <fmt/format.h>

namespace velnor::threat {

types::MonitoringEvent SecurityMonitoringEvent(const SecurityEvent& e, std::string_view actor) {
  std::string resource;
  // When all six are empty, resource stays empty.
  for (const std::string* c : {&e.target.resource, &e.target.node_id, &e.subject.node_id, &e.subject.peer_id,
                               &e.subject.ip, &e.target.ip}) {
    if (!c->empty()) {
      resource = *c;
      break;
    }
  }
  std::string detail = e.summary;
  // An empty value adds neither label nor separator, and an empty summary leaves no leading " | ".
  auto part = [&detail](std::string_view label, std::string_view value) {
    if (value.empty()) return;
    if (!detail.empty()) detail += " | ";
    detail += label;
    detail += value;
  };
  // A missing key gives an empty string, which part then drops.
  auto ev = [&e](const char* key) -> std::string {
    auto it = e.evidence.find(key);
    return it == e.evidence.end() ? std::string() : it->second;
  };
  part("suggested_action=", e.suggested_action);
  part("executed_action=", e.executed_action);
  part("confidence=", ev("confidence"));
  // A duration of "0" is left out just like a missing one.
  if (std::string d = ev("suggested_duration_seconds"); d != "0") part("suggested_duration_seconds=", d);
  part("requested_action=", ev("requested_action"));
  part("reason=", ev("reason"));
  part("error=", ev("error"));
  return types::NewMonitoringEvent(fmt::format("{}.{}", e.domain, e.kind), e.severity, actor, resource, detail);
}

SecurityEvent RemediationFailedEvent(const types::RemediationRequest& req, std::string_view error, Time now) {
  SecurityEvent e;
  e.domain = req.source_domain;
  e.kind = "remediation_failed";
  e.severity = "error";
  e.summary = fmt::format("Failed to execute {}", req.action);
  e.subject = req.subject;
  e.evidence = {{"error", std::string(error)}, {"reason", req.reason}, {"requested_action", req.action}};
  e.suggested_action = req.action;
  e.correlation_id = req.correlation_id;
  e.timestamp = now;
  return e;
}

}  // namespace velnor::threat
