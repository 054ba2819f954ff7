// The threads that run handlers and stream work, off the I/O threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace velnor::core::http {

// A bounded pool: threads are started on demand up to max_threads and end
// after idle_timeout without work; at most max_queued tasks wait for a
// thread. An idle thread sleeps (no spinning); Submit wakes the one that
// went idle last, whose cache is warm. Each thread holds the shared state,
// so a task that never returns cannot keep the pool from being destroyed.
// Thread-safe.
class WorkerPool {
 public:
  struct Options {
    int max_threads = 64;
    size_t max_queued = 1024;
    Duration idle_timeout = Duration::Seconds(30);
  };

  explicit WorkerPool(Options o);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn. False (fn dropped, not run) when max_queued tasks already
  // wait, or after Stop.
  bool TrySubmit(std::function<void()> fn);
  // Queues fn past the bound: for work that must not be lost (a stream's
  // callbacks), whose amount its owner bounds. It neither counts against
  // the bound nor goes before what TrySubmit queued. False only after Stop.
  bool Submit(std::function<void()> fn);

  // Refuses new tasks, lets idle threads end and waits up to 2 seconds for
  // busy ones. Tasks still queued are dropped.
  void Stop();

  int threads() const;
  // Tasks of TrySubmit waiting for a thread.
  size_t queued() const;
  // Waits until at most n threads remain; false when timeout passes first.
  bool WaitThreadsAtMost(int n, Duration timeout) const;

 private:
  struct State;
  static void Loop(std::shared_ptr<State> st);
  bool Push(std::function<void()> fn, bool bounded);

  std::shared_ptr<State> st_;
};

}  // namespace velnor::core::http
