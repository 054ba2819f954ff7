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
//
// The lock is a capability of the thread-safety analysis: take it with
// StoreWriteLock / StoreReadLock (std::unique_lock and std::shared_lock work
// but the analysis cannot see them), and functions named "...Locked" state
// REQUIRES(StoreMu(store)) or REQUIRES_SHARED(StoreMu(store)).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/thread_annotations.h"

namespace velnor::store {

class CAPABILITY("mutex") StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // BasicLockable / SharedLockable, so std::unique_lock and std::shared_lock
  // work. Each acquisition adds the time it waited to wait_ns().
  void lock() ACQUIRE();
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();
  // The read side when it is free now (no writer holds or waits for it);
  // false at once otherwise. For threads that must never wait.
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);

  // For work done in steps with the lock released between them: takes a
  // side for the next step once no thread waits for the lock, never
  // sleeping on it while another thread holds it. A thread that asks again
  // right after its release usually gets the lock back before the waiter
  // it woke runs, so that waiter would wait for every step; and one that
  // sleeps on the lock is woken by the holder's release, which can take
  // the holder's CPU until the scheduler's next slice. Yields for at most
  // yield_ns, then waits as lock() / lock_shared() do.
  static constexpr int64_t kStepYieldNs = 250'000;
  void LockForStep(int64_t yield_ns = kStepYieldNs) ACQUIRE();
  void LockSharedForStep(int64_t yield_ns = kStepYieldNs) ACQUIRE_SHARED();
  // The threads waiting for the lock now (either side).
  int Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // True when the calling thread holds either side.
  bool HeldByThisThread() const;
  // Tells the analysis the caller holds the write side (in a callback run
  // under it); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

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
  // Yields until no thread waits and try_lock succeeded (true) or yield_ns
  // passed (false); the time counts as waiting.
  template <typename Try>
  bool TakeWhenNoneWaits(int64_t yield_ns, Try try_lock);
  void Acquired();
  void Releasing();
  void Released();

  pthread_rwlock_t rw_;
  std::atomic<int64_t> wait_ns_{0};
  std::atomic<int> waiting_{0};
  std::atomic<bool> release_pending_{false};
  std::function<void()> release_work_;
};

class HybridStore;
// The lock of store, HybridStore::mu(), as the lock rules name it:
// REQUIRES(StoreMu(store)). (The store parts' headers see HybridStore only
// declared, so they cannot name the member.)
StoreLock& StoreMu(HybridStore& store);

// Tag of the scoped locks taken for one step of work done in steps
// (StoreLock::LockForStep).
struct ForStep {};

// Holds the write side from construction to destruction or Unlock().
class SCOPED_CAPABILITY StoreWriteLock {
 public:
  explicit StoreWriteLock(StoreLock& mu) ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  StoreWriteLock(StoreLock& mu, ForStep) ACQUIRE(mu) : mu_(&mu) { mu.LockForStep(); }
  ~StoreWriteLock() RELEASE() {
    if (mu_ != nullptr) mu_->unlock();
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  void Unlock() RELEASE() { std::exchange(mu_, nullptr)->unlock(); }

 private:
  StoreLock* mu_;
};

// Holds the read side from construction to destruction or Unlock().
class SCOPED_CAPABILITY StoreReadLock {
 public:
  explicit StoreReadLock(StoreLock& mu) ACQUIRE_SHARED(mu) : mu_(&mu) { mu.lock_shared(); }
  StoreReadLock(StoreLock& mu, ForStep) ACQUIRE_SHARED(mu) : mu_(&mu) { mu.LockSharedForStep(); }
  ~StoreReadLock() RELEASE() {
    if (mu_ != nullptr) mu_->unlock_shared();
  }
  StoreReadLock(const StoreReadLock&) = delete;
  StoreReadLock& operator=(const StoreReadLock&) = delete;
  void Unlock() RELEASE() { std::exchange(mu_, nullptr)->unlock_shared(); }

 private:
  StoreLock* mu_;
};

}  // namespace velnor::store
