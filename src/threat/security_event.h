// What the WAF management and the mesh firewall detect and do, in one
// shape, and how such a record becomes a monitoring event: type
// "<domain>.<kind>", the severity unchanged, the resource the first
// non-empty of the target's resource, target node, subject node, subject
// peer, subject address and target address, and a detail of the summary
// followed by the suggested and executed actions and five evidence values.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/time.h"
#include "types/monitoring.h"
#include "types/policy.h"

namespace velnor::threat {

struct SecurityTarget {
  std::string ip;
  std::string node_id;
  std::string resource;
  std::string path;  // not carried into the event
};

struct SecurityEvent {
  std::string id;
  std::string domain;
  std::string kind;
  std::string severity;
  std::string summary;
  types::RemediationSubject subject;
  SecurityTarget target;
  std::map<std::string, std::string> evidence;
  std::string suggested_action;
  std::string executed_action;
  std::string correlation_id;
  Time timestamp;
};

// The monitoring event of e recorded by actor (no id, no time: the store
// gives both).
types::MonitoringEvent SecurityMonitoringEvent(const SecurityEvent& e, std::string_view actor);

// The "remediation_failed" record of a request that failed with error.
SecurityEvent RemediationFailedEvent(const types::RemediationRequest& req, std::string_view error, Time now);

}  // namespace velnor::threat
