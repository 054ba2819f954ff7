// The coordinator's route table: every API path under "/v1/", each behind
// the guard its path requires (guards.h), with dispatchers for the item
// paths whose methods or sub-paths need different protection.
//
// The table is built once, on the start-up thread, before serving; it is
// only read afterwards. No handler registers itself.
//
// Routes whose area is not built yet keep their guards and answer 501
// {"error":"not implemented"} behind them; UnbuiltRoutes (unbuilt_routes.cc)
// is the one list of them. An area's issue wires its handler into the
// table and removes its patterns from that list; building the table aborts
// when the two disagree.
#pragma once

#include <span>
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

// The patterns of the routes that still answer 501 (whole routes, or item
// dispatchers with at least one branch still unbuilt).
std::span<const std::string_view> UnbuiltRoutes();

// The 501 answer of an unbuilt route.
void NotImplemented(core::http::ResponseWriter& w, core::http::Request& r);

}  // namespace velnor::api
