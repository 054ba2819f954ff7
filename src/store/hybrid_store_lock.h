// The store lock: a reader/writer lock that prefers writers.
//
// glibc's default rwlock (and so std::shared_mutex) lets a steady stream of
// readers starve a writer; the snapshot save and every memory-mode mutation
// are writers and must make progress. The lock is not re-entrant: a thread
// that holds either side must not ask for it again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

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

  // Accumulated nanoseconds spent waiting for the lock (either side); the
  // database metrics read and reset it.
  std::atomic<int64_t>& wait_ns() { return wait_ns_; }

 private:
  pthread_rwlock_t rw_;
  std::atomic<int64_t> wait_ns_{0};
};

}  // namespace velnor::store
