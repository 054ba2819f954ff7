#include "store/hybrid_store_lock.h"

#include <cstdlib>

#include "base/time.h"

namespace velnor::store {

StoreLock::StoreLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

StoreLock::~StoreLock() { pthread_rwlock_destroy(&rw_); }

void StoreLock::lock() {
  // The uncontended path costs no clock reads.
  if (pthread_rwlock_trywrlock(&rw_) == 0) return;
  int64_t start = MonotonicNanos();
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
  wait_ns_.fetch_add(MonotonicNanos() - start, std::memory_order_relaxed);
}

void StoreLock::unlock() { pthread_rwlock_unlock(&rw_); }

void StoreLock::lock_shared() {
  if (pthread_rwlock_tryrdlock(&rw_) == 0) return;
  int64_t start = MonotonicNanos();
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
  wait_ns_.fetch_add(MonotonicNanos() - start, std::memory_order_relaxed);
}

void StoreLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace velnor::store
