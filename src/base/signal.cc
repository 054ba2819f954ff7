#include "base/signal.h"

#include <chrono>

namespace velnor {

namespace internal {
uint64_t CallbackList::Add(std::function<void()> fn, bool fire_now, std::unique_lock<std::mutex>& lock) {
  if (fire_now) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = next_++;
  fns_.emplace(id, std::move(fn));
  return id;
}

bool CallbackList::Remove(uint64_t id) { return fns_.erase(id) > 0; }
}  // namespace internal

namespace {
void RunAll(std::map<uint64_t, std::function<void()>> fns) {
  for (auto& [id, fn] : fns) fn();
}
std::chrono::nanoseconds ToChrono(Duration d) { return std::chrono::nanoseconds(d.count()); }
}  // namespace

// ------------------------------------------------------------- StopSignal

struct StopSignal::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool fired = false;
  internal::CallbackList callbacks;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

bool StopSignal::Fire() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return false;
    state_->fired = true;
    fns = state_->callbacks.TakeAll();
  }
  state_->cv.notify_all();
  RunAll(std::move(fns));
  return true;
}

bool StopSignal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

void StopSignal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

bool StopSignal::WaitFor(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, ToChrono(timeout), [&] { return state_->fired; });
}

Registration StopSignal::OnFire(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  uint64_t id = state_->callbacks.Add(std::move(fn), state_->fired, lock);
  if (id == 0) return Registration();
  std::weak_ptr<State> weak = state_;
  return Registration([weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard l(s->mu);
    return s->callbacks.Remove(id);
  });
}

// ----------------------------------------------------------- ChangeSignal

struct ChangeSignal::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool closed = false;
  internal::CallbackList callbacks;
};

ChangeSignal::ChangeSignal() : state_(std::make_shared<State>()) {}

void ChangeSignal::Notify() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->pending) return;
    state_->pending = true;
    fns = state_->callbacks.TakeAll();
  }
  state_->cv.notify_one();
  RunAll(std::move(fns));
}

void ChangeSignal::Close() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    fns = state_->callbacks.TakeAll();
  }
  state_->cv.notify_all();
  RunAll(std::move(fns));
}

bool ChangeSignal::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool ChangeSignal::TryTake() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->pending, false);
}

ChangeSignal::Wake ChangeSignal::Wait(Duration timeout) {
  std::unique_lock lock(state_->mu);
  auto ready = [&] { return state_->pending || state_->closed; };
  if (timeout.count() < 0) {
    state_->cv.wait(lock, ready);
  } else if (!state_->cv.wait_for(lock, ToChrono(timeout), ready)) {
    return Wake::kTimeout;
  }
  if (state_->pending) {
    state_->pending = false;
    return Wake::kChanged;
  }
  return Wake::kClosed;
}

Registration ChangeSignal::OnReady(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  uint64_t id = state_->callbacks.Add(std::move(fn), state_->pending || state_->closed, lock);
  if (id == 0) return Registration();
  std::weak_ptr<State> weak = state_;
  return Registration([weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard l(s->mu);
    return s->callbacks.Remove(id);
  });
}

}  // namespace velnor
