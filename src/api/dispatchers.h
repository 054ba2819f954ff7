// The item-path dispatchers of the route table: each looks at the method
// and the tail of the path, picks the handler that serves the request and,
// for most branches, the guard in front of it (built once, with the table).
// Branch handlers are fixed when the table is built; an empty one aborts
// the build of the table.
#pragma once

#include <functional>
#include <string>

#include "core/http.h"

namespace velnor::api {

class Handler;

// "/v1/nodes/": "/telemetry" and "/connectivity" (nodes:read), "/auto-update"
// (PUT with nodes:write, else 405 before any authentication), DELETE
// (nodes:delete), PUT and PATCH (nodes:write), else the node read
// (nodes:read; a node token only for its own node).
struct NodeBranches {
  core::http::Handler telemetry, connectivity, auto_update, remove, update_metadata, get;
};
core::http::Handler NodeDispatcher(const Handler& h, NodeBranches b);

// "/v1/network-resources/gateways/": "/policy", "/exit-access",
// "/exit-status" and "/status" to handlers that authenticate the router
// gateway themselves; everything else behind the network-resources
// permissions by method.
struct GatewayBranches {
  core::http::Handler policy, exit_access, exit_status, status, item;
};
core::http::Handler GatewayDispatcher(const Handler& h, GatewayBranches b);

// "/v1/peers/" (behind "nodes:read"): one node id reads that node as
// "/v1/nodes/<id>" does (a node token only its own); anything else is the
// peer list.
core::http::Handler PeerDispatcher(core::http::Handler get, core::http::Handler peers);

// "/v1/relays/" (behind the relays permissions by method): "<id>" with PUT
// updates, with any other method deletes; "<id>/peers", "/agents",
// "/history", "/telemetry", "/rebalance"; any other sub-path 404.
struct RelayBranches {
  core::http::Handler update, remove, peers, agents, history, telemetry, rebalance;
};
core::http::Handler RelayDispatcher(RelayBranches b);

// "/v1/mesh-ca": reads need system:read, POST the supervisor, anything else
// system:delete.
core::http::Handler MeshCADispatcher(const Handler& h, core::http::Handler mesh_ca);

// A settings route: reads need read_permission, every other method
// write_permission (with approval).
core::http::Handler SettingsDispatcher(const Handler& h, std::string read_permission, std::string write_permission,
                                       core::http::Handler handler);

// "/v1/waf/rules" (behind its guard): GET lists, POST creates, else 405.
core::http::Handler WAFRulesDispatcher(core::http::Handler list, core::http::Handler create);
// "/v1/waf/rules/{id}" (behind its guard): PUT updates, DELETE deletes,
// else 405.
core::http::Handler WAFRuleItemDispatcher(core::http::Handler update, core::http::Handler remove);

// "/v1/relay/enroll-exchange": the relay area's exchange, read at each
// request; without one 503 "relay enrollment is not configured".
using EnrollExchangeSource = std::function<core::http::Handler()>;
core::http::Handler RelayEnrollExchangeDispatcher(EnrollExchangeSource exchange);

}  // namespace velnor::api
