// Mesh threat detection in the API object: the security-event bridge, the
// audited remediation orders, and the observation and remediation-policy
// handlers over this handler's detector, limiter and policy cache.
#include <fmt/format.h>

#include "api/handler.h"
#include "threat/quarantine_store.h"
#include "store/parts/monitoring_ops.h"

namespace velnor::api {

// Turns the event into the monitoring record the store keeps, with the actor attached. Without a
// store the event is dropped and the caller is not told, so anything that must survive that case
// has to be logged as well.
void Handler::recordSecurityEvent(const threat::SecurityEvent& e, std::string_view actor) const {
  if (!store_) return;
  store::AddEvent(*store_, threat::SecurityMonitoringEvent(e, actor));
}

// Runs the order and passes its status back unchanged; success leaves at once and writes nothing
// here. A failure is logged first and then stored, so the log line exists even when
// recordSecurityEvent has no store to write to.
Status Handler::executeRemediationWithAudit(const types::RemediationRequest& req, std::string_view actor) const {
  Status st = executeRemediation(req, actor);
  if (st) return st;
  logger_->Error("security_remediation_failed", {{"source_domain", req.source_domain},
                                                 {"action", req.action},
                                                 {"peer_id", req.subject.peer_id},
                                                 {"ip", req.subject.ip},
                                                 {"reason", req.reason},
                                                 {"error", st.error().message()}});
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  recordSecurityEvent(threat::RemediationFailedEvent(req, st.error().message(), clock->Now().UTC()), actor);
  return st;
}

void Handler::InitThreat() {
  // The same clock goes to the detector, the limiter and both dependency sets, so their times
  // agree. The system clock is used when none was injected.
  const Clock* clock = services_.clock != nullptr ? services_.clock : &SystemClock();
  mesh_detector_ = std::make_shared<threat::MeshThreatDetector>(clock);
  observe_limiter_ = std::make_shared<threat::ObserveRateLimiter>(clock);
  remediation_policy_ = std::make_shared<threat::RemediationPolicyCache>(store_);
  // The detector and limiter are handed over as raw pointers, so the members that own them must
  // stay in place for as long as the APIs built here are in use. The policy cache is shared
  // instead.
  threat::ObservationDeps d;
  d.store = store_;
  d.detector = mesh_detector_.get();
  d.limiter = observe_limiter_.get();
  d.policy = remediation_policy_;
  // The handler outlives its routes, which hold the API.
  d.execute = [this](const types::RemediationRequest& req, std::string_view actor) {
    return executeRemediationWithAudit(req, actor);
  };
  d.record = [this](const threat::SecurityEvent& e, std::string_view actor) { recordSecurityEvent(e, actor); };
  d.add_event = [this](const types::MonitoringEvent& e) { recordEvent(e); };
  d.logger = logger_;
  d.clock = clock;
  threat_api_ = std::make_shared<threat::ObservationAPI>(std::move(d));

  threat::IncidentsDeps in;
  in.store = store_;
  in.detector = mesh_detector_.get();
  // Listing and release are both wired only for a MeshQuarantine. Another quarantine type gets
  // listing through Snapshot and leaves remove_quarantine unset; with no quarantine the cast
  // yields null and both hooks stay empty.
  if (auto q = std::dynamic_pointer_cast<threat::MeshQuarantine>(services_.quarantine)) {
    in.list_quarantine = [q](Time now) { return q->List(now); };
    in.remove_quarantine = [q](std::string_view peer) { return q->Release(peer); };
  } else if (services_.quarantine) {
    in.list_quarantine = [q = services_.quarantine](Time now) { return q->Snapshot(now); };
  }
  in.execute = [this](const types::RemediationRequest& req, std::string_view actor) {
    return executeRemediationWithAudit(req, actor);
  };
  in.record = [this](const threat::SecurityEvent& e, std::string_view actor) { recordSecurityEvent(e, actor); };
  in.logger = logger_;
  in.clock = clock;
  incidents_api_ = std::make_shared<threat::IncidentsAPI>(std::move(in));
}

}  // namespace velnor::api
