/*
 * Connects the DNS and exit-route handlers to the store. The adapter and the service forward calls
 * to the store's functions and translate chosen store errors into the kinds the handlers know. The
 * service also caches the masquerade setting, filled by the first read or by an applied update.
 * InitDNS hands both to the handlers, together with functions that take the caller's identity from
 * a request. SetExitRouteStoreHooks works the other way round: it installs callbacks that the
 * store itself calls, so it has to run on the configuration before the store is created.
 */
#include "api/dns_wiring.h"

#include <thread>

#include "api/handler.h"
#include "auth/identity.h"
#include "store/parts/dns_ops.h"
#include "store/parts/exit_route_ops.h"
#include "store/parts/site_gateway_state.h"
#include "store/parts/users_store.h"

namespace velnor::api {

namespace {

// The store's named refusals as the handlers know them.
template <typename T>
Result<T> Mapped(Result<T> r) {
  // Only the two named refusals are replaced, and they lose the store's own message. Any other
  // error passes through with its kind and text unchanged.
  if (r) return r;
  if (Is(r.error(), store::ErrDNSZoneNotFound)) return Fail(dns::ErrZoneNotFound);
  if (Is(r.error(), store::ErrDNSDomainTaken)) return Fail(dns::ErrDomainTaken);
  return r;
}

}  // namespace

// Creates and updates go through Mapped; reads and deletes return the store's result as it is.
Result<types::DNSZone> DNSStoreAdapter::CreateDNSZone(const types::DNSZone& zone) {
  return Mapped(store::CreateDNSZone(*store_, zone));
}
Result<std::optional<types::DNSZone>> DNSStoreAdapter::GetDNSZone(std::string_view id) {
  return store::GetDNSZone(*store_, id);
}
Result<std::vector<types::DNSZone>> DNSStoreAdapter::ListDNSZones() { return store::ListDNSZones(*store_); }
Result<std::optional<types::DNSZone>> DNSStoreAdapter::UpdateDNSZone(std::string_view id, const types::DNSZone& zone) {
  return Mapped(store::UpdateDNSZone(*store_, id, zone));
}
Result<bool> DNSStoreAdapter::DeleteDNSZone(std::string_view id) { return store::DeleteDNSZone(*store_, id); }
Result<types::DNSRecord> DNSStoreAdapter::CreateDNSRecord(const types::DNSRecord& record) {
  return Mapped(store::CreateDNSRecord(*store_, record));
}
Result<std::vector<types::DNSRecord>> DNSStoreAdapter::ListDNSRecords(std::string_view zone_id) {
  return store::ListDNSRecords(*store_, zone_id);
}
Result<bool> DNSStoreAdapter::DeleteDNSRecord(std::string_view zone_id, std::string_view record_id) {
  return store::DeleteDNSRecord(*store_, zone_id, record_id);
}
Result<types::DNSForwarder> DNSStoreAdapter::CreateDNSForwarder(const types::DNSForwarder& fwd) {
  return Mapped(store::CreateDNSForwarder(*store_, fwd));
}
Result<std::vector<types::DNSForwarder>> DNSStoreAdapter::ListDNSForwarders() {
  return store::ListDNSForwarders(*store_);
}
Result<std::optional<types::DNSForwarder>> DNSStoreAdapter::UpdateDNSForwarder(std::string_view id,
                                                                               const types::DNSForwarder& fwd) {
  return Mapped(store::UpdateDNSForwarder(*store_, id, fwd));
}
Result<bool> DNSStoreAdapter::DeleteDNSForwarder(std::string_view id) {
  return store::DeleteDNSForwarder(*store_, id);
}
Result<types::DNSSyncResponse> DNSStoreAdapter::ListDNSSync(int64_t since) {
  return store::ListDNSSync(*store_, since);
}
std::optional<int64_t> DNSStoreAdapter::KeptSyncVersion() { return store::KeptDNSVersion(*store_); }
// The UserStore is a temporary view over the same store, made for this one call.
Result<std::vector<types::Team>> DNSStoreAdapter::ListTeams() { return store::UserStore(*store_).ReadTeams(); }
void DNSStoreAdapter::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                               std::string_view resource, std::string_view detail) {
  // Without an event function the event is dropped silently.
  if (events_) events_(type, severity, actor, resource, detail);
}

Result<types::ExitRoute> ExitRouteService::DefaultExitRoute() {
  if (!store_) return Fail(dns::ErrExitRouteStore);
  auto r = store::DefaultExitRoute(*store_);
  // Every failure of this read becomes ErrExitRouteStore, the kind a null store gives as well, and
  // the store's message is kept in the wrapping.
  if (!r) return Fail(WrapWith(dns::ErrExitRouteStore, r.error().message()));
  return r;
}

Result<types::ExitRoute> ExitRouteService::ApplyDefaultExitRoute(const types::ExitRouteUpdateRequest& req) {
  if (!store_) return Fail(dns::ErrExitRouteStore);
  auto r = store::ApplyDefaultExitRoute(*store_, req);
  if (!r) {
    // Only a failure of the store itself is translated. Other refusals go back unchanged, so the
    // caller can tell a rejected request from a broken store.
    if (Is(r.error(), store::ErrExitRouteStoreFailure)) return Fail(WrapWith(dns::ErrExitRouteStore, r.error().message()));
    return r;
  }
  // The value is stored before the flag, so a concurrent ExitNodeMasquerade that sees the flag set
  // also finds a value. The cache changes only after the update succeeded.
  masquerade_.store(r->masquerade);
  masquerade_loaded_.store(true);
  return r;
}

void ExitRouteService::AddEvent(std::string_view type, std::string_view severity, std::string_view actor,
                                std::string_view resource, std::string_view detail) {
  if (events_) events_(type, severity, actor, resource, detail);
}

bool ExitRouteService::ReconcileDefaultExitRoutePolicy() {
  // Without a store the result is false and nothing is called.
  return store_ && store::ReconcileDefaultExitRoutePolicy(*store_);
}

std::optional<types::Node> ExitRouteService::RefreshNodeExitRouteAssignment(std::string_view node_id,
                                                                            bool allow_auto_apply) {
  if (!store_) return std::nullopt;
  return store::RefreshNodeExitRouteAssignment(*store_, node_id, allow_auto_apply);
}

bool ExitRouteService::ExitNodeMasquerade() {
  if (masquerade_loaded_.load()) return masquerade_.load();
  // This default is not cached, so the flag keeps meaning that a value came from the store.
  if (!store_) return true;
  // An unset preference counts as true and is cached like a stored one. From then on calls answer
  // from memory, and ApplyDefaultExitRoute replaces the value: after an update that turns
  // masquerade off, the next call returns false without reading the store.
  bool m = store::LoadDefaultExitRoutePrefs(*store_).masquerade.value_or(true);
  masquerade_.store(m);
  masquerade_loaded_.store(true);
  return m;
}

void SetExitRouteStoreHooks(store::StoreHooks& hooks) {
  // The store must be owned by a shared_ptr, or shared_from_this throws. id is copied into the
  // thread because the reference may no longer be valid once the hook has returned.
  hooks.exit_node_failover = [](store::HybridStore& s, const std::string& id) {
    // The heartbeat does not wait; the thread keeps the store alive.
    std::thread([s = s.shared_from_this(), id] { store::HandleExitNodeFailover(*s, id); }).detach();
  };
  hooks.reconcile_default_exit_route_policy = [](store::HybridStore& s) -> Status {
    store::ReconcileDefaultExitRoutePolicy(s);
    return Ok();
  };
  hooks.site_gateway = std::make_shared<store::SiteGatewayDocument>();
}

// store_, events_ and exit_route_service_ are copied into the options here, so they must be set
// before this runs. Without a store, both store and exit_routes stay unset.
void Handler::InitDNS() {
  dns::HandlerOptions o;
  if (store_) {
    o.store = std::make_shared<DNSStoreAdapter>(store_, events_);
    o.exit_routes = exit_route_service_;
  }
  o.acting_identity = [](const core::http::Request& r) { return auth::SessionUserID(r); };
  // A request without a node identity gives the empty string.
  o.node_id = [](const core::http::Request& r) {
    auto id = auth::NodeIDFromContext(r.context());
    return id.present ? id.node_id : std::string();
  };
  // The process logger outlives the handlers; they do not own it.
  o.logger = std::shared_ptr<core::StructuredLogger>(std::shared_ptr<void>(), logger_);
  dns_handlers_ = dns::NewHandlers(std::move(o));
}

}  // namespace velnor::api
