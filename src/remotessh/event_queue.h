// One browser subscription's queue: bounded, with a non-blocking offer and a
// close that its reader sees. A reader polls it from a thread or, holding no
// thread while idle, through OnReady.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace velnor::remotessh {

template <typename T>
class EventQueue : public std::enable_shared_from_this<EventQueue<T>> {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues item unless the queue is full or closed; true when queued. A
  // waiting OnReady callback runs on this thread after the queue's lock.
  bool Push(std::shared_ptr<const T> item) EXCLUDES(mu_) {
    std::function<void()> ready;
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      ready = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (ready) ready();
    return true;
  }
  // Ends the queue (items queued before stay takeable); true the first
  // time.
  bool End() EXCLUDES(mu_) {
    std::function<void()> ready;
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      closed_ = true;
      ready = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (ready) ready();
    return true;
  }
  // The oldest item, or null when none is queued.
  std::shared_ptr<const T> TryPop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (items_.empty()) return nullptr;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t capacity() const { return capacity_; }

  // Runs fn once, when an item is queued or the queue ends (at once, on this
  // thread, when that is so already). fn must not block. Dropping the
  // registration cancels it; one waiter at a time.
  Registration OnReady(std::function<void()> fn) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (items_.empty() && !closed_) {
        uint64_t id = ++waiter_id_;
        waiter_ = std::move(fn);
        std::weak_ptr<EventQueue> weak = this->shared_from_this();
        return Registration([weak, id] {
          auto q = weak.lock();
          if (!q) return false;
          MutexLock l(q->mu_);
          if (q->waiter_id_ != id || !q->waiter_) return false;
          q->waiter_ = nullptr;
          return true;
        });
      }
    }
    fn();
    return Registration();
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<std::shared_ptr<const T>> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> waiter_ GUARDED_BY(mu_);
  uint64_t waiter_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace velnor::remotessh
