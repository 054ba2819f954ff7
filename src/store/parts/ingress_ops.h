// The store operations of ingress publishing: publishing domains and
// certificate records (tables domains and certificates).
//
// Every operation runs on PostgreSQL when it is configured, else on the
// side store under the store lock (read side for reads, write side for
// writes), each statement under the 30-second deadline; a successful write
// raises the change signal. Database failures are returned as errors (the
// driver's text, for logs); an unknown id is nullopt or false, not an
// error. Thread-safe; the caller holds no store lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/domain.h"

namespace velnor::store {

class HybridStore;

// A base domain that another row holds (the column is unique).
extern const Error ErrIngressBaseDomainTaken;
// A certificate whose domain id names no domain, with PostgreSQL (which
// ties the tables; the side store does not).
extern const Error ErrIngressCertificateDomainUnknown;

// --------------------------------------------------------------- domains

// Inserts d with a new id ("domain-<n>") and created and updated now;
// the other fields as given.
Result<types::Domain> CreateDomain(HybridStore& store, const types::Domain& d);
Result<std::optional<types::Domain>> GetDomain(HybridStore& store, std::string_view id);
// All domains ordered by id.
Result<std::vector<types::Domain>> ListDomains(HybridStore& store);
// Replaces base domain, type, verified, DNS-ready, last validation time
// and validation error with d's; the token only when d has one; keeps id
// and created_at; updated now. One transaction.
Result<std::optional<types::Domain>> UpdateDomain(HybridStore& store, std::string_view id, const types::Domain& d);
// True when a row was deleted (with PostgreSQL its certificate records go
// with it).
Result<bool> DeleteDomain(HybridStore& store, std::string_view id);
// Verified and DNS-ready, no validation error, validated and updated now.
Result<std::optional<types::Domain>> VerifyDomain(HybridStore& store, std::string_view id);

// ---------------------------------------------------------- certificates

// All records ordered by id (without action fields).
Result<std::vector<types::Certificate>> ListCertificates(HybridStore& store);
// Finds the first record whose domain equals c's regardless of case and
// whose wildcard flag is c's: replaces every column but id, domain and
// wildcard; else inserts c with a new id ("cert-<n>"). updated_at is now;
// a blank management is stored "manual". One transaction.
Result<types::Certificate> UpsertCertificate(HybridStore& store, const types::Certificate& c);

// ------------------------------------------------- protection counters

// The brute-force rule: threshold failures within window (from the
// window's first failure, inclusive) block the client for block.
struct ProtectionRule {
  Duration window = Duration::Seconds(60);
  int64_t threshold = 5;
  Duration block = Duration::Seconds(300);
};

// The row of (target, client) as given (nothing trimmed); nullopt when none.
Result<std::optional<types::IngressProtectionAttempt>> GetIngressProtectionAttempt(HybridStore& store,
                                                                                   std::string_view target_id,
                                                                                   std::string_view client_ip);
// Writes the row (target and client trimmed; either blank: nothing), its
// update time the database's clock.
Status UpsertIngressProtectionAttempt(HybridStore& store, const types::IngressProtectionAttempt& a);
// Deletes the row when there is one.
Status DeleteIngressProtectionAttempt(HybridStore& store, std::string_view target_id, std::string_view client_ip);
// Counts one failure at now in one statement, so failures that arrive
// together all count: a row whose window ended and whose block does not
// run starts a new window at 1; otherwise the count grows, and reaching the
// threshold sets the block end to now + block (each later failure moves
// it). Returns the row as written.
Result<types::IngressProtectionAttempt> RecordIngressProtectionFailure(HybridStore& store, std::string_view target_id,
                                                                       std::string_view client_ip,
                                                                       const ProtectionRule& rule, Time now);
// Deletes the rows whose block (if any) has ended and whose window started
// more than window before now; returns how many.
Result<int64_t> SweepIngressProtectionState(HybridStore& store, Time now, Duration window);

}  // namespace velnor::store
