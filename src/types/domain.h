// Records of ingress publishing besides the services: base domains,
// certificate records with what the ingress agents report, and the
// failed-login counters that block brute force against protected services.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace velnor::types {

// A base domain on which services are published.
struct Domain {
  std::string id;           // "domain-<n>"
  std::string base_domain;
  std::string type;         // "ns", "cname" or "wildcard"
  bool verified = false;
  bool dns_ready = false;   // the DNS records point at the ingress
  Time last_validation_at;
  std::string validation_error;
  std::string verification_token;  // published by the owner; never in JSON
  Time created_at;
  Time updated_at;
};
VELNOR_JSON_SHARED(Domain,
            F("id", &Domain::id),
            F("base_domain", &Domain::base_domain),
            F("type", &Domain::type),
            F("verified", &Domain::verified),
            F("dns_ready", &Domain::dns_ready),
            F("last_validation_at", &Domain::last_validation_at),
            F("validation_error", &Domain::validation_error, kOmitEmpty),
            F("verification_token", &Domain::verification_token, kNeverWritten),
            F("created_at", &Domain::created_at),
            F("updated_at", &Domain::updated_at))

// The public record of a publishing domain's certificate and the state an
// ingress agent last reported for the certificate it serves (runtime_*).
struct Certificate {
  std::string id;  // "cert-<n>"
  std::string domain_id;
  std::string domain;  // host name covered
  bool wildcard = false;
  std::string managed_by;  // "acme", "manual" or "external"
  std::string status;      // "pending", "issued", "expired" or "failed"
  std::string issuer;
  std::string last_error;
  Time issued_at;
  Time last_renewal_at;
  Time next_renewal_at;
  Time expires_at;
  Time runtime_observed_at;  // zero until an agent reports
  std::string runtime_status;
  std::string runtime_issuer;
  std::string runtime_last_error;
  Time runtime_issued_at;
  Time runtime_expires_at;
  bool runtime_mismatch = false;  // the served certificate differs from this record
  std::string runtime_mismatch_detail;
  Time updated_at;
  bool action_required = false;
  std::string action_label;
  std::string action_detail;
};
VELNOR_JSON_SHARED(Certificate,
            F("id", &Certificate::id),
            F("domain_id", &Certificate::domain_id),
            F("domain", &Certificate::domain),
            F("wildcard", &Certificate::wildcard),
            F("managed_by", &Certificate::managed_by, kOmitEmpty),
            F("status", &Certificate::status),
            F("issuer", &Certificate::issuer, kOmitEmpty),
            F("last_error", &Certificate::last_error, kOmitEmpty),
            F("issued_at", &Certificate::issued_at),
            F("last_renewal_at", &Certificate::last_renewal_at),
            F("next_renewal_at", &Certificate::next_renewal_at),
            F("expires_at", &Certificate::expires_at),
            F("runtime_observed_at", &Certificate::runtime_observed_at),
            F("runtime_status", &Certificate::runtime_status, kOmitEmpty),
            F("runtime_issuer", &Certificate::runtime_issuer, kOmitEmpty),
            F("runtime_last_error", &Certificate::runtime_last_error, kOmitEmpty),
            F("runtime_issued_at", &Certificate::runtime_issued_at),
            F("runtime_expires_at", &Certificate::runtime_expires_at),
            F("runtime_mismatch", &Certificate::runtime_mismatch, kOmitEmpty),
            F("runtime_mismatch_detail", &Certificate::runtime_mismatch_detail, kOmitEmpty),
            F("updated_at", &Certificate::updated_at),
            F("action_required", &Certificate::action_required, kOmitEmpty),
            F("action_label", &Certificate::action_label, kOmitEmpty),
            F("action_detail", &Certificate::action_detail, kOmitEmpty))

// Failed-login counter of one client against one protected service or path
// rule (a row of the ingress_protection_state table).
struct IngressProtectionAttempt {
  std::string target_id;
  std::string client_ip;
  int64_t failures = 0;  // in the current window
  Time window_start;
  Time last_failure;
  Time blocked_until;
};
VELNOR_JSON_SHARED(IngressProtectionAttempt,
            F("target_id", &IngressProtectionAttempt::target_id),
            F("client_ip", &IngressProtectionAttempt::client_ip),
            F("failures", &IngressProtectionAttempt::failures),
            F("window_start", &IngressProtectionAttempt::window_start),
            F("last_failure", &IngressProtectionAttempt::last_failure),
            F("blocked_until", &IngressProtectionAttempt::blocked_until))

}  // namespace velnor::types
