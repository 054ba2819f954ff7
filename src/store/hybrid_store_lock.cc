#include "store/hybrid_store_lock.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "base/time.h"

namespace velnor::store {
namespace {

// The store locks this thread holds. A thread holds few at once (one per
// store, and tests open a few stores).
struct HeldLocks {
  std::array<const StoreLock*, 8> locks{};
  size_t n = 0;
};
thread_local HeldLocks held;

}  // namespace

StoreLock::StoreLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

StoreLock::~StoreLock() { pthread_rwlock_destroy(&rw_); }

bool StoreLock::HeldByThisThread() const {
  return std::find(held.locks.begin(), held.locks.begin() + held.n, this) != held.locks.begin() + held.n;
}

void StoreLock::Acquired() {
  // More than the slots: the thread is simply not tracked for this lock,
  // and a deferral then runs at the next release by any holder.
  if (held.n < held.locks.size()) held.locks[held.n++] = this;
}

void StoreLock::Releasing() {
  auto end = held.locks.begin() + held.n;
  auto it = std::find(held.locks.begin(), end, this);
  if (it == end) return;
  *it = held.locks[--held.n];
}

void StoreLock::Released() {
  if (release_pending_.load(std::memory_order_acquire) && release_pending_.exchange(false) && release_work_) {
    release_work_();
  }
}

void StoreLock::lock() {
  // The uncontended path costs no clock reads.
  if (pthread_rwlock_trywrlock(&rw_) != 0) {
    int64_t start = MonotonicNanos();
    waiting_.fetch_add(1, std::memory_order_relaxed);
    if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    wait_ns_.fetch_add(MonotonicNanos() - start, std::memory_order_relaxed);
  }
  Acquired();
}

void StoreLock::unlock() {
  Releasing();
  pthread_rwlock_unlock(&rw_);
  Released();
}

void StoreLock::lock_shared() {
  if (pthread_rwlock_tryrdlock(&rw_) != 0) {
    int64_t start = MonotonicNanos();
    waiting_.fetch_add(1, std::memory_order_relaxed);
    if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    wait_ns_.fetch_add(MonotonicNanos() - start, std::memory_order_relaxed);
  }
  Acquired();
}

bool StoreLock::try_lock_shared() {
  if (pthread_rwlock_tryrdlock(&rw_) != 0) return false;
  Acquired();
  return true;
}

void StoreLock::unlock_shared() {
  Releasing();
  pthread_rwlock_unlock(&rw_);
  Released();
}

template <typename Try>
bool StoreLock::TakeWhenNoneWaits(int64_t yield_ns, Try try_lock) {
  // A thread woken on this CPU meanwhile (a heartbeat) runs now, not when
  // the scheduler's slice of this one ends.
  std::this_thread::yield();
  const int64_t start = MonotonicNanos();
  bool taken = false;
  for (int64_t now = start; now - start < yield_ns; now = MonotonicNanos()) {
    if (waiting_.load(std::memory_order_relaxed) == 0 && try_lock()) {
      taken = true;
      break;
    }
    std::this_thread::yield();
  }
  wait_ns_.fetch_add(MonotonicNanos() - start, std::memory_order_relaxed);
  return taken;
}

void StoreLock::LockForStep(int64_t yield_ns) {
  if (TakeWhenNoneWaits(yield_ns, [this] { return pthread_rwlock_trywrlock(&rw_) == 0; })) {
    Acquired();
  } else {
    lock();
  }
}

void StoreLock::LockSharedForStep(int64_t yield_ns) {
  if (TakeWhenNoneWaits(yield_ns, [this] { return pthread_rwlock_tryrdlock(&rw_) == 0; })) {
    Acquired();
  } else {
    lock_shared();
  }
}

}  // namespace velnor::store
