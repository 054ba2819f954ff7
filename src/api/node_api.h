// The node area's HTTP handlers as the API object composes them over the
// one store: node administration, the peer list and its stream (one frame
// cache for every stream), and the install-session routes. The route table
// serves them behind its guards.
#pragma once

#include <memory>

#include "api/node_store.h"
#include "base/signal.h"
#include "core/http.h"
#include "metrics/common.h"
#include "nodes/handlers.h"
#include "nodes/install.h"
#include "nodes/peers.h"

namespace velnor::api {

struct NodeAPI {
  nodes::NodeHandlers nodes;
  core::http::Handler peers;   // GET "/v1/peers"
  core::http::Handler stream;  // GET "/v1/peers/stream"
  nodes::InstallHandlers install;
  std::shared_ptr<nodes::PeerFeed> feed;
};

// metrics may be null (the stream gauge is then not kept); stop ends every
// peer stream when fired.
// documents gives the node-token peer list and the connectivity view their
// access documents (null: documents gathered from the store alone).
std::shared_ptr<const NodeAPI> NewNodeAPI(std::shared_ptr<store::HybridStore> store, metrics::Metrics* metrics,
                                          std::shared_ptr<StopSignal> stop,
                                          std::shared_ptr<AccessDocuments> documents = nullptr);

}  // namespace velnor::api
