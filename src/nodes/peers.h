// The peer list ("/v1/peers") and the peer stream ("/v1/peers/stream").
//
// Both answer the same view of the peer list for the same caller: a
// console or API credential sees the operator-managed nodes (and the system
// nodes too with "include_system"); a node token sees only the peers its
// access document lets it reach plus its exit-node links, with mesh IPv6
// addresses only where both ends run the IPv6 overlay.
//
// The stream sends the whole view at once and again after every store
// change the views may show. Streams hold no thread while idle: each waits
// on its own change subscription through a callback and builds its frame
// on a server worker. The frame of a view is encoded once per change (see
// PeerFeed), and every stream and poller of that view takes the same
// bytes; a list equal to the last one sent is skipped. A stream queues its next frame only once the
// previous one reached the socket, so a slow reader gets fewer frames and
// never delays the others; one that takes no bytes for the write timeout
// is ended. A frame may exceed the server's stream buffer limit, as nothing
// queues behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/http.h"
#include "nodes/store.h"
#include "types/node.h"

namespace velnor::nodes {

// Who asks, as the list's filter sees it.
struct PeerView {
  bool include_system = false;  // the "include_system" switch (console views only)
  bool node_token = false;      // a node token authenticated the request
  std::string node_id;          // that token's node (never empty for node_token)

  std::string Key() const;
};

// The view for a request; nullopt for a node token without a node id.
std::optional<PeerView> PeerViewOf(const core::http::Request& r);

// True when the query parameter "include_system", trimmed and lower-cased,
// is "1", "true" or "yes".
bool IncludeSystemNodes(const core::http::Request& r);

// The operator-managed entries of peers, in order.
std::vector<types::PeerStatus> FilterOperatorManagedPeers(const std::vector<types::PeerStatus>& peers);

// Whether node runs the IPv6 overlay: a mesh IPv6 address that its
// inventory lists and the agent capability "supports_ipv6_overlay".
bool NodeSupportsIPv6Overlay(const types::Node& node);
// Whether node is to be given its peers' mesh IPv6 addresses: it runs the
// overlay and reports "supports_ipv6_dns".
bool NodeReceivesPeerIPv6(const types::Node& node);

using NodeLookup = std::function<Result<std::optional<types::Node>>(std::string_view id)>;

// The peers that view sees, from the whole list all (ListPeers), reading
// the requester's access document from store and node records through
// lookup. Errors: a store failure.
Result<std::vector<types::PeerStatus>> BuildPeerView(PeerStore& store, const PeerView& view,
                                                     const std::vector<types::PeerStatus>& all,
                                                     const NodeLookup& lookup);

// The peer stream's connection gauge; either member may be empty.
struct StreamMetrics {
  std::function<void()> inc;
  std::function<void()> dec;
};

// The peer views, served from memory: each view's list is built and
// encoded once per change of the data it shows and shared by "/v1/peers",
// the stream and every poller of that view. A view is built again when the
// store's change count moved, when an entry's status turns with time, and,
// when another process may write the data (PostgreSQL) or for node-token
// views (whose access documents are themselves at most max_age old), once
// it is older than max_age. Thread-safe.
class PeerFeed {
 public:
  PeerFeed(std::shared_ptr<PeerStore> store, const Clock* clock, Duration max_age = Duration::Seconds(1));

  // "data: ", the view's JSON array and two line feeds. Readers of one view
  // asking after the same change share the returned bytes, and a frame
  // equal to the view's previous one is that same object. Errors: a store
  // failure.
  Result<std::shared_ptr<const std::string>> Frame(const PeerView& view);
  // The "/v1/peers" answer within a frame: the JSON array and a line feed.
  static std::string_view Body(const std::string& frame);

  // How many frames were encoded so far.
  uint64_t encodings() const { return encodings_.load(); }
  PeerStore& store() { return *store_; }

 private:
  struct Base;   // the whole list, as of one change
  struct Nodes;  // the node records, as of one change (node-token views)
  struct Entry;  // one view's last frame
  // Whether what was built at built for change still shows what a read at
  // now would: the same change, no status turned since, and not too old
  // where age matters.
  bool Fresh(uint64_t built_change, Time built, const std::optional<Time>& kept_until, bool ages,
             uint64_t change, Time now) const;
  Result<std::shared_ptr<const Base>> BaseAt(uint64_t change, Time now);
  Result<std::shared_ptr<const Nodes>> NodesAt(uint64_t change, Time now);

  std::shared_ptr<PeerStore> store_;
  const Clock* clock_;
  Duration max_age_;
  bool shared_;  // other processes write the data
  std::atomic<uint64_t> encodings_{0};
  std::mutex mu_;  // guards the map and pruned_; never held while reading the store
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  Time pruned_;
  std::mutex base_mu_;  // held while the base is read, so it is read once
  std::shared_ptr<const Base> base_;
  std::mutex nodes_mu_;
  std::shared_ptr<const Nodes> nodes_;
};

// GET "/v1/peers": the caller's view from feed.
core::http::Handler ListPeersHandler(std::shared_ptr<PeerFeed> feed);

// GET "/v1/peers/stream". stop ends every stream when fired (the API
// object's close).
core::http::Handler StreamHandler(std::shared_ptr<PeerFeed> feed, StreamMetrics metrics,
                                  std::shared_ptr<StopSignal> stop);

// The error answer of the node handlers: {"error": message} and a line
// feed, "application/json".
void SendError(core::http::ResponseWriter& w, int status, std::string_view message);
// v as compact JSON with a line feed, "application/json", status 200; 500
// "internal server error" when v cannot be encoded.
template <typename T>
void SendJSON(core::http::ResponseWriter& w, const T& v);

}  // namespace velnor::nodes

#include "base/json.h"

namespace velnor::nodes {
template <typename T>
void SendJSON(core::http::ResponseWriter& w, const T& v) {
  auto body = json::Encode(v);
  if (!body) return SendError(w, 500, "internal server error");
  core::http::WriteJSONText(w, 200, *body);
}
}  // namespace velnor::nodes
