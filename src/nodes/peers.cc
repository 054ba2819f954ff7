#include "nodes/peers.h"

#include <unordered_map>

#include "auth/identity.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/http_json.h"
#include "types/addressing.h"

namespace velnor::nodes {

namespace http = core::http;

void SendError(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body;
  json::Writer jw(&body);
  jw.BeginObject();
  json::WriteMember(jw, "error", std::string(message));
  jw.EndObject();
  http::WriteJSONText(w, status, body);
}

std::string PeerView::Key() const {
  if (node_token) return "node:" + node_id;
  return include_system ? "all" : "managed";
}

bool IncludeSystemNodes(const http::Request& r) {
  std::string v = AsciiLower(TrimSpace(r.QueryValue("include_system")));
  return v == "1" || v == "true" || v == "yes";
}

std::optional<PeerView> PeerViewOf(const http::Request& r) {
  PeerView v;
  auto id = auth::NodeIDFromContext(r.context());
  if (id.present) {
    if (!id.valid || id.node_id.empty()) return std::nullopt;
    v.node_token = true;
    v.node_id = id.node_id;
    return v;
  }
  v.include_system = IncludeSystemNodes(r);
  return v;
}

std::vector<types::PeerStatus> FilterOperatorManagedPeers(const std::vector<types::PeerStatus>& peers) {
  std::vector<types::PeerStatus> out;
  out.reserve(peers.size());
  for (const auto& p : peers) {
    if (types::IsOperatorManagedNodeKind(p.kind)) out.push_back(p);
  }
  return out;
}

bool NodeSupportsIPv6Overlay(const types::Node& node) {
  std::string ip6(TrimSpace(node.mesh_ipv6));
  if (ip6.empty()) return false;
  if (!types::NodeInventoryHasMeshIPv6Address(node.inventory ? &*node.inventory : nullptr, ip6)) return false;
  return node.stats && node.stats->capabilities && node.stats->capabilities->supports_ipv6_overlay;
}

bool NodeReceivesPeerIPv6(const types::Node& node) {
  return NodeSupportsIPv6Overlay(node) && node.stats && node.stats->capabilities &&
         node.stats->capabilities->supports_ipv6_dns;
}

Result<std::vector<types::PeerStatus>> BuildPeerView(PeerStore& store, const PeerView& view,
                                                     const std::vector<types::PeerStatus>& all,
                                                     const NodeLookup& lookup) {
  if (!view.node_token) return view.include_system ? all : FilterOperatorManagedPeers(all);

  VELNOR_ASSIGN_OR_RETURN(types::PeerACLSync acl, store.BuildPeerACLSync(view.node_id));
  VELNOR_ASSIGN_OR_RETURN(std::optional<types::Node> self, lookup(view.node_id));
  // A platform identity (the coordinator's own mesh node) sees the whole
  // mesh as it is.
  if (self && !types::IsOperatorManagedNodeKind(self->kind)) return FilterOperatorManagedPeers(all);

  std::string own_exit;
  for (const auto& p : all) {
    if (p.id == view.node_id) own_exit = p.selected_exit_node_id;
  }
  std::unordered_map<std::string_view, const types::AllowedPeer*> allowed;
  for (const auto& a : acl.allowed_peers) allowed[a.id] = &a;  // the later of two wins
  bool wants_ipv6 = self && NodeReceivesPeerIPv6(*self);

  std::vector<types::PeerStatus> out;
  for (const auto& p : all) {
    if (!types::IsOperatorManagedNodeKind(p.kind)) continue;
    auto a = allowed.find(p.id);
    bool is_allowed = a != allowed.end();
    bool uses_me = p.selected_exit_node_id == view.node_id;
    bool my_exit = !own_exit.empty() && own_exit == p.id;
    if (!is_allowed && !uses_me && !my_exit) continue;
    types::PeerStatus e = p;
    e.mesh_ipv6.clear();
    if (wants_ipv6) {
      VELNOR_ASSIGN_OR_RETURN(std::optional<types::Node> peer, lookup(p.id));
      if (peer && NodeSupportsIPv6Overlay(*peer)) {
        e.mesh_ipv6 = std::string(TrimSpace(is_allowed ? a->second->mesh_ipv6 : peer->mesh_ipv6));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ------------------------------------------------------------- peer list

namespace {

// Catches what escapes a handler; answers 500 while nothing was sent.
template <typename Fn>
void Guarded(http::ResponseWriter& w, Fn&& fn) {
  try {
    fn();
  } catch (const http::AbortHandler&) {
    throw;
  } catch (...) {
    SendError(w, 500, "internal server error");
  }
}

std::string EncodePeers(const std::vector<types::PeerStatus>& peers) {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const auto& p : peers) json::Write(w, p);
  w.EndArray();
  return out;
}

}  // namespace

http::Handler ListPeersHandler(std::shared_ptr<PeerFeed> feed) {
  return [feed](http::ResponseWriter& w, http::Request& r) {
    Guarded(w, [&] {
      if (r.method != "GET") return w.WriteHeader(405);
      auto view = PeerViewOf(r);
      if (!view) return SendError(w, 403, "invalid node token");
      auto frame = feed->Frame(*view);
      if (!frame) return core::httpjson::SendUnavailable(w);
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(PeerFeed::Body(**frame));
    });
  };
}

// ------------------------------------------------------------------ feed

struct PeerFeed::Base {
  uint64_t change = 0;
  Time built;
  std::optional<Time> kept_until;  // the statuses' last unchanged instant
  std::vector<types::PeerStatus> peers;
};

struct PeerFeed::Nodes {
  uint64_t change = 0;
  Time built;
  std::unordered_map<std::string, types::Node> nodes;
};

struct PeerFeed::Entry {
  std::atomic<int64_t> used_ns{0};
  std::mutex mu;  // held while the frame is built, so it is built once
  uint64_t change = 0;
  Time built;
  std::optional<Time> kept_until;
  std::shared_ptr<const std::string> frame;
};

PeerFeed::PeerFeed(std::shared_ptr<PeerStore> store, const Clock* clock, Duration max_age)
    : store_(std::move(store)),
      clock_(clock ? clock : &SystemClock()),
      max_age_(max_age),
      shared_(store_->SharedWithOtherProcesses()) {}

std::string_view PeerFeed::Body(const std::string& frame) {
  constexpr size_t kPrefix = 6;  // "data: "
  if (frame.size() < kPrefix + 1) return {};
  // The array and the first of the two line feeds.
  return std::string_view(frame).substr(kPrefix, frame.size() - kPrefix - 1);
}

bool PeerFeed::Fresh(uint64_t built_change, Time built, const std::optional<Time>& kept_until, bool ages,
                     uint64_t change, Time now) const {
  if (built_change != change || now.Before(built)) return false;
  if (kept_until && now.After(*kept_until)) return false;
  return !ages || now.Sub(built) < max_age_;
}

Result<std::shared_ptr<const PeerFeed::Nodes>> PeerFeed::NodesAt(uint64_t change, Time now) {
  std::lock_guard lock(nodes_mu_);
  if (nodes_ && Fresh(nodes_->change, nodes_->built, std::nullopt, shared_, change, now)) return nodes_;
  auto n = std::make_shared<Nodes>();
  n->change = change;
  n->built = now;
  VELNOR_ASSIGN_OR_RETURN(auto listed, store_->ListNodes());
  for (auto& node : listed) {
    std::string id = node.id;
    n->nodes.emplace(std::move(id), std::move(node));
  }
  nodes_ = n;
  return std::shared_ptr<const Nodes>(n);
}

Result<std::shared_ptr<const PeerFeed::Base>> PeerFeed::BaseAt(uint64_t change, Time now) {
  std::lock_guard lock(base_mu_);
  if (base_ && Fresh(base_->change, base_->built, base_->kept_until, shared_, change, now)) return base_;
  auto b = std::make_shared<Base>();
  b->change = change;
  b->built = now;
  VELNOR_ASSIGN_OR_RETURN(b->peers, store_->ListPeers());
  b->kept_until = store_->PeerStatusesKeptUntil(b->peers);
  base_ = b;
  return std::shared_ptr<const Base>(b);
}

Result<std::shared_ptr<const std::string>> PeerFeed::Frame(const PeerView& view) {
  std::shared_ptr<Entry> entry;
  Time asked = clock_->Now();
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[view.Key()];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    entry->used_ns.store(asked.UnixNano());
    // Views nobody asked for in a minute are dropped (node-token views come
    // and go with their nodes), looked for at most every ten seconds.
    if (entries_.size() > 64 && (asked.Before(pruned_) || asked.Sub(pruned_) >= Duration::Seconds(10))) {
      pruned_ = asked;
      int64_t cutoff = asked.Add(Duration::Minutes(-1)).UnixNano();
      std::erase_if(entries_, [&](const auto& kv) { return kv.second->used_ns.load() < cutoff; });
    }
  }
  std::lock_guard lock(entry->mu);
  // The count is read before the list: a list read later can only be newer
  // than the count it is filed under, never older.
  uint64_t change = store_->ChangeCount();
  Time now = clock_->Now();
  const bool ages = shared_ || view.node_token;
  if (entry->frame && Fresh(entry->change, entry->built, entry->kept_until, ages, change, now)) return entry->frame;

  VELNOR_ASSIGN_OR_RETURN(auto base, BaseAt(change, now));
  std::vector<types::PeerStatus> peers;
  if (view.node_token) {
    VELNOR_ASSIGN_OR_RETURN(auto nodes, NodesAt(change, now));
    NodeLookup lookup = [&](std::string_view id) -> Result<std::optional<types::Node>> {
      auto it = nodes->nodes.find(std::string(id));
      if (it == nodes->nodes.end()) return std::optional<types::Node>();
      return std::optional<types::Node>(it->second);
    };
    VELNOR_ASSIGN_OR_RETURN(peers, BuildPeerView(*store_, view, base->peers, lookup));
  } else {
    NodeLookup none = [](std::string_view) -> Result<std::optional<types::Node>> { return std::nullopt; };
    VELNOR_ASSIGN_OR_RETURN(peers, BuildPeerView(*store_, view, base->peers, none));
  }
  auto frame = std::make_shared<std::string>("data: ");
  frame->append(EncodePeers(peers));
  frame->append("\n\n");
  encodings_.fetch_add(1);
  entry->change = change;
  entry->built = now;
  entry->kept_until = base->kept_until;
  // The same bytes stay the same object, so a stream can tell by the
  // pointer that it has sent them.
  if (!entry->frame || *entry->frame != *frame) entry->frame = std::move(frame);
  return entry->frame;
}

// ---------------------------------------------------------------- stream

namespace {

// One open peer stream. It lives through the callbacks it registered (each
// holds it); End drops them all, which frees it.
class PeerStream : public std::enable_shared_from_this<PeerStream> {
 public:
  PeerStream(std::shared_ptr<PeerFeed> feed, PeerView view, std::unique_ptr<ChangeSubscription> sub,
             std::shared_ptr<http::ResponseStream> out, StreamMetrics metrics)
      : feed_(std::move(feed)),
        view_(std::move(view)),
        sub_(std::move(sub)),
        out_(std::move(out)),
        metrics_(std::move(metrics)) {}

  void Start(std::shared_ptr<const std::string> first, const std::shared_ptr<StopSignal>& stop) {
    auto self = shared_from_this();
    // Registered outside the lock: a callback may run at once, and End
    // takes it.
    Registration done = out_->context().OnDone([self] { self->End(); });
    Registration fired;
    if (stop) fired = stop->OnFire([self] { self->End(); });
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      done_reg_ = std::move(done);
      stop_reg_ = std::move(fired);
    }
    Queue(std::move(first));
  }

  void End() {
    std::unique_ptr<ChangeSubscription> sub;
    Registration ready, done, stop;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      sub = std::move(sub_);
      ready = std::move(ready_reg_);
      done = std::move(done_reg_);
      stop = std::move(stop_reg_);
    }
    // Unsubscribe first, then the gauge, then the answer: the reverse of
    // the opening.
    sub.reset();
    if (metrics_.dec) metrics_.dec();
    out_->Close();
    // The registrations are dropped here, outside the lock; a callback that
    // is running holds its own reference.
  }

 private:
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Queues a frame; the next wait begins once it reached the socket. A
  // list the client has already is not sent again.
  void Queue(std::shared_ptr<const std::string> frame) {
    if (Ended()) return;
    if (frame == last_) return Arm();
    last_ = frame;
    if (!out_->WriteShared(std::move(frame))) return End();
    auto self = shared_from_this();
    out_->OnDrained([self] { self->Arm(true); });
  }

  // Waits for the next change without a thread.
  void Arm(bool on_worker = false) {
    if (out_->Closed()) return End();
    auto self = shared_from_this();
    std::shared_ptr<ChangeSignal> signal;
    uint64_t wait = 0;
    {
      std::lock_guard lock(mu_);
      if (ended_ || !sub_) return;
      signal = sub_->signal();
      wait = ++waits_;
    }
    // A wait that fires at once, within OnReady on this worker, builds its
    // frame here instead of through one more task (one wake-up less per
    // frame when changes come faster than frames go out).
    if (on_worker) arming = this;
    Registration ready = signal->OnReady([self, signal] { self->Woken(*signal); });
    arming = nullptr;
    std::lock_guard lock(mu_);
    // When this wait fired at once, its frame may have drained and a newer
    // wait registered meanwhile; replacing that one would cancel it and the
    // stream would never hear of a change again.
    if (!ended_ && wait == waits_) ready_reg_ = std::move(ready);
  }

  // On the writer's thread: take the change and build the frame on a
  // worker, never here.
  void Woken(ChangeSignal& signal) {
    if (!signal.TryTake()) {
      if (signal.Closed()) End();  // the store closed
      return;
    }
    if (arming == this && !in_inline_send) {
      // One level only: the frame built here may arm the next wait.
      in_inline_send = true;
      Send();
      in_inline_send = false;
      return;
    }
    auto self = shared_from_this();
    if (!out_->Run([self] { self->Send(); })) End();
  }

  void Send() {
    if (Ended()) return;
    try {
      auto frame = feed_->Frame(view_);
      if (!frame) return End();
      Queue(std::move(*frame));
    } catch (...) {
      End();
    }
  }

  std::shared_ptr<PeerFeed> feed_;
  PeerView view_;
  std::mutex mu_;
  bool ended_ = false;
  uint64_t waits_ = 0;  // Arm calls so far
  std::unique_ptr<ChangeSubscription> sub_;
  Registration ready_reg_, done_reg_, stop_reg_;
  std::shared_ptr<http::ResponseStream> out_;
  StreamMetrics metrics_;
  // The stream whose Arm, run by its drained callback on a worker, is
  // registering its wait on this thread.
  static thread_local PeerStream* arming;
  static thread_local bool in_inline_send;
  // The last frame queued; only the stream's one chain of steps (queue,
  // drain, wait, build) touches it, one step at a time.
  std::shared_ptr<const std::string> last_;
};

thread_local PeerStream* PeerStream::arming = nullptr;
thread_local bool PeerStream::in_inline_send = false;

}  // namespace

http::Handler StreamHandler(std::shared_ptr<PeerFeed> feed, StreamMetrics metrics, std::shared_ptr<StopSignal> stop) {
  return [feed, metrics, stop](http::ResponseWriter& w, http::Request& r) {
    Guarded(w, [&] {
      if (r.method != "GET") return w.WriteHeader(405);
      auto view = PeerViewOf(r);
      if (!view) return SendError(w, 403, "invalid node token");
      // Subscribed before the first read, so a change between that read and
      // the first wait is not lost.
      auto sub = feed->store().Subscribe();
      auto first = feed->Frame(*view);
      if (!first) return core::httpjson::SendUnavailable(w);
      w.header().Set("Content-Type", "text/event-stream");
      w.header().Set("Cache-Control", "no-cache");
      w.header().Set("Connection", "keep-alive");
      auto out = w.Detach();
      if (!out) return SendError(w, 500, "streaming unsupported");
      if (metrics.inc) metrics.inc();
      auto s = std::make_shared<PeerStream>(feed, *view, std::move(sub), out, metrics);
      s->Start(std::move(*first), stop);
    });
  };
}

}  // namespace velnor::nodes
