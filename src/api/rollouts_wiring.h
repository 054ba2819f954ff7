// The rollouts area as the API object composes it over the one store: the
// group and rollout API, the nodes' auto-update handlers and update-event
// stream, the system update status with its release-manifest fetch, and
// what the heartbeat reply carries of a node's updates.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "agent/heartbeat.h"
#include "core/http.h"
#include "rollouts/api.h"
#include "rollouts/node_handlers.h"
#include "rollouts/update_status.h"
#include "types/node.h"

namespace velnor::metrics {
class AsyncHttpClient;
}

namespace velnor::api {

struct RolloutHandlers {
  std::shared_ptr<rollouts::RolloutAPI> api;
  rollouts::NodeHandlers nodes;
  core::http::Handler update_status;  // GET "/v1/system/update-status"
};

// The caller of a request as the rollouts handlers see it: the acting
// identity, a node token's node and the client address ("unknown" when
// there is none).
rollouts::Caller RolloutCaller(const core::http::Request& r);

// The release manifest's fetch over libcurl (certificates verified against
// ca_file, else the system's store); the client and its thread are made at
// the first fetch.
rollouts::ManifestFetcher CurlManifestFetcher(std::string ca_file = "");

// The "auto_update" object of a heartbeat reply: the node's settings, its
// agent version and its rollout fields; the defaults for an unknown node.
agent::AutoUpdateAgentConfig AgentAutoUpdateConfig(const types::Node* node);

}  // namespace velnor::api
