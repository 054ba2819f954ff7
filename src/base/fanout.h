// A fan-out of shared items to bounded subscriber queues, for best-effort
// live delivery: a publisher never waits, and a subscriber that falls
// behind misses what does not fit into its queue.
//
// Items are immutable and shared (std::shared_ptr<const T>), so one publish
// costs one reference per subscriber, not a copy. A subscriber reads its
// queue from a blocking thread or, holding no thread while idle, through
// OnReady callbacks.
//
// Locks: the fan-out's mutex, then a queue's mutex. Callbacks run outside
// both, on the thread that published or closed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace velnor {

template <typename T>
class FanOut;

// One subscriber's queue. Thread-safe.
template <typename T>
class FanOutQueue : public std::enable_shared_from_this<FanOutQueue<T>> {
 public:
  explicit FanOutQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The oldest queued item, or null when none is queued.
  std::shared_ptr<const T> TryPop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (items_.empty()) return nullptr;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // True once the subscription has ended; items queued before stay
  // takeable.
  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  // Moves up to max of the oldest queued items to the end of out; true
  // when the subscription has ended (items left queued stay takeable).
  bool TakeUpTo(size_t max, std::vector<std::shared_ptr<const T>>& out) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (; max > 0 && !items_.empty(); max--) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return closed_;
  }

  // Runs fn after every item queued from now on and once when the queue
  // closes, until the registration ends: a reader that takes items as they
  // come registers once rather than once an item. One per queue (a later
  // one replaces it). On the publishing or closing thread, outside the
  // locks; fn must not block.
  Registration OnEachItem(std::function<void()> fn) EXCLUDES(mu_) {
    auto each = std::make_shared<const std::function<void()>>(std::move(fn));
    {
      MutexLock lock(mu_);
      each_ = each;
    }
    std::weak_ptr<FanOutQueue> weak = this->shared_from_this();
    std::weak_ptr<const std::function<void()>> mine = each;
    return Registration([weak, mine] {
      auto q = weak.lock();
      auto fn = mine.lock();
      if (!q || !fn) return false;
      MutexLock l(q->mu_);
      if (q->each_ != fn) return false;
      q->each_.reset();
      return true;
    });
  }

  // Runs fn once, when an item is queued or the queue is closed (at once,
  // on this thread, when that is so already). fn must not block; it takes
  // nothing from the queue. The registration cancels it.
  Registration OnReady(std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!items_.empty() || closed_) {
      lock.Unlock();
      fn();
      return Registration();
    }
    uint64_t id = waiters_.Add(std::move(fn));
    std::weak_ptr<FanOutQueue> weak = this->shared_from_this();
    return Registration([weak, id] {
      auto q = weak.lock();
      if (!q) return false;
      MutexLock l(q->mu_);
      return q->waiters_.Remove(id);
    });
  }

 private:
  friend class FanOut<T>;
  using Callbacks = std::map<uint64_t, std::function<void()>>;
  // The callbacks an offer or close makes due, run after the locks.
  struct Ready {
    std::vector<Callbacks> once;
    std::vector<std::shared_ptr<const std::function<void()>>> each;
    void Run() {
      for (auto& fns : once) {
        for (auto& [id, fn] : fns) fn();
      }
      for (auto& fn : each) (*fn)();
    }
  };

  // Queues item unless the queue is full or closed; the callbacks to run go
  // to ready.
  void Offer(const std::shared_ptr<const T>& item, Ready& ready) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return;
    items_.push_back(item);
    TakeWaiters(ready);
  }
  void Close(Ready& ready) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    TakeWaiters(ready);
  }
  void TakeWaiters(Ready& ready) REQUIRES(mu_) {
    Callbacks fns = waiters_.TakeAll();
    if (!fns.empty()) ready.once.push_back(std::move(fns));
    if (each_) ready.each.push_back(each_);
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<std::shared_ptr<const T>> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  internal::CallbackList waiters_ GUARDED_BY(mu_);
  std::shared_ptr<const std::function<void()>> each_ GUARDED_BY(mu_);
};

// The publisher side. Thread-safe; copies share nothing (hold it by
// pointer).
template <typename T>
class FanOut {
  struct State;

 public:
  // A subscriber: its queue until it is ended. Ending it (Unsubscribe or
  // destruction) removes and closes the queue; later publishes never reach
  // it. Move-only; safe to end from any thread, from a queue callback, and
  // after the fan-out is gone.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        Unsubscribe();
        state_ = std::move(o.state_);
        queue_ = std::move(o.queue_);
      }
      return *this;
    }
    ~Subscription() { Unsubscribe(); }

    // Null for an ended or empty subscription's moved-from state only.
    const std::shared_ptr<FanOutQueue<T>>& queue() const { return queue_; }

    // Ends the subscription; later calls do nothing.
    void Unsubscribe() {
      auto state = std::exchange(state_, {}).lock();
      if (!state || !queue_) return;
      typename FanOutQueue<T>::Ready ready;
      {
        MutexLock lock(state->mu);
        auto& subs = state->subs;
        for (size_t i = 0; i < subs.size(); i++) {
          if (subs[i] == queue_) {
            subs[i] = std::move(subs.back());
            subs.pop_back();
            break;
          }
        }
        // Closed while the fan-out's mutex is held, so no publish that
        // still sees the queue can fill it afterwards.
        queue_->Close(ready);
      }
      ready.Run();
    }

   private:
    friend class FanOut;
    std::weak_ptr<State> state_;
    std::shared_ptr<FanOutQueue<T>> queue_;
  };

  FanOut() : state_(std::make_shared<State>()) {}

  // A new subscriber whose queue holds capacity items.
  Subscription Subscribe(size_t capacity) {
    Subscription s;
    s.queue_ = std::make_shared<FanOutQueue<T>>(capacity);
    s.state_ = state_;
    MutexLock lock(state_->mu);
    state_->subs.push_back(s.queue_);
    return s;
  }

  // Offers item to every subscriber without waiting: a full queue misses
  // it, and nothing records or retries that. Subscribers' callbacks run on
  // this thread after the fan-out's mutex is released.
  void Publish(std::shared_ptr<const T> item) {
    typename FanOutQueue<T>::Ready ready;
    {
      MutexLock lock(state_->mu);
      ready.each.reserve(state_->subs.size());
      for (const auto& q : state_->subs) q->Offer(item, ready);
    }
    ready.Run();
  }

  size_t SubscriberCount() const {
    MutexLock lock(state_->mu);
    return state_->subs.size();
  }

 private:
  struct State {
    mutable Mutex mu;
    std::vector<std::shared_ptr<FanOutQueue<T>>> subs GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace velnor
