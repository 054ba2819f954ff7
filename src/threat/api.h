// The agents' flow reports ("/v1/firewall/mesh/observe" and its batch form)
// and the remediation policy settings ("/v1/settings/security/remediation").
//
// A report is bound to the node whose node token made the request, charged
// to that node's token bucket, and given to the detector; each threat event
// it raises is planned under the remediation policy, stored as a signal of
// an incident, written to the event feed as a security event, and, for a
// confirmed compromise by a known peer whose incident is eligible,
// answered by quarantining the peer at once.
//
// The policy is read from the store once and kept until a PUT replaces it.
//
// Thread safety: every handler may run on many threads at once; the
// detector, the limiter and the policy cache guard themselves, and no lock
// of this area is held across a call into the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/http.h"
#include "core/log.h"
#include "threat/detector.h"
#include "threat/limiter.h"
#include "threat/security_event.h"
#include "types/mesh_incident.h"
#include "types/remediation.h"

namespace velnor::store {
class HybridStore;
}

namespace velnor::threat {

inline constexpr int64_t kObserveBodyLimit = 64 * 1024;
inline constexpr int64_t kObserveBatchBodyLimit = 512 * 1024;
inline constexpr size_t kObserveBatchMaxSize = 64;
inline constexpr std::string_view kMeshFirewallActor = "system:mesh-firewall";

// The remediation policy as the automatic decisions read it.
class RemediationPolicyCache {
 public:
  explicit RemediationPolicyCache(std::shared_ptr<store::HybridStore> s) : store_(std::move(s)) {}
  // The stored policy (defaults without a store, or when it cannot be read;
  // a failed read is not kept).
  types::RemediationPolicySettings Get() EXCLUDES(mu_, put_mu_);
  // Stores the normalised policy and keeps it. Errors: the store's (the
  // cached policy is then unchanged).
  Result<types::RemediationPolicySettings> Put(const types::RemediationPolicySettings& s) EXCLUDES(mu_, put_mu_);

 private:
  std::shared_ptr<store::HybridStore> store_;
  Mutex put_mu_;  // orders the writes, so the cache ends as the last row
  Mutex mu_ ACQUIRED_AFTER(put_mu_);
  std::optional<types::RemediationPolicySettings> cached_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

struct ObservationDeps {
  std::shared_ptr<store::HybridStore> store;  // may be null
  MeshThreatDetector* detector = nullptr;
  ObserveRateLimiter* limiter = nullptr;
  std::shared_ptr<RemediationPolicyCache> policy;
  // The remediation order with its audit (a failure is logged and recorded
  // as "remediation_failed" there).
  std::function<Status(const types::RemediationRequest&, std::string_view actor)> execute;
  // Records a security event; never fails.
  std::function<void(const SecurityEvent&, std::string_view actor)> record;
  // Stores a monitoring event; never fails.
  std::function<void(const types::MonitoringEvent&)> add_event;
  core::StructuredLogger* logger = nullptr;  // may be null
  const Clock* clock = &SystemClock();
};

class ObservationAPI {
 public:
  explicit ObservationAPI(ObservationDeps d) : d_(std::move(d)) {}

  void Observe(core::http::ResponseWriter& w, core::http::Request& r) const;
  void ObserveBatch(core::http::ResponseWriter& w, core::http::Request& r) const;
  void RemediationSettings(core::http::ResponseWriter& w, core::http::Request& r) const;

  struct Binding {
    std::string node_id;
    std::string own;  // the address one end must be; empty without a store
    int status = 0;   // 0: bound; else the answer's status with error
    std::string error;
  };
  // Ties obs to the request's node token: sets its node_id, and requires
  // one end to be the node's mesh IPv4 address (its mesh IPv6 address when
  // it has no IPv4 one).
  Binding Bind(const core::http::Request& r, MeshTrafficObservation& obs) const;
  // The same for a later item of the batch whose first item gave bound:
  // the node's record is read once per request.
  Binding Rebind(const Binding& bound, MeshTrafficObservation& obs) const;
  // The completed events obs raised. Errors: "persist mesh incident: ..."
  // (events handled before stay recorded).
  Result<std::vector<MeshThreatEvent>> Process(const MeshTrafficObservation& obs) const;

 private:
  Result<types::Incident> AutoQuarantine(const types::Incident& incident, const MeshThreatEvent& ev,
                                         const types::RemediationPlan& plan) const;
  void LogError(std::string_view event, core::LogFields fields) const;

  ObservationDeps d_;
};

// Trimmed texts equal as addresses (as texts when either does not parse);
// false when either is empty.
bool MeshIPMatches(std::string_view left, std::string_view right);

}  // namespace velnor::threat
