// The mesh DNS and exit-route handler set, built once at composition.
//
// DNS administration (the route table checks scopes and approvals first):
//   "/v1/dns-zones"            GET list (each zone with its records), POST create
//   "/v1/dns-zones/{id}"       GET, PUT, DELETE
//   "/v1/dns-zones/{id}/records"        GET, POST
//   "/v1/dns-zones/{id}/records/{rid}"  DELETE
//   "/v1/dns-forwarders"       GET list, POST create
//   "/v1/dns-forwarders/{id}"  GET, PUT, DELETE
// Agents: "/v1/dns/sync?since_version=N", GET: the full or delta document,
// cut to the calling node's teams for node tokens.
// Exit routes: "/v1/exit-routes" (GET: a list of the one route) and
// "/v1/exit-routes/default-internet" (GET, PUT).
//
// Replies are one JSON value and a line feed, "application/json"; errors
// are {"error": text} with the texts of types/dns.h for refused input; 204
// and 405 have no body. A store that cannot be read or written answers 503
// "store unavailable" with Retry-After, never a partial list; no reply
// carries the store's own error text. Bodies are read through a limit of
// 1 MiB (a longer one is "invalid json"). Safe for concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/http.h"
#include "core/log.h"
#include "dns/store.h"

namespace velnor::dns {

inline constexpr int64_t kMaxBodyBytes = 1 << 20;

struct Handlers {
  core::http::Handler Zones;          // "/v1/dns-zones"
  core::http::Handler ZonesSub;       // "/v1/dns-zones/"
  core::http::Handler Forwarders;     // "/v1/dns-forwarders"
  core::http::Handler ForwarderItem;  // "/v1/dns-forwarders/"
  core::http::Handler Sync;           // "/v1/dns/sync"
  // Whether Sync answers r from memory (an unchanged document), waiting
  // for nothing; then ctx carries what it saw, and Sync, given that
  // context, answers from it.
  std::function<bool(const core::http::Request& r, Context& ctx)> SyncAtOnce;
  core::http::Handler ExitRoutes;     // "/v1/exit-routes" and "/v1/exit-routes/"
};

struct HandlerOptions {
  std::shared_ptr<Store> store;             // required for the DNS routes
  std::shared_ptr<ExitRoutes> exit_routes;  // null: the exit routes answer 503
  // The acting identity of a request ("" records "system").
  std::function<std::string(const core::http::Request&)> acting_identity;
  // The node id of a node token's request ("" for any other caller).
  std::function<std::string(const core::http::Request&)> node_id;
  std::shared_ptr<core::StructuredLogger> logger;  // may be null
};

Handlers NewHandlers(HandlerOptions options);

}  // namespace velnor::dns
