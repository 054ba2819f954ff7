// One-shot and one-slot signals, waitable from blocking threads and from
// asynchronous code (through callbacks).
//
// StopSignal is fired once and stays fired (a closed channel). ChangeSignal
// holds at most one pending notification, so a burst of Notify() calls wakes
// its consumer once; Close() ends it for good.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/time.h"

namespace velnor {

namespace internal {
// Callback list shared by the signals; callbacks run outside the lock on the
// thread that fires. The owner's lock guards it.
class CallbackList {
 public:
  uint64_t Add(std::function<void()> fn);  // a nonzero id
  bool Remove(uint64_t id);
  std::map<uint64_t, std::function<void()>> TakeAll() { return std::exchange(fns_, {}); }

 private:
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> fns_;
};
}  // namespace internal

// A callback registration. Destroying or calling Cancel() unregisters the
// callback if it has not started; it never waits for a running callback.
class Registration {
 public:
  Registration() = default;
  Registration(std::function<bool()> cancel) : cancel_(std::move(cancel)) {}
  Registration(Registration&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Registration() { Cancel(); }
  // True when the callback was removed before it ran.
  bool Cancel() {
    if (!cancel_) return false;
    return std::exchange(cancel_, nullptr)();
  }
  // Forget the registration without unregistering.
  void Release() { cancel_ = nullptr; }

 private:
  std::function<bool()> cancel_;
};

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires the signal; later calls do nothing. Returns true on the first call.
  bool Fire();
  bool Fired() const;
  void Wait() const;
  // True when fired within timeout.
  bool WaitFor(Duration timeout) const;
  // Runs fn once when fired (at once, on this thread, when already fired).
  // fn must not block.
  Registration OnFire(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ChangeSignal {
 public:
  enum class Wake { kChanged, kClosed, kTimeout };

  ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  // Fills the slot when it is empty; never blocks. Ignored after Close().
  void Notify();
  // Ends the signal: waiters wake with kClosed once the slot is drained.
  void Close();
  bool Closed() const;

  // Takes the pending notification; false when none is pending.
  bool TryTake();
  // Blocks until a notification (taken) or the close; kTimeout after timeout
  // (a negative timeout waits forever).
  Wake Wait(Duration timeout = Duration::Nanoseconds(-1));
  // Runs fn once, when a notification is pending or the signal is closed (at
  // once when that is already so). fn must not block; it does not take the
  // notification.
  Registration OnReady(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velnor
