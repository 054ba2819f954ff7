// The coordinator's route table: every API path under "/v1/", each behind
// the guard its path requires (guards.h), with dispatchers for the item
// paths whose methods or sub-paths need different protection.
//
// The table is built once, on the start-up thread, before serving; it is
// only read afterwards. No handler registers itself.
//
// A route or dispatcher branch without a handler is a wiring fault:
// building the table aborts on it.
#pragma once

#include <string_view>

#include "core/http.h"
#include "core/mux.h"

namespace velnor::api {

class Handler;

// What the table registers only under a condition.
struct RouteConditions {
  bool install_handlers = true;   // the install-session routes
  bool firewall_handlers = true;  // the agent firewall rules and host bans; else "firewall_routes_disabled"
};

// Registers every route of the table on mux.
void RegisterRoutes(const Handler& h, core::http::Mux& mux, const RouteConditions& conditions = {});

}  // namespace velnor::api
