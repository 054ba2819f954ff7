// Narration of published services' runtime status as operator events
// ("ingress.service.*"), debounced by a per-service memory: a change into a
// bucket other than the remembered one is told at once, a return to active
// always; a repeat of the remembered bucket only after a quiet interval,
// and a degradation in or right after maintenance not at all. Pure; the
// handler reads and writes the memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "types/ingress_service.h"

namespace velnor::ingress {

inline constexpr Duration kMaintenanceGrace = Duration::Seconds(180);

// "active", "outage", "degraded", "maintenance", "pending_domain",
// "pending_certificate", or the trimmed, lower-cased word itself.
std::string IngressRuntimeStatusBucket(std::string_view status);
bool IngressMaintenanceWindowActive(std::string_view previous_bucket, Time now,
                                    const types::IngressRuntimeEventState& state);
bool ShouldEmitIngressRuntimeEvent(std::string_view bucket, Time now, const types::IngressRuntimeEventState& state);

struct RuntimeEvent {
  std::string type;
  std::string severity;
  std::string detail;
};

// What one change of a service's status asks for: an event (maybe none)
// and the memory to store (none when the bucket did not change).
struct RuntimeNarration {
  std::optional<RuntimeEvent> event;
  std::optional<types::IngressRuntimeEventState> state;
};
// previous and current: the service before and after the report; state:
// its memory (nullopt when none); now_fallback: when the current record has
// no check time.
RuntimeNarration NarrateIngressRuntimeStatus(const types::ServiceRecord& previous,
                                             const types::ServiceRecord& current,
                                             const std::optional<types::IngressRuntimeEventState>& state,
                                             Time now_fallback);

}  // namespace velnor::ingress
