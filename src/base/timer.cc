#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velnor {
namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this] { Loop(); }) { thread_.detach(); }

  uint64_t Add(int64_t at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    auto it = by_time_.emplace(std::make_pair(at, id), std::move(fn)).first;
    by_id_.emplace(id, it->first);
    if (it == by_time_.begin()) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    by_time_.erase(it->second);
    by_id_.erase(it);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (by_time_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = by_time_.begin();
      int64_t now = MonotonicNanos();
      if (first->first.first > now) {
        cv_.wait_for(lock, std::chrono::nanoseconds(first->first.first - now));
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      by_id_.erase(first->first.second);
      by_time_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> by_time_;
  std::map<uint64_t, std::pair<int64_t, uint64_t>> by_id_;
  std::thread thread_;
};

TimerThread& Timers() {
  static TimerThread* t = new TimerThread();
  return *t;
}

}  // namespace

Registration RunAtMonotonic(int64_t mono_ns, std::function<void()> fn) {
  uint64_t id = Timers().Add(mono_ns, std::move(fn));
  return Registration([id] { return Timers().Remove(id); });
}

Registration RunAfter(Duration delay, std::function<void()> fn) {
  return RunAtMonotonic(MonotonicNanos() + std::max<int64_t>(delay.count(), 0), std::move(fn));
}

}  // namespace velnor
