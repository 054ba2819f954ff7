// The store lock: a reader/writer lock that prefers writers.
//
// glibc's default rwlock (and so std::shared_mutex) lets a steady stream of
// readers starve a writer; the snapshot save and every memory-mode mutation
// are writers and must make progress. The lock is not re-entrant: a thread
// that holds either side must not ask for it again.
//
// Work that must not run under the lock (change callbacks) is deferred with
// DeferUntilReleased and runs on the holder's thread right after it
// releases the lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace velnor::store {

class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // BasicLockable / SharedLockable, so std::unique_lock and std::shared_lock
  // work. Each acquisition adds the time it waited to wait_ns().
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // True when the calling thread holds either side.
  bool HeldByThisThread() const;

  // The work DeferUntilReleased schedules; set once, before the lock is
  // shared between threads.
  void SetReleaseWork(std::function<void()> work) { release_work_ = std::move(work); }
  // Runs the release work once after the next release of the lock (by this
  // thread, which holds it). Requests before that release coalesce.
  void DeferUntilReleased() { release_pending_.store(true, std::memory_order_release); }

  // Accumulated nanoseconds spent waiting for the lock (either side); the
  // database metrics read and reset it.
  std::atomic<int64_t>& wait_ns() { return wait_ns_; }

 private:
  void Acquired();
  void Releasing();
  void Released();

  pthread_rwlock_t rw_;
  std::atomic<int64_t> wait_ns_{0};
  std::atomic<bool> release_pending_{false};
  std::function<void()> release_work_;
};

}  // namespace velnor::store
