/*
 * Implements two signals that blocked threads and callbacks can both wait on. Each signal keeps
 * its flags, condition variable and callback list in a shared State under one mutex. Firing,
 * notifying or closing sets a flag and empties the list under the lock, then wakes waiters and
 * runs the callbacks after the lock is released. A callback that registers too late to be listed
 * runs at once on the registering thread.
 */
#include "base/signal.h"

#include <algorithm>
#include <cstdint>

#include "base/mutex.h"
#include "base/time.h"

namespace velnor {

namespace internal {
uint64_t CallbackList::Add(std::function<void()> fn) {
  uint64_t id = next_++;
  fns_.emplace(id, std::move(fn));
  return id;
}

// False when the id is gone, either removed before or already handed out by TakeAll;
// Registration::Cancel passes this result on.
bool CallbackList::Remove(uint64_t id) { return fns_.erase(id) > 0; }
}  // namespace internal

namespace {
// The MonotonicNanos() instant timeout from now, saturating.
int64_t DeadlineAfter(Duration timeout) {
  const int64_t now = MonotonicNanos();
  // A negative timeout counts as zero, so the deadline is now.
  const int64_t t = std::max<int64_t>(timeout.count(), 0);
  // Compares before adding, since now + t could overflow: with now = 5 and t = INT64_MAX, t
  // exceeds INT64_MAX - 5 and the deadline becomes INT64_MAX.
  return t > INT64_MAX - now ? INT64_MAX : now + t;
}

// The map is ordered by id, and ids only grow, so callbacks run in the order they were registered.
void RunAll(std::map<uint64_t, std::function<void()>> fns) {
  for (auto& [id, fn] : fns) fn();
}
}  // namespace

// ------------------------------------------------------------- StopSignal

struct StopSignal::State {
  mutable Mutex mu;
  mutable CondVar cv;
  bool fired GUARDED_BY(mu) = false;
  internal::CallbackList callbacks GUARDED_BY(mu);
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

bool StopSignal::Fire() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    MutexLock lock(state_->mu);
    if (state_->fired) return false;
    state_->fired = true;
    // Taken in the same critical section that sets fired: a callback is either in this batch or
    // sees fired in OnFire, so it is neither lost nor run twice.
    fns = state_->callbacks.TakeAll();
  }
  state_->cv.SignalAll();
  RunAll(std::move(fns));
  return true;
}

bool StopSignal::Fired() const {
  MutexLock lock(state_->mu);
  return state_->fired;
}

void StopSignal::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->fired) state_->cv.Wait(state_->mu);
}

bool StopSignal::WaitFor(Duration timeout) const {
  const int64_t deadline = DeadlineAfter(timeout);
  MutexLock lock(state_->mu);
  while (!state_->fired) {
    // The signal may fire just as the deadline passes, so the flag, read under the lock again,
    // decides the result.
    if (!state_->cv.WaitUntil(state_->mu, deadline)) return state_->fired;
  }
  return true;
}

Registration StopSignal::OnFire(std::function<void()> fn) {
  MutexLock lock(state_->mu);
  if (state_->fired) {
    // The mutex is not recursive: fn calling Fired() with the lock held would deadlock.
    lock.Unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->callbacks.Add(std::move(fn));
  // A weak pointer lets a Registration outlive its signal without keeping the State alive;
  // cancelling then returns false.
  std::weak_ptr<State> weak = state_;
  return Registration([weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    MutexLock l(s->mu);
    return s->callbacks.Remove(id);
  });
}

// ----------------------------------------------------------- ChangeSignal

struct ChangeSignal::State {
  mutable Mutex mu;
  CondVar cv;
  bool pending GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  internal::CallbackList callbacks GUARDED_BY(mu);
};

ChangeSignal::ChangeSignal() : state_(std::make_shared<State>()) {}

void ChangeSignal::Notify() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    MutexLock lock(state_->mu);
    // A full slot has no callbacks to run: the list is empty while pending or closed is set,
    // because OnReady adds to it only when both are clear.
    if (state_->closed || state_->pending) return;
    state_->pending = true;
    fns = state_->callbacks.TakeAll();
  }
  // One waiter is enough, as only one can take the notification; Close wakes them all.
  state_->cv.Signal();
  RunAll(std::move(fns));
}

void ChangeSignal::Close() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    MutexLock lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    fns = state_->callbacks.TakeAll();
  }
  state_->cv.SignalAll();
  RunAll(std::move(fns));
}

bool ChangeSignal::Closed() const {
  MutexLock lock(state_->mu);
  return state_->closed;
}

bool ChangeSignal::TryTake() {
  MutexLock lock(state_->mu);
  return std::exchange(state_->pending, false);
}

ChangeSignal::Wake ChangeSignal::Wait(Duration timeout) {
  const bool forever = timeout.count() < 0;
  const int64_t deadline = forever ? 0 : DeadlineAfter(timeout);
  MutexLock lock(state_->mu);
  while (!state_->pending && !state_->closed) {
    if (forever) {
      state_->cv.Wait(state_->mu);
    } else if (!state_->cv.WaitUntil(state_->mu, deadline) && !state_->pending && !state_->closed) {
      // Reached only if the deadline passed and both flags are still clear; a notification that
      // arrived at the last moment is returned instead.
      return Wake::kTimeout;
    }
  }
  // Pending is tested before closed, so a notification made before Close is still delivered.
  if (state_->pending) {
    state_->pending = false;
    return Wake::kChanged;
  }
  return Wake::kClosed;
}

Registration ChangeSignal::OnReady(std::function<void()> fn) {
  MutexLock lock(state_->mu);
  if (state_->pending || state_->closed) {
    lock.Unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->callbacks.Add(std::move(fn));
  std::weak_ptr<State> weak = state_;
  return Registration([weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    MutexLock l(s->mu);
    return s->callbacks.Remove(id);
  });
}

}  // namespace velnor
