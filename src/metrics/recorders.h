// Recorders that the enrolment, certificate and login code call after each
// operation. They write into the self-metric set and skip a family that is
// absent. Thread-safe; they never fail.
#pragma once

#include <string_view>

#include "base/time.h"
#include "metrics/self_metrics.h"

namespace velnor::metrics {

// Whole seconds plus the remaining nanoseconds / 10^9.
double SecondsOf(Duration d);

// One finished enrolment attempt: observes the duration, counts "success"
// or "failure" by "status", and on failure counts reason.
void RecordEnrollmentMetrics(EnhancedMetrics* m, Duration d, bool success, std::string_view reason);
// One certificate operation of kind ("node", "relay"): for operation
// "issue" observes the duration and counts a success by "cert_type"; any
// failure counts one validation failure. The reason is not recorded.
void RecordCertMetrics(EnhancedMetrics* m, std::string_view kind, std::string_view operation, Duration d,
                       bool success, std::string_view reason);
// One password login attempt: "success" or "failure" by "result", and on
// failure reason.
void RecordAuthMetrics(EnhancedMetrics* m, bool success, std::string_view reason);

// The same on the process-wide set.
inline void RecordEnrollmentMetrics(Duration d, bool success, std::string_view reason) {
  RecordEnrollmentMetrics(&GetEnhancedMetrics(), d, success, reason);
}
inline void RecordCertMetrics(std::string_view kind, std::string_view operation, Duration d, bool success,
                              std::string_view reason) {
  RecordCertMetrics(&GetEnhancedMetrics(), kind, operation, d, success, reason);
}
inline void RecordAuthMetrics(bool success, std::string_view reason) {
  RecordAuthMetrics(&GetEnhancedMetrics(), success, reason);
}

}  // namespace velnor::metrics
