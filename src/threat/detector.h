// The mesh threat detector: keeps, per source address inside the mesh, the
// denied and permitted flows agents reported over the last five minutes and
// raises a threat event when a source's denied traffic crosses a threshold
// (a denied burst, a port scan, a lateral spread, and a confirmed
// compromise when a scan and a spread of one source coincide), each kind
// with its own cooldown per source. It also answers the console's summary
// of the last five minutes.
//
// Purely in memory: nothing survives a restart, and event numbers start
// again at 1. It knows nothing of incidents, peers or remediation.
//
// Per source it keeps second buckets of denied and permitted flows and the
// second each port, target, policy and context was last seen, so Observe
// costs what one second of the source's window holds, never a scan of the
// window. Windows are judged to the whole second of the flow times. A
// source with nothing in the window and every cooldown over 30 minutes old
// behaves as an unknown one; such sources are dropped a few per Observe,
// and at most `max_sources` are tracked (flows of further sources are not
// tracked until room is made).
//
// Thread safety: every method may be called from any thread; one mutex
// guards everything, held by Observe for its whole run and by Snapshot a
// few sources at a time, and nothing is called while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace velnor::threat {

// One flow an agent's mesh firewall saw.
struct MeshTrafficObservation {
  std::string node_id;
  std::string source_ip;
  std::string dest_ip;
  std::string protocol;
  int64_t port = 0;  // only values above 0 count
  std::string direction;
  std::string policy_id;
  std::string context_id;
  std::string rule_action;
  bool allowed = false;
  Time observed_at;
  Time denied_at;

  // observed_at when set, else denied_at when set, else now.
  Time timestamp(Time now) const;
};
VELNOR_JSON(MeshTrafficObservation,
            F("node_id", &MeshTrafficObservation::node_id),
            F("source_ip", &MeshTrafficObservation::source_ip),
            F("dest_ip", &MeshTrafficObservation::dest_ip),
            F("protocol", &MeshTrafficObservation::protocol),
            F("port", &MeshTrafficObservation::port),
            F("direction", &MeshTrafficObservation::direction),
            F("policy_id", &MeshTrafficObservation::policy_id, kOmitEmpty),
            F("context_id", &MeshTrafficObservation::context_id, kOmitEmpty),
            F("rule_action", &MeshTrafficObservation::rule_action, kOmitEmpty),
            F("allowed", &MeshTrafficObservation::allowed),
            F("observed_at", &MeshTrafficObservation::observed_at),
            F("denied_at", &MeshTrafficObservation::denied_at))

inline constexpr std::string_view kDeniedBurst = "denied_burst";
inline constexpr std::string_view kPortScan = "port_scan";
inline constexpr std::string_view kLateralSpread = "lateral_spread";
inline constexpr std::string_view kConfirmedCompromise = "confirmed_compromise";

struct MeshThreatEvent {
  std::string id;  // "mesh-threat-" and the event number
  std::string incident_id;
  std::string node_id;
  std::string kind;
  std::string severity;
  std::string source_ip;
  int64_t count = 0;           // denials of the source in the last 60 s
  int64_t unique_ports = 0;    // distinct denied ports in the last 120 s
  int64_t unique_targets = 0;  // distinct denied destinations in the window
  int64_t unique_policies = 0;
  int64_t unique_contexts = 0;
  std::string suggested_action;
  std::string confidence;
  int64_t suggested_duration_seconds = 0;
  Time triggered_at;
};
VELNOR_JSON(MeshThreatEvent,
            F("id", &MeshThreatEvent::id),
            F("incident_id", &MeshThreatEvent::incident_id, kOmitEmpty),
            F("node_id", &MeshThreatEvent::node_id),
            F("kind", &MeshThreatEvent::kind),
            F("severity", &MeshThreatEvent::severity),
            F("source_ip", &MeshThreatEvent::source_ip),
            F("count", &MeshThreatEvent::count),
            F("unique_ports", &MeshThreatEvent::unique_ports),
            F("unique_targets", &MeshThreatEvent::unique_targets),
            F("unique_policies", &MeshThreatEvent::unique_policies),
            F("unique_contexts", &MeshThreatEvent::unique_contexts),
            F("suggested_action", &MeshThreatEvent::suggested_action),
            F("confidence", &MeshThreatEvent::confidence, kOmitEmpty),
            F("suggested_duration_seconds", &MeshThreatEvent::suggested_duration_seconds, kOmitEmpty),
            F("triggered_at", &MeshThreatEvent::triggered_at))

struct MeshSourceScore {
  std::string source_ip;
  int64_t allowed_count = 0;
  int64_t denied_count = 0;
  int64_t unique_ports = 0;
  int64_t unique_targets = 0;
  int64_t unique_policies = 0;
  int64_t unique_contexts = 0;
};
VELNOR_JSON(MeshSourceScore,
            F("source_ip", &MeshSourceScore::source_ip),
            F("allowed_count", &MeshSourceScore::allowed_count),
            F("denied_count", &MeshSourceScore::denied_count),
            F("unique_ports", &MeshSourceScore::unique_ports),
            F("unique_targets", &MeshSourceScore::unique_targets),
            F("unique_policies", &MeshSourceScore::unique_policies),
            F("unique_contexts", &MeshSourceScore::unique_contexts))

struct MeshThreatSummary {
  std::string window_label = "Last 5 minutes";
  int64_t active_sources = 0;
  int64_t total_observations = 0;
  int64_t total_allowed = 0;
  int64_t total_denied = 0;
  int64_t total_threat_events = 0;
  int64_t suggested_quarantines = 0;
  int64_t suggested_blocks = 0;
  json::List<MeshSourceScore> top_sources = json::List<MeshSourceScore>::Empty();
};
VELNOR_JSON(MeshThreatSummary,
            F("window_label", &MeshThreatSummary::window_label),
            F("active_sources", &MeshThreatSummary::active_sources),
            F("total_observations", &MeshThreatSummary::total_observations),
            F("total_allowed", &MeshThreatSummary::total_allowed),
            F("total_denied", &MeshThreatSummary::total_denied),
            F("total_threat_events", &MeshThreatSummary::total_threat_events),
            F("suggested_quarantines", &MeshThreatSummary::suggested_quarantines),
            F("suggested_blocks", &MeshThreatSummary::suggested_blocks),
            F("top_sources", &MeshThreatSummary::top_sources))

// A dotted IPv4 or textual IPv6 address (nothing trimmed) inside the mesh
// IPv4 pool (IPv4-mapped included) or the mesh IPv6 prefix.
bool IsMeshIPString(std::string_view text);
// Both ends are mesh addresses.
bool IsMeshPeerObservation(const MeshTrafficObservation& obs);
// Strictly after now + 2 min or strictly before now - 15 min.
bool ObservationTimestampOutsideSkew(Time ts, Time now);
// Sets observed_at (observed_at, else denied_at, else now when outside the
// skew); clears denied_at of a permitted flow, fills it for a denied one.
void NormalizeObservationTimestamp(MeshTrafficObservation& obs, Time now);

class MeshThreatDetector {
 public:
  static constexpr size_t kDefaultMaxSources = 262144;
  static constexpr size_t kRetainedEvents = 500;

  explicit MeshThreatDetector(const Clock* clock = &SystemClock(), size_t max_sources = kDefaultMaxSources);
  ~MeshThreatDetector();
  MeshThreatDetector(const MeshThreatDetector&) = delete;
  MeshThreatDetector& operator=(const MeshThreatDetector&) = delete;

  // Records a mesh flow (normalising its times against the clock) and
  // returns the events it raised, in the order denied burst, port scan,
  // lateral spread, confirmed compromise. A flow without a source address,
  // or not between two mesh addresses, changes nothing and raises nothing;
  // a permitted flow is recorded but raises nothing.
  std::vector<MeshThreatEvent> Observe(MeshTrafficObservation obs) EXCLUDES(mu_);

  // The last five minutes by the clock; changes nothing. Sources are read a
  // few at a time, so flows recorded meanwhile may or may not be counted.
  MeshThreatSummary Snapshot() EXCLUDES(mu_);

  // How many sources are tracked.
  size_t SourceCount() const EXCLUDES(mu_);

 private:
  struct Source;

  void SweepIdleLocked(Time now, size_t slots) REQUIRES(mu_);
  void DropLocked(uint32_t slot) REQUIRES(mu_);
  Source* FindOrAddLocked(const std::string& source, Time now) REQUIRES(mu_);

  const Clock* clock_;
  const size_t max_sources_;
  mutable Mutex mu_;
  std::unordered_map<std::string, uint32_t> index_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Source>> slots_ GUARDED_BY(mu_);
  std::vector<uint32_t> free_ GUARDED_BY(mu_);
  size_t sweep_cursor_ GUARDED_BY(mu_) = 0;
  std::deque<MeshThreatEvent> events_ GUARDED_BY(mu_);
  int64_t next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace velnor::threat
