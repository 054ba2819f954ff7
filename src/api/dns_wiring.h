// Mesh DNS and the default exit route as the API object composes them over
// the one store: the DNS handlers' store, the exit-route service (the
// route's view and changes, the 30-second reconcile, the per-node refresh
// of the agent protocol and the heartbeat's masquerade flag), and the
// store hooks of the area (exit-node failover, the reconcile after a kind
// change or an "All" group join, the site-gateway document's snapshot).
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "dns/store.h"
#include "store/hybrid_store.h"
#include "types/monitoring.h"
#include "types/node.h"

namespace velnor::api {

// The default exit route as the janitors and the agent protocol use it.
class ExitRoutePolicy {
 public:
  virtual ~ExitRoutePolicy() = default;
  // With auto-apply on, re-selects every client's exit node and clears
  // selections that are not allowed; true when it changed a node.
  virtual bool ReconcileDefaultExitRoutePolicy() = 0;
};

class DNSStoreAdapter : public dns::Store {
 public:
  DNSStoreAdapter(std::shared_ptr<store::HybridStore> store, types::EventFunc events)
      : store_(std::move(store)), events_(std::move(events)) {}
  Result<types::DNSZone> CreateDNSZone(const types::DNSZone& zone) override;
  Result<std::optional<types::DNSZone>> GetDNSZone(std::string_view id) override;
  Result<std::vector<types::DNSZone>> ListDNSZones() override;
  Result<std::optional<types::DNSZone>> UpdateDNSZone(std::string_view id, const types::DNSZone& zone) override;
  Result<bool> DeleteDNSZone(std::string_view id) override;
  Result<types::DNSRecord> CreateDNSRecord(const types::DNSRecord& record) override;
  Result<std::vector<types::DNSRecord>> ListDNSRecords(std::string_view zone_id) override;
  Result<bool> DeleteDNSRecord(std::string_view zone_id, std::string_view record_id) override;
  Result<types::DNSForwarder> CreateDNSForwarder(const types::DNSForwarder& fwd) override;
  Result<std::vector<types::DNSForwarder>> ListDNSForwarders() override;
  Result<std::optional<types::DNSForwarder>> UpdateDNSForwarder(std::string_view id,
                                                                const types::DNSForwarder& fwd) override;
  Result<bool> DeleteDNSForwarder(std::string_view id) override;
  Result<types::DNSSyncResponse> ListDNSSync(int64_t since) override;
  std::optional<int64_t> KeptSyncVersion() override;
  Result<std::vector<types::Team>> ListTeams() override;
  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override;

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
};

class ExitRouteService : public dns::ExitRoutes, public ExitRoutePolicy {
 public:
  ExitRouteService(std::shared_ptr<store::HybridStore> store, types::EventFunc events)
      : store_(std::move(store)), events_(std::move(events)) {}
  Result<types::ExitRoute> DefaultExitRoute() override;
  Result<types::ExitRoute> ApplyDefaultExitRoute(const types::ExitRouteUpdateRequest& req) override;
  void AddEvent(std::string_view type, std::string_view severity, std::string_view actor, std::string_view resource,
                std::string_view detail) override;
  bool ReconcileDefaultExitRoutePolicy() override;
  // The node after the route was applied to it (see
  // store::RefreshNodeExitRouteAssignment).
  std::optional<types::Node> RefreshNodeExitRouteAssignment(std::string_view node_id, bool allow_auto_apply);
  // The masquerade flag of exit nodes' heartbeat replies: read once, then
  // kept until a change of the route stores a new one.
  bool ExitNodeMasquerade();

 private:
  std::shared_ptr<store::HybridStore> store_;
  types::EventFunc events_;
  std::atomic<bool> masquerade_loaded_{false};
  std::atomic<bool> masquerade_{true};
};

// Sets the area's store hooks: the exit-node failover (on a thread of its
// own per lost exit role), the reconcile, and the site-gateway document's
// snapshot services.
void SetExitRouteStoreHooks(store::StoreHooks& hooks);

}  // namespace velnor::api
