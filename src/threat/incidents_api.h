// The console's view of the mesh firewall: the recent threat events (the
// stored signals, so they survive restarts), the detector's summary, the
// incident list and detail, the six operator actions on an incident, the
// quarantine list and the release of a quarantined peer.
//
// Errors are plain text, except the action answer, which is the JSON
// object {"incident", "action", "error"} with 502. A store outage answers
// 503.
//
// Thread safety: every handler may run on many threads at once; nothing
// here holds a lock across a call into the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/http.h"
#include "core/log.h"
#include "threat/detector.h"
#include "threat/security_event.h"
#include "types/mesh_incident.h"
#include "types/policy.h"

namespace velnor::store {
class HybridStore;
}

namespace velnor::threat {

inline constexpr int64_t kIncidentActionBodyLimit = 64 * 1024;

struct MeshIncidentActionRequest {
  std::string action;
  std::string reason;
  int64_t duration_seconds = 0;
};
VELNOR_JSON(MeshIncidentActionRequest,
            F("action", &MeshIncidentActionRequest::action),
            F("reason", &MeshIncidentActionRequest::reason),
            F("duration_seconds", &MeshIncidentActionRequest::duration_seconds))

struct IncidentsDeps {
  std::shared_ptr<store::HybridStore> store;  // may be null: every route answers 503
  MeshThreatDetector* detector = nullptr;     // required
  // The unexpired containments at now, newest first, with their delivery
  // times; and the end of one peer's containment.
  std::function<std::vector<types::QuarantineEntry>(Time now)> list_quarantine;
  std::function<Status(std::string_view peer_id)> remove_quarantine;
  // The remediation order with its audit.
  std::function<Status(const types::RemediationRequest&, std::string_view actor)> execute;
  // Records a security event; never fails.
  std::function<void(const SecurityEvent&, std::string_view actor)> record;
  core::StructuredLogger* logger = nullptr;  // may be null
  const Clock* clock = &SystemClock();
};

class IncidentsAPI {
 public:
  explicit IncidentsAPI(IncidentsDeps d) : d_(std::move(d)) {}

  void Events(core::http::ResponseWriter& w, core::http::Request& r) const;
  void Summary(core::http::ResponseWriter& w, core::http::Request& r) const;
  void Incidents(core::http::ResponseWriter& w, core::http::Request& r) const;
  // "/v1/firewall/mesh/incidents/<id>" (GET) and ".../<id>/action" (POST).
  void IncidentItem(core::http::ResponseWriter& w, core::http::Request& r) const;
  void Quarantine(core::http::ResponseWriter& w, core::http::Request& r) const;
  // DELETE "/v1/firewall/mesh/quarantine/<peer id>": resolves the peer's
  // quarantined incidents, then ends its containment; 204.
  void QuarantineItem(core::http::ResponseWriter& w, core::http::Request& r) const;

  struct Applied {
    types::Incident incident;  // without signals and actions
    types::IncidentAction action;
    std::optional<Error> error;
  };
  // Runs one operator action on incident and records it. error: the
  // execution's (the failed action recorded, the incident's status kept),
  // "unsupported action" (empty records, nothing recorded), or the
  // recording's (the incident as it was, the unrecorded action).
  Applied Apply(const types::Incident& incident, const MeshIncidentActionRequest& req, std::string_view actor) const;

 private:
  void Action(core::http::ResponseWriter& w, core::http::Request& r, std::string_view id) const;

  IncidentsDeps d_;
};

// After trimming and lower-casing: "1", "on", "yes" and "true".
bool ParseTruthy(std::string_view s);
// "error" for a failed action, "warning" for a quarantine or a block, else
// "info".
std::string MeshActionSecuritySeverity(const types::IncidentAction& a);

}  // namespace velnor::threat
