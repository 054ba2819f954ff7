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
//   GET  ".../gateways/{id}/exit-access"    gateway token, exit:read (or
//                                           policy:read, upgraded), else
//                                           an operator with read access
//   PUT, PATCH ".../{id}/exit-access"       an operator with write access
//   POST ".../gateways/{id}/exit-status"    gateway token, status:write
// Operators through the route table's guards:
//   GET "/v1/network-resources"             the overview
//   GET, POST ".../resources"; GET, PUT, PATCH, DELETE ".../resources/{id}"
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
  core::http::Handler ExitAccess;   // ".../gateways/{id}/exit-access"
  core::http::Handler ExitStatus;   // ".../gateways/{id}/exit-status"
  core::http::Handler Overview;     // "/v1/network-resources"
  core::http::Handler Resources;    // ".../resources"
  core::http::Handler ResourceItem; // ".../resources/{id}"
};

// Runs next behind the operator guards of a permission, or answers the
// request itself.
using OperatorGuard =
    std::function<void(core::http::ResponseWriter&, core::http::Request&, const core::http::Handler& next)>;

struct HandlerOptions {
  std::shared_ptr<Store> store;  // null: every route answers 503
  // The acting identity of an operator's request (may be "").
  std::function<std::string(const core::http::Request&)> acting_identity;
  // n random bytes for a credential secret (empty: the secure source).
  std::function<Result<std::string>(size_t)> random;
  std::shared_ptr<core::StructuredLogger> logger;  // may be null
  // The operator paths of exit access: the read permission
  // "network-resources:read", and the write permission with its approval.
  // Unset: the request is refused 401.
  OperatorGuard operator_read, operator_write;
};

Handlers NewHandlers(HandlerOptions options);

}  // namespace velnor::gateways
