// Pacing and ownership of the background loops of this area. A loop runs on
// a thread of its own, waits on a Ticker between rounds and ends when its
// Context is cancelled; tests drive it with a ManualTicker instead of time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/context.h"
#include "base/time.h"

namespace velnor::metrics {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick and returns true, or returns false once ctx
  // is done. Called by one thread.
  virtual bool Wait(const Context& ctx) = 0;
};

// Ticks every interval from its creation on the monotonic clock; a tick
// missed by a slow round is dropped, not queued.
std::unique_ptr<Ticker> NewTicker(Duration interval);

// A ticker moved by hand. Thread-safe.
class ManualTicker : public Ticker {
 public:
  bool Wait(const Context& ctx) override;
  // Releases one pending or future Wait.
  void Tick();
  // Blocks until Wait has been entered n times in all, i.e. the loop has
  // finished the round before its n-th wait.
  void AwaitWaits(int64_t n);
  int64_t waits() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t pending_ = 0;
  int64_t waits_ = 0;
};

// A running loop. The destructor waits for the loop to end, so cancel its
// context first.
class Task {
 public:
  Task() = default;
  // Runs body (any callable, move-only ones included) on a new thread.
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, Task>)
  explicit Task(F&& body) : thread_(std::forward<F>(body)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept {
    Join();
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~Task() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace velnor::metrics
