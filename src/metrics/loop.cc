/*
 * Paces a loop in two ways: by a deadline on the monotonic clock, or by a count of ticks given by
 * hand. Both report a done context as false, even when a tick is due as well. The manual ticker's
 * waiters and its observers share one mutex and one condition variable, so changes are broadcast
 * to all of them.
 */
#include "metrics/loop.h"

namespace velnor::metrics {
namespace {

class IntervalTicker : public Ticker {
 public:
  explicit IntervalTicker(Duration interval)
      : interval_ns_(interval.count()), next_ns_(MonotonicNanos() + interval.count()) {}

  bool Wait(const Context& ctx) override {
    int64_t now = MonotonicNanos();
    if (next_ns_ > now && ctx.WaitFor(Duration::Nanoseconds(next_ns_ - now))) return false;
    if (ctx.Done()) return false;
    now = MonotonicNanos();
    // Steps from the old deadline, so small delays do not add up. With interval 10 and deadline
    // 100, waking at 103 gives 110, while waking at 125 gives 135.
    next_ns_ += interval_ns_;
    if (next_ns_ <= now) next_ns_ = now + interval_ns_;
    return true;
  }

 private:
  int64_t interval_ns_;
  int64_t next_ns_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(Duration interval) { return std::make_unique<IntervalTicker>(interval); }

bool ManualTicker::Wait(const Context& ctx) {
  // Registered before taking the lock: on a context that is done already
  // the callback runs at once, on this thread.
  Registration reg = ctx.OnDone([this] {
    // Without the mutex, the notice could fall between the waiter's check of ctx and its sleep,
    // and be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  waits_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_ > 0 || ctx.Done(); });
  if (ctx.Done()) return false;
  pending_--;
  return true;
}

void ManualTicker::Tick() {
  std::lock_guard lock(mu_);
  pending_++;
  cv_.notify_all();
}

void ManualTicker::AwaitWaits(int64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waits_ >= n; });
}

int64_t ManualTicker::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace velnor::metrics
