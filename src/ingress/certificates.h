// Certificate records: the lifecycle derived at read time (status,
// renewal schedule, runtime mismatch, operator action), the recording of an
// operator's post or an ingress agent's runtime report with its events, and
// the choice of the certificate that serves a domain or a public host.
// Every function takes now; none keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "types/domain.h"

namespace velnor::ingress {

inline constexpr Duration kRenewalLead = Duration::Hours(24 * 30);
inline constexpr Duration kRuntimeFreshness = Duration::Seconds(120);

// "manual" and "external" stay (trimmed, lower-cased); all else is "acme".
std::string NormalizeCertificateManagedBy(std::string_view managed_by);
// "issued" and "renewing".
bool CertificateStatusUsable(std::string_view status);

std::string DeriveCertificateLifecycleStatus(std::string_view status, Time issued_at, Time expires_at,
                                             std::string_view last_error, Time now);
// Zero without an expiry; expiry minus 30 days, or now when that passed.
Time RecommendedCertificateRenewalTime(Time expires_at, Time now);

struct RenewalTimes {
  Time last;
  Time next;
};
RenewalTimes ApplyCertificateRenewalPolicy(std::string_view managed_by, std::string_view status, Time expires_at,
                                           const types::Certificate* previous, Time last, Time next, Time now);
// The first lifecycle rule broken, or nullopt.
std::optional<std::string> ValidateCertificateLifecycle(std::string_view managed_by, std::string_view status,
                                                        Time expires_at, std::string_view last_error, Time last,
                                                        Time next);

bool CertificateRuntimeObservationFresh(Time observed_at, Time now);
struct Mismatch {
  bool mismatch = false;
  std::string detail;
};
Mismatch DetectCertificateRuntimeMismatch(const types::Certificate& c, Time now);
// The record with its stored lifecycle re-derived at now (acme records
// past expiry read "expired", past their next renewal "renewing").
types::Certificate CertificateWithRuntimeState(Time now, types::Certificate c);
// The record as operators see it: derived state, a stale observation's
// mismatch cleared, and the action fields.
types::Certificate CertificateWithPolicy(types::Certificate c, Time now);

// The previous record of a post: same domain id (when given) and wildcard
// flag, or same wildcard flag and name regardless of case; first in order.
const types::Certificate* FindExistingCertificate(const std::vector<types::Certificate>& all,
                                                  std::string_view domain_id, std::string_view domain, bool wildcard);
// The id of the stored domain with the longest base domain that equals
// host or is a suffix after "."; "" when none.
std::string InferCertificateDomainID(const std::vector<types::Domain>& domains, std::string_view host);

// --- the effective certificate

struct EffectiveCertificate {
  std::optional<types::Certificate> cert;  // set exactly when word is "ready" or "renewing"
  std::string word;  // "ready", "renewing", "expired", "failed", "pending" or "missing"
};
bool CertificateMatchesDomain(const types::Certificate& c, const types::Domain& d);
bool CertificateMatchesHost(std::string_view host, const types::Certificate& c);
EffectiveCertificate EffectiveDomainCertificate(const std::vector<types::Certificate>& all, const types::Domain& d,
                                                Time now);
EffectiveCertificate EffectiveHostCertificate(const std::vector<types::Certificate>& all, std::string_view host,
                                              Time now);

// --- recording

struct CertificateEvent {
  std::string type;
  std::string severity;
  std::string detail;
};
// The events of one stored post, in order (see the .cc).
std::vector<CertificateEvent> CertificateLifecycleEvents(const types::Certificate* previous,
                                                         const types::Certificate& stored);

}  // namespace velnor::ingress
