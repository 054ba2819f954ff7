// What ingress publishing needs of the store. The API composition
// implements it over the one store.
//
// Common rules: safe from many threads at once; records handed out are
// copies; lists are in id order. A failure of the database is an error
// marked ErrStoreUnavailable (its text is for logs, never for clients),
// never an empty list or a missing record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/domain.h"

namespace velnor::ingress {

// The identity of a store failure (test with Is()).
extern const Error ErrStoreUnavailable;
// A base domain that another stored domain holds.
extern const Error ErrBaseDomainTaken;
// A certificate whose domain id names no stored domain where the database
// ties the two.
extern const Error ErrUnknownCertificateDomain;

class Store {
 public:
  virtual ~Store() = default;

  // Records an event in the operator-visible feed; its outcome is not
  // reported.
  virtual void AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) = 0;

  // --- domains
  // Stores a new domain with base domain, type, flags, validation fields
  // and token as given; the store gives id and times. ErrBaseDomainTaken.
  virtual Result<types::Domain> CreateDomain(const types::Domain& d) = 0;
  // nullopt for an unknown id.
  virtual Result<std::optional<types::Domain>> GetDomain(std::string_view id) = 0;
  virtual Result<std::vector<types::Domain>> ListDomains() = 0;
  // Replaces base domain, type, flags and validation fields; keeps the
  // token. nullopt for an unknown id; ErrBaseDomainTaken.
  virtual Result<std::optional<types::Domain>> UpdateDomain(std::string_view id, const types::Domain& d) = 0;
  // False for an unknown id.
  virtual Result<bool> DeleteDomain(std::string_view id) = 0;
  // Marks the domain verified and DNS-ready now, without a validation
  // error. nullopt for an unknown id.
  virtual Result<std::optional<types::Domain>> VerifyDomain(std::string_view id) = 0;

  // --- certificate records
  virtual Result<std::vector<types::Certificate>> ListCertificates() = 0;
  // Finds the record by domain (any case) and wildcard flag and replaces
  // all but id, domain and wildcard, else inserts; returns it as stored
  // (without action fields). ErrUnknownCertificateDomain.
  virtual Result<types::Certificate> UpsertCertificate(const types::Certificate& c) = 0;

  // --- brute-force counters of protected targets (texts as given)
  // nullopt when the pair has no row.
  virtual Result<std::optional<types::IngressProtectionAttempt>> GetIngressProtectionAttempt(
      std::string_view target_id, std::string_view client_ip) = 0;
  virtual Status DeleteIngressProtectionAttempt(std::string_view target_id, std::string_view client_ip) = 0;
  // Counts one failure at now in one atomic step (see the store's
  // RecordIngressProtectionFailure) and returns the row as written.
  virtual Result<types::IngressProtectionAttempt> RecordIngressProtectionFailure(std::string_view target_id,
                                                                                 std::string_view client_ip,
                                                                                 Time now) = 0;
};

}  // namespace velnor::ingress
