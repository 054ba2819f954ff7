/*
 * Decides which changes of a service's runtime status are worth an event and what to remember so
 * that a flapping service does not flood the log. NarrateIngressRuntimeStatus reduces the old and
 * new status to buckets, stops if they are equal, and otherwise returns an updated state with an
 * event when one is due. Nothing is stored or sent here; the caller gets both back and passes the
 * state in again next time.
 */
#include "ingress/runtime_events.h"

#include "base/strings.h"

namespace velnor::ingress {

std::string IngressRuntimeStatusBucket(std::string_view status) {
  std::string s = AsciiLower(TrimSpace(status));
  if (s.empty() || s == "active" || s == "healthy") return "active";
  if (s == "error" || s == "unhealthy") return "outage";
  if (s == "degraded" || s == "recovering") return "degraded";
  // Other statuses are their own bucket, which is how "maintenance" and the pending ones reach the
  // checks below.
  return s;
}

bool IngressMaintenanceWindowActive(std::string_view previous_bucket, Time now,
                                    const types::IngressRuntimeEventState& state) {
  // Coming straight out of maintenance counts however long it lasted; otherwise the grace period
  // runs from the recorded maintenance_at.
  if (previous_bucket == "maintenance") return true;
  if (!state.maintenance_at.IsZero()) return now.Sub(state.maintenance_at) < kMaintenanceGrace;
  return false;
}

bool ShouldEmitIngressRuntimeEvent(std::string_view bucket, Time now, const types::IngressRuntimeEventState& state) {
  if (bucket.empty()) return false;
  if (bucket == "active") return true;
  // The waits below apply only when the last emitted bucket comes up again: an outage returning
  // 300 s after its event is held back, at 600 s it is emitted.
  if (state.last_bucket != bucket || state.last_emitted_at.IsZero()) return true;
  Duration elapsed = now.Sub(state.last_emitted_at);
  if (bucket == "outage") return elapsed >= Duration::Seconds(600);
  if (bucket == "degraded") return elapsed >= Duration::Seconds(900);
  if (bucket == "pending_domain" || bucket == "pending_certificate") return elapsed >= Duration::Seconds(1800);
  return elapsed >= Duration();
}

namespace {

std::optional<RuntimeEvent> EventFor(std::string_view bucket, std::string_view previous, std::string detail) {
  // Moves detail into the event, so it may run only once per call; each branch returns straight
  // after it.
  auto ev = [&](std::string type, std::string severity) {
    return RuntimeEvent{"ingress.service." + type, std::move(severity), std::move(detail)};
  };
  if (bucket == "active") return previous == "maintenance" ? ev("maintenance_completed", "info") : ev("recovered", "info");
  if (bucket == "outage") return ev("outage", "error");
  if (bucket == "degraded") return ev("degraded", "warning");
  if (bucket == "maintenance") return ev("maintenance", "info");
  if (bucket == "pending_domain") return ev("pending_domain", "warning");
  if (bucket == "pending_certificate") return ev("pending_certificate", "warning");
  return std::nullopt;
}

std::string Detail(const types::ServiceRecord& s) {
  std::string out(TrimSpace(s.name));
  if (out.empty()) out = std::string(TrimSpace(s.public_host));
  // Name "api" with message "timeout" gives "api: timeout"; the message stands alone when name and
  // host are blank.
  if (std::string_view msg = TrimSpace(s.status_message); !msg.empty()) out += (out.empty() ? "" : ": ") + std::string(msg);
  return out.empty() ? s.id : out;
}

}  // namespace

RuntimeNarration NarrateIngressRuntimeStatus(const types::ServiceRecord& previous,
                                             const types::ServiceRecord& current,
                                             const std::optional<types::IngressRuntimeEventState>& state,
                                             Time now_fallback) {
  RuntimeNarration out;
  std::string before = IngressRuntimeStatusBucket(previous.status);
  std::string after = IngressRuntimeStatusBucket(current.status);
  if (before == after) return out;
  Time now = current.status_checked.IsZero() ? now_fallback : current.status_checked;
  types::IngressRuntimeEventState s = state.value_or(types::IngressRuntimeEventState{});
  s.resource_id = current.id;
  s.last_transition = now;
  // Degradation around maintenance is expected, so only the transition is saved; last_bucket and
  // last_emitted_at keep describing the last event sent.
  if (after == "degraded" && IngressMaintenanceWindowActive(before, now, state.value_or(types::IngressRuntimeEventState{}))) {
    out.state = s;
    return out;
  }
  if (ShouldEmitIngressRuntimeEvent(after, now, s)) {
    out.event = EventFor(after, before, Detail(current));
    if (after == "maintenance") s.maintenance_at = now;
    if (after == "active") {
      // Recovery clears the repeat limit, so the next problem is reported at once. maintenance_at
      // stays, which lets the grace period outlast the recovery.
      s.last_bucket.clear();
      s.last_emitted_at = Time();
    } else {
      s.last_bucket = after;
      s.last_emitted_at = now;
    }
  }
  out.state = s;
  return out;
}

}  // namespace velnor::ingress
