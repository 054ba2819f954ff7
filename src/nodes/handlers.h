// The node administration API: list and read nodes, rename a node and set
// its DNS name, set its exit-node and exposure configuration, delete it,
// and the per-node connectivity view. The route table's guards decide who
// may call; inside, node tokens may neither rename nor delete, and system
// nodes (kind "platform") are hidden unless "include_system" asks for them
// and can be neither renamed, configured nor deleted.
//
// Errors are {"error": text} with a line feed, "application/json"; some
// answers carry a status and no body (405, most 404s). A store outage
// answers 503 with the error, never an empty list or a missing node. A
// failure inside a handler is answered 500 "internal server error". Safe
// for concurrent requests; the handlers keep no state.
#pragma once

#include <memory>

#include "core/http.h"
#include "nodes/peers.h"
#include "nodes/store.h"

namespace velnor::nodes {

inline constexpr int64_t kMaxNodeBodyBytes = 1 << 20;

// Body of a configuration change.
struct ConfigUpdateRequest {
  bool is_exit_node = false;
  std::string selected_exit_node_id;
  std::string exposure_mode;
  // "validation failed: <field>: <message>" for the first failing field.
  std::optional<std::string> Validate() const;
};
VELNOR_JSON(ConfigUpdateRequest,
            F("is_exit_node", &ConfigUpdateRequest::is_exit_node),
            F("selected_exit_node_id", &ConfigUpdateRequest::selected_exit_node_id),
            F("exposure_mode", &ConfigUpdateRequest::exposure_mode))

struct NodeHandlers {
  core::http::Handler list;             // GET "/v1/nodes"
  core::http::Handler get;              // GET "/v1/nodes/<id>"
  core::http::Handler update_metadata;  // PUT or PATCH "/v1/nodes/<id>"
  core::http::Handler remove;           // DELETE "/v1/nodes/<id>"
  core::http::Handler config;           // POST or PUT "/v1/nodes-config/<id>"
  core::http::Handler connectivity;     // GET "/v1/nodes/<id>/connectivity"
};

// The API's node store serves both interfaces.
NodeHandlers NewNodeHandlers(std::shared_ptr<NodeAdminStore> admin, std::shared_ptr<PeerStore> peers);

// The remote address's host without port or brackets; "unknown" when empty.
std::string ClientIPFromRequest(const core::http::Request& r);

}  // namespace velnor::nodes
