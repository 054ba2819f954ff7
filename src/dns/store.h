// What the mesh DNS and exit-route handlers need of the store. The
// composition root implements both interfaces over the one store. Every
// method may be called from many threads at once; an error means the store
// could not be read or written (the handlers answer 503 without its text),
// except where a method names its refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/dns.h"
#include "types/exit_route.h"
#include "types/users.h"

namespace velnor::dns {

// "zone not found" from CreateDNSRecord when the zone vanished; the domain
// taken by a racing create or update. Compared through the cause chain.
extern const Error ErrZoneNotFound;
extern const Error ErrDomainTaken;

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<types::DNSZone> CreateDNSZone(const types::DNSZone& zone) = 0;
  virtual Result<std::optional<types::DNSZone>> GetDNSZone(std::string_view id) = 0;
  virtual Result<std::vector<types::DNSZone>> ListDNSZones() = 0;
  virtual Result<std::optional<types::DNSZone>> UpdateDNSZone(std::string_view id, const types::DNSZone& zone) = 0;
  virtual Result<bool> DeleteDNSZone(std::string_view id) = 0;
  virtual Result<types::DNSRecord> CreateDNSRecord(const types::DNSRecord& record) = 0;
  virtual Result<std::vector<types::DNSRecord>> ListDNSRecords(std::string_view zone_id) = 0;
  virtual Result<bool> DeleteDNSRecord(std::string_view zone_id, std::string_view record_id) = 0;
  virtual Result<types::DNSForwarder> CreateDNSForwarder(const types::DNSForwarder& fwd) = 0;
  virtual Result<std::vector<types::DNSForwarder>> ListDNSForwarders() = 0;
  virtual Result<std::optional<types::DNSForwarder>> UpdateDNSForwarder(std::string_view id,
                                                                        const types::DNSForwarder& fwd) = 0;
  virtual Result<bool> DeleteDNSForwarder(std::string_view id) = 0;
  virtual Result<types::DNSSyncResponse> ListDNSSync(int64_t since) = 0;
  // The current version when memory alone tells it, waiting for nothing;
  // nullopt otherwise (a store that keeps none keeps this default).
  virtual std::optional<int64_t> KeptSyncVersion() { return std::nullopt; }
  // Every team with its peer ids.
  virtual Result<std::vector<types::Team>> ListTeams() = 0;
  // Records an operator event; a failure is not reported.
  virtual void AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) = 0;
};

// The default exit route.
class ExitRoutes {
 public:
  virtual ~ExitRoutes() = default;
  // The view of the default route.
  virtual Result<types::ExitRoute> DefaultExitRoute() = 0;
  // Applies an operator's change; an error's text is for the operator
  // (ErrExitRouteStore marks a store failure, which is not).
  virtual Result<types::ExitRoute> ApplyDefaultExitRoute(const types::ExitRouteUpdateRequest& req) = 0;
  virtual void AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                        std::string_view resource, std::string_view detail) = 0;
};

// Marks an ApplyDefaultExitRoute failure that is the store's, not a refusal.
extern const Error ErrExitRouteStore;

}  // namespace velnor::dns
