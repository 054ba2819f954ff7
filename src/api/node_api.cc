/*
 * Builds the node handlers over one NodeStore, with the peer list and the peer stream sharing one
 * feed.
 */
#include "api/node_api.h"

namespace velnor::api {

std::shared_ptr<const NodeAPI> NewNodeAPI(std::shared_ptr<store::HybridStore> store, metrics::Metrics* metrics,
                                          std::shared_ptr<StopSignal> stop, std::shared_ptr<AccessDocuments> documents) {
  // Copied, not moved, because the store's clock is needed below.
  auto s = std::make_shared<NodeStore>(store, std::move(documents));
  auto api = std::make_shared<NodeAPI>();
  api->nodes = nodes::NewNodeHandlers(s, s);
  api->feed = std::make_shared<nodes::PeerFeed>(s, &store->clock());
  api->peers = nodes::ListPeersHandler(api->feed);
  nodes::StreamMetrics gauge;
  if (metrics != nullptr) {
    // Captures the raw pointer, so metrics must outlive the stream handler.
    gauge.inc = [metrics] { metrics->SSEConnections.Inc(); };
    gauge.dec = [metrics] { metrics->SSEConnections.Dec(); };
  }
  api->stream = nodes::StreamHandler(api->feed, gauge, std::move(stop));
  api->install = nodes::NewInstallHandlers(s);
  return api;
}

}  // namespace velnor::api
