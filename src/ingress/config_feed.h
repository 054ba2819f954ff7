// The configuration document ("/v1/ingress/config") served from memory: it
// is read, built and encoded once per change of what it shows, and every
// request asking after that change takes the same bytes.
//
// A kept document is read again when the store's change counts moved, when
// the settings fields it carries differ, and, when other processes may
// write the records without the counts moving, once its read began max_age
// ago or more, so their writes show within that time. A heartbeat that
// leaves the addresses of every target peer as they were keeps the bytes:
// the store tells the feed of each heartbeat's record, or else each target
// is read once after heartbeats. A read looks up only the nodes the
// services name. A failed read keeps nothing and is reported, so the caller
// answers 503 instead of a document with services missing.
//
// Where it ages, a document asked for once half its age has passed is read
// again in the background (on run), so that readers in steady use find a
// young one instead of waiting for the read.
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
#include <utility>
#include <vector>

#include <expected>

#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/time.h"
#include "ingress/document.h"
#include "ingress/settings.h"
#include "ingress/store.h"

namespace velnor::ingress {

// Why no document came out: a failed store read (op names it for the log),
// or, with encoding set, records that JSON cannot carry.
struct DocumentFault {
  std::string_view op;
  Error error;
  bool encoding = false;
};

// Reads the nodes (unless with_nodes is false), domains and path rules
// that the services already in in need, each once. Errors: the first
// failed read.
std::optional<DocumentFault> LoadDocumentInputs(Store& store, DocumentInputs& in, bool with_nodes = true);

// The agent feed ("/v1/agent/ingress-services") from memory: the services,
// domains and path rules are read once per change of the records, and a
// request builds its node's few entries from them. A target node is read
// only where the feed shows its address (a local forward that does not
// parse and no target IP: the other mesh targets are left to the agent),
// so a feed costs its own services, not the size of the mesh. Without
// change counts every request reads; where other processes may write the
// records, what was read is kept for a second at most. Thread-safe.
class AgentFeed {
 public:
  struct Index;
  // What was read, as one request saw it.
  using Snapshot = std::shared_ptr<const Index>;

  explicit AgentFeed(std::shared_ptr<Store> store, const Clock* clock);

  // The feed of node_id's services, or of every service when node_id is
  // empty (whose "updated_at" is the time of the request), from kept when
  // given (KeptSnapshot), else from what is current. Errors: a store
  // failure.
  std::expected<IngressConfigResponse, DocumentFault> Feed(std::string_view node_id, Snapshot kept = nullptr)
      EXCLUDES(mu_);
  // What Feed would use now when every feed from it comes from memory (no
  // target to read); null when a read would be needed. Reads nothing.
  Snapshot KeptSnapshot() EXCLUDES(mu_);

  // How many times the records were read.
  uint64_t reads() const { return reads_.load(); }

 private:
  std::expected<std::shared_ptr<const Index>, DocumentFault> Current() EXCLUDES(mu_);
  bool Fresh(const std::shared_ptr<const Index>& i, const std::optional<ChangeCounts>& counts, Time now) const;
  std::shared_ptr<const Index> Kept() EXCLUDES(mu_);

  std::shared_ptr<Store> store_;
  const Clock* clock_;
  bool shared_;
  std::atomic<uint64_t> reads_{0};
  Mutex build_mu_;  // one read at a time
  Mutex mu_;        // never held while reading the store
  std::shared_ptr<const Index> index_ GUARDED_BY(mu_);
};

class ConfigFeed : public std::enable_shared_from_this<ConfigFeed> {
 public:
  // run queues work off the request threads and returns false when it
  // cannot (empty: no reads in the background).
  ConfigFeed(std::shared_ptr<Store> store, const Clock* clock, std::function<bool(std::function<void()>)> run = {},
             Duration max_age = Duration::Seconds(1));

  // The full document with the settings fields of cfg and the public
  // addresses setting: its JSON and a line feed. Readers asking after the
  // same change share one read, one build and the returned bytes. Errors:
  // a store failure or an encoding one (nothing kept). Safe from any
  // thread.
  std::expected<std::shared_ptr<const std::string>, DocumentFault> Body(const IngressConfig& cfg,
                                                                     std::string_view public_addresses_setting);
  // What Body answers when it can from what it keeps, reading nothing (a
  // read in the background may be queued as Body queues it); null when it
  // would read.
  std::shared_ptr<const std::string> KeptBody(const IngressConfig& cfg, std::string_view public_addresses_setting)
      EXCLUDES(mu_);

  // How many documents were encoded so far.
  uint64_t encodings() const { return encodings_.load(); }

 private:
  // A target peer's mesh addresses as the document resolves them: IPv4
  // trimmed and the usable IPv6; nullopt for a peer that names no node.
  using PeerAddresses = std::map<std::string, std::optional<std::pair<std::string, std::string>>, std::less<>>;
  struct Kept {
    ChangeCounts counts;
    uint64_t heard = 0;    // heard_ before its read
    Time read_at;          // when its read began
    std::string settings;  // the settings fields it carries, encoded
    PeerAddresses peers;
    std::shared_ptr<const std::string> body;
  };
  bool Fresh(const Kept& k, const ChangeCounts& counts, std::string_view settings, Time now) const;
  // The kept body when it is fresh for counts (a background read queued
  // as it ages); null otherwise.
  std::shared_ptr<const std::string> FreshBody(const IngressConfig& cfg, std::string_view public_addresses_setting,
                                               const std::optional<ChangeCounts>& counts) EXCLUDES(mu_);
  bool Aged(const Kept& k, Time now) const;
  static PeerAddresses PeersOf(const std::vector<types::ServiceRecord>& services, const NodeIndex& nodes);
  std::shared_ptr<const Kept> Current() EXCLUDES(mu_);
  // Reads, builds and encodes the document, keeping it when counts (read
  // before the records, at now) are given.
  std::expected<std::shared_ptr<const std::string>, DocumentFault> Build(const IngressConfig& cfg,
                                                                         std::string_view public_addresses_setting,
                                                                         std::string settings,
                                                                         std::optional<ChangeCounts> counts, Time now)
      EXCLUDES(mu_);

  // Queues a read in the background, once at a time.
  void Refresh(const IngressConfig& cfg, std::string_view public_addresses_setting);
  // Listens to the store's node records, once (when it tells them).
  void Listen();
  void Heard(const types::Node& node) EXCLUDES(mu_);

  std::shared_ptr<Store> store_;
  const Clock* clock_;
  std::function<bool(std::function<void()>)> run_;
  Duration max_age_;
  std::atomic<bool> refreshing_{false};
  bool shared_;  // other processes write the records
  std::atomic<uint64_t> encodings_{0};
  std::once_flag listen_once_;
  Registration heard_reg_;
  std::atomic<bool> listening_{false};
  // Raised by a heartbeat's record that moves a kept target's addresses.
  std::atomic<uint64_t> heard_{0};
  Mutex build_mu_;  // held while a document is read and built, so it is built once
  // Never held while reading the store (a leaf: heartbeats take it).
  Mutex mu_;
  std::shared_ptr<const Kept> kept_ GUARDED_BY(mu_);
  bool building_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> heard_while_building_ GUARDED_BY(mu_);
};

}  // namespace velnor::ingress
