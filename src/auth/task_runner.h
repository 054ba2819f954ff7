// Where slow authentication work runs: password hashing on a small pool of
// its own threads, and the login throttle's delays on timers. Neither holds
// an HTTP worker, so a flood of logins cannot starve other requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace velnor::auth {

// Runs tasks off the caller's thread. Thread-safe.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Queues task; false (task dropped unrun) when the queue is full or the
  // runner has stopped. Never blocks.
  virtual bool Submit(std::function<void()> task) = 0;
};

// A fixed number of threads over a bounded queue. The threads run at a
// lower scheduling priority than the server's, so hashing yields the CPU to
// ordinary requests. An exception escaping a task is caught and dropped.
class BoundedPool : public TaskRunner {
 public:
  BoundedPool(size_t threads, size_t queue_capacity);
  // Runs what is queued, then joins the threads.
  ~BoundedPool() override;

  bool Submit(std::function<void()> task) override;

 private:
  void Loop();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide hashing pool: a quarter of the cores (at least one), up
// to 1024 queued tasks. Never destroyed.
std::shared_ptr<TaskRunner> DefaultHashRunner();

// Runs fn once after delay, from a timer thread: fn must not block (hand
// slow work to a TaskRunner).
using DelayScheduler = std::function<void(Duration delay, std::function<void()> fn)>;
// The scheduler over the process timer (base/timer.h).
DelayScheduler DefaultDelayScheduler();

}  // namespace velnor::auth
