// The store operations of ingress publishing: publishing domains and
// certificate records (tables domains and certificates), published services
// with their access rows and path rules (services, service_access,
// service_path_rules), the runtime-event memory and the brute-force
// counters.
//
// Every operation runs on PostgreSQL when it is configured, else on the
// side store under the store lock (read side for reads, write side for
// writes), each statement under the 30-second deadline; a successful write
// raises the change signal. Database failures are returned as errors (the
// driver's text, for logs); an unknown id is nullopt or false, not an
// error. Thread-safe; the caller holds no store lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "types/domain.h"
#include "types/ingress_service.h"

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

// ------------------------------------------------------------- services

// Every service ordered by id (text order); a row that cannot be read is
// skipped with the warning "scan_row_skipped" (op "ListServices"). The
// allowed user and team ids come from the row's JSON columns.
Result<std::vector<types::ServiceRecord>> ListServices(HybridStore& store);
// The services whose target peer is peer_id, ordered by id (op
// "ListServicesForPeer" when a row is skipped).
Result<std::vector<types::ServiceRecord>> ListServicesForPeer(HybridStore& store, std::string_view peer_id);
// The service with its allowed ids from its access rows; nullopt for an
// unknown id or a row that cannot be read.
Result<std::optional<types::ServiceRecord>> GetService(HybridStore& store, std::string_view id);
// The service's rules ordered by path, then id.
Result<std::vector<types::PathProtectionRule>> ListServicePathRules(HybridStore& store, std::string_view service_id);
// Every service's rules by service id (each list as ListServicePathRules),
// in one statement.
Result<std::map<std::string, std::vector<types::PathProtectionRule>>> ListAllServicePathRules(HybridStore& store);

// Stores r as a new service ("resource-<n>", any id in r replaced): empty
// and repeated entries dropped from the allowed ids and the cleared
// response headers, path "/" and status "unknown" when empty, the three
// times now; its access rows; and, when rules is given, its path rules
// (ids "pathrule-<n>" where empty). One transaction.
Result<types::ServiceRecord> CreateService(HybridStore& store, const types::ServiceRecord& r,
                                           const std::vector<types::PathProtectionRule>* rules = nullptr);
// Writes r under id (inserted when the id is unknown), keeping the row's
// created_at; the lists cleaned as on create, updated now, path "/" when
// empty; the status fields as r carries them. Replaces the access rows and,
// when rules is given, every path rule of the service. One transaction.
Result<types::ServiceRecord> UpdateService(HybridStore& store, std::string_view id, const types::ServiceRecord& r,
                                           const std::vector<types::PathProtectionRule>* rules = nullptr);
// Sets status, message, checked time and updated_at (now) and nothing
// else, in one statement; the service as it then is, nullopt for an
// unknown id.
Result<std::optional<types::ServiceRecord>> UpdateServiceStatus(HybridStore& store, std::string_view id,
                                                               std::string_view status, std::string_view message,
                                                               Time checked_at);
// Removes the service with its access rows and path rules; false for an
// unknown id.
Result<bool> DeleteService(HybridStore& store, std::string_view id);
// Replaces every path rule of the service. One transaction.
Status ReplaceServicePathRules(HybridStore& store, std::string_view service_id,
                               const std::vector<types::PathProtectionRule>& rules);

// ------------------------------------------------- runtime-event memory

// The row of the trimmed id; nullopt for a blank id or no row.
Result<std::optional<types::IngressRuntimeEventState>> GetIngressRuntimeEventState(HybridStore& store,
                                                                                   std::string_view resource_id);
// Writes the row (id and bucket trimmed; a blank id writes nothing; a zero
// last transition is stored as now), its update time the database's clock.
Status UpsertIngressRuntimeEventState(HybridStore& store, const types::IngressRuntimeEventState& s);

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
