#include "rollouts/node_handlers.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/timer.h"
#include "types/node_registry.h"

namespace velnor::rollouts {

namespace http = core::http;

namespace {

struct AutoUpdateUpdateRequest {
  bool enabled = false;
  std::string strategy;
  std::string window;
  std::string pinned_version;
};
VELNOR_JSON(AutoUpdateUpdateRequest,
            F("enabled", &AutoUpdateUpdateRequest::enabled),
            F("strategy", &AutoUpdateUpdateRequest::strategy),
            F("window", &AutoUpdateUpdateRequest::window),
            F("pinned_version", &AutoUpdateUpdateRequest::pinned_version))

// The members in the order of their keys.
struct AutoUpdateReply {
  bool auto_update_enabled = false;
  std::string auto_update_strategy;
  std::string auto_update_window;
  std::string id;
  std::string pinned_version;
};
VELNOR_JSON(AutoUpdateReply,
            F("auto_update_enabled", &AutoUpdateReply::auto_update_enabled),
            F("auto_update_strategy", &AutoUpdateReply::auto_update_strategy),
            F("auto_update_window", &AutoUpdateReply::auto_update_window),
            F("id", &AutoUpdateReply::id),
            F("pinned_version", &AutoUpdateReply::pinned_version))

struct UpdateResultRequest {
  std::string peer_id;
  std::string from_version;
  std::string to_version;
  std::string status;
  std::string detail;
  std::string timestamp;  // accepted, not used
};
VELNOR_JSON(UpdateResultRequest,
            F("peer_id", &UpdateResultRequest::peer_id),
            F("from_version", &UpdateResultRequest::from_version),
            F("to_version", &UpdateResultRequest::to_version),
            F("status", &UpdateResultRequest::status),
            F("detail", &UpdateResultRequest::detail),
            F("timestamp", &UpdateResultRequest::timestamp))

constexpr int64_t kAutoUpdateBodyLimit = 65536;
constexpr int64_t kUpdateResultBodyLimit = 4096;

void SendError(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body;
  json::Writer jw(&body);
  jw.BeginObject();
  json::WriteMember(jw, "error", message);
  jw.EndObject();
  http::WriteJSONText(w, status, body);
}

// A failure inside a handler is answered, never passed to the server.
template <typename F>
void Guarded(http::ResponseWriter& w, F&& body) {
  try {
    body();
  } catch (...) {
    SendError(w, 500, "internal server error");
  }
}

// ------------------------------------------------------------ stream

// Frames of recent events, encoded once for every stream that sends them:
// all streams take the same shared events in the same order.
class FrameCache {
 public:
  std::shared_ptr<const std::string> Frame(const std::shared_ptr<const types::UpdateEvent>& e) {
    {
      std::lock_guard lock(mu_);
      // Newest first, and by owner, which takes no reference: every stream
      // asks for every frame. Each event is an allocation of its own, and
      // the weak reference keeps its owner from being reused.
      for (size_t i = 0; i < slots_.size(); i++) {
        const Slot& s = slots_[(next_ + slots_.size() - 1 - i) % slots_.size()];
        if (s.frame && !s.event.owner_before(e) && !e.owner_before(s.event)) return s.frame;
      }
    }
    auto frame = std::make_shared<const std::string>(UpdateEventFrame(*e));
    std::lock_guard lock(mu_);
    slots_[next_] = Slot{e, frame};
    next_ = (next_ + 1) % slots_.size();
    return frame;
  }

 private:
  struct Slot {
    std::weak_ptr<const types::UpdateEvent> event;
    std::shared_ptr<const std::string> frame;
  };
  std::mutex mu_;
  std::array<Slot, 64> slots_;
  size_t next_ = 0;
};

FrameCache& Frames() {
  static auto* cache = new FrameCache();
  return *cache;
}

class UpdateStream;

// The write pace of the open streams: every interval, while any stream has
// events taken or a write on its way, one worker task writes each such
// stream's events in one gathered write. A busy stream so costs a wake-up
// per interval, shared by all streams, instead of one or more per event.
class StreamPacer : public std::enable_shared_from_this<StreamPacer> {
 public:
  explicit StreamPacer(Duration interval) : interval_(std::max(interval, Duration::Milliseconds(0))) {}
  // Writes stream at the next tick (and at each one after for as long as
  // its Tick asks).
  void Add(std::shared_ptr<UpdateStream> stream);

 private:
  void Tick();

  const Duration interval_;
  std::mutex mu_;
  std::vector<std::shared_ptr<UpdateStream>> due_;
  bool armed_ = false;
};

// One open stream. It lives through the callbacks it registered (each
// holds it) and the pacer's list; End drops them, which frees it.
//
// Events are taken from the queue into the stream's next write as they
// come, so the pacing drops nothing; only while a write has not reached
// the socket do they wait in the queue of 16, which a slow reader's stream
// fills and drops from. One callback, registered once, takes each event:
// re-arming a one-shot wait per event cost more than the frame's write.
class UpdateStream : public std::enable_shared_from_this<UpdateStream> {
 public:
  UpdateStream(UpdateEventSubscription sub, std::shared_ptr<http::ResponseStream> out, Duration ping,
               std::shared_ptr<StreamPacer> pacer)
      : queue_(sub.queue()), sub_(std::move(sub)), out_(std::move(out)), ping_(ping), pacer_(std::move(pacer)) {}

  void Start(const std::shared_ptr<StopSignal>& stop) {
    auto self = shared_from_this();
    // Registered outside the lock: a callback may run at once, and End
    // takes it.
    Registration done = out_->context().OnDone([self] { self->End(); });
    Registration fired;
    if (stop) fired = stop->OnFire([self] { self->End(); });
    Registration each = queue_->OnEachItem([self] { self->Collect(); });
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      done_reg_ = std::move(done);
      stop_reg_ = std::move(fired);
      ready_reg_ = std::move(each);
    }
    SchedulePing();
    // What was queued before the callback was registered.
    Collect();
  }

  void End() {
    UpdateEventSubscription sub;
    Registration ready, done, stop, ping;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      sub = std::move(sub_);
      ready = std::move(ready_reg_);
      done = std::move(done_reg_);
      stop = std::move(stop_reg_);
      ping = std::move(ping_reg_);
      next_.clear();
    }
    sub.Unsubscribe();
    out_->Close();
    // The registrations are dropped here, outside the lock; a callback that
    // is running holds its own reference.
  }

  // The pacer's call, on a worker: writes the events taken so far in one
  // go. True while the stream has more to do at the next tick.
  bool Tick() {
    std::vector<std::shared_ptr<const types::UpdateEvent>> events;
    bool end = false, wait_drain = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      if (!WrittenLocked()) {
        // A slow reader: nothing more is taken until its write is out.
        paced_ = false;
        wait_drain = !std::exchange(drain_wait_, true);
      } else {
        end = TakeLocked();
        if (next_.empty()) {
          paced_ = false;
        } else {
          end = false;
          events.swap(next_);
          writing_ = true;
        }
      }
    }
    if (wait_drain) WaitDrained();
    if (end) End();
    if (events.empty()) return false;
    try {
      // One call, so the connection sends the write's frames together
      // rather than the first alone while the rest are queued.
      std::vector<std::shared_ptr<const std::string>> frames;
      frames.reserve(events.size());
      for (const auto& e : events) frames.push_back(Frames().Frame(e));
      if (!out_->WriteSharedAll(frames)) {
        End();
        return false;
      }
    } catch (...) {
      End();
      return false;
    }
    // Paced on: what queues while this write is on its way goes with the
    // next tick, once the write is out.
    return true;
  }

 private:
  // The most events one write takes; beyond it they wait in the queue.
  static constexpr size_t kMaxPerWrite = 64;

  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Whether the last write reached the socket; it then no longer holds
  // back what is queued.
  bool WrittenLocked() {
    if (writing_ && out_->Buffered() == 0) writing_ = false;
    return !writing_;
  }

  // Takes what is queued into the next write; true once the queue is
  // closed.
  bool TakeLocked() {
    return queue_->TakeUpTo(next_.size() < kMaxPerWrite ? kMaxPerWrite - next_.size() : 0, next_);
  }

  // Takes what is queued into the next write and joins the pacer's next
  // tick. On the publisher's thread (through the queue's callback) or on a
  // worker.
  void Collect() {
    try {
      bool join = false, end = false;
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
        // Events that come while a write is on its way wait in the queue
        // until it is out: the pacer's next tick, or the drained call of a
        // write slower than a tick, takes them then.
        if (!WrittenLocked()) return;
        const bool closed = TakeLocked();
        end = closed && next_.empty() && !paced_;
        if (!next_.empty() && !paced_) paced_ = join = true;
      }
      if (end) return End();
      if (join) {
        if (out_->Closed()) return End();
        pacer_->Add(shared_from_this());
      }
    } catch (...) {
      End();
    }
  }

  void WaitDrained() {
    auto self = shared_from_this();
    out_->OnDrained([self] { self->Drained(); });
  }

  void Drained() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      drain_wait_ = false;
    }
    // Collect looks again: a later write may be on its way by now.
    Collect();
  }

  void SchedulePing() {
    std::weak_ptr<UpdateStream> weak = shared_from_this();
    Registration reg = RunAfter(ping_, [weak] {
      auto self = weak.lock();
      if (!self || self->Ended()) return;
      if (!self->out_->Write(": ping\n\n")) return self->End();
      self->SchedulePing();
    });
    std::lock_guard lock(mu_);
    if (!ended_) ping_reg_ = std::move(reg);
  }

  friend class StreamPacer;
  bool Run(std::function<void()> work) { return out_->Run(std::move(work)); }

  std::shared_ptr<FanOutQueue<types::UpdateEvent>> queue_;
  std::mutex mu_;
  bool ended_ = false;
  bool writing_ = false;  // a write has not reached the socket yet
  bool paced_ = false;    // in the pacer's list
  bool drain_wait_ = false;  // a drained call is due
  std::vector<std::shared_ptr<const types::UpdateEvent>> next_;
  UpdateEventSubscription sub_;
  Registration ready_reg_, done_reg_, stop_reg_, ping_reg_;
  std::shared_ptr<http::ResponseStream> out_;
  Duration ping_;
  std::shared_ptr<StreamPacer> pacer_;
};

void StreamPacer::Add(std::shared_ptr<UpdateStream> stream) {
  std::lock_guard lock(mu_);
  due_.push_back(std::move(stream));
  if (armed_) return;
  armed_ = true;
  auto self = shared_from_this();
  RunAfter(interval_, [self] {
    std::vector<std::shared_ptr<UpdateStream>> due;
    {
      std::lock_guard lock(self->mu_);
      due = self->due_;
    }
    // One worker task for every stream; late in shutdown, when no stream
    // takes work any more, the tick runs here.
    for (const auto& s : due) {
      if (s->Run([self] { self->Tick(); })) return;
    }
    self->Tick();
  }).Release();
}

void StreamPacer::Tick() {
  std::vector<std::shared_ptr<UpdateStream>> due;
  {
    std::lock_guard lock(mu_);
    due.swap(due_);
    armed_ = false;
  }
  std::vector<std::shared_ptr<UpdateStream>> again;
  for (auto& s : due) {
    if (s->Tick()) again.push_back(std::move(s));
  }
  for (auto& s : again) Add(std::move(s));
}

const std::set<std::string, std::less<>>& AllowedStatuses() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "success",           "failed",
      "rolled_back",       "dry_run",
      "skipped_cooldown",  "skipped_window",
      "skipped_pin",       "skipped_unhealthy",
      "skipped_no_target", "skipped_no_version",
      "skipped_mesh_busy", "skipped_disk_full",
      "skipped_downgrade", "skipped_arch_mismatch",
      "skipped_rollout_mismatch", "idle",
      "evaluate",          "download",
      "apply",             "restarting",
      "health_check",      "done",
      "rollback"};
  return *s;
}

// The decoder's message for a body that is not one JSON value of the
// request's shape; the JSON parser's own wording stays out of answers.
std::string DecodeProblem(std::string_view body, UpdateResultRequest& out) {
  auto v = json::Parse(body);
  if (!v) return v.error().message() == "unexpected EOF" ? "unexpected EOF" : "invalid character in JSON text";
  json::DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  auto st = json::FromValue(*v, out, strict);
  return st ? "" : st.error().message();
}

}  // namespace

bool AllowedUpdateResultStatus(std::string_view status) { return AllowedStatuses().contains(status); }

std::string UpdateEventFrame(const types::UpdateEvent& e) {
  auto body = json::Encode(e);
  return "data: " + (body ? *body : std::string("{}")) + "\n\n";
}

NodeHandlers NewNodeHandlers(std::shared_ptr<Store> store, CallerOf caller_of, std::shared_ptr<StopSignal> stop,
                             NodeHandlerOptions options) {
  NodeHandlers h;
  h.AutoUpdateConfig = [store, caller_of](http::ResponseWriter& w, http::Request& r) {
    Guarded(w, [&] {
      if (r.method != "PUT") return w.WriteHeader(405);
      std::string_view id = r.path;
      constexpr std::string_view kPrefix = "/v1/nodes/", kSuffix = "/auto-update";
      if (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
      if (id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
      if (id.empty() || id.find('/') != std::string_view::npos) return w.WriteHeader(404);
      Caller who = caller_of(r);
      if (who.node_token) {
        if (who.node_id.empty()) return SendError(w, 403, "invalid node token");
        return SendError(w, 403, "node tokens cannot edit auto-update config");
      }
      AutoUpdateUpdateRequest req;
      auto body = http::ReadAll(r.body.get(), kAutoUpdateBodyLimit);
      if (!body || !json::Decode(*body, req)) return SendError(w, 400, "invalid json");
      if (req.strategy.size() > 32) return SendError(w, 400, "strategy too long");
      if (req.window.size() > 32) return SendError(w, 400, "window too long");
      if (req.pinned_version.size() > 64) return SendError(w, 400, "pinned_version too long");
      Actor actor{who.actor.empty() ? "unknown" : who.actor, who.address};
      auto node = store->UpdateAutoUpdateConfig(id, req.enabled, req.strategy, req.window, req.pinned_version, actor);
      if (!node) {
        if (node.error().message().find("not found") != std::string::npos) return w.WriteHeader(404);
        return SendError(w, 503, "failed to update auto-update config");
      }
      auto reply = json::Encode(AutoUpdateReply{node->auto_update_enabled, node->auto_update_strategy,
                                                node->auto_update_window, node->id, node->pinned_version});
      if (!reply) return SendError(w, 500, "internal server error");
      http::WriteJSONText(w, 200, *reply);
    });
  };

  h.UpdateResult = [store, caller_of](http::ResponseWriter& w, http::Request& r) {
    Guarded(w, [&] {
      if (r.method != "POST") return w.WriteHeader(405);
      Caller who = caller_of(r);
      if (who.actor.empty() || who.node_token) {
        if (!who.node_token) return SendError(w, 401, "authentication required");
        if (who.node_id.empty()) return SendError(w, 403, "invalid node token");
      }
      auto body = http::ReadAll(r.body.get(), kUpdateResultBodyLimit);
      if (!body) return SendError(w, 400, "invalid json: http: request body too large");
      UpdateResultRequest req;
      if (std::string problem = DecodeProblem(*body, req); !problem.empty()) {
        return SendError(w, 400, "invalid json: " + problem);
      }
      if (req.peer_id.empty()) return SendError(w, 400, "peer_id is required");
      if (req.status.empty()) return SendError(w, 400, "status is required");
      if (!AllowedUpdateResultStatus(req.status)) return SendError(w, 400, "unknown status");
      if (who.node_token && req.peer_id != who.node_id) {
        return SendError(w, 403, "node token cannot report for another peer");
      }
      std::string detail = req.detail;
      if (!req.from_version.empty() || !req.to_version.empty()) {
        detail = req.from_version + "->" + req.to_version;
        if (!req.detail.empty()) detail += " " + req.detail;
      }
      auto st = store->RecordNodeUpdateResult(req.peer_id, req.status, detail);
      if (!st) {
        // Revoked since its check: refused as the check would have.
        if (Is(st.error(), types::ErrNodeTokenRevoked)) return SendError(w, 401, "unauthorized");
        if (Is(st.error(), ErrStoreUnavailable)) return SendError(w, 503, "record result: store unavailable");
        return SendError(w, 404, "record result: " + st.error().message());
      }
      w.WriteHeader(200);
      w.Write("{\"ok\":true}");
    });
  };

  Duration ping = options.ping_interval;
  auto pacer = std::make_shared<StreamPacer>(options.write_interval);
  h.UpdateEvents = [store, stop, ping, pacer](http::ResponseWriter& w, http::Request& r) {
    Guarded(w, [&] {
      if (r.method != "GET") return w.WriteHeader(405);
      w.header().Set("Content-Type", "text/event-stream");
      w.header().Set("Cache-Control", "no-cache");
      w.header().Set("Connection", "keep-alive");
      w.header().Set("X-Accel-Buffering", "no");
      auto out = w.Detach();
      if (!out) {
        w.header().Del("Cache-Control");
        w.header().Del("Connection");
        w.header().Del("X-Accel-Buffering");
        return SendError(w, 500, "streaming unsupported");
      }
      UpdateEventSubscription sub = store->SubscribeUpdateEvents();
      if (!sub.queue()) return out->Close();
      // The headers now, not with the first event or ping up to a ping
      // interval later: a browser's EventSource opens at once.
      out->Write(std::string());
      std::make_shared<UpdateStream>(std::move(sub), std::move(out), ping, pacer)->Start(stop);
    });
  };
  return h;
}

}  // namespace velnor::rollouts
