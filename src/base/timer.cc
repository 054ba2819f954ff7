/*
 * Runs callbacks on one detached thread, earliest deadline first. RunAtMonotonic files a callback
 * through Add and returns a Registration that cancels through Remove, while Loop sleeps until the
 * first deadline. Two maps under one mutex hold the same entries, by time and by id, and must
 * change together.
 */
#include "base/timer.h"

#include <cstdio>
#include <exception>
#include <map>
#include <thread>

#include "base/mutex.h"

namespace velnor {
namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this] { Loop(); }) { thread_.detach(); }

  uint64_t Add(int64_t at, std::function<void()> fn) {
    MutexLock lock(mu_);
    uint64_t id = next_id_++;
    auto it = by_time_.emplace(std::make_pair(at, id), std::move(fn)).first;
    by_id_.emplace(id, it->first);
    // Only a new earliest entry shortens the wait; otherwise the current wake-up still holds.
    if (it == by_time_.begin()) cv_.Signal();
    return id;
  }

  // False means the callback was already taken or removed; a taken one may still be running.
  bool Remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    by_time_.erase(it->second);
    by_id_.erase(it);
    return true;
  }

 private:
  void Loop() {
    MutexLock lock(mu_);
    while (true) {
      if (by_time_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = by_time_.begin();
      if (first->first.first > MonotonicNanos()) {
        cv_.WaitUntil(mu_, first->first.first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      by_id_.erase(first->first.second);
      by_time_.erase(first);
      // Released so that fn can itself call Add or Remove without a deadlock.
      lock.Unlock();
      // Nothing escapes the timer thread: what a callback throws is logged
      // once, and the later callbacks still run.
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "timer: callback failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "timer: callback failed\n");
      }
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  // The id in the key keeps equal deadlines apart and runs them in the order added.
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> by_time_ GUARDED_BY(mu_);
  std::map<uint64_t, std::pair<int64_t, uint64_t>> by_id_ GUARDED_BY(mu_);
  // Declared last, because Loop uses the members above as soon as the thread starts.
  std::thread thread_;
};

TimerThread& Timers() {
  // Never deleted, so the detached thread cannot outlive it.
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
