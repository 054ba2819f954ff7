// What ingress publishing needs of the store. The API composition
// implements it over the one store.
//
// Common rules: safe from many threads at once; records handed out are
// copies; lists are in id order. A failure of the database is an error
// marked ErrStoreUnavailable (its text is for logs, never for clients),
// never an empty list or a missing record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "types/domain.h"
#include "types/ingress_service.h"
#include "types/node.h"
#include "types/users.h"

namespace velnor::ingress {

// The identity of a store failure (test with Is()).
extern const Error ErrStoreUnavailable;
// A base domain that another stored domain holds.
extern const Error ErrBaseDomainTaken;
// A certificate whose domain id names no stored domain where the database
// ties the two.
extern const Error ErrUnknownCertificateDomain;

// What a kept document was read after (Store::DocumentChangeCounts).
struct ChangeCounts {
  uint64_t records = 0;       // services, rules, domains, certificates, nodes as written
  uint64_t node_reports = 0;  // what nodes report of themselves (heartbeats)
  friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Counts that every write of what the configuration document shows
  // raises before its caller is answered; equal counts mean no such write
  // by this process between the two reads. nullopt when the store keeps
  // none (a document is then read for every request).
  virtual std::optional<ChangeCounts> DocumentChangeCounts() { return std::nullopt; }
  // DocumentChangeCounts when memory alone gives them; nullopt when only a
  // read could.
  virtual std::optional<ChangeCounts> KeptDocumentChangeCounts() { return std::nullopt; }
  // True when writers outside this process may change the records without
  // the counts moving (the relational data in PostgreSQL).
  virtual bool SharedWithOtherProcesses() { return true; }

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

  // --- published services (see the store's operations of the same names)
  virtual Result<std::vector<types::ServiceRecord>> ListServices() = 0;
  virtual Result<std::vector<types::ServiceRecord>> ListServicesForPeer(std::string_view peer_id) = 0;
  // With its allowed ids from the access rows; nullopt for an unknown id.
  virtual Result<std::optional<types::ServiceRecord>> GetService(std::string_view id) = 0;
  // Ordered by path, then id.
  virtual Result<std::vector<types::PathProtectionRule>> ListServicePathRules(std::string_view service_id) = 0;
  // Every service's rules by service id, read at once.
  virtual Result<std::map<std::string, std::vector<types::PathProtectionRule>>> ListAllServicePathRules() = 0;
  // Both write the record with its rules in one transaction and return the
  // service as read back (the written record when the read finds none).
  virtual Result<types::ServiceRecord> CreateServiceWithPathRules(
      const types::ServiceRecord& r, const std::vector<types::PathProtectionRule>& rules) = 0;
  virtual Result<types::ServiceRecord> UpdateServiceWithPathRules(
      std::string_view id, const types::ServiceRecord& r, const std::vector<types::PathProtectionRule>& rules) = 0;
  // False for an unknown id.
  virtual Result<bool> DeleteService(std::string_view id) = 0;
  // Writes the four status columns alone; the service as it then is,
  // nullopt for an unknown id.
  virtual Result<std::optional<types::ServiceRecord>> UpdateServiceStatus(std::string_view id,
                                                                         std::string_view status,
                                                                         std::string_view message,
                                                                         Time checked_at) = 0;
  virtual Result<std::optional<types::IngressRuntimeEventState>> GetIngressRuntimeEventState(
      std::string_view resource_id) = 0;
  virtual Status UpsertIngressRuntimeEventState(const types::IngressRuntimeEventState& s) = 0;
  // Every node, with its derived mesh IPv6 address where none is stored.
  virtual Result<std::vector<types::Node>> ListNodes() = 0;
  // The node with id as ListNodes gives it, nullopt for an unknown id. The
  // default looks for it in ListNodes.
  virtual Result<std::optional<types::Node>> GetNode(std::string_view id) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<types::Node> nodes, ListNodes());
    for (types::Node& n : nodes) {
      if (n.id == id) return std::optional<types::Node>(std::move(n));
    }
    return std::optional<types::Node>();
  }
  // Calls fn with every node record a heartbeat stores, as GetNode reads
  // it, before DocumentChangeCounts moves; fn runs on the writer's thread
  // and must not call the store. Dropping the registration ends the calls.
  // nullopt: the store tells of no record (the default); node_reports then
  // stand for them.
  virtual std::optional<Registration> OnNodeRecorded(std::function<void(const types::Node&)>) {
    return std::nullopt;
  }
};

// The users and teams that session-protected services and paths may name
// (offered by stores that know them). Records carry no secret.
class AccessReferences {
 public:
  virtual ~AccessReferences() = default;
  virtual Result<std::vector<types::User>> ListUsers() = 0;
  virtual Result<std::vector<types::Team>> ListTeams() = 0;
};

}  // namespace velnor::ingress
