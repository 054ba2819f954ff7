/*
 * Turns the outcome of an operation into histogram observations and labelled counter increments. A
 * null set records nothing, and a family is tested before it is used. Enrolment and login failures
 * are counted twice: in the total by outcome, then by reason.
 */
#include "metrics/recorders.h"

namespace velnor::metrics {

double SecondsOf(Duration d) {
  // Splitting off the whole seconds keeps the fraction apart until the final sum: 1500000000 ns
  // gives 1 + 0.5.
  return static_cast<double>(d.WholeSeconds()) + static_cast<double>(d.count() % 1000000000) / 1e9;
}

void RecordEnrollmentMetrics(EnhancedMetrics* m, Duration d, bool success, std::string_view reason) {
  if (m == nullptr) return;
  if (m->EnrollmentDurationSeconds) m->EnrollmentDurationSeconds->Observe(SecondsOf(d));
  // Comes after the duration, which is observed even when this family is absent; the reason is
  // not.
  if (!m->EnrollmentRequestsTotal) return;
  if (success) {
    m->EnrollmentRequestsTotal->WithLabelValues({"success"}).Inc();
    return;
  }
  m->EnrollmentRequestsTotal->WithLabelValues({"failure"}).Inc();
  if (m->EnrollmentFailuresTotal) m->EnrollmentFailuresTotal->WithLabelValues({reason}).Inc();
}

void RecordCertMetrics(EnhancedMetrics* m, std::string_view kind, std::string_view operation, Duration d,
                       bool success, std::string_view) {
  if (m == nullptr) return;
  bool issue = operation == "issue";
  // Failed issues are timed too, but only successful ones reach the count by kind.
  if (issue && m->CertIssuanceDurationSeconds) m->CertIssuanceDurationSeconds->Observe(SecondsOf(d));
  if (m->CertIssuanceTotal && issue && success) m->CertIssuanceTotal->WithLabelValues({kind}).Inc();
  if (!success && m->CertValidationFailures) m->CertValidationFailures->Inc();
}

void RecordAuthMetrics(EnhancedMetrics* m, bool success, std::string_view reason) {
  if (m == nullptr || !m->AuthAttemptsTotal) return;
  if (success) {
    m->AuthAttemptsTotal->WithLabelValues({"success"}).Inc();
    return;
  }
  m->AuthAttemptsTotal->WithLabelValues({"failure"}).Inc();
  if (m->AuthFailuresTotal) m->AuthFailuresTotal->WithLabelValues({reason}).Inc();
}

}  // namespace velnor::metrics
