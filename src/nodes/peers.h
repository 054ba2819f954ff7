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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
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
};

// The view for a request; nullopt for a node token without a node id.
std::optional<PeerView> PeerViewOf(const core::http::Request& r);

// True when the query parameter "include_system", trimmed and lower-cased,
// is "1", "true" or "yes".
bool IncludeSystemNodes(const core::http::Request& r);

// Whether node runs the IPv6 overlay: a mesh IPv6 address that its
// inventory lists and the agent capability "supports_ipv6_overlay".
bool NodeSupportsIPv6Overlay(const types::Node& node);
// Whether node is to be given its peers' mesh IPv6 addresses: it runs the
// overlay and reports "supports_ipv6_dns".
bool NodeReceivesPeerIPv6(const types::Node& node);

// The peer stream's connection gauge; either member may be empty.
struct StreamMetrics {
  std::function<void()> inc;
  std::function<void()> dec;
};

// The peer views, served from memory. The list is read once per change of
// what it shows other than a heartbeat's record: membership, names,
// addresses, exit-node links, kinds, enrolments, deletions. A heartbeat
// patches its own node's entry (last seen, status, endpoints, version,
// overlay), heard from the store as the heartbeat records it; time alone
// turns entries offline. Each entry is encoded once per change of it, and
// a view's answer is its entries' bytes joined, built once per change and
// shared by "/v1/peers", the stream and every poller of that view: a
// heartbeat costs a reader the bytes of the answer, not a read of every
// node. While router gateways are linked to peers (entries then depend on
// their exit peers' heartbeats too), a heartbeat has the list read again.
// Node-token frames are kept within a budget of bytes (each is as large as
// the node's list). Writes of other processes reach the views, and wake the
// streams, through the store's change count and signal (see
// PeerStore::StructureChangeCount). Thread-safe.
class PeerFeed : public std::enable_shared_from_this<PeerFeed> {
 public:
  // Owned by a std::shared_ptr (it listens to the store's node records
  // through a weak reference).
  PeerFeed(std::shared_ptr<PeerStore> store, const Clock* clock);
  ~PeerFeed();

  // "data: ", the view's JSON array and two line feeds. Readers of one view
  // asking after the same change share the returned bytes, and a frame
  // equal to the view's previous one is that same object. Errors: a store
  // failure.
  Result<std::shared_ptr<const std::string>> Frame(const PeerView& view);
  // The "/v1/peers" answer within a frame: the JSON array and a line feed.
  static std::string_view Body(const std::string& frame);

  // How many frames were assembled, and how many times the list was read,
  // so far.
  uint64_t encodings() const { return encodings_.load(); }
  uint64_t reads() const { return reads_.load(); }
  PeerStore& store() { return *store_; }

 private:
  struct Row;
  struct Rows;
  struct Recorded;
  struct Cached;
  using Frames = std::shared_ptr<const std::string>;

  // Makes rows_ current: read again when stale, with heartbeats and time
  // applied. Releases rows_mu_ while it reads.
  Status Current() REQUIRES(rows_mu_);
  Status Read() EXCLUDES(rows_mu_);
  // The clock went back past the read: statuses read then may be wrong.
  static bool Aged(const Rows& r, Time now);
  void Heard(const types::Node& node) EXCLUDES(pending_mu_);
  // Applies the records heard since the last call; false when one cannot
  // be applied as a patch (the list must be read).
  bool ApplyHeard() REQUIRES(rows_mu_) EXCLUDES(pending_mu_);
  void ApplyTime(Time now) REQUIRES(rows_mu_);
  Frames Console(bool include_system) REQUIRES(rows_mu_);
  Frames ForNode(const std::string& node_id, const AllowedPeers& allowed) REQUIRES(rows_mu_);
  Frames Keep(Cached& slot, std::string bytes) REQUIRES(rows_mu_);
  void Prune(Time now) REQUIRES(rows_mu_);

  std::shared_ptr<PeerStore> store_;
  const Clock* clock_;
  Registration heard_reg_;
  std::once_flag listen_once_;
  std::atomic<uint64_t> encodings_{0};
  std::atomic<uint64_t> reads_{0};

  Mutex read_mu_;  // held while the list is read, so it is read once
  // Records heard from heartbeats, applied by the next reader. Taken by the
  // listener, maybe under the store lock: a leaf, held for a moment.
  Mutex pending_mu_;
  std::vector<std::shared_ptr<const Recorded>> pending_ GUARDED_BY(pending_mu_);
  bool reading_ GUARDED_BY(pending_mu_) = false;
  // Records heard while the list was read: applied again to the new rows,
  // which may have been read before them.
  std::vector<std::shared_ptr<const Recorded>> during_read_ GUARDED_BY(pending_mu_);
  Mutex rows_mu_;  // never held while calling the store
  std::unique_ptr<Rows> rows_ GUARDED_BY(rows_mu_);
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
