#include "nodes/peers.h"

#include <algorithm>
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
      // One copy handed over whole, sent as it is (a list may be as large as
      // the mesh).
      w.WriteOwned(std::string(PeerFeed::Body(**frame)));
    });
  };
}

// ------------------------------------------------------------------ feed

namespace {

constexpr std::string_view kFrameStart = "data: [";
constexpr std::string_view kFrameEnd = "]\n\n";
// Node-token frames kept beyond the ones in use: each is as large as the
// list it shows, and a node asks again only after a change anyway.
constexpr size_t kNodeFrameBudget = size_t{64} << 20;

std::string EncodeEntry(const types::PeerStatus& p) {
  std::string out;
  json::Writer w(&out);
  json::Write(w, p);
  return out;
}

}  // namespace

// A heartbeat's record, reduced to what the list shows of it.
struct PeerFeed::Recorded {
  types::PeerStatus entry;  // without address marks
  bool overlay = false;
  bool receives_v6 = false;
  std::string trimmed_v6;
};

// One entry of the list, encoded.
struct PeerFeed::Row {
  types::PeerStatus entry;
  std::string json;
  // The "mesh_ipv6" member within json, which node-token views leave out
  // unless both ends run the overlay; cut_json holds the entry without it
  // when it is not one run of json (never seen, kept for safety).
  uint32_t v6_at = 0, v6_len = 0;
  std::string cut_json;
  // The node record's trimmed mesh IPv6 address and the entry with it, when
  // that differs from the listed one; both empty: json.
  std::string record_v6, v6_json;
  bool managed = false;
  bool overlay = false;
  bool receives_v6 = false;

  void Encode(std::string_view trimmed_v6) {
    json = EncodeEntry(entry);
    v6_at = v6_len = 0;
    cut_json.clear();
    record_v6.clear();
    v6_json.clear();
    if (entry.mesh_ipv6.empty()) return;
    types::PeerStatus without = entry;
    without.mesh_ipv6.clear();
    std::string cut = EncodeEntry(without);
    size_t at = 0;
    while (at < cut.size() && cut[at] == json[at]) at++;
    size_t len = json.size() - cut.size();
    if (json.compare(at + len, std::string::npos, cut, at, std::string::npos) == 0) {
      v6_at = static_cast<uint32_t>(at);
      v6_len = static_cast<uint32_t>(len);
    } else {
      cut_json = std::move(cut);
    }
    if (trimmed_v6 != entry.mesh_ipv6) {
      record_v6 = std::string(trimmed_v6);
      types::PeerStatus with = entry;
      with.mesh_ipv6 = record_v6;
      v6_json = EncodeEntry(with);
    }
  }
  // Encode again after the entry changed, the record's address kept.
  void Reencode() {
    std::string v6 = record_v6.empty() ? entry.mesh_ipv6 : std::move(record_v6);
    Encode(v6);
  }
  // Appends the entry as a node-token view shows it.
  void AppendForNode(std::string& out, bool with_v6) const {
    if (with_v6) {
      out += v6_json.empty() ? json : v6_json;
    } else if (!cut_json.empty()) {
      out += cut_json;
    } else {
      out.append(json, 0, v6_at);
      out.append(json, v6_at + v6_len);
    }
  }
};

struct PeerFeed::Cached {
  uint64_t generation = 0;
  uint64_t policy = 0;
  int64_t used_ns = 0;
  Frames frame;
};

struct PeerFeed::Rows {
  uint64_t structure = 0;  // StructureChangeCount before the read
  Time read_at;
  bool gateways = false;  // entries depend on router gateways: no patches
  bool stale = false;     // a record could not be applied: read again
  std::vector<Row> rows;
  std::unordered_map<std::string, uint32_t> at;  // id -> position
  std::optional<Time> online_until;  // when the first "online" entry may turn
  uint64_t generation = 0;           // raised by every change of a row
  Cached managed, all;
  std::unordered_map<std::string, Cached> nodes;  // node-token frames
  size_t node_bytes = 0;
  Time pruned;
  // The positions of the rows in the last allowed-peer id list.
  std::shared_ptr<const std::vector<std::string>> mapped_ids;
  std::vector<int32_t> allowed_at;
};

PeerFeed::PeerFeed(std::shared_ptr<PeerStore> store, const Clock* clock)
    : store_(std::move(store)), clock_(clock ? clock : &SystemClock()) {}

PeerFeed::~PeerFeed() { heard_reg_.Cancel(); }


std::string_view PeerFeed::Body(const std::string& frame) {
  constexpr size_t kPrefix = 6;  // "data: "
  if (frame.size() < kPrefix + 1) return {};
  // The array and the first of the two line feeds.
  return std::string_view(frame).substr(kPrefix, frame.size() - kPrefix - 1);
}

void PeerFeed::Heard(const types::Node& node) {
  auto rec = std::make_shared<Recorded>();
  rec->entry = store_->PeerEntry(node, clock_->Now());
  rec->overlay = NodeSupportsIPv6Overlay(node);
  rec->receives_v6 = NodeReceivesPeerIPv6(node);
  rec->trimmed_v6 = std::string(TrimSpace(node.mesh_ipv6));
  MutexLock lock(pending_mu_);
  pending_.push_back(rec);
  if (reading_) during_read_.push_back(std::move(rec));
}

bool PeerFeed::ApplyHeard() {
  std::vector<std::shared_ptr<const Recorded>> heard;
  {
    MutexLock lock(pending_mu_);
    heard.swap(pending_);
  }
  if (heard.empty()) return true;
  Rows& r = *rows_;
  if (r.gateways) return false;
  for (const auto& rec : heard) {
    auto it = r.at.find(rec->entry.id);
    if (it == r.at.end()) return false;  // a node the list does not hold yet
    Row& row = r.rows[it->second];
    const types::PeerStatus& was = row.entry;
    // An older record than the one listed (heard before a read that saw a
    // later heartbeat) changes nothing.
    if (rec->entry.last_seen.Before(was.last_seen)) continue;
    types::PeerStatus next = rec->entry;
    // What only other writes change must be as listed; the list is read
    // again otherwise.
    if (next.name != was.name || next.mesh_ip != was.mesh_ip || next.mesh_ipv6 != was.mesh_ipv6 ||
        next.dns_name != was.dns_name || next.kind != was.kind || next.e2e_public_key != was.e2e_public_key ||
        next.selected_exit_node_id != was.selected_exit_node_id) {
      return false;
    }
    std::vector<std::string> endpoints(next.endpoints.begin(), next.endpoints.end());
    if (endpoints.size() > 1 && !store_->OrderEndpointsAsListed(endpoints)) return false;
    if (!endpoints.empty()) next.endpoints = json::List<std::string>(std::move(endpoints));
    next.address_issue = was.address_issue;
    next.address_issue_types = was.address_issue_types;
    next.conflicting_peer_ids = was.conflicting_peer_ids;
    row.entry = std::move(next);
    row.overlay = rec->overlay;
    row.receives_v6 = rec->receives_v6;
    row.Encode(rec->trimmed_v6);
    if (row.entry.status == "online") {
      Time until = types::PeerOnlineUntil(row.entry.last_seen);
      if (!r.online_until || until.Before(*r.online_until)) r.online_until = until;
    }
    r.generation++;
  }
  return true;
}

void PeerFeed::ApplyTime(Time now) {
  Rows& r = *rows_;
  if (!r.online_until || !now.After(*r.online_until)) return;
  r.online_until.reset();
  for (Row& row : r.rows) {
    if (row.entry.status != "online") continue;
    std::string_view status = types::PeerStatusAt(row.entry.last_seen, now);
    if (status != "online") {
      row.entry.status = std::string(status);
      row.Reencode();
      r.generation++;
      continue;
    }
    Time until = types::PeerOnlineUntil(row.entry.last_seen);
    if (!r.online_until || until.Before(*r.online_until)) r.online_until = until;
  }
}

Status PeerFeed::Read() {
  MutexLock reading(read_mu_);
  uint64_t structure = store_->StructureChangeCount();
  Time now = clock_->Now();
  {
    MutexLock lock(rows_mu_);
    // Another reader read it meanwhile.
    if (rows_ && rows_->structure == structure && !rows_->stale && !Aged(*rows_, now)) return Ok();
  }
  {
    MutexLock lock(pending_mu_);
    reading_ = true;
    during_read_.clear();
  }
  auto done_reading = [&] {
    MutexLock lock(pending_mu_);
    reading_ = false;
    return std::exchange(during_read_, {});
  };
  // The order reads list endpoints in is learnt here, off the rows' lock,
  // before a heartbeat's record needs it.
  std::vector<std::string> order_probe = {"b", "a"};
  (void)store_->OrderEndpointsAsListed(order_probe);
  auto gateways = store_->PeerEntriesNeedGateways();
  auto peers = gateways ? store_->ListPeers() : Result<std::vector<types::PeerStatus>>(Fail(gateways.error()));
  auto nodes = peers ? store_->ListNodes() : Result<std::vector<types::Node>>(Fail(peers.error()));
  if (!nodes) {
    done_reading();
    return Fail(nodes.error());
  }
  reads_.fetch_add(1);
  auto next = std::make_unique<Rows>();
  next->structure = structure;
  next->read_at = now;
  next->gateways = *gateways;
  std::unordered_map<std::string_view, const types::Node*> records;
  records.reserve(nodes->size());
  for (const auto& n : *nodes) records.emplace(n.id, &n);
  next->rows.resize(peers->size());
  for (size_t i = 0; i < peers->size(); i++) {
    Row& row = next->rows[i];
    row.entry = std::move((*peers)[i]);
    row.managed = types::IsOperatorManagedNodeKind(row.entry.kind);
    std::string trimmed(TrimSpace(row.entry.mesh_ipv6));
    if (auto it = records.find(row.entry.id); it != records.end()) {
      row.overlay = NodeSupportsIPv6Overlay(*it->second);
      row.receives_v6 = NodeReceivesPeerIPv6(*it->second);
      trimmed = std::string(TrimSpace(it->second->mesh_ipv6));
    }
    row.Encode(trimmed);
    if (row.entry.status == "online") {
      Time until = types::PeerOnlineUntil(row.entry.last_seen);
      if (!next->online_until || until.Before(*next->online_until)) next->online_until = until;
    }
  }
  next->at.reserve(next->rows.size());
  for (uint32_t i = 0; i < next->rows.size(); i++) next->at.emplace(next->rows[i].entry.id, i);

  MutexLock lock(rows_mu_);
  next->generation = rows_ ? rows_->generation + 1 : 1;
  next->pruned = now;
  // Frames equal to the ones kept stay the same objects.
  if (rows_) {
    next->managed = std::move(rows_->managed);
    next->all = std::move(rows_->all);
    next->nodes = std::move(rows_->nodes);
    next->node_bytes = rows_->node_bytes;
  }
  rows_ = std::move(next);
  // What heartbeats recorded before the read is in it; what they recorded
  // while it ran may be newer than it.
  {
    MutexLock p(pending_mu_);
    reading_ = false;
    pending_ = std::exchange(during_read_, {});
  }
  return Ok();
}

Status PeerFeed::Current() {
  Time now = clock_->Now();
  uint64_t structure = store_->StructureChangeCount();
  if (rows_ && !rows_->stale && rows_->structure == structure && !Aged(*rows_, now)) {
    if (ApplyHeard()) {
      ApplyTime(now);
      return Ok();
    }
    rows_->stale = true;
  }
  rows_mu_.unlock();
  Status st = Read();
  rows_mu_.lock();
  if (!st) return st;
  if (!rows_) return Fail("peer list not read");
  // A list read after the call began is recent enough, whatever changed
  // since; a record it cannot take has the next reader read again.
  if (!ApplyHeard()) rows_->stale = true;
  ApplyTime(clock_->Now());
  return Ok();
}

bool PeerFeed::Aged(const Rows& r, Time now) { return now.Before(r.read_at); }

PeerFeed::Frames PeerFeed::Keep(Cached& slot, std::string bytes) {
  encodings_.fetch_add(1);
  slot.generation = rows_->generation;
  // The same bytes stay the same object, so a stream can tell by the
  // pointer that it has sent them.
  if (!slot.frame || *slot.frame != bytes) slot.frame = std::make_shared<const std::string>(std::move(bytes));
  return slot.frame;
}

PeerFeed::Frames PeerFeed::Console(bool include_system) {
  Rows& r = *rows_;
  Cached& slot = include_system ? r.all : r.managed;
  if (slot.frame && slot.generation == r.generation) return slot.frame;
  size_t size = kFrameStart.size() + kFrameEnd.size();
  for (const Row& row : r.rows) size += row.json.size() + 1;
  std::string out;
  out.reserve(size);
  out += kFrameStart;
  bool first = true;
  for (const Row& row : r.rows) {
    if (!include_system && !row.managed) continue;
    if (!first) out += ',';
    first = false;
    out += row.json;
  }
  out += kFrameEnd;
  return Keep(slot, std::move(out));
}

PeerFeed::Frames PeerFeed::ForNode(const std::string& node_id, const AllowedPeers& allowed) {
  Rows& r = *rows_;
  auto self = r.at.find(node_id);
  const Row* me = self == r.at.end() ? nullptr : &r.rows[self->second];
  // A platform identity (the coordinator's own mesh node) sees the whole
  // mesh as it is.
  if (me != nullptr && !me->managed) return Console(false);
  if (r.mapped_ids != allowed.ids) {
    std::unordered_map<std::string_view, int32_t> pos;
    if (allowed.ids) {
      pos.reserve(allowed.ids->size());
      // The later of two equal ids counts, as in the document.
      for (size_t i = 0; i < allowed.ids->size(); i++) pos[(*allowed.ids)[i]] = static_cast<int32_t>(i);
    }
    r.allowed_at.assign(r.rows.size(), -1);
    for (size_t i = 0; i < r.rows.size(); i++) {
      if (auto it = pos.find(r.rows[i].entry.id); it != pos.end()) r.allowed_at[i] = it->second;
    }
    r.mapped_ids = allowed.ids;
  }
  const std::string& own_exit = me != nullptr ? me->entry.selected_exit_node_id : std::string();
  const bool wants_v6 = me != nullptr && me->receives_v6;
  std::string out;
  out += kFrameStart;
  bool first = true;
  for (size_t i = 0; i < r.rows.size(); i++) {
    const Row& row = r.rows[i];
    if (!row.managed) continue;
    int32_t a = r.allowed_at[i];
    bool is_allowed = a >= 0 && static_cast<size_t>(a) < allowed.allowed.size() && allowed.allowed[a];
    bool uses_me = row.entry.selected_exit_node_id == node_id;
    bool my_exit = !own_exit.empty() && own_exit == row.entry.id;
    if (!is_allowed && !uses_me && !my_exit) continue;
    if (!first) out += ',';
    first = false;
    row.AppendForNode(out, wants_v6 && row.overlay);
  }
  out += kFrameEnd;
  Cached& slot = r.nodes[node_id];
  size_t before = slot.frame ? slot.frame->size() : 0;
  slot.policy = allowed.generation;
  Frames frame = Keep(slot, std::move(out));
  r.node_bytes = r.node_bytes - before + frame->size();
  return frame;
}

void PeerFeed::Prune(Time now) {
  Rows& r = *rows_;
  bool over = r.node_bytes > kNodeFrameBudget;
  if (!over && (now.Before(r.pruned) ? false : now.Sub(r.pruned) < Duration::Seconds(10))) return;
  r.pruned = now;
  // Views nobody asked for in a minute are dropped (node-token views come
  // and go with their nodes), and the least recently asked while the kept
  // bytes exceed the budget.
  int64_t cutoff = now.Add(Duration::Minutes(-1)).UnixNano();
  for (auto it = r.nodes.begin(); it != r.nodes.end();) {
    if (it->second.used_ns < cutoff) {
      r.node_bytes -= it->second.frame ? it->second.frame->size() : 0;
      it = r.nodes.erase(it);
    } else {
      ++it;
    }
  }
  if (r.node_bytes <= kNodeFrameBudget) return;
  std::vector<std::pair<int64_t, std::string_view>> by_use;
  for (const auto& [id, c] : r.nodes) by_use.emplace_back(c.used_ns, id);
  std::sort(by_use.begin(), by_use.end());
  std::vector<std::string> drop;
  size_t bytes = r.node_bytes;
  for (const auto& [used, id] : by_use) {
    if (bytes <= kNodeFrameBudget / 2) break;
    const Cached& c = r.nodes[std::string(id)];
    bytes -= c.frame ? c.frame->size() : 0;
    drop.emplace_back(id);
  }
  for (const auto& id : drop) r.nodes.erase(id);
  r.node_bytes = bytes;
}

Result<std::shared_ptr<const std::string>> PeerFeed::Frame(const PeerView& view) {
  // Heartbeats are heard from before the first read on.
  std::call_once(listen_once_, [&] {
    std::weak_ptr<PeerFeed> weak = weak_from_this();
    heard_reg_ = store_->OnNodeRecorded([weak](const types::Node& node) {
      if (auto self = weak.lock()) self->Heard(node);
    });
  });
  std::optional<uint64_t> policy;
  std::optional<AllowedPeers> allowed;
  if (view.node_token) {
    VELNOR_ASSIGN_OR_RETURN(uint64_t g, store_->AccessGeneration());
    policy = g;
  }
  MutexLock lock(rows_mu_);
  for (;;) {
    VELNOR_RETURN_IF_ERROR(Current());
    if (!view.node_token) return Console(view.include_system);
    Time now = clock_->Now();
    Prune(now);
    auto self = rows_->at.find(view.node_id);
    if (self != rows_->at.end() && !rows_->rows[self->second].managed) return Console(false);
    if (auto it = rows_->nodes.find(view.node_id); it != rows_->nodes.end()) {
      Cached& c = it->second;
      c.used_ns = now.UnixNano();
      if (c.frame && c.generation == rows_->generation && c.policy == *policy) return c.frame;
    }
    if (allowed && allowed->generation == *policy) {
      Frames f = ForNode(view.node_id, *allowed);
      rows_->nodes[view.node_id].used_ns = now.UnixNano();
      return f;
    }
    // The document is read without the rows' lock.
    lock.Unlock();
    auto got = store_->AllowedPeersOf(view.node_id);
    lock.Lock();
    if (!got) return Fail(got.error());
    policy = got->generation;
    allowed = std::move(*got);
  }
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
    if (AlreadySent(frame)) return Arm();
    last_ = frame;
    // A node's frame may leave the feed's keeping before the next change;
    // its digest tells then whether a new frame holds the same bytes.
    if (view_.node_token) last_digest_ = {frame->size(), std::hash<std::string_view>()(*frame)};
    if (!out_->WriteShared(std::move(frame))) return End();
    auto self = shared_from_this();
    out_->OnDrained([self] { self->Arm(true); });
  }

  // Whether frame is the one last queued: the same object while the feed
  // keeps it, else the same bytes.
  bool AlreadySent(const std::shared_ptr<const std::string>& frame) const {
    if (auto last = last_.lock()) return last == frame;
    return last_digest_ && last_digest_->first == frame->size() &&
           last_digest_->second == std::hash<std::string_view>()(*frame);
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
  // drain, wait, build) touches it, one step at a time. Not held once sent:
  // the feed keeps a view's frame while it is current, and a node's own
  // list may be as large as the mesh.
  std::weak_ptr<const std::string> last_;
  std::optional<std::pair<size_t, size_t>> last_digest_;  // size and hash, node-token views only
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
