// The router site gateways' handlers, built once at composition.
//
// Operators (the route table checks permissions and approvals first):
//   POST "/v1/network-resources/gateway-pairings"  approve a pairing code
//   GET, PUT, PATCH, DELETE "/v1/network-resources/gateways/{id}"
// Routers (no route wrapper; the handlers check the caller):
//   GET  ".../gateway-pairings/{id}"        bearer = the pairing secret
//   POST ".../gateway-pairings/{id}/claim"  bearer = the pairing secret
//   POST ".../gateways/report"              gateway token, inventory:write
//   GET  ".../gateways/{id}/policy"         gateway token, policy:read
//   POST ".../gateways/{id}/status"         gateway token, status:write
//
// Pairing bodies and claim answers carry secrets: nothing here logs them.
// Safe for concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/http.h"
#include "core/log.h"
#include "gateways/store.h"

namespace velnor::gateways {

struct Handlers {
  core::http::Handler Pairings;     // ".../gateway-pairings"
  core::http::Handler PairingItem;  // ".../gateway-pairings/"
  core::http::Handler Report;       // ".../gateways/report"
  core::http::Handler Policy;       // ".../gateways/{id}/policy"
  core::http::Handler Status;       // ".../gateways/{id}/status"
  core::http::Handler Item;         // ".../gateways/{id}"
};

struct HandlerOptions {
  std::shared_ptr<Store> store;  // null: every route answers 503
  // The acting identity of an operator's request (may be "").
  std::function<std::string(const core::http::Request&)> acting_identity;
  // n random bytes for a credential secret (empty: the secure source).
  std::function<Result<std::string>(size_t)> random;
  std::shared_ptr<core::StructuredLogger> logger;  // may be null
};

Handlers NewHandlers(HandlerOptions options);

}  // namespace velnor::gateways
